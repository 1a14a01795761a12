#include "core/developerbuild.h"

#include <atomic>

namespace {
#ifdef KL_DEVELOPER_BUILD
constexpr bool kBuiltAsDeveloperBuild = true;
#else
constexpr bool kBuiltAsDeveloperBuild = false;
#endif
std::atomic<bool> g_developer_build{kBuiltAsDeveloperBuild};
}  // namespace

bool DeveloperBuild_Enabled() { return g_developer_build.load(std::memory_order_acquire); }

namespace core::internal {
void SetDeveloperBuild(bool on) { g_developer_build.store(on, std::memory_order_release); }
}  // namespace core::internal
