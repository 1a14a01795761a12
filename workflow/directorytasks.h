#pragma once
// The directory and disk task types: create, copy, move, delete, exists,
// is-empty and free-space checks on worker threads, and the listing and
// writability check on the main thread. Their records are in workflow/defaulttasks.h.

#include <cstdint>

inline constexpr uint32_t kDirectoryCreateTaskClassId = 0x3a61c0f1;
inline constexpr uint32_t kDirectoryCopyTaskClassId = 0x3a61c0f2;
inline constexpr uint32_t kDirectoryMoveTaskClassId = 0x3a61c0f3;
inline constexpr uint32_t kDirectoryDeleteTaskClassId = 0x3a61c0f4;
inline constexpr uint32_t kDirectoryExistsTaskClassId = 0x3a61c0f5;
inline constexpr uint32_t kDirectoryIsEmptyTaskClassId = 0x3a61c0f6;
inline constexpr uint32_t kDirectoryIsWritableTaskClassId = 0x3a61c0f7;
inline constexpr uint32_t kDirectoryListTaskClassId = 0x5d2e93b4;
inline constexpr uint32_t kDiskSpaceCheckTaskClassId = 0x3a61c0f8;
