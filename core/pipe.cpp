#include "core/pipe.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <string_view>

#include "core/apigen.h"
#include "core/class.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/encoding.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/notification.h"
#include "core/platform_path.h"
#include "core/platform_pipe.h"
#include "core/str.h"

namespace {

constexpr size_t kNameSize = 320;
constexpr int kReadSize = 4096;

struct PipeStruct {
  ClassStruct header;
  void* platform_pipe;
  char name[kNameSize];
  int32_t buffer_size;
  int64_t bytes_read;
  int64_t bytes_written;
  bool blocking;
  bool open_existing;
  bool in;
};

PipeStruct* Self(void* handle, const std::source_location& where = std::source_location::current()) {
  core::CheckHandle(handle, kPipeClassId, where);
  return static_cast<PipeStruct*>(handle);
}

void ClosePlatformPipe(PipeStruct* self) {
  if (self->platform_pipe) Platform_PipeClose(&self->platform_pipe);
}

bool Pipe_DeleteInt(void** variable) {
  PipeStruct* self = Self(*variable);
  Class_UntrackInstance(self);
  ClosePlatformPipe(self);
  core::DeleteHandle(self);
  *variable = nullptr;
  return true;
}

// Names come from pages: only one plain component inside the pipe folder.
bool IsSafeName(std::string_view name) {
  if (name == "." || name == "..") return false;
  return name.find_first_of("/\\") == std::string_view::npos;
}

}  // namespace

void* Pipe_Create() {
  auto* self = core::NewHandle<PipeStruct>();
  self->header.Init(kPipeClassId, Pipe_DeleteInt);
  self->in = true;
  Class_TrackInstance(self);
  return self;
}

void* Pipe_AddRef(void* handle) {
  Self(handle);
  return Class_AddRef(handle);
}

int Pipe_Release(void** handle) {
  core::CheckPointer(handle);
  Self(*handle);
  const int left = Class_Release(handle);
  *handle = nullptr;
  return left;
}

bool Pipe_ValidHandle(const void* pointer) {
  return pointer && static_cast<const ClassStruct*>(pointer)->class_id == kPipeClassId;
}

const char* Pipe_GetInstanceId(void* handle) { return Self(handle)->header.instance_id; }

bool Pipe_SetName(void* handle, const char* name) {
  PipeStruct* self = Self(handle);
  core::CheckPointer(name);
  String_CopyLength(self->name, name, kNameSize);
  return true;
}

const char* Pipe_GetName(void* handle) { return Self(handle)->name; }

bool Pipe_SetBufferSize(void* handle, int size) {
  PipeStruct* self = Self(handle);
  if (size <= 0) return false;
  self->buffer_size = size;
  return true;
}

int Pipe_GetBufferSize(void* handle) { return Self(handle)->buffer_size; }

bool Pipe_SetOpenExisting(void* handle, bool openExisting) {
  Self(handle)->open_existing = openExisting;
  return true;
}

bool Pipe_GetOpenExisting(void* handle) { return Self(handle)->open_existing; }

bool Pipe_SetIsIn(void* handle, bool in) {
  Self(handle)->in = in;
  return true;
}

bool Pipe_GetIsIn(void* handle) { return Self(handle)->in; }

bool Pipe_Open(void* handle) {
  PipeStruct* self = Self(handle);
  ClosePlatformPipe(self);
  self->bytes_read = 0;
  self->bytes_written = 0;
  std::string path;
  if (self->name[0]) {
    if (!IsSafeName(self->name)) {
      core::LogError("Pipe name is not a file name (%s)", self->name);
      return false;
    }
    const std::string directory = Platform_GetPipeDirectory();
    if (directory.empty()) return false;
    path = directory + self->name;
  }
  int flags = 0;
  if (self->open_existing) flags |= core::pipe_flags::kOpenExisting;
  if (self->blocking) flags |= core::pipe_flags::kBlocking;
  if (self->in) flags |= core::pipe_flags::kIn;
  if (Platform_PipeOpen(&self->platform_pipe, path.c_str(), self->buffer_size, flags)) return true;
  if (errno == ENAMETOOLONG) core::LogError("Pipe path is too long (%s)", path.c_str());
  return false;
}

bool Pipe_Start(void* handle) { return Pipe_Open(handle); }

bool Pipe_IsOpen(void* handle) { return Self(handle)->platform_pipe != nullptr; }

void* Pipe_GetStandardHandle(void* handle) { return Self(handle)->platform_pipe; }

int Pipe_Read(void* handle, void* buffer, int size) {
  PipeStruct* self = Self(handle);
  if (!self->platform_pipe) return -1;
  int count = 0;
  if (!Platform_PipeRead(self->platform_pipe, buffer, size, &count)) return -1;
  if (count < size) static_cast<char*>(buffer)[count] = 0;
  self->bytes_read += count;
  return count;
}

int Pipe_Write(void* handle, const void* data, int size) {
  PipeStruct* self = Self(handle);
  if (!self->platform_pipe) return -1;
  int count = 0;
  if (!Platform_PipeWrite(self->platform_pipe, data, size, &count)) return -1;
  self->bytes_written += count;
  return count;
}

int64_t Pipe_GetBytesRead(void* handle) { return Self(handle)->bytes_read; }
int64_t Pipe_GetBytesWritten(void* handle) { return Self(handle)->bytes_written; }

bool Pipe_Process(void* handle) {
  PipeStruct* self = Self(handle);
  if (!self->in || !self->platform_pipe) return true;
  unsigned char buffer[kReadSize];
  int count = 0;
  if (!Platform_PipeRead(self->platform_pipe, buffer, kReadSize, &count)) return true;
  self->bytes_read += count;
  if (count == 0) return true;
  const std::string encoded = core::Base64::Encode({buffer, static_cast<size_t>(count)});
  void* info = Dictionary_Create();
  Dictionary_AddString(info, "buffer", std::string_view(encoded), nullptr);
  // The handle may go while observers run.
  core::ScopedHandle hold(Class_AddRef(self));
  NotificationCenter_Fire("Pipe", "Read", self->header.instance_id, info);
  Dictionary_Release(&info);
  return true;
}

bool PipeScript_Write(void* context, void* args, void* result) {
  const char* text = nullptr;
  if (!ApiGen_GetStringPtr(args, "Pipe", "write", "buffer", false, &text) || !text) return false;
  const std::vector<unsigned char> bytes = core::Base64::Decode(text, false);
  // Text that is not Base64 fails the call; an empty text writes nothing.
  if (text[0] && bytes.empty()) return false;
  const int written =
      bytes.empty() ? 0 : Pipe_Write(context, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), INT_MAX)));
  Dictionary_AddBoolean(result, "returnValue", written > 0, nullptr);
  return true;
}
