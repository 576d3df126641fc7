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

// True if obj is a NumPy array with two dimensions whose elements are integers
// or floating-point numbers (any width, byte order or strides): an image.
bool is_2d_image_array(PyObject* obj);

// True for a path argument: str, bytes or an os.PathLike.
bool is_path_argument(PyObject* obj);

// A path argument (str, bytes or os.PathLike) as the bytes the operating
// system sees: str is encoded as os.fsencode does, so names that are not valid
// UTF-8 (as os.listdir returns them) name the same file.
Result<std::string> to_path(PyObject* obj);

// A file-system path back as the str os.fsdecode would give (for names shown
// to Python, e.g. a batch item's filename).
Ref path_to_str(const std::string& path);

// A read-only view of a two-dimensional float64 image in row-major order.
// `owner` holds the converted copy when the caller's array could not be read
// in place (null otherwise); the view is valid while it and the caller's
// array live.
struct ImageArray {
    const double* data = nullptr;
    std::size_t rows = 0;
    std::size_t cols = 0;
    Ref owner;
};

// ImageInput: a file path (see to_path) or a 2-D integer or floating-point
// array (borrowed).
struct ImageInput {
    std::variant<std::string, PyObject*> value;
    bool is_path() const { return value.index() == 0; }
    const std::string& path() const { return std::get<0>(value); }
    PyObject* array() const { return std::get<1>(value); }
};
Result<ImageInput> to_image_input(PyObject* obj);

// Strict checks of a float64 array read in place (the calibration functions):
// "Array must be C-contiguous (row-major) and float64", then "Array must be
// contiguous: The given array is not contiguous or is misaligned.". Arrays
// without elements give an empty image.
Result<ImageArray> image_array(PyObject* array);

// Any 2-D image array (see is_2d_image_array) as row-major float64 values:
// read in place when it already is aligned, native, C-ordered float64,
// otherwise converted once (every integer up to 2^53 and every float32 value
// is exact in float64). Arrays without elements give an empty image.
Result<ImageArray> image_values(PyObject* array);

// MaskInput: a file path, or a 2-D bool or integer array of any layout,
// already converted to row-major bytes (non-zero = masked).
struct MaskInput {
    enum class Kind { Path, Array } kind;
    std::string path;
    std::vector<std::uint8_t> bytes;
    std::size_t rows = 0, cols = 0;
};
Result<MaskInput> to_mask_input(PyObject* obj);

// Text of the not-contiguous failure of NumPy views.
inline constexpr const char* kNotContiguous = "The given array is not contiguous or is misaligned.";

}  // namespace quelvane::python
