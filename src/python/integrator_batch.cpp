// Batch methods of Integrator (placeholders until the batch engine is wired).
#include "python/integrator.h"

namespace quelvane::python {
namespace {
PyObject* not_available() {
    return guarded([]() -> PyObject* { fault("not available yet"); });
}
}  // namespace

PyObject* integrator_batch1d(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) { return not_available(); }
PyObject* integrator_batch1d_iter(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) { return not_available(); }
PyObject* integrator_batch2d(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) { return not_available(); }
PyObject* integrator_batch2d_iter(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) { return not_available(); }

}  // namespace quelvane::python
