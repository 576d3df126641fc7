#include "python/poni_dict.h"

namespace quelvane::python {
namespace {

struct DictKey {
    const char* name;
    double Poni::*field;
};

constexpr DictKey kKeys[] = {
    {"pixel1", &Poni::pixel1}, {"pixel2", &Poni::pixel2}, {"distance", &Poni::distance},
    {"poni1", &Poni::poni1},   {"poni2", &Poni::poni2},   {"rot1", &Poni::rot1},
    {"rot2", &Poni::rot2},     {"rot3", &Poni::rot3},     {"wavelength", &Poni::wavelength},
};

}  // namespace

Result<Poni> poni_from_dict(PyObject* dict) {
    Poni poni;
    for (const auto& key : kKeys) {
        PyObject* value = PyDict_GetItemString(dict, key.name);  // borrowed
        if (value == nullptr) continue;
        auto converted = to_double(value);
        if (!converted) return fail(converted.error());
        poni.*key.field = *converted;
    }
    return poni;
}

Ref poni_to_dict(const Poni& poni) {
    Ref dict = require_new(PyDict_New());
    for (const auto& key : kKeys) require(PyDict_SetItemString(dict.get(), key.name, py_float(poni.*key.field).get()));
    return dict;
}

}  // namespace quelvane::python
