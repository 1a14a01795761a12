// The sync scenarios on a small seeded version (60 files in pieces of 256
// bytes), quick enough for every build, sanitizers included; the generated
// product runs them in repository_sync_product_test.

#include "tests/base/sync_scenarios.h"

namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new web_rig::Environment);

INSTANTIATE_TEST_SUITE_P(Small, SyncTest, ::testing::Values("--seed 5 --files 60 --piece-size 256"),
                         [](const auto&) { return std::string("seeded"); });

}  // namespace
