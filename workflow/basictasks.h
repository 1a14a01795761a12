#pragma once
// The basic built-in task types, which need no file, network or process
// work: "End", "Error" and "Shutdown" (one handler: exit code, error, the
// chain of ancestors, the application's shutdown), "Implode" (the path to
// remove at exit), "Sleep" (a wait on the notification centre's clock),
// "Log" (lines and "message" status), "Notification" (fires any
// notification) and "Status" (sets a task's or a workflow's status). Their
// records are in defaulttasks.h; every handler completes its task from its
// "Task" "Start", except Sleep, which waits for its timer or the task's end.

#include <cstdint>

inline constexpr uint32_t kEndTaskClassId = 0x5f860722;
inline constexpr uint32_t kImplodeTaskClassId = 0xb461f6e7;
inline constexpr uint32_t kSleepTaskClassId = 0x2f6b2793;
inline constexpr uint32_t kLogTaskClassId = 0x571f5012;
inline constexpr uint32_t kNotificationTaskClassId = 0xdc1552f5;
inline constexpr uint32_t kStatusTaskClassId = 0xd86db48c;

// The longest wait of a Sleep task: the milliseconds of a signed 32-bit
// integer, in seconds.
inline constexpr double kSleepMaxSeconds = 2147483.647;
// The longest chain of ancestor names an Error task logs.
inline constexpr int kErrorChainMax = 127;
