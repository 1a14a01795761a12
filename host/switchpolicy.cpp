/*
 * Decides whether a command line switch is handed on to a child process. Switches set in the
 * executable's embedded command line are refused first; after that each child type has its own
 * sorted name list. For the engine children and the crash reporter the list names what may pass,
 * while for a restart it names what may not.
 */
#include "host/switchpolicy.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <string>

#include "core/cmdline.h"
#include "core/executable.h"

namespace host {
namespace {

// Sorted in byte order: looked up by binary search.
constexpr std::array<std::string_view, 16> kUnsandboxed = {
    "append",     "cmdline",      "commit",     "debug",          "debugdir", "debugfile",
    "debugfileid", "debugthread", "devserver",  "memoryreport",   "memorytest", "memorytracking",
    "perday",     "perprocess",   "skin",       "verbose"};
constexpr std::array<std::string_view, 15> kSandboxed = {
    "append",     "cmdline",      "commit",     "debug",          "debugfileid", "debugthread",
    "devserver",  "disable-setuid-sandbox",     "memoryreport",   "memorytest",  "memorytracking",
    "perday",     "perprocess",   "skin",       "verbose"};
// Compared with kUnsandboxed this list lacks "debugfileid"; kSandboxed instead lacks "debugdir"
// and "debugfile" and adds "disable-setuid-sandbox".
constexpr std::array<std::string_view, 15> kCrashReporter = {
    "append",     "cmdline",      "commit",     "debug",          "debugdir",   "debugfile",
    "debugthread", "devserver",   "memoryreport", "memorytest",   "memorytracking", "perday",
    "perprocess", "skin",         "verbose"};
constexpr std::array<std::string_view, 4> kNotRestarted = {"debugfileid", "wfendpoint", "wfselfupdate", "wfworker"};

template <size_t N>
constexpr bool Sorted(const std::array<std::string_view, N>& list) {
  return std::is_sorted(list.begin(), list.end());
}
// A name inserted out of order stops the build here; at run time binary_search could silently miss
// it.
static_assert(Sorted(kUnsandboxed) && Sorted(kSandboxed) && Sorted(kCrashReporter) && Sorted(kNotRestarted));

template <size_t N>
bool Holds(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::binary_search(list.begin(), list.end(), name);
}

// Read once for the life of the process.
const std::string& EmbeddedCommandLine() {
  static const std::string text = Executable_GetCommandLine().value_or("");
  return text;
}

}  // namespace

bool ShouldPassSwitchToChild(std::string_view name, ChildType type) {
  const std::string& embedded = EmbeddedCommandLine();
  if (!embedded.empty() && CommandLine_IsFieldSet(embedded.c_str(), name)) return false;
  switch (type) {
    case ChildType::kUnsandboxedEngine:
      return Holds(kUnsandboxed, name);
    case ChildType::kSandboxedEngine:
      return Holds(kSandboxed, name);
    case ChildType::kCrashReporter:
      return Holds(kCrashReporter, name);
    case ChildType::kRestart:
      // The test is inverted: an unknown switch travels to a restart, but not to the other
      // children.
      return !Holds(kNotRestarted, name);
  }
  // Reached only by a value outside the enumerators, for which nothing is passed on.
  return false;
}

}  // namespace host
