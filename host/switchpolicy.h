#pragma once
// Which of the program's switches travel to the processes it starts: the
// browser engine's children, the crash reporter and a restart of itself.

#include <string_view>

namespace host {

enum class ChildType {
  kUnsandboxedEngine = 0,  // engine child of a browser process run with --no-sandbox
  kSandboxedEngine = 1,
  kCrashReporter = 2,
  kRestart = 3,
};

// name is a switch without its leading "--". A switch that the executable's
// embedded command line already sets never travels: the child reads it from
// its own.
bool ShouldPassSwitchToChild(std::string_view name, ChildType type);

}  // namespace host
