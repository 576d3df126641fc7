// Outlier-resistant integration: Integrator.sigma_clip1d, median1d,
// sigma_clip2d, median2d and the RobustResult class.
#include "python/integrator_robust.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "frame/frame.h"
#include "frame/image.h"
#include "integration/robust.h"
#include "python/integrator.h"
#include "python/integrator_corrections.h"
#include "python/numpy_api.h"

namespace quelvane::python {
namespace {

// ---------------------------------------------------------------- RobustResult

struct RobustValue {
    // The 1-D builder robust_result leaves the three 2-D fields below disengaged, and
    // robust_result_2d fills them. Their getters therefore give None for 1-D results, so azimuthal
    // being None is how a caller tells the two kinds apart.
    std::vector<double> radial;                          // radial bin centres
    std::vector<double> intensity;                       // 2-D: the flat cake (radial bin + n_radial * azimuthal bin)
    std::optional<std::vector<double>> errors;           // sigma clipping only
    std::vector<double> count;                           // pixels kept (split pixels by their share)
    std::string kind;                                    // "sigma_clip" or "median"
    std::optional<std::vector<double>> azimuthal;        // 2-D: azimuthal bin centres, radians
    std::optional<std::uint64_t> n_radial, n_azimuthal;  // 2-D only
};
using PyRobustResult = ValueObject<RobustValue>;

// The point count is the length of intensity, so a 2-D result shows every cell. For example, 100
// radial by 36 azimuthal bins prints "RobustResult(median, 3600 points)".
Ref robust_repr(const RobustValue& r) {
    return py_str("RobustResult(" + r.kind + ", " + std::to_string(r.intensity.size()) + " points)");
}

// Every getter has a nullptr setter, so all attributes are read-only. The table ends with the
// all-null entry that CPython looks for to stop reading. kind has no getter; it appears only in
// the repr.
PyGetSetDef robust_getset[] = {
    {"radial", PyRobustResult::member<&RobustValue::radial>, nullptr, "Radial bin centres in the integrator's unit.",
     nullptr},
    {"intensity", PyRobustResult::member<&RobustValue::intensity>, nullptr,
     "Clipped mean or quantile mean of each radial bin (0 without pixels).", nullptr},
    {"errors", PyRobustResult::member<&RobustValue::errors>, nullptr,
     "Error of each clipped mean (sigma_clip1d), else None.", nullptr},
    {"count", PyRobustResult::member<&RobustValue::count>, nullptr,
     "Pixels per bin: kept by the clipping (sigma_clip1d) or all of the bin (median1d); a split pixel counts\n"
     "with the fraction of it that falls into the bin.",
     nullptr},
    {"azimuthal", PyRobustResult::member<&RobustValue::azimuthal>, nullptr,
     "Azimuthal bin centres in radians (2-D results), else None.", nullptr},
    {"n_radial", PyRobustResult::member<&RobustValue::n_radial>, nullptr,
     "Number of radial bins (2-D results), else None.", nullptr},
    {"n_azimuthal", PyRobustResult::member<&RobustValue::n_azimuthal>, nullptr,
     "Number of azimuthal bins (2-D results), else None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Type docstring, attached to RobustResult by robust_result_type.
const char robust_doc[] =
    "Result of Integrator.sigma_clip1d, median1d, sigma_clip2d or median2d (and of MultiIntegrator's).\n\n"
    "# Attributes\n\n"
    "* `radial` - Radial bin centres in the integrator's unit\n"
    "* `intensity` - Robust mean of each bin; 2-D: a flat list, radial bin r of azimuthal bin a at\n"
    "  index a * n_radial + r\n"
    "* `errors` - Error of each value (sigma clipping), or None\n"
    "* `count` - Pixels kept per bin (split pixels by their share)\n"
    "* `azimuthal`, `n_radial`, `n_azimuthal` - 2-D results: azimuthal bin centres (radians) and the\n"
    "  bin counts; None for 1-D results\n";

// ---------------------------------------------------------------- methods

// An image ready for the core: a loaded frame or a borrowed array view.
struct Image {
    // Filled only when the image comes from a path; it then owns the pixels that data points at.
    Frame frame;
    // Points into frame for a path, or into the caller's array buffer otherwise, so it is valid
    // only while that source lives.
    std::span<const double> data;
    std::size_t rows = 0, cols = 0;
};

// A path goes through load_image_into, and a load failure becomes a ValueError quoting the
// loader's text. An array is viewed without copying; image_array's layout errors are raised by
// unwrap. Either kind of input with zero rows or zero columns is rejected here, before any
// binning.
Image obtain_image(const ImageInput& input) {
    Image image;
    if (input.is_path()) {
        auto loaded = load_image_into(image.frame, input.path());
        if (!loaded) throw_error(Error::value("Failed to load TIFF: " + loaded.error().text));
        image.data = image.frame.data;
        image.rows = image.frame.d1;
        image.cols = image.frame.d2;
    } else {
        const ImageArray view = unwrap(image_array(input.array()));
        // The span covers rows * cols doubles because the view describes a dense row-major block.
        image.data = std::span<const double>(view.data, view.rows * view.cols);
        image.rows = view.rows;
        image.cols = view.cols;
    }
    // A 0 x 512 array, for example, fails at this point with no_pixels_text's message, never
    // reaching robust_1d or robust_2d.
    if (image.rows == 0 || image.cols == 0) throw_error(Error::value(no_pixels_text(image.rows, image.cols)));
    return image;
}

// Consumes the profile: its vectors are moved in, not copied, and kind is stored as a std::string.
// The three trailing {} leave the 2-D fields empty.
Ref robust_result(RobustProfile&& p, const char* kind) {
    return PyRobustResult::create(robust_result_type(), RobustValue{std::move(p.radial), std::move(p.intensity),
                                                                    std::move(p.errors), std::move(p.count), kind,
                                                                    {}, {}, {}});
}

// The bin counts come from the call's arguments, not from the vector sizes. intensity is expected
// to hold n_radial * n_azimuthal values in the a * n_radial + r layout.
Ref robust_result_2d(RobustProfile2d&& cake, std::uint64_t n_radial, std::uint64_t n_azimuthal, const char* kind) {
    return PyRobustResult::create(robust_result_type(),
                                  RobustValue{std::move(cake.radial), std::move(cake.intensity), std::move(cake.errors),
                                              std::move(cake.count), kind, std::move(cake.azimuthal), n_radial,
                                              n_azimuthal});
}

// Slot order: 0 image, 1 n_radial, 2 n_azimuthal, 3 threshold, 4 max_iter, 5 error_model, 6
// centre, 7 azimuthal_range, 8 normalization_factor. robust_2d_method reads by these indices, so
// reordering entries here means changing its slot arithmetic too.
const Signature sigma_clip2d_sig{"Integrator.sigma_clip2d",
                                 {{"image"},
                                  {"n_radial"},
                                  {"n_azimuthal"},
                                  Param::number("threshold", 3.0),
                                  Param::count("max_iter", 3),
                                  Param::text("error_model", "poisson", '\''),
                                  Param::text("centre", "median", '\''),
                                  Param::none("azimuthal_range").keyword_only(),
                                  Param::number("normalization_factor", 1.0).keyword_only()}};

// Slots: 0 image, 1 n_radial, 2 n_azimuthal, 3 quantiles, 4 azimuthal_range, 5
// normalization_factor.
const Signature median2d_sig{"Integrator.median2d",
                             {{"image"},
                              {"n_radial"},
                              {"n_azimuthal"},
                              Param::shown("quantiles", "(0.5, 0.5)"),
                              Param::none("azimuthal_range").keyword_only(),
                              Param::number("normalization_factor", 1.0).keyword_only()}};

// The 2-D calls: sigma clipping (slots 3..6) or quantiles (slot 3), then the
// azimuthal window and the normalization factor.
PyObject* robust_2d_method(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, bool clip) {
    return call_method<PyIntegrator>(obj, clip ? sigma_clip2d_sig : median2d_sig, args, nargs, kwnames,
                                     [clip](const PyIntegrator& self, const Args& a) {
        const ImageInput input = a.get(0, to_image_input);
        const std::uint64_t n_radial = a.get(1, to_count);
        const std::uint64_t n_azimuthal = a.get(2, to_count);
        // sigma_clip_options reads slots 3 to 6. The median branch reads only slot 3.
        const RobustAverage average = clip ? RobustAverage::sigma_clip(sigma_clip_options(a, 3))
                                           : RobustAverage::quantiles(quantile_window(a[3]));
        // rest is the azimuthal_range slot (7 when clipping, 4 for the median), and the
        // normalization factor sits at rest + 1.
        const std::size_t rest = clip ? 7 : 4;
        const auto range = a.optional(rest, to_pair);
        // The azimuthal window is not handed to call_options here, unlike in robust_1d_call. It
        // becomes the 2-D pair below instead.
        const CallOptions call = call_options(a[rest + 1], nullptr, nullptr, false);
        // All argument checks run before obtain_image, so a bad count, range or average fails
        // without reading a TIFF from disk.
        unwrap(check_counts_2d(n_radial, n_azimuthal));
        std::optional<AzimuthalPair> pair;
        // The window is converted against n_azimuthal, so it can only be checked once the bin
        // count is known. Without azimuthal_range, pair stays empty.
        if (range) pair = unwrap(azimuthal_pair_from_range(*range, n_azimuthal));
        unwrap(check_average(average));
        // This rejection also happens before the image is loaded.
        if (self.core->method().kind == IntegrationMethod::Kind::Histogram)
            throw_error(Error::value(std::string(clip ? "sigma_clip2d" : "median2d") +
                                     " needs a table method ('pixel_split', 'counting' or 'supersampled'), not "
                                     "'histogram'"));
        const Image image = obtain_image(input);
        // Correction arrays can only be compared with the image after loading, because a path's
        // shape is unknown until then.
        check_correction_shapes(*self.core, image.rows, image.cols, call);
        RobustProfile2d cake =
            robust_2d(*self.core, image.data, image.rows, image.cols, n_radial, n_azimuthal, pair, average, call);
        return robust_result_2d(std::move(cake), n_radial, n_azimuthal, clip ? "sigma_clip" : "median");
    });
}

// Slots follow the header's parameter lists. For sigma_clip1d: 1 n_points, 2 threshold, 3
// max_iter, 4 error_model, 5 centre, 6 normalization_factor, 7 azimuthal_range. For median1d: 1
// n_points, 2 quantiles, 3 normalization_factor, 4 azimuthal_range.
const Signature sigma_clip_sig{"Integrator.sigma_clip1d", {{"image"}}, sigma_clip1d_params};
const Signature median_sig{"Integrator.median1d", {{"image"}}, median1d_params};

// The 1-D calls.
PyObject* robust_1d_method(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, bool clip) {
    return call_method<PyIntegrator>(obj, clip ? sigma_clip_sig : median_sig, args, nargs, kwnames,
                                     [clip](const PyIntegrator& self, const Args& a) {
        const ImageInput input = a.get(0, to_image_input);
        const std::uint64_t n_points = a.get(1, to_count);
        const Robust1dCall robust = robust_1d_call(a, clip);
        // Parsing in robust_1d_call runs first, so a malformed option is reported before n_points
        // == 0.
        if (n_points == 0) throw_error(Error::value("n_points must be positive"));
        unwrap(check_average(robust.average));
        const Image image = obtain_image(input);
        check_correction_shapes(*self.core, image.rows, image.cols, robust.call);
        RobustProfile profile =
            robust_1d(*self.core, image.data, image.rows, image.cols, n_points, robust.average, robust.call);
        return robust_result(std::move(profile), clip ? "sigma_clip" : "median");
    });
}

}  // namespace

// Thin entry points: the clip flag selects the signature, the options parsed and the kind string
// stored in the result.
PyObject* integrator_sigma_clip1d(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return robust_1d_method(obj, args, nargs, kwnames, true);
}

PyObject* integrator_median1d(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return robust_1d_method(obj, args, nargs, kwnames, false);
}

// ---------------------------------------------------------------- argument helpers

// The clipping options from their slots: threshold, max_iter, error_model, centre.
SigmaClipOptions sigma_clip_options(const Args& a, std::size_t first) {
    // Only arguments actually passed override a field. An omitted one keeps SigmaClipOptions' own
    // default, not the default shown in the Signature.
    SigmaClipOptions options;
    if (a[first]) options.threshold = arg("threshold", to_double(a[first]));
    if (a[first + 1]) options.max_iter = arg("max_iter", to_count(a[first + 1]));
    // The text is lowercased before parsing, so 'Poisson' and 'POISSON' are accepted.
    if (a[first + 2]) options.model = unwrap(parse_clip_error_model(arg("error_model", to_lowered_text(a[first + 2]))));
    if (a[first + 3]) options.centre = unwrap(parse_clip_centre(arg("centre", to_lowered_text(a[first + 3]))));
    return options;
}

Robust1dCall robust_1d_call(const Args& a, bool clip) {
    // The clipping options occupy slots 2 to 5, or the quantiles occupy slot 2. This matches
    // sigma_clip1d_params and median1d_params shifted by the image slot.
    const RobustAverage average = clip ? RobustAverage::sigma_clip(sigma_clip_options(a, 2))
                                       : RobustAverage::quantiles(quantile_window(a[2]));
    const std::size_t rest = clip ? 6 : 3;
    // rest holds normalization_factor and rest + 1 holds azimuthal_range, which call_options
    // receives in its third position.
    return {average, call_options(a[rest], nullptr, a[rest + 1], false)};
}

// Without the argument the window stays default-constructed. A given pair is copied as is; its
// bounds are checked later by check_average.
QuantileWindow quantile_window(PyObject* obj) {
    QuantileWindow window;
    if (obj) {
        const auto q = arg("quantiles", to_pair(obj));
        window = {q.first, q.second};
    }
    return window;
}

// The average chosen by the arguments from slot `first` on (average,
// threshold, max_iter, centre, quantiles), or nothing for the plain mean.
// With a robust average the error model is that of the clipping ("poisson"
// or "azimuthal"; sigma_clip only), and `errors` / `azimuthal_std` do not apply.
std::optional<RobustAverage> average_from(const Args& a, std::size_t first, PyObject* error_model, bool errors,
                                          bool spread) {
    // Index k maps to slot first + 1 + k, following average_params: threshold, max_iter, centre,
    // quantiles.
    const char* names[] = {"threshold", "max_iter", "centre", "quantiles"};
    // Throws only when the argument was actually passed and is not allowed for the chosen average.
    const auto refuse_unless = [&](std::size_t k, bool allowed, const char* kind) {
        if (a[first + 1 + k] && !allowed)
            throw_error(Error::value(std::string(names[k]) + " applies to average=" + kind + " only"));
    };
    std::string kind = "mean";
    if (a[first]) kind = arg("average", to_lowered_text(a[first]));
    if (kind == "mean") {
        // With the plain mean, any of the four extras is an error. For example, average='mean'
        // with quantiles=(0.25, 0.75) raises "quantiles applies to average='median' only".
        for (std::size_t k = 0; k < 4; ++k) refuse_unless(k, false, k < 3 ? "'sigma_clip'" : "'median'");
        return std::nullopt;
    }
    const bool clip = kind == "sigma_clip";
    if (!clip && kind != "median")
        throw_error(Error::value("average must be 'mean', 'sigma_clip' or 'median', not '" + kind + "'"));
    // threshold, max_iter and centre are allowed only with sigma_clip, and quantiles only with
    // median.
    for (std::size_t k = 0; k < 3; ++k) refuse_unless(k, clip, "'sigma_clip'");
    refuse_unless(3, !clip, "'median'");
    // spread is the azimuthal_std request, which only the plain mean supports.
    if (spread) throw_error(Error::value("azimuthal_std applies to average='mean' only"));
    // The average starts default-constructed; only the fields given below override its defaults.
    RobustAverage average;
    if (clip) {
        average.kind = RobustAverage::Kind::SigmaClip;
        if (a[first + 1]) average.clip.threshold = arg("threshold", to_double(a[first + 1]));
        if (a[first + 2]) average.clip.max_iter = arg("max_iter", to_count(a[first + 2]));
        if (a[first + 3]) average.clip.centre = unwrap(parse_clip_centre(arg("centre", to_lowered_text(a[first + 3]))));
        // For the mean path error_model may be an array, but clipping accepts only one of its two
        // named models, so a non-string is refused. None or an absent argument keeps the default
        // model.
        if (error_model != nullptr && error_model != Py_None) {
            if (!PyUnicode_Check(error_model))
                throw_error(Error::value("average='sigma_clip' takes error_model 'poisson' or 'azimuthal', not an array"));
            average.clip.model = unwrap(parse_clip_error_model(arg("error_model", to_lowered_text(error_model))));
        }
    } else {
        average.kind = RobustAverage::Kind::Quantiles;
        // The quantile mean has neither an error model nor errors, so asking for either is
        // refused.
        if (error_model != nullptr && error_model != Py_None)
            throw_error(Error::value("average='median' takes no error_model"));
        if (errors) throw_error(Error::value("average='median' gives no errors"));
        // quantiles sits one slot after centre, at first + 4.
        if (a[first + 4]) {
            const auto q = arg("quantiles", to_pair(a[first + 4]));
            average.window = {q.first, q.second};
        }
    }
    // Runs the same validation that the direct sigma_clip and median methods apply.
    unwrap(check_average(average));
    return average;
}

PyObject* integrator_sigma_clip2d(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return robust_2d_method(obj, args, nargs, kwnames, true);
}

PyObject* integrator_median2d(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return robust_2d_method(obj, args, nargs, kwnames, false);
}

// Read-only attributes, the kind-and-size repr and the docstring defined above make up the
// RobustResult class.
PyObject* robust_result_type() {
    return PyRobustResult::type({.name = "builtins.RobustResult",
                                 .getset = robust_getset,
                                 .repr = PyRobustResult::repr<robust_repr>,
                                 .doc = robust_doc});
}

// Exposes the internal 1-D builder to other binding files.
Ref make_robust_result(RobustProfile&& profile, const char* kind) { return robust_result(std::move(profile), kind); }

// A first line holding the signature with $self, followed by "--" and a blank line, is the CPython
// convention that inspect.signature reads as the text signature. The parameter order here must
// match sigma_clip_sig.
const char sigma_clip1d_doc[] =
    "sigma_clip1d($self, image, n_points, threshold=3.0, max_iter=3, error_model='poisson', centre='median', *,\n"
    "             normalization_factor=1.0, azimuthal_range=None)\n"
    "--\n\n"
    "Azimuthal average with iterative sigma clipping in every radial bin.\n\n"
    "Each round takes the centre m (weighted median, or mean) of the bin's kept pixels and rejects\n"
    "those whose corrected value x = I / c lies more than `threshold` sigma from it; it stops after\n"
    "`max_iter` rounds, after a round that rejects nothing, or before a round that would reject every\n"
    "pixel. The result is the weighted mean of the kept pixels.\n\n"
    "# Arguments\n\n"
    "* `image` - TIFF path or 2-D float64 array\n"
    "* `n_points` - number of radial bins\n"
    "* `threshold` - k, the rejection distance in sigma (positive; inf keeps every pixel)\n"
    "* `max_iter` - rejection rounds at most (0: plain mean)\n"
    "* `error_model` - 'poisson': sigma^2 = m / c, the Poisson variance expected from the mean;\n"
    "  'azimuthal': sigma^2 = the weighted variance of the kept values\n"
    "* `centre` - 'median' (default: bright spots cannot drag it away from the powder) or 'mean'\n"
    "* `normalization_factor` - intensities and errors are divided by it (finite, > 0)\n"
    "* `azimuthal_range` - (min, max) radians, min < max: only pixels whose centre chi lies in [min, max)\n\n"
    "The integrator's mask, dark, flat, valid range, solid-angle and polarization settings apply as in\n"
    "integrate1d; x = (I - dark) / c.\n\n"
    "# Returns\n\n"
    "A RobustResult with the clipped mean, its error (Poisson: sqrt(sum w^2 I) / sum w c;\n"
    "azimuthal: sigma * sqrt(sum (w c)^2) / sum w c) and the pixels kept per bin.\n\n"
    "A split pixel is a sample of every bin it reaches, with its corrected value and the weight w * c\n"
    "(w: its fraction in the bin), and is judged in each bin separately.\n";

// Its signature line mirrors median1d_params: quantiles positional, then keyword-only
// normalization_factor and azimuthal_range.
const char median1d_doc[] =
    "median1d($self, image, n_points, quantiles=(0.5, 0.5), *, normalization_factor=1.0, azimuthal_range=None)\n"
    "--\n\n"
    "Azimuthal median, or mean between two quantiles, of every radial bin.\n\n"
    "The bin's corrected values x = I / c, sorted, are laid end to end with lengths w * c (w: the\n"
    "fraction of the pixel in the bin) over [0, W]. The result is the mean value over\n"
    "[low * W, high * W]; low == high gives the value at that point (between two samples, their\n"
    "average): (0.5, 0.5) is the weighted median, (0, 1) the plain mean of integrate1d.\n\n"
    "# Arguments\n\n"
    "* `image` - TIFF path or 2-D float64 array\n"
    "* `n_points` - number of radial bins\n"
    "* `quantiles` - (low, high) with 0 <= low <= high <= 1\n"
    "* `normalization_factor` - the values are divided by it (finite, > 0)\n"
    "* `azimuthal_range` - (min, max) radians, min < max: only pixels whose centre chi lies in [min, max)\n\n"
    "The integrator's corrections apply as in sigma_clip1d.\n\n"
    "# Returns\n\n"
    "A RobustResult (errors is None; count holds all pixels of each bin).\n";

// Unlike the 1-D text, azimuthal_range comes before normalization_factor, as in sigma_clip2d_sig.
const char sigma_clip2d_doc[] =
    "sigma_clip2d($self, image, n_radial, n_azimuthal, threshold=3.0, max_iter=3, error_model='poisson',\n"
    "             centre='median', *, azimuthal_range=None, normalization_factor=1.0)\n"
    "--\n\n"
    "sigma_clip1d in every radial x azimuthal bin of the integrate2d table (same bins, method,\n"
    "azimuthal window and corrections as integrate2d; not the histogram method).\n\n"
    "# Returns\n\n"
    "A RobustResult: intensity, errors and count flat with radial bin r of azimuthal bin a at\n"
    "index a * n_radial + r, radial and azimuthal bin centres, n_radial and n_azimuthal.\n";

// Its keyword order matches median2d_sig.
const char median2d_doc[] =
    "median2d($self, image, n_radial, n_azimuthal, quantiles=(0.5, 0.5), *, azimuthal_range=None,\n"
    "         normalization_factor=1.0)\n"
    "--\n\n"
    "median1d in every radial x azimuthal bin of the integrate2d table (not the histogram method).\n\n"
    "# Returns\n\n"
    "A RobustResult laid out as sigma_clip2d's (errors is None).\n";

}  // namespace quelvane::python
