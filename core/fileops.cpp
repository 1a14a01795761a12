#include "core/fileops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/class.h"
#include "core/debug.h"
#include "core/dirlist.h"
#include "core/file.h"
#include "core/log.h"
#include "core/path.h"
#include "core/platform_file.h"
#include "core/platform_thread.h"
#include "core/str.h"
#include "core/time.h"

namespace {

constexpr int kRetryPauseMs = 1000;
constexpr int kErrorBase = 100000;
constexpr int kMaxLinks = 25;
constexpr int32_t kCompareChunk = 128 * 1024;

std::atomic<core::internal::FileOpsSleep> g_sleep{nullptr};

void Pause() {
  if (const auto sleep = g_sleep.load()) {
    sleep(kRetryPauseMs);
  } else {
    Platform_SleepMS(kRetryPauseMs);
  }
}

void SetError(int* error, int value) {
  if (error) *error = value;
}

// Resolved, normalised, without a trailing separator (a root "/" stays):
// the entry itself, never what a trailing "/" would follow to.
std::string Entry(const char* path) {
  core::CheckPointer(path);
  return Path_FixSlash(Path_Resolve(std::string_view(path)), false);
}

std::string WithSlash(const char* path) {
  core::CheckPointer(path);
  return Path_FixSlash(Path_Resolve(std::string_view(path)), true);
}

bool LinkStatus(const std::string& path, struct stat* status) { return Platform_LStat(path.c_str(), status); }

bool IsAbsoluteLinkTarget(std::string_view target) {
  if (target.empty()) return false;
  if (target[0] == '/' || target[0] == '\\') return true;
  return target.size() > 1 && target[1] == ':' &&
         ((target[0] >= 'a' && target[0] <= 'z') || (target[0] >= 'A' && target[0] <= 'Z'));
}

bool GetTime(const char* path, bool creation, double* time, int* error, const char* name) {
  core::CheckPointer(time);
  *time = 0;
  SetError(error, 0);
  const std::string entry = Entry(path);
  struct tm fields {};
  int failure = 0;
  if (!Platform_FileExists(entry.c_str()) ||
      !Platform_GetFileTime(entry.c_str(), nullptr, false, creation ? &fields : nullptr, nullptr,
                            creation ? nullptr : &fields)) {
    failure = Platform_GetLastError();
  } else {
    *time = Time_ConvertGMTTmToEncoded(&fields);
    if (*time != 0) return true;
    failure = Platform_GetLastError();
  }
  *time = 0;
  SetError(error, failure);
  core::LogDebug("%s(%s) failed [LE: %d]", name, path, failure);
  return false;
}

struct CopyTreeState {
  std::string source;       // with a trailing "/"
  std::string destination;  // with a trailing "/"
  bool overwrite = false;
  bool recursive = false;
  bool listingFailed = false;
  int error = 0;
  struct DirectoryTimes {
    std::string target;
    double modified;
    int mode;
    int attributes;
  };
  std::vector<DirectoryTimes> directories;  // metadata set once their contents are in
};

bool CanList(const std::string& directory) {
  DirectoryList probe;
  const bool listed = DirectoryList_Start(&probe, false, directory.c_str());
  DirectoryList_Stop(&probe);
  return listed;
}

bool ApplyMetadata(const std::string& target, double modified, int mode, int attributes, bool isLink, int* error) {
  if (!Path_EnsureWritable(target.c_str())) return false;
  bool ok = Path_SetModifiedTime(target.c_str(), modified, error);
  // A link carries no mode of its own on Linux.
  if (!isLink) {
    ok = Path_SetMode(target.c_str(), mode, error) && ok;
    ok = Path_SetAttributes(target.c_str(), attributes, error) && ok;
  }
  return ok;
}

bool CopyTreeEntry(void*, void* user, int depth, const char* path) {
  auto* state = static_cast<CopyTreeState*>(user);
  if (depth > 0 && !state->recursive) return true;
  const std::string_view entry(path);
  const bool isDirectory = !entry.empty() && entry.back() == '/';
  const std::string relative(entry.substr(std::min(state->source.size(), entry.size())));
  const std::string target = Path_FixSlash(std::string_view(state->destination + relative), isDirectory);

  int attributes = 0;
  struct stat status;
  if (!Path_GetAttributes(path, &attributes, &state->error) || !Path_Stat(path, false, &status)) return false;
  double modified = 0;
  if (!Path_GetModifiedTime(path, &modified, nullptr)) modified = static_cast<double>(status.st_mtim.tv_sec);
  const bool isLink = S_ISLNK(status.st_mode);

  if (Path_Exists(target.c_str())) {
    if (!state->overwrite) return true;
    // What is there is replaced by rename, never written through: only what
    // keeps its name from being replaced is cleared, and a folder that gets
    // new entries is made writable.
    if (Path_IsDirectory(target.c_str()) ? !Path_EnsureWritable(target.c_str())
                                         : !Platform_EnsurePathMutable(target.c_str()))
      return false;
    // A link cannot be made over an existing entry: the old one goes first.
    if (isLink && !Path_IsDirectory(target.c_str()) && !Path_EraseFile(target.c_str(), 1, &state->error))
      return false;
  }

  const int mode = static_cast<int>(status.st_mode & 07777);
  if (isLink) {
    const std::string text = Path_ReadLink(path);
    if (text.empty() || !Path_CreateSymLink(target.c_str(), text.c_str(), false)) return false;
  } else if (S_ISDIR(status.st_mode)) {
    if (!state->recursive) return true;
    // The walker would take an unreadable directory for an empty one.
    if (!CanList(std::string(entry))) {
      state->error = Platform_GetLastError();
      core::LogDebug("CopyDirectory unable to list (%s) [LE: %d]", path, state->error);
      state->listingFailed = true;
      return false;
    }
    if (!Path_CreateDirectory(target, false, &state->error)) {
      core::LogDebug("Unable to create directory (%s) [LE: %d:%.8X]", target.c_str(), state->error,
                     static_cast<unsigned>(state->error));
      return false;
    }
    state->directories.push_back({target, modified, mode, attributes});
    return true;
  } else {
    // The copy gives the new file the source's mode and times on its own
    // descriptor before it takes the name.
    return Path_CopyFile(path, target.c_str(), false, 1, &state->error, nullptr, nullptr);
  }
  return ApplyMetadata(target, modified, mode, attributes, isLink, &state->error);
}

bool IsInside(const std::string& inner, const std::string& outer) {
  return inner.size() >= outer.size() && inner.compare(0, outer.size(), outer) == 0;
}

// Copies source into destination (both with a trailing "/").
bool CopyTree(const std::string& source, const std::string& destination, bool overwrite, bool recursive,
              int* error) {
  SetError(error, 0);
  if (IsInside(destination, source)) {
    core::LogDebug("CopyDirectory(%s, %s) destination lies inside the source", source.c_str(), destination.c_str());
    SetError(error, EINVAL + kErrorBase);
    return false;
  }
  CopyTreeState state;
  state.source = source;
  state.destination = destination;
  state.overwrite = overwrite;
  state.recursive = recursive;
  if (!CanList(source)) {
    state.error = Platform_GetLastError();
    core::LogDebug("CopyDirectory unable to list (%s) [LE: %d]", source.c_str(), state.error);
    SetError(error, state.error);
    return false;
  }
  if (recursive && !Path_CreateDirectory(destination, false, &state.error)) {
    SetError(error, state.error);
    return false;
  }
  DirectoryList walker;
  DirectoryList_SetWalkOrder(&walker, core::walk::kOrderBefore);
  DirectoryList_SetWalkFlags(&walker, core::walk::kFiles | core::walk::kDirectories);
  DirectoryList_SetMaxDepth(&walker, -1);
  DirectoryList_SetWalkCallback(&walker, &state, CopyTreeEntry);
  bool ok = DirectoryList_Walk(&walker, source.c_str(), nullptr) && !state.listingFailed;
  // Deepest first, so that setting a parent's time is the last change in it.
  for (auto it = state.directories.rbegin(); it != state.directories.rend(); ++it)
    ok = ApplyMetadata(it->target, it->modified, it->mode, it->attributes, false, &state.error) && ok;
  if (!ok && state.error == 0) state.error = EIO + kErrorBase;
  SetError(error, ok ? 0 : state.error);
  return ok;
}

// A folder has no other names, so owner write (needed to empty it) changes
// nothing elsewhere; done on the folder's own descriptor.
void MakeFolderWritable(const char* path) {
  Platform_EnsureMutableAt(AT_FDCWD, Path_FixSlash(Path_Resolve(std::string_view(path)), false).c_str(), true);
}

struct EraseTreeState {
  int* error;
};

bool EraseTreeEntry(void*, void* user, int, const char* path) {
  auto* state = static_cast<EraseTreeState*>(user);
  const std::string_view entry(path);
  if (entry.empty() || entry.back() != '/') return Path_EraseFile(path, 0, state->error);
  MakeFolderWritable(path);
  if (Platform_RemoveDirectory(path)) return true;
  const int failure = Platform_GetLastError();
  SetError(state->error, failure);
  core::LogDebug("ErasePath(%s) failed [LE: %d]", path, failure);
  return false;
}

bool EraseTreeOnce(const char* path, int* error) {
  int attributes = 0;
  int failure = 0;
  if (!Path_GetAttributes(path, &attributes, &failure)) {
    SetError(error, failure);
    if (Platform_ErrorMissing(failure)) {
      SetError(error, 0);
      return true;
    }
    return false;
  }
  // Walking a link would erase what it points to: only the link goes.
  if (attributes & core::file_attributes::kSymLink) return Path_EraseFile(path, 1, error);
  EraseTreeState state{error};
  DirectoryList walker;
  DirectoryList_SetVerbose(&walker, true);
  DirectoryList_SetWalkOrder(&walker, core::walk::kOrderAfter);
  DirectoryList_SetWalkFlags(&walker, core::walk::kFiles | core::walk::kDirectories);
  DirectoryList_SetMaxDepth(&walker, -1);
  DirectoryList_SetWalkCallback(&walker, &state, EraseTreeEntry);
  if (!DirectoryList_Walk(&walker, path, nullptr)) return false;
  const std::string root = Entry(path);
  MakeFolderWritable(root.c_str());
  if (Platform_RemoveDirectory(root.c_str())) {
    SetError(error, 0);
    return true;
  }
  failure = Platform_GetLastError();
  SetError(error, failure);
  core::LogDebug("ErasePath(%s) failed [LE: %d]", path, failure);
  return false;
}

// A directory move across file systems: copy, then erase the source.
bool MoveTreeAcross(const std::string& source, const std::string& destination) {
  int error = 0;
  if (!CopyTree(source, destination, false, true, &error)) {
    // Only what this move made goes; the destination did not exist before.
    int ignored = 0;
    EraseTreeOnce(destination.c_str(), &ignored);
    errno = error > kErrorBase ? error - kErrorBase : EIO;
    return false;
  }
  if (!EraseTreeOnce(source.c_str(), &error)) {
    // The copy is complete; keep it rather than lose data from both sides.
    core::LogDebug("MoveDirectory(%s, %s) copied but unable to erase the source [LE: %d]", source.c_str(),
                   destination.c_str(), error);
    errno = error > kErrorBase ? error - kErrorBase : EIO;
    return false;
  }
  return true;
}

}  // namespace

void core::internal::FileOps_SetRetrySleep(FileOpsSleep sleep) { g_sleep.store(sleep); }

bool Path_Stat(const char* path, bool follow, struct stat* status) {
  core::CheckPointer(status);
  const std::string entry = Entry(path);
  return follow ? Platform_Stat(entry.c_str(), status) : Platform_LStat(entry.c_str(), status);
}

bool Path_Exists(const char* path) { return Platform_FileExists(Entry(path).c_str()); }

bool Path_IsDirectory(const char* path) {
  struct stat status;
  return Path_Stat(path, false, &status) && S_ISDIR(status.st_mode);
}

bool Path_DirectoryExists(const char* path) {
  struct stat status;
  return Path_Stat(path, true, &status) && S_ISDIR(status.st_mode);
}

bool Path_IsSymLink(const char* path) {
  int attributes = 0;
  return Platform_GetFileAttributes(nullptr, Entry(path).c_str(), &attributes) &&
         (attributes & core::file_attributes::kSymLink);
}

std::string Path_ReadLink(const char* path) { return Platform_GetSymLink(Entry(path).c_str()); }

std::string Path_FollowLink(const char* path) {
  core::CheckPointer(path);
  constexpr int kFlags = core::path_flags::kKeepSeparators | core::path_flags::kDropTrailing;
  std::string current(path);
  Path_Fix(current, kFlags);
  for (int links = 0;; ++links) {
    if (!Path_IsSymLink(current.c_str())) return current;
    if (links == kMaxLinks) return {};
    const std::string target = Path_ReadLink(current.c_str());
    if (target.empty()) return {};
    if (IsAbsoluteLinkTarget(target)) {
      current = target;
    } else {
      const size_t split = current.find_last_of("/\\");
      current = (split == std::string::npos ? std::string() : current.substr(0, split + 1)) + target;
    }
    Path_Fix(current, kFlags);
  }
}

bool Path_IsDirectoryEmpty(const char* path, bool ignoreMetadata) {
  DirectoryList list;
  if (!DirectoryList_Start(&list, false, WithSlash(path).c_str())) return true;
  bool empty = true;
  do {
    const char* name = DirectoryList_GetName(&list);
    if (DirectoryList_IsDots(&list)) continue;
    if (ignoreMetadata && (String_CompareWithoutCase(name, ".DS_Store") ||
                           String_CompareWithoutCase(name, "desktop.ini") ||
                           String_CompareWithoutCase(name, "thumbs.db")))
      continue;
    empty = false;
  } while (empty && DirectoryList_GetNext(&list));
  DirectoryList_Stop(&list);
  return empty;
}

int64_t Path_GetFileSize(const char* path) {
  struct stat status;
  if (!Path_Stat(path, false, &status)) return -1;
  return static_cast<int64_t>(status.st_size);
}

bool Path_GetDirectorySize(const char* path, volatile int* cancel, int64_t* size) {
  core::CheckPointer(const_cast<int*>(cancel));
  core::CheckPointer(size);
  *size = 0;
  if (__atomic_load_n(cancel, __ATOMIC_SEQ_CST) != 0) return false;
  const std::string directory = WithSlash(path);
  DirectoryList list;
  if (!DirectoryList_Start(&list, false, directory.c_str())) return false;
  int64_t total = 0;
  bool complete = true;
  do {
    if (DirectoryList_IsDots(&list)) continue;
    if (DirectoryList_IsDirectory(&list) && !DirectoryList_IsSymLink(&list)) {
      int64_t inner = 0;
      Path_GetDirectorySize((directory + DirectoryList_GetName(&list) + "/").c_str(), cancel, &inner);
      total += inner;
      // A cancel seen below must end this level too, or it reads as done.
      if (__atomic_load_n(cancel, __ATOMIC_SEQ_CST) != 0) {
        complete = false;
        break;
      }
      continue;
    }
    total += DirectoryList_GetSize(&list);
    if (__atomic_load_n(cancel, __ATOMIC_SEQ_CST) != 0) {
      complete = false;
      break;
    }
  } while (DirectoryList_GetNext(&list));
  DirectoryList_Stop(&list);
  *size = total;
  return complete;
}

bool Path_GetCreationTime(const char* path, double* time, int* error) {
  return GetTime(path, true, time, error, "GetCreationTime");
}

bool Path_GetModifiedTime(const char* path, double* time, int* error) {
  return GetTime(path, false, time, error, "GetModifiedTime");
}

bool Path_GetAttributes(const char* path, int* attributes, int* error) {
  core::CheckPointer(attributes);
  *attributes = 0;
  SetError(error, 0);
  if (Platform_GetFileAttributes(nullptr, Entry(path).c_str(), attributes)) return true;
  const int failure = Platform_GetLastError();
  if (error) {
    *error = failure;
  } else {
    core::LogDebug("GetAttributes(%s) failed [LE: %d]", path, failure);
  }
  return false;
}

bool Path_SetModifiedTime(const char* path, double time, int* error) {
  SetError(error, 0);
  const std::string entry = Entry(path);
  struct tm fields {};
  if (Platform_FileExists(entry.c_str()) && Time_ConvertEncodedToGMTTm(time, &fields) &&
      Platform_SetFileTime(entry.c_str(), nullptr, false, nullptr, nullptr, &fields))
    return true;
  const int failure = Platform_GetLastError();
  SetError(error, failure);
  core::LogDebug("SetModifiedTime(%s) failed [LE: %d]", path, failure);
  return false;
}

bool Path_SetMode(const char* path, int mode, int* error) {
  SetError(error, 0);
  const std::string entry = Entry(path);
  if (Platform_FileExists(entry.c_str()) && Platform_ChangeMode(nullptr, entry.c_str(), mode)) return true;
  const int failure = Platform_GetLastError();
  SetError(error, failure);
  core::LogDebug("SetMode(%s) failed [LE: %d]", path, failure);
  return false;
}

bool Path_SetAttributes(const char* path, int attributes, int* error) {
  SetError(error, 0);
  if (Platform_SetFileAttributes(nullptr, Entry(path).c_str(), attributes)) return true;
  const int failure = Platform_GetLastError();
  SetError(error, failure);
  core::LogDebug("SetAttributes(%s) failed [LE: %d]", path, failure);
  return false;
}

bool Path_SetGroup(const char* path, const char* name) {
  core::CheckPointer(path);
  core::CheckPointer(name);
  return Platform_SetFileGroup(path, name);
}

bool Path_EnsureWritable(const char* path) {
  const std::string entry = Entry(path);
  // Flags and owner write in one step on the entry itself; a file with other
  // names is left as it is, since they would change too.
  if (!Platform_EnsureMutableAt(AT_FDCWD, entry.c_str(), true)) return false;
  struct stat status;
  if (!LinkStatus(entry, &status)) {
    core::LogDebug("GetMode(%s) failed [LE: %d]", path, Platform_GetLastError());
    return false;
  }
  if (!(status.st_mode & S_IWUSR)) return false;
  int attributes = 0;
  int error = 0;
  if (!Path_GetAttributes(entry.c_str(), &attributes, &error)) return false;
  if (attributes & core::file_attributes::kDirectory) return true;
  // Read-only is the absence of every write bit, so owner write clears it.
  return !(attributes & core::file_attributes::kReadOnly);
}

bool Path_CreateSymLink(const char* linkPath, const char* target, bool) {
  core::CheckPointer(target);
  return Platform_CreateSymLink(Entry(linkPath).c_str(), target, 0);
}

bool Path_EraseFile(const char* path, int attempts, int* error) {
  SetError(error, 0);
  const std::string entry = Entry(path);
  struct stat status;
  if (!LinkStatus(entry, &status)) return true;
  if (S_ISDIR(status.st_mode)) {
    core::LogDebug("Unable to erase path that is not a file (%s)", path);
    return false;
  }
  // Unlinking needs no write permission on the file, only its flags
  // cleared; its mode is never touched (another name may share it).
  Platform_EnsurePathMutable(entry.c_str());
  const int tries = std::max(1, attempts);
  int failure = 0;
  for (int attempt = 1;; ++attempt) {
    if (Platform_DeleteFile(nullptr, entry.c_str())) {
      SetError(error, 0);
      return true;
    }
    failure = Platform_GetLastError();
    // Gone in the meantime: erased all the same.
    if (Platform_ErrorMissing(failure) && !Platform_FileExists(entry.c_str())) {
      SetError(error, 0);
      return true;
    }
    if (attempt >= tries) break;
    Pause();
    core::LogDebug("Retrying EraseFile(%s) [LE: %d Try: %d/%d]", path, failure, attempt, attempts);
    Platform_EnsurePathMutable(entry.c_str());
  }
  core::LogDebug("EraseFile(%s) failed [LE: %d]", path, failure);
  SetError(error, failure);
  return false;
}

bool Path_EraseDirectory(const char* path, int attempts, int* error) {
  core::CheckPointer(path);
  SetError(error, 0);
  const int tries = std::max(1, attempts);
  int failure = 0;
  for (int attempt = 1;; ++attempt) {
    failure = 0;
    if (EraseTreeOnce(path, &failure)) {
      SetError(error, 0);
      return true;
    }
    if (attempt >= tries) break;
    Pause();
    core::LogDebug("Retrying ErasePath(%s) [LE: %d Try: %d/%d]", path, failure, attempt, attempts);
  }
  core::LogDebug("ErasePath(%s) failed [LE: %d]", path, failure);
  SetError(error, failure);
  return false;
}

bool Path_SaveBeside(const char* path, bool (*save)(void* user, const char* temporary), void* user) {
  core::CheckPointer(path);
  core::CheckPointer(reinterpret_cast<const void*>(save));
  std::string target = path;
  // Renaming over a link would replace the link, not the file it names.
  if (char* real = realpath(path, nullptr)) {
    struct stat link{};
    if (lstat(path, &link) == 0 && S_ISLNK(link.st_mode)) target = real;
    free(real);
  }
  struct stat old{};
  const bool existed = stat(target.c_str(), &old) == 0;
  static std::atomic<unsigned> counter{0};
  const std::string directory(Path_RemoveFilename(std::string_view(target)));
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = directory + ".save-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".tmp";
    fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  if (existed) (void)fchmod(fd, old.st_mode & 07777);
  close(fd);
  bool ok = save(user, temporary.c_str());
  if (ok) {
    fd = open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
    ok = fd >= 0 && fsync(fd) == 0;
    if (fd >= 0) close(fd);
  }
  if (ok) ok = rename(temporary.c_str(), target.c_str()) == 0;
  if (!ok) unlink(temporary.c_str());
  return ok;
}

bool Path_MoveFile(const char* source, const char* destination, bool replace, int attempts, int* error, void* user,
                   PlatformProgressCallback progress) {
  SetError(error, 0);
  const std::string from = Entry(source);
  const std::string to = Entry(destination);
  if (!Platform_FileExists(from.c_str())) {
    SetError(error, Platform_GetLastError());
    core::LogDebug("MoveFile(%s, %s) source does not exist", source, destination);
    return false;
  }
  int failure = 0;
  if (!Path_CreateDirectory(to, true, &failure)) {
    SetError(error, failure);
    core::LogDebug("MoveFile(%s, %s) unable to create destination directory [LE: %d]", source, destination,
                   failure);
    return false;
  }
  int flags = core::move_flags::kCrossVolume | core::move_flags::kFlush;
  if (replace) {
    // The destination is replaced by the move itself, so a failed move
    // leaves it in place; a directory is refused as an erase would.
    struct stat status;
    if (LinkStatus(to, &status)) {
      if (S_ISDIR(status.st_mode)) {
        core::LogDebug("Unable to erase path that is not a file (%s)", destination);
        return false;
      }
      Platform_EnsurePathMutable(to.c_str());
    }
    flags |= core::move_flags::kReplace;
  }
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (Platform_MoveFileWithProgress(from.c_str(), to.c_str(), flags, user, progress)) {
      SetError(error, 0);
      return true;
    }
    failure = Platform_GetLastError();
    if (attempt + 1 < attempts) {
      Pause();
      core::LogDebug("Retrying MoveFile(%s, %s) [LE: %d Try: %d/%d]", source, destination, failure, attempt,
                     attempts);
    }
  }
  core::LogDebug("MoveFile(%s, %s) failed [LE: %d]", source, destination, failure);
  SetError(error, failure);
  return false;
}

bool Path_RenameFile(const char* source, const char* destination, int attempts, int* error) {
  return Path_MoveFile(source, destination, true, attempts, error, nullptr, nullptr);
}

bool Path_CopyFile(const char* source, const char* destination, bool failIfExists, int attempts, int* error,
                   void* user, PlatformProgressCallback progress) {
  core::Assert(attempts > 0, "attempts > 0", "Number of attempts must be at least 1");
  SetError(error, 0);
  const std::string from = Entry(source);
  const std::string to = Entry(destination);
  int failure = 0;
  if (!Path_CreateDirectory(to, true, &failure)) {
    SetError(error, failure);
    core::LogDebug("CopyFile(%s, %s) unable to create destination directory [LE: %d]", source, destination,
                   failure);
    return false;
  }
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (Platform_CopyFileWithProgress(from.c_str(), to.c_str(), failIfExists, user, progress)) {
      SetError(error, 0);
      return true;
    }
    failure = Platform_GetLastError();
    // Stopped by the caller: trying again would only be stopped again.
    if (failure == ECANCELED + kErrorBase) break;
    if (attempt + 1 < attempts) {
      Pause();
      core::LogDebug("Retrying CopyFile(%s, %s) [LE: %d Try: %d/%d]", source, destination, failure, attempt,
                     attempts);
    }
  }
  core::LogDebug("CopyFile(%s, %s) failed [LE: %d]", source, destination, failure);
  SetError(error, failure);
  return false;
}

bool Path_CompareFiles(const char* a, const char* b, int* error, void* user, PlatformProgressCallback progress) {
  SetError(error, 0);
  const std::string pathA = Entry(a);
  const std::string pathB = Entry(b);
  core::ScopedHandle fileA(File_Create());
  core::ScopedHandle fileB(File_Create());
  File_SetRetries(fileA.get(), 20);
  File_SetRetries(fileB.get(), 20);
  if (!File_Open(fileA.get(), pathA.c_str(), core::file_mode::kSharedRead)) {
    const int failure = File_GetLastError(fileA.get());
    core::LogDebug("CompareFiles(%s, %s) unable to open source file [LE: %d]", a, b, failure);
    SetError(error, failure);
    return false;
  }
  if (!File_Open(fileB.get(), pathB.c_str(), core::file_mode::kSharedRead)) {
    const int failure = File_GetLastError(fileB.get());
    core::LogDebug("CompareFiles(%s, %s) unable to open target file [LE: %d]", a, b, failure);
    SetError(error, failure);
    return false;
  }
  const int64_t size = File_GetFileSize(fileA.get());
  if (size != File_GetFileSize(fileB.get())) return false;
  std::vector<char> bufferA(kCompareChunk), bufferB(kCompareChunk);
  int64_t done = 0;
  for (;;) {
    int32_t countA = 0, countB = 0;
    if (!File_Read(fileA.get(), bufferA.data(), kCompareChunk, &countA) && File_GetLastError(fileA.get()) != 0) {
      const int failure = File_GetLastError(fileA.get());
      core::LogDebug("CompareFiles(%s, %s) unable to read source file [LE: %d]", a, b, failure);
      SetError(error, failure);
      return false;
    }
    if (!File_Read(fileB.get(), bufferB.data(), kCompareChunk, &countB) && File_GetLastError(fileB.get()) != 0) {
      const int failure = File_GetLastError(fileB.get());
      core::LogDebug("CompareFiles(%s, %s) unable to read target file [LE: %d]", a, b, failure);
      SetError(error, failure);
      return false;
    }
    const int32_t n = std::min(countA, countB);
    if (n == 0) return countA == 0 && countB == 0;
    if (countA != countB) {
      // Both go on from the same offset.
      void* ahead = countA > countB ? fileA.get() : fileB.get();
      File_Seek(ahead, -static_cast<int64_t>(std::max(countA, countB) - n), 1);
    }
    if (std::memcmp(bufferA.data(), bufferB.data(), static_cast<size_t>(n)) != 0) return false;
    if (progress) {
      done += n;
      if (!progress(user, done, size)) {
        // Not compared to the end, so not known to be equal.
        SetError(error, ECANCELED + kErrorBase);
        return false;
      }
    }
  }
}

bool Path_MoveDirectory(const char* source, const char* destination) {
  const std::string from = WithSlash(source);
  const std::string to = WithSlash(destination);
  if (Platform_MoveFileWithProgress(from.c_str(), to.c_str(), 0, nullptr, nullptr)) return true;
  int failure = Platform_GetLastError();
  if (failure == EXDEV + kErrorBase) {
    // The platform move copies single files only; a tree is copied here.
    struct stat status;
    const bool isTree = LinkStatus(Entry(source), &status) && S_ISDIR(status.st_mode);
    if (isTree ? MoveTreeAcross(from, to)
               : Platform_MoveFileWithProgress(from.c_str(), to.c_str(), core::move_flags::kCrossVolume, nullptr,
                                               nullptr))
      return true;
    failure = Platform_GetLastError();
  }
  core::LogDebug("MoveDirectory(%s, %s) failed [LE: %d]", source, destination, failure);
  return false;
}

bool Path_CopyDirectory(const char* source, const char* destination, bool overwrite, bool recursive) {
  int error = 0;
  return CopyTree(WithSlash(source), WithSlash(destination), overwrite, recursive, &error);
}
