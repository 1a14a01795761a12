#include "skin/directorysize.h"

#include <atomic>
#include <cstring>
#include <cstdarg>

#include "core/class.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/fileops.h"
#include "core/log.h"
#include "core/notification.h"
#include "core/path.h"
#include "core/platform_file.h"
#include "core/thread.h"

namespace {

struct DirectorySizeStruct {
  ClassStruct header;
  ClassPrintStruct identity{};
  std::string path;
  int running = 0;
  // The only field the worker and the main thread share while a walk runs.
  int cancel = 0;
  int64_t size = 0;
  Thread* worker = nullptr;
  bool successful = false;
  // The folder the running walk counts, fixed at its start.
  std::string walk_path;
  // Tells a completion of an earlier (stopped) walk from the current one.
  uint32_t generation = 0;
};

DirectorySizeStruct* Self(void* handle, const std::source_location& where = std::source_location::current()) {
  core::CheckHandle(handle, kDirectorySizeClassId, where);
  return static_cast<DirectorySizeStruct*>(handle);
}

void Log(DirectorySizeStruct* self, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Log(DirectorySizeStruct* self, const char* format, ...) {
  core::InitDebugIdentity(self->identity, self->header.instance_id, "DirectorySize", self);
  va_list args;
  va_start(args, format);
  ClassPrint_VLog(&self->identity, 0, format, args);
  va_end(args);
}

void Fire(DirectorySizeStruct* self, const char* name, void* info) {
  NotificationCenter_FireAfterDelay("DirectorySize", name, self->header.instance_id, 0, info);
}

void FireComplete(DirectorySizeStruct* self, int64_t size, bool successful) {
  void* info = Dictionary_Create();
  Dictionary_SetIntByKey(info, "size", size);
  Dictionary_SetBooleanByKey(info, "successful", successful);
  Fire(self, "Complete", info);
  Dictionary_Release(&info);
}

bool OnComplete(void* instance, void* data) {
  DirectorySizeStruct* self = Self(instance);
  uint32_t generation = 0;
  std::memcpy(&generation, data, sizeof(generation));
  if (generation != self->generation) return true;  // a walk that was stopped and restarted
  Thread_Join(-1, &self->worker);
  self->running = 0;
  FireComplete(self, self->size, self->successful);
  return true;
}

void* Walk(void* data) {
  DirectorySizeStruct* self = static_cast<DirectorySizeStruct*>(data);
  int64_t size = 0;
  const bool successful = Path_GetDirectorySize(self->walk_path.c_str(), &self->cancel, &size);
  self->size = size;
  self->successful = successful;
  const uint32_t generation = self->generation;
  EventQueue_Add(nullptr, self, &generation, sizeof(generation), OnComplete);
  return nullptr;
}

bool Delete(void** variable) {
  DirectorySizeStruct* self = Self(*variable);
  // The walk is let finish: it owns nothing the page could still want
  // stopped, and its completion is dropped with the object.
  Thread_Join(-1, &self->worker);
  EventQueue_RemoveInstance(nullptr, self);
  Class_UntrackInstance(self);
  delete self;
  *variable = nullptr;
  return true;
}

}  // namespace

void* DirectorySize_Create() {
  auto* self = new DirectorySizeStruct;
  self->header.Init(kDirectorySizeClassId, Delete);
  Class_TrackInstance(self);
  return self;
}

int DirectorySize_Release(void** handle) {
  core::CheckPointer(handle);
  Self(*handle);
  return Class_Release(handle);
}

const char* DirectorySize_GetInstanceId(void* handle) { return Self(handle)->header.instance_id; }

bool DirectorySize_SetPath(void* handle, const char* path) {
  DirectorySizeStruct* self = Self(handle);
  core::CheckPointer(path);
  self->path = path;
  return true;
}

std::string DirectorySize_GetPath(void* handle) { return Self(handle)->path; }

bool DirectorySize_Start(void* handle) {
  DirectorySizeStruct* self = Self(handle);
  if (self->running) {
    Log(self, "Trying to start an already in progress instance (%s).", self->path.c_str());
    return true;
  }
  if (self->path.empty()) {
    Log(self, "Path is empty.");
    FireComplete(self, 0, false);
    return true;
  }
  // A file has no files below it to count.
  if (!Path_DirectoryExists(self->path.c_str())) {
    Log(self, "Is not a directory (%s).", self->path.c_str());
    FireComplete(self, 0, false);
    return true;
  }
  // A walk stopped earlier has been joined by its stop; its flag must not
  // stop this one.
  Thread_Join(-1, &self->worker);
  std::atomic_ref<int>(self->cancel).store(0);
  self->walk_path = self->path;
  Path_Resolve(self->walk_path);
  Path_FixSlash(self->walk_path, true);
  self->size = 0;
  self->successful = false;
  ++self->generation;
  self->running = 1;
  if (!Thread_Begin(&self->worker, self, Walk)) {
    self->running = 0;
    Log(self, "Unable to start worker thread (E:%d).", Platform_GetLastError());
    FireComplete(self, 0, false);
  }
  Fire(self, "Start", nullptr);
  return true;
}

bool DirectorySize_Stop(void* handle) {
  DirectorySizeStruct* self = Self(handle);
  if (!self->worker) return true;
  int expected = 0;
  if (std::atomic_ref<int>(self->cancel).compare_exchange_strong(expected, 1)) {
    Thread_Join(-1, &self->worker);
    self->running = 0;
  }
  return true;
}
