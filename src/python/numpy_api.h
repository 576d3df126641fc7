// NumPy C API access for the binding layer and the conversions of array
// arguments (images, masks). Include this header instead of NumPy's own.
#pragma once

#include "python/binding.h"

#define PY_ARRAY_UNIQUE_SYMBOL quelvane_ARRAY_API
#ifndef QUELVANE_NUMPY_IMPORT
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include <string>
#include <variant>

namespace quelvane::python {

// Imports NumPy's C API; called once by the module's execution step.
bool import_numpy();

// True if obj is a NumPy array with two dimensions and element type `typenum`.
bool is_2d_array(PyObject* obj, int typenum);

// A read-only view of a two-dimensional float64 image in row-major order.
struct ImageArray {
    const double* data = nullptr;
    std::size_t rows = 0;
    std::size_t cols = 0;
};

// ImageInput: a TIFF path (str) or a 2-D float64 array (borrowed).
struct ImageInput {
    std::variant<std::string, PyObject*> value;
    bool is_path() const { return value.index() == 0; }
    const std::string& path() const { return std::get<0>(value); }
    PyObject* array() const { return std::get<1>(value); }
};
Result<ImageInput> to_image_input(PyObject* obj);

// Checks of an ImageInput array: "Array must be C-contiguous (row-major) and
// float64", then "Array must be contiguous: The given array is not contiguous
// or is misaligned.". Arrays without elements give an empty image.
Result<ImageArray> image_array(PyObject* array);

// MaskInput: a TIFF path, a 2-D uint8 array or a 2-D bool array.
struct MaskInput {
    enum class Kind { Path, ArrayU8, ArrayBool } kind;
    std::string path;
    PyObject* array = nullptr;  // borrowed
};
Result<MaskInput> to_mask_input(PyObject* obj);

// Text of the not-contiguous failure of NumPy views.
inline constexpr const char* kNotContiguous = "The given array is not contiguous or is misaligned.";

}  // namespace quelvane::python
