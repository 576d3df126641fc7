// The Detector class and the detector table functions.
#include "python/detector.h"

#include <cstring>
#include <string>

#include "python/numpy_api.h"
#include "python/poni_dict.h"

namespace quelvane::python {
namespace {

using PyDetector = ValueObject<const DetectorModel*>;

const DetectorModel& spec_of(const DetectorModel* const& d) { return *d; }

template <class F>
PyObject* read_detector(PyObject* self, F&& get) {
    return PyDetector::read(self, [&](const DetectorModel* const& d) { return get(spec_of(d)); });
}

Ref py_size_pair(std::size_t a, std::size_t b) {
    Ref first = py_int(a), second = py_int(b);
    return require_new(PyTuple_Pack(2, first.get(), second.get()));
}

PyObject* get_name(PyObject* self, void*) {
    return read_detector(self, [](const DetectorModel& d) { return py_str(d.name); });
}
PyObject* get_shape(PyObject* self, void*) {
    return read_detector(self, [](const DetectorModel& d) { return py_size_pair(d.rows, d.cols); });
}
PyObject* get_pixel1(PyObject* self, void*) {
    return read_detector(self, [](const DetectorModel& d) { return py_float(d.pixel1); });
}
PyObject* get_pixel2(PyObject* self, void*) {
    return read_detector(self, [](const DetectorModel& d) { return py_float(d.pixel2); });
}
PyObject* get_module_shape(PyObject* self, void*) {
    return read_detector(self, [](const DetectorModel& d) {
        return d.modules ? py_size_pair(d.modules->module_rows, d.modules->module_cols) : py_none();
    });
}
PyObject* get_module_grid(PyObject* self, void*) {
    return read_detector(self, [](const DetectorModel& d) {
        return d.modules ? py_size_pair(d.modules->grid_rows, d.modules->grid_cols) : py_none();
    });
}
PyObject* get_module_gap(PyObject* self, void*) {
    return read_detector(self, [](const DetectorModel& d) {
        return d.modules ? py_size_pair(d.modules->gap_rows, d.modules->gap_cols) : py_none();
    });
}
PyObject* get_round(PyObject* self, void*) {
    return read_detector(self, [](const DetectorModel& d) { return py_bool(d.round); });
}
PyObject* get_source(PyObject* self, void*) {
    return read_detector(self, [](const DetectorModel& d) { return py_str(d.source); });
}
PyObject* get_dead_pixels(PyObject* self, void*) {
    return read_detector(self, [](const DetectorModel& d) { return py_int(detector_dead_pixels(d)); });
}

PyObject* detector_repr(PyObject* self) {
    return read_detector(self, [](const DetectorModel& d) {
        return py_str("Detector('" + d.name + "', shape=(" + std::to_string(d.rows) + ", " + std::to_string(d.cols) +
                      "))");
    });
}

PyObject* detector_mask_method(PyObject* self, PyObject*) {
    return read_detector(self, [](const DetectorModel& d) { return detector_mask_array(d); });
}

PyGetSetDef detector_getset[] = {
    {"name", get_name, nullptr, "Display name, e.g. 'Pilatus 2M'.", nullptr},
    {"shape", get_shape, nullptr, "Image shape (rows, columns).", nullptr},
    {"pixel1", get_pixel1, nullptr, "Pixel size along axis 1 (rows), metres.", nullptr},
    {"pixel2", get_pixel2, nullptr, "Pixel size along axis 2 (columns), metres.", nullptr},
    {"module_shape", get_module_shape, nullptr, "Pixels of one module (rows, columns), or None.", nullptr},
    {"module_grid", get_module_grid, nullptr, "Modules along (axis 1, axis 2), or None.", nullptr},
    {"module_gap", get_module_gap, nullptr,
     "Dead pixels between modules (between stacked modules, between modules side by side), or None.", nullptr},
    {"round", get_round, nullptr, "True if the active area is the disc inscribed in the image.", nullptr},
    {"source", get_source, nullptr, "Where the figures come from.", nullptr},
    {"n_dead_pixels", get_dead_pixels, nullptr, "Number of pixels the mask marks.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef detector_methods[] = {
    {"mask", detector_mask_method, METH_NOARGS,
     "mask($self)\n--\n\nThe dead-pixel mask: a new uint8 array of the detector's shape, 1 in module gaps\n"
     "(and outside a round image plate), 0 elsewhere. Usable with Integrator.set_mask."},
    {nullptr, nullptr, 0, nullptr},
};

const Signature detector_sig{"detector", {{"name"}}};

Ref new_detector(const DetectorModel* spec) { return PyDetector::create(detector_type(), spec); }

PyObject* detector_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        Args a = bind(Signature{"Detector.__new__", {{"name"}}}, args, kwargs);
        const std::string name = arg("name", to_text(a[0]));
        return new_detector(unwrap(find_detector(name))).release();
    });
}

const char detector_doc[] =
    "Detector(name)\n--\n\n"
    "A detector of quelvane's table: pixel sizes, image shape and module layout, from which the\n"
    "dead-pixel mask follows. Names match without regard to case, spaces, '-' and '_'\n"
    "('Pilatus 2M', 'pilatus2m', 'EIGER2_4M'); detector_names() lists them.\n";

PyType_Slot detector_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(detector_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(PyDetector::dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(detector_repr)},
    {Py_tp_getset, detector_getset},
    {Py_tp_methods, detector_methods},
    {Py_tp_doc, const_cast<char*>(detector_doc)},
    {0, nullptr},
};

PyType_Spec detector_spec = {
    .name = "builtins.Detector",
    .basicsize = sizeof(PyDetector),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = detector_slots,
};

PyObject* detector_type_cache = nullptr;

PyObject* detector_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        Args a = bind(detector_sig, args, nargs, kwnames);
        const std::string name = arg("name", to_text(a[0]));
        return new_detector(unwrap(find_detector(name))).release();
    });
}

PyObject* detector_names_function(PyObject*, PyObject*) {
    return guarded([&]() -> PyObject* {
        Ref list = require_new(PyList_New(0));
        for (const DetectorModel& d : detector_table()) require(PyList_Append(list.get(), py_str(d.name).get()));
        return list.release();
    });
}

// ---------------------------------------------------------------- Integrator.from_detector

const Signature from_detector_sig{"Integrator.from_detector",
                                  {{"detector"},
                                   {"geometry"},
                                   {"method", true},
                                   {"polarization_factor", true},
                                   {"n_ss", true},
                                   {"unit", true},
                                   {"radial_range", true}}};

}  // namespace

PyObject* detector_type() { return make_type(detector_spec, detector_type_cache); }

PyMethodDef detector_def = fast_method("detector", detector_function,
    "detector(name)\n--\n\nThe Detector of a name, e.g. detector('Pilatus 2M'); see detector_names().\n");

PyMethodDef detector_names_def = {
    "detector_names", detector_names_function, METH_NOARGS,
    "detector_names()\n--\n\nThe names of every detector of the table, as a list of str.\n"};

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
    npy_intp dims[2] = {static_cast<npy_intp>(d.rows), static_cast<npy_intp>(d.cols)};
    Ref array = require_new(PyArray_SimpleNew(2, dims, NPY_UINT8));
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())), mask.bytes(), mask.data.size());
    return array;
}

// The geometry (a PONI dict or file path) with the detector's pixel sizes goes
// through Integrator.from_poni_dict with the given settings, so every setting
// is checked exactly as there; the detector's mask is then set.
PyObject* integrator_from_detector(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        Args a = bind(from_detector_sig, args, nargs, kwnames);
        const DetectorModel* d = arg("detector", to_detector(a[0]));
        Poni poni;
        if (PyUnicode_Check(a[1])) {
            const std::string path = arg("geometry", to_text(a[1]));
            auto read = read_poni_file(path);
            if (!read) throw_error(Error::value("Failed to load PONI: " + read.error().text));
            poni = std::move(*read);
        } else {
            PyObject* dict = arg("geometry", to_dict(a[1]));
            poni = unwrap(poni_from_dict(dict));
        }
        poni = unwrap(poni_for_detector(std::move(poni), *d));
        Ref poni_dict = poni_to_dict(poni);
        Ref kwargs = require_new(PyDict_New());
        static const char* const names[] = {"method", "polarization_factor", "n_ss", "unit", "radial_range"};
        for (std::size_t i = 0; i < 5; ++i)
            if (a[i + 2]) require(PyDict_SetItemString(kwargs.get(), names[i], a[i + 2]));
        Ref from_dict = require_new(PyObject_GetAttrString(cls, "from_poni_dict"));
        Ref positional = require_new(PyTuple_Pack(1, poni_dict.get()));
        Ref integrator = require_new(PyObject_Call(from_dict.get(), positional.get(), kwargs.get()));
        Ref mask = detector_mask_array(*d);
        Ref done = require_new(PyObject_CallMethod(integrator.get(), "set_mask", "O", mask.get()));
        return integrator.release();
    });
}

const char from_detector_doc[] =
    "from_detector(detector, geometry, method=None, polarization_factor=None, n_ss=None, unit=None, "
    "radial_range=None)\n--\n\n"
    "An Integrator for a detector of the table: its pixel sizes complete the geometry and its\n"
    "dead-pixel mask (module gaps) becomes the integrator's mask.\n\n"
    "# Arguments\n\n"
    "* `detector` - a Detector or a detector name\n"
    "* `geometry` - PONI dict (the pixel sizes may be left out) or PONI file path; pixel sizes it\n"
    "  gives must equal the detector's\n"
    "* the settings of Integrator.from_poni_dict\n\n"
    "Combine further masked pixels with `np.maximum(detector.mask(), own_mask)` and set_mask.\n";

}  // namespace quelvane::python
