// Integrator.sigma_clip1d / Integrator.median1d and their result class.
#pragma once

#include "python/binding.h"

namespace quelvane::python {

// Methods of Integrator (vectorcall convention, self = the Integrator).
PyObject* integrator_sigma_clip1d(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* integrator_median1d(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

extern const char sigma_clip1d_doc[];
extern const char median1d_doc[];

// The RobustResult class.
PyObject* robust_result_type();

}  // namespace quelvane::python
