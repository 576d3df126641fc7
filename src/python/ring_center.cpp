// estimate_ring_center(peaks, ...): common centre of nearly circular rings.
#include "calibration/ring_center.h"
#include "python/ellipse.h"
#include "python/module.h"

namespace quelvane::python {
namespace {

// Default-constructed options supply the defaults listed in the signature, so the Python defaults
// follow the C++ ones.
const calibration::RingCenterOptions kDefaults{};

// Parameter positions here are the indexes used by a.get and a.update below; inserting or
// reordering a parameter means renumbering both.
const Signature ring_center_sig{"estimate_ring_center",
                                {{"peaks"},
                                 Param::count("max_trials", kDefaults.max_trials),
                                 Param::number("radial_bin_width", kDefaults.radial_bin_width),
                                 Param::count("top_k_bins", kDefaults.top_k_bins),
                                 Param::number("max_radius_px", kDefaults.max_radius_px),
                                 Param::count("rng_seed", kDefaults.rng_seed)}};

PyObject* estimate_ring_center(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // call parses the vectorcall arguments against ring_center_sig and then runs the lambda on
    // them.
    return call(ring_center_sig, args, nargs, kwnames, [](const Args& a) {
        const auto peaks = a.get(0, to_points);
        // Options start at their defaults, and each update overwrites one field from the argument
        // at that signature position.
        calibration::RingCenterOptions options;
        a.update(1, options.max_trials);
        a.update(2, options.radial_bin_width);
        a.update(3, options.top_k_bins);
        a.update(4, options.max_radius_px);
        a.update(5, options.rng_seed);
        // The estimator gives an optional (d1, d2) pair. An empty result, for too few peaks or no
        // consensus, becomes None rather than an exception.
        const auto centre = calibration::estimate_ring_center(peaks, options);
        return centre ? py_tuple2(centre->first, centre->second) : py_none();
    });
}

}  // namespace

// It sits outside the anonymous namespace so the module's method table can reference it, and the
// string is the function's Python docstring.
PyMethodDef estimate_ring_center_def = fast_method(ring_center_sig, estimate_ring_center,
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
