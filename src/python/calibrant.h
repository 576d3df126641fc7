// The Calibrant class: access for the binding files that take calibrants.
#pragma once

#include "calibration/calibrant.h"
#include "python/binding.h"

namespace quelvane::python {

// The calibrant held by a Calibrant object (immutable, lives as long as `obj`);
// TypeError "'{type}' object cannot be converted to 'Calibrant'" otherwise.
Result<const Calibrant*> to_calibrant(PyObject* obj);

// A new Calibrant object owning `calibrant`.
Ref new_calibrant(Calibrant calibrant);

}  // namespace quelvane::python
