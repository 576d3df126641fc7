// Conversions shared by the binding files that take or hand out ellipses and
// peak lists (ring identification, automatic calibration).
#pragma once

#include <vector>

#include "calibration/ellipse.h"
#include "python/binding.h"

namespace quelvane::python {

// A new EllipseFit object holding a copy of the record.
Ref new_ellipse_fit(const calibration::Ellipse& ellipse);

// The record of an EllipseFit object (copied); TypeError for anything else.
Result<calibration::Ellipse> to_ellipse(PyObject* obj);

// A peak list: a sequence (not str) of 2-tuples of numbers.
Result<std::vector<calibration::Point>> to_points(PyObject* obj);

}  // namespace quelvane::python
