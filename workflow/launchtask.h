#pragma once
// The "Launch" task type: starts a program and decides the task's result
// from how it ended. It can return at once, wait for the program's window,
// wait for its exit, or capture its output (through /bin/sh and a FIFO) and
// look for expected and error texts in it; exit codes and their bits map to
// errors and warnings. A signal ending the program counts as exit code
// 128 + the signal, as a shell reports it. With capture the program runs
// under the shell, so the "processId" status is the shell's.
//
// The record is also the engine of other types that run a program on their
// own task: they create one with Launch_Create and read what it captured
// with Launch_GetOutput. Main thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "workflow/task.h"

inline constexpr uint32_t kLaunchTaskClassId = 0x6c1a9e37;

struct LaunchTask;

// Bound to the task (not owned): observes its "Task" "Start" and answers the
// macro keys "path" and "arguments" while a program runs.
LaunchTask* Launch_Create(TaskStruct* task);
LaunchTask* Launch_AddRef(LaunchTask* record);
// Clears *record; the last release stops every observer and lets a running
// program go on.
int Launch_Release(LaunchTask** record);
// The captured text, valid until the next start or the last release.
const std::string& Launch_GetOutput(LaunchTask* record);

namespace workflow::internal {

// Where the end marker of a captured run begins and the exit status it
// carries: "**EOP**", decimal digits, a blank, the run's token and a line
// feed. Anything short of that (a marker whose digits have not all arrived,
// or one the program printed itself) is not the end.
struct LaunchEnd {
  size_t offset;
  int exitCode;
};
std::optional<LaunchEnd> FindLaunchEnd(std::string_view output, std::string_view token);

// An integer with an optional sign and base prefix ("0x" hexadecimal, a
// leading "0" octal), read as far as it goes; 0 when it has no digits.
int64_t ParseLaunchInteger(std::string_view text);

}  // namespace workflow::internal
