// find_peaks_massif(...) and find_peaks_image(...): peak picking on 2-D
// float64 images read in place.
#include <span>

#include "calibration/massif.h"
#include "python/calibrate.h"
#include "python/module.h"
#include "python/numpy_api.h"

namespace quelvane::python {
namespace {

// The image argument: a 2-D float64 array, C-contiguous, viewed in place.
Result<PyObject*> to_float64_image(PyObject* obj) {
    // Anything that is not a NumPy array fails with the generic conversion error.
    if (!PyArray_Check(obj))
        return fail(cannot_convert(obj, "PyArray<T, D>"));
    auto* arr = reinterpret_cast<PyArrayObject*>(obj);
    // For example, a 3-D array reports "from=3, to=2".
    if (PyArray_NDIM(arr) != 2)
        return fail(Error::type("dimensionality mismatch:\n from=" + std::to_string(PyArray_NDIM(arr)) + ", to=2"));
    // For a 2-D array of the wrong dtype, the error names the actual dtype via str() of its
    // descriptor, for example "from=float32".
    if (!is_2d_array(obj, NPY_FLOAT64)) {
        Ref dtype = Ref::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(arr))));
        // If str() itself fails, the pending Python error is returned instead.
        if (!dtype) return fail(take_pending_error());
        auto from = to_text(dtype.get());
        if (!from) return fail(from.error());
        return fail(Error::type("type mismatch:\n from=" + *from + ", to=float64"));
    }
    // The object is returned as is; contiguity is checked later by image_view.
    return obj;
}

// Row-major view of an image array; its layout failures in this function's wording.
ImageArray image_view(PyObject* array) {
    // Layout errors are reworded for this function. A message starting with "Array must be
    // contiguous: " keeps its detail after the prefix, so "Array must be contiguous: <detail>"
    // becomes "image must be contiguous: <detail>". Every other failure gets the generic row-major
    // float64 message.
    auto view = image_array(array);
    if (view) return *view;
    const std::string& text = view.error().text;
    const std::string contiguous_prefix = "Array must be contiguous: ";
    if (text.starts_with(contiguous_prefix))
        throw_error(Error::value("image must be contiguous: " + text.substr(contiguous_prefix.size())));
    throw_error(Error::value("image must be C-contiguous (row-major) float64"));
}

// Flat row-major span of rows * cols pixels, read without copying.
std::span<const double> pixels(const ImageArray& image) { return {image.data, image.rows * image.cols}; }

// Only a tuple of exactly two elements is accepted; a list or a 3-tuple fails. Each element goes
// through to_count.
Result<std::pair<std::uint64_t, std::uint64_t>> to_seed(PyObject* obj) {
    if (!PyTuple_Check(obj)) return fail(cannot_convert(obj, "PyTuple"));
    const Py_ssize_t n = PyTuple_GET_SIZE(obj);
    if (n != 2) return fail(Error::value("expected tuple of length 2, but got tuple of length " + std::to_string(n)));
    auto row = to_count(PyTuple_GET_ITEM(obj, 0));
    if (!row) return fail(row.error());
    auto col = to_count(PyTuple_GET_ITEM(obj, 1));
    if (!col) return fail(col.error());
    return std::pair{*row, *col};
}

// Where size_t is narrower than 64 bits, a seed index above its maximum becomes SIZE_MAX instead
// of wrapping to a small index. On 64-bit targets this returns v unchanged.
std::size_t clamp_to_size(std::uint64_t v) {
    return v > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                       : static_cast<std::size_t>(v);
}

// Slots: 0 image, 1 seed, 2 valley_size, 3 max_peaks, 4 dedup_dist.
const Signature massif_sig{"find_peaks_massif",
                           {{"image"},
                            {"seed"},
                            Param::none("valley_size"),
                            Param::count("max_peaks", 200),
                            Param::number("dedup_dist", 1.0)}};

PyObject* find_peaks_massif_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(massif_sig, args, nargs, kwnames, [](const Args& a) {
        // All arguments are converted before image_view, so a bad seed is reported ahead of a
        // layout error.
        PyObject* array = a.get(0, to_float64_image);
        const auto seed = a.get(1, to_seed);
        // None gives an empty optional, which the docstring describes as the adaptive filter
        // width.
        const auto valley_size = a.optional(2, to_double);
        const std::uint64_t max_peaks = a.count(3);
        const double dedup_dist = a.number(4);
        const ImageArray image = image_view(array);
        const auto peaks = find_peaks_massif(pixels(image), image.rows, image.cols, clamp_to_size(seed.first),
                                             clamp_to_size(seed.second), valley_size, max_peaks, dedup_dist);
        return py_point_list(peaks);
    });
}

// The names of the noise estimates.
std::string_view noise_name(NoiseEstimate noise) { return noise == NoiseEstimate::MedianMad ? "mad" : "std"; }

// Matching is exact and case-sensitive, unlike the integrator's lowercased options, so "MAD" is
// rejected.
Result<NoiseEstimate> to_noise(PyObject* obj) {
    auto text = to_text(obj);
    if (!text) return fail(text.error());
    if (*text == noise_name(NoiseEstimate::MeanStd)) return NoiseEstimate::MeanStd;
    if (*text == noise_name(NoiseEstimate::MedianMad)) return NoiseEstimate::MedianMad;
    return fail(Error::value("noise must be 'std' or 'mad', not '" + *text + "'"));
}

// A default-constructed options object supplies the signature's defaults, so the shown values are
// those find_peaks_image would use anyway.
const ImagePeakOptions kImageDefaults{};

// Slots: 0 image, 1 valley_size, 2 threshold_factor, 3 max_peaks, 4 mask, 5 noise, 6 mask_margin.
const Signature image_sig{"find_peaks_image",
                          {{"image"},
                           Param::none("valley_size"),
                           Param::number("threshold_factor", kImageDefaults.threshold_factor),
                           Param::count("max_peaks", kImageDefaults.max_peaks),
                           Param::none("mask"),
                           Param::text("noise", noise_name(kImageDefaults.noise).data()),
                           Param::count("mask_margin", kImageDefaults.mask_margin)}};

PyObject* find_peaks_image_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(image_sig, args, nargs, kwnames, [](const Args& a) {
        PyObject* array = a.get(0, to_float64_image);
        ImagePeakOptions options;
        options.valley_size = a.optional(1, to_double);
        a.update(2, options.threshold_factor);
        a.update(3, options.max_peaks);
        // Without the noise argument, options.noise keeps its ImagePeakOptions default.
        if (a[5] != nullptr) options.noise = a.get(5, to_noise);
        // The margin is read into a 64-bit count so the full value can be capped before narrowing.
        std::uint64_t margin = options.mask_margin;
        a.update(6, margin);
        const ImageArray image = image_view(array);
        std::vector<std::uint8_t> mask;
        // The mask is converted after image_view because its expected shape is the image's rows
        // and columns. The vector lives in this scope until find_peaks_image returns.
        if (a.given(4))
            mask = a.get(4, [&](PyObject* obj) { return mask_from_any_array(obj, image.rows, image.cols); });
        options.mask = mask;
        // The margin is capped at 1 << 20 = 1048576 pixels before the cast, so, for example,
        // 5000000 becomes 1048576.
        options.mask_margin = static_cast<std::size_t>(std::min<std::uint64_t>(margin, 1u << 20));
        const auto peaks = find_peaks_image(pixels(image), image.rows, image.cols, options);
        return py_point_list(peaks);
    });
}

}  // namespace

// Registers find_peaks_massif with massif_sig and the docstring shown to Python.
PyMethodDef find_peaks_massif_def = fast_method(massif_sig, find_peaks_massif_py,
    "Sub-pixel peaks of the connected above-local-background region (the massif) that\n"
    "contains the seed.\n\n"
    "# Arguments\n\n"
    "* `image` - 2-D float64 array, C-contiguous\n"
    "* `seed` - (row, column) pixel indices near a peak\n"
    "* `valley_size` - Gaussian σ (pixels) of the background filter; adaptive when `None`\n"
    "  (max(5, largest image side / 50))\n"
    "* `max_peaks` - cap on the number of returned sub-peaks\n"
    "* `dedup_dist` - peaks closer than this (pixels) to an earlier one are merged into it\n\n"
    "# Returns\n\nA list of (d1, d2) = (row, column) tuples at pixel-index positions.\n");

// Registers find_peaks_image with image_sig and the docstring shown to Python.
PyMethodDef find_peaks_image_def = fast_method(image_sig, find_peaks_image_py,
    "Sub-pixel peak centres of every above-background blob of the image.\n\n"
    "A pixel is foreground when its residual above the Gaussian background exceeds\n"
    "mean + `threshold_factor` × std of all residuals; foreground local maxima are refined\n"
    "to sub-pixel positions. Pixels that are not finite (NaN, ±inf) and masked pixels are\n"
    "never peaks and take no part in the threshold.\n\n"
    "# Arguments\n\n"
    "* `image` - 2-D float64 array, C-contiguous\n"
    "* `valley_size` - Gaussian σ (pixels) of the background filter; adaptive when `None`\n"
    "* `threshold_factor` - threshold in standard deviations of the residual\n"
    "* `max_peaks` - cap on the number of returned peaks\n"
    "* `mask` - optional 2-D array of the image's shape; non-zero pixels are excluded\n"
    "* `noise` - `\"std\"` (mean + k × standard deviation, the default) or `\"mad\"`\n"
    "  (median + k × 1.4826 × median absolute deviation: hot pixels and strong rings\n"
    "  cannot raise it above the weak rings)\n"
    "* `mask_margin` - drop peaks within this many pixels of an excluded pixel\n\n"
    "# Returns\n\nA list of (d1, d2) = (row, column) tuples at pixel-index positions.\n");

}  // namespace quelvane::python
