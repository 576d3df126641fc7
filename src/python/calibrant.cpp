// The Calibrant class: name and descending d-spacings, built from a `.D`
// file or an explicit list, with Bragg angles per ring.
#include "python/calibrant.h"

#include <cmath>
#include <cstdio>
#include <new>

#include "python/module.h"

namespace quelvane::python {
namespace {

struct PyCalibrant {
    PyObject_HEAD
    BorrowFlag borrow;
    Calibrant calibrant;
};

PyCalibrant* as_calibrant(PyObject* self) { return reinterpret_cast<PyCalibrant*>(self); }

PyObject* calibrant_type_cache = nullptr;

void calibrant_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    as_calibrant(self)->~PyCalibrant();
    type->tp_free(self);
    Py_DECREF(type);
}

// The name as a double-quoted literal: quotes and backslashes escaped,
// control characters as backslash escapes.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto ch = static_cast<unsigned char>(text[i]);
        switch (ch) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        unsigned code = 0;
        if (ch < 0x20 || ch == 0x7F) {
            code = ch;
        } else if (ch == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // C1 control characters U+0080..U+009F (two bytes in UTF-8).
            code = static_cast<unsigned char>(text[++i]);
        } else {
            out += static_cast<char>(ch);
            continue;
        }
        char escape[16];
        std::snprintf(escape, sizeof escape, "\\u{%x}", code);
        out += escape;
    }
    out += '"';
    return out;
}

PyObject* calibrant_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        ReadBorrow read(as_calibrant(self)->borrow);
        const Calibrant& c = as_calibrant(self)->calibrant;
        return py_str("Calibrant(name=" + quoted(c.name) + ", n_rings=" + std::to_string(c.d_spacings.size()) + ")")
            .release();
    });
}

template <class F>
PyObject* read_calibrant(PyObject* self, F&& get) {
    return guarded([&]() -> PyObject* {
        ReadBorrow read(as_calibrant(self)->borrow);
        return get(as_calibrant(self)->calibrant).release();
    });
}

PyObject* get_name(PyObject* self, void*) {
    return read_calibrant(self, [](const Calibrant& c) { return py_str(c.name); });
}

PyObject* get_d_spacings(PyObject* self, void*) {
    return read_calibrant(self, [](const Calibrant& c) { return py_list(c.d_spacings); });
}

PyObject* calibrant_n_rings(PyObject* self, PyObject*) {
    return read_calibrant(self, [](const Calibrant& c) { return py_int(c.d_spacings.size()); });
}

const Signature two_theta_rad_sig{"Calibrant.two_theta_rad", {{"wavelength_m"}}};

PyObject* calibrant_two_theta_rad(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        Args a = bind(two_theta_rad_sig, args, nargs, kwnames);
        const double wavelength = arg("wavelength_m", to_double(a[0]));
        ReadBorrow read(as_calibrant(self)->borrow);
        const auto angles = bragg_two_theta_all(as_calibrant(self)->calibrant.d_spacings, wavelength);
        Ref list = require_new(PyList_New(static_cast<Py_ssize_t>(angles.size())));
        for (std::size_t i = 0; i < angles.size(); ++i) {
            Ref item = angles[i] ? py_float(*angles[i]) : py_none();
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
        }
        return list.release();
    });
}

const Signature from_file_sig{"Calibrant.from_file", {{"path"}}};

PyObject* calibrant_from_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        Args a = bind(from_file_sig, args, nargs, kwnames);
        const std::string path = arg("path", to_text(a[0]));
        return new_calibrant(unwrap(read_calibrant_file(path))).release();
    });
}

// repr() of a float as Python writes it.
std::string float_text(double v) {
    Ref text = require_new(PyObject_Repr(py_float(v).get()));
    return unwrap(to_text(text.get()));
}

const Signature from_d_spacings_sig{"Calibrant.from_d_spacings", {{"name"}, {"d_spacings"}}};

PyObject* calibrant_from_d_spacings_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        Args a = bind(from_d_spacings_sig, args, nargs, kwnames);
        std::string name = arg("name", to_text(a[0]));
        std::vector<double> d = arg("d_spacings", to_sequence<double>(a[1], to_double));
        // A zero, negative or NaN spacing is no ring: the file reader skips such
        // values, and an explicit list holding one is refused rather than kept
        // as a ring without an angle (+inf is kept by both, as the reader does).
        for (std::size_t i = 0; i < d.size(); ++i) {
            if (!(d[i] > 0.0))
                throw_error(Error::value("d_spacings must be positive numbers (Å): item " + std::to_string(i) +
                                         " is " + float_text(d[i])));
        }
        return new_calibrant(quelvane::calibrant_from_d_spacings(std::move(name), std::move(d))).release();
    });
}

PyGetSetDef calibrant_getset[] = {
    {"name", get_name, nullptr, "Display name (file stem or the given name).", nullptr},
    {"d_spacings", get_d_spacings, nullptr, "d-spacings in Å, largest first (ring 0 first).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef calibrant_methods[] = {
    fast_method("from_file", calibrant_from_file, "from_file(path)\n--\n\n"
     "Load a calibrant from a `.D` file of d-spacings (Å).\n\n"
     "The first number of every line is read; text after `#` is a comment, further\n"
     "columns are ignored and non-positive values are skipped. The name is the file stem.", METH_STATIC),
    fast_method("from_d_spacings", calibrant_from_d_spacings_py,
                "from_d_spacings(name, d_spacings)\n--\n\nBuild from an explicit list of d-spacings (Å).\n\n"
     "Zero, negative and NaN values are refused (ValueError); the file reader skips them.", METH_STATIC),
    {"n_rings", calibrant_n_rings, METH_NOARGS, "n_rings($self)\n--\n\nNumber of rings (d-spacings)."},
    fast_method("two_theta_rad", calibrant_two_theta_rad, "two_theta_rad($self, wavelength_m)\n--\n\n"
     "2θ (radians) for each ring at the given wavelength (meters). Rings outside the\n"
     "Bragg-physical range yield `None`."),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot calibrant_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(calibrant_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(calibrant_repr)},
    {Py_tp_getset, calibrant_getset},
    {Py_tp_methods, calibrant_methods},
    {Py_tp_doc, const_cast<char*>("")},
    {0, nullptr},
};

PyType_Spec calibrant_spec = {
    .name = "builtins.Calibrant",
    .basicsize = sizeof(PyCalibrant),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = calibrant_slots,
};

}  // namespace

PyObject* calibrant_type() { return make_type(calibrant_spec, calibrant_type_cache); }

Ref new_calibrant(Calibrant calibrant) {
    auto* type = reinterpret_cast<PyTypeObject*>(calibrant_type());
    Ref obj = require_new(type->tp_alloc(type, 0));
    auto* self = as_calibrant(obj.get());
    new (&self->borrow) BorrowFlag{};
    new (&self->calibrant) Calibrant(std::move(calibrant));
    return obj;
}

Result<const Calibrant*> to_calibrant(PyObject* obj) {
    if (PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(calibrant_type())) == 0)
        return fail(cannot_convert(obj, "Calibrant"));
    return &as_calibrant(obj)->calibrant;
}

}  // namespace quelvane::python
