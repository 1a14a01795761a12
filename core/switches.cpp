#include "core/switches.h"

#include <algorithm>
#include <array>

namespace {

// Kept sorted byte by byte for the binary search.
constexpr std::array<std::string_view, 20> kRemoveTable = {
    switches::kAppend,       switches::kCmdline,        switches::kCommit,     switches::kCredits,
    switches::kDebug,        switches::kDebugDir,       switches::kDebugFile,  switches::kDebugFileId,
    switches::kDebugThread,  switches::kHttp1,          switches::kMemoryReport, switches::kMemoryTest,
    switches::kMemoryTracking, switches::kPerDay,       switches::kPerProcess, switches::kProxy,
    switches::kProxyWpad,    switches::kSession,        switches::kVerbose,    switches::kWindow,
};
static_assert(std::is_sorted(kRemoveTable.begin(), kRemoveTable.end()));

}  // namespace

namespace core {

bool ShouldRemoveSwitch(std::string_view name) {
  return std::binary_search(kRemoveTable.begin(), kRemoveTable.end(), name);
}

}  // namespace core
