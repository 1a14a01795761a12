#pragma once
// The process's command line, kept as one text and as an argument vector,
// and the field scanner with its quoting and escape rules.
//
// A null text means the process's text everywhere. The text and the vector
// only grow between CommandLine_Init and CommandLine_Remove; readers get
// copies, or snapshots that stay valid until CommandLine_Remove.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

bool CommandLine_Init(int argc, const char* const* argv);
bool CommandLine_Remove();
// Appends the fields of text to the vector and text to the process's text;
// answers the new process's text.
std::string CommandLine_Append(const char* text);
std::string CommandLine_Get();
// Arguments joined by single blanks; an argument that would not scan back as
// itself is put in double quotes with '"', '\\', '$' and '`' escaped.
std::string CommandLine_Build(int argc, const char* const* argv);
// One argument always in double quotes, escaped as CommandLine_Build does,
// so that the field scanner reads it back exactly (also when empty).
std::string CommandLine_Quote(std::string_view argument);

int CommandLine_GetFieldCount(const char* text);
// With a null text, *start and *end point into the process's text and stay
// valid until CommandLine_Remove.
bool CommandLine_GetFieldBoundary(const char* text, int index, int* count, const char** start,
                                  const char** end);
std::optional<std::string> CommandLine_GetField(const char* text, int index);
bool CommandLine_IsFieldSet(const char* text, std::string_view name);
std::optional<std::string> CommandLine_GetFieldByName(const char* text, std::string_view name,
                                                      int occurrence = 0);
std::string CommandLine_GetFieldName(std::string_view argument);
std::string CommandLine_GetFieldValue(std::string_view argument);

namespace core {

// Owned argument strings followed by one null entry, like a process's argv.
class Arguments {
 public:
  Arguments() { Rebuild(); }
  explicit Arguments(const char* text);
  Arguments(int argc, const char* const* argv);
  Arguments(const Arguments& other);
  Arguments& operator=(const Arguments& other);
  Arguments(Arguments&& other) noexcept;
  Arguments& operator=(Arguments&& other) noexcept;

  // Moves the other's arguments to the end.
  void Append(Arguments&& other);

  int Count() const { return static_cast<int>(args_.size()); }
  char* const* Array() const { return argv_.data(); }

  // The global vector: count (without the null entry) and array. The array
  // stays valid until CommandLine_Remove, also across CommandLine_Append.
  static std::pair<int, char* const*> Get();

 private:
  void Rebuild();

  std::vector<std::string> args_;
  std::vector<char*> argv_;
};

// View of the global vector without the program path.
class CommandLine {
 public:
  explicit CommandLine(std::nullptr_t);
  // (count, array) of the arguments after the program path; (0, empty
  // array) when there are fewer than two.
  std::pair<int, char* const*> operator*() const { return view_; }

 private:
  std::pair<int, char* const*> view_;
};

}  // namespace core
