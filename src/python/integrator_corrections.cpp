// Corrections and per-call options of Integrator; see integrator_corrections.h.
#include "python/integrator_corrections.h"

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

// A file path: str or os.PathLike.
std::optional<std::string> path_of(PyObject* obj) {
    // A plain str passes straight to PyOS_FSPath, and any other object needs __fspath__. Anything
    // else, such as bytes or a NumPy array, yields nullopt rather than an error, so the caller can
    // go on to try it as an array.
    if (!PyUnicode_Check(obj) && !PyObject_HasAttrString(obj, "__fspath__")) return std::nullopt;
    Ref path = require_new(PyOS_FSPath(obj));
    // A PathLike whose __fspath__ returns bytes reaches this point and raises TypeError; it is not
    // decoded.
    if (!PyUnicode_Check(path.get())) throw_error(Error::type("a path must be str or os.PathLike of str"));
    return unwrap(to_text(path.get()));
}

// A 2-D array of real numbers as a C-ordered float64 array (a new reference;
// the very object when it already is one).
Ref float_array(PyObject* obj, const char* what) {
    // NPY_DOUBLE with FORCECAST converts ints, bools or float32 to float64, and CARRAY_RO asks for
    // a C-contiguous, aligned result. The 0, 0 rank limits accept any rank here, so the rank is
    // checked separately below to give a clearer message.
    PyObject* arr = PyArray_FROMANY(obj, NPY_DOUBLE, 0, 0, NPY_ARRAY_CARRAY_RO | NPY_ARRAY_FORCECAST);
    if (arr == nullptr) {
        // NumPy's own exception is cleared so that the TypeError raised next, naming the argument
        // and the object's type, is the one the caller sees.
        PyErr_Clear();
        throw_error(Error::type(std::string(what) + " must be a 2-D array of numbers or a path, not " + type_name(obj)));
    }
    // The new reference is owned before the rank check, so it is released when the ValueError
    // below is thrown.
    Ref ref = Ref::steal(arr);
    // Only exactly 2 dimensions pass. For example, shape (2, 3, 4) raises "... got 3 dimensions"
    // and a 1-D list raises "... got 1 dimensions".
    if (PyArray_NDIM(reinterpret_cast<PyArrayObject*>(arr)) != 2)
        throw_error(Error::value(std::string(what) + " must be a 2-D array, got " +
                                 std::to_string(PyArray_NDIM(reinterpret_cast<PyArrayObject*>(arr))) + " dimensions"));
    return ref;
}

// An owned per-pixel image from an array (copied as float64) or a TIFF path
// (read bottom row first, like images).
PixelImage owned_image(PyObject* obj, const char* what) {
    // Paths are tried first. Only objects that are neither str nor path-like fall through to array
    // conversion.
    if (auto path = path_of(obj)) {
        Frame frame;
        auto loaded = load_image_into(frame, *path);
        // The loader's error text is passed through as a ValueError, so a missing or unreadable
        // file never reaches the image.
        if (!loaded) throw_error(Error::value("Failed to load TIFF: " + loaded.error().text));
        const std::size_t rows = frame.d1, cols = frame.d2;
        // The loaded pixel buffer is moved into the image rather than copied. Rows come from d1
        // and columns from d2.
        return PixelImage::owning(std::move(frame.data), rows, cols);
    }
    const Ref arr = float_array(obj, what);
    auto* a = reinterpret_cast<PyArrayObject*>(arr.get());
    const auto rows = static_cast<std::size_t>(PyArray_DIM(a, 0));
    const auto cols = static_cast<std::size_t>(PyArray_DIM(a, 1));
    const auto* data = static_cast<const double*>(PyArray_DATA(a));
    // The copy detaches the image from the NumPy array, which is released when arr leaves scope.
    // For example, a 3 x 4 array copies 12 values in row-major order.
    return PixelImage::owning(std::vector<double>(data, data + rows * cols), rows, cols);
}

}  // namespace

CallOptions call_options(PyObject* normalization_factor, PyObject* error_model, PyObject* azimuthal_range,
                         bool borrow_variance) {
    CallOptions options;
    // Converted and checked only when the argument is given; otherwise the CallOptions default is
    // kept.
    if (const auto factor = arg("normalization_factor", optional_of(normalization_factor, to_double))) {
        // The negated comparison also rejects NaN, because NaN fails every comparison, and
        // isfinite rejects +inf. So 0.0, -1, NaN and inf all raise.
        if (!(*factor > 0.0) || !std::isfinite(*factor))
            throw_error(Error::value("normalization_factor must be a finite number > 0"));
        options.normalization_factor = *factor;
    }
    // nullptr (slot absent) and None both leave the default error model untouched.
    if (error_model != nullptr && error_model != Py_None) {
        if (PyUnicode_Check(error_model)) {
            const std::string name = unwrap(to_text(error_model));
            // The match is exact and case-sensitive: "Poisson" or "AZIMUTHAL" raise ValueError.
            if (name == "poisson") options.error_model = ErrorModel::Poisson;
            else if (name == "azimuthal") options.error_model = ErrorModel::Azimuthal;
            else
                throw_error(Error::value("error_model must be \"poisson\", \"azimuthal\" or an array of variances, not \"" +
                                         name + "\""));
        } else {
            // Any non-str value is treated as a variance array, so a non-numeric object raises the
            // TypeError from float_array, naming error_model.
            options.error_model = ErrorModel::Variance;
            const Ref arr = float_array(error_model, "error_model");
            auto* a = reinterpret_cast<PyArrayObject*>(arr.get());
            const auto rows = static_cast<std::size_t>(PyArray_DIM(a, 0));
            const auto cols = static_cast<std::size_t>(PyArray_DIM(a, 1));
            const auto* data = static_cast<const double*>(PyArray_DATA(a));
            // The caller's buffer is borrowed only when borrowing is allowed and float_array
            // returned the very object passed. A converted array (for example from int64) is owned
            // solely by arr and dies with it, so it is copied instead.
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
        // Both ends must be finite and strictly ordered: (0, 1) passes, while (1, 1), (1, 0) or
        // (0, NaN) raise.
        if (!std::isfinite(lo) || !std::isfinite(hi) || !(lo < hi))
            throw_error(Error::value("azimuthal_range must satisfy min < max"));
        options.azimuthal_sector = *range;
    }
    return options;
}

void check_correction_shapes(const IntegratorCore& core, std::size_t rows, std::size_t cols,
                             const CallOptions& options) {
    // The core only reports the mismatch as text. Raising here happens before any integration
    // work, so a dark, flat or variance of the wrong shape surfaces as a ValueError.
    if (auto wrong = core.corrections_shape_error(rows, cols, options)) throw_error(Error::value(*wrong));
}

// ---------------------------------------------------------------- setters

namespace {

const Signature set_dark_sig{"Integrator.set_dark", {{"dark"}}};
const Signature set_flat_sig{"Integrator.set_flat", {{"flat"}}};
const Signature set_solid_angle_sig{"Integrator.set_solid_angle", {{"on"}}};
// offset defaults to 0.0 when omitted; factor has no default and must be given, though None is
// allowed.
const Signature set_polarization_sig{"Integrator.set_polarization", {{"factor"}, Param::number("offset", 0.0)}};
// Both ends default to None, so set_valid_range() with no arguments passes two empty optionals to
// the core.
const Signature set_valid_range_sig{"Integrator.set_valid_range", {Param::none("low"), Param::none("high")}};
// Positions in this list are the indices read through Args: image 0, n_points 1, radial_range 2,
// errors 3, then the keyword-only normalization_factor 4 and error_model 5.
const Signature integrate_azimuthal_sig{"Integrator.integrate_azimuthal",
                                        {{"image"},
                                         {"n_points"},
                                         {"radial_range"},
                                         Param::flag("errors", false),
                                         kNormalizationFactor.keyword_only(),
                                         Param::none("error_model").keyword_only()}};

// A setter: body(self, args) under a write borrow, returning None.
template <class F>
PyObject* setter(PyObject* obj, const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                 F&& body) {
    // Every setter runs under a WriteBorrow and returns None; the body's own checks throw before
    // any None is built.
    return call_method<PyIntegrator, WriteBorrow>(obj, sig, args, nargs, kwnames,
                                                  [&](PyIntegrator& self, const Args& a) {
        body(self, a);
        return py_none();
    });
}

// A setter without arguments: body(core) on the core's sole holder.
template <class F>
PyObject* clearer(PyObject* obj, F&& body) {
    return call_method<PyIntegrator, WriteBorrow>(obj, [&](PyIntegrator& self) {
        // Checked before body, so the core is changed only once require_sole_holder has returned.
        require_sole_holder(self);
        body(*self.core);
        return py_none();
    });
}

// set_dark and set_flat: a per-pixel image named by the argument, set on the
// core's sole holder.
template <auto Set>
PyObject* image_setter(PyObject* obj, const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
    return setter(obj, sig, args, nargs, kwnames, [](PyIntegrator& self, const Args& a) {
        // The image is loaded or copied first, so a bad path or array raises its own error before
        // the sole-holder check and before the core is touched.
        PixelImage image = owned_image(a[0], a.name(0));
        require_sole_holder(self);
        ((*self.core).*Set)(std::move(image));
    });
}

PyObject* integrator_set_dark(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Set is a pointer to an IntegratorCore member taking a PixelImage, so dark and flat share one
    // setter body.
    return image_setter<&IntegratorCore::set_dark>(obj, set_dark_sig, args, nargs, kwnames);
}

PyObject* integrator_clear_dark(PyObject* obj, PyObject*) {
    return clearer(obj, [](IntegratorCore& core) { core.clear_dark(); });
}

PyObject* integrator_set_flat(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return image_setter<&IntegratorCore::set_flat>(obj, set_flat_sig, args, nargs, kwnames);
}

PyObject* integrator_clear_flat(PyObject* obj, PyObject*) {
    return clearer(obj, [](IntegratorCore& core) { core.clear_flat(); });
}

PyObject* integrator_set_solid_angle(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return setter(obj, set_solid_angle_sig, args, nargs, kwnames, [](PyIntegrator& self, const Args& a) {
        const bool on = a.get(0, to_flag);
        require_sole_holder(self);
        self.core->set_solid_angle(on);
    });
}

PyObject* integrator_set_polarization(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return setter(obj, set_polarization_sig, args, nargs, kwnames, [](PyIntegrator& self, const Args& a) {
        // factor may be None, which is passed through as an empty optional. Only offset is checked
        // for finiteness here.
        const auto factor = a.optional(0, to_double);
        const double offset = a.number(1);
        if (!std::isfinite(offset)) throw_error(Error::value("offset must be finite"));
        require_sole_holder(self);
        self.core->set_polarization(factor, offset);
    });
}

PyObject* integrator_set_valid_range(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return setter(obj, set_valid_range_sig, args, nargs, kwnames, [](PyIntegrator& self, const Args& a) {
        const auto low = a.optional(0, to_double);
        const auto high = a.optional(1, to_double);
        // NaN ends are rejected, while infinities pass this check.
        if ((low && std::isnan(*low)) || (high && std::isnan(*high)))
            throw_error(Error::value("valid range ends must be numbers, not NaN"));
        // Compared only when both ends are given, and equal ends are allowed: (5, 5) passes, (5,
        // 4) raises, and (None, 4) skips the check.
        if (low && high && !(*low <= *high)) throw_error(Error::value("valid range must satisfy low <= high"));
        require_sole_holder(self);
        self.core->set_valid_range(low, high);
    });
}

PyObject* integrator_clear_valid_range(PyObject* obj, PyObject*) {
    return clearer(obj, [](IntegratorCore& core) { core.clear_valid_range(); });
}

// ---------------------------------------------------------------- integrate_azimuthal

PyObject* integrator_integrate_azimuthal(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Unlike the setters, no WriteBorrow is named, and the core is only read through
    // integrate_azimuthal.
    return call_method<PyIntegrator>(obj, integrate_azimuthal_sig, args, nargs, kwnames,
                                     [](PyIntegrator& self, const Args& a) {
        const ImageInput input = a.get(0, to_image_input);
        const std::uint64_t n_points = a.get(1, to_count);
        const auto band = a.get(2, to_pair);
        const bool errors = a.flag(3);
        // This method has no azimuthal_range, hence nullptr. Borrowing the variance array is
        // allowed because it is read within this call.
        const CallOptions options = call_options(a[4], a[5], nullptr, true);
        // Validated after all conversions, so a type error in a later argument is reported before
        // n_points == 0.
        if (n_points == 0) throw_error(Error::value("n_points must be positive"));
        if (!std::isfinite(band.first) || !std::isfinite(band.second) || !(band.first < band.second))
            throw_error(Error::value("radial_range must satisfy min < max"));

        // Declared outside the branch so that data, which points into frame.data for a path, stays
        // valid until integrate_azimuthal returns.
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
            // For an array, data views the buffer image_array returns, with no copy.
            const ImageArray view = unwrap(image_array(input.array()));
            data = std::span<const double>(view.data, view.rows * view.cols);
            rows = view.rows;
            cols = view.cols;
        }
        // An image with zero rows or columns raises here, before shapes are compared.
        if (rows == 0 || cols == 0) throw_error(Error::value(no_pixels_text(rows, cols)));
        // Shapes are compared against the image just read, so a dark or flat set for another
        // detector size raises here rather than inside the core.
        check_correction_shapes(*self.core, rows, cols, options);
        return make_integration_result_1d(
            self.core->integrate_azimuthal(data, rows, cols, n_points, band, errors, options));
    });
}

// ---------------------------------------------------------------- docs

namespace docs {

const char set_dark[] =
    "Dark image subtracted from every image before integration: a 2-D array of numbers (copied) or\n"
    "a TIFF path (read like images, bottom row first). Its shape must equal the images'.";
const char set_flat[] =
    "Flat field F that every corrected pixel value is divided by (it joins the solid angle and\n"
    "polarization in the normalization). Pixels whose flat value is <= 0 or not finite are masked.\n"
    "A 2-D array of numbers (copied) or a TIFF path; its shape must equal the images'.";
const char set_solid_angle[] =
    "Switches the solid-angle correction on (the default) or off.";
const char set_polarization[] =
    "Polarization factor f (None switches the correction off) and the angle of the polarization\n"
    "plane in radians: P = 0.5 * (1 + cos^2 2theta - f * cos(2 (chi - offset)) * sin^2 2theta).";
const char set_valid_range[] =
    "Pixels whose raw value is below low (the -1, -2 that counting detectors write into gaps and dead\n"
    "pixels) or above high (saturation) are left out like masked pixels, in every method and call.";
// With n_points = 36 the text gives 10-degree bins from -180, with centres -175, -165, ..., 175.
const char integrate_azimuthal[] =
    "Intensity against chi in degrees (n_points bins of 360 / n_points degrees from -180) over the\n"
    "pixels whose centre lies in the radial band radial_range = (min, max) of the current unit.\n"
    "The result's radial attribute holds the chi bin centres in degrees.";

}  // namespace docs

}  // namespace

// ---------------------------------------------------------------- entries

std::span<const PyMethodDef> correction_methods() {
    // The static array lives for the whole program, so the returned span stays valid. Entries
    // built with fast_method take their text signature from the Signature, while the METH_NOARGS
    // entries write their own "name($self)\n--\n\n" line.
    static const PyMethodDef methods[] = {
        fast_method(set_dark_sig, integrator_set_dark, docs::set_dark),
        {"clear_dark", integrator_clear_dark, METH_NOARGS, "clear_dark($self)\n--\n\nRemoves the dark image."},
        fast_method(set_flat_sig, integrator_set_flat, docs::set_flat),
        {"clear_flat", integrator_clear_flat, METH_NOARGS, "clear_flat($self)\n--\n\nRemoves the flat field."},
        fast_method(set_solid_angle_sig, integrator_set_solid_angle, docs::set_solid_angle),
        fast_method(set_polarization_sig, integrator_set_polarization, docs::set_polarization),
        fast_method(set_valid_range_sig, integrator_set_valid_range, docs::set_valid_range),
        {"clear_valid_range", integrator_clear_valid_range, METH_NOARGS,
         "clear_valid_range($self)\n--\n\nRemoves the valid range."},
        fast_method(integrate_azimuthal_sig, integrator_integrate_azimuthal, docs::integrate_azimuthal),
    };
    return methods;
}

}  // namespace quelvane::python
