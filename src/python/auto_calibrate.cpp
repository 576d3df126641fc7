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
#include "python/refinement.h"

namespace quelvane::python {
namespace {

using calibration::AutoResult;

// Degrees to radians for grid_rot_max_deg.
constexpr double kRadiansPerDegree = 0.017453292519943295;

// Exponential notation with three decimals and a bare exponent: 1.235e-5, 0.000e0.
std::string exponential3(double value) {
    // Unlike number_text, NaN is spelled "NaN" here.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char text[64];
    // %.3e gives for example "2.500e+03"; the code below drops the '+' and the leading zeros of
    // the exponent to give "2.500e3", and "0.000e+00" becomes "0.000e0".
    std::snprintf(text, sizeof text, "%.3e", value);
    std::string s(text);
    const auto e = s.find('e');
    std::string mantissa = s.substr(0, e);
    std::string exponent = s.substr(e + 1);
    bool negative = false;
    // Only a '-' is kept; a '+' is dropped.
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
        negative = exponent[0] == '-';
        exponent.erase(0, 1);
    }
    const auto first = exponent.find_first_not_of('0');
    // An exponent made only of zeros collapses to a single "0".
    exponent = first == std::string::npos ? "0" : exponent.substr(first);
    return mantissa + "e" + (negative ? "-" : "") + exponent;
}

// ---------------------------------------------------------------- AutoCalibrateResult

using PyAutoCalibrateResult = ValueObject<AutoResult>;

// Gives, for example, AutoCalibrateResult(n_iter=12, rms_rad=1.235e-5, detected=6, identified=5).
Ref auto_result_repr(const AutoResult& r) {
    return py_str("AutoCalibrateResult(n_iter=" + std::to_string(r.refinement.n_iter) +
                  ", rms_rad=" + exponential3(r.refinement.rms_rad) + ", detected=" +
                  std::to_string(r.n_detected_ellipses) + ", identified=" + std::to_string(r.n_identified_ellipses) +
                  ")");
}

// These getters read through the nested refinement record; the flat counts and the bootstrap
// values are read directly as members in the table below.
Ref n_iter(const AutoResult& r) { return py_int(r.refinement.n_iter); }
Ref chi2(const AutoResult& r) { return py_float(r.refinement.chi2); }
Ref rms_rad(const AutoResult& r) { return py_float(r.refinement.rms_rad); }
// The geometry is handed back in the dict form that poni_to_dict produces.
Ref poni(const AutoResult& r) { return poni_to_dict(r.refinement.poni); }

using R = PyAutoCalibrateResult;

// Every entry has a null setter, so all the attributes are read-only; the table ends with the
// all-null entry that CPython requires.
PyGetSetDef auto_result_getset[] = {
    {"n_iter", R::get<n_iter>, nullptr, "Levenberg-Marquardt iterations of the final refinement.", nullptr},
    {"chi2", R::get<chi2>, nullptr, "Sum of squared 2theta residuals (rad^2) over the valid points.", nullptr},
    {"rms_rad", R::get<rms_rad>, nullptr, "Root-mean-square 2theta residual in radians.", nullptr},
    {"n_detected_ellipses", R::member<&AutoResult::n_detected_ellipses>, nullptr,
     "Ring ellipses handed to ring identification (grid method: refined starts).", nullptr},
    {"n_identified_ellipses", R::member<&AutoResult::n_identified_ellipses>, nullptr,
     "Ellipses matched to calibrant rings (grid method: peaks matched by the winning start).", nullptr},
    {"bootstrap_distance", R::member<&AutoResult::bootstrap_distance>, nullptr,
     "Starting distance of the refinement (m).", nullptr},
    {"bootstrap_ring_center_d1", R::member<&AutoResult::bootstrap_ring_center_d1>, nullptr,
     "Mean ring centre (d1, metres) used to initialise the bootstrap PONI.\n\n"
     "It equals the PONI only for near-perpendicular detectors; on a tilted detector the ring centre,\n"
     "the PONI and the beam centre differ (see the `quelvane.estimate_ring_center` docstring).",
     nullptr},
    {"bootstrap_ring_center_d2", R::member<&AutoResult::bootstrap_ring_center_d2>, nullptr,
     "Mean ring centre (d2, metres) used to initialise the bootstrap PONI.", nullptr},
    {"poni", R::get<poni>, nullptr, "Refined geometry as a PONI dictionary (for Integrator.from_poni_dict).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Takes the result by value and moves it into the new Python object.
Ref new_auto_result(AutoResult result) {
    return PyAutoCalibrateResult::create(auto_calibrate_result_type(), std::move(result));
}

// ---------------------------------------------------------------- auto_calibrate

enum Arg : std::size_t {
    // These indexes must follow auto_sig's parameter list entry for entry, since each value is
    // fetched by its position.
    kPeaks, kCalibrant, kWavelength, kPixel1, kPixel2, kMethod,
    kRansacInlierThreshold, kRansacMinInliers, kRansacMaxIterations, kRansacMaxEllipses, kRansacMaxAxisRatio,
    kRansacDedupeCenterDist, kRansacDedupeSizeRel, kRatioTolerance, kMinMatches, kCenterConsistencyPx,
    kGridDistanceMin, kGridDistanceMax, kGridDistanceSteps, kGridRotMaxDeg, kGridRotSteps,
    kGridPoniSearchRadiusPx, kGridPoniSteps, kGridToleranceRad, kGridMaxPeaks, kGridMaxRingIndex, kGridTopK,
    kFix, kHuberC, kMaxIter, kTol, kRngSeed,
};

// The keyword defaults of the signature are taken from a default-built AutoOptions, so they follow
// the C++ defaults; options below starts from the same defaults.
const calibration::AutoOptions kDefaults{};

// The grid's largest tilt, given in degrees.
constexpr double kDefaultGridRotMaxDeg = 60.0;

// Five positional parameters without defaults come first, followed by keywords with defaults;
// rng_seed is last, after the refinement settings.
const Signature auto_sig{
    "auto_calibrate",
    {{"peaks"},
     {"calibrant"},
     {"wavelength"},
     {"pixel1"},
     {"pixel2"},
     Param::text("method", "radial"),
     Param::number("ransac_inlier_threshold", kDefaults.ransac.inlier_threshold),
     Param::count("ransac_min_inliers", kDefaults.ransac.min_inliers),
     Param::count("ransac_max_iterations", kDefaults.ransac.max_iterations),
     Param::count("ransac_max_ellipses", kDefaults.ransac.max_ellipses),
     Param::number("ransac_max_axis_ratio", *kDefaults.ransac.max_axis_ratio),
     Param::number("ransac_dedupe_center_dist", kDefaults.ransac.dedupe_center_dist),
     Param::number("ransac_dedupe_size_rel", kDefaults.ransac.dedupe_size_rel),
     Param::number("ratio_tolerance", kDefaults.ring_id.ratio_tolerance),
     Param::count("min_matches", kDefaults.ring_id.min_matches),
     Param::number("center_consistency_px", kDefaults.center_consistency_px),
     Param::number("grid_distance_min", kDefaults.grid.distance_min),
     Param::number("grid_distance_max", kDefaults.grid.distance_max),
     Param::count("grid_distance_steps", kDefaults.grid.distance_steps),
     Param::number("grid_rot_max_deg", kDefaultGridRotMaxDeg),
     Param::count("grid_rot_steps", kDefaults.grid.rot_steps),
     Param::number("grid_poni_search_radius_px", kDefaults.grid.poni_search_radius_px),
     Param::count("grid_poni_steps", kDefaults.grid.poni_steps),
     Param::number("grid_tolerance_rad", kDefaults.grid.tolerance_rad, "8.0e-3"),
     Param::count("grid_max_peaks", kDefaults.grid.max_peaks),
     Param::count("grid_max_ring_index", kDefaults.grid.max_ring_index),
     Param::count("grid_top_k", kDefaults.grid.top_k),
     Param::none("fix"),
     Param::number("huber_c", kDefaults.huber_c, "2.0e-3"),
     Param::count("max_iter", kDefaults.max_iter),
     Param::number("tol", kDefaults.tol, "1e-9"),
     Param::count("rng_seed", kDefaults.ransac.rng_seed)}};

PyObject* auto_calibrate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The lambda receives the arguments already matched to auto_sig; its return value becomes the
    // result of the Python call.
    return call(auto_sig, args, nargs, kwnames, [](const Args& a) {
        auto peaks = a.get(kPeaks, to_points);
        const Calibrant* calibrant = a.get(kCalibrant, to_calibrant);
        const double wavelength = a.get(kWavelength, to_double);
        const double pixel1 = a.get(kPixel1, to_double);
        const double pixel2 = a.get(kPixel2, to_double);
        // The default text is used unless a method is passed; a passed method is first checked
        // through to_text and then taken in its lowered_str form.
        std::string method = a.text(kMethod);
        if (a[kMethod]) {
            (void)a.get(kMethod, to_text);
            method = lowered_str(a[kMethod]);
        }

        calibration::AutoOptions options;
        a.update(kRansacInlierThreshold, options.ransac.inlier_threshold);
        a.update(kRansacMinInliers, options.ransac.min_inliers);
        a.update(kRansacMaxIterations, options.ransac.max_iterations);
        // Scaling applies only when ransac_max_iterations is not passed, so an explicit count is
        // used as it stands, as the docstring describes.
        options.scale_ransac_iterations = a[kRansacMaxIterations] == nullptr;
        a.update(kRansacMaxEllipses, options.ransac.max_ellipses);
        // max_axis_ratio is assigned in every call; its value is a.number of the argument, whether
        // that is the signature default or a passed value.
        options.ransac.max_axis_ratio = a.number(kRansacMaxAxisRatio);
        a.update(kRansacDedupeCenterDist, options.ransac.dedupe_center_dist);
        a.update(kRansacDedupeSizeRel, options.ransac.dedupe_size_rel);
        a.update(kRatioTolerance, options.ring_id.ratio_tolerance);
        a.update(kMinMatches, options.ring_id.min_matches);
        a.update(kCenterConsistencyPx, options.center_consistency_px);
        a.update(kGridDistanceMin, options.grid.distance_min);
        a.update(kGridDistanceMax, options.grid.distance_max);
        a.update(kGridDistanceSteps, options.grid.distance_steps);
        // Degrees are converted to radians here; the default of 60 degrees becomes about 1.0472
        // rad.
        options.grid.rot_max = a.number(kGridRotMaxDeg) * kRadiansPerDegree;
        a.update(kGridRotSteps, options.grid.rot_steps);
        a.update(kGridPoniSearchRadiusPx, options.grid.poni_search_radius_px);
        a.update(kGridPoniSteps, options.grid.poni_steps);
        a.update(kGridToleranceRad, options.grid.tolerance_rad);
        a.update(kGridMaxPeaks, options.grid.max_peaks);
        a.update(kGridMaxRingIndex, options.grid.max_ring_index);
        a.update(kGridTopK, options.grid.top_k);
        // The fix list is read here but only turned into a mask of free parameters after the
        // method has been parsed.
        const auto fix = a.get(kFix, to_fix_list);
        a.update(kHuberC, options.huber_c);
        a.update(kMaxIter, options.max_iter);
        a.update(kTol, options.tol);
        a.update(kRngSeed, options.ransac.rng_seed);

        // The method name and the fix list are parsed before the value checks below.
        options.method = unwrap(calibration::parse_auto_method(method));
        options.free = unwrap(free_mask_from_fix(fix));
        // Every method turns the pitch into metres on the detector; without a
        // real pitch the pipeline would report a not-a-number geometry as a
        // calibration.
        if (!(std::isfinite(pixel1) && pixel1 > 0.0 && std::isfinite(pixel2) && pixel2 > 0.0))
            throw_error(Error::value("pixel1 and pixel2 must be positive and finite"));
        // A NaN huber_c fails here too, since NaN > 0.0 is false.
        if (!(options.huber_c > 0.0 && std::isfinite(options.huber_c)))
            throw_error(Error::value("huber_c must be positive and finite (rad)"));
        // A subnormal wavelength places every ring at an angle of zero and the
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

        // Only the calibrant's d-spacings are passed on, together with the raw wavelength and
        // pixel pitch.
        auto result = calibration::auto_calibrate(peaks, calibrant->d_spacings, wavelength, pixel1, pixel2, options);
        // The result is moved into the Python object rather than held by reference.
        return new_auto_result(unwrap(std::move(result)));
    });
}

}  // namespace

// Registers the result type with its read-only attributes and its repr.
PyObject* auto_calibrate_result_type() {
    return PyAutoCalibrateResult::type({
        .name = "builtins.AutoCalibrateResult",
        .getset = auto_result_getset,
        .repr = R::repr<auto_result_repr>,
    });
}

// Ties the Python name and signature of auto_calibrate to its docstring, which lists the methods
// and the default RANSAC iteration scaling.
PyMethodDef auto_calibrate_def = fast_method(auto_sig, auto_calibrate,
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
