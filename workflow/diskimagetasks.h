#pragma once
// The disk-image task types: "DMGMount" attaches an image read-only at a
// mount point of the volumes folder (named by "target", else by the SHA-1
// of the image's path), runs "mounted" while it is there and then ejects
// it; "DMGUnmount" ejects what "path" names. The work goes through the
// disk-image tool (workflow/diskimagetool.h). Main thread only; the records
// are in workflow/defaulttasks.h.

#include <cstdint>
#include <optional>
#include <string_view>

inline constexpr uint32_t kDiskImageTaskClassId = 0x1e6f3a92;

namespace workflow::internal {

// The end of a tool run in its output: where "**EOP**" begins and the exit
// status that follows it, once the status's line feed has arrived.
struct DiskImageEnd {
  size_t offset;
  int exitCode;
};
std::optional<DiskImageEnd> FindDiskImageEnd(std::string_view output);

}  // namespace workflow::internal
