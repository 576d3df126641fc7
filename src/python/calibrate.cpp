// calibrate(...) and the CalibrationReport class.
#include "python/calibrate.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "calibration/calibrate.h"
#include "frame/frame.h"
#include "frame/image.h"
#include "python/detector.h"
#include "python/calibrant.h"
#include "python/module.h"
#include "python/numpy_api.h"
#include "python/poni_dict.h"

namespace quelvane::python {

namespace {

// A 2-D float64 C-contiguous copy or view of any numeric array-like.
Ref as_float64_2d(PyObject* obj, const char* what) {
    // None is rejected before NumPy sees it, so the message names 'NoneType' directly.
    if (obj == Py_None)
        throw_error(Error::type(std::string(what) + " must be a 2-D numeric array or a TIFF path, not 'NoneType'"));
    // Accepts any dimension count here (min and max 0) and checks it below; FORCECAST allows casts
    // NumPy would call unsafe, and CARRAY_RO asks for aligned C-contiguous float64 data, which the
    // row-major indexing in calibrate depends on.
    PyObject* converted = PyArray_FROMANY(obj, NPY_FLOAT64, 0, 0, NPY_ARRAY_CARRAY_RO | NPY_ARRAY_FORCECAST);
    if (converted == nullptr) {
        // NumPy's own exception is cleared so that only the TypeError below reaches the caller.
        PyErr_Clear();
        throw_error(Error::type(std::string(what) + " must be a 2-D numeric array or a TIFF path, not '" +
                                type_name(obj) + "'"));
    }
    Ref array = Ref::steal(converted);
    const int ndim = PyArray_NDIM(reinterpret_cast<PyArrayObject*>(array.get()));
    // For example a flat list of numbers gives "image must have two dimensions, not 1".
    if (ndim != 2)
        throw_error(Error::value(std::string(what) + " must have two dimensions, not " + std::to_string(ndim)));
    return array;
}

// Releases the interpreter lock for its lifetime, also when unwinding.
struct WithoutInterpreterLock {
    // The lock is released when the member is initialised, that is, as soon as the object is
    // constructed.
    PyThreadState* state = PyEval_SaveThread();
    WithoutInterpreterLock() = default;
    // Copying is deleted so the saved thread state is restored exactly once.
    WithoutInterpreterLock(const WithoutInterpreterLock&) = delete;
    WithoutInterpreterLock& operator=(const WithoutInterpreterLock&) = delete;
    // Restores the lock when the scope ends, including when an exception unwinds through it.
    ~WithoutInterpreterLock() { PyEval_RestoreThread(state); }
};

// str, bytes or os.PathLike: the path's text.
std::optional<std::string> path_of(PyObject* obj) {
    // Only str, bytes or objects with __fspath__ count as paths; anything else, such as an array,
    // returns nullopt so the caller treats it as pixel data.
    if (!PyUnicode_Check(obj) && !PyBytes_Check(obj) && PyObject_HasAttrString(obj, "__fspath__") == 0)
        return std::nullopt;
    PyObject* raw = nullptr;
    // A zero return means Python has set an exception, which PyErrorPending passes on.
    if (PyUnicode_FSConverter(obj, &raw) == 0) throw PyErrorPending{};
    Ref bytes = Ref::steal(raw);
    // The copy takes the byte count explicitly instead of stopping at the first NUL byte.
    return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
}

}  // namespace

Result<std::vector<std::uint8_t>> mask_from_any_array(PyObject* obj, std::size_t rows, std::size_t cols) {
    // Converted as float64 like the image, so boolean, integer and float masks all work.
    PyObject* converted = PyArray_FROMANY(obj, NPY_FLOAT64, 0, 0, NPY_ARRAY_CARRAY_RO | NPY_ARRAY_FORCECAST);
    if (converted == nullptr) {
        PyErr_Clear();
        return fail(Error::type("mask must be a 2-D array, not '" + type_name(obj) + "'"));
    }
    Ref array = Ref::steal(converted);
    auto* arr = reinterpret_cast<PyArrayObject*>(array.get());
    if (PyArray_NDIM(arr) != 2)
        return fail(Error::value("mask must have two dimensions, not " + std::to_string(PyArray_NDIM(arr))));
    const auto r = static_cast<std::size_t>(PyArray_DIM(arr, 0)), c = static_cast<std::size_t>(PyArray_DIM(arr, 1));
    // The mask must match the image exactly, e.g. a 100 x 200 mask for a 100 x 201 image fails.
    if (r != rows || c != cols)
        return fail(Error::value("mask shape " + std::to_string(r) + " x " + std::to_string(c) +
                                 " differs from the image's " + std::to_string(rows) + " x " + std::to_string(cols)));
    const auto* values = static_cast<const double*>(PyArray_DATA(arr));
    std::vector<std::uint8_t> mask(rows * cols);
    // Any non-zero value masks the pixel: 0.5 gives 1, and so does NaN, because NaN != 0.0 is
    // true.
    for (std::size_t k = 0; k < mask.size(); ++k) mask[k] = values[k] != 0.0 ? 1 : 0;
    return mask;
}

namespace {

using calibration::CalibrationReport;
using PyCalibrationReport = ValueObject<CalibrationReport>;

// Index j names std_errors[j], so this order must match the order of the report's parameters.
constexpr const char* kParameterNames[7] = {"distance", "poni1", "poni2", "rot1", "rot2", "rot3", "wavelength"};

// Formats a single double; output longer than 63 characters would be truncated by snprintf.
std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

Ref report_repr(const CalibrationReport& r) {
    std::string beam = "none";
    // When beam_centre_px gives no centre, the repr shows beam_centre=none.
    if (auto centre = calibration::beam_centre_px(r.poni)) {
        beam = "(";
        beam += format("%.2f", centre->first);
        beam += ", ";
        beam += format("%.2f", centre->second);
        beam += ") px";
    }
    std::string rings;
    // Ring indices are joined with ", ", e.g. rings [0, 2, 5] become "0, 2, 5" inside the
    // brackets.
    for (std::size_t i = 0; i < r.rings.size(); ++i) {
        if (i) rings += ", ";
        rings += std::to_string(r.rings[i]);
    }
    std::string text = "CalibrationReport(confident=" + std::string(r.confident ? "True" : "False") +
                       ", distance=" + format("%.6g", r.poni.distance) + " m, beam_centre=" + beam +
                       ", rms=" + format("%.3g", r.rms_px) + " px, peaks=" + std::to_string(r.n_peaks) +
                       ", on_rings=" + format("%.1f", 100.0 * r.peak_fraction_on_rings) + "% (chance " +
                       format("%.1f", 100.0 * r.chance_fraction) + "%), rings=[" + rings +
                       "], rings_seen=" + std::to_string(r.rings_seen) + "/" + std::to_string(r.rings_predicted) +
                       ", start='" + r.start + "'";
    // The reason is shown only for an unconfident report, because a confident one has no reason to
    // show.
    if (!r.confident) text += ", reason='" + r.reason + "'";
    return py_str(text + ")");
}

Ref report_poni(const CalibrationReport& r) { return poni_to_dict(r.poni); }

Ref report_std_errors(const CalibrationReport& r) {
    Ref dict = require_new(PyDict_New());
    // Parameters without a standard error are left out of the dict rather than set to None.
    for (std::size_t j = 0; j < 7; ++j)
        if (r.std_errors[j])
            require(PyDict_SetItemString(dict.get(), kParameterNames[j], py_float(*r.std_errors[j]).get()));
    return dict;
}

using R = PyCalibrationReport;
using Report = CalibrationReport;

// Every entry has a null setter, so a report is read-only from Python.
PyGetSetDef report_getset[] = {
    {"poni", R::get<report_poni>, nullptr,
     "The geometry as a PONI dictionary (for Integrator.from_poni_dict).", nullptr},
    {"confident", R::member<&Report::confident>, nullptr,
     "True when the geometry passed the verification against the image (always, unless\n"
     "calibrate was called with require_confident=False).", nullptr},
    {"rms_rad", R::member<&Report::rms_rad>, nullptr,
     "Root-mean-square 2theta residual of the peaks on rings (rad).", nullptr},
    {"rms_px", R::member<&Report::rms_px>, nullptr, "rms_rad in pixels at the found distance.", nullptr},
    {"n_peaks", R::member<&Report::n_peaks>, nullptr,
     "Peaks picked on the image (masked and gap-edge peaks excluded).", nullptr},
    {"n_peaks_on_rings", R::member<&Report::n_peaks_on_rings>, nullptr,
     "Peaks within the tolerance (2.5 px) of a calibrant ring.", nullptr},
    {"rings", R::member<&Report::rings>, nullptr,
     "Calibrant ring indices (0 = largest d-spacing) that carry peaks.", nullptr},
    {"peak_fraction_on_rings", R::member<&Report::peak_fraction_on_rings>, nullptr,
     "Share of the peaks that lie on calibrant rings.", nullptr},
    {"chance_fraction", R::member<&Report::chance_fraction>, nullptr,
     "Share of the unmasked pixels in the rings' band that lie that close to a ring: what\n"
     "peaks scattered at random would give.", nullptr},
    {"rings_predicted", R::member<&Report::rings_predicted>, nullptr,
     "Resolved calibrant rings the geometry predicts in the band of the peaks.", nullptr},
    {"rings_seen", R::member<&Report::rings_seen>, nullptr,
     "Of those, the rings that stand out of the azimuthal profile.", nullptr},
    {"rings_unexplained", R::member<&Report::rings_unexplained>, nullptr,
     "Strong rings of the azimuthal profile that no predicted ring explains.", nullptr},
    {"std_errors", R::get<report_std_errors>, nullptr,
     "Standard error of each refined parameter (dict), from the final Jacobian.", nullptr},
    {"start", R::member<&Report::start>, nullptr, "The automatic start the geometry was polished from.", nullptr},
    {"threshold_factor", R::member<&Report::threshold_factor>, nullptr,
     "Peak threshold (robust standard deviations) of the pass used.",
     nullptr},
    {"reason", R::member<&Report::reason>, nullptr, "Why the geometry is not confident ('' when it is).", nullptr},
    {"peaks", R::member<&Report::peaks>, nullptr, "The picked peaks as (row, column) tuples.", nullptr},
    {"ring_of_peak", R::member<&Report::ring_of_peak>, nullptr, "Per peak: its calibrant ring, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

Result<std::optional<std::vector<std::string>>> to_fix(PyObject* obj) {
    // None gives an empty optional, which free_mask_from_fix receives as is; a list gives its
    // names.
    if (obj == Py_None) return std::optional<std::vector<std::string>>{};
    // A str is refused by name, so fix="rot3" fails here instead of reaching the sequence
    // conversion.
    if (PyUnicode_Check(obj)) return fail(Error::type("fix must be a list of parameter names, not a str"));
    auto names = to_sequence<std::string>(obj, to_text);
    if (!names) return fail(names.error());
    return std::optional<std::vector<std::string>>(std::move(*names));
}

// These indices follow the parameter order of calibrate_sig; adding or reordering a parameter
// needs the same change in both places.
enum Arg : std::size_t {
    kImage, kCalibrant, kWavelength, kPixel1, kPixel2, kMask, kFix, kMethod, kThreshold, kValley,
    kNegative, kPolish, kRequire,
};

// The parameters held fixed unless `fix` says otherwise.
const std::vector<std::string> kDefaultFix = {"wavelength", "rot3"};

// kDefaultFix as the signature shows it.
const std::string kDefaultFixShown = [] {
    std::string text = "[";
    // The separator is added only once something follows "[", so the result is ["wavelength",
    // "rot3"].
    for (const auto& name : kDefaultFix) text += (text.size() > 1 ? ", \"" : "\"") + name + "\"";
    return text + "]";
}();

// The signature takes its shown defaults from a default-constructed CalibrateOptions, so the help
// text matches the defaults actually used.
const calibration::CalibrateOptions kCalibrateDefaults{};

const Signature calibrate_sig{"calibrate",
                              {{"image"},
                               {"calibrant"},
                               {"wavelength"},
                               {"pixel1"},
                               Param::none("pixel2"),
                               Param::none("mask"),
                               Param::shown("fix", kDefaultFixShown.c_str()),
                               Param::text("method", "auto"),
                               Param::number("threshold_factor", kCalibrateDefaults.threshold_factor),
                               Param::none("valley_size"),
                               Param::flag("negative_is_gap", kCalibrateDefaults.negative_is_gap),
                               Param::flag("polish", kCalibrateDefaults.polish),
                               Param::flag("require_confident", kCalibrateDefaults.require_verified)}};

PyObject* calibrate_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(calibrate_sig, args, nargs, kwnames, [](const Args& a) {
        const Calibrant* calibrant = a.get(kCalibrant, to_calibrant);
        const double wavelength = a.get(kWavelength, to_double);
        // pixel1 is a pitch in metres, or a Detector (or its name) giving both
        // pitches and its dead-pixel mask.
        const DetectorModel* detector = nullptr;
        // A str must name a known detector, otherwise to_detector's error is raised; int and float
        // are pitches. Any other object is tried as a Detector, and if that fails it falls through
        // to to_double, whose error is then raised.
        if (PyUnicode_Check(a[kPixel1])) {
            detector = a.get(kPixel1, to_detector);
        } else if (!PyFloat_Check(a[kPixel1]) && !PyLong_Check(a[kPixel1])) {
            if (auto found = to_detector(a[kPixel1])) detector = *found;
        }
        // A Detector fixes both pitches, so an explicit pixel2 is refused instead of being
        // silently ignored.
        if (detector && a.given(kPixel2)) throw_error(Error::type("pixel2 must be None when pixel1 is a Detector"));
        const double pixel1 = detector ? detector->pixel1 : a.get(kPixel1, to_double);
        // Precedence: the detector's pitch, then an explicit pixel2, then pixel1, so pixel1=172e-6
        // alone gives square 172e-6 pixels.
        const double pixel2 = detector                ? detector->pixel2
                              : a.given(kPixel2) ? a.get(kPixel2, to_double)
                                                 : pixel1;
        calibration::CalibrateOptions options;
        // Without a fix argument, wavelength and rot3 are held fixed.
        std::optional<std::vector<std::string>> fix = kDefaultFix;
        if (a[kFix]) fix = a.get(kFix, to_fix);
        options.auto_options.free = unwrap(free_mask_from_fix(fix));
        {
            const std::string text = a.text(kMethod);
            std::string lowered;
            // The method name is lower-cased, so "RANSAC" and "ransac" select the same start.
            for (char ch : text) lowered += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            options.method = unwrap(calibration::parse_auto_method(lowered));
        }
        a.update(kThreshold, options.threshold_factor);
        // The negated test also refuses NaN, because NaN > 0 is false; for example 0, -1, nan and
        // inf all fail.
        if (!(std::isfinite(options.threshold_factor) && options.threshold_factor > 0.0))
            throw_error(Error::value("threshold_factor must be positive and finite"));
        // The valley size is read only when the argument is present; otherwise it keeps the
        // CalibrateOptions default.
        if (a[kValley]) options.valley_size = a.optional(kValley, to_double);
        // A None value gives an empty optional, which skips this check.
        if (options.valley_size && !(*options.valley_size > 0.0 && std::isfinite(*options.valley_size)))
            throw_error(Error::value("valley_size must be positive and finite"));
        a.update(kNegative, options.negative_is_gap);
        a.update(kPolish, options.polish);
        a.update(kRequire, options.require_verified);

        // The image: a TIFF path (the loader's bottom-row-first order) or an array as given.
        Frame frame;
        // Keeps the converted NumPy array alive, because `pixels` may point into its buffer for
        // the whole calibration.
        Ref array;
        std::span<const double> pixels;
        std::size_t rows = 0, cols = 0;
        // Paths are checked first, so a str or PathLike is loaded as a TIFF and never passed to
        // NumPy.
        if (auto path = path_of(a[kImage])) {
            unwrap(load_image_into(frame, *path));
            // `pixels` views frame.data, so `frame` has to stay in scope until calibrate_image
            // returns, as it does here.
            pixels = frame.data;
            rows = frame.d1;
            cols = frame.d2;
        } else {
            array = as_float64_2d(a[kImage], "image");
            auto* arr = reinterpret_cast<PyArrayObject*>(array.get());
            rows = static_cast<std::size_t>(PyArray_DIM(arr, 0));
            cols = static_cast<std::size_t>(PyArray_DIM(arr, 1));
            // The view covers rows * cols doubles, which matches the C-contiguous float64 layout
            // requested in as_float64_2d.
            pixels = {static_cast<const double*>(PyArray_DATA(arr)), rows * cols};
        }
        std::vector<std::uint8_t> mask;
        // An empty mask means no pixel is masked by the caller; the detector gaps below may still
        // fill it.
        if (a.given(kMask)) {
            if (auto path = path_of(a[kMask])) {
                TiffMask loaded = unwrap(load_image_mask(*path));
                if (loaded.rows != rows || loaded.cols != cols)
                    throw_error(Error::value("mask shape " + std::to_string(loaded.rows) + " x " +
                                             std::to_string(loaded.cols) + " differs from the image's " +
                                             std::to_string(rows) + " x " + std::to_string(cols)));
                mask = std::move(loaded.data);
            } else {
                // The lambda captures the image shape, so mask_from_any_array can check the mask
                // against it.
                mask = a.get(kMask, [&](PyObject* obj) { return mask_from_any_array(obj, rows, cols); });
            }
        }
        if (detector) {
            // The shape is checked first because gaps.data is read with the image's flat index k.
            if (detector->rows != rows || detector->cols != cols)
                throw_error(Error::value("image shape " + std::to_string(rows) + " x " + std::to_string(cols) +
                                         " does not match the " + detector->name + "'s " +
                                         std::to_string(detector->rows) + " x " + std::to_string(detector->cols)));
            const Mask gaps = detector_mask(*detector);
            // A missing mask becomes all zeros, so the gap OR below can index every pixel.
            if (mask.empty()) mask.assign(rows * cols, 0);
            // A pixel is masked when either the user mask or the detector gap mask marks it.
            for (std::size_t k = 0; k < mask.size(); ++k) mask[k] = (mask[k] != 0 || gaps.data[k] != 0) ? 1 : 0;
        }
        // The work runs without the interpreter lock: the inputs are copies or
        // arrays kept alive by `array`.
        Result<CalibrationReport> report = [&] {
            // Only calibrate_image runs unlocked; it sees only spans, vectors and doubles, never
            // Python objects, and the lock is back before `report` is used.
            const WithoutInterpreterLock unlocked;
            return calibration::calibrate_image(pixels, rows, cols, mask, calibrant->d_spacings, wavelength, pixel1,
                                                pixel2, options);
        }();
        // unwrap raises any calibration failure, such as no verified candidate, as a Python
        // exception now that the lock is held again.
        return PyCalibrationReport::create(calibration_report_type(), unwrap(std::move(report)));
    });
}

}  // namespace

PyObject* calibration_report_type() {
    return PyCalibrationReport::type({
        .name = "builtins.CalibrationReport",
        .getset = report_getset,
        .repr = PyCalibrationReport::repr<report_repr>,
        .doc = "The outcome of quelvane.calibrate: a verified geometry and its evidence.",
    });
}

PyMethodDef calibrate_def = fast_method(calibrate_sig, calibrate_py,
    "Calibrate the detector geometry from one calibrant image, verified against the image.\n\n"
    "Peaks are picked above a robust (median/MAD) noise estimate, masked and non-finite pixels\n"
    "left out and peaks next to them dropped; the automatic methods give starting geometries,\n"
    "each is polished on the peaks (every peak relabelled to its nearest ring) and checked:\n"
    "the peaks must lie on the calibrant's rings far above chance, on at least three rings,\n"
    "and the rings the geometry predicts must stand out of the azimuthal profile. When no\n"
    "candidate passes, peaks are picked again at a lower threshold.\n\n"
    "# Arguments\n\n"
    "* `image` - 2-D array (rows as given) or a TIFF path (the loader's bottom-row-first order)\n"
    "* `calibrant` - a Calibrant\n"
    "* `wavelength` - metres (held fixed unless freed through `fix`)\n"
    "* `pixel1`, `pixel2` - pixel pitch along rows and columns, metres; `pixel2` defaults to `pixel1`.\n"
    "  `pixel1` may instead be a `Detector` (or a detector name such as \"Pilatus 2M\"): its pitches\n"
    "  are used and its module-gap mask is added to `mask` (the image must have its shape)\n"
    "* `mask` - 2-D array or TIFF path of the image's shape; non-zero = masked\n"
    "* `fix` - parameters held fixed (rot3 is not determined by a powder image)\n"
    "* `method` - `auto` (default), `radial`, `ransac` or `grid`: which automatic starts to try\n"
    "* `threshold_factor` - peak threshold in robust standard deviations of the residual\n"
    "* `valley_size` - Gaussian sigma (pixels) of the background filter; adaptive when None\n"
    "* `negative_is_gap` - pixels below zero are detector gaps (masked)\n"
    "* `polish` - refine each start on all peaks before checking it\n"
    "* `require_confident` - when False, the best unverified candidate is returned with\n"
    "  `confident=False` instead of raising\n\n"
    "# Returns\n\nA CalibrationReport.\n\n"
    "# Raises\n\nValueError when no candidate geometry verifies (the message names what was tried),\n"
    "for bad arguments, a mask of another shape, or a TIFF the loader cannot read (its message).\n");

}  // namespace quelvane::python
