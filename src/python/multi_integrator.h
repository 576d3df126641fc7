// The MultiIntegrator class: several Integrators merged into one 1-D pattern.
#pragma once

#include "python/binding.h"

namespace quelvane::python {

// Type path named by the thread-binding fault.
inline constexpr const char* kMultiIntegratorTypePath = "quelvane::python::multi_integrator::PyMultiIntegrator";

PyObject* multi_integrator_type();

}  // namespace quelvane::python
