#include "core/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <string>
#include <string_view>
#include <vector>

#include "core/authenticate.h"
#include "core/certstore.h"
#include "core/class.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/hash.h"
#include "core/memory.h"
#include "core/notification.h"
#include "core/path.h"
#include "core/pipe.h"
#include "core/platform_pipe.h"
#include "core/platform_process.h"
#include "core/str.h"
#include "core/time.h"

namespace {

constexpr double kReadyDelay = 0.25;

enum State : int32_t { kIdle = 0, kHashing = 1, kAuthenticating = 2, kRunning = 3 };

constexpr StringTableItem kProcessRights[] = {
    {0, "User"},
    {1, "Elevated"},
    {2, "AsInvoker"},
    {2, "Invoker"},
};

std::atomic<double (*)()> g_clock{nullptr};

double Now() {
  const auto clock = g_clock.load();
  return clock ? clock() : Time_GetCurrent();
}

struct ProcessStruct {
  ClassStruct header;
  ClassPrintStruct identity{};
  // The digest is taken in slices from the open descriptor (not by path).
  void* hash = nullptr;
  int64_t hash_offset = 0;
  int64_t hash_size = 0;
  std::vector<unsigned char> slice;
  // Checks the authenticate target's signature on a thread of its own.
  void* authenticator = nullptr;
  void* stdio[3] = {nullptr, nullptr, nullptr};
  std::string digest;
  std::string digest_target;
  std::string authenticate_target;
  std::string application_name;
  std::string arguments;
  std::string working_directory;
  int32_t elevation_rights = 0;
  void* platform_process = nullptr;
  int32_t state = kIdle;
  int32_t exit_code = 0;
  double start_time = 0;
  double end_time = 0;
  bool show_window = true;
  bool ready_reported = false;
  // The file that was hashed, kept open and run itself when it is the
  // application, so what was checked is what runs.
  int checked_fd = -1;
  std::string checked_path;
  bool run_checked_file = false;
  // Counts starts, so a start made by a "Complete" observer is told apart
  // from the record of the run just reported.
  uint64_t starts = 0;
};

ProcessStruct* Self(void* handle, const std::source_location& where = std::source_location::current()) {
  core::CheckHandle(handle, kProcessClassId, where);
  return static_cast<ProcessStruct*>(handle);
}

bool Process_LogInternal(void*, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool Process_LogInternal(void*, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Log_VPrintInt(core::log_level::kDebug, __FILE__, __LINE__, 0, true, format, args);
  va_end(args);
  return true;
}

void Log(ProcessStruct* self, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Log(ProcessStruct* self, const char* format, ...) {
  va_list args;
  va_start(args, format);
  ClassPrint_VLog(&self->identity, 0, format, args);
  va_end(args);
}

std::string WithoutQuotes(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != '"') out += c;
  return out;
}

void CloseChecked(ProcessStruct* self) {
  if (self->checked_fd >= 0) close(self->checked_fd);
  self->checked_fd = -1;
  self->run_checked_file = false;
}

void FireStart(ProcessStruct* self) { NotificationCenter_Fire("Process", "Start", self->header.instance_id, nullptr); }

void FireReady(ProcessStruct* self) {
  self->ready_reported = true;
  void* info = Dictionary_Create();
  Dictionary_AddInt(info, "id", Process_GetId(self), nullptr);
  NotificationCenter_Fire("Process", "Ready", self->header.instance_id, info);
  Dictionary_Release(&info);
}

void FireComplete(ProcessStruct* self, bool successful, int exitCode) {
  void* info = Dictionary_Create();
  Dictionary_AddBoolean(info, "successful", successful, nullptr);
  Dictionary_AddInt(info, "exitCode", exitCode, nullptr);
  NotificationCenter_Fire("Process", "Complete", self->header.instance_id, info);
  Dictionary_Release(&info);
}

void Fail(ProcessStruct* self) {
  CloseChecked(self);
  self->end_time = Now();
  self->state = kIdle;
  FireComplete(self, false, 0);
}

bool StartProgram(ProcessStruct* self) {
  const std::string application = WithoutQuotes(self->application_name);
  const std::string directory = WithoutQuotes(self->working_directory);
  int flags = 0;
  if (self->elevation_rights == core::process_rights::kElevated) flags |= core::launch_flags::kElevated;
  if (self->elevation_rights == core::process_rights::kAsInvoker) flags |= core::launch_flags::kAsInvoker;
  if (!self->show_window) flags |= core::launch_flags::kHideWindow;
  void* standard[3] = {nullptr, nullptr, nullptr};
  for (int i = 0; i < 3; ++i) {
    void* pipe = self->stdio[i];
    if (!pipe) continue;
    // An anonymous pipe gives its child end away at each start: open it
    // afresh, with the direction the stream needs.
    if (!Pipe_IsOpen(pipe) || Pipe_GetName(pipe)[0] == 0) Pipe_Start(pipe);
    standard[i] = Pipe_GetStandardHandle(pipe);
  }
  // Left over only while a "Complete" observer launches again.
  if (self->platform_process) Platform_ProcessDelete(&self->platform_process);
  const int executable = self->run_checked_file ? self->checked_fd : -1;
  const bool started = Platform_Execute(application.c_str(), self->arguments.c_str(), directory.c_str(), flags,
                                        standard[0], standard[1], standard[2], &self->platform_process, executable);
  CloseChecked(self);
  ++self->starts;
  if (!started) {
    Fail(self);
    return false;
  }
  self->start_time = Now();
  self->state = kRunning;
  return true;
}

void StartAuthentication(ProcessStruct* self) {
  self->state = kAuthenticating;
  AuthenticateAsync_SetSourcePath(self->authenticator, self->authenticate_target.c_str());
  // A thread that cannot start completes the check with false at once.
  if (!AuthenticateAsync_Start(self->authenticator) && self->state == kAuthenticating) Fail(self);
}

// The authenticator's completion, from a processing step.
void SignatureComplete(void* user, void*, bool success) {
  auto* self = static_cast<ProcessStruct*>(user);
  if (self->state != kAuthenticating) return;
  if (success) {
    StartProgram(self);
    return;
  }
  Log(self, "Authentication failed (%s)", self->authenticate_target.c_str());
  Fail(self);
}

void DigestComplete(ProcessStruct* self, bool success) {
  if (self->state != kHashing) return;
  if (!success) {
    Fail(self);
    return;
  }
  const std::string computed = Hash_GetString(self->hash);
  if (computed != self->digest) {
    Log(self, "Hash verification failed %s != %s (%s)", computed.c_str(), self->digest.c_str(),
        self->checked_path.c_str());
    Fail(self);
    return;
  }
  if (!self->authenticate_target.empty()) {
    StartAuthentication(self);
    return;
  }
  StartProgram(self);
}

bool SameFile(int fd, const std::string& path) {
  struct stat opened {};
  struct stat named {};
  return fstat(fd, &opened) == 0 && stat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

std::string Locate(const std::string& name) {
  std::string path = name;
  if (!path.empty() && path[0] == '~') Path_Resolve(path);
  if (path.find('/') == std::string::npos) {
    const std::string found = Platform_FindExecutable(path);
    if (!found.empty()) return found;
  }
  return path;
}

// Opens the digest target and hashes it through the open descriptor, so a
// file swapped in after the check is not the one run.
void StartHashing(ProcessStruct* self) {
  self->state = kHashing;
  const std::string application = Locate(WithoutQuotes(self->application_name));
  self->checked_path = self->digest_target.empty() ? application : Locate(WithoutQuotes(self->digest_target));
  CloseChecked(self);
  Hash_Reset(self->hash);
  self->checked_fd = open(self->checked_path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat status {};
  if (self->checked_fd >= 0 && (fstat(self->checked_fd, &status) != 0 || !S_ISREG(status.st_mode))) {
    close(self->checked_fd);
    self->checked_fd = -1;
  }
  if (self->checked_fd < 0) {
    Log(self, "Unable to open file (%s).", self->checked_path.c_str());
    Fail(self);
    return;
  }
  self->run_checked_file = self->elevation_rights != core::process_rights::kElevated &&
                           SameFile(self->checked_fd, application);
  self->hash_offset = 0;
  self->hash_size = status.st_size;
}

// One slice of at most 64 KiB a processing step.
void HashSlice(ProcessStruct* self) {
  constexpr int64_t kSlice = 65536;
  if (self->slice.empty()) self->slice.resize(kSlice);
  const int64_t want = std::min(kSlice, self->hash_size - self->hash_offset);
  if (want > 0) {
    const ssize_t got = pread(self->checked_fd, self->slice.data(), static_cast<size_t>(want), self->hash_offset);
    if (got <= 0) {
      Log(self, "File ended before its size was hashed (%s)", self->checked_path.c_str());
      DigestComplete(self, false);
      return;
    }
    Hash_Process(self->hash, self->slice.data(), static_cast<uint64_t>(got));
    self->hash_offset += got;
  }
  if (self->hash_offset >= self->hash_size) DigestComplete(self, true);
}

bool Process_DeleteInt(void** variable) {
  ProcessStruct* self = Self(*variable);
  if (self->platform_process) Platform_ProcessDelete(&self->platform_process);
  Class_UntrackInstance(self);
  CloseChecked(self);
  for (void*& pipe : self->stdio)
    if (pipe) Pipe_Release(&pipe);
  Hash_Delete(&self->hash);
  AuthenticateAsync_Delete(&self->authenticator);
  core::DeleteHandle(self);
  *variable = nullptr;
  return true;
}

bool SetStream(void* handle, int index, void* dictionary) {
  ProcessStruct* self = Self(handle);
  const char* id = nullptr;
  if (dictionary) Dictionary_GetStringPtrByKey(dictionary, "instanceId", &id);
  if (!id || !id[0]) {
    if (self->stdio[index]) Pipe_Release(&self->stdio[index]);
    return true;
  }
  void* pipe = Class_AcquireFromInstanceId(id);
  if (!Pipe_ValidHandle(pipe)) {
    if (pipe) Class_Release(&pipe);
    return false;
  }
  if (pipe == self->stdio[index]) {
    Pipe_Release(&pipe);
  } else {
    if (self->stdio[index]) Pipe_Release(&self->stdio[index]);
    self->stdio[index] = pipe;
  }
  // This process writes the child's input and reads its output.
  Pipe_SetIsIn(self->stdio[index], index != 0);
  return true;
}

bool GetStream(void* handle, int index, void* dictionary) {
  ProcessStruct* self = Self(handle);
  core::CheckPointer(dictionary);
  if (self->stdio[index])
    Dictionary_AddString(dictionary, "instanceId", Pipe_GetInstanceId(self->stdio[index]), nullptr);
  return true;
}

}  // namespace

void* Process_Create() {
  auto* self = core::NewHandle<ProcessStruct>();
  self->header.Init(kProcessClassId, Process_DeleteInt);
  Class_TrackInstance(self);
  self->identity.instance_id = self->header.instance_id;
  self->identity.class_name = "Process";
  self->identity.verbose_level = -1;
  self->identity.user = self;
  self->identity.print = Process_LogInternal;
  self->hash = Hash_Create();
  Hash_SetInterface(self->hash, &kSHA256Interface);
  self->authenticator = AuthenticateAsync_Create();
  CertStoreInterface* app = core::Authenticate::Get()->GetTableCertStore("app");
  AuthenticateAsync_SetCertStoreHandle(self->authenticator, app);
  CertStoreInterface_Release(&app);
  AuthenticateAsync_SetCompleteCallback(self->authenticator, self, SignatureComplete);
  return self;
}

int Process_Release(void** handle) {
  core::CheckPointer(handle);
  Self(*handle);
  const int left = Class_Release(handle);
  *handle = nullptr;
  return left;
}

const char* Process_GetInstanceId(void* handle) { return Self(handle)->header.instance_id; }

#define KL_PROCESS_TEXT(Name, field)                   \
  bool Process_Set##Name(void* handle, const char* value) { \
    ProcessStruct* self = Self(handle);                \
    core::CheckPointer(value);                         \
    self->field = value;                               \
    return true;                                       \
  }                                                    \
  const char* Process_Get##Name(void* handle) { return Self(handle)->field.c_str(); }
KL_PROCESS_TEXT(ApplicationName, application_name)
KL_PROCESS_TEXT(Arguments, arguments)
KL_PROCESS_TEXT(WorkingDirectory, working_directory)
KL_PROCESS_TEXT(DigestTarget, digest_target)
KL_PROCESS_TEXT(AuthenticateTarget, authenticate_target)
#undef KL_PROCESS_TEXT

bool Process_SetShowWindow(void* handle, bool show) {
  Self(handle)->show_window = show;
  return true;
}

bool Process_GetShowWindow(void* handle) { return Self(handle)->show_window; }

bool Process_SetElevationRights(void* handle, int rights) {
  Self(handle)->elevation_rights = rights;
  return true;
}

int Process_GetElevationRights(void* handle) { return Self(handle)->elevation_rights; }

bool Process_SetDigest(void* handle, const char* algorithm, const char* digest) {
  ProcessStruct* self = Self(handle);
  core::CheckPointer(algorithm);
  core::CheckPointer(digest);
  const HashInterface* table = Hash_InterfaceFromName(algorithm);
  if (!table) return false;
  Hash_SetInterface(self->hash, table);
  self->digest = StringLower(std::string_view(digest));
  return true;
}

const char* Process_GetDigest(void* handle) { return Self(handle)->digest.c_str(); }

bool Process_SetAuthenticateCertStore(void* handle, const char* name) {
  ProcessStruct* self = Self(handle);
  core::CheckPointer(name);
  // Looked up without the "null" fallback: an unknown name is refused.
  CertStoreInterface* store = CertStoreTable_GetInterfaceHandle(core::Authenticate::Get()->GetTable(), name);
  if (!store) return false;
  AuthenticateAsync_SetCertStoreHandle(self->authenticator, store);
  CertStoreInterface_Release(&store);
  return true;
}

bool Process_SetStdin(void* handle, void* dictionary) { return SetStream(handle, 0, dictionary); }
bool Process_SetStdout(void* handle, void* dictionary) { return SetStream(handle, 1, dictionary); }
bool Process_SetStderr(void* handle, void* dictionary) { return SetStream(handle, 2, dictionary); }
bool Process_GetStdin(void* handle, void* dictionary) { return GetStream(handle, 0, dictionary); }
bool Process_GetStdout(void* handle, void* dictionary) { return GetStream(handle, 1, dictionary); }
bool Process_GetStderr(void* handle, void* dictionary) { return GetStream(handle, 2, dictionary); }

bool Process_SetLogCallback(void* handle, void* user, LogPrintFunction function) {
  ProcessStruct* self = Self(handle);
  self->identity.user = function ? user : self;
  self->identity.print = function ? function : Process_LogInternal;
  return true;
}

bool Process_Dump(void* handle) {
  ProcessStruct* self = Self(handle);
  Log(self, "Application name - %s", self->application_name.c_str());
  if (!self->working_directory.empty()) Log(self, "Working directory - %s", self->working_directory.c_str());
  if (!self->arguments.empty()) Log(self, "Arguments - %s", Debug_MaskSecrets(self->arguments).c_str());
  Log(self, "Elevation rights - %s", String_FromTable(kProcessRights, self->elevation_rights));
  if (!self->digest.empty()) Log(self, "Digest - %s", self->digest.c_str());
  return true;
}

int Process_TranslateRightsString(const char* text) {
  core::CheckPointer(text);
  return String_ValueFromTable(kProcessRights, text);
}

bool Process_Launch(void* handle) {
  ProcessStruct* self = Self(handle);
  core::ScopedHandle hold(Class_AddRef(self));
  // Observers of the launch in progress must not hear of this refusal as
  // if it were theirs: it fires nothing.
  if (self->state != kIdle) {
    Log(self, "Application already launched, waiting for exit");
    return false;
  }
  self->start_time = Now();
  self->end_time = 0;
  self->ready_reported = false;
  self->exit_code = 0;
  FireStart(self);
  if (self->state != kIdle) return true;  // an observer launched it already
  if (self->application_name.empty()) {
    Log(self, "Application name is empty");
    Fail(self);
    return false;
  }
  if (!self->digest.empty()) {
    // The outcome of the check comes as "Complete".
    StartHashing(self);
    return true;
  }
  if (!self->authenticate_target.empty()) {
    StartAuthentication(self);
    return true;
  }
  return StartProgram(self);
}

bool Process_Process(void* context) {
  ProcessStruct* self = Self(context);
  core::ScopedHandle hold(Class_AddRef(self));
  switch (self->state) {
    case kIdle:
      break;
    case kHashing:
      HashSlice(self);
      break;
    case kAuthenticating:
      AuthenticateAsync_Process(self->authenticator);
      break;
    case kRunning: {
      if (Platform_ProcessIsRunning(self->platform_process)) {
        if (!self->ready_reported && Now() - self->start_time >= kReadyDelay) FireReady(self);
        break;
      }
      int code = 0;
      if (Platform_ProcessGetExitCode(self->platform_process, &code)) self->exit_code = code;
      if (!self->ready_reported) FireReady(self);
      const uint64_t reported = self->starts;
      self->state = kIdle;
      self->end_time = Now();
      FireComplete(self, true, self->exit_code);
      if (self->starts == reported && self->platform_process) Platform_ProcessDelete(&self->platform_process);
      break;
    }
    default:
      Log(self, "Unknown state (%d)", self->state);
      break;
  }
  return true;
}

int Process_GetId(void* handle) {
  ProcessStruct* self = Self(handle);
  return self->platform_process ? Platform_ProcessGetId(self->platform_process) : 0;
}

bool Process_GetExitCode(void* handle, int* code) {
  ProcessStruct* self = Self(handle);
  core::CheckPointer(code);
  *code = 0;
  if (!self->platform_process) return false;
  int value = 0;
  if (!Platform_ProcessGetExitCode(self->platform_process, &value)) return false;
  self->exit_code = value;
  *code = value;
  return true;
}

double Process_GetRunningTime(void* handle) {
  ProcessStruct* self = Self(handle);
  if (self->start_time == 0) return 0;
  return (self->end_time > 0 ? self->end_time : Now()) - self->start_time;
}

namespace core::internal {
void SetProcessClock(double (*clock)()) { g_clock.store(clock); }
}  // namespace core::internal
