#include "helper/helperprocess.h"

#include <cstdlib>

#include "browser/cef/childprocess.h"
#include "core/analytics.h"
#include "core/cmdline.h"
#include "core/debug.h"
#include "core/executable.h"
#include "core/log.h"
#include "core/meter.h"
#include "core/platform_path.h"
#include "core/str.h"
#include "core/thread.h"
#include "host/crashreport.h"

#ifndef KL_APP_VERSION
#define KL_APP_VERSION "0.0.0"
#endif

namespace helper {
namespace {

AppLogDirectoryGetter g_previous_log_directory = nullptr;

std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

}  // namespace

std::string MapLogDirectory(std::string_view directory) {
  const std::string lower = AsciiLower(directory);
  if (const size_t at = lower.rfind(" helper ("); at != std::string::npos)
    return std::string(directory.substr(0, at)) + "/";
  constexpr std::string_view kSuffix = " helper/";
  if (lower.size() >= kSuffix.size() && lower.ends_with(kSuffix))
    return std::string(directory.substr(0, directory.size() - kSuffix.size())) + "/";
  return std::string(directory);
}

std::string GetAppLogDirectory() {
  return MapLogDirectory(g_previous_log_directory ? g_previous_log_directory() : std::string());
}

int Run(int argc, char** argv, const char* enginePath) {
  const std::vector<int> inherited = browser::cef::childprocess::OpenDescriptors();
  // The browser process hands every child its switches; they join the
  // command line before the log starts, so that it carries the child's id.
  const std::vector<std::string> args = internal::ChildArguments(argc, argv);
  std::vector<const char*> pointers;
  for (const std::string& a : args) pointers.push_back(a.c_str());
  pointers.push_back(nullptr);

  CommandLine_Init(static_cast<int>(args.size()), pointers.data());
  if (const std::optional<std::string> embedded = Executable_GetCommandLine(); embedded && !embedded->empty())
    CommandLine_Append(embedded->c_str());
  g_previous_log_directory = Platform_SetAppLogDirectoryOverride(GetAppLogDirectory);

  // A sandboxed child cannot open files of its own: it never logs to one.
  uint32_t flags = Debug_BuildInitFlags(nullptr) | core::debug_flags::kCmdline;
  if (!CommandLine_IsFieldSet(nullptr, "no-sandbox")) flags &= ~core::debug_flags::kDebug;
  Debug_Init("host.developer.log", KL_APP_VERSION, flags);
  Thread_Init();
  core::Meter::Init();
  Analytics_Init();
  Analytics_SetEnabled(false);
  host::CrashReport::Init(nullptr, false);

  // The engine's program becomes this process: its exit code is ours.
  return browser::cef::childprocess::ExecEngine(enginePath, args, inherited);
}

}  // namespace helper
