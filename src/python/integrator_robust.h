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

// The parameters after the image(s) of sigma_clip1d and median1d, and the
// keyword-only averages that end the 1-D and 2-D batch signatures; Integrator
// and MultiIntegrator declare them alike.
inline constexpr Param sigma_clip1d_params[] = {
    {"n_points"},
    Param::number("threshold", 3.0),
    Param::count("max_iter", 3),
    Param::text("error_model", "poisson", '\''),
    Param::text("centre", "median", '\''),
    Param::number("normalization_factor", 1.0).keyword_only(),
    Param::none("azimuthal_range").keyword_only(),
};
inline constexpr Param median1d_params[] = {
    {"n_points"},
    Param::shown("quantiles", "(0.5, 0.5)"),
    Param::number("normalization_factor", 1.0).keyword_only(),
    Param::none("azimuthal_range").keyword_only(),
};
inline constexpr Param average_params[] = {
    Param::text("average", "mean", '\'').keyword_only(),
    Param::number("threshold", 3.0).keyword_only(),
    Param::count("max_iter", 3).keyword_only(),
    Param::text("centre", "median", '\'').keyword_only(),
    Param::shown("quantiles", "(0.5, 0.5)").keyword_only(),
};

// Argument helpers shared by the robust, batch and multi-detector methods.
// threshold, max_iter, error_model, centre from slots first .. first + 3.
SigmaClipOptions sigma_clip_options(const Args& a, std::size_t first);
// The average and call options of sigma_clip1d (clip) or median1d from slot 2
// on: the clipping options (slots 2..5) or the quantiles (slot 2), then the
// normalization factor and the azimuthal window.
struct Robust1dCall {
    RobustAverage average;
    CallOptions call;
};
Robust1dCall robust_1d_call(const Args& a, bool clip);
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
