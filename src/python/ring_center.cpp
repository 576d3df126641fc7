// estimate_ring_center(peaks, ...): common centre of nearly circular rings.
#include "calibration/ring_center.h"
#include "python/ellipse.h"
#include "python/module.h"

namespace quelvane::python {
namespace {

const Signature ring_center_sig{"estimate_ring_center",
                                {{"peaks"},
                                 {"max_trials", true},
                                 {"radial_bin_width", true},
                                 {"top_k_bins", true},
                                 {"max_radius_px", true},
                                 {"rng_seed", true}}};

PyObject* estimate_ring_center(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        Args a = bind(ring_center_sig, args, nargs, kwnames);
        const auto peaks = arg("peaks", to_points(a[0]));
        calibration::RingCenterOptions options;
        if (a[1]) options.max_trials = arg("max_trials", to_count(a[1]));
        if (a[2]) options.radial_bin_width = arg("radial_bin_width", to_double(a[2]));
        if (a[3]) options.top_k_bins = arg("top_k_bins", to_count(a[3]));
        if (a[4]) options.max_radius_px = arg("max_radius_px", to_double(a[4]));
        if (a[5]) options.rng_seed = arg("rng_seed", to_count(a[5]));
        const auto centre = calibration::estimate_ring_center(peaks, options);
        if (!centre) Py_RETURN_NONE;
        return py_tuple2(centre->first, centre->second).release();
    });
}

}  // namespace

PyMethodDef estimate_ring_center_def = fast_method("estimate_ring_center", estimate_ring_center,
    "estimate_ring_center(peaks, max_trials=500, radial_bin_width=4.0, top_k_bins=10, max_radius_px=5000.0, "
    "rng_seed=13739370787864702989)\n--\n\n"
    "Estimate the common centre of the diffraction rings via 3-point circle RANSAC plus\n"
    "radial-band consistency scoring.\n\n"
    "Circles through three random peaks propose centres; each centre is scored by histogramming the\n"
    "distances of all peaks from it and summing the counts of the most populated radial bins, so the\n"
    "centre that gathers the peaks into a few narrow bands wins. Partial arcs and a centre outside the\n"
    "detector are fine.\n\n"
    "The ring centre is NOT the PONI nor the beam centre on a tilted detector: the three coincide only\n"
    "for a detector perpendicular to the beam. The result is a useful starting guess only when the\n"
    "rings are approximately circular (rot1, rot2 at most a few degrees); heavily tilted detectors\n"
    "need a tilt-aware, ellipse-based estimator.\n\n"
    "# Arguments\n\n"
    "* `peaks` - sequence of (d1, d2) peak coordinates in pixels\n"
    "* `max_trials` - number of 3-point samples\n"
    "* `radial_bin_width` - width (px) of the radial histogram bins\n"
    "* `top_k_bins` - the score is the sum of the top-K bin counts\n"
    "* `max_radius_px` - radii (and centre coordinates) beyond this are ignored\n"
    "* `rng_seed` - seed of the pseudo-random generator, for reproducibility\n\n"
    "# Returns\n\n"
    "A tuple (d1, d2) in pixels, or None if there are too few peaks or no consensus.\n");

}  // namespace quelvane::python
