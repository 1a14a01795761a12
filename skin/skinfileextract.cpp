/*
 * Copies one entry of the skin package to a file or into a memory buffer, a chunk per step, and
 * wraps the same extractor as a workflow task. Start sets the started flag and queues PostedStep;
 * queued and direct steps alike pass through SkinFileExtract_Process into Step, which opens the
 * entry on its first pass, moves one chunk and queues another step until Finish. Whether the entry
 * is open tells Step if the run has begun, so closing the entry means ending or restarting the
 * run. An empty output name selects memory. ExtractTask drives an extractor from its task's
 * process notifications and completes the task from the extractor's flags.
 */
#include "skin/skinfileextract.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "core/apigen.h"
#include "core/class.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/encoding.h"
#include "core/eventqueue.h"
#include "core/file.h"
#include "core/fileops.h"
#include "core/log.h"
#include "core/notification.h"
#include "core/path.h"
#include "skin/skinfile.h"
#include "workflow/task.h"
#include "workflow/taskargs.h"
#include "workflow/taskhandler.h"
#include "workflow/tasktype.h"

namespace {

// A longer name is cut to this length without an error; the setters still return true.
constexpr size_t kNameMax = 1024;

struct ExtractStruct {
  ClassStruct header;
  ClassPrintStruct identity{};
  void* entry = nullptr;  // SkinFile
  void* output = nullptr;  // File
  std::string entry_name;
  std::string output_name;
  // The whole entry when it goes to memory; one chunk when it goes to a file.
  std::vector<uint8_t> buffer;
  // Bytes of the buffer filled so far. It moves only when extracting to memory; with an output
  // file it stays 0.
  int32_t position = 0;
  int64_t entry_size = 0;
  // Counts in both modes. Reaching entry_size is the one test for success.
  int64_t copied = 0;
  // Finish clears it, while Reset sets it, so a reset object accepts steps without a call to
  // Start.
  int started = 0;
  bool done = false;
  bool successful = false;
};

// The default argument is evaluated at the call, so a failed check reports the caller's position
// and not this one.
ExtractStruct* Self(void* handle, const std::source_location& where = std::source_location::current()) {
  core::CheckHandle(handle, kSkinFileExtractClassId, where);
  return static_cast<ExtractStruct*>(handle);
}

void Verbose(ExtractStruct* self, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Verbose(ExtractStruct* self, const char* format, ...) {
  core::InitDebugIdentity(self->identity, self->header.instance_id, "SkinFileExtract", self);
  // The test comes before va_start, so nothing is formatted when the level is off.
  if (!ClassPrint_IsVerboseLevel(&self->identity, 1)) return;
  va_list args;
  va_start(args, format);
  ClassPrint_VLog(&self->identity, 0, format, args);
  va_end(args);
}

void Fire(ExtractStruct* self, const char* name, void* info) {
  NotificationCenter_FireAfterDelay("SkinFileExtract", name, self->header.instance_id, 0, info);
}

// The flags are final before "Complete" is fired, so an observer that asks IsDone or IsSuccessful
// gets the outcome. The buffer and position are left alone, because getBuffer reads them after the
// run.
void Finish(ExtractStruct* self, bool successful) {
  self->done = true;
  self->started = 0;
  self->successful = successful;
  if (File_IsOpen(self->output)) File_Close(self->output);
  if (SkinFile_IsOpen(self->entry)) SkinFile_Close(self->entry);
  void* info = Dictionary_Create();
  Dictionary_SetBooleanByKey(info, "successful", successful);
  Fire(self, "Complete", info);
  Dictionary_Release(&info);
}

// Back to before the first step; names are kept.
void Rewind(ExtractStruct* self) {
  self->buffer.clear();
  // clear() alone keeps the capacity, which for a memory extraction can be the size of the whole
  // entry.
  self->buffer.shrink_to_fit();
  self->position = 0;
  self->entry_size = 0;
  self->copied = 0;
  // started is left to the callers: Start and Reset both set it to 1 after rewinding.
  self->done = false;
  self->successful = false;
  if (SkinFile_IsOpen(self->entry)) SkinFile_Close(self->entry);
  if (File_IsOpen(self->output)) File_Close(self->output);
}

// A step that arrives after the run has ended does nothing, because SkinFileExtract_Process tests
// the flags first.
bool PostedStep(void* instance) {
  SkinFileExtract_Process(instance);
  return true;
}

void Step(ExtractStruct* self) {
  const bool toFile = !self->output_name.empty();
  if (!SkinFile_IsOpen(self->entry)) {
    Fire(self, "Start", nullptr);
    SkinFile_SetReadRaw(self->entry, false);
    if (!SkinFile_Open(self->entry, self->entry_name.c_str())) {
      Verbose(self, "Unable to extract skin file (%s)", self->entry_name.c_str());
      Finish(self, false);
      return;
    }
    Verbose(self, "Extracting skin file (%s)", self->entry_name.c_str());
    self->entry_size = SkinFile_GetFilesize(self->entry);
    // An entry of 40000 bytes gets a buffer of 16384 for a file, used again for each chunk, or of
    // 40000 for memory.
    const int64_t room = toFile ? std::min<int64_t>(self->entry_size, kSkinFileExtractChunk) : self->entry_size;
    // The position is 32-bit, so an entry above 2147483647 bytes cannot go to memory. With an
    // output file the upper limit is out of reach, as room is at most one chunk, and only a
    // negative size fails here.
    if (room < 0 || room > std::numeric_limits<int32_t>::max()) {
      Verbose(self, "Unable to extract skin file (%s)", self->entry_name.c_str());
      Finish(self, false);
      return;
    }
    self->buffer.assign(static_cast<size_t>(room), 0);
    self->position = 0;
    self->copied = 0;
  }
  // The output is opened only once the entry has been, so a missing entry does not truncate a file
  // that already exists.
  if (toFile && !File_IsOpen(self->output) &&
      !File_Open(self->output, self->output_name.c_str(), core::file_mode::kWrite | core::file_mode::kTruncate)) {
    Finish(self, false);
    return;
  }
  // In memory, 40000 bytes are read as 16384, 16384 and 7232. With an output file the position
  // stays 0, so the whole chunk buffer is offered each time and the reader returns what is left.
  const auto room = static_cast<int32_t>(
      std::min<int64_t>(static_cast<int64_t>(self->buffer.size()) - self->position, kSkinFileExtractChunk));
  int32_t count = 0;
  // For an empty entry room is 0 and no read is made. The count is used below even when the read
  // returns false, so bytes that come with the end are not lost.
  const bool ended = room <= 0 || !SkinFile_Read(self->entry, self->buffer.data() + self->position, room, &count);
  if (count > 0) {
    if (toFile) {
      int32_t written = 0;
      if (!File_Write(self->output, self->buffer.data(), count, &written) || written != count) {
        Finish(self, false);
        return;
      }
    } else {
      self->position += count;
    }
    self->copied += count;
  }
  // A reader that stops short has failed: it would give nothing more.
  if (self->copied == self->entry_size) {
    Finish(self, true);
    return;
  }
  if (ended) {
    Finish(self, false);
    return;
  }
  EventQueue_AddProcess(nullptr, self, PostedStep);
}

bool Delete(void** variable) {
  ExtractStruct* self = Self(*variable);
  // Must come before the delete: a queued PostedStep holds this pointer and would run on freed
  // memory.
  EventQueue_RemoveInstance(nullptr, self);
  SkinFile_Delete(&self->entry);
  File_Delete(&self->output);
  Class_UntrackInstance(self);
  delete self;
  *variable = nullptr;
  return true;
}

}  // namespace

void* SkinFileExtract_Create() {
  // The two file objects are made once and live as long as the extractor; runs only open and close
  // them.
  auto* self = new ExtractStruct;
  self->header.Init(kSkinFileExtractClassId, Delete);
  self->entry = SkinFile_Create();
  self->output = File_Create();
  // A page waits on the main thread: one attempt, as the other file objects.
  File_SetRetries(self->output, 1);
  Class_TrackInstance(self);
  return self;
}

int SkinFileExtract_Release(void** handle) {
  core::CheckPointer(handle);
  Self(*handle);
  return Class_Release(handle);
}

const char* SkinFileExtract_GetInstanceId(void* handle) { return Self(handle)->header.instance_id; }

bool SkinFileExtract_SetFilename(void* handle, const char* entry) {
  ExtractStruct* self = Self(handle);
  core::CheckPointer(entry);
  // strnlen stops at the limit, so a terminator is needed only in names shorter than that.
  self->entry_name.assign(entry, strnlen(entry, kNameMax));
  return true;
}

std::string SkinFileExtract_GetFilename(void* handle) { return Self(handle)->entry_name; }

bool SkinFileExtract_SetOutputFilename(void* handle, const char* path) {
  ExtractStruct* self = Self(handle);
  core::CheckPointer(path);
  // Step looks at this name on each pass to choose between file and memory, so it has to stay the
  // same from the first step to the end of a run.
  self->output_name.assign(path, strnlen(path, kNameMax));
  return true;
}

std::string SkinFileExtract_GetOutputFilename(void* handle) { return Self(handle)->output_name; }

bool SkinFileExtract_Start(void* handle) {
  ExtractStruct* self = Self(handle);
  // This is also the way out after Reset, which leaves started at 1 and done false. Nothing is
  // queued then: the first step has to come from a direct SkinFileExtract_Process call, and later
  // ones are queued by Step.
  if (self->started && !self->done) return true;
  // A finished extraction runs again from the start.
  if (self->done) Rewind(self);
  self->started = 1;
  EventQueue_AddProcess(nullptr, self, PostedStep);
  return true;
}

// True means that a step was made, including the one that ends the run; the outcome is in IsDone
// and IsSuccessful.
bool SkinFileExtract_Process(void* handle) {
  ExtractStruct* self = Self(handle);
  if (!self->started || self->done) return false;
  Step(self);
  return true;
}

bool SkinFileExtract_IsDone(void* handle) { return Self(handle)->done; }
bool SkinFileExtract_IsSuccessful(void* handle) { return Self(handle)->successful; }

bool SkinFileExtract_Reset(void* handle) {
  ExtractStruct* self = Self(handle);
  // A step left in the queue would otherwise run against the new state, since started is set again
  // below.
  EventQueue_RemoveInstance(nullptr, self);
  Rewind(self);
  // The entry name survives but the output name does not, so an output name has to be set after
  // Reset, not before.
  self->output_name.clear();
  self->started = 1;
  return true;
}

int32_t SkinFileExtract_GetBufferSize(void* handle) {
  ExtractStruct* self = Self(handle);
  return self->output_name.empty() ? self->position : 0;
}

bool SkinFileExtract_GetBufferInterop(void* context, void* args, void* result) {
  ExtractStruct* self = Self(context);
  int64_t offset = 0;
  int32_t length = 0;
  if (!ApiGen_GetInt64(args, "SkinFileExtract", "getBuffer", "offset", false, &offset)) return false;
  if (!ApiGen_GetInt32(args, "SkinFileExtract", "getBuffer", "length", false, &length)) return false;
  const int64_t size = SkinFileExtract_GetBufferSize(self);
  // Answers null at or past the end, so a page can read on until it gets null. After an extraction
  // to a file the size is 0 and any offset ends here.
  if (offset < 0 || offset >= size) return Dictionary_AddNull(result, "returnValue", nullptr);
  // With 40000 bytes extracted, offset 32768 and length 16384 give the last 7232 bytes. A length
  // of 0 or less makes the call fail.
  const int64_t take = std::min<int64_t>(length, size - offset);
  if (take <= 0) return false;
  const std::span<const unsigned char> bytes(self->buffer.data() + offset, static_cast<size_t>(take));
  return Dictionary_AddString(result, "returnValue", std::string_view(core::Base64::Encode(bytes)), nullptr);
}

// The task type.

namespace {

using workflow::handler::HandlerHead;
using workflow::handler::Sender;

// Owns one extractor for the handler's lifetime. Copying is deleted because a copy would release
// the same extractor a second time, and because the observer is registered with this object's
// address.
struct ExtractTask : HandlerHead {
  static constexpr uint32_t kClassId = kSkinFileExtractTaskClassId;
  void* extractor = SkinFileExtract_Create();
  bool observing = false;

  ExtractTask() = default;
  ExtractTask(const ExtractTask&) = delete;
  ExtractTask& operator=(const ExtractTask&) = delete;
  ~ExtractTask() { SkinFileExtract_Release(&extractor); }

  static bool OnProcess(void* user, const char*, const char*, const char*, void*) {
    ExtractTask& h = workflow::handler::Check<ExtractTask>(user);
    SkinFileExtract_Process(h.extractor);
    // The last step may have run from the extractor's own queue entry. Process then does nothing,
    // and the finished state is picked up here.
    if (!SkinFileExtract_IsDone(h.extractor)) return true;
    // Removed before the task completes, so a finished task does not bring this handler back to
    // complete it again.
    StopObserving(h);
    if (!SkinFileExtract_IsSuccessful(h.extractor)) Task_AddError(h.task, "Platform_Error_AccessInvalid");
    Task_Complete(h.task, nullptr);
    return true;
  }

  static void StopObserving(ExtractTask& h) {
    if (!h.observing) return;
    h.observing = false;
    NotificationCenter_RemoveProcessObserver(Sender(h.task), &h, OnProcess);
  }

  static void Start(ExtractTask& h, void*) {
    TaskStruct* task = h.task;
    std::optional<std::string> path = Task_GetStringArgument(task, "path");
    std::optional<std::string> output = Task_GetStringArgument(task, "outputPath");
    // Stops at the first missing argument: when both are missing, only "path" is reported. The
    // pairs hold pointers, so the strings are not copied.
    for (const auto& [value, name] : {std::pair{&path, "path"}, std::pair{&output, "outputPath"}}) {
      if (value->has_value()) continue;
      Task_Log(task, "\"%s\" argument not defined", name);
      Task_AddError(task, kTaskErrorMissingArg);
      Task_Complete(task, nullptr);
      return;
    }
    Path_Resolve(*path);
    Path_Resolve(*output);
    // For an existing folder the entry's own file name is appended, so extracting "icons/logo.png"
    // writes inside the folder.
    if (Path_DirectoryExists(output->c_str())) {
      Path_FixSlash(*output, true);
      *output += Path_ParseFilename(*path, false);
    }
    // Reset comes first because it clears the output name. It also leaves started set, so the
    // Start call below queues nothing and the first step comes from OnProcess.
    SkinFileExtract_Reset(h.extractor);
    SkinFileExtract_SetFilename(h.extractor, path->c_str());
    SkinFileExtract_SetOutputFilename(h.extractor, output->c_str());
    SkinFileExtract_Start(h.extractor);
    Task_SetStatusString(task, "path", path->c_str());
    Task_SetStatusString(task, "outputPath", output->c_str());
    // A second start of the same handler keeps the observer it has, so one removal is enough.
    if (!h.observing) {
      h.observing = true;
      NotificationCenter_AddProcessObserver(Sender(task), &h, OnProcess);
    }
  }
};

const ITask kSkinFileExtractTask = workflow::handler::Record<ExtractTask>("SkinFileExtract");

}  // namespace

// The same address is returned on each call, so registering and unregistering name the same
// record.
const ITask* SkinFileExtract_GetTaskRecord() { return &kSkinFileExtractTask; }
