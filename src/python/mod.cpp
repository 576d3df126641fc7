// Module entry: the definition, the two exported entry points and the
// execution step, which reads as the registration tables.
#include "python/detector.h"
#include "python/integrator_robust.h"
#include "python/module.h"
#include "python/numpy_api.h"

namespace quelvane::python {
namespace {

void add_function(PyObject* module, PyMethodDef& def) {
    Ref name = require_new(PyModule_GetNameObject(module));
    Ref function = require_new(PyCFunction_NewEx(&def, module, name.get()));
    require(PyModule_AddObjectRef(module, def.ml_name, function.get()));
}

// Adds the type object the getter returns under `name`. PyModule_AddObjectRef takes its own
// reference, so the getter's reference and cache are left untouched.
void add_class(PyObject* module, const char* name, PyObject* (*type_getter)()) {
    require(PyModule_AddObjectRef(module, name, type_getter()));
}

// Runs as the module's Py_mod_exec slot. Every failure leaves a Python error set and throws
// PyErrorPending, so the first registration that fails stops the step.
int exec_module(PyObject* module) {
    return guarded_int([&] {
        if (!PyModule_Check(module)) {
            PyErr_SetString(PyExc_TypeError, "expected a module object");
            throw PyErrorPending{};
        }
        // NumPy's C API has to be imported before any registered binding can touch an array. On
        // failure, _import_array has already set the Python error that is rethrown here.
        if (!import_numpy()) throw PyErrorPending{};

        add_function(module, pool_num_threads_def);
        add_function(module, set_pool_threads_def);
        add_function(module, refine_def);
        add_function(module, find_peaks_massif_def);
        add_function(module, ransac_ellipses_def);
        add_function(module, identify_rings_def);
        add_function(module, find_peaks_image_def);
        add_function(module, auto_calibrate_def);
        add_function(module, estimate_ring_center_def);
        add_function(module, detector_def);
        add_function(module, detector_names_def);
        add_function(module, read_image_def);
        add_function(module, expand_stacks_def);
        add_function(module, write_poni_def);
        // The version string is added in the middle of the function registrations, so
        // `__version__` sits among them in the module's dictionary order.
        require(PyModule_AddStringConstant(module, "__version__", QUELVANE_VERSION));
        add_function(module, calibrate_def);
        add_function(module, beam_centre_px_def);
        add_function(module, robust_form_def);

        add_class(module, "Integrator", &integrator_type);
        add_class(module, "MultiIntegrator", &multi_integrator_type);
        add_class(module, "IntegrationResult", &integration_result_type);
        add_class(module, "BatchResult", &batch_result_type);
        add_class(module, "RobustResult", &robust_result_type);
        add_class(module, "Detector", &detector_type);
        add_class(module, "BatchIterator", &batch_iterator_type);
        add_class(module, "Calibrant", &calibrant_type);
        add_class(module, "CalibrationPoints", &calibration_points_type);
        add_class(module, "CalibrationResult", &calibration_result_type);
        add_class(module, "EllipseFit", &ellipse_fit_type);
        add_class(module, "RansacEllipseResult", &ransac_ellipse_result_type);
        add_class(module, "RingIdResult", &ring_id_result_type);
        add_class(module, "AutoCalibrateResult", &auto_calibrate_result_type);
        add_class(module, "CalibrationReport", &calibration_report_type);
    });
}

// One slot table, ended by the {0, nullptr} entry, serves both the module definition's multi-phase
// initialisation and the PyModExport_quelvane hook.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// An m_size of 0 means no per-module state. m_methods is null because every function is added by
// exec_module instead, and the docstring is empty.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "quelvane",
    "",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace quelvane::python

extern "C" {

// PyModuleDef_Init only returns the initialised definition. The interpreter then creates the
// module and calls exec_module through the slot table.
PyMODINIT_FUNC PyInit_quelvane(void) { return PyModuleDef_Init(&quelvane::python::module_def); }

// Export hook of interpreters that load modules from a slot list; older
// interpreters ignore it.
__attribute__((visibility("default"))) PyModuleDef_Slot* PyModExport_quelvane(void) {
    // Returns the same table PyInit_quelvane's definition uses, so both loading paths run
    // exec_module.
    return quelvane::python::module_slots;
}
}
