// The helper's main with the engine's program taken from KL_TEST_ENGINE, so
// that the tests can run it over a stand-in.
#include <cstdlib>
#include <optional>

#include "helper/helperprocess.h"
#include "host/crashreport.h"

int main(int argc, char** argv) {
  if (const std::optional<int> writer = host::CrashReport::RunWriterIfAsked(argc, argv)) return *writer;
  return helper::Run(argc, argv, std::getenv("KL_TEST_ENGINE"));
}
