#pragma once
// The "Progress" task type: runs its "actions" as a queue and turns the
// progress reports of the tasks of its chain (its actions and what they lead
// to through "actions", "complete" and the keys named by
// "taskChainParameter") into one overall value from 0 to maxPercentage/100.
// Each chain task has a share ("progressWeight"; shares not given split
// what is left); a task with "progressWaitTime" gets a synthetic progress
// that creeps up on the clock until it ends. Every "Task" "Status" of a
// chain task is rewritten, before other observers see it, to carry
// "overallProgress" and "#progressBounds". Main thread only.

#include <cstdint>

#include "workflow/task.h"

inline constexpr uint32_t kProgressClassId = 0x18dab567;
// The deepest chain followed.
inline constexpr int kProgressMaxChainDepth = 1000;
