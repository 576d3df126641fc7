// The Integrator class: construction, single-image integration and settings.
#include "python/integrator.h"

#include <atomic>
#include <cmath>
#include <new>
#include <span>
#include <string>
#include <utility>

#include "frame/frame.h"
#include "python/integrator_corrections.h"
#include "frame/image.h"
#include "python/integrator_docs.h"
#include "python/detector.h"
#include "python/integrator_robust.h"
#include "python/module.h"
#include "python/numpy_api.h"
#include "python/poni_dict.h"
#include "python/results.h"

namespace quelvane::python {
namespace {

// Raised by require_sole_holder whenever another holder of the core exists.
constexpr const char* kInUse = "Integrator is in use by a batch operation";

// An unchecked cast: valid only for objects of the Integrator type, which holds for methods called
// through the type's own table.
PyIntegrator* self_of(PyObject* self) { return reinterpret_cast<PyIntegrator*>(self); }

// Full Unicode lower-casing through str.lower(), as names are matched.
Result<std::string> lowered_text(PyObject* obj) {
    // str.lower is called on the object itself, so the lowering is Python's full Unicode one
    // rather than a byte-wise one on the UTF-8 text; the result still has to pass to_text.
    Ref lowered = require_new(PyObject_CallMethod(obj, "lower", nullptr));
    return to_text(lowered.get());
}

// An absent name stays absent, so the parse functions below receive an empty optional rather than
// an empty string.
std::optional<std::string> lowered(const std::optional<Ref>& name) {
    if (!name) return std::nullopt;
    return unwrap(lowered_text(name->get()));
}

// Checks that the object converts to text, but keeps the Python object itself as a new Ref, so it
// can be lowered later through str.lower.
Result<Ref> to_text_object(PyObject* obj) {
    auto text = to_text(obj);
    if (!text) return fail(text.error());
    return Ref::borrow(obj);
}

// The view points into s, so s must outlive it; in parse_method and parse_unit the lowered string
// lives until the parse call returns.
std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return std::string_view(*s);
}

// n_ss goes to the parser with the method name, so both are checked together.
IntegrationMethod parse_method(const std::optional<Ref>& name, std::optional<std::uint64_t> n_ss) {
    const auto text = lowered(name);
    return unwrap(parse_integration_method(view_of(text), n_ss));
}

RadialUnit parse_unit(const std::optional<Ref>& name) {
    const auto text = lowered(name);
    return unwrap(parse_radial_unit(view_of(text)));
}

// The Python object holds one reference to the core; a count above 1 means another holder, such as
// a batch operation, still uses it, and the setter is refused.
void require_sole_holder(const PyIntegrator* self) {
    if (self->core.use_count() != 1) throw_error(Error::value(kInUse));
    // use_count() is a relaxed read. The last other holder (a stream thread
    // that ended in the background) let go with a releasing decrement; this
    // fence orders its last reads of the settings before the setter's writes.
    std::atomic_thread_fence(std::memory_order_acquire);
}

// ---------------------------------------------------------------- construction

// The settings arguments shared by the constructor and from_poni_dict, after
// the geometry argument (slots 1..5).
struct Settings {
    // Names are kept as Python objects, not strings, so lowering and parsing happen in
    // create_integrator; an empty optional means the argument was not given.
    std::optional<Ref> method;
    std::optional<double> polarization_factor;
    std::optional<std::uint64_t> n_ss;
    std::optional<Ref> unit;
    std::optional<std::pair<double, double>> radial_range;
};

// Slots 1 to 5 have the same order in new_sig and from_dict_sig, so one conversion serves both;
// each conversion is wrapped by arg with the parameter's name.
Settings convert_settings(const Args& a) {
    Settings s;
    s.method = arg("method", optional_of(a[1], to_text_object));
    s.polarization_factor = arg("polarization_factor", optional_of(a[2], to_double));
    s.n_ss = arg("n_ss", optional_of(a[3], to_count));
    s.unit = arg("unit", optional_of(a[4], to_text_object));
    s.radial_range = arg("radial_range", optional_of(a[5], to_pair));
    return s;
}

Ref create_integrator(PyTypeObject* type, Poni poni, const Settings& s) {
    // Method and unit are parsed before anything is allocated, so an unknown name raises without
    // creating a core or an object.
    const IntegrationMethod method = parse_method(s.method, s.n_ss);
    const RadialUnit unit = parse_unit(s.unit);
    auto core = std::make_shared<IntegratorCore>(std::move(poni), method, unit);
    // Nothing is validated here: out-of-range factors and inverted ranges are
    // the engine's business.
    if (s.polarization_factor) core->set_polarization_factor(s.polarization_factor);
    if (s.radial_range) core->set_radial_range(s.radial_range);

    // tp_alloc runs no C++ constructors, so the three members are built in place with placement
    // new; integrator_dealloc runs the matching destructors. If the allocation fails, require
    // raises and the local core is released as usual.
    auto* self = reinterpret_cast<PyIntegrator*>(require(type->tp_alloc(type, 0)));
    new (&self->core) std::shared_ptr<IntegratorCore>(std::move(core));
    new (&self->borrow) BorrowFlag{};
    new (&self->binding) ThreadBinding{};
    // Steals the new reference that tp_alloc returned.
    return Ref::steal(reinterpret_cast<PyObject*>(self));
}

// Only poni_path is required; the five settings are optional and match Settings slot by slot.
const Signature new_sig{"Integrator.__new__",
                        {{"poni_path"},
                         {"method", true},
                         {"polarization_factor", true},
                         {"n_ss", true},
                         {"unit", true},
                         {"radial_range", true}}};

PyObject* integrator_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        Args a = bind(new_sig, args, kwargs);
        // All arguments are converted before the file is read, so an argument error is reported
        // without touching the file.
        const std::string path = arg("poni_path", to_path(a[0]));
        const Settings s = convert_settings(a);
        auto poni = read_poni_file(path);
        // A read failure becomes a ValueError whose text starts with "Failed to load PONI: ".
        if (!poni) throw_error(Error::value("Failed to load PONI: " + poni.error().text));
        return create_integrator(type, std::move(*poni), s).release();
    });
}

const Signature from_dict_sig{"Integrator.from_poni_dict",
                              {{"poni_dict"},
                               {"method", true},
                               {"polarization_factor", true},
                               {"n_ss", true},
                               {"unit", true},
                               {"radial_range", true}}};

// cls is used as the type to allocate, so the object is made for the class the method was called
// on.
PyObject* integrator_from_poni_dict(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        Args a = bind(from_dict_sig, args, nargs, kwnames);
        PyObject* dict = arg("poni_dict", to_dict(a[0]));
        const Settings s = convert_settings(a);
        // The dict is turned into a geometry only after the settings are converted; a failure
        // raises through unwrap.
        Poni poni = unwrap(poni_from_dict(dict));
        return create_integrator(reinterpret_cast<PyTypeObject*>(cls), std::move(poni), s).release();
    });
}

void integrator_dealloc(PyObject* obj) {
    // The type is read first, because after tp_free the object's memory can no longer be used;
    // instances of a heap type hold a reference to it, released last by Py_DECREF.
    PyTypeObject* type = Py_TYPE(obj);
    auto* self = self_of(obj);
    // Explicit destructor calls, one for each placement new in create_integrator.
    self->core.~shared_ptr();
    self->borrow.~BorrowFlag();
    self->binding.~ThreadBinding();
    type->tp_free(obj);
    Py_DECREF(type);
}

// ---------------------------------------------------------------- images

// An image ready for the core: a loaded frame, a borrowed array view or a
// converted copy of the caller's array (held by `owner`).
struct Image {
    // Filled only when the image came from a path; data then points into its buffer.
    Frame frame;
    // The pixels, rows × cols values, whichever source they came from.
    std::span<const double> data;
    std::size_t rows = 0, cols = 0;
    // Keeps the converted or viewed array alive for as long as data points into it.
    Ref owner;
};

Image obtain_image(const ImageInput& input) {
    Image image;
    if (input.is_path()) {
        auto loaded = load_image_into(image.frame, input.path());
        // Load errors are raised with the path named by load_failure.
        if (!loaded) throw_error(load_failure(input.path(), loaded.error()));
        image.data = image.frame.data;
        image.rows = image.frame.d1;
        image.cols = image.frame.d2;
    } else {
        // An array goes through image_values, whose owner reference is moved into the Image so the
        // buffer the span views stays alive.
        ImageArray view = unwrap(image_values(input.array()));
        image.data = std::span<const double>(view.data, view.rows * view.cols);
        image.rows = view.rows;
        image.cols = view.cols;
        image.owner = std::move(view.owner);
    }
    // Both sources are checked the same way: a 0 × 512 image is refused before any integration
    // runs.
    if (image.rows == 0 || image.cols == 0) throw_error(Error::value(no_pixels_text(image.rows, image.cols)));
    return image;
}

// ---------------------------------------------------------------- integration

const Signature integrate1d_sig{
    "Integrator.integrate1d",
    {{"image"},
     {"n_points"},
     {"errors", true},
     {"azimuthal_std", true, true},
     {"normalization_factor", true, true},
     {"error_model", true, true},
     {"azimuthal_range", true, true}}};

// Order: arguments bound, thread checked, read borrow taken for the rest of the call, then every
// argument converted before any value is checked.
PyObject* integrator_integrate1d(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        Args a = bind(integrate1d_sig, args, nargs, kwnames);
        PyIntegrator* self = self_of(obj);
        self->check_thread();
        ReadBorrow borrow(self->borrow);
        const ImageInput input = arg("image", to_image_input(a[0]));
        const std::uint64_t n_points = arg("n_points", to_count(a[1]));
        // errors and azimuthal_std are false when not given.
        const bool errors = a[2] ? arg("errors", to_flag(a[2])) : false;
        const bool spread = a[3] ? arg("azimuthal_std", to_flag(a[3])) : false;
        // Slots 4 to 6 (normalization_factor, error_model, azimuthal_range) go into the call
        // options; integrate2d passes nullptr for the third, as it reads its own azimuthal_range.
        const CallOptions options = call_options(a[4], a[5], a[6], true);
        // Checked after all conversions, so a type error in a later argument is reported before a
        // zero n_points.
        if (n_points == 0) throw_error(Error::value("n_points must be positive"));

        IntegratorCore& core = *self->core;
        // The core is checked before the image is obtained, so no file is read for an integrator
        // that cannot integrate; the mask and corrections are then checked against the image's
        // shape.
        unwrap(core.check_integrable());
        const Image image = obtain_image(input);
        unwrap(core.check_mask_for(image.rows, image.cols));
        check_correction_shapes(core, image.rows, image.cols, options);
        // Any non-plain option takes the general path; otherwise azimuthal_std picks the spread
        // path (which still gets errors), then errors the variance path, else the plain one. E.g.
        // errors=True with azimuthal_std=False and plain options uses
        // integrate1d_with_variance_from_slice.
        Profile1d profile =
            !options.plain() ? core.integrate1d_with(image.data, image.rows, image.cols, n_points, errors, spread, options)
            : spread ? core.integrate1d_with_spread(image.data, image.rows, image.cols, n_points, errors)
            : errors ? core.integrate1d_with_variance_from_slice(image.data, image.rows, image.cols, n_points)
                     : core.integrate1d_from_slice(image.data, image.rows, image.cols, n_points);
        return make_integration_result_1d(std::move(profile)).release();
    });
}

const Signature integrate2d_sig{
    "Integrator.integrate2d",
    {{"image"},
     {"n_radial"},
     {"n_azimuthal"},
     {"errors", true},
     {"azimuthal_range", true},
     {"normalization_factor", true, true},
     {"error_model", true, true}}};

PyObject* integrator_integrate2d(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        Args a = bind(integrate2d_sig, args, nargs, kwnames);
        PyIntegrator* self = self_of(obj);
        self->check_thread();
        ReadBorrow borrow(self->borrow);
        const ImageInput input = arg("image", to_image_input(a[0]));
        const std::uint64_t n_radial = arg("n_radial", to_count(a[1]));
        const std::uint64_t n_azimuthal = arg("n_azimuthal", to_count(a[2]));
        const bool errors = a[3] ? arg("errors", to_flag(a[3])) : false;
        const auto range = arg("azimuthal_range", optional_of(a[4], to_pair));
        // nullptr in the third slot: integrate2d takes azimuthal_range itself, at slot 4, to build
        // an AzimuthalPair.
        const CallOptions options = call_options(a[5], a[6], nullptr, true);
        // The counts and the range are validated before the core checks and the image load.
        unwrap(check_counts_2d(n_radial, n_azimuthal));
        std::optional<AzimuthalPair> pair;
        if (range) pair = unwrap(azimuthal_pair_from_range(*range, n_azimuthal));

        IntegratorCore& core = *self->core;
        unwrap(core.check_integrable());
        const Image image = obtain_image(input);
        unwrap(core.check_mask_for(image.rows, image.cols));
        check_correction_shapes(core, image.rows, image.cols, options);
        const auto d = image.data;
        const auto r = image.rows, c = image.cols;
        Profile2d profile;
        // Same choice as integrate1d: non-plain options go to integrate2d_with, which gets the
        // pair if there is one; otherwise the range and the errors flag pick one of four slice
        // functions.
        if (!options.plain()) {
            profile = core.integrate2d_with(d, r, c, n_radial, n_azimuthal, pair, errors, options);
        } else if (pair) {
            profile = errors ? core.integrate2d_with_variance_and_range_from_slice(d, r, c, n_radial, n_azimuthal, *pair)
                             : core.integrate2d_with_range_from_slice(d, r, c, n_radial, n_azimuthal, *pair);
        } else {
            profile = errors ? core.integrate2d_with_variance_from_slice(d, r, c, n_radial, n_azimuthal)
                             : core.integrate2d_from_slice(d, r, c, n_radial, n_azimuthal);
        }
        // Both counts go along with the profile to the result.
        return make_integration_result_2d(std::move(profile), n_radial, n_azimuthal).release();
    });
}

// ---------------------------------------------------------------- settings

const Signature set_method_sig{"Integrator.set_method", {{"method"}, {"n_ss", true}}};

PyObject* integrator_set_method(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        Args a = bind(set_method_sig, args, nargs, kwnames);
        PyIntegrator* self = self_of(obj);
        self->check_thread();
        // Setters take a WriteBorrow where the integration methods take a ReadBorrow, each held to
        // the end of the call.
        WriteBorrow borrow(self->borrow);
        const Ref method = arg("method", to_text_object(a[0]));
        const auto n_ss = arg("n_ss", optional_of(a[1], to_count));
        // Checked after the arguments are converted and before anything changes, so a refusal
        // leaves the settings as they were.
        require_sole_holder(self);
        // The name is parsed only after the holder check; an unknown name raises before
        // set_method, leaving the method unchanged.
        self->core->set_method(parse_method(std::optional<Ref>(method), n_ss));
        Py_RETURN_NONE;
    });
}

const Signature set_polarization_sig{"Integrator.set_polarization_factor", {{"polarization_factor"}}};

PyObject* integrator_set_polarization_factor(PyObject* obj, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        Args a = bind(set_polarization_sig, args, nargs, kwnames);
        PyIntegrator* self = self_of(obj);
        self->check_thread();
        WriteBorrow borrow(self->borrow);
        // The factor reaches the core as an optional, as in create_integrator.
        const auto factor = arg("polarization_factor", optional_of(a[0], to_double));
        require_sole_holder(self);
        self->core->set_polarization_factor(factor);
        Py_RETURN_NONE;
    });
}

const Signature set_unit_sig{"Integrator.set_unit", {{"unit"}}};

PyObject* integrator_set_unit(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        Args a = bind(set_unit_sig, args, nargs, kwnames);
        PyIntegrator* self = self_of(obj);
        self->check_thread();
        WriteBorrow borrow(self->borrow);
        const Ref unit = arg("unit", to_text_object(a[0]));
        require_sole_holder(self);
        const RadialUnit parsed = parse_unit(std::optional<Ref>(unit));
        // Once angles exist a q unit needs a positive wavelength now (without
        // them the unit is stored, and the integration refuses it): refused
        // before anything changes.
        const bool q_unit = parsed == RadialUnit::QInvAngstrom || parsed == RadialUnit::QInvNanometre;
        // Refused only when the unit changes to a q unit, the wavelength is not positive (NaN
        // included) and the two-theta array has been built; setting the unit already in use passes
        // this check.
        if (q_unit && parsed != self->core->unit() && !(self->core->poni().wavelength > 0.0) &&
            self->core->geometry_snapshot().two_theta)
            throw_error(Error::value("Wavelength must be positive for q conversion"));
        self->core->set_unit(parsed);
        Py_RETURN_NONE;
    });
}

PyObject* integrator_get_unit(PyObject* obj, PyObject*) {
    return guarded([&]() -> PyObject* {
        PyIntegrator* self = self_of(obj);
        self->check_thread();
        ReadBorrow borrow(self->borrow);
        return py_str(unit_name(self->core->unit())).release();
    });
}

// ---------------------------------------------------------------- masks

const Signature set_mask_sig{"Integrator.set_mask", {{"mask"}}};

PyObject* integrator_set_mask(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        Args a = bind(set_mask_sig, args, nargs, kwnames);
        PyIntegrator* self = self_of(obj);
        self->check_thread();
        WriteBorrow borrow(self->borrow);
        // The mask is converted before the holder check, so a conversion error is reported even
        // while a batch holds the core.
        auto input = arg("mask", optional_of(a[0], to_mask_input));
        require_sole_holder(self);
        // An empty optional from the argument clears the mask just as clear_mask does.
        if (!input) {
            self->core->clear_mask();
            Py_RETURN_NONE;
        }
        // Every failure below leaves the stored mask as it was.
        switch (input->kind) {
            // A path is read as a TIFF mask file; an array's bytes are moved, not copied, into
            // mask_from_bytes with its rows and cols.
            case MaskInput::Kind::Path: self->core->set_mask(unwrap(load_mask_tiff(input->path))); break;
            case MaskInput::Kind::Array:
                self->core->set_mask(unwrap(mask_from_bytes(std::move(input->bytes), input->rows, input->cols)));
                break;
        }
        Py_RETURN_NONE;
    });
}

PyObject* integrator_clear_mask(PyObject* obj, PyObject*) {
    return guarded([&]() -> PyObject* {
        PyIntegrator* self = self_of(obj);
        self->check_thread();
        WriteBorrow borrow(self->borrow);
        // Same holder check as the other setters, so clearing is refused while another holder of
        // the core exists.
        require_sole_holder(self);
        self->core->clear_mask();
        Py_RETURN_NONE;
    });
}

// ---------------------------------------------------------------- test hooks

Ref shared_list(const SharedArray& values) { return values ? py_list(*values) : py_none(); }

const Signature geometry_arrays_sig{"Integrator._geometry_arrays", {{"rows"}, {"cols"}}};

// Per-pixel arrays for a shape, as an integration would build them.
PyObject* integrator_geometry_arrays(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        Args a = bind(geometry_arrays_sig, args, nargs, kwnames);
        PyIntegrator* self = self_of(obj);
        self->check_thread();
        ReadBorrow borrow(self->borrow);
        const auto rows = arg("rows", to_count(a[0]));
        const auto cols = arg("cols", to_count(a[1]));
        // The snapshot for this shape comes from the core; any of its arrays that is empty becomes
        // None through shared_list.
        const GeometrySnapshot g = self->core->ensure_geometry(rows, cols);
        Ref dict = require_new(PyDict_New());
        // Name and array pairs, so the six dict entries are filled by one loop.
        const std::pair<const char*, const SharedArray*> members[] = {
            {"two_theta", &g.two_theta},       {"radial", &g.radial},
            {"chi", &g.chi},                   {"solid_angle", &g.solid_angle},
            {"polarization", &g.polarization}, {"correction", &g.correction},
        };
        for (const auto& [name, values] : members)
            require(PyDict_SetItemString(dict.get(), name, shared_list(*values).get()));
        // For a 2 × 3 shape the None stored by the loop is replaced by a list of six 1.0 values.
        if (!g.polarization)  // no factor: every polarization value is 1.0
            require(PyDict_SetItemString(dict.get(), "polarization",
                                         py_list(std::vector<double>(rows * cols, 1.0)).get()));
        return dict.release();
    });
}

// Geometry and table build counters.
PyObject* integrator_build_counts(PyObject* obj, PyObject*) {
    // Returns the core's geometry, lut_1d and lut_2d build counters as a dict of ints, read under
    // a ReadBorrow.
    return guarded([&]() -> PyObject* {
        PyIntegrator* self = self_of(obj);
        self->check_thread();
        ReadBorrow borrow(self->borrow);
        const auto counts = self->core->build_counts();
        Ref dict = require_new(PyDict_New());
        require(PyDict_SetItemString(dict.get(), "geometry", py_int(counts.geometry).get()));
        require(PyDict_SetItemString(dict.get(), "lut_1d", py_int(counts.lut_1d).get()));
        require(PyDict_SetItemString(dict.get(), "lut_2d", py_int(counts.lut_2d).get()));
        return dict.release();
    });
}

const Signature lut_1d_sig{"Integrator._lut_1d", {{"rows"}, {"cols"}, {"n_points"}}};

// The 1-D table of the current settings for a shape:
// (row_ptr, col, weights or None, min, width).
PyObject* integrator_lut_1d(PyObject* obj, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        Args a = bind(lut_1d_sig, args, nargs, kwnames);
        PyIntegrator* self = self_of(obj);
        self->check_thread();
        ReadBorrow borrow(self->borrow);
        const auto rows = arg("rows", to_count(a[0]));
        const auto cols = arg("cols", to_count(a[1]));
        const auto n_points = arg("n_points", to_count(a[2]));
        // Checked before the key, so zero points is refused whatever the method.
        if (n_points == 0) throw_error(Error::value("n_points must be positive"));
        IntegratorCore& core = *self->core;
        const auto key = core.lut_1d_key(n_points);
        // An empty key means the current method builds no table, which the error names as the
        // histogram method.
        if (!key) throw_error(Error::value("the histogram method has no lookup table"));
        const GeometrySnapshot g = core.ensure_geometry(rows, cols);
        // Built afresh: the cached table is kept pixel-major only.
        const CsrLut lut = build_lut_1d(core.poni(), *key, g);
        // Index arrays are copied into doubles so py_list can be used; every index up to 2^53
        // converts exactly, e.g. 12345 becomes 12345.0.
        const std::vector<double> row_ptr(lut.row_ptr.begin(), lut.row_ptr.end());
        const std::vector<double> col(lut.col.begin(), lut.col.end());
        Ref weights = lut.weights ? py_list(*lut.weights) : py_none();
        // "N" in the format takes over each released reference, so the three objects are not
        // released twice; min and width go in as floats.
        return require(Py_BuildValue("(NNNdd)", py_list(row_ptr).release(), py_list(col).release(),
                                     weights.release(), lut.min, lut.width));
    });
}

// A new dict on every access, so changing it does not change the integrator.
PyObject* integrator_get_poni(PyObject* obj, void*) {
    return guarded([&]() -> PyObject* {
        PyIntegrator* self = self_of(obj);
        self->check_thread();
        ReadBorrow borrow(self->borrow);
        return poni_to_dict(self->core->poni()).release();
    });
}

PyGetSetDef integrator_getset[] = {
    {"poni", integrator_get_poni, nullptr,
     "The geometry this integrator integrates with, as a new PONI dict (pixel1, pixel2, distance,\n"
     "poni1, poni2, rot1, rot2, rot3, wavelength; metres and radians). Read-only.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------- type

template <class F>
PyCFunction fastcall(F* f) {
    // The cast through void (*)() avoids a direct cast between unrelated function types; the
    // METH_FASTCALL | METH_KEYWORDS flags of each entry tell Python the real signature.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// from_poni_dict and from_detector are class methods and get the class as their first argument;
// the last three entries are test hooks.
PyMethodDef integrator_methods[] = {
    {"from_poni_dict", fastcall(integrator_from_poni_dict), METH_CLASS | METH_FASTCALL | METH_KEYWORDS,
     docs::from_poni_dict},
    {"from_detector", fastcall(integrator_from_detector), METH_CLASS | METH_FASTCALL | METH_KEYWORDS,
     from_detector_doc},
    {"integrate1d", fastcall(integrator_integrate1d), METH_FASTCALL | METH_KEYWORDS, docs::integrate1d},
    {"integrate2d", fastcall(integrator_integrate2d), METH_FASTCALL | METH_KEYWORDS, docs::integrate2d},
    {"sigma_clip1d", fastcall(integrator_sigma_clip1d), METH_FASTCALL | METH_KEYWORDS, sigma_clip1d_doc},
    {"median1d", fastcall(integrator_median1d), METH_FASTCALL | METH_KEYWORDS, median1d_doc},
    {"set_method", fastcall(integrator_set_method), METH_FASTCALL | METH_KEYWORDS, docs::set_method},
    {"set_polarization_factor", fastcall(integrator_set_polarization_factor), METH_FASTCALL | METH_KEYWORDS,
     docs::set_polarization_factor},
    {"set_unit", fastcall(integrator_set_unit), METH_FASTCALL | METH_KEYWORDS, docs::set_unit},
    {"get_unit", integrator_get_unit, METH_NOARGS, docs::get_unit},
    {"set_mask", fastcall(integrator_set_mask), METH_FASTCALL | METH_KEYWORDS, docs::set_mask},
    {"clear_mask", integrator_clear_mask, METH_NOARGS, docs::clear_mask},
    {"set_dark", fastcall(integrator_set_dark), METH_FASTCALL | METH_KEYWORDS, docs::set_dark},
    {"clear_dark", integrator_clear_dark, METH_NOARGS, docs::clear_dark},
    {"set_flat", fastcall(integrator_set_flat), METH_FASTCALL | METH_KEYWORDS, docs::set_flat},
    {"clear_flat", integrator_clear_flat, METH_NOARGS, docs::clear_flat},
    {"set_solid_angle", fastcall(integrator_set_solid_angle), METH_FASTCALL | METH_KEYWORDS, docs::set_solid_angle},
    {"set_polarization", fastcall(integrator_set_polarization), METH_FASTCALL | METH_KEYWORDS,
     docs::set_polarization},
    {"set_valid_range", fastcall(integrator_set_valid_range), METH_FASTCALL | METH_KEYWORDS, docs::set_valid_range},
    {"clear_valid_range", integrator_clear_valid_range, METH_NOARGS, docs::clear_valid_range},
    {"integrate_azimuthal", fastcall(integrator_integrate_azimuthal), METH_FASTCALL | METH_KEYWORDS,
     docs::integrate_azimuthal},
    {"batch1d", fastcall(integrator_batch1d), METH_FASTCALL | METH_KEYWORDS, docs::batch1d},
    {"batch1d_iter", fastcall(integrator_batch1d_iter), METH_FASTCALL | METH_KEYWORDS, docs::batch1d_iter},
    {"batch2d", fastcall(integrator_batch2d), METH_FASTCALL | METH_KEYWORDS, docs::batch2d},
    {"batch2d_iter", fastcall(integrator_batch2d_iter), METH_FASTCALL | METH_KEYWORDS, docs::batch2d_iter},
    {"_geometry_arrays", fastcall(integrator_geometry_arrays), METH_FASTCALL | METH_KEYWORDS,
     "_geometry_arrays($self, rows, cols)\n--\n\nPer-pixel geometry arrays for a shape (test hook)."},
    {"_build_counts", integrator_build_counts, METH_NOARGS,
     "_build_counts($self)\n--\n\nNumbers of geometry and table builds so far (test hook)."},
    {"_lut_1d", fastcall(integrator_lut_1d), METH_FASTCALL | METH_KEYWORDS,
     "_lut_1d($self, rows, cols, n_points)\n--\n\nThe cached 1D lookup table for a shape (test hook)."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot integrator_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(integrator_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(integrator_dealloc)},
    {Py_tp_methods, integrator_methods},
    {Py_tp_getset, integrator_getset},
    {Py_tp_doc, const_cast<char*>(docs::integrator_class)},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the type cannot be subclassed, and Py_TPFLAGS_IMMUTABLETYPE refuses
// setting attributes on the class.
PyType_Spec integrator_spec = {
    .name = "builtins.Integrator",
    .basicsize = sizeof(PyIntegrator),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = integrator_slots,
};

// Passed to make_type together with the spec on each integrator_type() call.
PyObject* integrator_type_cache = nullptr;

}  // namespace

PyObject* integrator_type() { return make_type(integrator_spec, integrator_type_cache); }

bool is_integrator(PyObject* obj) {
    return PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(integrator_type())) != 0;
}

// Unchecked like self_of: the object must already be an Integrator, as is_integrator tests.
PyIntegrator* as_integrator(PyObject* obj) { return self_of(obj); }

// Returns the centre of the first of n_azimuthal equal bins and the bin width: (-180, 180) with
// 360 bins gives step 1 and centre -179.5.
Result<AzimuthalPair> azimuthal_pair_from_range(std::pair<double, double> range, std::uint64_t n_azimuthal) {
    if (n_azimuthal == 0) return fail(Error::value("n_azimuthal must be positive"));
    const auto [lo, hi] = range;
    const double step = (hi - lo) / static_cast<double>(n_azimuthal);
    // Ends must be finite with lo < hi, and the step is checked too: lo = -1e308 and hi = 1e308
    // are both finite, but hi - lo overflows to infinity, so the step is infinite and the range is
    // refused.
    if (!std::isfinite(lo) || !std::isfinite(hi) || !(lo < hi) || !std::isfinite(step) || !(step > 0.0))
        return fail(Error::value("azimuthal_range must satisfy min < max"));
    return AzimuthalPair{lo + step / 2.0, step};
}

Result<void> check_counts_2d(std::uint64_t n_radial, std::uint64_t n_azimuthal) {
    // n_radial is checked first, so with both counts zero the message names n_radial.
    if (n_radial == 0) return fail(Error::value("n_radial must be positive"));
    if (n_azimuthal == 0) return fail(Error::value("n_azimuthal must be positive"));
    return {};
}

}  // namespace quelvane::python
