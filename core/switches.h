#pragma once
// Switch names (without the two dashes) and the core table of switches a
// second start does not pass on to the running instance.

#include <string_view>

namespace switches {
inline constexpr std::string_view kAppend = "append";
inline constexpr std::string_view kCef = "cef";
inline constexpr std::string_view kCmdline = "cmdline";
inline constexpr std::string_view kCommit = "commit";
inline constexpr std::string_view kCrashAutoSend = "crashautosend";
inline constexpr std::string_view kCrashId = "crashid";
inline constexpr std::string_view kCrashReport = "crashreport";
inline constexpr std::string_view kCredits = "credits";
inline constexpr std::string_view kDebug = "debug";
inline constexpr std::string_view kDebugAnalytics = "debuganalytics";
inline constexpr std::string_view kDebugDir = "debugdir";
inline constexpr std::string_view kDebugFile = "debugfile";
inline constexpr std::string_view kDebugFileId = "debugfileid";
inline constexpr std::string_view kDebugInterop = "debuginterop";
inline constexpr std::string_view kDebugThread = "debugthread";
inline constexpr std::string_view kDevServer = "devserver";
inline constexpr std::string_view kDevTools = "devtools";
inline constexpr std::string_view kDisableSecurity = "disablesecurity";
inline constexpr std::string_view kDisableSetuidSandbox = "disable-setuid-sandbox";
inline constexpr std::string_view kElevated = "elevated";
inline constexpr std::string_view kHar = "har";
inline constexpr std::string_view kHttp1 = "http1";
inline constexpr std::string_view kIe = "ie";
inline constexpr std::string_view kMaxDays = "maxdays";
inline constexpr std::string_view kMemoryCrt = "memorycrt";
inline constexpr std::string_view kMemoryReport = "memoryreport";
inline constexpr std::string_view kMemoryTest = "memorytest";
inline constexpr std::string_view kMemoryTracking = "memorytracking";
inline constexpr std::string_view kNoSandbox = "no-sandbox";
inline constexpr std::string_view kPerDay = "perday";
inline constexpr std::string_view kPerProcess = "perprocess";
inline constexpr std::string_view kProxy = "proxy";
inline constexpr std::string_view kProxyWpad = "proxy-wpad";
inline constexpr std::string_view kSession = "session";
inline constexpr std::string_view kSkin = "skin";
inline constexpr std::string_view kVerbose = "verbose";
inline constexpr std::string_view kWfEndpoint = "wfendpoint";
inline constexpr std::string_view kWfSelfUpdate = "wfselfupdate";
inline constexpr std::string_view kWfWorker = "wfworker";
inline constexpr std::string_view kWindow = "window";
inline constexpr std::string_view kXCache = "xcache";
}  // namespace switches

namespace core {
// True when the name is in the core removal table (exact, case-sensitive).
bool ShouldRemoveSwitch(std::string_view name);
}  // namespace core
