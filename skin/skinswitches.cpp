#include "skin/skinswitches.h"

#include <algorithm>
#include <array>

#include "core/switches.h"

namespace {

// Kept sorted byte by byte for the binary search.
constexpr std::array<std::string_view, 2> kSortedRemoveTable = {switches::kCef, switches::kDevServer};
static_assert(std::is_sorted(kSortedRemoveTable.begin(), kSortedRemoveTable.end()));

}  // namespace

namespace skin {

bool ShouldRemoveSwitch(std::string_view name) {
  const auto it = std::lower_bound(kSortedRemoveTable.begin(), kSortedRemoveTable.end(), name);
  return it != kSortedRemoveTable.end() && *it == name;
}

}  // namespace skin
