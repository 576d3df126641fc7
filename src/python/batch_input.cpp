#include "python/batch_input.h"


#include "frame/image.h"
#include "python/numpy_api.h"

namespace quelvane::python {
namespace {

// Why `obj` is not a list of paths ("" when it is one); fills `paths`.
std::string paths_reason(const std::vector<Ref>& items, std::vector<std::string>& paths) {
    paths.reserve(items.size());
    for (const auto& item : items) {
        auto text = to_text(item.get());
        if (!text) return "TypeError: " + text.error().text;
        paths.push_back(std::move(*text));
    }
    return {};
}

std::string arrays_reason(const std::vector<Ref>& items) {
    for (const auto& item : items) {
        if (!PyArray_Check(item.get())) {
            return "TypeError: '" + type_name(item.get()) + "' object cannot be converted to 'PyArray<T, D>'";
        }
        if (!is_2d_array(item.get(), NPY_FLOAT64)) {
            return "TypeError: array is not a two-dimensional float64 array";
        }
    }
    return {};
}

// Paths or Arrays if `images` is a sequence of either; nothing otherwise.
// `paths_why`/`arrays_why` receive the reasons.
std::optional<BatchImages> try_lists(PyObject* images, std::string& paths_why, std::string& arrays_why) {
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
    out.paths.clear();
    arrays_why = arrays_reason(*items);
    if (arrays_why.empty()) {
        out.kind = BatchImages::Kind::Arrays;
        out.arrays = std::move(*items);
        return out;
    }
    return std::nullopt;
}

}  // namespace

Result<BatchImages> classify_batch_images(PyObject* images) {
    std::string paths_why, arrays_why;
    if (auto lists = try_lists(images, paths_why, arrays_why)) return std::move(*lists);
    return fail(Error::type("failed to extract enum BatchImageInput ('Paths | Arrays')\n- variant Paths (Paths): " +
                            paths_why + "\n- variant Arrays (Arrays): " + arrays_why));
}

Result<BatchImages> classify_stream_images(PyObject* images) {
    std::string paths_why, arrays_why;
    if (auto lists = try_lists(images, paths_why, arrays_why)) return std::move(*lists);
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

Result<Frame> frame_from_array(PyObject* array, std::string name, const std::string& not_contiguous_prefix) {
    auto* arr = reinterpret_cast<PyArrayObject*>(array);
    Frame frame;
    frame.name = std::move(name);
    frame.d1 = static_cast<std::size_t>(PyArray_DIM(arr, 0));
    frame.d2 = static_cast<std::size_t>(PyArray_DIM(arr, 1));
    const std::size_t n = frame.d1 * frame.d2;
    if (n == 0) return frame;
    const bool c_order = PyArray_IS_C_CONTIGUOUS(arr);
    if (!PyArray_ISALIGNED(arr) || !(c_order || PyArray_IS_F_CONTIGUOUS(arr))) {
        return fail(Error::value(not_contiguous_prefix + kNotContiguous));
    }
    const auto* src = static_cast<const double*>(PyArray_DATA(arr));
    if (c_order) {
        frame.data.assign(src, src + n);  // one pass: no zero-filling first
        return frame;
    }
    // Column-major storage: element (r, c) sits at c * d1 + r.
    frame.data.reserve(n);
    for (std::size_t r = 0; r < frame.d1; ++r) {
        for (std::size_t c = 0; c < frame.d2; ++c) frame.data.push_back(src[c * frame.d1 + r]);
    }
    return frame;
}

Result<std::vector<Frame>> frames_from_arrays(const std::vector<Ref>& arrays) {
    std::vector<Frame> frames;
    frames.reserve(arrays.size());
    for (std::size_t i = 0; i < arrays.size(); ++i) {
        auto frame = frame_from_array(arrays[i].get(), "array[" + std::to_string(i) + "]",
                                      "Array " + std::to_string(i) + " must be contiguous: ");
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
        if (rows * cols != 0 && PyArray_ISALIGNED(arr) && PyArray_IS_C_CONTIGUOUS(arr)) {
            const auto* data = static_cast<const double*>(PyArray_DATA(arr));
            out.images.push_back({std::move(name), std::span<const double>(data, rows * cols), rows, cols});
            continue;
        }
        auto frame = frame_from_array(arrays[i].get(), name, "Array " + std::to_string(i) + " must be contiguous: ");
        if (!frame) return fail(frame.error());
        const Frame& copy = out.copies.emplace_back(std::move(*frame));
        out.images.push_back({std::move(name), std::span<const double>(copy.data), copy.d1, copy.d2});
    }
    return out;
}

Result<std::variant<std::string, Frame>> item_from_iterator(PyObject* item, std::size_t index) {
    const std::string position = std::to_string(index);
    if (PyUnicode_Check(item)) {
        auto text = to_text(item);
        if (!text) return fail(text.error());
        return std::variant<std::string, Frame>(std::move(*text));
    }
    if (is_2d_array(item, NPY_FLOAT64)) {
        auto frame = frame_from_array(item, "iter[" + position + "]",
                                      "Iterator item " + position + " array must be contiguous: ");
        if (!frame) return fail(frame.error());
        return std::variant<std::string, Frame>(std::move(*frame));
    }
    return fail(Error::value("Iterator item " + position + " must be a file path (str) or a 2D float64 numpy array"));
}

}  // namespace quelvane::python
