#pragma once
// Path-level file and directory operations: examining, changing, erasing,
// copying, moving and comparing, with attempts one second apart for the
// operations another program may block, and error out-parameters holding a
// last-error number (0 on success). Paths are resolved ("~") and normalised
// by each operation; a null path aborts. Directory creation is
// Path_CreateDirectory of core/path.h.

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "core/platform_file.h"

// Examining.
bool Path_Stat(const char* path, bool follow, struct stat* status);
// A dangling symbolic link exists.
bool Path_Exists(const char* path);
// The entry itself is a directory (a link to one is not).
bool Path_IsDirectory(const char* path);
// The path leads to a directory, following links.
bool Path_DirectoryExists(const char* path);
bool Path_IsSymLink(const char* path);
std::string Path_ReadLink(const char* path);
// The first path of the link chain that is not a link; "" for an empty link
// or a chain longer than 25 links.
std::string Path_FollowLink(const char* path);
// Only "." and ".." (and with ignoreMetadata ".DS_Store", "desktop.ini",
// "thumbs.db"); a directory that cannot be listed counts as empty.
bool Path_IsDirectoryEmpty(const char* path, bool ignoreMetadata);
// Of the entry itself; -1 when it cannot be examined.
int64_t Path_GetFileSize(const char* path);
// Sums file sizes below path (links not followed); *cancel, read
// atomically, stops the count with false. True when the listing ran to its
// end.
bool Path_GetDirectorySize(const char* path, volatile int* cancel, int64_t* size);
// Encoded times; false (time 0) when the entry is missing or has no time.
bool Path_GetCreationTime(const char* path, double* time, int* error);
bool Path_GetModifiedTime(const char* path, double* time, int* error);
bool Path_GetAttributes(const char* path, int* attributes, int* error);

// Changing. Metadata changes never follow a final symbolic link.
bool Path_SetModifiedTime(const char* path, double time, int* error);
bool Path_SetMode(const char* path, int mode, int* error);
// Adds attribute bits (read-only, hidden, executable); never clears one.
bool Path_SetAttributes(const char* path, int attributes, int* error);
bool Path_SetGroup(const char* path, const char* name);
// Clears immutable flags and adds owner write, on the entry itself (never a
// link's target). False, with nothing changed, for a file with other names
// (hard links): making it writable would make those writable too.
bool Path_EnsureWritable(const char* path);
// Creates missing parents of linkPath; target is stored as given.
bool Path_CreateSymLink(const char* linkPath, const char* target, bool isDirectory);

// Removing, copying and moving. attempts: tries one second apart.
// An existing name is removed or replaced, never written through: only the
// flags that block that are cleared, and not on a file with other names.
// A missing path is already erased.
bool Path_EraseFile(const char* path, int attempts, int* error);
// Erases a tree; a symbolic link is removed itself, never its target's
// contents.
bool Path_EraseDirectory(const char* path, int attempts, int* error);
// Creates the destination's folder. With replace an existing destination
// file is replaced in one step, so a failed move keeps it.
bool Path_MoveFile(const char* source, const char* destination, bool replace, int attempts, int* error, void* user,
                   PlatformProgressCallback progress);
bool Path_RenameFile(const char* source, const char* destination, int attempts, int* error);
// Saves a file whole or not at all: save writes a new file at the
// temporary path (in path's folder), which then replaces path in one
// rename, keeping an existing file's mode (and a link: its target is
// replaced). When save or the rename fails, the old file stays and the
// temporary goes.
bool Path_SaveBeside(const char* path, bool (*save)(void* user, const char* temporary), void* user);
// attempts below 1 aborts. A cancelled copy (progress answering false) is
// not retried. The destination appears only once complete: a failed or
// killed copy leaves no file behind.
bool Path_CopyFile(const char* source, const char* destination, bool failIfExists, int attempts, int* error,
                   void* user, PlatformProgressCallback progress);
// True when both files hold the same bytes. A comparison stopped by the
// progress callback answers false with the error ECANCELED + 100000.
bool Path_CompareFiles(const char* a, const char* b, int* error, void* user, PlatformProgressCallback progress);
// Renames a tree; across file systems the tree is copied and the source
// erased, and a failed copy removes what it made.
bool Path_MoveDirectory(const char* source, const char* destination);
// Fails when any source directory cannot be listed; a directory's times,
// mode and attributes are set after its contents.
bool Path_CopyDirectory(const char* source, const char* destination, bool overwrite, bool recursive);

namespace core::internal {
// Test seam: the pause between attempts; null restores the real sleep.
using FileOpsSleep = void (*)(int milliseconds);
void FileOps_SetRetrySleep(FileOpsSleep sleep);
}  // namespace core::internal
