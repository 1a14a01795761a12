/*
 * Reads text files piece by piece on the event queue, reporting through notifications, and writes
 * text files directly. TextFileReader_Start opens the file and queues ReadStep, which fires one
 * "Read" per piece and queues itself again until a read brings no bytes; then it closes the file
 * and fires "Complete". An open file is the mark of a running read, and the start, the steps and
 * the buffer size setter all test it. The writer uses no queue: its calls act before they return.
 */
#include "skin/textfile.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <vector>

#include "core/class.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/file.h"
#include "core/log.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/strw.h"

namespace {

struct ReaderStruct {
  ClassStruct header;
  ClassPrintStruct identity{};
  void* file = nullptr;
  std::string file_name;
  // Sized by TextFileReader_Start, so it is empty until a file has been opened.
  std::vector<char> buffer;
  int32_t buffer_size = 4096;
  int64_t bytes_read = 0;
  int64_t file_size = 0;
};

struct WriterStruct {
  ClassStruct header;
  void* file = nullptr;
};

ReaderStruct* Reader(void* handle, const std::source_location& where = std::source_location::current()) {
  core::CheckHandle(handle, kTextFileReaderClassId, where);
  return static_cast<ReaderStruct*>(handle);
}

WriterStruct* Writer(void* handle, const std::source_location& where = std::source_location::current()) {
  core::CheckHandle(handle, kTextFileWriterClassId, where);
  return static_cast<WriterStruct*>(handle);
}

void Log(ReaderStruct* self, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Log(ReaderStruct* self, const char* format, ...) {
  core::InitDebugIdentity(self->identity, self->header.instance_id, "TextFileReader", self);
  va_list args;
  va_start(args, format);
  ClassPrint_VLog(&self->identity, 0, format, args);
  va_end(args);
}

void FireComplete(ReaderStruct* self, bool successful) {
  void* info = Dictionary_Create();
  Dictionary_SetBooleanByKey(info, "successful", successful);
  NotificationCenter_FireAfterDelay("TextFileReader", "Complete", self->header.instance_id, 0, info);
  Dictionary_Release(&info);
}

bool ReadStep(void* instance) {
  ReaderStruct* self = Reader(instance);
  // A step that finds the file closed ends the chain, as it does not queue itself again.
  if (!File_IsOpen(self->file)) return true;
  // The buffer keeps one byte for the terminator; a size of 1 still reads.
  const int32_t want = std::max(self->buffer_size - 1, 1);
  int32_t count = 0;
  File_Read(self->file, self->buffer.data(), want, &count);
  if (count > 0) {
    // The start allocates one byte more than buffer_size. With 4096 at most 4095 bytes are read,
    // and with 1 a single byte is read and the terminator goes to index 1 of 2.
    self->buffer[static_cast<size_t>(count)] = 0;
    void* info = Dictionary_Create();
    // The text ends at the first zero byte, while bytes_read counts everything that was read.
    Dictionary_SetStringByKey(info, "text", std::string_view(self->buffer.data(), std::strlen(self->buffer.data())));
    NotificationCenter_FireAfterDelay("TextFileReader", "Read", self->header.instance_id, 0, info);
    Dictionary_Release(&info);
    self->bytes_read += count;
    // One piece per pass lets other work on the queue run between reads.
    EventQueue_AddProcess(nullptr, self, ReadStep);
    return true;
  }
  // No bytes means either the end of the file or a failure, and only the error code tells them
  // apart. It is fetched before the file is closed. Any code other than 0 makes "Complete"
  // unsuccessful.
  const int error = File_GetLastError(self->file);
  if (error > 0) Log(self, "Failed to read from text file (%s) (%d).", self->file_name.c_str(), error);
  File_Close(self->file);
  FireComplete(self, error == 0);
  return true;
}

bool DeleteReader(void** variable) {
  ReaderStruct* self = Reader(*variable);
  // Queued steps hold a bare pointer to the reader, so they must be gone before it is deleted.
  EventQueue_RemoveInstance(nullptr, self);
  File_Delete(&self->file);
  Class_UntrackInstance(self);
  delete self;
  *variable = nullptr;
  return true;
}

bool DeleteWriter(void** variable) {
  WriterStruct* self = Writer(*variable);
  File_Delete(&self->file);
  Class_UntrackInstance(self);
  delete self;
  *variable = nullptr;
  return true;
}

}  // namespace

void* TextFileReader_Create() {
  auto* self = new ReaderStruct;
  self->header.Init(kTextFileReaderClassId, DeleteReader);
  self->file = File_Create();
  File_SetRetries(self->file, 1);
  Class_TrackInstance(self);
  return self;
}

int TextFileReader_Release(void** handle) {
  core::CheckPointer(handle);
  // Called only to check that the handle is a reader; the releasing is left to Class_Release.
  Reader(*handle);
  return Class_Release(handle);
}

const char* TextFileReader_GetInstanceId(void* handle) { return Reader(handle)->header.instance_id; }

bool TextFileReader_SetFileName(void* handle, const char* name) {
  ReaderStruct* self = Reader(handle);
  core::CheckPointer(name);
  // Keeps at most kTextFileNameMax bytes; a longer name is cut without an error.
  self->file_name.assign(name, strnlen(name, kTextFileNameMax));
  return true;
}

std::string TextFileReader_GetFileName(void* handle) { return Reader(handle)->file_name; }

bool TextFileReader_SetBufferSize(void* handle, int32_t size) {
  ReaderStruct* self = Reader(handle);
  // Sizes below 1 are refused. During a read the call returns true but the old size stays, so it
  // still matches the allocated buffer.
  if (size < 1) return false;
  // A running read keeps the buffer it has.
  if (!File_IsOpen(self->file)) self->buffer_size = size;
  return true;
}

int32_t TextFileReader_GetBufferSize(void* handle) { return Reader(handle)->buffer_size; }
int64_t TextFileReader_GetFileSize(void* handle) { return Reader(handle)->file_size; }

int64_t TextFileReader_GetBytesLeft(void* handle) {
  ReaderStruct* self = Reader(handle);
  // The size is taken once at the start: after 40 bytes of a 100-byte file this gives 60. Before
  // the first start it is 0.
  return self->file_size - self->bytes_read;
}

bool TextFileReader_Start(void* handle) {
  ReaderStruct* self = Reader(handle);
  if (File_IsOpen(self->file)) {
    Log(self, "Trying to start an already open file (%s).", self->file_name.c_str());
    return true;
  }
  if (self->file_name.empty()) {
    Log(self, "Filename is empty.");
    FireComplete(self, false);
    return true;
  }
  // A failed start still returns true; the caller learns of it from "Complete" with successful
  // false, as with an empty name.
  if (!File_Open(self->file, self->file_name.c_str(), core::file_mode::kRead | core::file_mode::kSharedRead)) {
    FireComplete(self, false);
    return true;
  }
  // The file was closed until now, so no step is using the old buffer.
  self->buffer.assign(static_cast<size_t>(std::max(self->buffer_size, 1)) + 1, 0);
  self->file_size = File_GetFileSize(self->file);
  self->bytes_read = 0;
  NotificationCenter_FireAfterDelay("TextFileReader", "Start", self->header.instance_id, 0, nullptr);
  EventQueue_AddProcess(nullptr, self, ReadStep);
  return true;
}

void* TextFileWriter_Create() {
  auto* self = new WriterStruct;
  self->header.Init(kTextFileWriterClassId, DeleteWriter);
  self->file = File_Create();
  File_SetRetries(self->file, 1);
  Class_TrackInstance(self);
  return self;
}

int TextFileWriter_Release(void** handle) {
  core::CheckPointer(handle);
  Writer(*handle);
  return Class_Release(handle);
}

const char* TextFileWriter_GetInstanceId(void* handle) { return Writer(handle)->header.instance_id; }

bool TextFileWriter_Open(void* handle, const char* path) {
  WriterStruct* self = Writer(handle);
  core::CheckPointer(path);
  // Opening again finishes the earlier file first, including its truncation.
  if (File_IsOpen(self->file)) TextFileWriter_Close(self);
  return File_Open(self->file, path, core::file_mode::kWrite);
}

int32_t TextFileWriter_Write(void* handle, const char* value) {
  WriterStruct* self = Writer(handle);
  core::CheckPointer(value);
  const size_t length = std::strlen(value);
  int32_t written = 0;
  // Returns 0 on failure, and also for an empty text, which never reaches the file. Otherwise the
  // result counts UTF-8 characters, not bytes: a written "é" takes two bytes and counts as 1.
  if (length > 0 && !File_Write(self->file, value, static_cast<int32_t>(length), &written)) return 0;
  return StringUtf8_Length(std::string_view(value, static_cast<size_t>(std::max(written, 0))));
}

bool TextFileWriter_Close(void* handle) {
  WriterStruct* self = Writer(handle);
  if (!File_IsOpen(self->file)) return false;
  // Truncation needs the open file, so it comes first. The file is closed even if that fails, and
  // the result is true only when both worked.
  const bool cut = File_Truncate(self->file);
  return File_Close(self->file) && cut;
}
