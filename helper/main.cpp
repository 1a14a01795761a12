#include <optional>

#include "helper/helperprocess.h"
#include "host/crashreport.h"

int main(int argc, char** argv) {
  // A crashing copy of this program starts it again to write the dump.
  if (const std::optional<int> writer = host::CrashReport::RunWriterIfAsked(argc, argv)) return *writer;
  return helper::Run(argc, argv, helper::kEnginePath);
}
