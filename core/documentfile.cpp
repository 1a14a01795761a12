#include "core/documentfile.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

#include "core/file.h"
#include "core/path.h"
#include "core/platform_file.h"

namespace core {

namespace {

constexpr int32_t kReadChunk = 16384;
constexpr size_t kWriteChunk = size_t{1} << 30;

bool IsFolder(const std::string& path) {
  struct stat status;
  return Platform_Stat(path.c_str(), &status) && S_ISDIR(status.st_mode);
}

// The handle takes "name/" as "name" and makes the folders of a new file;
// a document keeps the plain open's answers: "name/" is a folder, and a new
// file goes only into a folder that is there.
bool OpensAsPlainFile(const char* path, int mode) {
  std::string target = Path_Resolve(std::string_view(path));
  Path_Fix(target, path_flags::kDropTrailing);
  const std::string_view given = path;
  if (!given.empty() && given.back() == '/' && !IsFolder(target)) return false;
  if (!(mode & file_mode::kWrite)) return true;
  struct stat status;
  if (Platform_LStat(target.c_str(), &status)) return true;
  const size_t split = target.find_last_of('/');
  if (split == std::string::npos) return true;
  return IsFolder(split == 0 ? std::string("/") : target.substr(0, split));
}

}  // namespace

DocumentFile::DocumentFile() : file_(File_Create()) { File_SetRetries(file_, 1); }

DocumentFile::~DocumentFile() { File_Delete(&file_); }

bool DocumentFile::Open(const char* path, int mode) {
  if (!OpensAsPlainFile(path, mode)) return false;
  return File_Open(file_, path, mode | file_mode::kQuiet);
}

Stream* DocumentFile::GetStream() const { return File_GetStreamHandle(file_); }

bool DocumentFile::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = static_cast<int32_t>(std::min(bytes.size(), kWriteChunk));
    int32_t count = 0;
    // A short write is no failure: the rest goes in the next call.
    if (!File_Write(file_, bytes.data(), n, &count) && count <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(count));
  }
  return true;
}

bool DocumentFile::Truncate() { return File_Truncate(file_); }

bool DocumentFile::Close() { return File_Close(file_); }

bool DocumentFile::ReadAll(const char* path, std::string& bytes) {
  DocumentFile file;
  if (!file.Open(path, file_mode::kRead)) return false;
  char buffer[kReadChunk];
  int32_t got = 0;
  while (File_Read(file.file_, buffer, kReadChunk, &got)) bytes.append(buffer, static_cast<size_t>(got));
  // The end of the file leaves no error; a failed read does.
  return File_GetLastError(file.file_) == 0;
}

}  // namespace core
