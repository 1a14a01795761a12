/*
 * Decides by name which command-line switches reach a started process, and writes the command line
 * of the browser engine's children. The lists are sorted tables searched by name, one per kind of
 * child, and a switch already in the executable's embedded command line is refused before they are
 * consulted. For an engine child, the launcher first appends a log-file id, then walks its own
 * process's arguments and copies those that the child's list or the engine's logging list holds.
 */
#include "browser/cef/switchpolicy.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "core/cmdline.h"
#include "core/executable.h"

namespace host {
namespace {

// Sorted in byte order: looked up by binary search.
constexpr std::array<std::string_view, 16> kUnsandboxed = {
    "append",     "cmdline",      "commit",     "debug",          "debugdir", "debugfile",
    "debugfileid", "debugthread", "devserver",  "memoryreport",   "memorytest", "memorytracking",
    "perday",     "perprocess",   "skin",       "verbose"};
// Differs from the unsandboxed list by leaving out debugdir and debugfile and adding
// disable-setuid-sandbox.
constexpr std::array<std::string_view, 15> kSandboxed = {
    "append",     "cmdline",      "commit",     "debug",          "debugfileid", "debugthread",
    "devserver",  "disable-setuid-sandbox",     "memoryreport",   "memorytest",  "memorytracking",
    "perday",     "perprocess",   "skin",       "verbose"};
constexpr std::array<std::string_view, 15> kCrashReporter = {
    "append",     "cmdline",      "commit",     "debug",          "debugdir",   "debugfile",
    "debugthread", "devserver",   "memoryreport", "memorytest",   "memorytracking", "perday",
    "perprocess", "skin",         "verbose"};
constexpr std::array<std::string_view, 8> kRemoved = {"crashautosend", "crashid", "crashreport", "devserver",
                                                     "devtools",      "elevated", "ie",          "skin"};
constexpr std::array<std::string_view, 3> kEngineLogging = {"enable-logging", "log-file", "log-level"};
// Names that stay behind on a restart; the three child lists above name what may pass instead.
constexpr std::array<std::string_view, 4> kNotRestarted = {"debugfileid", "wfendpoint", "wfselfupdate", "wfworker"};

template <size_t N>
constexpr bool Sorted(const std::array<std::string_view, N>& list) {
  return std::is_sorted(list.begin(), list.end());
}
// A binary search over an unsorted list would miss names silently, so a misplaced entry stops the
// build. A prefix sorts first: "debugfile" before "debugfileid".
static_assert(Sorted(kUnsandboxed) && Sorted(kSandboxed) && Sorted(kCrashReporter) && Sorted(kNotRestarted) &&
              Sorted(kRemoved) && Sorted(kEngineLogging));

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
      return !Holds(kNotRestarted, name);
  }
  return false;
}

bool ShouldRemoveSwitch(std::string_view name) { return Holds(kRemoved, name); }

// type_ is read from own_, not from the moved-from parameter, which works because own_ is declared
// first.
EngineChildLauncher::EngineChildLauncher(std::string own_command_line)
    : own_(std::move(own_command_line)),
      type_(CommandLine_IsFieldSet(own_.c_str(), "no-sandbox") ? ChildType::kUnsandboxedEngine
                                                                : ChildType::kSandboxedEngine) {}

void EngineChildLauncher::Build(EngineChildCommandLine& child) {
  // Yields the count before the increment, so launches on several threads get different numbers.
  const unsigned number = launches_.fetch_add(1);
  const std::string parent_id = CommandLine_GetFieldByName(own_.c_str(), "debugfileid").value_or("");
  char counter[16];
  std::snprintf(counter, sizeof counter, "%02u", number);
  // With parent id "main", the third child of type renderer gets "main.cef.02.renderer"; without a
  // parent id it gets "cef.02.renderer".
  std::string id_argument = "--debugfileid=" + parent_id + (parent_id.empty() ? "" : ".") + "cef." + counter;
  const std::string kind = child.GetSwitchValue("type");
  if (!kind.empty()) id_argument += "." + kind;
  child.AppendArgument(id_argument);

  const core::Arguments own(own_.c_str());
  // Starts at 1 to skip the program path.
  for (int i = 1; i < own.Count(); ++i) {
    const std::string_view argument = own.Array()[i];
    const std::string name = CommandLine_GetFieldName(argument);
    if (name.empty()) continue;
    // Either policy is enough; the engine's logging switches pass even when the child list lacks
    // them.
    if (!ShouldPassSwitchToChild(name, type_) && !browser::cef::ForwardChromiumSwitchToChild(name)) continue;
    const std::string value = CommandLine_GetFieldValue(argument);
    if (value.empty()) {
      child.AppendSwitch(name);
    } else {
      child.AppendSwitchWithValue(name, value);
    }
  }
}

void BuildEngineChildCommandLine(EngineChildCommandLine& child) {
  // One launcher for the whole process, so the numbering runs on across calls.
  static EngineChildLauncher launcher(CommandLine_Get());
  launcher.Build(child);
}

}  // namespace host

namespace browser::cef {

bool ForwardChromiumSwitchToChild(std::string_view name) { return host::Holds(host::kEngineLogging, name); }

}  // namespace browser::cef
