// ctest-labels: heavy
// ctest-at-once: 2
// The sync scenarios on the producer's generated product: over 2,000 files
// in deep folders, empty, executable and read-only files, links, and three
// files of 50 MB or more, in pieces of 1 MiB. Sanitizer builds run its
// --small form (300 files, big files of 2 MiB).

#include "tests/base/sync_scenarios.h"

namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new web_rig::Environment);

#if defined(__SANITIZE_ADDRESS__)
constexpr const char* kProduct = "product --seed 5 --small";
#else
constexpr const char* kProduct = "product --seed 5";
#endif

INSTANTIATE_TEST_SUITE_P(Product, SyncTest, ::testing::Values(kProduct),
                         [](const auto&) { return std::string("generated"); });

}  // namespace
