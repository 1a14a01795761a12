#include <optional>
#include <string>

#include "core/cmdline.h"
#include "core/debug.h"
#include "core/executable.h"
#include "host/crashreport.h"

int main(int argc, char** argv) {
  // A crashing copy of this program starts it again to write the dump.
  if (const std::optional<int> writer = host::CrashReport::RunWriterIfAsked(argc, argv)) return *writer;
  CommandLine_Init(argc, argv);
  // The start-up banner always goes to the log file.
  const uint32_t flags = Debug_BuildInitFlags(nullptr) | core::debug_flags::kDebug;
  const std::optional<std::string> version = Executable_GetProductVersion();
  Debug_Init("host.developer.log", version ? version->c_str() : nullptr, flags);
  const int exitCode = Debug_Remove();
  CommandLine_Remove();
  return exitCode;
}
