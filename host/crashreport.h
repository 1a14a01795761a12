#pragma once
// Crash reports of the program. Init installs the crash handler
// (host::Breakpad) for dumps into the crash directory and hands it the report
// as it would be now: the queued analytics events, the crash event and the
// crash reporter's arguments. After a crash the dump writer process adds the
// dump, Base64-encoded, to the crash event, writes "<id>.json" beside
// "<id>.dmp" and starts this program again as the crash reporter
// (--crashreport), which sends the report through the analytics client or
// deletes it.
//
// The crash directory is a private folder (0700) beside the log; its files
// are 0600. Ids are accepted only in the dump-id form, so that an id given on
// the command line names nothing but crash files.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host::CrashReport {

// True when crash reporting is on, or off because of a debugger or the
// analytics filter; false when the handler failed to start.
bool Init(const char* directory, bool evenUnderDebugger);
// Stops the handler and forgets the directory, the last id and the flags.
bool Remove();
// Queues the events of the dump's report for sending, then deletes the dump.
// An empty id means the last dump of this process.
bool SendDump(const char* id);
// True when both files were deleted. An empty id means the last dump.
bool DeleteDump(const char* id);
// Whether the crash directory holds a ".dmp" whose ".json" exists.
bool HasUnsentDumps();
// Whether the command line has --crashreport.
bool IsReporting();
// The configured directory, else a folder beside the current log file, else
// one in the application's log folder (with a trailing "/").
std::string GetCrashDirectory();
// Hands the handler the report as it is now.
void UpdateReport();
// The main loop's step (main thread, never the handler): when the queued
// analytics events have changed, hands the handler the report as it is now,
// at most once a second. True when it did.
bool Process();

// First thing in main: the dump writer's run, when this process is one.
std::optional<int> RunWriterIfAsked(int argc, char** argv);

namespace internal {
// The crash reporter's arguments for a dump id (program path excluded).
std::vector<std::string> ReporterArguments(const std::string& id);
// The context text handed to the handler.
std::string BuildContext();
// The writer's work after the dump is written (the handler's callback).
bool OnMinidump(std::string_view context, const char* dumpDirectory, const char* minidumpId);
// Test seam: starts the reporter (program, its arguments, working folder);
// null restores the real launcher.
using ReporterLauncher = bool (*)(const std::string& program, const std::vector<std::string>& arguments,
                                  const std::string& workingDirectory);
void SetReporterLauncher(ReporterLauncher launcher);
std::string GetLastDumpId();
}  // namespace internal

}  // namespace host::CrashReport
