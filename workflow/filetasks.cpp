/*
 * Runs file-system jobs for the workflow in three steps that share one record. Start reads and
 * checks the task's arguments into the record's fields and returns false when one is missing or
 * unusable; Run does the file work from those fields; Complete turns what Run left behind into an
 * outcome subaction or a plain completion. Run does not finish the task itself: it records
 * failures as errors on the worker and leaves its findings in fields for Complete. The ITask
 * constants at the end bind the records to their task names, with moving a file built on the
 * copying record.
 */
#include "workflow/filetasks.h"

#include <atomic>
#include <string>

#include "core/authenticate.h"
#include "core/certstore.h"
#include "core/class.h"
#include "core/eventqueue.h"
#include "core/file.h"
#include "core/fileops.h"
#include "core/hash.h"
#include "core/hashfile.h"
#include "core/path.h"
#include "core/platform_file.h"
#include "core/str.h"
#include "core/time.h"
#include "workflow/defaulttasks.h"
#include "workflow/subaction.h"
#include "workflow/task.h"
#include "workflow/taskargs.h"
#include "workflow/taskrequest.h"
#include "workflow/workertask.h"
#include "workflow/workertypes.h"

namespace {

using namespace workflow::worker_types;

// ---------------------------------------------------------------------------

struct FileCompare : Head {
  static constexpr uint32_t kClassId = kFileCompareTaskClassId;
  std::string source, target;
  // Starts at 0, so a comparison that fails or is never made does not count as equal; Run stores 1
  // only after Path_CompareFiles returned true.
  std::atomic<int32_t> equal{0};

  static bool Start(FileCompare& r) {
    if (!WorkerTask_RequireArgument(r.worker, "sourcePath") || !WorkerTask_RequireArgument(r.worker, "targetPath"))
      return false;
    r.source = String(r.task, "sourcePath");
    r.target = String(r.task, "targetPath");
    NameTarget(r.source, r.target);
    Task_Log(r.task, "Comparing files (%s <-> %s)", r.source.c_str(), r.target.c_str());
    return true;
  }
  static void Run(FileCompare& r) {
    int code = 0;
    // A false result has two meanings. With code still 0 the files merely differ and equal stays
    // 0; a nonzero code is a platform failure and becomes the worker's error.
    if (Path_CompareFiles(r.source.c_str(), r.target.c_str(), &code, &r, OnProgress<FileCompare>))
      r.equal.store(1);
    else if (code != 0)
      SetPlatformError(r.worker, code);
  }
  static void Complete(FileCompare& r) {
    if (!OutcomeReady(r)) return;
    Task_SetProgress(r.task, 1);
    RunOutcome(r, r.equal.load() ? "equalTo" : "notEqualTo");
  }
};

struct FileCopy : Head {
  static constexpr uint32_t kClassId = kFileCopyTaskClassId;
  std::string source, target;
  // Looked at only in the move branch of Run; a copy ignores it.
  bool failIfNotDeleted = false;
  bool move = false;
  // Tells an absent readOnly argument, which skips the attribute step at the end of Run, from an
  // explicit false, which makes a read-only target writable.
  bool readOnlyGiven = false;
  bool readOnly = false;

  static bool Start(FileCopy& r) {
    if (!WorkerTask_RequireArgument(r.worker, "sourcePath") || !WorkerTask_RequireArgument(r.worker, "targetPath"))
      return false;
    r.source = String(r.task, "sourcePath");
    r.target = String(r.task, "targetPath");
    NameTarget(r.source, r.target);
    // Read only when given, so that the value set by FileMove::Created survives an absent
    // argument. Reading it unconditionally with a default of false would turn such a move into a
    // copy.
    if (Task_HasArgument(r.task, "move")) r.move = Task_GetBooleanArgument(r.task, "move", false);
    r.readOnlyGiven = Task_HasArgument(r.task, "readOnly");
    if (r.readOnlyGiven) r.readOnly = Task_GetBooleanArgument(r.task, "readOnly", false);
    r.failIfNotDeleted = Task_GetBooleanArgument(r.task, "failIfNotDeleted", false);
    Task_Log(r.task, "%s file (%s -> %s)", r.move ? "Moving" : "Copying", r.source.c_str(), r.target.c_str());
    return true;
  }
  static void Run(FileCopy& r) {
    int code = 0;
    const char* source = r.source.c_str();
    const char* target = r.target.c_str();
    if (r.move) {
      if (!Path_MoveFile(source, target, true, 1, &code, &r, OnProgress<FileCopy>)) SetPlatformError(r.worker, code);
      // Checked after a failed move as well as after a reported success. The error set here leaves
      // code alone, so the read-only step below depends only on what Path_MoveFile put there.
      if (r.failIfNotDeleted && Path_Exists(source)) {
        Task_Log(r.task, "Failed to delete source %s", source);
        WorkerTask_SetError(r.worker, "Platform_Error_AccessDenied");
      }
    } else {
      // A read-only target could refuse to be overwritten, so an existing one is made writable
      // before the copy.
      if (Path_Exists(target)) Path_EnsureWritable(target);
      if (!Path_CopyFile(source, target, false, 1, &code, &r, OnProgress<FileCopy>)) SetPlatformError(r.worker, code);
    }
    if (code != 0 || !r.readOnlyGiven) return;
    int attributes = 0;
    int error = 0;
    // Attributes that cannot be read end the step without an error; the task is not failed for
    // them.
    if (!Path_GetAttributes(target, &attributes, &error)) return;
    const bool isReadOnly = (attributes & core::file_attributes::kReadOnly) != 0;
    // Attribute bits can only be added; clearing read-only is making it
    // writable.
    if (r.readOnly && !isReadOnly)
      Path_SetAttributes(target, attributes | core::file_attributes::kReadOnly, &error);
    else if (!r.readOnly && isReadOnly)
      Path_EnsureWritable(target);
  }
  static void Complete(FileCopy& r) { CompleteWithProgress(r); }
};

// Shares FileCopy's class id, fields and steps. Created makes the whole difference by setting
// move, which Start then keeps unless the argument is given.
struct FileMove : FileCopy {
  static void Created(FileCopy& r) { r.move = true; }
};

struct FileDelete : Head {
  static constexpr uint32_t kClassId = kFileDeleteTaskClassId;
  bool waitForReboot = false;
  bool failIfMissing = false;
  std::string path;

  static bool Start(FileDelete& r) {
    if (!WorkerTask_RequireArgument(r.worker, "path")) return false;
    r.path = String(r.task, "path");
    r.waitForReboot = Task_GetBooleanArgument(r.task, "waitForReboot", false);
    r.failIfMissing = Task_GetBooleanArgument(r.task, "failIfMissing", false);
    Task_Log(r.task, "Erasing file %s(%s)", r.waitForReboot ? "on reboot " : "", r.path.c_str());
    return true;
  }
  static void Run(FileDelete& r) {
    const char* path = r.path.c_str();
    // A missing file counts as already deleted unless failIfMissing is set. This comes before the
    // reboot branch, so a missing path is not scheduled for deletion.
    if (!Path_Exists(path)) {
      if (r.failIfMissing) WorkerTask_SetError(r.worker, "Platform_Error_AccessInvalid");
      return;
    }
    if (r.waitForReboot) {
      if (!Platform_DeleteFileOnReboot(path)) WorkerTask_SetError(r.worker, "Platform_Error_AccessDenied");
      return;
    }
    int code = 0;
    if (!Path_EraseFile(path, 4, &code)) SetPlatformError(r.worker, code);
  }
  static void Complete(FileDelete& r) { CompletePlain(r); }
};

struct FileExists : Head {
  static constexpr uint32_t kClassId = kFileExistsTaskClassId;
  std::string path;
  bool exists = false;

  static bool Start(FileExists& r) {
    if (!WorkerTask_RequireArgument(r.worker, "path")) return false;
    r.path = String(r.task, "path");
    Task_Log(r.task, "Checking if file exists (%s)", r.path.c_str());
    return true;
  }
  static void Run(FileExists& r) { r.exists = Path_Exists(r.path.c_str()); }
  static void Complete(FileExists& r) {
    if (!OutcomeReady(r)) return;
    Task_Log(r.task, r.exists ? "File exists" : "File is missing");
    RunOutcome(r, r.exists ? "exists" : "missing");
  }
};

struct FileTruncate : Head {
  static constexpr uint32_t kClassId = kFileTruncateTaskClassId;
  std::string path;
  double offset = 0;

  static bool Start(FileTruncate& r) {
    if (!WorkerTask_RequireArgument(r.worker, "path") || !WorkerTask_RequireArgument(r.worker, "offset")) return false;
    r.path = String(r.task, "path");
    // An offset that is not a number would empty the file.
    if (!Task_GetNumberArgument(r.task, "offset", &r.offset) || !(r.offset >= 0)) {
      // The negated comparison catches NaN as well as negative numbers, since NaN >= 0 is false.
      // An offset of 0 is accepted and empties the file.
      Task_Log(r.task, "offset argument is not a valid number");
      WorkerTask_SetError(r.worker, "%s", kTaskErrorInvalidArg);
      return false;
    }
    Task_Log(r.task, "Truncating file (%s) at offset (%.0f)", r.path.c_str(), r.offset);
    return true;
  }
  static void Run(FileTruncate& r) {
    // Tested first so that a missing file gets its own error instead of the access error of a
    // failed open.
    if (!Path_Exists(r.path.c_str())) {
      WorkerTask_SetError(r.worker, "Platform_Error_Missing");
      return;
    }
    void* file = File_Create();
    using namespace core::file_mode;
    if (!File_Open(file, r.path.c_str(), kWrite | kSharedRead | kSharedWrite))
      WorkerTask_SetError(r.worker, "Platform_Error_AccessDenied");
    else if (!File_TruncateAt(file, static_cast<int64_t>(r.offset)))
      WorkerTask_SetError(r.worker, "Platform_Error_AccessInvalid");
    // The open failure, the truncation failure and success all fall through to here, so the handle
    // from File_Create is given back in each case.
    File_Close(file);
    File_Delete(&file);
  }
  static void Complete(FileTruncate& r) { CompletePlain(r); }
};

struct FileHash : Head {
  static constexpr uint32_t kClassId = kFileHashTaskClassId;
  // Start refuses a name that has no interface, so Run can pass this on without a null check.
  const HashInterface* algorithm = nullptr;
  std::string path, expectedDigest, actualDigest;

  static bool Start(FileHash& r) {
    if (!WorkerTask_RequireArgument(r.worker, "path")) return false;
    r.path = String(r.task, "path");
    Task_Log(r.task, "Checking file hash (%s)", r.path.c_str());
    if (Task_HasArgument(r.task, "expectedDigest")) {
      r.expectedDigest = String(r.task, "expectedDigest");
      Task_Log(r.task, "Expected digest - %s", r.expectedDigest.c_str());
    }
    r.algorithm = Hash_InterfaceFromName(Task_GetStringArgument(r.task, "algorithm").value_or("sha1"));
    if (!r.algorithm) {
      WorkerTask_SetError(r.worker, "%s", kTaskErrorInvalidArg);
      return false;
    }
    return true;
  }
  // Run registers this before starting the hash, with the record as user. Success stores the
  // digest; failure sets the worker's error and leaves actualDigest empty.
  static void OnHashed(void* hasher, void* user, bool success) {
    FileHash& r = Check<FileHash>(user);
    if (success) {
      r.actualDigest = HashFile_GetString(hasher);
      Task_Log(r.task, "Actual digest - %s", r.actualDigest.c_str());
    } else {
      SetPlatformError(r.worker, HashFile_GetLastError(hasher));
    }
  }
  static void Run(FileHash& r) {
    void* hasher = HashFile_Create();
    HashFile_SetInterface(hasher, r.algorithm);
    HashFile_SetPath(hasher, r.path.c_str());
    HashFile_SetCompleteCallback(hasher, &r, OnHashed);
    double progress = 0;
    if (HashFile_Start(hasher)) {
      double lastReport = -1;
      // Cancelling is noticed between two calls of HashFile_Process, so it waits for at most the
      // call in progress.
      while (!Task_IsCancelled(r.task)) {
        const bool more = HashFile_Process(hasher);
        const int64_t size = HashFile_GetFileSize(hasher);
        // A size below 1 counts as complete, which avoids dividing by zero. Otherwise 256 bytes
        // read of 1024 give 0.25.
        progress = size < 1 ? 1 : static_cast<double>(HashFile_GetBytesRead(hasher)) / static_cast<double>(size);
        const double now = Time_GetCurrent();
        // The first pass reports at once because lastReport starts at -1; later ones at most once
        // a second. Passes at 10.0, 10.4 and 11.0 report at 10.0 and 11.0.
        if (lastReport < 0 || now - lastReport >= 1) {
          lastReport = now;
          Task_SetProgress(r.task, progress);
        }
        if (!more) break;
      }
    }
    // The last value may have fallen inside the one-second gap, so it is sent again here. It is 0
    // when the hash did not start.
    Task_SetProgress(r.task, progress);
    HashFile_Release(&hasher);
  }
  static void Complete(FileHash& r) {
    if (!OutcomeReady(r)) return;
    Task_SetStatusString(r.task, "actualDigest", r.actualDigest.c_str());
    Task_SetStatusString(r.task, "expectedDigest", r.expectedDigest.c_str());
    // Without an expectedDigest argument there is nothing to compare and the task completes with
    // its status values. An argument that is given but empty goes on to the comparison, and so
    // ends in notEqualTo against a real digest.
    if (r.expectedDigest.empty() && !Task_HasArgument(r.task, "expectedDigest")) {
      Task_Complete(r.task, nullptr);
      return;
    }
    // Letter case is ignored, so "AB12" matches "ab12"; differing lengths are settled before any
    // lower-casing.
    const bool equal = r.expectedDigest.size() == r.actualDigest.size() &&
                       StringLower(r.expectedDigest) == StringLower(r.actualDigest);
    RunOutcome(r, equal ? "equalTo" : "notEqualTo");
  }
};

struct FileAuthenticate : Head {
  static constexpr uint32_t kClassId = kFileAuthenticateTaskClassId;
  std::string path;
  bool valid = false;

  static bool Start(FileAuthenticate& r) {
    if (!WorkerTask_RequireArgument(r.worker, "path")) return false;
    r.path = String(r.task, "path");
    Task_Log(r.task, "Authenticating file (%s)", r.path.c_str());
    return true;
  }
  static void Run(FileAuthenticate& r) {
    CertStoreInterface* store = CertStoreList_GetInterfaceHandle(Task_GetCertStoreListHandle(r.task));
    // Without a certificate store the file counts as not valid, so Complete runs notValid instead
    // of reporting an error.
    r.valid = store && Authenticate_Validate(store, r.path.c_str());
    if (store) CertStoreInterface_Release(&store);
  }
  static void Complete(FileAuthenticate& r) {
    if (!OutcomeReady(r)) return;
    RunOutcome(r, r.valid ? "valid" : "notValid");
  }
};

}  // namespace

const ITask kFileCompareTaskType = Record<FileCompare>("FileCompare");
const ITask kFileCopyTaskType = Record<FileCopy>("FileCopy");
// Creation names FileMove so that its Created applies, while references are counted through
// FileCopy, whose class id the record carries.
const ITask kFileMoveTaskType = ITask{"FileMove", Create<FileMove>, AddRef<FileCopy>, Release<FileCopy>};
const ITask kFileDeleteTaskType = Record<FileDelete>("FileDelete");
const ITask kFileExistsTaskType = Record<FileExists>("FileExists");
const ITask kFileTruncateTaskType = Record<FileTruncate>("FileTruncate");
const ITask kFileHashTaskType = Record<FileHash>("FileHash");
const ITask kFileAuthenticateTaskType = Record<FileAuthenticate>("FileAuthenticate");
