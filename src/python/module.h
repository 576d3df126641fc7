// What the module's execution step registers. Each binding file defines its
// functions' method definitions and its classes' type getters; mod.cpp adds
// them in registration order.
#pragma once

#include "python/binding.h"

namespace quelvane::python {

// Module functions.
extern PyMethodDef pool_num_threads_def;
extern PyMethodDef set_pool_threads_def;
extern PyMethodDef read_image_def;
extern PyMethodDef expand_stacks_def;
extern PyMethodDef refine_def;
extern PyMethodDef find_peaks_massif_def;
extern PyMethodDef ransac_ellipses_def;
extern PyMethodDef identify_rings_def;
extern PyMethodDef find_peaks_image_def;
extern PyMethodDef auto_calibrate_def;
extern PyMethodDef estimate_ring_center_def;
extern PyMethodDef write_poni_def;
extern PyMethodDef calibrate_def;
extern PyMethodDef beam_centre_px_def;
extern PyMethodDef robust_form_def;

// Classes: each getter creates the type object on first use and caches it.
PyObject* integrator_type();
PyObject* multi_integrator_type();
PyObject* integration_result_type();
PyObject* batch_result_type();
PyObject* batch_iterator_type();
PyObject* calibrant_type();
PyObject* calibration_points_type();
PyObject* calibration_result_type();
PyObject* ellipse_fit_type();
PyObject* ransac_ellipse_result_type();
PyObject* ring_id_result_type();
PyObject* auto_calibrate_result_type();
PyObject* calibration_report_type();

}  // namespace quelvane::python
