/*
 * Carries out disk-image requests with the system's mount and umount programs. Creating a
 * SystemRun launches the program or prepares a refusal, but the callbacks are called only from
 * OnPass. That method drains the pipe on each pass and, once OnProcessComplete or Refuse has set
 * answer_ready_, delivers the remaining output with the end marker and then the completion. The
 * folder and program settings are shared and guarded by g_lock.
 */
#include "workflow/diskimagetool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

#include "core/class.h"
#include "core/cmdline.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/executable.h"
#include "core/platform_path.h"
#include "core/notification.h"
#include "core/path.h"
#include "core/pipe.h"
#include "core/platform_process.h"
#include "core/process.h"
#include "core/str.h"

namespace workflow {
namespace {

constexpr const char* kMount = "/usr/bin/mount";
constexpr const char* kUmount = "/usr/bin/umount";
constexpr int kReadSize = 4028;

std::mutex g_lock;
std::string g_volumes;
std::string g_mount = kMount;
std::string g_umount = kUmount;

// Takes a reference so that the copy is made under the lock; a parameter by value would be copied
// before the lock is taken.
std::string Setting(const std::string& value) {
  std::lock_guard hold(g_lock);
  return value;
}

std::string ProductFolderName() {
  std::string name;
  if (auto product = Executable_GetProductName(); product && !product->empty()) {
    name = *product;
  } else {
    name = std::string(Path_RemoveExtension(Path_RemoveDirectory(Platform_GetModuleFilename(nullptr))));
  }
  // Separators are replaced so the name stays a single folder: "My/App" becomes "My_App". What
  // would still be empty or a dot entry becomes "launcher".
  for (char& c : name)
    if (c == '/' || c == '\\') c = '_';
  return name.empty() || name == "." || name == ".." ? std::string("launcher") : name;
}

// A macOS disk image (UDIF) ends with a 512-byte trailer that begins "koly".
bool IsMacDiskImage(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status {};
  char magic[4] = {};
  // A file under 512 bytes has no room for the trailer, and the size test keeps the offset from
  // going negative. For 1000 bytes the read starts at 488.
  const bool found = fstat(fd, &status) == 0 && status.st_size >= 512 &&
                     pread(fd, magic, sizeof(magic), status.st_size - 512) == 4 && std::memcmp(magic, "koly", 4) == 0;
  close(fd);
  return found;
}

// Makes each missing level in turn, open to the owner only, and reads the path as absolute.
// Folders already there keep their mode.
bool MakePrivateFolders(const std::string& path) {
  std::string partial;
  for (std::string_view part : StringSplit(path, '/')) {
    if (part.empty()) continue;
    partial += "/" + std::string(part);
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  // EEXIST is also what mkdir gives for a plain file, so the end result has to be checked as a
  // directory.
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Removes a mount point folder the attach made, and nothing else.
void RemoveMountPoint(const std::string& point) {
  const std::string base = DiskImage_VolumesDirectory();
  // The base folder itself is excluded by the size test. rmdir removes only empty directories, so
  // a folder with content stays.
  if (point.size() > base.size() && point.starts_with(base)) rmdir(point.c_str());
}

class SystemRun : public DiskImageRun {
 public:
  SystemRun(const DiskImageRequest& request, DiskImageTool::OutputFunction output,
            DiskImageTool::CompleteFunction complete)
      : request_(request), output_(std::move(output)), complete_(std::move(complete)), sender_(String_Guid()) {
    // The observer is in place before Begin, so even a request refused there gets its answer on a
    // pass. Answering inside the constructor would call the owner before it holds the run.
    NotificationCenter_AddProcessObserver(sender_.c_str(), this, OnPass);
    Begin();
  }

  ~SystemRun() override {
    *alive_ = false;
    // The observers hold a bare pointer to this object, so they go before anything is released.
    NotificationCenter_RemoveProcessObserver(sender_.c_str(), this, OnPass);
    if (process_) {
      NotificationCenter_RemoveInstanceObserver("Process", "Complete", Process_GetInstanceId(process_), this,
                                                OnProcessComplete);
      Process_Release(&process_);
    }
    if (pipe_) Pipe_Release(&pipe_);
  }

 private:
  void Log(const std::string& line) {
    if (request_.task)
      Task_Log(request_.task, "%s", line.c_str());
    else
      core::LogInfo("%s", line.c_str());
  }

  // The answer without running anything (given on the next pass).
  void Refuse(int exitCode) {
    // A refusal looks like a tool that ran and failed: the marker carries the exit code, and
    // started_ stays true.
    pending_ = "**EOP**" + std::to_string(exitCode) + "\n";
    answer_ready_ = true;
  }

  void Begin() {
    const auto& args = request_.arguments;
    std::vector<std::string> argv;
    std::string program;
    // Only the positions matter: for an attach args[1] is the image and args[3] the mount point,
    // for an eject args[1] is what to unmount. The other words are not passed on.
    if (request_.operation == "attach" && args.size() >= 4) {
      const std::string& image = args[1];
      point_ = args[3];
      if (!core::internal::IsElevated() && request_.rights != core::process_rights::kElevated) {
        Log("Mounting a disk image needs root (elevationRights Elevated)");
        Refuse(1);
        return;
      }
      if (IsMacDiskImage(image)) {
        Log("Disk image format not supported on this platform (" + image + ")");
        Refuse(1);
        return;
      }
      if (!MakePrivateFolders(point_)) {
        Log("Unable to make the mount point (" + point_ + ")");
        Refuse(1);
        return;
      }
      program = Setting(g_mount);
      // loop lets mount use a plain file as a device; the rest makes it read-only and ignores
      // device nodes and set-user-ID bits in the image.
      argv = {"-o", "loop,ro,nodev,nosuid", image, point_};
    } else if (request_.operation == "eject" && args.size() >= 2) {
      point_ = args[1];
      program = Setting(g_umount);
      // -l detaches the mount at once, even if it is busy, and leaves the final cleanup until it
      // is no longer in use.
      argv = {"-l", point_};
    } else {
      Log("Unknown disk image operation (" + request_.operation + ")");
      Refuse(1);
      return;
    }
    std::string text;
    // Each argument is quoted on its own, so a path with spaces stays one argument in the joined
    // text.
    for (const std::string& item : argv) text += (text.empty() ? "" : " ") + CommandLine_Quote(item);
    process_ = Process_Create();
    if (request_.task) Process_SetLogCallback(process_, request_.task, Task_LogSink);
    Process_SetApplicationName(process_, program.c_str());
    Process_SetArguments(process_, text.c_str());
    Process_SetElevationRights(process_, request_.rights);
    // A named pipe: one pipe can be both streams only when it is not
    // opened afresh for each.
    pipe_ = Pipe_Create();
    Pipe_SetName(pipe_, StringLower(String_Guid()).c_str());
    Pipe_SetIsIn(pipe_, true);
    if (!Pipe_Open(pipe_)) {
      Log("Unable to open the tool's pipe");
      Refuse(1);
      return;
    }
    void* stream = Dictionary_Create();
    Dictionary_AddString(stream, "instanceId", Pipe_GetInstanceId(pipe_), nullptr);
    Process_SetStdout(process_, stream);
    Process_SetStderr(process_, stream);
    Dictionary_Release(&stream);
    // Registered before the launch, so a process that ends quickly is not missed.
    NotificationCenter_AddInstanceObserver("Process", "Complete", Process_GetInstanceId(process_), this,
                                           OnProcessComplete);
    Process_Launch(process_);
  }

  void Drain() {
    if (!pipe_ || !Pipe_IsOpen(pipe_)) return;
    char buffer[kReadSize + 1];
    for (;;) {
      const int count = Pipe_Read(pipe_, buffer, kReadSize);
      if (count <= 0) break;
      pending_.append(buffer, static_cast<size_t>(count));
    }
  }

  static bool OnProcessComplete(void* user, const char*, const char*, const char*, void* info) {
    auto* self = static_cast<SystemRun*>(user);
    bool successful = false;
    int32_t code = 0;
    if (info) {
      Dictionary_GetBooleanByKey(info, "successful", &successful);
      Dictionary_GetInt32ByKey(info, "exitCode", &code);
    }
    // The marker's reader takes no minus sign, so a negative code would never count as an end. -9
    // becomes 137.
    if (code < 0) code = 128 - code;
    // What is left in the pipe must be taken before the marker is added, or it would land behind
    // the marker.
    self->Drain();
    self->started_ = successful;
    if (successful) {
      const bool attach = self->request_.operation == "attach";
      // The folder goes when an attach failed or an eject succeeded. After a successful attach it
      // is in use, and after a failed eject it may still be.
      if ((attach && code != 0) || (!attach && code == 0)) RemoveMountPoint(self->point_);
      self->pending_ += "**EOP**" + std::to_string(code) + "\n";
    } else if (self->request_.operation == "attach") {
      RemoveMountPoint(self->point_);
    }
    self->answer_ready_ = true;
    return true;
  }

  static bool OnPass(void* user, const char*, const char*, const char*, void*) {
    auto* self = static_cast<SystemRun*>(user);
    if (self->done_) return true;
    if (self->process_ && !self->answer_ready_) Process_Process(self->process_);
    // Tested again, because Process_Process may have led to OnProcessComplete in the meantime.
    if (!self->answer_ready_) {
      self->Drain();
      if (!self->pending_.empty() && self->output_) {
        const std::string piece = std::move(self->pending_);
        self->pending_.clear();
        const auto output = self->output_;  // the run may end inside
        output(piece);
      }
      return true;
    }
    // Set before the callbacks, so a pass that comes while they run does not deliver the answer
    // twice.
    self->done_ = true;
    const std::shared_ptr<bool> alive = self->alive_;
    const std::string piece = std::move(self->pending_);
    const auto output = self->output_;
    const auto complete = self->complete_;
    if (!piece.empty() && output) output(piece);
    // The output callback may have destroyed this run, as happens when the owner starts its eject
    // from there. The shared flag outlives the object, and started_ may be read only while it is
    // still true.
    if (*alive && complete) complete(self->started_);
    return true;
  }

  DiskImageRequest request_;
  DiskImageTool::OutputFunction output_;
  DiskImageTool::CompleteFunction complete_;
  std::string sender_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  void* process_ = nullptr;
  void* pipe_ = nullptr;
  std::string point_;
  std::string pending_;
  bool answer_ready_ = false;
  // True from the start, so that a refusal is reported through its marker and not as a failed
  // launch.
  bool started_ = true;
  bool done_ = false;
};

class SystemTool : public DiskImageTool {
 public:
  std::unique_ptr<DiskImageRun> Run(const DiskImageRequest& request, OutputFunction output,
                                    CompleteFunction complete) override {
    return std::make_unique<SystemRun>(request, std::move(output), std::move(complete));
  }
};

SystemTool g_system_tool;
DiskImageTool* g_tool = &g_system_tool;

}  // namespace

DiskImageTool& DiskImageTool_Get() { return *g_tool; }

// Null brings the system tool back. Only the pointer is kept, so the caller still owns the tool
// and must keep it alive while it is set.
void DiskImageTool_Set(DiskImageTool* tool) { g_tool = tool ? tool : &g_system_tool; }

std::string DiskImage_VolumesDirectory() {
  {
    // The lock is held just for the setting and is gone before the default name is put together.
    std::lock_guard hold(g_lock);
    if (!g_volumes.empty()) return g_volumes;
  }
  return "/run/" + ProductFolderName() + "/volumes/";
}

namespace internal {

void SetVolumesDirectory(const std::string& directory) {
  std::lock_guard hold(g_lock);
  // The closing slash is needed because mount points are made by appending a name, and
  // RemoveMountPoint compares against this prefix. An empty value restores the default folder.
  g_volumes = directory.empty() || directory.ends_with('/') ? directory : directory + "/";
}

void SetMountPrograms(const std::string& mount, const std::string& umount) {
  std::lock_guard hold(g_lock);
  g_mount = mount.empty() ? kMount : mount;
  g_umount = umount.empty() ? kUmount : umount;
}

}  // namespace internal
}  // namespace workflow
