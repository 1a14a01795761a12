#pragma once
// How the program's switches reach the Chromium engine's child processes.
// Chromium starts every child itself, through the helper program, and
// closes inherited descriptors on the way; so the browser process leaves two
// environment variables that the children inherit:
//   KL_ENGINE_CHILD_SWITCHES  a JSON array of the argument texts to append
//                             ("--name" or "--name=value");
//   KL_ENGINE_CHILD_COUNTER   the name of a 4-byte launch counter in POSIX
//                             shared memory (0600, a private name), which
//                             numbers the children in launch order.
// An argument "--debugfileid=<stem>" in the list is completed by each child
// to "--debugfileid=<stem>.NN" (NN its launch number, two digits at least)
// with ".<kind>" added for a child of that --type.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace browser::cef::childswitches {

inline constexpr char kSwitchesVariable[] = "KL_ENGINE_CHILD_SWITCHES";
inline constexpr char kCounterVariable[] = "KL_ENGINE_CHILD_COUNTER";
inline constexpr char kLogIdPrefix[] = "--debugfileid=";

std::string Encode(const std::vector<std::string>& arguments);
// None unless text is a JSON array of strings.
std::optional<std::vector<std::string>> Decode(std::string_view text);

// The browser process's launch counter; the object is removed when this
// goes.
class LaunchCounter {
 public:
  // A new counter at 0; check valid().
  LaunchCounter();
  ~LaunchCounter();
  LaunchCounter(const LaunchCounter&) = delete;
  LaunchCounter& operator=(const LaunchCounter&) = delete;
  bool valid() const { return !name_.empty(); }
  const std::string& name() const { return name_; }
  uint32_t value() const;

 private:
  std::string name_;
  uint32_t* counter_ = nullptr;
};

// The "NAME=value" entries to add to the children's environment.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& arguments, const LaunchCounter& counter);

// The child's side: takes the next launch number from the counter and
// answers the arguments to append, the log-file id completed for kind
// (empty: no --type). None when the variables are missing or malformed.
// getenv looks up a variable (null: the process's environment).
using GetEnv = const char* (*)(const char* name);
std::optional<std::vector<std::string>> ReadChildArguments(std::string_view kind, GetEnv getenv = nullptr);

// The completed log-file id argument.
std::string CompleteLogId(std::string_view stemArgument, uint32_t number, std::string_view kind);

}  // namespace browser::cef::childswitches
