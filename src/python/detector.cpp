// The Detector class and the detector table functions.
#include "python/detector.h"

#include <cstring>
#include <string>

#include "python/integrator.h"
#include "python/numpy_api.h"
#include "python/poni_dict.h"

namespace quelvane::python {
namespace {

using PyDetector = ValueObject<const DetectorModel*>;

// Both ints are held by Refs, so they are released once PyTuple_Pack has taken its own references,
// whether it succeeds or fails.
Ref py_size_pair(std::size_t a, std::size_t b) {
    Ref first = py_int(a), second = py_int(b);
    return require_new(PyTuple_Pack(2, first.get(), second.get()));
}

// A getter or method of the detector's table entry: Get(const DetectorModel&).
template <auto Get>
constexpr auto of_model = [](const DetectorModel* const& d) { return Get(*d); };

// Lets each getset entry be written as a function of the table entry: of_model<Get> dereferences
// the stored pointer before calling Get.
template <auto Get>
PyObject* model_getter(PyObject* self, void* closure) {
    return PyDetector::get<of_model<Get>>(self, closure);
}

// Module counts (rows, columns) of a modular detector, else None.
template <std::size_t ModuleLayout::*Rows, std::size_t ModuleLayout::*Cols>
Ref module_pair(const DetectorModel& d) {
    // Each member-pointer pair picks two fields of the layout, so the three module properties
    // share this one function; a detector without a module layout yields None for all three.
    return d.modules ? py_size_pair((*d.modules).*Rows, (*d.modules).*Cols) : py_none();
}

// For a detector named X with 100 rows and 200 columns this gives "Detector('X', shape=(100,
// 200))".
Ref model_repr(const DetectorModel& d) {
    return py_str("Detector('" + d.name + "', shape=(" + std::to_string(d.rows) + ", " + std::to_string(d.cols) + "))");
}

// Every entry has a null setter, so all properties are read-only; the final all-null entry ends
// the table.
PyGetSetDef detector_getset[] = {
    {"name", model_getter<[](const DetectorModel& d) { return py_str(d.name); }>, nullptr,
     "Display name, e.g. 'Pilatus 2M'.", nullptr},
    {"shape", model_getter<[](const DetectorModel& d) { return py_size_pair(d.rows, d.cols); }>, nullptr,
     "Image shape (rows, columns).", nullptr},
    {"pixel1", model_getter<[](const DetectorModel& d) { return py_float(d.pixel1); }>, nullptr,
     "Pixel size along axis 1 (rows), metres.", nullptr},
    {"pixel2", model_getter<[](const DetectorModel& d) { return py_float(d.pixel2); }>, nullptr,
     "Pixel size along axis 2 (columns), metres.", nullptr},
    {"module_shape", model_getter<module_pair<&ModuleLayout::module_rows, &ModuleLayout::module_cols>>, nullptr,
     "Pixels of one module (rows, columns), or None.", nullptr},
    {"module_grid", model_getter<module_pair<&ModuleLayout::grid_rows, &ModuleLayout::grid_cols>>, nullptr,
     "Modules along (axis 1, axis 2), or None.", nullptr},
    {"module_gap", model_getter<module_pair<&ModuleLayout::gap_rows, &ModuleLayout::gap_cols>>, nullptr,
     "Dead pixels between modules (between stacked modules, between modules side by side), or None.", nullptr},
    {"round", model_getter<[](const DetectorModel& d) { return py_bool(d.round); }>, nullptr,
     "True if the active area is the disc inscribed in the image.", nullptr},
    {"source", model_getter<[](const DetectorModel& d) { return py_str(d.source); }>, nullptr,
     "Where the figures come from.", nullptr},
    {"n_dead_pixels", model_getter<[](const DetectorModel& d) { return py_int(detector_dead_pixels(d)); }>, nullptr,
     "Number of pixels the mask marks.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// METH_NOARGS: the method takes nothing but self, and a new array is built on each call.
PyMethodDef detector_methods[] = {
    {"mask", PyDetector::call<of_model<detector_mask_array>>, METH_NOARGS,
     "mask($self)\n--\n\nThe dead-pixel mask: a new uint8 array of the detector's shape, 1 in module gaps\n"
     "(and outside a round image plate), 0 elsewhere. Usable with Integrator.set_mask."},
    {nullptr, nullptr, 0, nullptr},
};

// The module-level function and the constructor take the same single "name" parameter; the two
// signatures differ only in the name they carry.
const Signature detector_sig{"detector", {{"name"}}};
const Signature detector_new_sig{"Detector.__new__", {{"name"}}};

// The object holds the pointer to the table entry, not a copy of the entry.
Ref new_detector(const DetectorModel* spec) { return PyDetector::create(detector_type(), spec); }

// Only a str is accepted here (to_text), unlike to_detector, which also takes a Detector; an
// unknown name raises through unwrap.
Ref detector_of(const Args& a) { return new_detector(unwrap(find_detector(a.get(0, to_text)))); }

// The constructor form, with a positional tuple and a keyword dict, binds through the same
// detector_of as detector(name).
PyObject* detector_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return call(detector_new_sig, args, kwargs, detector_of);
}

const char detector_doc[] =
    "A detector of quelvane's table: pixel sizes, image shape and module layout, from which the\n"
    "dead-pixel mask follows. Names match without regard to case, spaces, '-' and '_'\n"
    "('Pilatus 2M', 'pilatus2m', 'EIGER2_4M'); detector_names() lists them.\n";

PyObject* detector_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(detector_sig, args, nargs, kwnames, detector_of);
}

// The list follows the order of detector_table(); require turns a failed append into a raised
// error, and each temporary str is released after PyList_Append has taken its own reference.
PyObject* detector_names_function(PyObject*, PyObject*) {
    return guarded([&]() -> PyObject* {
        Ref list = require_new(PyList_New(0));
        for (const DetectorModel& d : detector_table()) require(PyList_Append(list.get(), py_str(d.name).get()));
        return list.release();
    });
}

// ---------------------------------------------------------------- Integrator.from_detector

const Signature from_detector_sig{"Integrator.from_detector", {{"detector"}, {"geometry"}}, kSettingsParams};

// The geometry (a PONI dict or file path) with the detector's pixel sizes goes
// through Integrator.from_poni_dict with the given settings, so every setting
// is checked exactly as there; the detector's mask is then set.
PyObject* integrator_from_detector(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Slot 0 goes through to_detector, so either a Detector object or a name is accepted.
    return call(from_detector_sig, args, nargs, kwnames, [&](const Args& a) {
        const DetectorModel* d = a.get(0, to_detector);
        Poni poni;
        // Only a str is read as a file path; any other object must pass to_dict.
        if (PyUnicode_Check(a[1])) {
            const std::string path = a.get(1, to_text);
            auto read = read_poni_file(path);
            if (!read) throw_error(Error::value("Failed to load PONI: " + read.error().text));
            poni = std::move(*read);
        } else {
            PyObject* dict = a.get(1, to_dict);
            poni = unwrap(poni_from_dict(dict));
        }
        // The detector's pixel sizes are merged into the geometry here, before it is turned back
        // into the dict that from_poni_dict takes.
        poni = unwrap(poni_for_detector(std::move(poni), *d));
        Ref poni_dict = poni_to_dict(poni);
        // The settings go on by their names.
        Ref kwargs = require_new(PyDict_New());
        // Slots from 2 on are the settings; those not given are left out of the keyword dict, so
        // from_poni_dict sees exactly what the caller passed.
        for (std::size_t i = 2; i < a.size(); ++i)
            if (a[i]) require(PyDict_SetItemString(kwargs.get(), a.name(i), a[i]));
        // Looked up on cls and called through Python, so the settings are bound and checked by
        // from_poni_dict's own signature.
        Ref from_dict = require_new(PyObject_GetAttrString(cls, "from_poni_dict"));
        Ref positional = require_new(PyTuple_Pack(1, poni_dict.get()));
        Ref integrator = require_new(PyObject_Call(from_dict.get(), positional.get(), kwargs.get()));
        Ref mask = detector_mask_array(*d);
        // The result of set_mask is kept only for its reference; require_new raises if the call
        // failed, and the integrator is then not returned.
        Ref done = require_new(PyObject_CallMethod(integrator.get(), "set_mask", "O", mask.get()));
        return integrator;
    });
}

const char from_detector_doc[] =
    "An Integrator for a detector of the table: its pixel sizes complete the geometry and its\n"
    "dead-pixel mask (module gaps) becomes the integrator's mask.\n\n"
    "# Arguments\n\n"
    "* `detector` - a Detector or a detector name\n"
    "* `geometry` - PONI dict (the pixel sizes may be left out) or PONI file path; pixel sizes it\n"
    "  gives must equal the detector's\n"
    "* the settings of Integrator.from_poni_dict\n\n"
    "Combine further masked pixels with `np.maximum(detector.mask(), own_mask)` and set_mask.\n";

}  // namespace

// construct = detector_new makes Detector('name') work alongside detector('name'); the type's doc
// text is built from detector_new_sig.
PyObject* detector_type() {
    return PyDetector::type({
        .name = "builtins.Detector",
        .getset = detector_getset,
        .methods = detector_methods,
        .repr = PyDetector::repr<of_model<model_repr>>,
        .doc = signature_doc(detector_new_sig, nullptr, detector_doc),
        .construct = detector_new,
    });
}

PyMethodDef detector_def = fast_method(
    detector_sig, detector_function, "The Detector of a name, e.g. detector('Pilatus 2M'); see detector_names().\n");

PyMethodDef detector_names_def = {
    "detector_names", detector_names_function, METH_NOARGS,
    "detector_names()\n--\n\nThe names of every detector of the table, as a list of str.\n"};

PyMethodDef from_detector_method() {
    // Its text signature has always been written without "$cls".
    return fast_method(from_detector_sig, integrator_from_detector, from_detector_doc, METH_CLASS, false);
}

// A Detector (or an instance of a subclass, by PyObject_TypeCheck) is unwrapped first; a str is
// looked up by name; anything else is a TypeError.
Result<const DetectorModel*> to_detector(PyObject* obj) {
    if (PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(detector_type())))
        return PyDetector::of(obj)->value;
    if (PyUnicode_Check(obj)) {
        auto name = to_text(obj);
        if (!name) return fail(name.error());
        return find_detector(*name);
    }
    return fail(Error::type("expected a Detector or a detector name, got " + type_name(obj)));
}

Ref detector_mask_array(const DetectorModel& d) {
    const Mask mask = detector_mask(d);
    // PyArray_SimpleNew gives a C-contiguous row-major array, and the copy takes mask.data.size()
    // bytes, so the mask must hold exactly rows × cols bytes, one per pixel.
    npy_intp dims[2] = {static_cast<npy_intp>(d.rows), static_cast<npy_intp>(d.cols)};
    Ref array = require_new(PyArray_SimpleNew(2, dims, NPY_UINT8));
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())), mask.bytes(), mask.data.size());
    return array;
}

}  // namespace quelvane::python
