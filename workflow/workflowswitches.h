#pragma once
// The workflow engine's part of the switch filter: switches that concern only
// the process they were given to (the worker's end point, the self-update,
// the interop debugging, the log retention) and that a second start does not
// hand on to the instance already running.

#include <string_view>

namespace workflow {
// True when the name (without its dashes) is exactly one of the engine's.
bool ShouldRemoveSwitch(std::string_view name);
}  // namespace workflow
