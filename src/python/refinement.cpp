// refine(...) and the CalibrationPoints and CalibrationResult classes.
#include "python/refinement.h"

#include <charconv>
#include <cmath>

#include "calibration/refinement.h"
#include "python/calibrant.h"
#include "python/integrator.h"
#include "python/module.h"
#include "python/poni_dict.h"

namespace quelvane::python {

// Formats with std::to_chars in scientific form and no precision, which gives the shortest digits
// that read back to the same double, then rewrites the exponent. NaN and the infinities are
// handled first as fixed words. Example: 1.25e-07 becomes 1.25e-7, 3e+00 becomes 3e0, and -2.5e-10
// keeps its minus, giving -2.5e-10.
std::string shortest_exponential(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    // 64 bytes is well above the longest scientific form of a double.
    if (ec != std::errc{}) fault("number formatting failed");
    // to_chars writes "d.ddde+XX"; drop the plus sign and leading exponent zeros.
    const std::string text(buffer, end);
    const std::size_t e = text.find('e');
    std::string out = text.substr(0, e + 1);
    std::size_t i = e + 1;
    if (text[i] == '+') {
        ++i;
    } else if (text[i] == '-') {
        out += '-';
        ++i;
    }
    while (i + 1 < text.size() && text[i] == '0') ++i;
    out += text.substr(i);
    return out;
}

// Null (argument not given) and None both mean no list and give an empty optional. Only a real
// list is accepted, so a tuple of names is refused. Every item must convert to text, or the whole
// conversion fails.
Result<std::optional<std::vector<std::string>>> to_fix_list(PyObject* obj) {
    if (obj == nullptr || obj == Py_None) return std::optional<std::vector<std::string>>{};
    if (!PyList_Check(obj)) return fail(cannot_convert(obj, "PyList"));
    auto names = to_sequence<std::string>(obj, to_text);
    if (!names) return fail(names.error());
    return std::optional<std::vector<std::string>>(std::move(*names));
}

namespace {

// ---------------------------------------------------------------- CalibrationPoints

struct PyCalibrationPoints {
    PyObject_HEAD
    BorrowFlag borrow;
    // The three vectors run in parallel: index i of d1, d2 and ring describes one point. add,
    // extend and clear each change all three together, so their lengths stay equal.
    std::vector<double> d1;
    std::vector<double> d2;
    // An empty optional marks a point whose ring is left for automatic assignment.
    std::vector<std::optional<std::uint64_t>> ring;
};

PyCalibrationPoints* as_points(PyObject* self) { return reinterpret_cast<PyCalibrationPoints*>(self); }

// Cache slot handed to make_type when the type is requested.
PyObject* points_type_cache = nullptr;

const Signature points_new_sig{"CalibrationPoints", {}};

// tp_alloc only zero-fills the object's memory, so each C++ member is constructed in place with
// placement new before use. The explicit destructor call in points_dealloc is the matching half.
PyObject* points_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return call(points_new_sig, args, kwargs, [&](const Args&) {
        Ref obj = require_new(type->tp_alloc(type, 0));
        auto* self = as_points(obj.get());
        new (&self->borrow) BorrowFlag{};
        new (&self->d1) std::vector<double>();
        new (&self->d2) std::vector<double>();
        new (&self->ring) std::vector<std::optional<std::uint64_t>>();
        return obj;
    });
}

// Runs the C++ destructors, frees the memory through the type's tp_free, then drops the reference
// that an instance of a heap type holds on its type. The type is read first because self is gone
// after tp_free.
void points_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    as_points(self)->~PyCalibrationPoints();
    type->tp_free(self);
    Py_DECREF(type);
}

// None gives an empty optional (automatic ring); any other value goes through to_count.
Result<std::optional<std::uint64_t>> to_ring(PyObject* obj) { return optional_of(obj, to_count); }

const Signature add_sig{"CalibrationPoints.add", {{"d1"}, {"d2"}, Param::none("ring")}};

// The arguments are converted before the points are borrowed for writing.
PyObject* points_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(add_sig, args, nargs, kwnames, [&](const Args& a) {
        const double d1 = a.get(0, to_double);
        const double d2 = a.get(1, to_double);
        const auto ring = a.get(2, to_ring);
        // The borrow lasts until the lambda returns and covers all three appends.
        WriteBorrow write(as_points(self)->borrow);
        auto* p = as_points(self);
        p->d1.push_back(d1);
        p->d2.push_back(d2);
        p->ring.push_back(ring);
        return py_none();
    });
}

const Signature extend_sig{"CalibrationPoints.extend", {{"d1"}, {"d2"}, {"ring"}}};

PyObject* points_extend(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(extend_sig, args, nargs, kwnames, [&](const Args& a) {
        const auto d1 = a.get(0, sequence_of<double>(to_double));
        const auto d2 = a.get(1, sequence_of<double>(to_double));
        const auto ring = a.get(2, sequence_of<std::optional<std::uint64_t>>(to_ring));
        // The lengths are compared before the write borrow is taken and before anything is
        // appended, so a mismatch leaves the points unchanged.
        if (d1.size() != d2.size() || d1.size() != ring.size())
            throw_error(Error::value("d1, d2, and ring lists must have the same length"));
        WriteBorrow write(as_points(self)->borrow);
        auto* p = as_points(self);
        p->d1.insert(p->d1.end(), d1.begin(), d1.end());
        p->d2.insert(p->d2.end(), d2.begin(), d2.end());
        p->ring.insert(p->ring.end(), ring.begin(), ring.end());
        return py_none();
    });
}

PyObject* points_clear(PyObject* self, PyObject*) {
    // call_method takes a write borrow around the lambda, as add and extend take theirs.
    return call_method<PyCalibrationPoints, WriteBorrow>(self, [](PyCalibrationPoints& p) {
        p.d1.clear();
        p.d2.clear();
        p.ring.clear();
        return py_none();
    });
}

// Length slots must return -1, with an exception set, on failure. A null from guarded is treated
// as failure and passed on as -1. On success, the None that guarded returns carries no data and is
// released at once.
Py_ssize_t points_len(PyObject* self) {
    Py_ssize_t n = -1;
    PyObject* r = guarded([&]() -> PyObject* {
        ReadBorrow read(as_points(self)->borrow);
        // d1's size is the point count, because d2 and ring are kept the same length.
        n = static_cast<Py_ssize_t>(as_points(self)->d1.size());
        Py_RETURN_NONE;
    });
    if (r == nullptr) return -1;
    Py_DECREF(r);
    return n;
}

PyMethodDef points_methods[] = {
    fast_method(add_sig, points_add,
     "Append one control point.\n\n"
     "* `d1`, `d2` - pixel coordinates (row, column); sub-pixel values allowed\n"
     "* `ring` - calibrant ring index, or `None` for automatic assignment"),
    fast_method(extend_sig, points_extend,
     "Append from parallel arrays.\n\n"
     "`d1` and `d2` are sequences of pixel coordinates, `ring` a sequence of ring indices or\n"
     "`None`; all three must have the same length, otherwise nothing is appended."),
    {"clear", points_clear, METH_NOARGS, "clear($self)\n--\n\nRemove all points."},
    {nullptr, nullptr, 0, nullptr},
};

// The same function fills both length slots, so len() works through either protocol.
PyType_Slot points_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(points_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(points_dealloc)},
    {Py_tp_methods, points_methods},
    {Py_sq_length, reinterpret_cast<void*>(points_len)},
    {Py_mp_length, reinterpret_cast<void*>(points_len)},
    {Py_tp_doc, const_cast<char*>(signature_doc(points_new_sig, nullptr,
                                  "Control points on calibrant rings: pixel positions (row, column) with the\n"
                                  "ring index each lies on, or `None` to assign it automatically."))},
    {0, nullptr},
};

// An immutable type without Py_TPFLAGS_BASETYPE: Python code cannot subclass it or set attributes
// on the type.
PyType_Spec points_spec = {
    .name = "builtins.CalibrationPoints",
    .basicsize = sizeof(PyCalibrationPoints),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = points_slots,
};

// ---------------------------------------------------------------- CalibrationResult

using PyCalibrationResult = ValueObject<RefineResult>;

// Example: n_iter 12, chi2 3.2e-08 and rms_rad 1.5e-05 give CalibrationResult(n_iter=12,
// chi2=3.2e-8, rms_rad=1.5e-5).
Ref result_repr(const RefineResult& r) {
    return py_str("CalibrationResult(n_iter=" + std::to_string(r.n_iter) + ", chi2=" + shortest_exponential(r.chi2) +
                  ", rms_rad=" + shortest_exponential(r.rms_rad) + ")");
}

// A new dict is built from the record on each read, so changing it does not touch the result.
Ref result_poni(const RefineResult& r) { return poni_to_dict(r.poni); }

PyGetSetDef result_getset[] = {
    {"n_iter", PyCalibrationResult::member<&RefineResult::n_iter>, nullptr, "Levenberg-Marquardt iterations run.",
     nullptr},
    {"chi2", PyCalibrationResult::member<&RefineResult::chi2>, nullptr,
     "Sum of squared 2θ residuals (rad²) over the valid points, unweighted.", nullptr},
    {"rms_rad", PyCalibrationResult::member<&RefineResult::rms_rad>, nullptr,
     "Root-mean-square 2θ residual (rad) over the valid points.", nullptr},
    {"assignments", PyCalibrationResult::member<&RefineResult::assignments>, nullptr,
     "Ring index per point as used in the final evaluation, or None.", nullptr},
    {"inliers", PyCalibrationResult::member<&RefineResult::inliers>, nullptr, "Per point: True if its final weight is positive.",
     nullptr},
    {"poni", PyCalibrationResult::get<result_poni>, nullptr, "Refined geometry as a PONI dictionary.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The record is moved into the new Python object rather than copied.
Ref new_calibration_result(RefineResult result) {
    return PyCalibrationResult::create(calibration_result_type(), std::move(result));
}

// ---------------------------------------------------------------- refine

constexpr const char* kLossUsage = "{type:'huber', c:1e-3}";

// The loss setting: None, a name, or a dict with a type and (for huber) c.
void apply_loss(PyObject* loss, RefineOptions& options) {
    // Absent or None leaves the RefineOptions defaults untouched.
    if (loss == nullptr || loss == Py_None) return;
    if (PyUnicode_Check(loss)) {
        const std::string name = lowered_str(loss);
        // The string form accepts three names for least squares. 'huber' uses c = 1e-3 rad, the
        // same value as the dict example in kLossUsage.
        if (name == "l2" || name == "lsq" || name == "least_squares") {
            options.loss = LossKind::L2;
        } else if (name == "huber") {
            options.loss = LossKind::Huber;
            options.huber_c = 1e-3;
        } else {
            throw_error(Error::value("unknown loss '" + name + "'; use 'l2' or 'huber' or a dict like " + kLossUsage));
        }
        return;
    }
    if (PyDict_Check(loss)) {
        // PyDict_GetItemWithError returns a borrowed value and separates a missing key (null, no
        // error) from a failed lookup (null with an error set). A failed lookup is rethrown as the
        // pending Python error.
        PyObject* type = PyDict_GetItemWithError(loss, Ref(py_str("type")).get());
        if (type == nullptr) {
            if (PyErr_Occurred()) throw PyErrorPending{};
            throw_error(Error::value("loss dict needs a 'type' key"));
        }
        // Called only for its check: a type value that is not text raises here before lowered_str
        // sees it.
        unwrap(to_text(type));
        const std::string name = lowered_str(type);
        if (name == "huber") {
            // In the dict form c has no default: a huber dict without c is refused, unlike the
            // plain 'huber' string.
            PyObject* c = PyDict_GetItemWithError(loss, Ref(py_str("c")).get());
            if (c == nullptr) {
                if (PyErr_Occurred()) throw PyErrorPending{};
                throw_error(Error::value("huber loss needs 'c' (rad)"));
            }
            options.loss = LossKind::Huber;
            options.huber_c = unwrap(to_double(c));
            // A zero, negative or NaN threshold weighs every residual as an outlier.
            if (!(options.huber_c > 0.0 && std::isfinite(options.huber_c)))
                throw_error(Error::value("huber loss 'c' must be positive and finite (rad)"));
        } else if (name == "l2") {
            options.loss = LossKind::L2;
        } else {
            throw_error(Error::value("unknown loss type '" + name + "'"));
        }
        return;
    }
    throw_error(Error::value(std::string("loss must be a string or a dict like ") + kLossUsage));
}

// The starting geometry: a PONI dict, or the current record of an Integrator.
Poni start_poni(PyObject* start) {
    // For an Integrator, the owning-thread check comes first. The read borrow is then held while
    // the record is copied into the returned Poni.
    if (is_integrator(start)) {
        PyIntegrator* integrator = as_integrator(start);
        integrator->check_thread();
        ReadBorrow read(integrator->borrow);
        return integrator->core->poni();
    }
    // A dict goes through poni_from_dict, which ignores unknown keys and leaves absent ones at
    // their defaults.
    if (PyDict_Check(start)) return unwrap(poni_from_dict(start));
    throw_error(Error::value("start must be a quelvane.Integrator or a PONI dict"));
}

// A start or a control point that is not finite gives not-a-number residuals,
// which no step can lower: the refinement would end on its damping limit and
// return the start with a not-a-number rms as if it had converged. Both are
// refused instead. (The wavelength has the engine's own check.)
void require_finite_inputs(const Poni& poni, const PyCalibrationPoints& points) {
    // Example: a start dict with 'rot1': float('nan') raises "start geometry has a non-finite
    // rot1".
    const std::pair<const char*, double> start[] = {
        {"pixel1", poni.pixel1}, {"pixel2", poni.pixel2}, {"distance", poni.distance},
        {"poni1", poni.poni1},   {"poni2", poni.poni2},   {"rot1", poni.rot1},
        {"rot2", poni.rot2},     {"rot3", poni.rot3},
    };
    for (const auto& [name, value] : start) {
        if (!std::isfinite(value)) throw_error(Error::value(std::string("start geometry has a non-finite ") + name));
    }
    // d2 is indexed with d1's bound, which relies on the equal lengths that add, extend and clear
    // keep.
    for (std::size_t i = 0; i < points.d1.size(); ++i) {
        if (!std::isfinite(points.d1[i]) || !std::isfinite(points.d2[i]))
            throw_error(Error::value("point " + std::to_string(i) + " has a non-finite position"));
    }
}

template <class T>
Result<T*> to_instance(PyObject* obj, PyObject* type, const char* name) {
    // PyObject_TypeCheck also accepts subtypes. The type passed in is the object that
    // calibration_points_type returns.
    if (PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type)) == 0)
        return fail(cannot_convert(obj, name));
    return reinterpret_cast<T*>(obj);
}

// Defaults for the optional parameters are read from a default RefineOptions, so the signature and
// the engine share one value. tol also carries the text shown for its default.
const Signature refine_sig{"refine",
                           {{"start"},
                            {"points"},
                            {"calibrant"},
                            Param::none("fix"),
                            Param::none("loss"),
                            Param::flag("auto_assign", RefineOptions{}.auto_assign),
                            Param::number("assign_tol", RefineOptions{}.assign_tol),
                            Param::count("max_iter", RefineOptions{}.max_iter),
                            Param::number("tol", RefineOptions{}.tol, "1e-9")}};

// Every argument is converted before any geometry is read. start and loss are kept as raw objects
// because each may take several forms, which start_poni and apply_loss sort out.
PyObject* refine(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(refine_sig, args, nargs, kwnames, [](const Args& a) {
        PyObject* start = a[0];
        auto* points = a.get(1, [](PyObject* obj) {
            return to_instance<PyCalibrationPoints>(obj, calibration_points_type(), "CalibrationPoints");
        });
        const Calibrant* calibrant = a.get(2, to_calibrant);
        const auto fix = a.get(3, to_fix_list);
        PyObject* loss = a[4];
        RefineOptions options;
        // update presumably overwrites each option only when that argument was given, leaving the
        // RefineOptions default otherwise.
        a.update(5, options.auto_assign);
        a.update(6, options.assign_tol);
        a.update(7, options.max_iter);
        a.update(8, options.tol);

        // The order is start, then fix, then loss, so errors come in that order. All three run
        // before the points are borrowed.
        const Poni poni = start_poni(start);
        options.free = unwrap(free_mask_from_fix(fix));
        apply_loss(loss, options);

        // The read borrow is held from the finite check through refine_geometry, so the vectors
        // that were checked are the ones refined.
        ReadBorrow read_points(points->borrow);
        require_finite_inputs(poni, *points);
        auto refined = refine_geometry(poni, points->d1, points->d2, points->ring, calibrant->d_spacings, options);
        // unwrap turns a failed refinement into a Python exception; a successful record is moved
        // into a new CalibrationResult.
        return new_calibration_result(unwrap(std::move(refined)));
    });
}

}  // namespace

// The type is made from points_spec, with points_type_cache given to make_type.
PyObject* calibration_points_type() { return make_type(points_spec, points_type_cache); }
PyObject* calibration_result_type() {
    return PyCalibrationResult::type({
        .name = "builtins.CalibrationResult",
        .getset = result_getset,
        .repr = PyCalibrationResult::repr<result_repr>,
    });
}

PyMethodDef refine_def = fast_method(refine_sig, refine,
    "Refine a detector geometry against control points with Levenberg-Marquardt.\n\n"
    "# Arguments\n\n"
    "* `start` - an `Integrator` (its current geometry is copied) or a PONI dict\n"
    "* `points` - `CalibrationPoints` on calibrant rings\n"
    "* `calibrant` - the `Calibrant` whose rings the points lie on\n"
    "* `fix` - parameter names to hold fixed; defaults to `['wavelength']`. Valid names:\n"
    "  distance (dist), poni1, poni2, rot1, rot2, rot3, wavelength (wl); `[]` frees all\n"
    "* `loss` - `'l2'` (default), `'huber'`, or a dict like `{'type': 'huber', 'c': 1e-3}`\n"
    "  with c in radians\n"
    "* `auto_assign` - assign points without a ring to the nearest predicted ring at\n"
    "  each iteration\n"
    "* `assign_tol` - largest distance (rad of 2θ) accepted by automatic assignment\n"
    "* `max_iter` - Levenberg-Marquardt iterations\n"
    "* `tol` - relative cost tolerance for convergence\n\n"
    "# Returns\n\nA `CalibrationResult` with the refined `poni` dict, `n_iter`, `chi2`, `rms_rad`,\n"
    "`assignments` and `inliers`.\n");

}  // namespace quelvane::python
