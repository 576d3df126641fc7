// The Calibrant class: name and descending d-spacings, built from a `.D`
// file or an explicit list, with Bragg angles per ring.
#include "python/calibrant.h"

#include <cmath>
#include <cstdio>
#include <new>

#include "python/module.h"

namespace quelvane::python {
namespace {

using PyCalibrant = ValueObject<Calibrant>;

// The name as a double-quoted literal: quotes and backslashes escaped,
// control characters as backslash escapes.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto ch = static_cast<unsigned char>(text[i]);
        switch (ch) {
            // Each escaped character `continue`s, so only bytes not handled here reach the
            // control-character check below.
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
            // Printable ASCII and every other UTF-8 byte, including the bytes of multi-byte
            // characters, pass through unchanged.
            out += static_cast<char>(ch);
            continue;
        }
        char escape[16];
        // The escape holds at most two hex digits, because `code` is always below 0x100, so 16
        // bytes is enough.
        std::snprintf(escape, sizeof escape, "\\u{%x}", code);
        out += escape;
    }
    out += '"';
    return out;
}

Ref calibrant_repr(const Calibrant& c) {
    // Gives e.g. Calibrant(name="x", n_rings=3); the name goes through `quoted`, so quotes or
    // newlines in it cannot break the repr.
    return py_str("Calibrant(name=" + quoted(c.name) + ", n_rings=" + std::to_string(c.d_spacings.size()) + ")");
}

Ref n_rings(const Calibrant& c) { return py_int(c.d_spacings.size()); }

const Signature two_theta_rad_sig{"Calibrant.two_theta_rad", {{"wavelength_m"}}};

PyObject* calibrant_two_theta_rad(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return PyCalibrant::method(self, two_theta_rad_sig, args, nargs, kwnames, [](const Calibrant& c, const Args& a) {
        // Gives one optional angle per d-spacing, in the calibrant's ring order, so list index i
        // is ring i.
        const auto angles = bragg_two_theta_all(c.d_spacings, a.get(0, to_double));
        // PyList_New leaves the slots empty; PyList_SET_ITEM steals a reference, so each item is
        // released into its slot and every slot is filled before the list is returned.
        Ref list = require_new(PyList_New(static_cast<Py_ssize_t>(angles.size())));
        for (std::size_t i = 0; i < angles.size(); ++i) {
            // A ring with no angle at this wavelength becomes None, so the list length always
            // equals n_rings.
            Ref item = angles[i] ? py_float(*angles[i]) : py_none();
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
        }
        return list;
    });
}

const Signature from_file_sig{"Calibrant.from_file", {{"path"}}};

PyObject* calibrant_from_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Static method with no self; a read failure from read_calibrant_file is raised as a Python
    // exception by unwrap.
    return call(from_file_sig, args, nargs, kwnames,
                [](const Args& a) { return new_calibrant(unwrap(read_calibrant_file(a.get(0, to_text)))); });
}

// repr() of a float as Python writes it.
std::string float_text(double v) {
    // Uses Python's own float repr, so the error message shows values such as nan, inf or -0.0 as
    // a Python user writes them.
    Ref text = require_new(PyObject_Repr(py_float(v).get()));
    return unwrap(to_text(text.get()));
}

const Signature from_d_spacings_sig{"Calibrant.from_d_spacings", {{"name"}, {"d_spacings"}}};

PyObject* calibrant_from_d_spacings_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(from_d_spacings_sig, args, nargs, kwnames, [](const Args& a) {
        std::string name = a.get(0, to_text);
        std::vector<double> d = a.get(1, sequence_of<double>(to_double));
        // A zero, negative or NaN spacing is no ring: the file reader skips such
        // values, and an explicit list holding one is refused rather than kept
        // as a ring without an angle (+inf is kept by both, as the reader does).
        for (std::size_t i = 0; i < d.size(); ++i) {
            // Written as !(d > 0) so NaN fails too, because every comparison with NaN is false.
            // For example [2.0, -1.0] fails with "item 1 is -1.0"; +inf passes.
            if (!(d[i] > 0.0))
                throw_error(Error::value("d_spacings must be positive numbers (Å): item " + std::to_string(i) +
                                         " is " + float_text(d[i])));
        }
        return new_calibrant(quelvane::calibrant_from_d_spacings(std::move(name), std::move(d)));
    });
}

// Each getter has a null setter, so the attributes are read-only; the all-null entry ends the
// table.
PyGetSetDef calibrant_getset[] = {
    {"name", PyCalibrant::member<&Calibrant::name>, nullptr, "Display name (file stem or the given name).", nullptr},
    {"d_spacings", PyCalibrant::member<&Calibrant::d_spacings>, nullptr,
     "d-spacings in Å, largest first (ring 0 first).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// from_file and from_d_spacings are METH_STATIC constructors; the all-null entry ends the table.
PyMethodDef calibrant_methods[] = {
    fast_method(from_file_sig, calibrant_from_file,
                "Load a calibrant from a `.D` file of d-spacings (Å).\n\n"
                "The first number of every line is read; text after `#` is a comment, further\n"
                "columns are ignored and non-positive values are skipped. The name is the file stem.",
                METH_STATIC),
    fast_method(from_d_spacings_sig, calibrant_from_d_spacings_py,
                "Build from an explicit list of d-spacings (Å).\n\n"
                "Zero, negative and NaN values are refused (ValueError); the file reader skips them.",
                METH_STATIC),
    {"n_rings", PyCalibrant::call<n_rings>, METH_NOARGS, "n_rings($self)\n--\n\nNumber of rings (d-spacings)."},
    fast_method(two_theta_rad_sig, calibrant_two_theta_rad,
                "2θ (radians) for each ring at the given wavelength (meters). Rings outside the\n"
                "Bragg-physical range yield `None`."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyObject* calibrant_type() {
    return PyCalibrant::type({
        .name = "builtins.Calibrant",
        .getset = calibrant_getset,
        .methods = calibrant_methods,
        .repr = PyCalibrant::repr<calibrant_repr>,
    });
}

// The calibrant is moved into the new Python object, which owns it from then on.
Ref new_calibrant(Calibrant calibrant) { return PyCalibrant::create(calibrant_type(), std::move(calibrant)); }

Result<const Calibrant*> to_calibrant(PyObject* obj) {
    // PyObject_TypeCheck also accepts subclasses of the Calibrant type.
    if (PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(calibrant_type())) == 0)
        return fail(cannot_convert(obj, "Calibrant"));
    // Points into the object's stored value, so it stays valid only while `obj` is alive.
    return &PyCalibrant::of(obj)->value;
}

}  // namespace quelvane::python
