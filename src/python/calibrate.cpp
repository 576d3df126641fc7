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
    if (obj == Py_None)
        throw_error(Error::type(std::string(what) + " must be a 2-D numeric array or a TIFF path, not 'NoneType'"));
    PyObject* converted = PyArray_FROMANY(obj, NPY_FLOAT64, 0, 0, NPY_ARRAY_CARRAY_RO | NPY_ARRAY_FORCECAST);
    if (converted == nullptr) {
        PyErr_Clear();
        throw_error(Error::type(std::string(what) + " must be a 2-D numeric array or a TIFF path, not '" +
                                type_name(obj) + "'"));
    }
    Ref array = Ref::steal(converted);
    const int ndim = PyArray_NDIM(reinterpret_cast<PyArrayObject*>(array.get()));
    if (ndim != 2)
        throw_error(Error::value(std::string(what) + " must have two dimensions, not " + std::to_string(ndim)));
    return array;
}

// Releases the interpreter lock for its lifetime, also when unwinding.
struct WithoutInterpreterLock {
    PyThreadState* state = PyEval_SaveThread();
    WithoutInterpreterLock() = default;
    WithoutInterpreterLock(const WithoutInterpreterLock&) = delete;
    WithoutInterpreterLock& operator=(const WithoutInterpreterLock&) = delete;
    ~WithoutInterpreterLock() { PyEval_RestoreThread(state); }
};

// str, bytes or os.PathLike: the path's text.
std::optional<std::string> path_of(PyObject* obj) {
    if (!PyUnicode_Check(obj) && !PyBytes_Check(obj) && PyObject_HasAttrString(obj, "__fspath__") == 0)
        return std::nullopt;
    PyObject* raw = nullptr;
    if (PyUnicode_FSConverter(obj, &raw) == 0) throw PyErrorPending{};
    Ref bytes = Ref::steal(raw);
    return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
}

}  // namespace

Result<std::vector<std::uint8_t>> mask_from_any_array(PyObject* obj, std::size_t rows, std::size_t cols) {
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
    if (r != rows || c != cols)
        return fail(Error::value("mask shape " + std::to_string(r) + " x " + std::to_string(c) +
                                 " differs from the image's " + std::to_string(rows) + " x " + std::to_string(cols)));
    const auto* values = static_cast<const double*>(PyArray_DATA(arr));
    std::vector<std::uint8_t> mask(rows * cols);
    for (std::size_t k = 0; k < mask.size(); ++k) mask[k] = values[k] != 0.0 ? 1 : 0;
    return mask;
}

namespace {

using calibration::CalibrationReport;
using PyCalibrationReport = ValueObject<CalibrationReport>;

constexpr const char* kParameterNames[7] = {"distance", "poni1", "poni2", "rot1", "rot2", "rot3", "wavelength"};

template <class F>
PyObject* read_report(PyObject* self, F&& get) {
    return PyCalibrationReport::read(self, std::forward<F>(get));
}

std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

PyObject* report_repr(PyObject* self) {
    return read_report(self, [](const CalibrationReport& r) {
        std::string beam = "none";
        if (auto centre = calibration::beam_centre_px(r.poni)) {
            beam = "(";
            beam += format("%.2f", centre->first);
            beam += ", ";
            beam += format("%.2f", centre->second);
            beam += ") px";
        }
        std::string rings;
        for (std::size_t i = 0; i < r.rings.size(); ++i) {
            if (i) rings += ", ";
            rings += std::to_string(r.rings[i]);
        }
        std::string text = "CalibrationReport(confident=" + std::string(r.confident ? "True" : "False") +
                           ", distance=" + format("%.6g", r.poni.distance) + " m, beam_centre=" + beam +
                           ", rms=" + format("%.3g", r.rms_px) + " px, peaks=" + std::to_string(r.n_peaks) +
                           ", on_rings=" + format("%.1f", 100.0 * r.peak_fraction_on_rings) +
                           "% (chance " + format("%.1f", 100.0 * r.chance_fraction) + "%), rings=[" + rings +
                           "], rings_seen=" + std::to_string(r.rings_seen) + "/" +
                           std::to_string(r.rings_predicted) + ", start='" + r.start + "'";
        if (!r.confident) text += ", reason='" + r.reason + "'";
        return py_str(text + ")");
    });
}

#define REPORT_GETTER(fn, expr) \
    PyObject* fn(PyObject* self, void*) { \
        return read_report(self, [](const CalibrationReport& r) { return expr; }); \
    }

REPORT_GETTER(get_poni, poni_to_dict(r.poni))
REPORT_GETTER(get_confident, py_bool(r.confident))
REPORT_GETTER(get_rms_rad, py_float(r.rms_rad))
REPORT_GETTER(get_rms_px, py_float(r.rms_px))
REPORT_GETTER(get_n_peaks, py_int(r.n_peaks))
REPORT_GETTER(get_n_on, py_int(r.n_peaks_on_rings))
REPORT_GETTER(get_fraction, py_float(r.peak_fraction_on_rings))
REPORT_GETTER(get_chance, py_float(r.chance_fraction))
REPORT_GETTER(get_predicted, py_int(r.rings_predicted))
REPORT_GETTER(get_seen, py_int(r.rings_seen))
REPORT_GETTER(get_unexplained, py_int(r.rings_unexplained))
REPORT_GETTER(get_start, py_str(r.start))
REPORT_GETTER(get_threshold, py_float(r.threshold_factor))
REPORT_GETTER(get_reason, py_str(r.reason))
REPORT_GETTER(get_peaks, py_point_list(r.peaks))
#undef REPORT_GETTER

PyObject* get_rings(PyObject* self, void*) {
    return read_report(self, [](const CalibrationReport& r) {
        Ref list = require_new(PyList_New(static_cast<Py_ssize_t>(r.rings.size())));
        for (std::size_t i = 0; i < r.rings.size(); ++i)
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), py_int(r.rings[i]).release());
        return list;
    });
}

PyObject* get_ring_of_peak(PyObject* self, void*) {
    return read_report(self, [](const CalibrationReport& r) {
        Ref list = require_new(PyList_New(static_cast<Py_ssize_t>(r.ring_of_peak.size())));
        for (std::size_t i = 0; i < r.ring_of_peak.size(); ++i) {
            Ref item = r.ring_of_peak[i] ? py_int(*r.ring_of_peak[i]) : py_none();
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
        }
        return list;
    });
}

PyObject* get_std_errors(PyObject* self, void*) {
    return read_report(self, [](const CalibrationReport& r) {
        Ref dict = require_new(PyDict_New());
        for (std::size_t j = 0; j < 7; ++j)
            if (r.std_errors[j]) require(PyDict_SetItemString(dict.get(), kParameterNames[j], py_float(*r.std_errors[j]).get()));
        return dict;
    });
}

PyGetSetDef report_getset[] = {
    {"poni", get_poni, nullptr, "The geometry as a PONI dictionary (for Integrator.from_poni_dict).", nullptr},
    {"confident", get_confident, nullptr,
     "True when the geometry passed the verification against the image (always, unless\n"
     "calibrate was called with require_confident=False).", nullptr},
    {"rms_rad", get_rms_rad, nullptr, "Root-mean-square 2theta residual of the peaks on rings (rad).", nullptr},
    {"rms_px", get_rms_px, nullptr, "rms_rad in pixels at the found distance.", nullptr},
    {"n_peaks", get_n_peaks, nullptr, "Peaks picked on the image (masked and gap-edge peaks excluded).", nullptr},
    {"n_peaks_on_rings", get_n_on, nullptr, "Peaks within the tolerance (2.5 px) of a calibrant ring.", nullptr},
    {"rings", get_rings, nullptr, "Calibrant ring indices (0 = largest d-spacing) that carry peaks.", nullptr},
    {"peak_fraction_on_rings", get_fraction, nullptr, "Share of the peaks that lie on calibrant rings.", nullptr},
    {"chance_fraction", get_chance, nullptr,
     "Share of the unmasked pixels in the rings' band that lie that close to a ring: what\n"
     "peaks scattered at random would give.", nullptr},
    {"rings_predicted", get_predicted, nullptr,
     "Resolved calibrant rings the geometry predicts in the band of the peaks.", nullptr},
    {"rings_seen", get_seen, nullptr, "Of those, the rings that stand out of the azimuthal profile.", nullptr},
    {"rings_unexplained", get_unexplained, nullptr,
     "Strong rings of the azimuthal profile that no predicted ring explains.", nullptr},
    {"std_errors", get_std_errors, nullptr,
     "Standard error of each refined parameter (dict), from the final Jacobian.", nullptr},
    {"start", get_start, nullptr, "The automatic start the geometry was polished from.", nullptr},
    {"threshold_factor", get_threshold, nullptr, "Peak threshold (robust standard deviations) of the pass used.",
     nullptr},
    {"reason", get_reason, nullptr, "Why the geometry is not confident ('' when it is).", nullptr},
    {"peaks", get_peaks, nullptr, "The picked peaks as (row, column) tuples.", nullptr},
    {"ring_of_peak", get_ring_of_peak, nullptr, "Per peak: its calibrant ring, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot report_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(PyCalibrationReport::dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(report_repr)},
    {Py_tp_getset, report_getset},
    {Py_tp_doc, const_cast<char*>("The outcome of quelvane.calibrate: a verified geometry and its evidence.")},
    {0, nullptr},
};

PyType_Spec report_spec = {
    .name = "builtins.CalibrationReport",
    .basicsize = sizeof(PyCalibrationReport),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = report_slots,
};

PyObject* report_type_cache = nullptr;

Result<std::optional<std::vector<std::string>>> to_fix(PyObject* obj) {
    if (obj == Py_None) return std::optional<std::vector<std::string>>{};
    if (PyUnicode_Check(obj)) return fail(Error::type("fix must be a list of parameter names, not a str"));
    auto names = to_sequence<std::string>(obj, to_text);
    if (!names) return fail(names.error());
    return std::optional<std::vector<std::string>>(std::move(*names));
}

enum Arg : std::size_t {
    kImage, kCalibrant, kWavelength, kPixel1, kPixel2, kMask, kFix, kMethod, kThreshold, kValley,
    kNegative, kPolish, kRequire,
};

const Signature calibrate_sig{"calibrate",
                              {{"image"},
                               {"calibrant"},
                               {"wavelength"},
                               {"pixel1"},
                               {"pixel2", true},
                               {"mask", true},
                               {"fix", true},
                               {"method", true},
                               {"threshold_factor", true},
                               {"valley_size", true},
                               {"negative_is_gap", true},
                               {"polish", true},
                               {"require_confident", true}}};

PyObject* calibrate_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        Args a = bind(calibrate_sig, args, nargs, kwnames);
        const Calibrant* calibrant = arg("calibrant", to_calibrant(a[kCalibrant]));
        const double wavelength = arg("wavelength", to_double(a[kWavelength]));
        // pixel1 is a pitch in metres, or a Detector (or its name) giving both
        // pitches and its dead-pixel mask.
        const DetectorModel* detector = nullptr;
        if (PyUnicode_Check(a[kPixel1])) {
            detector = arg("pixel1", to_detector(a[kPixel1]));
        } else if (!PyFloat_Check(a[kPixel1]) && !PyLong_Check(a[kPixel1])) {
            if (auto found = to_detector(a[kPixel1])) detector = *found;
        }
        if (detector && a[kPixel2] && a[kPixel2] != Py_None)
            throw_error(Error::type("pixel2 must be None when pixel1 is a Detector"));
        const double pixel1 = detector ? detector->pixel1 : arg("pixel1", to_double(a[kPixel1]));
        const double pixel2 = detector                                 ? detector->pixel2
                              : a[kPixel2] && a[kPixel2] != Py_None ? arg("pixel2", to_double(a[kPixel2]))
                                                                      : pixel1;
        calibration::CalibrateOptions options;
        std::optional<std::vector<std::string>> fix = std::vector<std::string>{"wavelength", "rot3"};
        if (a[kFix]) fix = arg("fix", to_fix(a[kFix]));
        options.auto_options.free = unwrap(free_mask_from_fix(fix));
        if (a[kMethod]) {
            const std::string text = arg("method", to_text(a[kMethod]));
            std::string lowered;
            for (char ch : text) lowered += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            options.method = unwrap(calibration::parse_auto_method(lowered));
        }
        if (a[kThreshold]) options.threshold_factor = arg("threshold_factor", to_double(a[kThreshold]));
        if (!(std::isfinite(options.threshold_factor) && options.threshold_factor > 0.0))
            throw_error(Error::value("threshold_factor must be positive and finite"));
        if (a[kValley]) options.valley_size = arg("valley_size", optional_of(a[kValley], to_double));
        if (options.valley_size && !(*options.valley_size > 0.0 && std::isfinite(*options.valley_size)))
            throw_error(Error::value("valley_size must be positive and finite"));
        if (a[kNegative]) options.negative_is_gap = arg("negative_is_gap", to_flag(a[kNegative]));
        if (a[kPolish]) options.polish = arg("polish", to_flag(a[kPolish]));
        if (a[kRequire]) options.require_verified = arg("require_confident", to_flag(a[kRequire]));

        // The image: a TIFF path (the loader's bottom-row-first order) or an array as given.
        Frame frame;
        Ref array;
        std::span<const double> pixels;
        std::size_t rows = 0, cols = 0;
        if (auto path = path_of(a[kImage])) {
            unwrap(load_image_into(frame, *path));
            pixels = frame.data;
            rows = frame.d1;
            cols = frame.d2;
        } else {
            array = as_float64_2d(a[kImage], "image");
            auto* arr = reinterpret_cast<PyArrayObject*>(array.get());
            rows = static_cast<std::size_t>(PyArray_DIM(arr, 0));
            cols = static_cast<std::size_t>(PyArray_DIM(arr, 1));
            pixels = {static_cast<const double*>(PyArray_DATA(arr)), rows * cols};
        }
        std::vector<std::uint8_t> mask;
        if (a[kMask] && a[kMask] != Py_None) {
            if (auto path = path_of(a[kMask])) {
                TiffMask loaded = unwrap(load_image_mask(*path));
                if (loaded.rows != rows || loaded.cols != cols)
                    throw_error(Error::value("mask shape " + std::to_string(loaded.rows) + " x " +
                                             std::to_string(loaded.cols) + " differs from the image's " +
                                             std::to_string(rows) + " x " + std::to_string(cols)));
                mask = std::move(loaded.data);
            } else {
                mask = arg("mask", mask_from_any_array(a[kMask], rows, cols));
            }
        }
        if (detector) {
            if (detector->rows != rows || detector->cols != cols)
                throw_error(Error::value("image shape " + std::to_string(rows) + " x " + std::to_string(cols) +
                                         " does not match the " + detector->name + "'s " +
                                         std::to_string(detector->rows) + " x " + std::to_string(detector->cols)));
            const Mask gaps = detector_mask(*detector);
            if (mask.empty()) mask.assign(rows * cols, 0);
            for (std::size_t k = 0; k < mask.size(); ++k) mask[k] = (mask[k] != 0 || gaps.data[k] != 0) ? 1 : 0;
        }
        // The work runs without the interpreter lock: the inputs are copies or
        // arrays kept alive by `array`.
        Result<CalibrationReport> report = [&] {
            const WithoutInterpreterLock unlocked;
            return calibration::calibrate_image(pixels, rows, cols, mask, calibrant->d_spacings, wavelength, pixel1,
                                                pixel2, options);
        }();
        return PyCalibrationReport::create(calibration_report_type(), unwrap(std::move(report))).release();
    });
}

}  // namespace

PyObject* calibration_report_type() { return make_type(report_spec, report_type_cache); }

PyMethodDef calibrate_def = fast_method("calibrate", calibrate_py,
    "calibrate(image, calibrant, wavelength, pixel1, pixel2=None, mask=None, fix=[\"wavelength\", \"rot3\"], "
    "method=\"auto\", threshold_factor=3.0, valley_size=None, negative_is_gap=True, polish=True, "
    "require_confident=True)\n--\n\n"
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
