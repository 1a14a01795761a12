// List values, process messages and command lines.

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "browser/cef/engine/cef.h"
#include "browser/cef/engine/object.h"
#include "browser/cef/engine/values.h"
#include "core/strw.h"

namespace browser::cef::engine {

// ---- List values.

class ListValue : public RefCounted {
 public:
  // The table entries are lambdas without captures, since they must convert to plain C function
  // pointers; they find their object again through Self. Reads go through At or Snapshot and
  // writes through Change or Set, so the mutex is taken in those helpers.
  ListValue() {
    InitFace(face_, this);
    auto& s = face_.s;
    s.is_valid = [](cef_list_value_t*) -> int { return 1; };
    s.is_owned = [](cef_list_value_t*) -> int { return 0; };
    s.is_read_only = [](cef_list_value_t* self) -> int { return Self(self)->read_only_ ? 1 : 0; };
    // The read-only flag is not copied, so a copy of a sent message's list can be changed again.
    // The new object's creation reference goes to the caller.
    s.copy = [](cef_list_value_t* self) -> cef_list_value_t* {
      auto* copy = new ListValue;
      copy->items_ = Self(self)->Snapshot();
      return &copy->face_.s;
    };
    // Growing adds empty values that read as VTYPE_INVALID; shrinking drops the tail.
    s.set_size = [](cef_list_value_t* self, size_t size) -> int {
      return Self(self)->Change([size](engine::Items& items) { items.resize(size); });
    };
    s.get_size = [](cef_list_value_t* self) -> size_t { return Self(self)->Snapshot().size(); };
    s.clear = [](cef_list_value_t* self) -> int {
      return Self(self)->Change([](engine::Items& items) { items.clear(); });
    };
    // Change reports 1 for a writable list even when the index is past the end, so a separate flag
    // records whether an element was really erased. On a read-only list the lambda does not run
    // and the flag stays false.
    s.remove = [](cef_list_value_t* self, size_t index) -> int {
      bool removed = false;
      Self(self)->Change([&](engine::Items& items) {
        if (index < items.size()) {
          items.erase(items.begin() + static_cast<long>(index));
          removed = true;
        }
      });
      return removed ? 1 : 0;
    };
    s.get_type = [](cef_list_value_t* self, size_t index) -> cef_value_type_t {
      return TypeOf(Self(self)->At(index));
    };
    s.get_bool = [](cef_list_value_t* self, size_t index) -> int {
      auto v = Self(self)->At(index);
      return std::holds_alternative<bool>(v) && std::get<bool>(v) ? 1 : 0;
    };
    // A stored double is cut toward zero: 2.9 reads as 2 and -2.9 as -2. Bools and strings are not
    // converted and read as 0.
    s.get_int = [](cef_list_value_t* self, size_t index) -> int {
      auto v = Self(self)->At(index);
      if (std::holds_alternative<int>(v)) return std::get<int>(v);
      if (std::holds_alternative<double>(v)) return static_cast<int>(std::get<double>(v));
      return 0;
    };
    s.get_double = [](cef_list_value_t* self, size_t index) -> double {
      auto v = Self(self)->At(index);
      if (std::holds_alternative<double>(v)) return std::get<double>(v);
      if (std::holds_alternative<int>(v)) return std::get<int>(v);
      return 0;
    };
    // Null means that the element is not a string or the index is past the end; otherwise the
    // caller owns the returned string and frees it.
    s.get_string = [](cef_list_value_t* self, size_t index) -> cef_string_userfree_t {
      auto v = Self(self)->At(index);
      return std::holds_alternative<std::u16string>(v) ? UserFree(std::get<std::u16string>(v)) : nullptr;
    };
    s.set_null = [](cef_list_value_t* self, size_t index) -> int { return Self(self)->Set(index, Null{}); };
    // The comparison yields a real bool, so the variant stores its bool alternative; passing the
    // int itself would store an int and change what get_type reports.
    s.set_bool = [](cef_list_value_t* self, size_t index, int value) -> int {
      return Self(self)->Set(index, value != 0);
    };
    s.set_int = [](cef_list_value_t* self, size_t index, int value) -> int { return Self(self)->Set(index, value); };
    s.set_double = [](cef_list_value_t* self, size_t index, double value) -> int {
      return Self(self)->Set(index, value);
    };
    s.set_string = [](cef_list_value_t* self, size_t index, const cef_string_t* value) -> int {
      return Self(self)->Set(index, ToU16(value));
    };
  }

  static ListValue* Self(cef_list_value_t* s) { return OwnerOf<ListValue>(s); }
  cef_list_value_t* Get() { return Share(face_); }
  // Taking the lock lets a change already under way finish first; later calls to Change return 0.
  // Nothing sets the flag back.
  void SetReadOnly() {
    std::lock_guard<std::mutex> lock(mutex_);
    read_only_ = true;
  }
  // Returns a copy, so callers work on it without holding the lock. Copying one list into another
  // therefore never holds two list locks at once.
  engine::Items Snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }
  // Does not look at read_only_; it is meant for a list that was just created, as in the message
  // copy.
  void Assign(engine::Items items) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_ = std::move(items);
  }

 private:
  // The result tells whether the list was writable, not whether anything changed. The change runs
  // with the mutex held, and that mutex is not recursive, so it must not call Snapshot, At or
  // another method that locks.
  template <typename F>
  int Change(F change) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (read_only_) return 0;
    change(items_);
    return 1;
  }
  // Writing past the end grows the list: setting index 3 of an empty list makes its size 4, with
  // elements 0 to 2 reading as VTYPE_INVALID.
  int Set(size_t index, Value value) {
    return Change([&](engine::Items& items) {
      if (index >= items.size()) items.resize(index + 1);
      items[index] = std::move(value);
    });
  }
  // Returns a copy because a reference could dangle once the lock is released and another thread
  // resizes the list. An index past the end gives the empty value.
  Value At(size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    return index < items_.size() ? items_[index] : Value{};
  }

  Face<cef_list_value_t> face_;
  std::mutex mutex_;
  engine::Items items_;
  bool read_only_ = false;
};

// The case numbers are positions in the Value variant, and ItemOf builds values by the same
// positions. Reordering the alternatives means changing both functions; position 0, the empty
// value, falls to the default.
cef_value_type_t TypeOf(const Value& value) {
  switch (value.index()) {
    case 1:
      return VTYPE_NULL;
    case 2:
      return VTYPE_BOOL;
    case 3:
      return VTYPE_INT;
    case 4:
      return VTYPE_DOUBLE;
    case 5:
      return VTYPE_STRING;
    default:
      return VTYPE_INVALID;
  }
}

namespace {

// Reads through the interface's function pointers instead of ListValue's members, so it depends
// only on the C struct. Choosing the alternative by position rules out an implicit conversion
// picking another one.
Value ItemOf(cef_list_value_t* list, size_t i) {
  switch (list->get_type(list, i)) {
    case VTYPE_NULL:
      return Value(std::in_place_index<1>);
    case VTYPE_BOOL:
      return Value(std::in_place_index<2>, list->get_bool(list, i) != 0);
    case VTYPE_INT:
      return Value(std::in_place_index<3>, list->get_int(list, i));
    case VTYPE_DOUBLE:
      return Value(std::in_place_index<4>, list->get_double(list, i));
    case VTYPE_STRING: {
      // The string belongs to this function, so it is copied into the value before it is freed.
      cef_string_userfree_t s = list->get_string(list, i);
      Value v(std::in_place_index<5>, ToU16(s));
      cef_string_userfree_utf16_free(s);
      return v;
    }
    default:
      return Value();
  }
}

}  // namespace

// A null list gives no items. Elements of unsupported type are kept as empty values, so positions
// in the result match those in the list.
Items ListItems(cef_list_value_t* list) {
  Items items;
  if (!list) return items;
  const size_t n = list->get_size(list);
  items.reserve(n);
  for (size_t i = 0; i < n; ++i) items.push_back(ItemOf(list, i));
  return items;
}

// ---- Process messages.

class ProcessMessage : public RefCounted {
 public:
  // The message keeps the argument list's creation reference in args_ and gives it back in the
  // destructor.
  explicit ProcessMessage(std::u16string name) : name_(std::move(name)), args_(new ListValue) {
    InitFace(face_, this);
    auto& s = face_.s;
    s.is_valid = [](cef_process_message_t*) -> int { return 1; };
    s.is_read_only = [](cef_process_message_t* self) -> int { return Self(self)->sent_ ? 1 : 0; };
    // The new message has its own unsent state and its own writable list; just the name and the
    // items are carried over.
    s.copy = [](cef_process_message_t* self) -> cef_process_message_t* {
      auto* copy = new ProcessMessage(Self(self)->name_);
      copy->args_->Assign(Self(self)->args_->Snapshot());
      return &copy->face_.s;
    };
    s.get_name = [](cef_process_message_t* self) -> cef_string_userfree_t { return UserFree(Self(self)->name_); };
    s.get_argument_list = [](cef_process_message_t* self) -> cef_list_value_t* { return Self(self)->args_->Get(); };
  }
  // Drops the message's own reference; a list that a caller obtained from get_argument_list lives
  // on until that caller releases it.
  ~ProcessMessage() override { args_->Release(); }

  static ProcessMessage* Self(cef_process_message_t* s) { return OwnerOf<ProcessMessage>(s); }
  // Adds no reference, unlike ListValue::Get, so right after new it hands the creation reference
  // to the caller.
  cef_process_message_t* Raw() { return &face_.s; }
  // The list is locked too, because callers may still hold a pointer to it from get_argument_list;
  // their later writes then return 0.
  void MarkSent() {
    sent_ = true;
    args_->SetReadOnly();
  }

 private:
  Face<cef_process_message_t> face_;
  std::u16string name_;
  ListValue* args_;
  bool sent_ = false;
};

// The size is compared before copy is read, so that field is looked at only in a struct of the
// expected size. A null message is ignored.
void MarkSent(cef_process_message_t* message) {
  if (message && message->base.size == sizeof(cef_process_message_t) && message->copy)
    if (auto* own = ProcessMessage::Self(message)) own->MarkSent();
}

// ---- Command lines.

class CommandLine : public RefCounted {
 public:
  // Getters work on the copy returned by Data, and setters go through Change, which silently drops
  // the write on a read-only line because these calls have no result. Strings are converted before
  // Change, keeping the time under the lock short.
  CommandLine() {
    InitFace(face_, this);
    auto& s = face_.s;
    s.is_valid = [](cef_command_line_t*) -> int { return 1; };
    s.is_read_only = [](cef_command_line_t* self) -> int { return Self(self)->read_only_ ? 1 : 0; };
    // The copy starts writable, so copying the global command line is the way to get one that can
    // be edited.
    s.copy = [](cef_command_line_t* self) -> cef_command_line_t* {
      auto* copy = new CommandLine;
      copy->data_ = Self(self)->Data();
      return &copy->face_.s;
    };
    s.init_from_argv = [](cef_command_line_t* self, int argc, const char* const* argv) {
      Self(self)->Change([&](CommandLineData& d) { d = ParseArgv(argc, argv); });
    };
    // Splits at spaces and tabs, and a run of them makes no empty words. The first word becomes
    // the program: "app --x=1 page" gives program app, switch x with value 1 and argument page.
    s.init_from_string = [](cef_command_line_t* self, const cef_string_t* text) {
      std::vector<std::string> words;
      std::string word;
      for (char c : ToUtf8(text)) {
        if (c == ' ' || c == '\t') {
          if (!word.empty()) words.push_back(std::exchange(word, {}));
        } else {
          word.push_back(c);
        }
      }
      // The last word has no blank after it to end it, so it is added here.
      if (!word.empty()) words.push_back(word);
      // The pointers refer to the strings in words, so they are collected only once that vector is
      // complete; a later push_back could move the strings. Empty text gives a count of 0, and
      // ParseArgv then reads no pointer.
      std::vector<const char*> argv;
      for (auto& w : words) argv.push_back(w.c_str());
      Self(self)->Change(
          [&](CommandLineData& d) { d = ParseArgv(static_cast<int>(argv.size()), argv.data()); });
    };
    // The wrapper is kept as well, since just the two lists are cleared.
    s.reset = [](cef_command_line_t* self) {
      Self(self)->Change([](CommandLineData& d) {
        d.switches.clear();
        d.arguments.clear();
      });
    };
    s.get_argv = [](cef_command_line_t* self, cef_string_list_t argv) {
      for (const auto& word : ToArgv(Self(self)->Data())) {
        CefString s(word);
        cef_string_list_append(argv, s.get());
      }
    };
    // Joins the words of ToArgv with single spaces, for example "app --x=1 -- page". An empty
    // program leaves no leading space, as a space is added only when text already holds something.
    s.get_command_line_string = [](cef_command_line_t* self) -> cef_string_userfree_t {
      std::string text;
      for (const auto& word : ToArgv(Self(self)->Data())) {
        if (!text.empty()) text += ' ';
        text += word;
      }
      return UserFree(text);
    };
    s.get_program = [](cef_command_line_t* self) -> cef_string_userfree_t {
      return UserFree(Self(self)->Data().program);
    };
    s.set_program = [](cef_command_line_t* self, const cef_string_t* program) {
      std::string p = ToUtf8(program);
      Self(self)->Change([&](CommandLineData& d) { d.program = p; });
    };
    s.has_switches = [](cef_command_line_t* self) -> int { return Self(self)->Data().switches.empty() ? 0 : 1; };
    s.has_switch = [](cef_command_line_t* self, const cef_string_t* name) -> int {
      return FindSwitch(Self(self)->Data(), ToUtf8(name)) ? 1 : 0;
    };
    s.get_switch_value = [](cef_command_line_t* self, const cef_string_t* name) -> cef_string_userfree_t {
      // The copy needs a name here because found points into it and is used in the next statement.
      auto data = Self(self)->Data();
      const auto* found = FindSwitch(data, ToUtf8(name));
      return found ? UserFree(found->second) : nullptr;
    };
    s.get_switches = [](cef_command_line_t* self, cef_string_map_t switches) {
      // The loop's reference to the switches member keeps the whole temporary copy alive until the
      // loop ends, so no lock is held while the map is filled.
      for (const auto& [name, value] : Self(self)->Data().switches) {
        CefString k(name), v(value);
        cef_string_map_append(switches, k.get(), v.get());
      }
    };
    s.append_switch = [](cef_command_line_t* self, const cef_string_t* name) {
      std::string n = ToUtf8(name);
      Self(self)->Change([&](CommandLineData& d) { AppendSwitch(d, n, ""); });
    };
    s.append_switch_with_value = [](cef_command_line_t* self, const cef_string_t* name, const cef_string_t* value) {
      std::string n = ToUtf8(name), v = ToUtf8(value);
      Self(self)->Change([&](CommandLineData& d) { AppendSwitch(d, n, v); });
    };
    s.has_arguments = [](cef_command_line_t* self) -> int { return Self(self)->Data().arguments.empty() ? 0 : 1; };
    s.get_arguments = [](cef_command_line_t* self, cef_string_list_t arguments) {
      for (const auto& argument : Self(self)->Data().arguments) {
        CefString a(argument);
        cef_string_list_append(arguments, a.get());
      }
    };
    // The text is not parsed, so "--x" added here stays an argument; ToArgv writes it after "--",
    // which keeps it one when parsed again.
    s.append_argument = [](cef_command_line_t* self, const cef_string_t* argument) {
      std::string a = ToUtf8(argument);
      Self(self)->Change([&](CommandLineData& d) { d.arguments.push_back(a); });
    };
    // One wrapper is held, and a second call replaces it. ToArgv emits it as a single word before
    // the program.
    s.prepend_wrapper = [](cef_command_line_t* self, const cef_string_t* wrapper) {
      std::string w = ToUtf8(wrapper);
      Self(self)->Change([&](CommandLineData& d) { d.wrapper = w; });
    };
  }

  static CommandLine* Self(cef_command_line_t* s) { return OwnerOf<CommandLine>(s); }
  cef_command_line_t* Raw() { return &face_.s; }
  CommandLineData Data() {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
  }
  // Ignores read_only_, which lets NewCommandLine fill a line before it locks it.
  void SetData(CommandLineData data) {
    std::lock_guard<std::mutex> lock(mutex_);
    data_ = std::move(data);
  }
  // Takes no lock; NewCommandLine calls it before the pointer is handed out, when no other thread
  // can know the object.
  void SetReadOnly() { read_only_ = true; }

 private:
  template <typename F>
  void Change(F change) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!read_only_) change(data_);
  }

  Face<cef_command_line_t> face_;
  std::mutex mutex_;
  CommandLineData data_;
  bool read_only_ = false;
};

// The result points into data and is valid only while data lives and its switches are unchanged.
// The match is exact and strips no dashes, so look up "x", not "--x".
const std::pair<std::string, std::string>* FindSwitch(const CommandLineData& data, std::string_view name) {
  for (const auto& entry : data.switches)
    if (entry.first == name) return &entry;
  return nullptr;
}

// Leading dashes are stripped, and a name with nothing left is ignored. A repeated name keeps its
// place but takes the newer value: x=1, y, x=2 ends as x=2, y.
void AppendSwitch(CommandLineData& data, std::string_view name, std::string_view value) {
  while (!name.empty() && name.front() == '-') name.remove_prefix(1);
  if (name.empty()) return;
  for (auto& entry : data.switches) {
    if (entry.first == name) {
      entry.second = std::string(value);
      return;
    }
  }
  data.switches.emplace_back(std::string(name), std::string(value));
}

// The first word is the program whatever it looks like. For app -a --b=c=d page -- -z the switches
// are a with no value and b with value c=d, and the arguments are page and -z.
CommandLineData ParseArgv(int argc, const char* const* argv) {
  CommandLineData data;
  if (argc > 0 && argv && argv[0]) data.program = argv[0];
  bool only_arguments = false;
  for (int i = 1; i < argc; ++i) {
    if (!argv[i]) continue;
    std::string_view word = argv[i];
    // An empty word or a lone "-" counts as an argument. The length test comes first, so reading
    // word[0] here and word[1] below stays in range.
    if (only_arguments || word.size() < 2 || word[0] != '-') {
      data.arguments.emplace_back(word);
      continue;
    }
    if (word == "--") {
      only_arguments = true;
      continue;
    }
    word.remove_prefix(word[1] == '-' ? 2 : 1);
    // Splitting at the first equals sign leaves later ones in the value.
    const size_t eq = word.find('=');
    if (eq == std::string_view::npos)
      AppendSwitch(data, word, "");
    else
      AppendSwitch(data, word.substr(0, eq), word.substr(eq + 1));
  }
  return data;
}

// Switches are written with two dashes however they were given, and one with an empty value gets
// no equals sign, so "--x=" comes back as "--x". The "--" before the arguments makes ParseArgv
// read those that start with a dash as arguments again.
std::vector<std::string> ToArgv(const CommandLineData& data) {
  std::vector<std::string> argv;
  if (!data.wrapper.empty()) argv.push_back(data.wrapper);
  argv.push_back(data.program);
  for (const auto& [name, value] : data.switches) argv.push_back(value.empty() ? "--" + name : "--" + name + "=" + value);
  if (!data.arguments.empty()) {
    argv.push_back("--");
    for (const auto& argument : data.arguments) argv.push_back(argument);
  }
  return argv;
}

// The data is set before the line is made read only, and the caller receives the creation
// reference.
cef_command_line_t* NewCommandLine(CommandLineData data, bool read_only) {
  auto* line = new CommandLine;
  line->SetData(std::move(data));
  if (read_only) line->SetReadOnly();
  return line->Raw();
}

// Reads through the interface, so it depends only on the C struct; a null line gives empty data.
// The wrapper has no getter of its own and is not carried over. The temporary map and list are
// owned and freed here.
CommandLineData CommandLineOf(cef_command_line_t* line) {
  CommandLineData data;
  if (!line) return data;
  data.program = TakeUserFree(line->get_program(line));
  cef_string_map_t map = cef_string_map_alloc();
  line->get_switches(line, map);
  for (size_t i = 0; i < cef_string_map_size(map); ++i) {
    CefString k, v;
    cef_string_map_key(map, i, k.out());
    cef_string_map_value(map, i, v.out());
    data.switches.emplace_back(ToUtf8(k.get()), ToUtf8(v.get()));
  }
  cef_string_map_free(map);
  cef_string_list_t args = cef_string_list_alloc();
  line->get_arguments(line, args);
  for (size_t i = 0; i < cef_string_list_size(args); ++i) {
    CefString a;
    cef_string_list_value(args, i, a.out());
    data.arguments.push_back(ToUtf8(a.get()));
  }
  cef_string_list_free(args);
  return data;
}

namespace {
// Guards g_global, which stays empty until SetGlobalCommandLine is called.
std::mutex g_global_mutex;
CommandLineData g_global;
}  // namespace

// Lines handed out earlier hold their own copies and do not see the new data.
void SetGlobalCommandLine(CommandLineData data) {
  std::lock_guard<std::mutex> lock(g_global_mutex);
  g_global = std::move(data);
}

}  // namespace browser::cef::engine

using namespace browser::cef::engine;

extern "C" {

cef_list_value_t* cef_list_value_create(void) {
  auto* list = new ListValue;
  // Get adds a reference for the caller, and the Release below drops the creation one, leaving
  // exactly one, held by the caller.
  cef_list_value_t* s = list->Get();
  list->Release();
  return s;
}

cef_process_message_t* cef_process_message_create(const cef_string_t* name) {
  return (new ProcessMessage(ToU16(name)))->Raw();
}

cef_command_line_t* cef_command_line_create(void) { return (new CommandLine)->Raw(); }

cef_command_line_t* cef_command_line_get_global(void) {
  std::lock_guard<std::mutex> lock(g_global_mutex);
  // The data is copied into the by-value parameter while the lock is held. Each call makes a new
  // object, which the caller must release.
  return NewCommandLine(g_global, true);
}

}  // extern "C"
