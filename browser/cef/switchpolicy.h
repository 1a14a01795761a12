#pragma once
// Which of the program's switches travel to the processes it starts: the
// browser engine's children, the crash reporter and a restart of itself.
// The policy is the shell's (hence its namespace); it sits here, beside the
// engine children's switch hand-over, because the Chromium host's child
// launch needs it and the shell stands above the browser hosts.

#include <atomic>
#include <string>
#include <string_view>

namespace host {

enum class ChildType {
  kUnsandboxedEngine = 0,  // engine child of a browser process run with --no-sandbox
  kSandboxedEngine = 1,
  kCrashReporter = 2,
  kRestart = 3,
};

// name is a switch without its leading "--". A switch that the executable's
// embedded command line already sets never travels: the child reads it from
// its own.
bool ShouldPassSwitchToChild(std::string_view name, ChildType type);

// Switches that a running instance must not receive from a second start.
bool ShouldRemoveSwitch(std::string_view name);

// The browser engine's command-line object for a child it is about to
// launch, seen through the few operations the launch needs.
class EngineChildCommandLine {
 public:
  virtual ~EngineChildCommandLine() = default;
  virtual void AppendArgument(const std::string& argument) = 0;
  virtual void AppendSwitch(const std::string& name) = 0;
  virtual void AppendSwitchWithValue(const std::string& name, const std::string& value) = 0;
  // Empty when the child has no such switch.
  virtual std::string GetSwitchValue(const std::string& name) = 0;
};

// Fills browser-engine children's command lines from one browser process's
// command line: each child's log-file id, then the switches that pass to its
// child type. Numbers the children from 0.
class EngineChildLauncher {
 public:
  // own_command_line has the program path first.
  explicit EngineChildLauncher(std::string own_command_line);
  void Build(EngineChildCommandLine& child);

 private:
  std::string own_;
  ChildType type_;
  std::atomic<unsigned> launches_{0};
};

// The launcher of this process, over its own command line.
void BuildEngineChildCommandLine(EngineChildCommandLine& child);

}  // namespace host

namespace browser::cef {

// The engine's own logging switches, forwarded to every engine child.
bool ForwardChromiumSwitchToChild(std::string_view name);

}  // namespace browser::cef
