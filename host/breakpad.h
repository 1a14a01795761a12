#pragma once
// The process's crash handler. Init installs a signal handler for the fatal
// signals, with an alternate stack for the thread that calls it (a stack
// overflow there still gets its dump). When one arrives, the handler does
// only async-signal-safe work: it starts a fresh copy of this program as the
// dump writer, lets it trace this process, sends it the signal, the fault's
// registers and the context text published beforehand, waits for it (with a
// limit) and lets the signal take its course. The writer stops every thread,
// writes "<id>.dmp" into the dump directory and then calls the callback with
// the context, the directory and the id, in its own process.
//
// Every program that calls Init must call RunWriterIfAsked first thing in its
// main, with the callback it gives Init.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace host::Breakpad {

// Runs in the writer process once the dump is written; its answer becomes
// the writer's exit status (0 for true).
using Callback = bool (*)(std::string_view context, const char* dumpDirectory, const char* minidumpId);

// False when the directory or the callback is missing; otherwise installs
// the handler (replacing any earlier one) for dumps into the directory, with
// a new dump id, and publishes the context; true.
bool Init(std::string_view context, const char* dumpDirectory, Callback callback);
// Restores the signal handlers found by Init.
void Remove();
bool IsInstalled();
// Replaces the context handed to the writer (main thread; the text is
// copied, never touched by the handler while it is being replaced).
void SetContext(std::string_view context);
// The id of the dump a crash would write now ("" when not installed).
std::string GetMinidumpId();
// Whether text has the form of a dump id (a GUID in lower-case hex with
// dashes), the only form that names crash files.
bool IsMinidumpId(std::string_view text);

// When this process was started as the writer of a crashed process, does the
// writer's work and answers the exit code for main to return; otherwise
// nothing.
std::optional<int> RunWriterIfAsked(int argc, char** argv, Callback callback);

namespace internal {
// The thread running the crash handler (0 while none): lets a test's
// allocator check that the handler allocates nothing.
pid_t HandlerThread();
// How long the handler waits for the writer (seconds, default 60).
void SetWriterTimeout(int seconds);
}  // namespace internal

}  // namespace host::Breakpad
