/*
 * Converts Python arguments into the image, path and mask inputs the bindings use. Defining
 * QUELVANE_NUMPY_IMPORT before the header makes this the translation unit that defines the shared
 * NumPy API table; other includes get NO_IMPORT_ARRAY. Path arguments become the raw bytes the
 * file system sees. Arrays are either read in place or converted once by PyArray_FromAny, and the
 * converted copy is held in a Ref. On a wrong kind of argument, the enum-style error text combines
 * array_reason and path_reason.
 */
#define QUELVANE_NUMPY_IMPORT
#include "python/numpy_api.h"

namespace quelvane::python {

bool import_numpy() {
    // The API table pointer is non-null after the first successful import, so later calls return
    // at once.
    if (PyArray_API != nullptr) return true;
    return _import_array() == 0;
}

bool is_2d_array(PyObject* obj, int typenum) {
    if (!PyArray_Check(obj)) return false;
    auto* arr = reinterpret_cast<PyArrayObject*>(obj);
    if (PyArray_NDIM(arr) != 2) return false;
    // PyArray_DescrFromType returns a new reference, which is released once the comparison is
    // done.
    PyArray_Descr* expected = PyArray_DescrFromType(typenum);
    bool same = PyArray_EquivTypes(PyArray_DESCR(arr), expected);
    Py_DECREF(expected);
    return same;
}

namespace {

// Integer (signed or unsigned) or floating-point elements; bool, complex,
// object, string and date types are not pixel values.
bool numeric_kind(PyArrayObject* arr) {
    const char kind = PyArray_DESCR(arr)->kind;
    return kind == 'i' || kind == 'u' || kind == 'f';
}

bool integer_or_bool_kind(PyArrayObject* arr) {
    const char kind = PyArray_DESCR(arr)->kind;
    // Unlike numeric_kind, this accepts bool ('b') but rejects floating point, so float masks are
    // refused.
    return kind == 'i' || kind == 'u' || kind == 'b';
}

std::string array_reason(PyObject* obj, const char* dtype) {
    // Example: a 3-D array gives "dimensionality mismatch: from=3, to=2". A 2-D array of another
    // dtype gives that dtype's str as `from`, or "?" with the error cleared when str() fails.
    if (!PyArray_Check(obj)) return "TypeError: " + cannot_convert(obj, "PyArray<T, D>").text;
    auto* arr = reinterpret_cast<PyArrayObject*>(obj);
    if (PyArray_NDIM(arr) != 2)
        return "TypeError: dimensionality mismatch:\n from=" + std::to_string(PyArray_NDIM(arr)) + ", to=2";
    Ref dtype_repr = Ref::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(arr))));
    std::string from = dtype_repr ? PyUnicode_AsUTF8(dtype_repr.get()) : "?";
    if (!dtype_repr) PyErr_Clear();
    return std::string("TypeError: type mismatch:\n from=") + from + ", to=" + dtype;
}

std::string path_reason(PyObject* obj) {
    return "TypeError: " + cannot_convert(obj, "PyString").text;
}

// A new C-ordered, aligned, native array of `typenum` holding the values of
// `obj` (obj itself, with a new reference, when it already is one).
Result<Ref> converted(PyObject* obj, int typenum) {
    // PyArray_FromAny steals the descriptor reference even when it fails. CARRAY_RO asks for C
    // order and alignment, and FORCECAST allows casts NumPy would call unsafe, such as int to
    // bool.
    PyArray_Descr* descr = PyArray_DescrFromType(typenum);  // stolen below
    PyObject* out = PyArray_FromAny(obj, descr, 2, 2, NPY_ARRAY_CARRAY_RO | NPY_ARRAY_FORCECAST, nullptr);
    // A failed conversion's pending Python error is taken and returned as this function's error.
    if (out == nullptr) return fail(take_pending_error());
    return Ref::steal(out);
}

}  // namespace

bool is_2d_image_array(PyObject* obj) {
    if (!PyArray_Check(obj)) return false;
    auto* arr = reinterpret_cast<PyArrayObject*>(obj);
    return PyArray_NDIM(arr) == 2 && numeric_kind(arr);
}

bool is_path_argument(PyObject* obj) {
    if (PyUnicode_Check(obj) || PyBytes_Check(obj)) return true;
    // __fspath__ is looked up on the type, as os.PathLike checks do. HasAttrString gives 1 only
    // when the attribute is found.
    return PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__fspath__") == 1;
}

Result<std::string> to_path(PyObject* obj) {
    if (!is_path_argument(obj)) return fail(cannot_convert(obj, "PyString"));
    Ref fspath = Ref::steal(PyOS_FSPath(obj));
    if (!fspath) return fail(take_pending_error());
    // bytes from __fspath__ are used as they are, and str is encoded with the file-system
    // encoding.
    Ref bytes = PyBytes_Check(fspath.get()) ? fspath : Ref::steal(PyUnicode_EncodeFSDefault(fspath.get()));
    if (!bytes) return fail(take_pending_error());
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) != 0) return fail(take_pending_error());
    // The length comes from the bytes object rather than from a terminating nul.
    return std::string(data, static_cast<std::size_t>(size));
}

Ref path_to_str(const std::string& path) {
    return require_new(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
}

// Paths are tried first. The failure message lists both the Path reason and the Array reason.
Result<ImageInput> to_image_input(PyObject* obj) {
    if (is_path_argument(obj)) {
        auto path = to_path(obj);
        if (!path) return fail(path.error());
        return ImageInput{std::move(*path)};
    }
    if (is_2d_image_array(obj)) return ImageInput{obj};
    return fail(Error::type("failed to extract enum ImageInput ('Path | Array')\n- variant Path (Path): " +
                            path_reason(obj) + "\n- variant Array (Array): " + array_reason(obj, "float64")));
}

// Reads the data as double without checking the dtype, so callers must pass a 2-D float64 array.
Result<ImageArray> image_array(PyObject* obj) {
    auto* arr = reinterpret_cast<PyArrayObject*>(obj);
    const auto rows = static_cast<std::size_t>(PyArray_DIM(arr, 0));
    const auto cols = static_cast<std::size_t>(PyArray_DIM(arr, 1));
    const auto item = static_cast<npy_intp>(sizeof(double));
    const npy_intp s0 = PyArray_STRIDE(arr, 0), s1 = PyArray_STRIDE(arr, 1);
    // Strides are in bytes. Example: a 3×4 float64 C-order array has s1 = 8 and s0 = 32, while its
    // transposed view, with s1 = 32, is rejected. Empty arrays skip the stride checks entirely.
    if (rows != 0 && cols != 0) {
        // Element strides must describe row-major order (strides of length-1
        // axes do not matter).
        bool bad_cols = cols != 1 && s1 != item;
        bool bad_rows = rows != 1 && s0 != static_cast<npy_intp>(cols) * item;
        if (bad_cols || bad_rows) return fail(Error::value("Array must be C-contiguous (row-major) and float64"));
    }
    if (rows * cols == 0) return ImageArray{nullptr, rows, cols, {}};
    if (!PyArray_ISALIGNED(arr) || !(PyArray_IS_C_CONTIGUOUS(arr) || PyArray_IS_F_CONTIGUOUS(arr)))
        return fail(Error::value(std::string("Array must be contiguous: ") + kNotContiguous));
    return ImageArray{static_cast<const double*>(PyArray_DATA(arr)), rows, cols, {}};
}

Result<ImageArray> image_values(PyObject* obj) {
    auto* arr = reinterpret_cast<PyArrayObject*>(obj);
    const auto rows = static_cast<std::size_t>(PyArray_DIM(arr, 0));
    const auto cols = static_cast<std::size_t>(PyArray_DIM(arr, 1));
    if (rows * cols == 0) return ImageArray{nullptr, rows, cols, {}};
    // The fast path needs float64, C order, alignment and native byte order. Anything else, such
    // as int32 or a Fortran-ordered array, is copied.
    if (PyArray_TYPE(arr) == NPY_DOUBLE && PyArray_ISCARRAY_RO(arr) && PyArray_ISNOTSWAPPED(arr))
        return ImageArray{static_cast<const double*>(PyArray_DATA(arr)), rows, cols, {}};
    auto copy = converted(obj, NPY_DOUBLE);
    if (!copy) return fail(copy.error());
    const auto* data = static_cast<const double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(copy->get())));
    // The copy moves into `owner`, which keeps `data` valid after this function returns.
    return ImageArray{data, rows, cols, std::move(*copy)};
}

Result<MaskInput> to_mask_input(PyObject* obj) {
    if (is_path_argument(obj)) {
        auto path = to_path(obj);
        if (!path) return fail(path.error());
        return MaskInput{MaskInput::Kind::Path, std::move(*path), {}, 0, 0};
    }
    auto* arr = reinterpret_cast<PyArrayObject*>(obj);
    // Any 2-D integer or bool array is accepted. Floating-point arrays fail with a message ending
    // "to=bool".
    if (!PyArray_Check(obj) || PyArray_NDIM(arr) != 2 || !integer_or_bool_kind(arr)) {
        return fail(Error::type("failed to extract enum MaskInput ('Path | Array')\n- variant Path (Path): " +
                                path_reason(obj) + "\n- variant Array (Array): " + array_reason(obj, "bool")));
    }
    MaskInput mask{MaskInput::Kind::Array, {}, {}, static_cast<std::size_t>(PyArray_DIM(arr, 0)),
                   static_cast<std::size_t>(PyArray_DIM(arr, 1))};
    // Masks without elements keep an empty `bytes` and are never converted.
    if (mask.rows * mask.cols == 0) return mask;
    // Casting to bool keeps exactly the rule "non-zero masks the pixel" for
    // every integer width (a uint16 value of 256 must not wrap to 0).
    auto flags = converted(obj, NPY_BOOL);
    if (!flags) return fail(flags.error());
    const auto* bytes = static_cast<const std::uint8_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(flags->get())));
    // NPY_BOOL stores one byte per element, and the conversion is C-ordered, so the first rows ×
    // cols bytes are the mask in row-major order.
    mask.bytes.assign(bytes, bytes + mask.rows * mask.cols);
    return mask;
}

}  // namespace quelvane::python
