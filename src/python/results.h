// IntegrationResult and BatchResult: read-only result objects. Both own their
// native records; every array attribute read returns a new list.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "integration/record.h"
#include "python/binding.h"

namespace quelvane::python {

PyObject* integration_result_type();
PyObject* batch_result_type();

// Wraps a record (its arrays are moved in, not copied).
Ref make_integration_result(IntegrationRecord&& record);
Ref make_integration_result_1d(Profile1d&& profile);
// n_radial, n_azimuthal: the requested counts.
Ref make_integration_result_2d(Profile2d&& profile, std::uint64_t n_radial, std::uint64_t n_azimuthal);

// The outcome of one batch item: its record, or the failure message.
using BatchOutcome = std::expected<IntegrationRecord, std::string>;
Ref make_batch_result(std::string filename, BatchOutcome outcome);

// Writes `text` to the file-system path `path` (replacing the file); OSError
// naming `path_object` when that fails, ValueError for a NUL in the path.
void write_text_file(PyObject* path_object, const std::string& path, const std::string& text);

}  // namespace quelvane::python
