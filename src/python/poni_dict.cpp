/*
 * Converts between a Python dict and the Poni geometry record, and exposes write_poni, which
 * checks a dict's keys, reads the dict into a Poni and writes it as PONI text. The kKeys table
 * drives all three paths. Each entry pairs a dict key with a pointer to the Poni member it fills
 * and with the PoniField flag marked when the key is present, so reading, writing and key checking
 * work from one list. Reading skips absent keys and stops at the first value that fails to
 * convert. Writing emits all nine keys in table order.
 */
#include "python/poni_dict.h"

#include "python/module.h"
#include "python/numpy_api.h"
#include "python/results.h"

namespace quelvane::python {
namespace {

// One row of the key table: the key text, a pointer-to-member naming the Poni field it maps to (so
// one loop serves every field), and the flag recorded when the key is present.
struct DictKey {
    const char* name;
    double Poni::*field;
    PoniField which;
};

constexpr DictKey kKeys[] = {
    {"pixel1", &Poni::pixel1, PoniField::Pixel1}, {"pixel2", &Poni::pixel2, PoniField::Pixel2},
    {"distance", &Poni::distance, PoniField::Distance}, {"poni1", &Poni::poni1, PoniField::Poni1},
    {"poni2", &Poni::poni2, PoniField::Poni2}, {"rot1", &Poni::rot1, PoniField::Rot1},
    {"rot2", &Poni::rot2, PoniField::Rot2}, {"rot3", &Poni::rot3, PoniField::Rot3},
    {"wavelength", &Poni::wavelength, PoniField::Wavelength},
};

}  // namespace

Result<Poni> poni_from_dict(PyObject* dict) {
    Poni poni;
    poni.source = PoniSource::Dict;
    for (const auto& key : kKeys) {
        // PyDict_GetItemString returns null for a missing key and does not raise, so a key that is
        // not found is simply left at the Poni's own value.
        PyObject* value = PyDict_GetItemString(dict, key.name);  // borrowed
        if (value == nullptr) continue;
        auto converted = to_double(value);
        if (!converted) return fail(converted.error());
        poni.*key.field = *converted;
        // Only keys actually present are marked, so the Poni records which fields came from the
        // dict.
        poni.mark_set(key.which);
    }
    return poni;
}

Ref poni_to_dict(const Poni& poni) {
    Ref dict = require_new(PyDict_New());
    // Each float is a new object owned by the temporary Ref; PyDict_SetItemString takes its own
    // reference, so the temporary drops its reference at the end of the statement.
    for (const auto& key : kKeys) require(PyDict_SetItemString(dict.get(), key.name, py_float(poni.*key.field).get()));
    return dict;
}

namespace {

// Every key of a dict to be written must be a PONI key: a misspelt one would
// otherwise leave its field at 0 without a word.
void require_known_keys(PyObject* dict) {
    // PyDict_Next hands out borrowed key and value pointers; pos is its opaque cursor and must
    // start at 0.
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        bool known = false;
        // A key that is not a str never matches, so for example the int key 1 raises with its repr
        // in the message.
        if (PyUnicode_Check(key))
            for (const auto& k : kKeys) known = known || PyUnicode_CompareWithASCIIString(key, k.name) == 0;
        if (known) continue;
        Ref shown = require_new(PyObject_Repr(key));
        throw_error(Error::value("unknown PONI key " + unwrap(to_text(shown.get())) +
                                 " (the keys are pixel1, pixel2, distance, poni1, poni2, rot1, rot2, rot3, "
                                 "wavelength)"));
    }
}

const Signature write_poni_sig{"write_poni", {{"poni_dict"}, {"path"}}};

PyObject* write_poni(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call(write_poni_sig, args, nargs, kwnames, [&](const Args& a) {
        // Both arguments are converted before the key check, so a non-dict or a bad path fails
        // with its own error first.
        PyObject* dict = a.get(0, to_dict);
        const std::string path = a.get(1, to_path);
        // The check must come before poni_from_dict, whose table loop never looks at keys outside
        // kKeys.
        require_known_keys(dict);
        const Poni poni = unwrap(poni_from_dict(dict));
        // a[1] is the path object as the caller gave it, so an OSError names the path in the
        // caller's own form.
        write_text_file(a[1], path, format_poni(poni));
        return py_none();
    });
}

}  // namespace

PyMethodDef write_poni_def = fast_method(write_poni_sig, write_poni,
    "Write a geometry to a PONI file that Integrator(path) reads back to the same numbers.\n\n"
    "# Arguments\n\n"
    "* `poni_dict` - The geometry: keys pixel1, pixel2, distance, poni1, poni2, rot1, rot2, rot3,\n"
    "  wavelength (metres and radians; absent keys are written as 0), as Integrator.poni and the\n"
    "  calibration results give it\n"
    "* `path` - File path (str, bytes or os.PathLike); an existing file is replaced\n\n"
    "The file records in a comment that axis 1 runs along image rows from row 0, the bottom row of\n"
    "a TIFF file as stored.\n\n"
    "# Raises\n\n"
    "ValueError for a key that is not one of the nine; OSError when the file cannot be written.\n");

}  // namespace quelvane::python
