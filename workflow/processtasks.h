#pragma once
// The task types that act on other processes of the machine: open a file or
// program through the desktop's opener ("ProcessOpen", "Open",
// "ProgramOpen"), test whether a process runs ("ProcessIsOpen",
// "ProgramIsOpen"), close one, asking first and killing it at a deadline
// ("ProcessClose", "ProgramClose"), and run a subaction once per running
// process that matches a filter ("ProcessList"). Main thread only; their
// records are in workflow/defaulttasks.h.

#include <cstdint>

inline constexpr uint32_t kProcessOpenTaskClassId = 0x5b0e71c1;
inline constexpr uint32_t kProcessIsOpenTaskClassId = 0x5b0e71c2;
inline constexpr uint32_t kProcessCloseTaskClassId = 0x5b0e71c3;
inline constexpr uint32_t kProcessListTaskClassId = 0x5b0e71c4;
