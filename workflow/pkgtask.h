#pragma once
// The "PKG" task type: installs an installer package with the system's
// installer program, run through a Launch record on the task itself with
// its output captured. The installer's "installer:PHASE:" and "installer:%"
// lines become the task's status text and progress; its success texts (or
// its exit status) decide the result, and the captured output can go to a
// log file. This platform has no such installer: without the program the
// task fails at once with "PKG_Error_NotSupported". Main thread only; the
// record is in workflow/defaulttasks.h.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

inline constexpr uint32_t kPKGTaskClassId = 0x7d3b0a51;

namespace workflow::internal {

// Test seam: the installer program ("" restores the system's).
void SetInstallerPath(const std::string& path);

// Hands each line of text from *offset on that has its line feed (trimmed)
// to examine, and moves *offset past it: a line still being written waits
// for the rest of it.
void ExamineInstallerLines(std::string_view text, size_t* offset, const std::function<void(std::string_view)>& examine);

}  // namespace workflow::internal
