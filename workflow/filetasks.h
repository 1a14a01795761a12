#pragma once
// The file task types: compare, copy, move, delete, exists, truncate, hash
// and authenticate. Each runs its file-system work on a worker thread
// (workflow/workertask.h) and reports on the main thread through task
// errors, status values and outcome subactions. Their records are in
// workflow/defaulttasks.h.

#include <cstdint>

inline constexpr uint32_t kFileCompareTaskClassId = 0x3a61c0e2;
inline constexpr uint32_t kFileCopyTaskClassId = 0x3a61c0e3;
inline constexpr uint32_t kFileDeleteTaskClassId = 0x3a61c0e4;
inline constexpr uint32_t kFileExistsTaskClassId = 0x3a61c0e5;
inline constexpr uint32_t kFileTruncateTaskClassId = 0x3a61c0e6;
inline constexpr uint32_t kFileHashTaskClassId = 0x3a61c0e7;
inline constexpr uint32_t kFileAuthenticateTaskClassId = 0x3a61c0e8;
