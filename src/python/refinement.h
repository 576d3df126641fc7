// Shared pieces of the refinement bindings.
#pragma once

#include <string>

#include "python/binding.h"

namespace quelvane::python {

// Exponential notation with the shortest mantissa that reads back to the same
// value, a lower-case "e" and a bare exponent: 1.25e-7, 3e0, 0e0.
std::string shortest_exponential(double value);

}  // namespace quelvane::python
