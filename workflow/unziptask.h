#pragma once
// The Unzip task type: extracts the entries of a zip archive that match a
// name pattern into an output folder on a worker thread, never writing
// outside it, and reports overall progress, read and write speeds and the
// entries being written as task status. Its record is in
// workflow/defaulttasks.h.

#include <cstdint>

inline constexpr uint32_t kUnzipTaskClassId = 0x3a61c0f1;
