#include "core/filesystemscript.h"

#include <cerrno>
#include <string_view>

#include "core/fileops.h"
#include "core/path.h"
#include "core/platform_file.h"

std::string FileSystemScript_PathResolve(const char* path) { return Path_Resolve(std::string_view(path)); }

std::string FileSystemScript_PathFixSlash(const char* path, bool trailingSlash) {
  return Path_FixSlash(std::string_view(path), trailingSlash);
}

bool FileSystemScript_PathCompare(const char* path, const char* comparePath, bool ignoreCase) {
  return Path_Compare(path, comparePath, ignoreCase);
}

std::string FileSystemScript_PathParseName(const char* path, bool removeExtension) {
  return std::string(Path_ParseFilename(path, removeExtension));
}

std::string FileSystemScript_PathParseExtension(const char* path, bool includeDot) {
  return std::string(Path_ParseExtension(path, includeDot));
}

std::string FileSystemScript_PathParseDirectory(const char* path) {
  return std::string(Path_RemoveFilename(std::string_view(path)));
}

std::string FileSystemScript_PathConvertToUrl(const char* path) { return Path_ConvertToURL(path); }

std::string FileSystemScript_PathConvertFromUrl(const char* url) { return Path_ConvertFromURL(url); }

bool FileSystemScript_FileExists(const char* path) { return Path_Exists(path); }

int64_t FileSystemScript_FileGetSize(const char* path) { return Path_GetFileSize(path); }

int32_t FileSystemScript_FileErase(const char* path) {
  int error = 0;
  // A folder is refused without an error number; the page must not read 0.
  if (!Path_EraseFile(path, 1, &error) && error == 0) error = EISDIR + 100000;
  return error;
}

bool FileSystemScript_FileCopy(const char* source, const char* target, bool failIfExists) {
  return Path_CopyFile(source, target, failIfExists, 1, nullptr, nullptr, nullptr);
}

bool FileSystemScript_FileRename(const char* source, const char* target) {
  return Path_RenameFile(source, target, 1, nullptr);
}

bool FileSystemScript_DirectoryExists(const char* path) { return Path_DirectoryExists(path); }

bool FileSystemScript_DirectoryIsEmpty(const char* path, bool ignoreMetadata) {
  return Path_IsDirectoryEmpty(path, ignoreMetadata);
}

int32_t FileSystemScript_DirectoryCreate(const char* path) {
  int error = 0;
  Path_CreateDirectory(path, false, &error);
  return error;
}

int32_t FileSystemScript_DirectoryErase(const char* path) {
  int error = 0;
  Path_EraseDirectory(path, 1, &error);
  return error;
}

double FileSystemScript_GetCreationTime(const char* path) {
  double time = 0;
  Path_GetCreationTime(path, &time, nullptr);
  return time;
}

double FileSystemScript_GetModifiedTime(const char* path) {
  double time = 0;
  Path_GetModifiedTime(path, &time, nullptr);
  return time;
}

int64_t FileSystemScript_GetFreeDiskSpace(const char* path) { return Platform_GetFreeDiskSpace(path); }

bool FileSystemScript_SetGroup(const char* path, const char* type) { return Path_SetGroup(path, type); }
