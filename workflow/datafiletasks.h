#pragma once
// The data-file task types: read values out of JSON, XML and property-list
// documents by dictionary path, and write values into such files. All run
// on the main thread in their task's start. Writers save beside the target
// and rename over it, so a failed save keeps the old file. Their records
// are in workflow/defaulttasks.h.

#include <cstdint>

inline constexpr uint32_t kJSONReadTaskClassId = 0x4e7a1d01;
inline constexpr uint32_t kJSONWriteTaskClassId = 0x4e7a1d02;
inline constexpr uint32_t kXMLReadTaskClassId = 0x4e7a1d03;
inline constexpr uint32_t kXMLWriteTaskClassId = 0x4e7a1d04;
inline constexpr uint32_t kPlistReadTaskClassId = 0x4e7a1d05;
inline constexpr uint32_t kPlistWriteTaskClassId = 0x4e7a1d06;
