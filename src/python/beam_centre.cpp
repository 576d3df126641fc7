// beam_centre_px(poni_dict): where the direct beam meets the detector, in
// pixel-index units, for summaries of a geometry.
#include "calibration/verify.h"
#include "python/module.h"
#include "python/poni_dict.h"

namespace quelvane::python {
namespace {

// One required parameter, poni_dict, accepted by position or by keyword.
const Signature beam_centre_px_sig{"beam_centre_px", {{"poni_dict"}}};

PyObject* beam_centre_px(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(beam_centre_px_sig, args, nargs, kwnames, [](const Args& a) {
        PyObject* dict = a.get(0, to_dict);
        // An invalid dict or geometry raises here, through unwrap, before the beam centre is
        // computed.
        const Poni poni = unwrap(poni_from_dict(dict));
        unwrap(check_geometry(poni));
        const auto centre = calibration::beam_centre_px(poni);
        // An empty result, a beam parallel to the detector plane, becomes None; otherwise a (row,
        // column) tuple of floats.
        return centre ? py_tuple2(centre->first, centre->second) : py_none();
    });
}

}  // namespace

// fast_method puts the text signature built from beam_centre_px_sig ahead of this docstring.
PyMethodDef beam_centre_px_def = fast_method(
    beam_centre_px_sig, beam_centre_px,
    "Where the direct beam (two-theta 0) meets the detector plane, in pixel-index units.\n\n"
    "# Arguments\n\n"
    "* `poni_dict` - The geometry as Integrator.poni and the calibration results give it (keys\n"
    "  pixel1, pixel2, distance, poni1, poni2, rot1, rot2, rot3; absent keys count as 0)\n\n"
    "# Returns\n\n"
    "`(row, column)` as floats, in the row order of the images the geometry applies to: the\n"
    "centre of pixel (r, c) is (r, c). `None` when the beam runs parallel to the detector plane.\n\n"
    "# Raises\n\n"
    "ValueError for a geometry that describes no detector (a distance or pixel size that is not\n"
    "positive and finite, an offset or rotation that is not finite); TypeError for a value that is\n"
    "not a number.\n\n"
    "# Example\n\n```python\nimport quelvane\nrow, column = quelvane.beam_centre_px(quelvane.Integrator(\"cal.poni\").poni)\n```\n");

}  // namespace quelvane::python
