// Outlier-resistant 1-D integration: Integrator.sigma_clip1d, Integrator.median1d
// and the RobustResult class.
#include "python/integrator_robust.h"

#include <string>
#include <utility>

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
    RobustProfile profile;
    std::string kind;  // "sigma_clip" or "median"
};
using PyRobustResult = ValueObject<RobustValue>;

PyObject* robust_repr(PyObject* self) {
    return PyRobustResult::read(self, [](const RobustValue& r) {
        return py_str("RobustResult(" + r.kind + ", " + std::to_string(r.profile.intensity.size()) + " points)");
    });
}

template <class F>
PyObject* read_profile(PyObject* self, F&& get) {
    return PyRobustResult::read(self, [&](const RobustValue& r) { return get(r.profile); });
}

PyObject* get_radial(PyObject* self, void*) {
    return read_profile(self, [](const RobustProfile& p) { return py_list(p.radial); });
}
PyObject* get_intensity(PyObject* self, void*) {
    return read_profile(self, [](const RobustProfile& p) { return py_list(p.intensity); });
}
PyObject* get_errors(PyObject* self, void*) {
    return read_profile(self, [](const RobustProfile& p) { return p.errors ? py_list(*p.errors) : py_none(); });
}
PyObject* get_count(PyObject* self, void*) {
    return read_profile(self, [](const RobustProfile& p) { return py_list(p.count); });
}

PyGetSetDef robust_getset[] = {
    {"radial", get_radial, nullptr, "Radial bin centres in the integrator's unit.", nullptr},
    {"intensity", get_intensity, nullptr, "Clipped mean or quantile mean of each radial bin (0 without pixels).",
     nullptr},
    {"errors", get_errors, nullptr, "Error of each clipped mean (sigma_clip1d), else None.", nullptr},
    {"count", get_count, nullptr,
     "Pixels per bin: kept by the clipping (sigma_clip1d) or all of the bin (median1d); a split pixel counts\n"
     "with the fraction of it that falls into the bin.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char robust_doc[] =
    "Result of Integrator.sigma_clip1d or Integrator.median1d.\n\n"
    "# Attributes\n\n"
    "* `radial` - Radial bin centres in the integrator's unit\n"
    "* `intensity` - Robust mean of each bin\n"
    "* `errors` - Error of each value (sigma_clip1d), or None\n"
    "* `count` - Pixels kept per bin (split pixels by their share)\n";

PyType_Slot robust_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(PyRobustResult::dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(robust_repr)},
    {Py_tp_getset, robust_getset},
    {Py_tp_doc, const_cast<char*>(robust_doc)},
    {0, nullptr},
};

PyType_Spec robust_spec = {
    .name = "builtins.RobustResult",
    .basicsize = sizeof(PyRobustResult),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = robust_slots,
};

PyObject* robust_type_cache = nullptr;

// ---------------------------------------------------------------- methods

// An image ready for the core: a loaded frame or a borrowed array view.
struct Image {
    Frame frame;
    std::span<const double> data;
    std::size_t rows = 0, cols = 0;
};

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
        image.data = std::span<const double>(view.data, view.rows * view.cols);
        image.rows = view.rows;
        image.cols = view.cols;
    }
    if (image.rows == 0 || image.cols == 0) throw_error(Error::value(no_pixels_text(image.rows, image.cols)));
    return image;
}

Result<std::string> lowered_text(PyObject* obj) {
    auto text = to_text(obj);
    if (!text) return fail(text.error());
    Ref lowered = require_new(PyObject_CallMethod(obj, "lower", nullptr));
    return to_text(lowered.get());
}

Ref robust_result(RobustProfile&& profile, const char* kind) {
    return PyRobustResult::create(robust_result_type(), RobustValue{std::move(profile), kind});
}

const Signature sigma_clip_sig{"Integrator.sigma_clip1d",
                               {{"image"}, {"n_points"}, {"threshold", true}, {"max_iter", true},
                                {"error_model", true}, {"centre", true}, {"normalization_factor", true, true},
                                {"azimuthal_range", true, true}}};

const Signature median_sig{"Integrator.median1d",
                           {{"image"},
                            {"n_points"},
                            {"quantiles", true},
                            {"normalization_factor", true, true},
                            {"azimuthal_range", true, true}}};

}  // namespace

PyObject* integrator_sigma_clip1d(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        Args a = bind(sigma_clip_sig, args, nargs, kwnames);
        PyIntegrator* self = as_integrator(obj);
        self->check_thread();
        ReadBorrow borrow(self->borrow);
        const ImageInput input = arg("image", to_image_input(a[0]));
        const std::uint64_t n_points = arg("n_points", to_count(a[1]));
        SigmaClipOptions options;
        if (a[2]) options.threshold = arg("threshold", to_double(a[2]));
        if (a[3]) options.max_iter = arg("max_iter", to_count(a[3]));
        if (a[4]) {
            const std::string model = arg("error_model", lowered_text(a[4]));
            options.model = unwrap(parse_clip_error_model(model));
        }
        if (a[5]) {
            const std::string centre = arg("centre", lowered_text(a[5]));
            options.centre = unwrap(parse_clip_centre(centre));
        }
        const CallOptions call = call_options(a[6], nullptr, a[7], false);
        if (n_points == 0) throw_error(Error::value("n_points must be positive"));
        unwrap(check_sigma_clip_options(options));
        const Image image = obtain_image(input);
        check_correction_shapes(*self->core, image.rows, image.cols, call);
        RobustProfile profile =
            sigma_clip_1d(*self->core, image.data, image.rows, image.cols, n_points, options, call);
        return robust_result(std::move(profile), "sigma_clip").release();
    });
}

PyObject* integrator_median1d(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        Args a = bind(median_sig, args, nargs, kwnames);
        PyIntegrator* self = as_integrator(obj);
        self->check_thread();
        ReadBorrow borrow(self->borrow);
        const ImageInput input = arg("image", to_image_input(a[0]));
        const std::uint64_t n_points = arg("n_points", to_count(a[1]));
        QuantileWindow window;
        if (a[2]) {
            const auto q = arg("quantiles", to_pair(a[2]));
            window = {q.first, q.second};
        }
        const CallOptions call = call_options(a[3], nullptr, a[4], false);
        if (n_points == 0) throw_error(Error::value("n_points must be positive"));
        unwrap(check_quantile_window(window));
        const Image image = obtain_image(input);
        check_correction_shapes(*self->core, image.rows, image.cols, call);
        RobustProfile profile = median_1d(*self->core, image.data, image.rows, image.cols, n_points, window, call);
        return robust_result(std::move(profile), "median").release();
    });
}

PyObject* robust_result_type() { return make_type(robust_spec, robust_type_cache); }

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

}  // namespace quelvane::python
