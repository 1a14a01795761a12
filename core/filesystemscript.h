#pragma once
// QVX.FileSystem: the path algebra and the file and directory operations for
// pages. Stateless; the file operations make one attempt each, so a page
// never holds the main thread in retry pauses. Error answers are last-error
// numbers (0 on success).

#include <cstdint>
#include <string>

// The generated binding (short class name "Path").
bool Path_Invoke(void* context, void* args, void* result);

std::string FileSystemScript_PathResolve(const char* path);
std::string FileSystemScript_PathFixSlash(const char* path, bool trailingSlash);
bool FileSystemScript_PathCompare(const char* path, const char* comparePath, bool ignoreCase);
std::string FileSystemScript_PathParseName(const char* path, bool removeExtension);
std::string FileSystemScript_PathParseExtension(const char* path, bool includeDot);
std::string FileSystemScript_PathParseDirectory(const char* path);
std::string FileSystemScript_PathConvertToUrl(const char* path);
std::string FileSystemScript_PathConvertFromUrl(const char* url);
bool FileSystemScript_FileExists(const char* path);
int64_t FileSystemScript_FileGetSize(const char* path);
int32_t FileSystemScript_FileErase(const char* path);
bool FileSystemScript_FileCopy(const char* source, const char* target, bool failIfExists);
bool FileSystemScript_FileRename(const char* source, const char* target);
bool FileSystemScript_DirectoryExists(const char* path);
bool FileSystemScript_DirectoryIsEmpty(const char* path, bool ignoreMetadata);
int32_t FileSystemScript_DirectoryCreate(const char* path);
int32_t FileSystemScript_DirectoryErase(const char* path);
double FileSystemScript_GetCreationTime(const char* path);
double FileSystemScript_GetModifiedTime(const char* path);
int64_t FileSystemScript_GetFreeDiskSpace(const char* path);
bool FileSystemScript_SetGroup(const char* path, const char* type);
