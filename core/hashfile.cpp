#include "core/hashfile.h"

#include <algorithm>
#include <cstdarg>

#include "core/callback.h"
#include "core/class.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/notification.h"

namespace {

constexpr int32_t kChunkSize = 65536;

struct HashFileStruct {
  ClassStruct header;
  ClassPrintStruct identity{};
  std::string path;
  int64_t file_size = 0;
  int64_t bytes_left = 0;
  int64_t bytes_read = 0;
  void* file = nullptr;
  void* hash = nullptr;
  // Kept at completion: reading a digest finishes the context.
  std::string digest;
  uint8_t buffer[kChunkSize];
  int last_error = 0;
  CallbackBase complete_callback{};
  bool script = false;
};

HashFileStruct* Self(void* handle, const std::source_location& where = std::source_location::current()) {
  core::CheckHandle(handle, kHashFileClassId, where);
  return static_cast<HashFileStruct*>(handle);
}

void Log(HashFileStruct* self, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Log(HashFileStruct* self, const char* format, ...) {
  core::InitDebugIdentity(self->identity, self->header.instance_id, "HashFile", self);
  va_list args;
  va_start(args, format);
  ClassPrint_VLog(&self->identity, 0, format, args);
  va_end(args);
}

void Complete(HashFileStruct* self, bool success) {
  if (success) self->digest = Hash_GetString(self->hash);
  if (self->script) {
    void* info = Dictionary_Create();
    Dictionary_SetStringByKey(info, "digest", std::string_view(success ? self->digest : std::string()));
    Dictionary_SetBooleanByKey(info, "successful", success);
    NotificationCenter_FireAfterDelay("HashFile", "Complete", self->header.instance_id, 0, info);
    Dictionary_Release(&info);
    return;
  }
  void* user = nullptr;
  void* function = nullptr;
  if (CallbackBase_GetReal(&self->complete_callback, &user, &function))
    reinterpret_cast<HashFileCompleteCallback>(function)(self, user, success);
}

void CloseFile(HashFileStruct* self) {
  if (File_IsOpen(self->file)) File_Close(self->file);
}

bool HashFile_DeleteInt(void** variable) {
  HashFileStruct* self = Self(*variable);
  if (self->script) Class_UntrackInstance(self);
  CallbackBase_Clear(&self->complete_callback);
  Hash_Delete(&self->hash);
  File_Delete(&self->file);
  core::DeleteHandle(self);
  *variable = nullptr;
  return true;
}

}  // namespace

void* HashFile_Create() {
  auto* self = core::NewHandle<HashFileStruct>();
  self->header.Init(kHashFileClassId, HashFile_DeleteInt);
  self->file = File_Create();
  self->hash = Hash_Create();
  return self;
}

void* HashFile_CreateInterop() {
  auto* self = static_cast<HashFileStruct*>(HashFile_Create());
  self->script = true;
  Class_TrackInstance(self);
  return self;
}

int HashFile_Release(void** handle) {
  core::CheckPointer(handle);
  Self(*handle);
  return Class_Release(handle);
}

const char* HashFile_GetInstanceId(void* handle) { return Self(handle)->header.instance_id; }

bool HashFile_SetInterface(void* handle, const HashInterface* hashInterface) {
  HashFileStruct* self = Self(handle);
  self->digest.clear();
  return Hash_SetInterface(self->hash, hashInterface);
}

bool HashFile_SetInterfaceInterop(void* handle, const char* name) {
  HashFileStruct* self = Self(handle);
  core::CheckPointer(name);
  const HashInterface* table = Hash_InterfaceFromName(name);
  if (!table) return false;
  return HashFile_SetInterface(self, table);
}

bool HashFile_SetPath(void* handle, const char* path) {
  HashFileStruct* self = Self(handle);
  core::CheckPointer(path);
  self->path = path;
  return true;
}

std::string HashFile_GetPath(void* handle) { return Self(handle)->path; }

bool HashFile_SetCompleteCallback(void* handle, void* user, HashFileCompleteCallback callback) {
  HashFileStruct* self = Self(handle);
  return CallbackBase_SetReal(&self->complete_callback, false, user, reinterpret_cast<void*>(callback));
}

bool HashFile_Start(void* handle) {
  HashFileStruct* self = Self(handle);
  self->last_error = 0;
  if (File_IsOpen(self->file)) {
    Log(self, "Already running.");
    return true;
  }
  self->digest.clear();
  if (self->path.empty()) {
    Log(self, "Path is empty.");
    Complete(self, false);
    return true;
  }
  if (!File_Open(self->file, self->path.c_str(), core::file_mode::kRead | core::file_mode::kSharedRead)) {
    self->last_error = File_GetLastError(self->file);
    Log(self, "Unable to open file (%s).", self->path.c_str());
    Complete(self, false);
    return false;
  }
  self->file_size = self->bytes_left = File_GetFileSize(self->file);
  self->bytes_read = 0;
  if (self->script) NotificationCenter_FireAfterDelay("HashFile", "Start", self->header.instance_id, 0, nullptr);
  return true;
}

bool HashFile_Process(void* handle) {
  HashFileStruct* self = Self(handle);
  if (!File_IsOpen(self->file)) return false;
  int32_t got = 0;
  if (self->bytes_left > 0) {
    const auto want = static_cast<int32_t>(std::min<int64_t>(self->bytes_left, kChunkSize));
    if (!File_Read(self->file, self->buffer, want, &got)) self->last_error = File_GetLastError(self->file);
    if (got > 0) {
      Hash_Process(self->hash, self->buffer, static_cast<uint64_t>(got));
      self->bytes_left -= got;
      self->bytes_read += got;
    }
  }
  if (self->bytes_left == 0) {
    CloseFile(self);
    Complete(self, true);
  } else if (got <= 0) {
    // The file ended early or cannot be read: no later pass would finish it.
    Log(self, "File ended before its size was hashed (%s) (%lld bytes left) [Err: %d]", self->path.c_str(),
        static_cast<long long>(self->bytes_left), self->last_error);
    CloseFile(self);
    Complete(self, false);
  }
  return true;
}

bool HashFile_Reset(void* handle) {
  HashFileStruct* self = Self(handle);
  CloseFile(self);
  Hash_Reset(self->hash);
  self->digest.clear();
  self->path.clear();
  return true;
}

std::string HashFile_GetString(void* handle) { return Self(handle)->digest; }

int64_t HashFile_GetFileSize(void* handle) { return Self(handle)->file_size; }
int64_t HashFile_GetBytesLeft(void* handle) { return Self(handle)->bytes_left; }
int64_t HashFile_GetBytesRead(void* handle) { return Self(handle)->bytes_read; }
int HashFile_GetLastError(void* handle) { return Self(handle)->last_error; }
