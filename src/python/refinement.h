// Shared pieces of the refinement bindings.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "python/binding.h"

namespace quelvane::python {

// Exponential notation with the shortest mantissa that reads back to the same
// value, a lower-case "e" and a bare exponent: 1.25e-7, 3e0, 0e0.
std::string shortest_exponential(double value);

// A `fix` argument of refine and auto_calibrate: None (or not given), or a
// list of parameter names; TypeError for anything else.
Result<std::optional<std::vector<std::string>>> to_fix_list(PyObject* obj);

}  // namespace quelvane::python
