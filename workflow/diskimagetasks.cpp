/*
 * Mounts and ejects disk images by driving the disk-image tool and reading its output. Start works
 * out the mount point and RunTool launches the tool, whose output gathers in OnOutput until
 * FindDiskImageEnd sees the end marker with an exit code. After a successful attach the "mounted"
 * subaction runs, and OnMounted then starts a second run that ejects the image. Both runs use the
 * same DMGStruct, so operation tells OnOutput which of them has ended.
 */
#include "workflow/diskimagetasks.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/hash.h"
#include "core/path.h"
#include "core/process.h"
#include "core/str.h"
#include "workflow/defaulttasks.h"
#include "workflow/diskimagetool.h"
#include "workflow/launchtask.h"
#include "workflow/subaction.h"
#include "workflow/task.h"
#include "workflow/taskargs.h"
#include "workflow/taskhandler.h"

namespace {

using workflow::handler::HandlerHead;
using workflow::handler::MissingArgument;

constexpr std::string_view kEndMarker = "**EOP**";

// Lower case keeps the folder name the same whichever case the hash comes in. The caller uses it
// to give one image path the same mount point each time.
std::string Sha1Hex(const std::string& text) {
  void* hash = Hash_Create();
  Hash_SetInterface(hash, &kSHA1Interface);
  Hash_Process(hash, text.data(), text.size());
  std::string digest = StringLower(Hash_GetString(hash));
  Hash_Delete(&hash);
  return digest;
}

// One path component: the mount point must stay inside the volumes folder.
bool IsVolumeName(const std::string& name) {
  // The length 3 is needed: without it the string would stop at the NUL and a name containing one
  // would pass.
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

struct DMGStruct : HandlerHead {
  static constexpr uint32_t kClassId = kDiskImageTaskClassId;
  std::unique_ptr<workflow::DiskImageRun> run;
  std::string output;
  std::string operation;  // "attach" or "eject"
  std::string path;
  std::string mount_point;
  bool ended = false;

  static void StopObserving(DMGStruct& h) { h.run.reset(); }

  // Clears what belongs to one run only. operation, path and mount_point must stay, since
  // RunTool's arguments may refer to those very fields.
  static void Reset(DMGStruct& h) {
    h.run.reset();
    h.output.clear();
    h.ended = false;
  }

  static void OnOutput(DMGStruct& h, std::string_view piece) {
    // Once the marker has been handled the rest of the output is dropped, so the task is not
    // completed twice.
    if (h.ended) return;
    h.output.append(piece);
    // The whole text so far is searched, because the marker or its number can be split between two
    // pieces.
    const auto end = workflow::internal::FindDiskImageEnd(h.output);
    if (!end) return;
    h.ended = true;
    TaskStruct* task = h.task;
    h.output.resize(end->offset);
    Task_Log(task, "Hdiutil mount exitcode %d", end->exitCode);
    // The end of an eject completes the task whatever the exit code, which only goes to the log.
    if (h.operation != "attach") {
      Task_Complete(task, nullptr);
      return;
    }
    if (end->exitCode != 0) {
      Task_Log(task, "Hdiutil output: %s", h.output.c_str());
      Task_AddErrorFromMap(task, end->exitCode, "DiskImage_Error_Mount");
      // Nothing is mounted: "mounted" has nothing to work on.
      Task_Complete(task, nullptr);
      return;
    }
    if (!Task_HasArgument(task, "mounted")) {
      Task_Complete(task, nullptr);
      return;
    }
    Task_RunSubAction(task, "mounted", &h, OnMounted);
  }

  // Matters only when the tool could not be started; otherwise the marker in the output decides
  // how the task goes on. An error already on the task is kept in place of the general launch
  // error.
  static void OnToolComplete(DMGStruct& h, bool started) {
    TaskStruct* task = h.task;
    Task_Log(task, "Successful %d ExitCode %d", started ? 1 : 0, 0);
    if (started) return;
    if (!Task_HasError(task, nullptr)) Task_AddError(task, "DiskImage_Error_Launch");
    // No end marker will come.
    if (!h.ended) {
      h.ended = true;
      Task_Complete(task, nullptr);
    }
  }

  // The image is ejected once "mounted" is over; what went wrong there
  // stays the task's.
  static bool OnMounted(TaskStruct*, void* user, void* result) {
    DMGStruct& h = workflow::handler::Check<DMGStruct>(user);
    if (result) Task_AddErrorFromDictionary(h.task, result);
    RunTool(h, "eject", h.mount_point);
    return true;
  }

  static void RunTool(DMGStruct& h, const std::string& operation, const std::string& subject) {
    TaskStruct* task = h.task;
    Reset(h);
    h.operation = operation;
    workflow::DiskImageRequest request;
    request.operation = operation;
    request.task = task;
    if (operation == "attach")
      request.arguments = {"attach", subject, "-mountpoint", h.mount_point, "-nobrowse"};
    else
      request.arguments = {"eject", subject, "-force"};
    std::string text;
    for (const std::string& item : request.arguments) text += (text.empty() ? "" : " ") + item;
    Task_Log(task, "Hdiutil mounting - %s", h.mount_point.c_str());
    Task_Log(task, "Hdiutil args - %s", text.c_str());
    const char* rights = nullptr;
    if (Task_GetArgumentPtr(task, "elevationRights", &rights) && rights)
      request.rights = Process_TranslateRightsString(rights);
    Task_Log(task, "Running hdiutl process");
    DMGStruct* self = &h;
    // The callbacks keep a bare pointer to the handler. Assigning or resetting run destroys the
    // previous run, and with it those callbacks.
    h.run = workflow::DiskImageTool_Get().Run(
        request, [self](std::string_view piece) { OnOutput(*self, piece); },
        [self](bool started) { OnToolComplete(*self, started); });
  }

  static void Start(DMGStruct& h, void*) {
    TaskStruct* task = h.task;
    const std::optional<std::string> path = Task_GetStringArgument(task, "path");
    if (!path) return MissingArgument(task, "\"path\" argument not defined");
    if (h.operation != "attach" && h.operation != "eject") {
      Task_AddError(task, kTaskErrorInvalidArg);
      Task_Complete(task, nullptr);
      return;
    }
    // The path is resolved before hashing, so the mount point depends on the resolved form, not on
    // how the argument was written.
    h.path = Path_Resolve(*path);
    const std::string base = workflow::DiskImage_VolumesDirectory();
    if (Task_HasArgument(task, "target") && h.operation == "attach") {
      const std::string target = Task_GetStringArgument(task, "target").value_or("");
      if (!IsVolumeName(target)) {
        Task_Log(task, "Target is not a volume name (%s)", target.c_str());
        Task_AddError(task, kTaskErrorInvalidArg);
        Task_Complete(task, nullptr);
        return;
      }
      h.mount_point = base + target + "/";
    } else {
      // "target" counts for an attach only. For an eject this value just reaches the log, as the
      // tool is given h.path.
      h.mount_point = base + Sha1Hex(h.path) + "/";
    }
    RunTool(h, h.operation, h.path);
  }
};

// Both task types share DMGStruct and differ only in the operation, which is set here because
// Start already reads it.
template <const char* Operation>
void* CreateWith(TaskStruct* task) {
  void* handler = workflow::handler::Create<DMGStruct>(task);
  static_cast<DMGStruct*>(handler)->operation = Operation;
  return handler;
}

// A string literal cannot be a template argument, so the names need objects with static storage.
constexpr char kAttach[] = "attach";
constexpr char kEject[] = "eject";

}  // namespace

namespace workflow::internal {

// Searches backwards, so the last marker with a complete status line wins. For "ok\n**EOP**0\n"
// the marker is found at 3, the status starts at 10 and the line feed is at 11, which gives offset
// 3 and exit code 0.
std::optional<DiskImageEnd> FindDiskImageEnd(std::string_view output) {
  size_t at = output.size();
  while (at > 0) {
    const size_t found = output.rfind(kEndMarker, at - 1);
    if (found == std::string_view::npos) break;
    at = found;
    const size_t digits = found + kEndMarker.size();
    const size_t line = output.find('\n', digits);
    // Without its line feed the number may still be growing: "1" could become "127". Such a
    // marker, or one with no status, is passed over for an earlier one.
    if (line == std::string_view::npos || line == digits) continue;
    const std::string_view status = output.substr(digits, line - digits);
    bool plain = true;
    for (const char c : status)
      plain = plain && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == 'x' || c == 'X');
    if (!plain) continue;
    return DiskImageEnd{found, static_cast<int>(ParseLaunchInteger(status))};
  }
  return std::nullopt;
}

}  // namespace workflow::internal

const ITask kDMGMountTaskType{"DMGMount", CreateWith<kAttach>, workflow::handler::AddRef<DMGStruct>,
                              workflow::handler::Release<DMGStruct>};
const ITask kDMGUnmountTaskType{"DMGUnmount", CreateWith<kEject>, workflow::handler::AddRef<DMGStruct>,
                                workflow::handler::Release<DMGStruct>};
