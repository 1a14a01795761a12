#pragma once
// File primitives over the operating system, one attempt each, and the
// system-wide last-error numbering: a failed system call is reported as
// errno + 100000 and classified by symbol.
//
// Paths are UTF-8; a leading "~" is the console user's home unless a
// function says otherwise. Metadata changes never follow a symbolic link.

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <string>

namespace core::file_attributes {
constexpr int kReadOnly = 0x01;    // no write permission bit set
constexpr int kHidden = 0x02;      // the name begins with "."
constexpr int kExecutable = 0x08;  // all three execute bits
constexpr int kDirectory = 0x10;
constexpr int kSymLink = 0x20;
}  // namespace core::file_attributes

namespace core::move_flags {
constexpr int kCrossVolume = 0x1;
constexpr int kReplace = 0x2;
constexpr int kFlush = 0x4;
}  // namespace core::move_flags

// Filled by the directory search (and later by the process enumeration).
struct PlatformFind {
  int32_t processId = -1;
  int32_t parentProcessId = 0;
  int32_t attributes = 0;
  struct tm creationTime {};
  struct tm accessTime {};
  struct tm modificationTime {};
  int64_t size = 0;
  int64_t allocatedSize = 0;  // 512-byte blocks times 512
  std::string name;
  std::string processName;  // at most 32 characters
  char pattern[320] = {};
  int32_t reserved = 0;
};

// Errors.
int Platform_GetLastError();
int Platform_GetLastSocketError();
bool Platform_ErrorNone(int code);
bool Platform_ErrorMissing(int code);
bool Platform_ErrorAccessDenied(int code);
bool Platform_ErrorAccessInvalid(int code);
bool Platform_ErrorNotEnoughSpace(int code);
bool Platform_ErrorLocked(int code);
bool Platform_ErrorNotSupported(int code);
bool Platform_ErrorAlreadyExists(int code);
// "None", "Missing", "AccessDenied", "AccessInvalid", "NotEnoughSpace",
// "Locked", "NotSupported" or "Unknown".
const char* Platform_TranslateError(int code);

// Opening and examining. flags are open(2) flags (close-on-exec is always
// added); a new file gets the owner bits of permission copied to group and
// others, less the umask, and group write in a shared directory.
int Platform_Open(const char* path, int flags, int share, int permission);
bool Platform_LStat(const char* path, struct stat* status);
bool Platform_Stat(const char* path, struct stat* status);
// A dangling symbolic link exists.
bool Platform_FileExists(const char* path);
// access: 1 read, 2 write, 3 both. With climb the nearest existing directory
// at or above the path is tested.
bool Platform_Access(const char* path, int access, bool climb);
bool Platform_GetFileAttributes(void* ignored, const char* path, int* attributes);
// Each non-null time receives a GMT calendar time (the creation time is the
// birth time where the file system records one, else the modification time).
bool Platform_GetFileTime(const char* path, void* ignored, bool ignoredFlag, struct tm* creation, struct tm* access,
                          struct tm* modification);
// Bytes free to the user on the volume of a directory ending with "/"; -1
// otherwise.
int64_t Platform_GetFreeDiskSpace(const char* directory);
std::string Platform_GetSymLink(const char* path);

// Changing.
bool Platform_ChangeMode(void* ignored, const char* path, int mode);
// Adds attributes: executable sets the execute bits, read-only clears the
// write bits, hidden only logs (there is no hidden flag). Never clears one.
bool Platform_SetFileAttributes(void* ignored, const char* path, int attributes);
// The creation time cannot be set here and is ignored.
bool Platform_SetFileTime(const char* path, void* ignored, bool ignoredFlag, const struct tm* creation,
                          const struct tm* access, const struct tm* modification);
// "Everyone*", "Users*", "Authenticated*" set the mode; otherwise a user or a
// group of that name becomes the owner or group.
bool Platform_SetFileGroup(const char* path, const char* name);
// Clears the immutable and append-only flags where they are set, which is
// what keeps a name from being unlinked or renamed over.
bool Platform_EnsurePathMutable(const char* path);
// The same for the entry name in the folder descriptor (or AT_FDCWD), and
// with ownerWrite also adds owner write permission. All of it goes through
// one descriptor of the entry: a link is never followed and the name is
// looked up once. A file with other names (hard links) is left unchanged
// and the answer is false (EMLINK): changing it would change those too.
bool Platform_EnsureMutableAt(int folder, const char* name, bool ownerWrite);
bool Platform_CreateSymLink(const char* linkPath, const char* target, int ignoredFlag);

// Copying, moving and deleting. The progress callback returns false to stop.
// A copy takes the destination's name only once complete (an existing
// destination is replaced in one step), so a failed or killed copy leaves
// no file behind.
using PlatformProgressCallback = bool (*)(void* user, int64_t done, int64_t total);
bool Platform_CopyFileWithProgress(const char* source, const char* destination, bool failIfExists, void* user,
                                   PlatformProgressCallback progress);
bool Platform_MoveFileWithProgress(const char* source, const char* destination, int flags, void* user,
                                   PlatformProgressCallback progress);
bool Platform_MoveFile(void* ignored, const char* source, const char* destination, int flags);
bool Platform_DeleteFile(void* ignored, const char* path);
// No deferred removal here: the file is removed at once.
bool Platform_DeleteFileOnReboot(const char* path);
bool Platform_CreateDirectory(const char* path);
bool Platform_RemoveDirectory(const char* path);

// Directory search by a case-insensitive wildcard on the file name part.
bool Platform_FindFirstFile(const char* pattern, PlatformFind* find, void** handle);
bool Platform_FindNextFile(void* handle, PlatformFind* find);
bool Platform_FindClose(void** handle);
