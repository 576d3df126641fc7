// Corrections of an Integrator (dark, flat, solid angle, polarization plane,
// valid range), the per-call options of the integrate and batch methods
// (normalization_factor, error_model, 1-D azimuthal_range) and
// integrate_azimuthal. Defined in integrator_corrections.cpp.
#pragma once

#include <cstddef>
#include <span>

#include "integration/core.h"
#include "python/binding.h"

namespace quelvane::python {

// The keyword-only call options, each slot may be empty (nullptr).
// normalization_factor: a finite number > 0 (ValueError otherwise).
// error_model: None, "poisson", "azimuthal" or a 2-D array of variances; the
// array is borrowed when `borrow_variance` (the caller keeps the interpreter
// lock for the whole call) and copied otherwise.
// azimuthal_range: (min, max) radians with min < max (1-D sector).
CallOptions call_options(PyObject* normalization_factor, PyObject* error_model, PyObject* azimuthal_range,
                         bool borrow_variance);

// ValueError when the integrator's dark or flat, or the call's variance array,
// has another shape than the image.
void check_correction_shapes(const IntegratorCore& core, std::size_t rows, std::size_t cols,
                             const CallOptions& options);

// The method-table entries of Integrator's correction methods (set_dark,
// clear_dark, set_flat, clear_flat, set_solid_angle, set_polarization,
// set_valid_range, clear_valid_range, integrate_azimuthal), in that order.
std::span<const PyMethodDef> correction_methods();

}  // namespace quelvane::python
