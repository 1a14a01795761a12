#pragma once
// The helper program that the browser engine starts for each of its child
// processes (renderer, GPU, utility...). It prepares the child's command
// line (the switches the browser process forwards, and the child's log-file
// id), its log, core services and crash handling, then replaces itself with
// the engine's own program, with the arguments and descriptors it was given,
// so that the child's exit code is the helper's.

#include <string>
#include <string_view>
#include <vector>

#include "browser/cef/childprocess.h"

namespace helper {

// The engine program every child ends up running.
inline constexpr const char* kEnginePath = "/usr/lib/chromium/chromium";

// The helper's main: answers an exit code only when the engine program could
// not be started (1); otherwise the process becomes the engine's child.
int Run(int argc, char** argv, const char* enginePath);

// The main program's log folder as seen from a helper: "…/Name Helper (X)/"
// and "…/Name Helper/" become "…/Name/"; anything else stays as it is.
std::string MapLogDirectory(std::string_view directory);

// The log folder getter the helper installs over the platform's.
std::string GetAppLogDirectory();

namespace internal {

// The child's arguments and the runnable check, shared with the main
// program's engine children.
using browser::cef::childprocess::ChildArguments;
using browser::cef::childprocess::GetEnv;
using browser::cef::childprocess::IsRunnable;

}  // namespace internal
}  // namespace helper
