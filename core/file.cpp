#include "core/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>
#include <string_view>

#include "core/class.h"
#include "core/debug.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/path.h"
#include "core/platform_file.h"
#include "core/platform_thread.h"
#include "core/time.h"

namespace {

constexpr int kNoFileError = 9;
constexpr int kRetryPauseMs = 1000;

bool File_DeleteInt(void** handle);

extern const StreamVptr kFileVptr;

struct FileStruct {
  FileStruct() : stream(this, &kFileVptr) {}

  ClassStruct header;
  ClassPrintStruct identity{};
  Stream stream;
  struct stat status {};
  int32_t attempts = 20;
  std::string path;
  int32_t mode = 0;
  int32_t descriptor = -1;  // -1 when no file is open (0 is a valid descriptor)
  bool createParent = true;
};

std::atomic<core::internal::FileRetrySleep> g_retry_sleep{nullptr};

FileStruct* Self(void* handle, const std::source_location& where = std::source_location::current()) {
  core::CheckHandle(handle, kFileClassId, where);
  return static_cast<FileStruct*>(handle);
}

void Log(FileStruct* self, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Log(FileStruct* self, const char* format, ...) {
  core::InitDebugIdentity(self->identity, self->header.instance_id, "File", self);
  va_list args;
  va_start(args, format);
  ClassPrint_VLog(&self->identity, 0, format, args);
  va_end(args);
}

void SetError(FileStruct* self, int code) { Stream_SetLastError(&self->stream, code); }
void ClearError(FileStruct* self) { self->stream.lastError.store(0); }

bool NotOpen(FileStruct* self, const char* what) {
  if (self->descriptor >= 0) return false;
  Log(self, "No file handle is open - cannot %s", what);
  SetError(self, kNoFileError);
  return true;
}

bool NotOpenForTransfer(FileStruct* self, const char* what, int32_t n) {
  if (self->descriptor >= 0) return false;
  Log(self, "No file handle is open - cannot %s [%s] (%d)", what, self->path.c_str(), n);
  SetError(self, kNoFileError);
  return true;
}

void Pause(int milliseconds) {
  const auto sleep = g_retry_sleep.load();
  if (sleep) {
    sleep(milliseconds);
  } else {
    Platform_SleepMS(milliseconds);
  }
}

// Open flags from the mode bits; aborts on a mode that grants no access.
int AccessFlags(int mode) {
  using namespace core::file_mode;
  const bool read = mode & (kRead | kSharedRead);
  const bool write = mode & (kWrite | kSharedWrite);
  if (read && write) return O_RDWR | ((mode & kAppend) ? 0 : O_CREAT);
  if (write) return O_WRONLY | O_CREAT;
  if (read) return O_RDONLY;
  Debug_AbortInt(__FILE__, __LINE__, "Unknown mode [%d]", mode);
}

int SharingArgument(int mode) {
  using namespace core::file_mode;
  const bool read = mode & kSharedRead, write = mode & kSharedWrite;
  if (read && write) return 0x80;
  if (write) return 0x40;
  if (read) return 0x20;
  return 0x10;
}

bool ReadStatus(FileStruct* self) { return Platform_LStat(self->path.c_str(), &self->status); }

bool OpenFailed(FileStruct* self, int flags, int mode) {
  const int error = Platform_GetLastError();
  SetError(self, error);
  self->descriptor = -1;
  if ((mode & core::file_mode::kQuiet) && Platform_ErrorMissing(error)) return false;
  Log(self, "Unable to open file [%s][%.8X](%d : %.8X)", self->path.c_str(), static_cast<unsigned>(flags), error,
      static_cast<unsigned>(error));
  return false;
}

bool File_DeleteInt(void** handle) {
  FileStruct* self = Self(*handle);
  if (self->descriptor >= 0) File_Close(self);
  ClearError(self);
  core::DeleteHandle(self);
  *handle = nullptr;
  return true;
}

bool ReadInto(FileStruct* self, void* buffer, int32_t n, int32_t* count, const char* failure) {
  ssize_t got;
  do {
    got = ::read(self->descriptor, buffer, static_cast<size_t>(n < 0 ? 0 : n));
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    const int error = Platform_GetLastError();
    SetError(self, error);
    Log(self, failure, self->path.c_str(), n, error);
    *count = 0;
    return false;
  }
  *count = static_cast<int32_t>(got);
  return got > 0;
}

const StreamVptr kFileVptr = {
    File_Peek, File_Write, File_Read, File_Seek, File_Flush, File_Tell, File_Length, File_IsOpen, File_Close,
};

}  // namespace

void core::internal::File_SetRetrySleep(FileRetrySleep sleep) { g_retry_sleep.store(sleep); }

void* File_Create() {
  FileStruct* self = core::NewHandle<FileStruct>();
  self->header.Init(kFileClassId, File_DeleteInt);
  return self;
}

bool File_Delete(void** handle) {
  core::CheckPointer(handle);
  if (*handle) Self(*handle);
  Class_Release(handle);
  *handle = nullptr;
  return true;
}

bool File_SetRetries(void* handle, int attempts) {
  Self(handle)->attempts = attempts;
  return true;
}

bool File_Open(void* handle, const char* path, int mode) {
  using namespace core::file_mode;
  FileStruct* self = Self(handle);
  core::CheckPointer(path);
  ClearError(self);
  core::Assert(self->descriptor < 0, "self->handle == 0", "Previous file [%s] must be closed before opening [%s]",
               self->path.c_str(), path);
  const int flags = AccessFlags(mode);
  const int sharing = SharingArgument(mode);
  self->mode = mode;
  self->path = path;
  Path_Resolve(self->path);
  Path_Fix(self->path, core::path_flags::kDropTrailing);

  for (int attempt = 0; attempt < self->attempts; ++attempt) {
    if (ReadStatus(self)) {
      self->descriptor = Platform_Open(self->path.c_str(), flags, sharing, 0600);
      if (self->descriptor >= 0) {
        // The open file's own status: the path may be a link.
        fstat(self->descriptor, &self->status);
        if (mode & kAppend) File_Seek(self, 0, SEEK_END);
        if (mode & kTruncate) {
          File_Seek(self, 0, SEEK_SET);
          File_Truncate(self);
        }
        return true;
      }
      if (attempt + 1 >= self->attempts) break;
      const int error = Platform_GetLastError();
      Pause(kRetryPauseMs);
      if (!((mode & kQuiet) && Platform_ErrorMissing(error)))
        Log(self, "Retrying open file (%s) (%d) [Err: %d]", self->path.c_str(), attempt, error);
      continue;
    }
    if (!(mode & kWrite)) break;
    if (attempt == 0 && self->createParent) {
      const std::string_view given = path;
      const size_t split = given.find_last_of("/\\:");
      if (split != std::string_view::npos) {
        int error = 0;
        Path_CreateDirectory(given.substr(0, split + 1), false, &error);
      }
    }
    self->descriptor = Platform_Open(self->path.c_str(), flags, sharing, 0600);
    if (self->descriptor < 0) break;
    fstat(self->descriptor, &self->status);
    return true;
  }
  return OpenFailed(self, flags, mode);
}

bool File_Close(void* handle) {
  FileStruct* self = Self(handle);
  ClearError(self);
  if (self->descriptor < 0) return true;
  // The descriptor is released even when close reports an error; keeping it
  // would close a number that may belong to someone else by then.
  const int descriptor = self->descriptor;
  self->descriptor = -1;
  if (::close(descriptor) != 0) {
    const int error = Platform_GetLastError();
    SetError(self, error);
    Log(self, "Unable to close [%s] [Err: %d]", self->path.c_str(), errno);
    return false;
  }
  return true;
}

bool File_IsOpen(void* handle) { return Self(handle)->descriptor >= 0; }

bool File_Read(void* handle, void* buffer, int32_t n, int32_t* count) {
  FileStruct* self = Self(handle);
  core::CheckPointer(buffer);
  core::CheckPointer(count);
  ClearError(self);
  *count = 0;
  if (NotOpenForTransfer(self, "read", n)) return false;
  return ReadInto(self, buffer, n, count, "Failed to read [%s] %d [Err: %d]");
}

bool File_Peek(void* handle, void* buffer, int32_t n, int32_t* count) {
  FileStruct* self = Self(handle);
  core::CheckPointer(buffer);
  core::CheckPointer(count);
  ClearError(self);
  *count = 0;
  if (NotOpenForTransfer(self, "read", n)) return false;
  if (!ReadInto(self, buffer, n, count, "Failed to peek [%s] %d [Err: %d]")) return false;
  ::lseek(self->descriptor, -static_cast<off_t>(*count), SEEK_CUR);
  return true;
}

bool File_Write(void* handle, const void* data, int32_t n, int32_t* count) {
  FileStruct* self = Self(handle);
  core::CheckPointer(data);
  core::CheckPointer(count);
  ClearError(self);
  *count = 0;
  if (NotOpenForTransfer(self, "write", n)) return false;
  ssize_t written;
  do {
    written = ::write(self->descriptor, data, static_cast<size_t>(n < 0 ? 0 : n));
  } while (written < 0 && errno == EINTR);
  if (written < 0) {
    const int error = Platform_GetLastError();
    SetError(self, error);
    Log(self, "Failed to write [%s] %d (%d)", self->path.c_str(), n, error);
    return false;
  }
  *count = static_cast<int32_t>(written);
  return written == n;
}

bool File_Seek(void* handle, int64_t offset, int32_t origin) {
  FileStruct* self = Self(handle);
  ClearError(self);
  if (NotOpen(self, "seek")) return false;
  if (::lseek(self->descriptor, static_cast<off_t>(offset), origin) < 0) {
    const int error = Platform_GetLastError();
    SetError(self, error);
    Log(self, "Failed to seek [%s] (%d:%lli) [Err: %d]", self->path.c_str(), origin, static_cast<long long>(offset),
        errno);
    return false;
  }
  return true;
}

bool File_Tell(void* handle, int64_t* position) {
  FileStruct* self = Self(handle);
  core::CheckPointer(position);
  if (NotOpen(self, "tell")) return false;
  const off_t at = ::lseek(self->descriptor, 0, SEEK_CUR);
  if (at < 0) {
    *position = 0;
    return false;
  }
  *position = at;
  return true;
}

bool File_Length(void* handle, int64_t* length) {
  FileStruct* self = Self(handle);
  core::CheckPointer(length);
  *length = 0;
  if (NotOpen(self, "tell")) return false;
  const off_t at = ::lseek(self->descriptor, 0, SEEK_CUR);
  if (at < 0) return false;
  const off_t end = ::lseek(self->descriptor, 0, SEEK_END);
  ::lseek(self->descriptor, at, SEEK_SET);
  if (end < 0) return false;
  *length = end;
  return true;
}

bool File_Truncate(void* handle) {
  FileStruct* self = Self(handle);
  ClearError(self);
  if (NotOpen(self, "tell")) return false;
  const off_t at = ::lseek(self->descriptor, 0, SEEK_CUR);
  if (at < 0 || ::ftruncate(self->descriptor, at) != 0) {
    const int error = Platform_GetLastError();
    SetError(self, error);
    Log(self, "Unable to truncate file [%s] [%lli] [LE: %d]", self->path.c_str(), static_cast<long long>(at), error);
    return false;
  }
  return true;
}

bool File_TruncateAt(void* handle, int64_t offset) {
  FileStruct* self = Self(handle);
  if (!File_Seek(self, offset, SEEK_SET)) {
    Log(self, "Unable to seek to position for truncation [%s] [%lli]", self->path.c_str(),
        static_cast<long long>(offset));
    return false;
  }
  return File_Truncate(self);
}

bool File_Flush(void* handle) {
  FileStruct* self = Self(handle);
  ClearError(self);
  if (NotOpen(self, "flush")) return false;
  if (::fsync(self->descriptor) != 0) {
    const int error = Platform_GetLastError();
    SetError(self, error);
    Log(self, "Failed to flush [%s] [Err: %d]", self->path.c_str(), error);
    return false;
  }
  return true;
}

int64_t File_GetFileSize(void* handle) { return Self(handle)->status.st_size; }

bool File_GetModifiedTime(void* handle, double* time) {
  FileStruct* self = Self(handle);
  core::CheckPointer(time);
  struct tm modified {};
  if (!Platform_GetFileTime(self->path.c_str(), nullptr, false, nullptr, nullptr, &modified)) {
    *time = 0;
    SetError(self, Platform_GetLastError());
    return false;
  }
  ClearError(self);
  *time = Time_ConvertGMTTmToEncoded(&modified);
  return *time != 0;
}

int File_GetLastError(void* handle) { return Stream_GetLastError(&Self(handle)->stream); }

Stream* File_GetStreamHandle(void* handle) { return &Self(handle)->stream; }

const char* File_GetPathPtr(void* handle) { return Self(handle)->path.c_str(); }
