#pragma once
// Values behind the engine's list values and command lines, in plain C++
// for the rest of the layer.

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "browser/cef/engine/cef.h"

namespace browser::cef::engine {

struct Null {};
// Index order matches TypeOf: invalid, null, bool, int, double, string.
using Value = std::variant<std::monostate, Null, bool, int, double, std::u16string>;
using Items = std::vector<Value>;

cef_value_type_t TypeOf(const Value& value);
// The items of any engine list value (other types read as invalid).
Items ListItems(cef_list_value_t* list);
// A message handed to send_process_message becomes read only.
void MarkSent(cef_process_message_t* message);

struct CommandLineData {
  std::string wrapper;
  std::string program;
  // Names without dashes, in order; a repeated switch keeps its first place
  // and its last value.
  std::vector<std::pair<std::string, std::string>> switches;
  std::vector<std::string> arguments;
};

CommandLineData ParseArgv(int argc, const char* const* argv);
// Program, switches ("--name" or "--name=value"), then "--" and the
// arguments when there are any.
std::vector<std::string> ToArgv(const CommandLineData& data);
const std::pair<std::string, std::string>* FindSwitch(const CommandLineData& data, std::string_view name);
void AppendSwitch(CommandLineData& data, std::string_view name, std::string_view value);
// A new command line (one reference) holding data.
cef_command_line_t* NewCommandLine(CommandLineData data, bool read_only);
// What any engine command line holds.
CommandLineData CommandLineOf(cef_command_line_t* line);
// What cef_command_line_get_global answers (set by cef_initialize).
void SetGlobalCommandLine(CommandLineData data);

}  // namespace browser::cef::engine
