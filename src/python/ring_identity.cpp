// identify_rings(...) and the RingIdResult class.
#include <string>

#include "calibration/ring_identity.h"
#include "python/calibrant.h"
#include "python/ellipse.h"
#include "python/module.h"

namespace quelvane::python {
namespace {

using calibration::RingIdentification;

using PyRingIdResult = ValueObject<RingIdentification>;

// Only the three scalar fields are shown and ring_index is left out. Booleans print in lowercase
// and the optional anchor prints as Some(n) or None, for example RingIdResult(n_matched=3,
// confident=true, anchor_ring=Some(0)).
Ref ring_id_repr(const RingIdentification& r) {
    std::string text = "RingIdResult(n_matched=" + std::to_string(r.n_matched) +
                       ", confident=" + (r.confident ? "true" : "false") + ", anchor_ring=" +
                       (r.anchor_ring ? "Some(" + std::to_string(*r.anchor_ring) + ")" : std::string("None")) + ")";
    return py_str(text);
}

// Every entry has a null setter, so all four attributes are read-only. The all-null entry ends the
// table, as CPython requires.
PyGetSetDef ring_id_getset[] = {
    {"ring_index", PyRingIdResult::member<&RingIdentification::ring_index>, nullptr,
     "Per-ellipse calibrant ring assignment; `None` means the ellipse could not be matched to any ring "
     "within tolerance.",
     nullptr},
    {"anchor_ring", PyRingIdResult::member<&RingIdentification::anchor_ring>, nullptr,
     "Calibrant ring of the smallest ellipse; `None` if that ellipse is unmatched.", nullptr},
    {"n_matched", PyRingIdResult::member<&RingIdentification::n_matched>, nullptr,
     "Number of ellipses confidently matched to calibrant rings.", nullptr},
    {"confident", PyRingIdResult::member<&RingIdentification::confident>, nullptr,
     "True iff `n_matched >= min_matches`.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The identification is taken by value and moved into the new Python object.
Ref new_ring_id_result(RingIdentification result) {
    return PyRingIdResult::create(ring_id_result_type(), std::move(result));
}

// Defaults come from a default-constructed RingIdOptions, and positions 3 to 5 here match the
// a.update indexes in identify_rings. The docstring repeats 0.02, 8 and 3 as literals, so they
// must be kept equal to these defaults.
const Signature identify_sig{"identify_rings",
                             {{"ellipses"},
                              {"calibrant"},
                              {"wavelength"},
                              Param::number("ratio_tolerance", calibration::RingIdOptions{}.ratio_tolerance),
                              Param::count("max_anchor_ring", calibration::RingIdOptions{}.max_anchor_ring),
                              Param::count("min_matches", calibration::RingIdOptions{}.min_matches)}};

PyObject* identify_rings(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(identify_sig, args, nargs, kwnames, [](const Args& a) {
        // Each element is converted by to_ellipse and the sequence order is kept; the matcher
        // relies on ascending semi-major order, and nothing here sorts the ellipses.
        const auto ellipses = a.get(0, sequence_of<calibration::Ellipse>(to_ellipse));
        // The calibrant is borrowed from its Python argument, and only its d_spacings reach the
        // matcher.
        const Calibrant* calibrant = a.get(1, to_calibrant);
        const double wavelength = a.get(2, to_double);
        calibration::RingIdOptions options;
        a.update(3, options.ratio_tolerance);
        a.update(4, options.max_anchor_ring);
        a.update(5, options.min_matches);
        // Every argument is converted before the matcher runs, so a conversion failure leaves no
        // partial result.
        return new_ring_id_result(calibration::identify_rings(ellipses, calibrant->d_spacings, wavelength, options));
    });
}

}  // namespace

// Describes the Python type: the qualified name builtins.RingIdResult, the read-only getset table,
// and ring_id_repr as its repr.
PyObject* ring_id_result_type() {
    return PyRingIdResult::type({
        .name = "builtins.RingIdResult",
        .getset = ring_id_getset,
        .repr = PyRingIdResult::repr<ring_id_repr>,
    });
}

// The module's method table references this exported entry.
PyMethodDef identify_rings_def = fast_method(identify_sig, identify_rings,
    "Assign calibrant ring indices to fitted ellipses.\n\n"
    "For a detector roughly perpendicular to the beam a ring's radius is D * tan(2theta_k), so\n"
    "r_k / r_0 = tan(2theta_k) / tan(2theta_0). Every (anchor_ellipse, anchor_ring) hypothesis\n"
    "predicts the rings of the other ellipses from their size ratios. Among the hypotheses whose\n"
    "implied distances (semi-major / tan(2theta)) agree within the tolerance (distance-consistency\n"
    "check), the one matching the most ellipses wins, then the one leaving fewer predicted rings\n"
    "unseen between its matched rings, then the one whose distances agree best. Missing rings,\n"
    "spurious ellipses and a smallest ellipse that is not ring 0 are handled.\n\n"
    "The ellipses must be sorted by semi-major axis (ascending), as ransac_ellipses returns them.\n\n"
    "# Arguments\n\n"
    "* `ellipses` - sequence of EllipseFit\n"
    "* `calibrant` - the Calibrant\n"
    "* `wavelength` - wavelength in metres\n"
    "* `ratio_tolerance` - relative tolerance on size-ratio matching (default 0.02 = 2 %)\n"
    "* `max_anchor_ring` - highest calibrant ring index to try as the anchor (default 8)\n"
    "* `min_matches` - minimum matched ellipses for `confident=True` (default 3)\n\n"
    "# Returns\n\nA RingIdResult.\n");

}  // namespace quelvane::python
