// Conversions shared by the calibration bindings that take images and masks.
#pragma once

#include <cstdint>
#include <vector>

#include "python/binding.h"

namespace quelvane::python {

// A mask given as any 2-D array of `rows` × `cols` (non-zero = masked), one
// byte per pixel. TypeError for what is not a 2-D array, ValueError for
// another shape.
Result<std::vector<std::uint8_t>> mask_from_any_array(PyObject* obj, std::size_t rows, std::size_t cols);

}  // namespace quelvane::python
