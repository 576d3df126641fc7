// auto_calibrate(...) and the AutoCalibrateResult class.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "calibration/auto.h"
#include "python/calibrant.h"
#include "python/ellipse.h"
#include "python/module.h"
#include "python/poni_dict.h"

namespace quelvane::python {
namespace {

using calibration::AutoResult;

// Degrees to radians for grid_rot_max_deg.
constexpr double kRadiansPerDegree = 0.017453292519943295;

// Exponential notation with three decimals and a bare exponent: 1.235e-5, 0.000e0.
std::string exponential3(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char text[64];
    std::snprintf(text, sizeof text, "%.3e", value);
    std::string s(text);
    const auto e = s.find('e');
    std::string mantissa = s.substr(0, e);
    std::string exponent = s.substr(e + 1);
    bool negative = false;
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
        negative = exponent[0] == '-';
        exponent.erase(0, 1);
    }
    const auto first = exponent.find_first_not_of('0');
    exponent = first == std::string::npos ? "0" : exponent.substr(first);
    return mantissa + "e" + (negative ? "-" : "") + exponent;
}

// ---------------------------------------------------------------- AutoCalibrateResult

using PyAutoCalibrateResult = ValueObject<AutoResult>;

template <class F>
PyObject* read_result(PyObject* self, F&& get) {
    return PyAutoCalibrateResult::read(self, std::forward<F>(get));
}

PyObject* auto_result_repr(PyObject* self) {
    return read_result(self, [](const AutoResult& r) {
        return py_str("AutoCalibrateResult(n_iter=" + std::to_string(r.refinement.n_iter) +
                      ", rms_rad=" + exponential3(r.refinement.rms_rad) +
                      ", detected=" + std::to_string(r.n_detected_ellipses) +
                      ", identified=" + std::to_string(r.n_identified_ellipses) + ")");
    });
}

PyObject* get_n_iter(PyObject* self, void*) {
    return read_result(self, [](const AutoResult& r) { return py_int(r.refinement.n_iter); });
}
PyObject* get_chi2(PyObject* self, void*) {
    return read_result(self, [](const AutoResult& r) { return py_float(r.refinement.chi2); });
}
PyObject* get_rms_rad(PyObject* self, void*) {
    return read_result(self, [](const AutoResult& r) { return py_float(r.refinement.rms_rad); });
}
PyObject* get_n_detected(PyObject* self, void*) {
    return read_result(self, [](const AutoResult& r) { return py_int(r.n_detected_ellipses); });
}
PyObject* get_n_identified(PyObject* self, void*) {
    return read_result(self, [](const AutoResult& r) { return py_int(r.n_identified_ellipses); });
}
PyObject* get_bootstrap_distance(PyObject* self, void*) {
    return read_result(self, [](const AutoResult& r) { return py_float(r.bootstrap_distance); });
}
PyObject* get_bootstrap_d1(PyObject* self, void*) {
    return read_result(self, [](const AutoResult& r) { return py_float(r.bootstrap_ring_center_d1); });
}
PyObject* get_bootstrap_d2(PyObject* self, void*) {
    return read_result(self, [](const AutoResult& r) { return py_float(r.bootstrap_ring_center_d2); });
}
PyObject* get_poni(PyObject* self, void*) {
    return read_result(self, [](const AutoResult& r) { return poni_to_dict(r.refinement.poni); });
}

PyGetSetDef auto_result_getset[] = {
    {"n_iter", get_n_iter, nullptr, "Levenberg-Marquardt iterations of the final refinement.", nullptr},
    {"chi2", get_chi2, nullptr, "Sum of squared 2theta residuals (rad^2) over the valid points.", nullptr},
    {"rms_rad", get_rms_rad, nullptr, "Root-mean-square 2theta residual in radians.", nullptr},
    {"n_detected_ellipses", get_n_detected, nullptr,
     "Ring ellipses handed to ring identification (grid method: refined starts).", nullptr},
    {"n_identified_ellipses", get_n_identified, nullptr,
     "Ellipses matched to calibrant rings (grid method: peaks matched by the winning start).", nullptr},
    {"bootstrap_distance", get_bootstrap_distance, nullptr, "Starting distance of the refinement (m).", nullptr},
    {"bootstrap_ring_center_d1", get_bootstrap_d1, nullptr,
     "Mean ring centre (d1, metres) used to initialise the bootstrap PONI.\n\n"
     "It equals the PONI only for near-perpendicular detectors; on a tilted detector the ring centre,\n"
     "the PONI and the beam centre differ (see the `quelvane.estimate_ring_center` docstring).",
     nullptr},
    {"bootstrap_ring_center_d2", get_bootstrap_d2, nullptr,
     "Mean ring centre (d2, metres) used to initialise the bootstrap PONI.", nullptr},
    {"poni", get_poni, nullptr, "Refined geometry as a PONI dictionary (for Integrator.from_poni_dict).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot auto_result_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(PyAutoCalibrateResult::dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(auto_result_repr)},
    {Py_tp_getset, auto_result_getset},
    {Py_tp_doc, const_cast<char*>("")},
    {0, nullptr},
};

PyType_Spec auto_result_spec = {
    .name = "builtins.AutoCalibrateResult",
    .basicsize = sizeof(PyAutoCalibrateResult),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = auto_result_slots,
};

PyObject* auto_result_type_cache = nullptr;

Ref new_auto_result(AutoResult result) {
    return PyAutoCalibrateResult::create(auto_calibrate_result_type(), std::move(result));
}

// ---------------------------------------------------------------- auto_calibrate

// `fix`: None or a list of str.
Result<std::optional<std::vector<std::string>>> to_fix_names(PyObject* obj) {
    if (obj == nullptr || obj == Py_None) return std::optional<std::vector<std::string>>{};
    if (!PyList_Check(obj))
        return fail(cannot_convert(obj, "PyList"));
    auto names = to_sequence<std::string>(obj, to_text);
    if (!names) return fail(names.error());
    return std::optional<std::vector<std::string>>(std::move(*names));
}

// The method name lower-cased by the interpreter's own str.lower().
std::string lowered_text(PyObject* text) {
    Ref lower = require_new(PyObject_CallMethod(text, "lower", nullptr));
    return unwrap(to_text(lower.get()));
}

enum Arg : std::size_t {
    kPeaks, kCalibrant, kWavelength, kPixel1, kPixel2, kMethod,
    kRansacInlierThreshold, kRansacMinInliers, kRansacMaxIterations, kRansacMaxEllipses, kRansacMaxAxisRatio,
    kRansacDedupeCenterDist, kRansacDedupeSizeRel, kRatioTolerance, kMinMatches, kCenterConsistencyPx,
    kGridDistanceMin, kGridDistanceMax, kGridDistanceSteps, kGridRotMaxDeg, kGridRotSteps,
    kGridPoniSearchRadiusPx, kGridPoniSteps, kGridToleranceRad, kGridMaxPeaks, kGridMaxRingIndex, kGridTopK,
    kFix, kHuberC, kMaxIter, kTol, kRngSeed,
};

const Signature auto_sig{"auto_calibrate",
                         {{"peaks"},
                          {"calibrant"},
                          {"wavelength"},
                          {"pixel1"},
                          {"pixel2"},
                          {"method", true},
                          {"ransac_inlier_threshold", true},
                          {"ransac_min_inliers", true},
                          {"ransac_max_iterations", true},
                          {"ransac_max_ellipses", true},
                          {"ransac_max_axis_ratio", true},
                          {"ransac_dedupe_center_dist", true},
                          {"ransac_dedupe_size_rel", true},
                          {"ratio_tolerance", true},
                          {"min_matches", true},
                          {"center_consistency_px", true},
                          {"grid_distance_min", true},
                          {"grid_distance_max", true},
                          {"grid_distance_steps", true},
                          {"grid_rot_max_deg", true},
                          {"grid_rot_steps", true},
                          {"grid_poni_search_radius_px", true},
                          {"grid_poni_steps", true},
                          {"grid_tolerance_rad", true},
                          {"grid_max_peaks", true},
                          {"grid_max_ring_index", true},
                          {"grid_top_k", true},
                          {"fix", true},
                          {"huber_c", true},
                          {"max_iter", true},
                          {"tol", true},
                          {"rng_seed", true}}};

PyObject* auto_calibrate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        Args a = bind(auto_sig, args, nargs, kwnames);
        auto real = [&](std::size_t i, const char* name, double& out) {
            if (a[i]) out = arg(name, to_double(a[i]));
        };
        auto count = [&](std::size_t i, const char* name, std::uint64_t& out) {
            if (a[i]) out = arg(name, to_count(a[i]));
        };

        auto peaks = arg("peaks", to_points(a[kPeaks]));
        const Calibrant* calibrant = arg("calibrant", to_calibrant(a[kCalibrant]));
        const double wavelength = arg("wavelength", to_double(a[kWavelength]));
        const double pixel1 = arg("pixel1", to_double(a[kPixel1]));
        const double pixel2 = arg("pixel2", to_double(a[kPixel2]));
        std::string method = "radial";
        if (a[kMethod]) {
            (void)arg("method", to_text(a[kMethod]));
            method = lowered_text(a[kMethod]);
        }

        calibration::AutoOptions options;
        double max_axis_ratio = 1.2;
        real(kRansacInlierThreshold, "ransac_inlier_threshold", options.ransac.inlier_threshold);
        count(kRansacMinInliers, "ransac_min_inliers", options.ransac.min_inliers);
        count(kRansacMaxIterations, "ransac_max_iterations", options.ransac.max_iterations);
        options.scale_ransac_iterations = a[kRansacMaxIterations] == nullptr;
        count(kRansacMaxEllipses, "ransac_max_ellipses", options.ransac.max_ellipses);
        real(kRansacMaxAxisRatio, "ransac_max_axis_ratio", max_axis_ratio);
        options.ransac.max_axis_ratio = max_axis_ratio;
        real(kRansacDedupeCenterDist, "ransac_dedupe_center_dist", options.ransac.dedupe_center_dist);
        real(kRansacDedupeSizeRel, "ransac_dedupe_size_rel", options.ransac.dedupe_size_rel);
        real(kRatioTolerance, "ratio_tolerance", options.ring_id.ratio_tolerance);
        count(kMinMatches, "min_matches", options.ring_id.min_matches);
        real(kCenterConsistencyPx, "center_consistency_px", options.center_consistency_px);
        real(kGridDistanceMin, "grid_distance_min", options.grid.distance_min);
        real(kGridDistanceMax, "grid_distance_max", options.grid.distance_max);
        count(kGridDistanceSteps, "grid_distance_steps", options.grid.distance_steps);
        double rot_max_deg = 60.0;
        real(kGridRotMaxDeg, "grid_rot_max_deg", rot_max_deg);
        options.grid.rot_max = rot_max_deg * kRadiansPerDegree;
        count(kGridRotSteps, "grid_rot_steps", options.grid.rot_steps);
        real(kGridPoniSearchRadiusPx, "grid_poni_search_radius_px", options.grid.poni_search_radius_px);
        count(kGridPoniSteps, "grid_poni_steps", options.grid.poni_steps);
        real(kGridToleranceRad, "grid_tolerance_rad", options.grid.tolerance_rad);
        count(kGridMaxPeaks, "grid_max_peaks", options.grid.max_peaks);
        count(kGridMaxRingIndex, "grid_max_ring_index", options.grid.max_ring_index);
        count(kGridTopK, "grid_top_k", options.grid.top_k);
        const auto fix = arg("fix", to_fix_names(a[kFix]));
        real(kHuberC, "huber_c", options.huber_c);
        count(kMaxIter, "max_iter", options.max_iter);
        real(kTol, "tol", options.tol);
        count(kRngSeed, "rng_seed", options.ransac.rng_seed);

        options.method = unwrap(calibration::parse_auto_method(method));
        options.free = unwrap(free_mask_from_fix(fix));
        // Every method turns the pitch into metres on the detector; without a
        // real pitch the pipeline would report a not-a-number geometry as a
        // calibration.
        if (!(std::isfinite(pixel1) && pixel1 > 0.0 && std::isfinite(pixel2) && pixel2 > 0.0))
            throw_error(Error::value("pixel1 and pixel2 must be positive and finite"));
        if (!(options.huber_c > 0.0 && std::isfinite(options.huber_c)))
            throw_error(Error::value("huber_c must be positive and finite (rad)"));
        // A subnormal wavelength puts every ring at an angle of zero and the
        // refinement's steps below the resolution of the numbers: the result
        // would be not-a-number.
        if (std::fpclassify(wavelength) == FP_SUBNORMAL && wavelength > 0.0)
            throw_error(Error::value("wavelength must be a normal number of metres, not a subnormal one"));
        // A peak that is not finite lies on no ring. The ellipse and centre
        // searches pass over such peaks already; leaving them out here keeps
        // them from the grid search's peak centroid as well.
        std::erase_if(peaks, [](const calibration::Point& p) {
            return !std::isfinite(p.first) || !std::isfinite(p.second);
        });

        auto result = calibration::auto_calibrate(peaks, calibrant->d_spacings, wavelength, pixel1, pixel2, options);
        return new_auto_result(unwrap(std::move(result))).release();
    });
}

}  // namespace

PyObject* auto_calibrate_result_type() { return make_type(auto_result_spec, auto_result_type_cache); }

PyMethodDef auto_calibrate_def = fast_method("auto_calibrate", auto_calibrate,
    "auto_calibrate(peaks, calibrant, wavelength, pixel1, pixel2, method=\"radial\", "
    "ransac_inlier_threshold=1.5, ransac_min_inliers=10, ransac_max_iterations=2000, ransac_max_ellipses=12, "
    "ransac_max_axis_ratio=1.2, ransac_dedupe_center_dist=5.0, ransac_dedupe_size_rel=0.02, "
    "ratio_tolerance=0.03, min_matches=3, center_consistency_px=30.0, grid_distance_min=0.05, "
    "grid_distance_max=1.5, grid_distance_steps=18, grid_rot_max_deg=60.0, grid_rot_steps=13, "
    "grid_poni_search_radius_px=200.0, grid_poni_steps=5, grid_tolerance_rad=8.0e-3, grid_max_peaks=400, "
    "grid_max_ring_index=12, grid_top_k=8, fix=None, huber_c=2.0e-3, max_iter=200, tol=1e-9, "
    "rng_seed=13907096686470247510)\n--\n\n"
    "Calibrate the detector geometry from calibrant peaks with no manual seed.\n\n"
    "The chain is peaks -> ellipses -> ring identity -> bootstrap PONI -> L-M refine.\n\n"
    "# Arguments\n\n"
    "* `peaks` - sequence of (d1, d2) peak coordinates in pixels, e.g. from `find_peaks_image`\n"
    "* `calibrant` - the Calibrant whose rings the peaks lie on\n"
    "* `wavelength` - wavelength in metres (kept fixed unless freed through `fix`)\n"
    "* `pixel1`, `pixel2` - pixel pitch along d1 (rows) and d2 (columns), metres\n"
    "* `method` - `radial` (default), `ransac`, `grid`, or experimental `auto`:\n"
    "  `radial` detects rings in a radial histogram around an estimated ring centre; `ransac`\n"
    "  clusters peaks into ellipses by RANSAC; `grid` searches a grid of geometries (for strongly\n"
    "  tilted detectors); `auto` runs all three and keeps the smallest residual\n\n"
    "The RANSAC (`ransac_*`), ring-identification (`ratio_tolerance`, `min_matches`), centre filter\n"
    "(`center_consistency_px`), grid search (`grid_*`) and refinement (`fix`, `huber_c`, `max_iter`,\n"
    "`tol`) sub-options can be tuned by keyword. The defaults suit near-perpendicular detectors;\n"
    "the bootstrap geometry is refined with a Huber loss of threshold `huber_c` (rad). `rng_seed`\n"
    "seeds the RANSAC; unless `ransac_max_iterations` is given, the RANSAC runs 4 iterations per peak\n"
    "(at least 2000, at most 20000 and 2e7 / peaks).\n\n"
    "# Returns\n\nAn AutoCalibrateResult; its `poni` dictionary builds an Integrator.\n\n"
    "# Raises\n\nValueError when no rings are found, they cannot be assigned to calibrant rings, or the\n"
    "refinement fails.\n");

}  // namespace quelvane::python
