#define QUELVANE_NUMPY_IMPORT
#include "python/numpy_api.h"

namespace quelvane::python {

bool import_numpy() {
    if (PyArray_API != nullptr) return true;
    return _import_array() == 0;
}

bool is_2d_array(PyObject* obj, int typenum) {
    if (!PyArray_Check(obj)) return false;
    auto* arr = reinterpret_cast<PyArrayObject*>(obj);
    if (PyArray_NDIM(arr) != 2) return false;
    PyArray_Descr* expected = PyArray_DescrFromType(typenum);
    bool same = PyArray_EquivTypes(PyArray_DESCR(arr), expected);
    Py_DECREF(expected);
    return same;
}

namespace {

std::string array_reason(PyObject* obj, int typenum, const char* dtype) {
    if (!PyArray_Check(obj)) return "TypeError: '" + type_name(obj) + "' object cannot be converted to 'PyArray<T, D>'";
    auto* arr = reinterpret_cast<PyArrayObject*>(obj);
    if (PyArray_NDIM(arr) != 2)
        return "TypeError: dimensionality mismatch:\n from=" + std::to_string(PyArray_NDIM(arr)) + ", to=2";
    (void)typenum;
    Ref dtype_repr = Ref::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(arr))));
    std::string from = dtype_repr ? PyUnicode_AsUTF8(dtype_repr.get()) : "?";
    if (!dtype_repr) PyErr_Clear();
    return std::string("TypeError: type mismatch:\n from=") + from + ", to=" + dtype;
}

std::string text_reason(PyObject* obj) {
    return "TypeError: '" + type_name(obj) + "' object cannot be converted to 'PyString'";
}

}  // namespace

Result<ImageInput> to_image_input(PyObject* obj) {
    if (PyUnicode_Check(obj)) {
        auto text = to_text(obj);
        if (!text) return fail(text.error());
        return ImageInput{std::move(*text)};
    }
    if (is_2d_array(obj, NPY_FLOAT64)) return ImageInput{obj};
    return fail(Error::type("failed to extract enum ImageInput ('Path | Array')\n- variant Path (Path): " +
                            text_reason(obj) + "\n- variant Array (Array): " +
                            array_reason(obj, NPY_FLOAT64, "float64")));
}

Result<ImageArray> image_array(PyObject* obj) {
    auto* arr = reinterpret_cast<PyArrayObject*>(obj);
    const auto rows = static_cast<std::size_t>(PyArray_DIM(arr, 0));
    const auto cols = static_cast<std::size_t>(PyArray_DIM(arr, 1));
    const auto item = static_cast<npy_intp>(sizeof(double));
    const npy_intp s0 = PyArray_STRIDE(arr, 0), s1 = PyArray_STRIDE(arr, 1);
    if (rows != 0 && cols != 0) {
        // Element strides must describe row-major order (strides of length-1
        // axes do not matter).
        bool bad_cols = cols != 1 && s1 != item;
        bool bad_rows = rows != 1 && s0 != static_cast<npy_intp>(cols) * item;
        if (bad_cols || bad_rows) return fail(Error::value("Array must be C-contiguous (row-major) and float64"));
    }
    if (rows * cols == 0) return ImageArray{nullptr, rows, cols};
    if (!PyArray_ISALIGNED(arr) || !(PyArray_IS_C_CONTIGUOUS(arr) || PyArray_IS_F_CONTIGUOUS(arr)))
        return fail(Error::value(std::string("Array must be contiguous: ") + kNotContiguous));
    return ImageArray{static_cast<const double*>(PyArray_DATA(arr)), rows, cols};
}

Result<MaskInput> to_mask_input(PyObject* obj) {
    if (PyUnicode_Check(obj)) {
        auto text = to_text(obj);
        if (!text) return fail(text.error());
        return MaskInput{MaskInput::Kind::Path, std::move(*text), nullptr};
    }
    if (is_2d_array(obj, NPY_UINT8)) return MaskInput{MaskInput::Kind::ArrayU8, {}, obj};
    if (is_2d_array(obj, NPY_BOOL)) return MaskInput{MaskInput::Kind::ArrayBool, {}, obj};
    return fail(Error::type("failed to extract enum MaskInput ('Path | ArrayU8 | ArrayBool')\n- variant Path (Path): " +
                            text_reason(obj) + "\n- variant ArrayU8 (ArrayU8): " +
                            array_reason(obj, NPY_UINT8, "uint8") + "\n- variant ArrayBool (ArrayBool): " +
                            array_reason(obj, NPY_BOOL, "bool")));
}

}  // namespace quelvane::python
