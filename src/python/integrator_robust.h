// Integrator.sigma_clip1d / median1d / sigma_clip2d / median2d and their result class.
#pragma once

#include <optional>
#include <string>

#include "integration/robust.h"
#include "python/binding.h"

namespace quelvane::python {

// Methods of Integrator (vectorcall convention, self = the Integrator).
PyObject* integrator_sigma_clip1d(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* integrator_median1d(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* integrator_sigma_clip2d(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* integrator_median2d(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

extern const char sigma_clip1d_doc[];
extern const char median1d_doc[];
extern const char sigma_clip2d_doc[];
extern const char median2d_doc[];

// Argument helpers shared by the robust, batch and multi-detector methods.
// A text argument lower-cased.
Result<std::string> lowered_text(PyObject* obj);
// threshold, max_iter, error_model, centre from slots first .. first + 3.
SigmaClipOptions sigma_clip_options(const Args& a, std::size_t first);
// quantiles (null: the median).
QuantileWindow quantile_window(PyObject* obj);
// The keyword-only average, threshold, max_iter, centre, quantiles from slot
// `first` on: nothing for average="mean" (then none of the others may be
// given); with "sigma_clip" error_model is the clipping's ("poisson" or
// "azimuthal"); "median" takes no error_model and gives no errors.
std::optional<RobustAverage> average_from(const Args& a, std::size_t first, PyObject* error_model, bool errors,
                                          bool spread);

// The RobustResult class, and a 1-D result of `kind` ("sigma_clip" or "median").
PyObject* robust_result_type();
Ref make_robust_result(RobustProfile&& profile, const char* kind);

}  // namespace quelvane::python
