// Corrections of an Integrator (dark, flat, solid angle, polarization plane,
// valid range), the per-call options of the integrate and batch methods
// (normalization_factor, error_model, 1-D azimuthal_range) and
// integrate_azimuthal. Defined in integrator_corrections.cpp.
#pragma once

#include <cstddef>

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

// Methods of Integrator (vectorcall or METH_NOARGS convention).
PyObject* integrator_set_dark(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* integrator_clear_dark(PyObject* self, PyObject*);
PyObject* integrator_set_flat(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* integrator_clear_flat(PyObject* self, PyObject*);
PyObject* integrator_set_solid_angle(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* integrator_set_polarization(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* integrator_set_valid_range(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* integrator_clear_valid_range(PyObject* self, PyObject*);
PyObject* integrator_integrate_azimuthal(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

namespace docs {
extern const char* const set_dark;
extern const char* const clear_dark;
extern const char* const set_flat;
extern const char* const clear_flat;
extern const char* const set_solid_angle;
extern const char* const set_polarization;
extern const char* const set_valid_range;
extern const char* const clear_valid_range;
extern const char* const integrate_azimuthal;
}  // namespace docs

}  // namespace quelvane::python
