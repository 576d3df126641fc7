// The PONI dictionary form: read from a dict (nine numeric keys, absent keys
// stay 0.0, values through the interpreter's float conversion) and written as
// a new dict with the keys in record order.
#pragma once

#include "poni/poni.h"
#include "python/binding.h"

namespace quelvane::python {

// The first value that does not convert stops the read; its Python exception
// travels in the Error unchanged.
Result<Poni> poni_from_dict(PyObject* dict);

Ref poni_to_dict(const Poni& poni);

}  // namespace quelvane::python
