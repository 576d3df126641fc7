/*
 * Sorts the Python `images` argument of the batch and streaming methods into a list of paths, a
 * list of 2-D arrays or an iterator, and turns arrays into float64 frames. classify_batch_images
 * tries paths first and then arrays, through try_lists, and on failure reports both reasons in one
 * TypeError. classify_stream_images first rejects a lone path or a lone 2-D array, hands 3-D
 * non-NumPy array-likes to an iterator, then uses the same list test, and falls back to __iter__.
 * frame_from_array does the conversion for frames_from_arrays and item_from_iterator, and for
 * views_of_arrays when an array cannot be read in place.
 */
#include "python/batch_input.h"

#include "frame/image.h"
#include "python/numpy_api.h"

namespace quelvane::python {
namespace {

// Why `obj` is not a list of paths ("" when it is one); fills `paths`.
std::string paths_reason(const std::vector<Ref>& items, std::vector<std::string>& paths) {
    // On failure `paths` keeps the items converted before the bad one; try_lists clears them.
    paths.reserve(items.size());
    for (const auto& item : items) {
        auto path = to_path(item.get());
        // The first item that is not a path ends the scan, and its conversion error becomes the
        // Paths reason.
        if (!path) return "TypeError: " + path.error().text;
        paths.push_back(std::move(*path));
    }
    return {};
}

// Why the items are not all 2-D image arrays ("" when each one passes); PyArray_Check runs first
// so is_2d_image_array only sees NumPy arrays.
std::string arrays_reason(const std::vector<Ref>& items) {
    for (const auto& item : items) {
        if (!PyArray_Check(item.get())) {
            return "TypeError: " + cannot_convert(item.get(), "PyArray<T, D>").text;
        }
        if (!is_2d_image_array(item.get())) {
            return "TypeError: array is not a two-dimensional integer or floating-point array";
        }
    }
    return {};
}

// Paths or Arrays if `images` is a sequence of either; nothing otherwise.
// `paths_why`/`arrays_why` receive the reasons.
std::optional<BatchImages> try_lists(PyObject* images, std::string& paths_why, std::string& arrays_why) {
    // When `images` is not a sequence at all, neither variant can match, so both reasons get the
    // same text.
    auto items = to_items(images);
    if (!items) {
        paths_why = arrays_why = "TypeError: " + items.error().text;
        return std::nullopt;
    }
    BatchImages out;
    paths_why = paths_reason(*items, out.paths);
    if (paths_why.empty()) {
        out.kind = BatchImages::Kind::Paths;
        out.paths = expand_image_stacks(out.paths);  // a 3-D HDF5 dataset: one item per frame
        return out;
    }
    // paths_reason may have pushed the leading good paths before it failed; cleared so an Arrays
    // result carries no stray paths.
    out.paths.clear();
    arrays_why = arrays_reason(*items);
    if (arrays_why.empty()) {
        out.kind = BatchImages::Kind::Arrays;
        // The item references are moved in, so the result keeps every array alive.
        out.arrays = std::move(*items);
        return out;
    }
    // Both reasons are now set, for the caller's combined message.
    return std::nullopt;
}

// True for array-likes that declare three dimensions (`ndim == 3`).
bool has_three_dimensions(PyObject* obj) {
    // A missing attribute raises AttributeError, which is cleared so the caller sees no pending
    // error.
    Ref ndim = Ref::steal(PyObject_GetAttrString(obj, "ndim"));
    if (!ndim) {
        PyErr_Clear();
        return false;
    }
    // A non-int ndim becomes -1 and so counts as false; an ndim too large for long also gives -1
    // with an error set, cleared on the next line.
    const long n = PyLong_Check(ndim.get()) ? PyLong_AsLong(ndim.get()) : -1;
    if (n == -1 && PyErr_Occurred()) PyErr_Clear();
    return n == 3;
}

}  // namespace

Result<BatchImages> classify_batch_images(PyObject* images) {
    std::string paths_why, arrays_why;
    if (auto lists = try_lists(images, paths_why, arrays_why)) return std::move(*lists);
    // For `[1]` the Paths reason comes from to_path and the Arrays reason is "'int' object cannot
    // be converted to 'PyArray<T, D>'".
    return fail(Error::type("failed to extract enum BatchImageInput ('Paths | Arrays')\n- variant Paths (Paths): " +
                            paths_why + "\n- variant Arrays (Arrays): " + arrays_why));
}

Result<BatchImages> classify_stream_images(PyObject* images) {
    // A single path is iterable (by character) but never meant as a list.
    if (is_path_argument(images)) {
        return fail(Error::type("images must be a list of images, not a single path (" + type_name(images) +
                                "); wrap one path in a list"));
    }
    // A 2-D NumPy array is itself a sequence of rows; rejecting it here gives a clear error
    // instead of iterating it row by row further down.
    if (is_2d_image_array(images)) {
        return fail(Error::type("images must be a list of images or a 3-D stack of frames, not a single 2-D "
                                "image; wrap one image in a list"));
    }
    // NumPy arrays, lists and tuples are left to try_lists: a 3-D NumPy array there yields its 2-D
    // sub-arrays as an Arrays batch.
    if (!PyArray_Check(images) && !PyList_Check(images) && !PyTuple_Check(images) && has_three_dimensions(images)) {
        // A stack outside memory (an HDF5 dataset, for example) is read one
        // frame at a time by the stream's producer, as it iterates.
        Ref iterator = Ref::steal(PyObject_GetIter(images));
        // Unlike the __iter__ fallback below, this failure is reported as the raised exception.
        if (!iterator) return fail(take_pending_error());
        BatchImages out;
        out.kind = BatchImages::Kind::Iterator;
        out.iterator = std::move(iterator);
        return out;
    }
    std::string paths_why, arrays_why;
    if (auto lists = try_lists(images, paths_why, arrays_why)) return std::move(*lists);
    // Any exception left by the list tests is cleared before calling back into Python.
    if (PyErr_Occurred()) PyErr_Clear();
    // Anything else that has __iter__; the failure of that call is not reported.
    Ref iterator = Ref::steal(PyObject_CallMethod(images, "__iter__", nullptr));
    if (!iterator) {
        PyErr_Clear();
        return fail(Error::value(
            "images must be a list of file paths, a list of numpy arrays, or an iterable/generator"));
    }
    BatchImages out;
    out.kind = BatchImages::Kind::Iterator;
    out.iterator = std::move(iterator);
    return out;
}

Result<Frame> frame_from_array(PyObject* array, std::string name) {
    auto* arr = reinterpret_cast<PyArrayObject*>(array);
    Frame frame;
    frame.name = std::move(name);
    // d1 is the row count and d2 the column count; a 3×4 array gives n = 12.
    frame.d1 = static_cast<std::size_t>(PyArray_DIM(arr, 0));
    frame.d2 = static_cast<std::size_t>(PyArray_DIM(arr, 1));
    const std::size_t n = frame.d1 * frame.d2;
    // An empty array yields a frame with its dimensions set and no data, and no NumPy call is
    // made.
    if (n == 0) return frame;
    // Read in place only for a C-contiguous, aligned, native-byte-order float64 array, whose
    // memory already has the frame's layout.
    if (PyArray_TYPE(arr) == NPY_DOUBLE && PyArray_ISCARRAY_RO(arr) && PyArray_ISNOTSWAPPED(arr)) {
        const auto* src = static_cast<const double*>(PyArray_DATA(arr));
        frame.data.assign(src, src + n);  // one pass: no zero-filling first
        return frame;
    }
    // Any other layout or element type: NumPy converts straight into the
    // frame's storage, in logical row-major order, in one pass.
    frame.data.resize(n);
    npy_intp dims[2] = {PyArray_DIM(arr, 0), PyArray_DIM(arr, 1)};
    // `target` is a NumPy array over frame.data that does not own that memory; it is released when
    // this function returns.
    Ref target = Ref::steal(PyArray_SimpleNewFromData(2, dims, NPY_DOUBLE, frame.data.data()));
    if (!target) return fail(take_pending_error());
    // CopyInto casts the element type and follows the source's strides, so flips, slices, Fortran
    // order and swapped byte order all come out row-major.
    if (PyArray_CopyInto(reinterpret_cast<PyArrayObject*>(target.get()), arr) != 0) return fail(take_pending_error());
    return frame;
}

Result<std::vector<Frame>> frames_from_arrays(const std::vector<Ref>& arrays) {
    std::vector<Frame> frames;
    frames.reserve(arrays.size());
    for (std::size_t i = 0; i < arrays.size(); ++i) {
        // The i-th array is named, for example, "array[2]".
        auto frame = frame_from_array(arrays[i].get(), "array[" + std::to_string(i) + "]");
        // The first array that fails to convert ends the whole call with its error.
        if (!frame) return fail(frame.error());
        frames.push_back(std::move(*frame));
    }
    return frames;
}

Result<ArrayViews> views_of_arrays(const std::vector<Ref>& arrays) {
    ArrayViews out;
    out.images.reserve(arrays.size());
    for (std::size_t i = 0; i < arrays.size(); ++i) {
        auto* arr = reinterpret_cast<PyArrayObject*>(arrays[i].get());
        std::string name = "array[" + std::to_string(i) + "]";
        const auto rows = static_cast<std::size_t>(PyArray_DIM(arr, 0));
        const auto cols = static_cast<std::size_t>(PyArray_DIM(arr, 1));
        // Same in-place test as frame_from_array, plus a non-empty check, so an empty array goes
        // through a copy.
        if (rows * cols != 0 && PyArray_TYPE(arr) == NPY_DOUBLE && PyArray_ISCARRAY_RO(arr) &&
            PyArray_ISNOTSWAPPED(arr)) {
            const auto* data = static_cast<const double*>(PyArray_DATA(arr));
            // The span points into the NumPy buffer and stays valid only while the array is alive.
            out.images.push_back({std::move(name), std::span<const double>(data, rows * cols), rows, cols});
            continue;
        }
        auto frame = frame_from_array(arrays[i].get(), name);
        if (!frame) return fail(frame.error());
        // Taking a reference into the deque is sound because later emplace_back calls do not move
        // earlier elements.
        const Frame& copy = out.copies.emplace_back(std::move(*frame));
        out.images.push_back({std::move(name), std::span<const double>(copy.data), copy.d1, copy.d2});
    }
    return out;
}

Result<std::variant<std::string, Frame>> item_from_iterator(PyObject* item, std::size_t index) {
    const std::string position = std::to_string(index);
    // Paths are tested before arrays; an item that is neither gets the error naming its index
    // below.
    if (is_path_argument(item)) {
        auto path = to_path(item);
        if (!path) return fail(path.error());
        return std::variant<std::string, Frame>(std::move(*path));
    }
    if (is_2d_image_array(item)) {
        auto frame = frame_from_array(item, "iter[" + position + "]");
        if (!frame) return fail(frame.error());
        return std::variant<std::string, Frame>(std::move(*frame));
    }
    return fail(Error::value("Iterator item " + position + " must be a file path (str) or a 2D float64 numpy array"));
}

}  // namespace quelvane::python
