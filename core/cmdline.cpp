#include "core/cmdline.h"

#include <climits>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "core/debug.h"

namespace {

// Every version of the text and the vector stays alive until
// CommandLine_Remove: CommandLine_Append publishes new versions, so pointers
// that readers on other threads hold stay valid.
struct State {
  std::shared_mutex mutex;
  std::vector<std::unique_ptr<const std::string>> texts;     // back(): g_command_line
  std::vector<std::unique_ptr<const core::Arguments>> args;  // back(): g_args
};

State& GetState() {
  static State& state = *new State;  // never destroyed: readers may outlive static destructors
  return state;
}

char* g_empty_array[1] = {nullptr};

const std::string& EmptyText() {
  static const std::string empty;
  return empty;
}

const std::string& CurrentText() {
  State& state = GetState();
  std::shared_lock lock(state.mutex);
  return state.texts.empty() ? EmptyText() : *state.texts.back();
}

const core::Arguments* CurrentArguments() {
  State& state = GetState();
  std::shared_lock lock(state.mutex);
  return state.args.empty() ? nullptr : state.args.back().get();
}

bool IsFieldChar(char c) { return static_cast<unsigned char>(c) > 0x20; }
bool IsQuote(char c) { return c == '"' || c == '\''; }

struct Field {
  const char* start;
  const char* end;
  char quote;  // the quote of a quoted field, else 0
};

// Runs to the next unescaped quote (or the end); a backslash escapes the
// character after it.
const char* ScanQuoted(const char* p, char quote) {
  while (*p && *p != quote) p += (*p == '\\' && p[1]) ? 2 : 1;
  return p;
}

// Reads the field beginning at p (not a blank); *next is where scanning resumes.
Field ReadField(const char* p, const char** next) {
  Field field{};
  if (IsQuote(*p)) {
    field.quote = *p;
    field.start = p + 1;
    field.end = ScanQuoted(p + 1, *p);
    *next = *field.end ? field.end + 1 : field.end;
    return field;
  }
  field.start = p;
  while (IsFieldChar(*p)) {
    if (*p == '=' && IsQuote(p[1])) {
      const char* close = ScanQuoted(p + 2, p[1]);
      p = *close ? close + 1 : close;
      break;
    }
    ++p;
  }
  field.end = p;
  *next = p;
  return field;
}

// Calls visit(index, field) for each field until it answers true; answers
// the number of fields visited.
template <typename Visit>
int ScanFields(const char* text, Visit&& visit) {
  const char* p = text;
  int index = 0;
  for (;;) {
    while (*p && !IsFieldChar(*p)) ++p;
    if (!*p) return index;
    const Field field = ReadField(p, &p);
    if (visit(index++, field)) return index;
  }
}

// Drops the backslash before '"', '$', '\\' and '`'.
std::string ResolveEscapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char next = i + 1 < text.size() ? text[i + 1] : 0;
    if (text[i] == '\\' && (next == '"' || next == '$' || next == '\\' || next == '`')) {
      out += next;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A value: surrounding matching quotes dropped, escapes resolved after '"'.
std::string Clean(std::string_view text) {
  const bool doubleQuoted = !text.empty() && text.front() == '"';
  if (text.size() >= 2 && IsQuote(text.front()) && text.back() == text.front())
    text = text.substr(1, text.size() - 2);
  return doubleQuoted ? ResolveEscapes(text) : std::string(text);
}

// The field's own text: a double-quoted field with its escapes resolved (so
// that the text CommandLine_Build writes scans back exactly), else as written.
std::string FieldText(const Field& field) {
  const std::string_view text(field.start, static_cast<size_t>(field.end - field.start));
  return field.quote == '"' ? ResolveEscapes(text) : std::string(text);
}

// The argument a field stands for.
std::string FieldArgument(const Field& field) {
  if (field.quote == '"') return FieldText(field);
  return Clean(std::string_view(field.start, static_cast<size_t>(field.end - field.start)));
}

// The value of "--name=value", or nothing when the field is not that switch
// with a value.
std::optional<std::string> SwitchValue(const std::string& field, std::string_view name) {
  if (field.size() < name.size() + 3 || field.compare(0, 2, "--") != 0 ||
      field.compare(2, name.size(), name) != 0 || field[name.size() + 2] != '=')
    return std::nullopt;
  return Clean(std::string_view(field).substr(name.size() + 3));
}

bool NeedsQuotes(std::string_view argument) {
  if (argument.empty() || IsQuote(argument.front())) return true;
  for (size_t i = 0; i < argument.size(); ++i) {
    if (!IsFieldChar(argument[i])) return true;
    if (argument[i] == '=' && i + 1 < argument.size() && IsQuote(argument[i + 1])) return true;
  }
  return false;
}

}  // namespace

bool CommandLine_Init(int argc, const char* const* argv) {
  auto text = std::make_unique<const std::string>(CommandLine_Build(argc, argv));
  auto args = std::make_unique<const core::Arguments>(argc, argv);
  State& state = GetState();
  bool initialised;
  {
    std::unique_lock lock(state.mutex);
    initialised = !state.args.empty();
    if (!initialised) {
      state.texts.push_back(std::move(text));
      state.args.push_back(std::move(args));
    }
  }
  core::Assert(!initialised, "!g_args", "Command line already initialized");
  return true;
}

bool CommandLine_Remove() {
  State& state = GetState();
  bool initialised;
  {
    std::unique_lock lock(state.mutex);
    initialised = !state.args.empty();
    state.args.clear();
    state.texts.clear();
  }
  core::Assert(initialised, "g_args", "Command line not initialized");
  return true;
}

std::string CommandLine_Append(const char* text) {
  core::CheckPointer(text);
  core::Arguments added(text);
  State& state = GetState();
  std::string result;
  bool initialised;
  {
    std::unique_lock lock(state.mutex);
    initialised = !state.args.empty();
    if (initialised) {
      auto args = std::make_unique<core::Arguments>(*state.args.back());
      args->Append(std::move(added));
      result = *state.texts.back();
      if (!result.empty() && result.back() != ' ') result += ' ';
      result += text;
      state.args.push_back(std::move(args));
      state.texts.push_back(std::make_unique<const std::string>(result));
    }
  }
  core::Assert(initialised, "g_args", "Command line not initialized");
  return result;
}

std::string CommandLine_Get() {
  State& state = GetState();
  std::shared_lock lock(state.mutex);
  return state.texts.empty() ? std::string() : *state.texts.back();
}

std::string CommandLine_Build(int argc, const char* const* argv) {
  std::string text;
  if (argc <= 0) return text;
  core::CheckPointer(argv);
  for (int i = 0; i < argc; ++i) {
    core::CheckPointer(argv[i]);
    const std::string_view argument(argv[i]);
    if (i > 0) text += ' ';
    if (!NeedsQuotes(argument)) {
      text += argument;
      continue;
    }
    text += CommandLine_Quote(argument);
  }
  return text;
}

std::string CommandLine_Quote(std::string_view argument) {
  std::string text;
  text.reserve(argument.size() + 2);
  text += '"';
  for (const char c : argument) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') text += '\\';
    text += c;
  }
  text += '"';
  return text;
}

int CommandLine_GetFieldCount(const char* text) {
  if (!text) text = CurrentText().c_str();
  return ScanFields(text, [](int, const Field&) { return false; });
}

bool CommandLine_GetFieldBoundary(const char* text, int index, int* count, const char** start,
                                  const char** end) {
  if (!text) text = CurrentText().c_str();
  const char* fieldStart = text;
  const char* fieldEnd = nullptr;
  bool found = false;
  if (start) *start = fieldStart;
  if (end) *end = nullptr;
  if (!*text) return false;
  const int fields = ScanFields(text, [&](int i, const Field& field) {
    if (i != index) return false;
    fieldStart = field.start;
    fieldEnd = field.end;
    found = true;
    return true;
  });
  if (!fieldEnd) fieldEnd = text + std::char_traits<char>::length(text);
  if (count) *count = fields;
  if (start) *start = fieldStart;
  if (end) *end = fieldEnd;
  return found;
}

std::optional<std::string> CommandLine_GetField(const char* text, int index) {
  if (!text) {
    const core::Arguments* args = CurrentArguments();
    if (!args || index < 0 || index >= args->Count()) return std::nullopt;
    return std::string(args->Array()[index]);
  }
  std::optional<std::string> value;
  ScanFields(text, [&](int i, const Field& field) {
    if (i != index) return false;
    value = FieldArgument(field);
    return true;
  });
  return value;
}

bool CommandLine_IsFieldSet(const char* text, std::string_view name) {
  if (!text) text = CurrentText().c_str();
  bool found = false;
  ScanFields(text, [&](int, const Field& field) {
    const std::string t = FieldText(field);
    if (t.size() < name.size() + 2 || t.compare(0, 2, "--") != 0 || t.compare(2, name.size(), name) != 0)
      return false;
    found = t.size() == name.size() + 2 || t[name.size() + 2] == '=' || !IsFieldChar(t[name.size() + 2]);
    return found;
  });
  return found;
}

std::optional<std::string> CommandLine_GetFieldByName(const char* text, std::string_view name, int occurrence) {
  if (occurrence < 0) return std::nullopt;
  std::optional<std::string> value;
  auto visit = [&](int, const Field& field) {
    std::optional<std::string> v = SwitchValue(FieldText(field), name);
    if (!v || occurrence-- > 0) return false;
    value = std::move(v);
    return true;
  };
  if (text) {
    ScanFields(text, visit);
    return value;
  }
  const core::Arguments* args = CurrentArguments();
  if (!args) return std::nullopt;
  for (int i = 0; i < args->Count() && !value; ++i) {
    // Each argument on its own; only its first field counts.
    ScanFields(args->Array()[i], [&](int index, const Field& field) { return visit(index, field) || true; });
  }
  return value;
}

std::string CommandLine_GetFieldName(std::string_view argument) {
  if (argument.size() < 3 || argument.substr(0, 2) != "--") return {};
  const std::string_view rest = argument.substr(2);
  size_t n = 0;
  while (n < rest.size() && rest[n] != '=' && IsFieldChar(rest[n])) ++n;
  return std::string(rest.substr(0, n));
}

std::string CommandLine_GetFieldValue(std::string_view argument) {
  if (argument.substr(0, 2) == "--") argument.remove_prefix(2);
  const size_t equals = argument.find('=');
  if (equals == std::string_view::npos) return {};
  return Clean(argument.substr(equals + 1));
}

namespace core {

Arguments::Arguments(const char* text) {
  core::CheckPointer(text);
  ScanFields(text, [this](int, const Field& field) {
    args_.push_back(FieldArgument(field));
    return false;
  });
  Rebuild();
}

Arguments::Arguments(int argc, const char* const* argv) {
  if (argc > 0) {
    core::CheckPointer(argv);
    args_.reserve(static_cast<size_t>(argc));
    for (int i = 0; i < argc; ++i) {
      core::CheckPointer(argv[i]);
      args_.emplace_back(argv[i]);
    }
  }
  Rebuild();
}

Arguments::Arguments(const Arguments& other) : args_(other.args_) { Rebuild(); }

Arguments& Arguments::operator=(const Arguments& other) {
  if (this != &other) {
    args_ = other.args_;
    Rebuild();
  }
  return *this;
}

// Moving the string vector keeps its elements in place, so the pointers
// stay valid; the source is left as an empty vector.
Arguments::Arguments(Arguments&& other) noexcept : args_(std::move(other.args_)), argv_(std::move(other.argv_)) {
  other.args_.clear();
  other.Rebuild();
}

Arguments& Arguments::operator=(Arguments&& other) noexcept {
  if (this != &other) {
    args_ = std::move(other.args_);
    argv_ = std::move(other.argv_);
    other.args_.clear();
    other.Rebuild();
  }
  return *this;
}

void Arguments::Append(Arguments&& other) {
  if (&other == this) return;
  args_.reserve(args_.size() + other.args_.size());
  for (std::string& argument : other.args_) args_.push_back(std::move(argument));
  other.args_.clear();
  other.Rebuild();
  Rebuild();
}

std::pair<int, char* const*> Arguments::Get() {
  const Arguments* args = CurrentArguments();
  if (!args) return {0, g_empty_array};
  return {args->Count(), args->Array()};
}

void Arguments::Rebuild() {
  argv_.clear();
  argv_.reserve(args_.size() + 1);
  for (std::string& argument : args_) argv_.push_back(argument.data());
  argv_.push_back(nullptr);
}

CommandLine::CommandLine(std::nullptr_t) {
  const auto [count, array] = Arguments::Get();
  view_ = count < 2 ? std::pair<int, char* const*>(0, g_empty_array) : std::pair(count - 1, array + 1);
}

}  // namespace core
