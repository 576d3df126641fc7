// The result classes. Neither holds Python references, so neither needs GC.
#include "python/results.h"

#include <new>
#include <utility>

#include "python/module.h"
#include "python/numpy_api.h"

namespace quelvane::python {
namespace {

// ---------------------------------------------------------------- IntegrationResult

struct PyIntegrationResult {
    PyObject_HEAD
    BorrowFlag borrow;
    IntegrationRecord record;
};

PyIntegrationResult* as_result(PyObject* self) { return reinterpret_cast<PyIntegrationResult*>(self); }

void integration_result_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    auto* r = as_result(self);
    r->record.~IntegrationRecord();
    r->borrow.~BorrowFlag();
    type->tp_free(self);
    Py_DECREF(type);
}

Ref optional_list(const std::optional<std::vector<double>>& values) {
    return values ? py_list(*values) : py_none();
}

Ref optional_count(const std::optional<std::uint64_t>& count) { return count ? py_int(*count) : py_none(); }

// A getter reading one member of the record under a read borrow.
template <Ref (*Read)(const IntegrationRecord&)>
PyObject* record_getter(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        ReadBorrow borrow(as_result(self)->borrow);
        return Read(as_result(self)->record).release();
    });
}

Ref read_intensity(const IntegrationRecord& r) { return py_list(r.intensity); }
Ref read_radial(const IntegrationRecord& r) { return optional_list(r.radial); }
Ref read_azimuthal(const IntegrationRecord& r) { return optional_list(r.azimuthal); }
Ref read_errors(const IntegrationRecord& r) { return optional_list(r.errors); }
Ref read_azimuthal_std(const IntegrationRecord& r) { return optional_list(r.azimuthal_std); }
Ref read_n_radial(const IntegrationRecord& r) { return optional_count(r.n_radial); }
Ref read_n_azimuthal(const IntegrationRecord& r) { return optional_count(r.n_azimuthal); }

PyObject* integration_result_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        ReadBorrow borrow(as_result(self)->borrow);
        const IntegrationRecord& r = as_result(self)->record;
        std::string text = "IntegrationResult(";
        text += r.n_azimuthal ? "2D, " : "1D, ";
        text += std::to_string(r.intensity.size()) + " points";
        if (r.errors) text += ", with errors";
        text += ")";
        return py_str(text).release();
    });
}

PyGetSetDef integration_result_getset[] = {
    {"intensity", record_getter<read_intensity>, nullptr,
     "Integrated intensity: one value per radial bin (1D), or n_radial * n_azimuthal values laid out\n"
     "azimuth-major (2D: radial bin r of azimuthal bin a is at a * n_radial + r).",
     nullptr},
    {"radial", record_getter<read_radial>, nullptr,
     "Radial bin centres in the integrator's unit (1D results), else None.", nullptr},
    {"azimuthal", record_getter<read_azimuthal>, nullptr, "Azimuthal bin centres, or None.", nullptr},
    {"errors", record_getter<read_errors>, nullptr,
     "Poisson error of each intensity value when errors were requested, else None.", nullptr},
    {"azimuthal_std", record_getter<read_azimuthal_std>, nullptr,
     "Azimuthal spread of each radial bin when requested (1D), else None.", nullptr},
    {"n_radial", record_getter<read_n_radial>, nullptr, "Number of radial bins (2D results), else None.", nullptr},
    {"n_azimuthal", record_getter<read_n_azimuthal>, nullptr, "Number of azimuthal bins (2D results), else None.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char integration_result_doc[] =
    "Result of an integration operation.\n\n"
    "# Attributes\n\n"
    "* `intensity` - Integrated intensity (list of floats). For 2D results the list is flat with\n"
    "  n_radial * n_azimuthal values, radial bin r of azimuthal bin a at index a * n_radial + r\n"
    "* `radial` - Radial bin centres in the integrator's unit (1D), or None\n"
    "* `azimuthal` - Azimuthal bin centres, or None\n"
    "* `errors` - Error of each intensity value if errors were requested, or None\n"
    "* `azimuthal_std` - Azimuthal spread per radial bin if requested (1D), or None\n"
    "* `n_radial` - Number of radial bins (2D), or None\n"
    "* `n_azimuthal` - Number of azimuthal bins (2D), or None\n";

PyType_Slot integration_result_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(integration_result_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(integration_result_repr)},
    {Py_tp_getset, integration_result_getset},
    {Py_tp_doc, const_cast<char*>(integration_result_doc)},
    {0, nullptr},
};

PyType_Spec integration_result_spec = {
    .name = "builtins.IntegrationResult",
    .basicsize = sizeof(PyIntegrationResult),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = integration_result_slots,
};

PyObject* integration_result_type_cache = nullptr;

// ---------------------------------------------------------------- BatchResult

struct PyBatchResult {
    PyObject_HEAD
    BorrowFlag borrow;
    std::string filename;
    BatchOutcome outcome;
};

PyBatchResult* as_batch(PyObject* self) { return reinterpret_cast<PyBatchResult*>(self); }

void batch_result_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    auto* b = as_batch(self);
    b->outcome.~BatchOutcome();
    b->filename.~basic_string();
    b->borrow.~BorrowFlag();
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* batch_filename(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        ReadBorrow borrow(as_batch(self)->borrow);
        return path_to_str(as_batch(self)->filename).release();
    });
}

PyObject* batch_result(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        ReadBorrow borrow(as_batch(self)->borrow);
        const BatchOutcome& o = as_batch(self)->outcome;
        if (!o) return py_none().release();
        return make_integration_result(IntegrationRecord(*o)).release();  // a copy per read
    });
}

PyObject* batch_error(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        ReadBorrow borrow(as_batch(self)->borrow);
        const BatchOutcome& o = as_batch(self)->outcome;
        return (o ? py_none() : py_str(o.error())).release();
    });
}

PyObject* batch_is_ok(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        ReadBorrow borrow(as_batch(self)->borrow);
        return py_bool(as_batch(self)->outcome.has_value()).release();
    });
}

PyObject* batch_is_err(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        ReadBorrow borrow(as_batch(self)->borrow);
        return py_bool(!as_batch(self)->outcome.has_value()).release();
    });
}

PyObject* batch_result_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        ReadBorrow borrow(as_batch(self)->borrow);
        const PyBatchResult* b = as_batch(self);
        std::string text = "BatchResult(" + b->filename;
        text += b->outcome ? ", ok)" : ", error=" + b->outcome.error() + ")";
        return path_to_str(text).release();  // the file name may not be valid UTF-8
    });
}

PyGetSetDef batch_result_getset[] = {
    {"filename", batch_filename, nullptr, "Name of the processed item (file path or array label).", nullptr},
    {"result", batch_result, nullptr, "The IntegrationResult if the item succeeded, else None.", nullptr},
    {"error", batch_error, nullptr, "The failure message if the item failed, else None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef batch_result_methods[] = {
    {"is_ok", batch_is_ok, METH_NOARGS, "is_ok($self)\n--\n\nCheck if the integration was successful."},
    {"is_err", batch_is_err, METH_NOARGS, "is_err($self)\n--\n\nCheck if the integration failed."},
    {nullptr, nullptr, 0, nullptr},
};

const char batch_result_doc[] =
    "Result of a single file in a batch integration.\n\n"
    "# Attributes\n\n"
    "* `filename` - The file path, or the label of an array input\n"
    "* `result` - The IntegrationResult if the item succeeded, or None\n"
    "* `error` - The error message if the item failed, or None\n";

PyType_Slot batch_result_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(batch_result_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(batch_result_repr)},
    {Py_tp_getset, batch_result_getset},
    {Py_tp_methods, batch_result_methods},
    {Py_tp_doc, const_cast<char*>(batch_result_doc)},
    {0, nullptr},
};

PyType_Spec batch_result_spec = {
    .name = "builtins.BatchResult",
    .basicsize = sizeof(PyBatchResult),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = batch_result_slots,
};

PyObject* batch_result_type_cache = nullptr;

template <class T>
T* allocate(PyObject* type_object) {
    auto* type = reinterpret_cast<PyTypeObject*>(type_object);
    return reinterpret_cast<T*>(require(type->tp_alloc(type, 0)));
}

}  // namespace

PyObject* integration_result_type() { return make_type(integration_result_spec, integration_result_type_cache); }
PyObject* batch_result_type() { return make_type(batch_result_spec, batch_result_type_cache); }

Ref make_integration_result(IntegrationRecord&& record) {
    auto* self = allocate<PyIntegrationResult>(integration_result_type());
    new (&self->borrow) BorrowFlag{};
    new (&self->record) IntegrationRecord(std::move(record));
    return Ref::steal(reinterpret_cast<PyObject*>(self));
}

Ref make_integration_result_1d(Profile1d&& profile) {
    return make_integration_result(IntegrationRecord::from_1d(std::move(profile)));
}

Ref make_integration_result_2d(Profile2d&& profile, std::uint64_t n_radial, std::uint64_t n_azimuthal) {
    return make_integration_result(IntegrationRecord::from_2d(std::move(profile), n_radial, n_azimuthal));
}

Ref make_batch_result(std::string filename, BatchOutcome outcome) {
    auto* self = allocate<PyBatchResult>(batch_result_type());
    new (&self->borrow) BorrowFlag{};
    new (&self->filename) std::string(std::move(filename));
    new (&self->outcome) BatchOutcome(std::move(outcome));
    return Ref::steal(reinterpret_cast<PyObject*>(self));
}

}  // namespace quelvane::python
