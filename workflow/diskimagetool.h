#pragma once
// The tool behind the disk-image task types: one run of an operation
// ("attach" IMAGE -mountpoint POINT -nobrowse, "eject" POINT -force) that
// answers on the main thread with the tool's output, ended by "**EOP**", its
// exit status and a line feed, and then whether the run could start at all.
//
// The system's tool is util-linux: attach is a read-only loop mount
// (mount -o loop,ro,nodev,nosuid IMAGE POINT) and eject a lazy unmount that
// removes the mount point folder afterwards. Mounting needs root (or
// "Elevated" rights, through the elevation command); images whose format
// the kernel cannot read here (macOS disk images) are refused with a log
// line. Programs are run by argument vector, never through a shell.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "workflow/task.h"

namespace workflow {

struct DiskImageRequest {
  std::string operation;
  std::vector<std::string> arguments;
  int rights = 0;              // core::process_rights
  TaskStruct* task = nullptr;  // for log lines (not owned)
};

// One run in progress; destroying it stops every later answer.
class DiskImageRun {
 public:
  virtual ~DiskImageRun() = default;
};

class DiskImageTool {
 public:
  using OutputFunction = std::function<void(std::string_view)>;
  using CompleteFunction = std::function<void(bool started)>;

  virtual ~DiskImageTool() = default;
  // Never answers from within the call.
  virtual std::unique_ptr<DiskImageRun> Run(const DiskImageRequest& request, OutputFunction output,
                                            CompleteFunction complete) = 0;
};

DiskImageTool& DiskImageTool_Get();
// Test seam: replaces the system's tool (null restores it).
void DiskImageTool_Set(DiskImageTool* tool);

// The folder the mount points are made in: /run/<product>/volumes/.
std::string DiskImage_VolumesDirectory();

namespace internal {
// Test seams: the folder of the mount points, and the mount and umount
// programs ("" restores each).
void SetVolumesDirectory(const std::string& directory);
void SetMountPrograms(const std::string& mount, const std::string& umount);
}  // namespace internal

}  // namespace workflow
