#pragma once
// Becoming one of the Chromium engine's child processes: a process that
// Chromium started for a child (through the helper program, or this
// program run with --type) completes its command line with the switches the
// browser process hands every child, then replaces itself with the engine's
// own program, with its arguments and inherited descriptors untouched, so
// that the child's exit code is the engine's.

#include <string>
#include <vector>

namespace browser::cef::childprocess {

// The descriptors open when this process started (taken before main).
const std::vector<int>& InheritedDescriptors();
// The descriptors open now.
std::vector<int> OpenDescriptors();

// The child's full argument vector: its own arguments, then the ones the
// browser process hands every child (with the child's log-file id numbered
// from their shared launch counter). getenv looks the hand-over up (null:
// this process's environment); without it there, the child's profile
// folder (--user-data-dir) holds it as "child-switches.json" and
// "child-launches", both private to this user.
using GetEnv = const char* (*)(const char* name);
std::vector<std::string> ChildArguments(int argc, const char* const* argv, GetEnv getenv = nullptr);

// Whether path names a program this process may run.
bool IsRunnable(const char* path);

// Runs enginePath in this process with args (args[0] becomes the engine's
// path); every descriptor not in inherited is closed on the way. Answers
// only when that failed: the exit code 1.
int ExecEngine(const char* enginePath, const std::vector<std::string>& args, const std::vector<int>& inherited);

}  // namespace browser::cef::childprocess
