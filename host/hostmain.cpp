#include "host/hostmain.h"

#include <optional>
#include <string>

#include "core/cmdline.h"
#include "core/debug.h"
#include "core/executable.h"
#include "core/fileops.h"
#include "core/path.h"
#include "core/platform_path.h"
#include "host/crashreport.h"
#include "host/hostinit.h"
#include "host/hostloop.h"

namespace {

// The skin shipped beside the program, when there is one.
std::string BundledSkin() {
  const std::string path =
      Path_Resolve(std::string_view(Platform_GetSpecialPath(core::special_path::kModuleAppDirectory) +
                                    "resources/app.bundle"));
  return Path_Exists(path.c_str()) ? path : std::string();
}

}  // namespace

int Host_Main(int argc, char** argv) {
  // A crashing copy of this program starts it again to write the dump.
  if (const std::optional<int> writer = host::CrashReport::RunWriterIfAsked(argc, argv)) return *writer;
  CommandLine_Init(argc, argv);
  if (const std::optional<std::string> embedded = Executable_GetCommandLine(); embedded && !embedded->empty())
    CommandLine_Append(embedded->c_str());
  const std::string skin = BundledSkin();
  // The start-up banner always goes to the log file.
  if (Host_Init(skin.c_str(), core::debug_flags::kDebug)) Host_RunMessagePump();
  const int exitCode = Host_GetExitCode();
  Host_Remove();
  CommandLine_Remove();
  return exitCode;
}
