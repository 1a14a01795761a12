#pragma once
// The helper program that the browser engine starts for each of its child
// processes (renderer, GPU, utility...). It prepares the child's command
// line (the switches the browser process forwards, and the child's log-file
// id), its log, core services and crash handling, then replaces itself with
// the engine's own program, with the arguments and descriptors it was given,
// so that the child's exit code is the helper's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The forwarded switches from the environment's JSON array of texts; empty
// when the text is missing or not such an array.
std::vector<std::string> ParseChildSwitches(const char* json);

// Takes the next launch number from the 4-byte counter the browser process
// shares with its children (the file at path); none when it cannot be read.
std::optional<uint32_t> NextLaunchNumber(const char* path);

// The child's full argument vector: its own arguments, then its log-file id
// ("--debugfileid=[parent.]cef.NN[.kind]"), then the forwarded switches.
// The parent's id comes from a forwarded "--debugfileid", which is not
// passed on itself.
std::vector<std::string> BuildChildArguments(int argc, const char* const* argv,
                                             const std::vector<std::string>& switches, uint32_t launch);

// Whether path names a program this process may run.
bool IsRunnable(const char* path);

}  // namespace internal
}  // namespace helper
