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

// A new list with an int per assigned entry and None for the others.
template <class Optional>
Ref py_optional_index_list(const std::vector<Optional>& values) {
    Ref list = require_new(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i) {
        Ref item = values[i] ? py_int(static_cast<std::uint64_t>(*values[i])) : py_none();
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return list;
}

}  // namespace quelvane::python
