#pragma once
// Built-in task types that decide between outcomes or touch the process
// environment: "StringContains" ("found" / "notFound"), "StringCompare",
// "NumberCompare" and "VersionCompare" ("equalTo", or "notEqualTo" followed
// by "greaterThan" or "lessThan"), "Singleton" ("missing" / "exists", a
// system-wide guard held while the outcome runs) and "Environment" with its
// aliases "EnvironmentGet", "EnvironmentSet" and "EnvironmentUnset". A
// deciding task completes once its outcomes have run. Their records are in
// defaulttasks.h.

#include <cstdint>

inline constexpr uint32_t kStringContainsTaskClassId = 0xbbcc7c7e;
inline constexpr uint32_t kStringCompareTaskClassId = 0xb0ac3d70;
inline constexpr uint32_t kNumberCompareTaskClassId = 0xcc7a554e;
inline constexpr uint32_t kVersionCompareTaskClassId = 0x0201ec17;
inline constexpr uint32_t kSingletonTaskClassId = 0xdc9201aa;
inline constexpr uint32_t kEnvironmentTaskClassId = 0x1e728477;
