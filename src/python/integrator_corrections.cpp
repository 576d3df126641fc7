// Corrections and per-call options of Integrator; see integrator_corrections.h.
#include "python/integrator_corrections.h"

#include <atomic>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "frame/frame.h"
#include "frame/image.h"
#include "python/integrator.h"
#include "python/numpy_api.h"
#include "python/results.h"

namespace quelvane::python {
namespace {

constexpr const char* kInUse = "Integrator is in use by a batch operation";

PyIntegrator* self_of(PyObject* self) { return reinterpret_cast<PyIntegrator*>(self); }

void require_sole_holder(const PyIntegrator* self) {
    if (self->core.use_count() != 1) throw_error(Error::value(kInUse));
    // Orders the last reads of a holder that let go before the setter's writes.
    std::atomic_thread_fence(std::memory_order_acquire);
}

// A file path: str or os.PathLike.
std::optional<std::string> path_of(PyObject* obj) {
    if (!PyUnicode_Check(obj) && !PyObject_HasAttrString(obj, "__fspath__")) return std::nullopt;
    Ref path = require_new(PyOS_FSPath(obj));
    if (!PyUnicode_Check(path.get())) throw_error(Error::type("a path must be str or os.PathLike of str"));
    return unwrap(to_text(path.get()));
}

// A 2-D array of real numbers as a C-ordered float64 array (a new reference;
// the very object when it already is one).
Ref float_array(PyObject* obj, const char* what) {
    PyObject* arr = PyArray_FROMANY(obj, NPY_DOUBLE, 0, 0, NPY_ARRAY_CARRAY_RO | NPY_ARRAY_FORCECAST);
    if (arr == nullptr) {
        PyErr_Clear();
        throw_error(Error::type(std::string(what) + " must be a 2-D array of numbers or a path, not " + type_name(obj)));
    }
    Ref ref = Ref::steal(arr);
    if (PyArray_NDIM(reinterpret_cast<PyArrayObject*>(arr)) != 2)
        throw_error(Error::value(std::string(what) + " must be a 2-D array, got " +
                                 std::to_string(PyArray_NDIM(reinterpret_cast<PyArrayObject*>(arr))) + " dimensions"));
    return ref;
}

// An owned per-pixel image from an array (copied as float64) or a TIFF path
// (read bottom row first, like images).
PixelImage owned_image(PyObject* obj, const char* what) {
    if (auto path = path_of(obj)) {
        Frame frame;
        auto loaded = load_image_into(frame, *path);
        if (!loaded) throw_error(Error::value("Failed to load TIFF: " + loaded.error().text));
        const std::size_t rows = frame.d1, cols = frame.d2;
        return PixelImage::owning(std::move(frame.data), rows, cols);
    }
    const Ref arr = float_array(obj, what);
    auto* a = reinterpret_cast<PyArrayObject*>(arr.get());
    const auto rows = static_cast<std::size_t>(PyArray_DIM(a, 0));
    const auto cols = static_cast<std::size_t>(PyArray_DIM(a, 1));
    const auto* data = static_cast<const double*>(PyArray_DATA(a));
    return PixelImage::owning(std::vector<double>(data, data + rows * cols), rows, cols);
}

}  // namespace

CallOptions call_options(PyObject* normalization_factor, PyObject* error_model, PyObject* azimuthal_range,
                         bool borrow_variance) {
    CallOptions options;
    if (const auto factor = arg("normalization_factor", optional_of(normalization_factor, to_double))) {
        if (!(*factor > 0.0) || !std::isfinite(*factor))
            throw_error(Error::value("normalization_factor must be a finite number > 0"));
        options.normalization_factor = *factor;
    }
    if (error_model != nullptr && error_model != Py_None) {
        if (PyUnicode_Check(error_model)) {
            const std::string name = unwrap(to_text(error_model));
            if (name == "poisson") options.error_model = ErrorModel::Poisson;
            else if (name == "azimuthal") options.error_model = ErrorModel::Azimuthal;
            else
                throw_error(Error::value("error_model must be \"poisson\", \"azimuthal\" or an array of variances, not \"" +
                                         name + "\""));
        } else {
            options.error_model = ErrorModel::Variance;
            const Ref arr = float_array(error_model, "error_model");
            auto* a = reinterpret_cast<PyArrayObject*>(arr.get());
            const auto rows = static_cast<std::size_t>(PyArray_DIM(a, 0));
            const auto cols = static_cast<std::size_t>(PyArray_DIM(a, 1));
            const auto* data = static_cast<const double*>(PyArray_DATA(a));
            if (borrow_variance && arr.get() == error_model) {
                // The caller's own array, read while the interpreter lock is held.
                options.variance.data = data;
                options.variance.rows = rows;
                options.variance.cols = cols;
            } else {
                options.variance = PixelImage::owning(std::vector<double>(data, data + rows * cols), rows, cols);
            }
        }
    }
    if (const auto range = arg("azimuthal_range", optional_of(azimuthal_range, to_pair))) {
        const auto [lo, hi] = *range;
        if (!std::isfinite(lo) || !std::isfinite(hi) || !(lo < hi))
            throw_error(Error::value("azimuthal_range must satisfy min < max"));
        options.azimuthal_sector = *range;
    }
    return options;
}

void check_correction_shapes(const IntegratorCore& core, std::size_t rows, std::size_t cols,
                             const CallOptions& options) {
    if (auto wrong = core.corrections_shape_error(rows, cols, options)) throw_error(Error::value(*wrong));
}

// ---------------------------------------------------------------- setters

namespace {

const Signature set_dark_sig{"Integrator.set_dark", {{"dark"}}};
const Signature set_flat_sig{"Integrator.set_flat", {{"flat"}}};
const Signature set_solid_angle_sig{"Integrator.set_solid_angle", {{"on"}}};
const Signature set_polarization_sig{"Integrator.set_polarization", {{"factor"}, {"offset", true}}};
const Signature set_valid_range_sig{"Integrator.set_valid_range", {{"low", true}, {"high", true}}};
const Signature integrate_azimuthal_sig{"Integrator.integrate_azimuthal",
                                        {{"image"},
                                         {"n_points"},
                                         {"radial_range"},
                                         {"errors", true},
                                         {"normalization_factor", true, true},
                                         {"error_model", true, true}}};

// Runs a setter on the sole holder of the core.
template <class F>
PyObject* setter(PyObject* obj, F&& body) {
    return guarded([&]() -> PyObject* {
        PyIntegrator* self = self_of(obj);
        self->check_thread();
        WriteBorrow borrow(self->borrow);
        body(self);
        Py_RETURN_NONE;
    });
}

}  // namespace

PyObject* integrator_set_dark(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return setter(obj, [&](PyIntegrator* self) {
        Args a = bind(set_dark_sig, args, nargs, kwnames);
        PixelImage dark = owned_image(a[0], "dark");
        require_sole_holder(self);
        self->core->set_dark(std::move(dark));
    });
}

PyObject* integrator_clear_dark(PyObject* obj, PyObject*) {
    return setter(obj, [&](PyIntegrator* self) {
        require_sole_holder(self);
        self->core->clear_dark();
    });
}

PyObject* integrator_set_flat(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return setter(obj, [&](PyIntegrator* self) {
        Args a = bind(set_flat_sig, args, nargs, kwnames);
        PixelImage flat = owned_image(a[0], "flat");
        require_sole_holder(self);
        self->core->set_flat(std::move(flat));
    });
}

PyObject* integrator_clear_flat(PyObject* obj, PyObject*) {
    return setter(obj, [&](PyIntegrator* self) {
        require_sole_holder(self);
        self->core->clear_flat();
    });
}

PyObject* integrator_set_solid_angle(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return setter(obj, [&](PyIntegrator* self) {
        Args a = bind(set_solid_angle_sig, args, nargs, kwnames);
        const bool on = arg("on", to_flag(a[0]));
        require_sole_holder(self);
        self->core->set_solid_angle(on);
    });
}

PyObject* integrator_set_polarization(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return setter(obj, [&](PyIntegrator* self) {
        Args a = bind(set_polarization_sig, args, nargs, kwnames);
        const auto factor = arg("factor", optional_of(a[0], to_double));
        const double offset = a[1] ? arg("offset", to_double(a[1])) : 0.0;
        if (!std::isfinite(offset)) throw_error(Error::value("offset must be finite"));
        require_sole_holder(self);
        self->core->set_polarization(factor, offset);
    });
}

PyObject* integrator_set_valid_range(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return setter(obj, [&](PyIntegrator* self) {
        Args a = bind(set_valid_range_sig, args, nargs, kwnames);
        const auto low = arg("low", optional_of(a[0], to_double));
        const auto high = arg("high", optional_of(a[1], to_double));
        if ((low && std::isnan(*low)) || (high && std::isnan(*high)))
            throw_error(Error::value("valid range ends must be numbers, not NaN"));
        if (low && high && !(*low <= *high)) throw_error(Error::value("valid range must satisfy low <= high"));
        require_sole_holder(self);
        self->core->set_valid_range(low, high);
    });
}

PyObject* integrator_clear_valid_range(PyObject* obj, PyObject*) {
    return setter(obj, [&](PyIntegrator* self) {
        require_sole_holder(self);
        self->core->clear_valid_range();
    });
}

// ---------------------------------------------------------------- integrate_azimuthal

PyObject* integrator_integrate_azimuthal(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        Args a = bind(integrate_azimuthal_sig, args, nargs, kwnames);
        PyIntegrator* self = self_of(obj);
        self->check_thread();
        ReadBorrow borrow(self->borrow);
        const ImageInput input = arg("image", to_image_input(a[0]));
        const std::uint64_t n_points = arg("n_points", to_count(a[1]));
        const auto band = arg("radial_range", to_pair(a[2]));
        const bool errors = a[3] ? arg("errors", to_flag(a[3])) : false;
        const CallOptions options = call_options(a[4], a[5], nullptr, true);
        if (n_points == 0) throw_error(Error::value("n_points must be positive"));
        if (!std::isfinite(band.first) || !std::isfinite(band.second) || !(band.first < band.second))
            throw_error(Error::value("radial_range must satisfy min < max"));

        Frame frame;
        std::span<const double> data;
        std::size_t rows = 0, cols = 0;
        if (input.is_path()) {
            auto loaded = load_image_into(frame, input.path());
            if (!loaded) throw_error(Error::value("Failed to load TIFF: " + loaded.error().text));
            data = frame.data;
            rows = frame.d1;
            cols = frame.d2;
        } else {
            const ImageArray view = unwrap(image_array(input.array()));
            data = std::span<const double>(view.data, view.rows * view.cols);
            rows = view.rows;
            cols = view.cols;
        }
        if (rows == 0 || cols == 0) throw_error(Error::value(no_pixels_text(rows, cols)));
        check_correction_shapes(*self->core, rows, cols, options);
        Profile1d profile = self->core->integrate_azimuthal(data, rows, cols, n_points, band, errors, options);
        return make_integration_result_1d(std::move(profile)).release();
    });
}

// ---------------------------------------------------------------- docs

namespace docs {

const char* const set_dark =
    "set_dark($self, dark)\n--\n\n"
    "Dark image subtracted from every image before integration: a 2-D array of numbers (copied) or\n"
    "a TIFF path (read like images, bottom row first). Its shape must equal the images'.";
const char* const clear_dark = "clear_dark($self)\n--\n\nRemoves the dark image.";
const char* const set_flat =
    "set_flat($self, flat)\n--\n\n"
    "Flat field F that every corrected pixel value is divided by (it joins the solid angle and\n"
    "polarization in the normalization). Pixels whose flat value is <= 0 or not finite are masked.\n"
    "A 2-D array of numbers (copied) or a TIFF path; its shape must equal the images'.";
const char* const clear_flat = "clear_flat($self)\n--\n\nRemoves the flat field.";
const char* const set_solid_angle =
    "set_solid_angle($self, on)\n--\n\n"
    "Switches the solid-angle correction on (the default) or off.";
const char* const set_polarization =
    "set_polarization($self, factor, offset=0.0)\n--\n\n"
    "Polarization factor f (None switches the correction off) and the angle of the polarization\n"
    "plane in radians: P = 0.5 * (1 + cos^2 2theta - f * cos(2 (chi - offset)) * sin^2 2theta).";
const char* const set_valid_range =
    "set_valid_range($self, low=None, high=None)\n--\n\n"
    "Pixels whose raw value is below low (the -1, -2 that counting detectors write into gaps and dead\n"
    "pixels) or above high (saturation) are left out like masked pixels, in every method and call.";
const char* const clear_valid_range = "clear_valid_range($self)\n--\n\nRemoves the valid range.";
const char* const integrate_azimuthal =
    "integrate_azimuthal($self, image, n_points, radial_range, errors=False, *, normalization_factor=1.0, "
    "error_model=None)\n--\n\n"
    "Intensity against chi in degrees (n_points bins of 360 / n_points degrees from -180) over the\n"
    "pixels whose centre lies in the radial band radial_range = (min, max) of the current unit.\n"
    "The result's radial attribute holds the chi bin centres in degrees.";

}  // namespace docs

}  // namespace quelvane::python
