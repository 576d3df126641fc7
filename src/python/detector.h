// The Detector class, quelvane.detector(name), quelvane.detector_names() and
// Integrator.from_detector. Other bindings (calibration) accept a Detector
// through to_detector.
#pragma once

#include "detector/detector.h"
#include "python/binding.h"

namespace quelvane::python {

PyObject* detector_type();
extern PyMethodDef detector_def;
extern PyMethodDef detector_names_def;

// A Detector object or a detector name (str) as the table entry.
// Errors: TypeError "expected a Detector or a detector name, got {type}",
// the ValueError of an unknown name.
Result<const DetectorModel*> to_detector(PyObject* obj);

// The detector's dead-pixel mask as a new uint8 array of its shape (1 = masked).
Ref detector_mask_array(const DetectorModel& detector);

// The method-table entry of Integrator.from_detector (a class method).
PyMethodDef from_detector_method();

}  // namespace quelvane::python
