#pragma once
// Desktop services: opening documents and URLs, keeping the machine awake,
// rebooting, the environment, standard streams and console signals.
//
// Programs are started with an argument vector, never through a shell.

#include <cstddef>
#include <cstdio>
#include <string>

#include "core/debug.h"

// Opens path with its default application (xdg-open); an executable file is
// started itself, with arguments split as a command line. A leading "~" is
// the console user's home.
bool Platform_ShellOpen(const char* path, const char* arguments);
// Tries the programs named in "BROWSER" (split at ':'), each with the URL as
// its one argument, then Platform_ShellOpen. A URL without a scheme fails.
bool Platform_UrlOpen(const char* url);

// No shortcuts on this platform.
bool Platform_CreateShortcut(const char* executable, const char* parameter, int iconId, const char* location,
                             const char* description, const char* iconLocation, int flags);
bool Platform_RemoveShortcut(const char* location, const char* description);

// Asks logind to restart the machine; true when the request was accepted.
bool Platform_Reboot();
bool Platform_EnablePrivilege(const char* privilege);

// Holds a logind sleep/idle inhibitor until 300 s after the last call with
// true, or until a call with false.
bool Platform_PreventSystemSleep(bool prevent);

// The environment, read and changed under one lock.
std::string Platform_GetEnvironmentVariable(const char* name);
bool Platform_SetEnvironmentVariable(const char* name, const char* value);
bool Platform_UnsetEnvironmentVariable(const char* name);

bool Platform_AllocConsole();
bool Platform_FreeConsole();
bool Platform_SetConsoleTitle(const char* title);
// 0 stdin, 1 stdout, 2 stderr; null otherwise.
FILE* Platform_GetStdHandle(int which);
bool Platform_WriteStd(FILE* stream, const void* data, size_t length, int* written);
// Interrupt, hang-up, quit, abort, broken pipe and terminal stop go to the
// override callback (called in signal context) or are ignored.
bool Platform_SetupConsoleControl();
bool Platform_SetConsoleControlOverride(DebugConsoleControl callback);

namespace core::internal {

// The keep-awake backend (logind by default) and clock, replaceable in tests.
struct PowerBackend {
  bool (*connect)();                 // false when the service cannot be reached
  int (*inhibit)(const char* why);   // a descriptor that holds the inhibitor, or -1
  void (*release)(int descriptor);
  void (*disconnect)();
};
void SetPowerBackend(const PowerBackend* backend);  // null: logind
// Whether a sleep request would be refused now.
bool PowerRefusesSleep();
// Drops an inhibitor whose deadline has passed (what the timer does).
void PowerCheckDeadline();
// Releases everything; called by Platform_Remove.
void PowerRemove();

// Reboot seam: tests install a fake so that nothing reaches logind.
using RebootFunction = bool (*)();
RebootFunction SetRebootFunction(RebootFunction function);

}  // namespace core::internal
