#pragma once
// The skin's part of the switch filter: switches that concern only the
// process they were given to (the browser engine choice, the development
// server) and that a second start does not hand on to the instance already
// running.

#include <string_view>

namespace skin {
// True when the name (without its dashes) is exactly one of the skin's.
bool ShouldRemoveSwitch(std::string_view name);
}  // namespace skin
