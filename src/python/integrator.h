// The Integrator class: one detector geometry with its integration settings,
// backed by a shared IntegratorCore. Other binding files (batch methods,
// MultiIntegrator, refine) use the declarations below.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "integration/core.h"
#include "python/binding.h"

namespace quelvane::python {

// Type path named by the thread-binding fault.
inline constexpr const char* kIntegratorTypePath = "quelvane::python::integrator::PyIntegrator";

struct PyIntegrator {
    PyObject_HEAD
    // Batch operations and streaming iterators take further references while
    // they run; setters require use_count() == 1.
    std::shared_ptr<IntegratorCore> core;
    BorrowFlag borrow;
    ThreadBinding binding;

    // Fault "... is unsendable, but sent to another thread" off the creating thread.
    void check_thread() const { binding.check(kIntegratorTypePath); }
};

// The settings arguments of Integrator(), from_poni_dict and from_detector,
// after their geometry argument; the core decides what each omitted one means.
inline constexpr Param kSettingsParams[] = {Param::none("method"), Param::none("polarization_factor"),
                                            Param::none("n_ss"), Param::none("unit"), Param::none("radial_range")};

// The per-call normalization_factor argument, defaulting as the core does.
inline const Param kNormalizationFactor =
    Param::number("normalization_factor", CallOptions{}.normalization_factor);

PyObject* integrator_type();
// ValueError "Integrator is in use by a batch operation" unless this object is
// the core's only holder (setters change the core in place).
void require_sole_holder(const PyIntegrator& self);
bool is_integrator(PyObject* obj);
// obj must be an Integrator (see is_integrator).
PyIntegrator* as_integrator(PyObject* obj);

// The user-facing azimuthal window (min, max) in radians, cut into n_azimuthal
// bins, as the engine's (origin, step): step = (max - min) / n, origin = min +
// step / 2, so bin k is centred on min + (k + 0.5) * step. Errors (Value):
// "azimuthal_range must satisfy min < max" for max <= min or a non-finite end,
// "n_azimuthal must be positive" for n_azimuthal = 0.
Result<AzimuthalPair> azimuthal_pair_from_range(std::pair<double, double> range, std::uint64_t n_azimuthal);

// The Python-surface checks of 2-D bin counts: "n_radial must be positive",
// then "n_azimuthal must be positive" (kind Value).
Result<void> check_counts_2d(std::uint64_t n_radial, std::uint64_t n_azimuthal);

// Batch methods of Integrator (vectorcall convention, self = the Integrator),
// defined in integrator_batch.cpp.
PyObject* integrator_batch1d(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* integrator_batch1d_iter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* integrator_batch2d(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* integrator_batch2d_iter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* integrator_batch_azimuthal(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* integrator_batch_azimuthal_iter(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames);

}  // namespace quelvane::python
