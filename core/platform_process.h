#pragma once
// Starting programs and following them: normal children, elevated runs
// (through the elevation command, pkexec by default) and, for a launcher
// running as root, runs as the console user. Also process enumeration,
// termination and executable paths.
//
// Every child is started in one place (Platform_Spawn): no shell, nothing
// but descriptor and identity changes between fork and exec, only the
// standard streams handed over, and an exec failure reported to the parent
// as a failed launch. Every child is reaped, also after its record is gone.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

struct PlatformFind;

constexpr uint32_t kPlatformProcessClassId = 0x574a8ebc;
constexpr uint32_t kPrivilegedTaskClassId = 0x9e5f7c03;
constexpr uint32_t kProcessCursorClassId = 0x9424d5cd;

namespace core::launch_flags {
constexpr int kHideWindow = 0x01;  // accepted and ignored here
constexpr int kElevated = 0x08;
constexpr int kAsInvoker = 0x10;   // a plain child that honours the working directory
}  // namespace core::launch_flags

// One child, started from an argument vector. Descriptors of -1 leave the
// stream as this process has it; an executable descriptor is run in place
// of looking argv[0] up (the file that was checked is the file that runs).
struct PlatformSpawnOptions {
  std::string workingDirectory;  // empty: this process's
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  int executableFd = -1;
  bool runAsUser = false;        // with uid/gid/groups below (root only)
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  bool newSession = false;
  bool replaceEnvironment = false;  // use environment instead of this process's
  std::vector<std::string> environment;
};
// argv[0] without "/" is searched in PATH. False (errno set, nothing
// started) when the program cannot be started; *pid gets the child's id.
// The caller reaps the child (waitpid) or hands it to Platform_ProcessAbandon.
bool Platform_Spawn(const std::vector<std::string>& argv, const PlatformSpawnOptions& options, int* pid);
// Reaps a child of this process in the background once it ends.
void Platform_ProcessAbandon(int pid);
// The full path of a program name as exec would find it, made absolute
// from this process's folder when found there; "" when none.
std::string Platform_FindExecutable(const std::string& name);

// The launchers. application, arguments, workingDirectory and process must
// be non-null. The pipes are platform pipes or null. executable: an open
// descriptor of the application to run instead of its path (-1: none).
bool Platform_Execute(const char* application, const char* arguments, const char* workingDirectory, int flags,
                      void* stdinPipe, void* stdoutPipe, void* stderrPipe, void** process, int executable = -1);
bool Platform_ExecuteNormal(const char* application, const char* arguments, const char* workingDirectory, int flags,
                            void* stdinPipe, void* stdoutPipe, void* stderrPipe, void** process,
                            int executable = -1);
// Turns the given pipes into FIFOs in the pipe folder and answers the
// redirection text, each name quoted as one shell word; "" when none.
std::string Platform_ExecuteGetPipes(void* stdinPipe, void* stdoutPipe, void* stderrPipe, int owner);
// Appends the non-empty fields of a command-line text; a null text aborts.
bool CommandLineToMutableArray(const char* text, std::vector<std::string>* list);

// Settings. The elevation command is put before the program of an
// elevated launch ("pkexec" by default; empty runs the program directly).
bool Platform_SetElevationCommand(const char* command);
std::string Platform_GetElevationCommand();

// Process records.
int Platform_ProcessGetId(void* process);
bool Platform_ProcessIsRunning(void* process);
// True when the exit code is known: the exit status, or minus the signal.
bool Platform_ProcessGetExitCode(void* process, int* exitCode);
// Does not stop the program; a child not yet reaped is reaped later.
bool Platform_ProcessDelete(void** process);
bool Platform_ProcessGetById(int pid, void** process);
// A record from Platform_ProcessGetById holds a pidfd: asking it to quit,
// killing it and Platform_ProcessIsRunning stay with that process even when
// its id is reused meanwhile.
bool Platform_ProcessTerminate(void* process);
// Signals cannot carry an exit code here: exitCode is ignored.
bool Platform_ProcessForceTerminate(void* process, int exitCode);
bool Platform_ProcessTerminateById(int pid);
bool Platform_ProcessForceTerminateById(int pid, int exitCode);
std::string Platform_ProcessGetPathById(int pid);
bool Platform_ProcessFindFirst(PlatformFind* find, void** cursor);
bool Platform_ProcessFindNext(void* cursor, PlatformFind* find);
bool Platform_ProcessFindClose(void** cursor);
bool Platform_FindProcess(const char* name, int* pid);

// Elevated runs.
void* PrivilegedTask_Create();
// redirection is accepted for the interface's sake: no shell is involved.
bool PrivilegedTask_SetLaunchPath(void* task, const char* path, const char* redirection);
bool PrivilegedTask_SetArguments(void* task, const std::vector<std::string>& list);
// The descriptor given to the program as standard error (-1: this process's).
bool PrivilegedTask_SetStandardError(void* task, int descriptor);
// Runs the elevation command with the program's full path: a launch path
// that begins with "-" (EINVAL) or is not found (ENOENT) is refused, with
// the error code set.
bool PrivilegedTask_Launch(void* task);
bool PrivilegedTask_IsRunning(void* task);
int PrivilegedTask_GetPID(void* task);
int PrivilegedTask_GetExitCode(void* task);
int PrivilegedTask_GetErrorCode(void* task);
// This process's end of the program's standard input and output; -1 when
// not launched.
int PrivilegedTask_GetFile(void* task);
bool PrivilegedTask_Delete(void** task);

namespace core::internal {
// Test seam: whether this process counts as elevated (null: euid is 0).
using ElevatedProvider = bool (*)();
// Platform_IsElevated answers the provider too while one is set.
ElevatedProvider SetElevatedProvider(ElevatedProvider provider);
bool HasElevatedProvider();
bool IsElevated();
}  // namespace core::internal
