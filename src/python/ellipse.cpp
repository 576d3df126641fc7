// ransac_ellipses(...) and the EllipseFit and RansacEllipseResult classes.
#include "python/ellipse.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "python/module.h"

namespace quelvane::python {
namespace {

using calibration::Ellipse;
using calibration::RansacResult;

// ---------------------------------------------------------------- EllipseFit

using PyEllipseFit = ValueObject<Ellipse>;

// The fixed 256-byte buffer truncates longer text. Centre and semi-axes get two decimals and theta
// four: centre (100, 50.5), semi-axes 30 and 20, theta 0.1 give "EllipseFit(center=(100.00,
// 50.50), semi=(30.00, 20.00), theta=0.1000)".
Ref ellipse_fit_repr(const Ellipse& e) {
    char text[256];
    std::snprintf(text, sizeof text, "EllipseFit(center=(%.2f, %.2f), semi=(%.2f, %.2f), theta=%.4f)", e.cx, e.cy,
                  e.semi_major, e.semi_minor, e.theta);
    return py_str(text);
}

// Both are built anew on each access: center as the tuple (cx, cy), conic as a list of its
// coefficients.
Ref center(const Ellipse& e) { return py_tuple2(e.cx, e.cy); }
Ref conic(const Ellipse& e) { return py_list(e.conic); }

const Signature distance_sig{"EllipseFit.distance", {{"point"}}};

// The point is converted by to_pair, and its two numbers are passed as (d1, d2) to
// ellipse_distance together with the stored ellipse.
PyObject* ellipse_fit_distance(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return PyEllipseFit::method(self, distance_sig, args, nargs, kwnames, [](const Ellipse& e, const Args& a) {
        const auto point = a.get(0, to_pair);
        return py_float(calibration::ellipse_distance(e, point.first, point.second));
    });
}

// Getters only, so every property is read-only; center and conic go through get with a converter
// function, the three scalars through member with a field pointer.
PyGetSetDef ellipse_fit_getset[] = {
    {"center", PyEllipseFit::get<center>, nullptr, "Centre (d1, d2) in pixels.", nullptr},
    {"semi_major", PyEllipseFit::member<&Ellipse::semi_major>, nullptr, "Larger semi-axis in pixels.", nullptr},
    {"semi_minor", PyEllipseFit::member<&Ellipse::semi_minor>, nullptr, "Smaller semi-axis in pixels.", nullptr},
    {"theta", PyEllipseFit::member<&Ellipse::theta>, nullptr,
     "Angle of the major axis in radians, from the d1 axis towards the d2 axis, in (-pi/2, pi/2].", nullptr},
    {"conic", PyEllipseFit::get<conic>, nullptr,
     "Conic coefficients [A, B, C, D, E, F] of A x^2 + B xy + C y^2 + D x + E y + F = 0, with x = d1 and y = d2.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef ellipse_fit_methods[] = {
    fast_method(distance_sig, ellipse_fit_distance,
     "First-order (Sampson-type) distance in pixels from `point` = (d1, d2) to the ellipse;\n"
     "infinity where the conic's gradient vanishes."),
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------- RansacEllipseResult

using PyRansacEllipseResult = ValueObject<RansacResult>;

// The list is sized first and every slot filled with PyList_SET_ITEM, which takes over the
// released reference; each element is a new EllipseFit holding a copy, so reading the property
// twice gives distinct objects.
Ref ellipses(const RansacResult& r) {
    Ref list = require_new(PyList_New(static_cast<Py_ssize_t>(r.ellipses.size())));
    for (std::size_t i = 0; i < r.ellipses.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), new_ellipse_fit(r.ellipses[i]).release());
    return list;
}

// One bool per input point, True where the point has an ellipse index; its length is that of
// assignments.
Ref inlier_mask(const RansacResult& r) {
    Ref list = require_new(PyList_New(static_cast<Py_ssize_t>(r.assignments.size())));
    for (std::size_t i = 0; i < r.assignments.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), py_bool(r.assignments[i].has_value()).release());
    return list;
}

Ref n_ellipses(const RansacResult& r) { return py_int(r.ellipses.size()); }

// ellipses is rebuilt on each access by the function above, while assignments is converted
// straight from the field.
PyGetSetDef ransac_result_getset[] = {
    {"ellipses", PyRansacEllipseResult::get<ellipses>, nullptr,
     "Detected ellipses (EllipseFit), sorted by semi-major axis, smallest first.",
     nullptr},
    {"assignments", PyRansacEllipseResult::member<&RansacResult::assignments>, nullptr,
     "Per input point: index into `ellipses` of the ellipse it is an inlier of, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Both are zero-argument methods computed from the stored result on each call.
PyMethodDef ransac_result_methods[] = {
    {"inlier_mask", PyRansacEllipseResult::call<inlier_mask>, METH_NOARGS,
     "inlier_mask($self)\n--\n\n`True` for inliers (any ellipse), `False` for outliers."},
    {"n_ellipses", PyRansacEllipseResult::call<n_ellipses>, METH_NOARGS,
     "n_ellipses($self)\n--\n\nNumber of detected ellipses."},
    {nullptr, nullptr, 0, nullptr},
};

// The result is moved into the new object rather than copied.
Ref new_ransac_result(RansacResult result) {
    return PyRansacEllipseResult::create(ransac_ellipse_result_type(), std::move(result));
}

// ---------------------------------------------------------------- ransac_ellipses

const calibration::RansacOptions kRansacDefaults{};

// Defaults come from a default-constructed RansacOptions, so the Python defaults follow the C++
// ones; the parameter order fixes the slot indices 1 to 10 read in ransac_ellipses.
const Signature ransac_sig{"ransac_ellipses",
                           {{"points"},
                            Param::number("inlier_threshold", kRansacDefaults.inlier_threshold),
                            Param::count("min_inliers", kRansacDefaults.min_inliers),
                            Param::count("max_iterations", kRansacDefaults.max_iterations),
                            Param::count("max_ellipses", kRansacDefaults.max_ellipses),
                            Param::none("max_axis_ratio"),
                            Param::number("dedupe_center_dist", kRansacDefaults.dedupe_center_dist),
                            Param::number("dedupe_size_rel", kRansacDefaults.dedupe_size_rel),
                            Param::count("rng_seed", kRansacDefaults.rng_seed),
                            Param::none("sample_radius"),
                            Param::count("sample_scales", kRansacDefaults.sample_scales)}};

PyObject* ransac_ellipses(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(ransac_sig, args, nargs, kwnames, [](const Args& a) {
        // The points are converted before any option, so a malformed peak list is reported first.
        const auto points = a.get(0, to_points);
        calibration::RansacOptions options;
        a.update(1, options.inlier_threshold);
        a.update(2, options.min_inliers);
        a.update(3, options.max_iterations);
        a.update(4, options.max_ellipses);
        // Assigned outright from the optional argument, unlike the fields set through update.
        options.max_axis_ratio = a.optional(5, to_double);
        a.update(6, options.dedupe_center_dist);
        a.update(7, options.dedupe_size_rel);
        a.update(8, options.rng_seed);
        // !(*radius > 0.0) rejects zero, negatives and NaN, since every comparison with NaN is
        // false; isfinite then rejects infinity. So 0.0, -1.0, nan and inf all raise, while 2.5 is
        // kept.
        if (const auto radius = a.optional(9, to_double)) {
            if (!(*radius > 0.0) || !std::isfinite(*radius))
                throw_error(Error::value("sample_radius must be a positive finite number of pixels, or None"));
            options.sample_radius = *radius;
        }
        // Only checked when given; the range 1 to 30 is checked before the cast to uint32, so a
        // value such as 2^32 + 1 raises rather than wrapping to 1.
        if (a[10]) {
            const auto scales = a.get(10, to_count);
            if (scales < 1 || scales > 30) throw_error(Error::value("sample_scales must be between 1 and 30"));
            options.sample_scales = static_cast<std::uint32_t>(scales);
        }
        // The search result is moved into the returned RansacEllipseResult.
        return new_ransac_result(calibration::ransac_ellipses(points, options));
    });
}

}  // namespace

Ref new_ellipse_fit(const Ellipse& ellipse) { return PyEllipseFit::create(ellipse_fit_type(), ellipse); }

// Accepts EllipseFit and its subclasses through PyObject_TypeCheck, and returns a copy of the
// stored record.
Result<Ellipse> to_ellipse(PyObject* obj) {
    if (!PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(ellipse_fit_type())))
        return fail(cannot_convert(obj, "EllipseFit"));
    return PyEllipseFit::of(obj)->value;
}

// Each element of the sequence goes through to_pair.
Result<std::vector<calibration::Point>> to_points(PyObject* obj) {
    return to_sequence<calibration::Point>(obj, to_pair);
}

PyObject* ellipse_fit_type() {
    return PyEllipseFit::type({
        .name = "builtins.EllipseFit",
        .getset = ellipse_fit_getset,
        .methods = ellipse_fit_methods,
        .repr = PyEllipseFit::repr<ellipse_fit_repr>,
    });
}
// No repr slot is given, unlike EllipseFit.
PyObject* ransac_ellipse_result_type() {
    return PyRansacEllipseResult::type({
        .name = "builtins.RansacEllipseResult",
        .getset = ransac_result_getset,
        .methods = ransac_result_methods,
    });
}

PyMethodDef ransac_ellipses_def = fast_method(ransac_sig, ransac_ellipses,
    "Cluster peaks into ring ellipses by sequential RANSAC.\n\n"
    "Each search fits conics through random 5-point samples of the points not yet taken, keeps the\n"
    "candidate with the most inliers, refits it to them and removes them; ellipses with close centres\n"
    "and nearly equal sizes are then merged.\n\n"
    "# Arguments\n\n"
    "* `points` - sequence of (d1, d2) peak coordinates in pixels\n"
    "* `inlier_threshold` - a point is an inlier if its Sampson distance (pixels) is below this\n"
    "* `min_inliers` - fewest inliers for an ellipse to be accepted\n"
    "* `max_iterations` - random 5-point samples per ellipse search\n"
    "* `max_ellipses` - most ellipses extracted\n"
    "* `max_axis_ratio` - if given, fits more elongated than this (semi_major / semi_minor) are rejected\n"
    "* `dedupe_center_dist` - centre distance (pixels) below which two ellipses may be merged\n"
    "* `dedupe_size_rel` - relative semi-major difference below which two ellipses may be merged\n"
    "* `rng_seed` - seed of the pseudo-random generator (same seed and input, same result)\n"
    "* `sample_radius` - None draws samples from all remaining points; a radius (pixels) draws the\n"
    "  first point from all of them and the other four from those within the radius of it\n"
    "* `sample_scales` - with `sample_radius`, the radius halves over this many successive samples\n\n"
    "# Returns\n\n"
    "A RansacEllipseResult: `ellipses` sorted by semi-major axis, which for a powder pattern follows\n"
    "the ring index k = 0, 1, 2, ..., and `assignments`, the ellipse index of every point or None.\n");

}  // namespace quelvane::python
