#pragma once
// The forms that cross between a skin page and the program under the
// Chromium host: the page's synchronous requests to the pseudo-host
// "interop" (create, has, invoke and release of script-class instances),
// parsed into an operation and its fields, and the three process messages
// between the browser and the page side. Everything here comes from the
// page: a request or message that does not fit gives none, never an abort.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "browser/cef/engine/cef_values.h"

namespace browser::cef {

enum class InteropOp { kCreate = 0, kHas = 1, kInvoke = 2, kRelease = 3 };

struct InteropRequest {
  InteropOp op = InteropOp::kCreate;
  // The requesting window's instance id (create), else the target instance.
  std::string id;
  // The wanted instance id (create).
  std::string instanceId;
  // The type name (create) or the JSON method binding (invoke).
  std::string body;
  bool operator==(const InteropRequest&) const = default;
};

// Reads a create body: type name, window id and wanted instance id.
using CreateBodyParser = bool (*)(std::string_view body, std::string& typeName, std::string& windowId,
                                  std::string& instanceId);

// method as the engine reports it; postElements null when the request has
// no body. The default parser is the skin application's.
std::optional<InteropRequest> ParseInteropRequest(std::string_view method, std::string_view url,
                                                  const std::vector<std::string>* postElements,
                                                  CreateBodyParser parseCreate = nullptr);

// Process messages: a name and a list of string or integer arguments.
using MessageArgument = std::variant<std::string, int>;
struct ProcessMessageForm {
  std::string name;
  std::vector<MessageArgument> arguments;
  bool operator==(const ProcessMessageForm&) const = default;
};

inline constexpr char kScriptTaskRunMessage[] = "CEFScriptTask::Run";
inline constexpr char kContentSizeMessage[] = "ContentSize";
inline constexpr char kUserAgentMessage[] = "UserAgent";

struct ScriptTask {
  std::string name;
  std::string payload;
  bool operator==(const ScriptTask&) const = default;
};
struct ContentSize {
  int width = 0;
  int height = 0;
  bool operator==(const ContentSize&) const = default;
};

// Browser to page: call the page's callback; page to browser: the same
// message with the callback's string result as payload.
ProcessMessageForm ScriptTaskRunMessage(const ScriptTask& task);
// Browser to page, without arguments: measure the document.
ProcessMessageForm ContentSizeRequest();
ProcessMessageForm ContentSizeMessage(ContentSize size);
ProcessMessageForm UserAgentMessage(std::string userAgent);

// Exactly the message's arguments with their types, else none.
std::optional<ScriptTask> ReadScriptTaskRun(const ProcessMessageForm& message);
bool IsContentSizeRequest(const ProcessMessageForm& message);
std::optional<ContentSize> ReadContentSize(const ProcessMessageForm& message);
std::optional<std::string> ReadUserAgent(const ProcessMessageForm& message);

// The engine's process messages in these forms (doubles, booleans and
// nulls read as none). ToEngineMessage answers a new message (one reference
// for the caller), null when the engine cannot make one.
std::optional<ProcessMessageForm> FromEngineMessage(cef_process_message_t* message);
cef_process_message_t* ToEngineMessage(const ProcessMessageForm& form);

}  // namespace browser::cef
