/*
 * Translates in two directions without keeping state. ParseInteropRequest narrows a page's request
 * by host, path and method and fills an InteropRequest, giving none at the first thing that
 * doesn't fit. For process messages, small builders and readers work on the plain
 * ProcessMessageForm, and FromEngineMessage and ToEngineMessage are the functions that convert
 * that form from and to the engine's own message objects.
 */
#include "browser/cef/interopwire.h"

#include <cstdint>
#include <limits>

#include "browser/cef/scopedcefstring.h"
#include "browser/cef/scopedrefptr.h"
#include "core/str.h"
#include "core/url.h"
#include "skin/skinapp.h"

namespace browser::cef {
namespace {

constexpr std::string_view kHost = "interop";
// The closing slash counts: a path of "/instances" alone doesn't start with this and is refused.
constexpr std::string_view kInstancesPath = "/instances/";

// Used when the caller of ParseInteropRequest passes no parser.
bool DefaultCreateParser(std::string_view body, std::string& typeName, std::string& windowId,
                         std::string& instanceId) {
  return SkinApp_ParseCreateInstance(body, typeName, windowId, instanceId);
}

// A missing parameter and an empty one both come out as an empty string, which is what the
// fallback to the path id tests for.
std::string Query(const std::string& url, std::string_view name) {
  return URL_ParseQueryParam(url.c_str(), name).value_or("");
}

}  // namespace

std::optional<InteropRequest> ParseInteropRequest(std::string_view method, std::string_view url,
                                                  const std::vector<std::string>* postElements,
                                                  CreateBodyParser parseCreate) {
  // The URL functions are given a C string, and a string_view doesn't promise a terminating null,
  // hence the copy.
  const std::string text(url);
  if (!String_CompareWithoutCase(std::string(URL_ParseHost(text.c_str(), true)).c_str(), std::string(kHost).c_str()))
    return std::nullopt;
  const std::string_view path = URL_ParsePath(text.c_str(), false);
  const bool instancesPath = path.starts_with(kInstancesPath);
  if (!instancesPath && !path.empty() && path != "/") return std::nullopt;
  // "/instances/42" gives "42"; "/instances/" and the bare host give an empty id.
  const std::string_view pathId = instancesPath ? path.substr(kInstancesPath.size()) : std::string_view();

  InteropRequest request;
  if (method == "POST") {
    // The body has to come as a single element; several are refused, not joined.
    if (!postElements || postElements->size() != 1) return std::nullopt;
    const std::string& body = postElements->front();
    if (body.empty() || body.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
    // Without an id in the path the POST is a create, with all fields in the body. Any other
    // accepted POST is an invoke, whose body is passed on unparsed.
    if (instancesPath && pathId.empty()) {
      std::string typeName, windowId, instanceId;
      if (!(parseCreate ? parseCreate : &DefaultCreateParser)(body, typeName, windowId, instanceId))
        return std::nullopt;
      request = {InteropOp::kCreate, std::move(windowId), std::move(instanceId), std::move(typeName)};
    } else {
      request = {InteropOp::kInvoke, Query(text, "a"), {}, body};
    }
  } else if (method == "GET") {
    // The fields are filled in the order id, instanceId, body, so the parameters are read as a, c,
    // b: the type name in b lands in body.
    request = {InteropOp::kCreate, Query(text, "a"), Query(text, "c"), Query(text, "b")};
  } else if (method == "DELETE") {
    request = {InteropOp::kRelease, Query(text, "a"), {}, {}};
  } else if (method == "HEAD") {
    request = {InteropOp::kHas, Query(text, "a"), {}, {}};
  } else {
    return std::nullopt;
  }
  // The query wins over the path: DELETE on "/instances/42" releases 42, but with a=7 it releases
  // 7. With neither, the request is still returned with an empty id, so the caller has to deal
  // with that.
  if (request.id.empty() && !pathId.empty()) request.id = std::string(pathId);
  return request;
}

ProcessMessageForm ScriptTaskRunMessage(const ScriptTask& task) {
  return {kScriptTaskRunMessage, {task.name, task.payload}};
}

ProcessMessageForm ContentSizeRequest() { return {kContentSizeMessage, {}}; }

// Shares its name with the request; the two integers are what sets the answer apart.
ProcessMessageForm ContentSizeMessage(ContentSize size) { return {kContentSizeMessage, {size.width, size.height}}; }

ProcessMessageForm UserAgentMessage(std::string userAgent) { return {kUserAgentMessage, {std::move(userAgent)}}; }

std::optional<ScriptTask> ReadScriptTaskRun(const ProcessMessageForm& message) {
  const auto& args = message.arguments;
  if (message.name != kScriptTaskRunMessage || args.size() != 2) return std::nullopt;
  // get_if gives null for an argument of the other type, where std::get would throw.
  const auto* name = std::get_if<std::string>(&args[0]);
  const auto* payload = std::get_if<std::string>(&args[1]);
  if (!name || !payload) return std::nullopt;
  return ScriptTask{*name, *payload};
}

// Looks at the name alone, so it's true for a message from ContentSizeMessage as well.
bool IsContentSizeRequest(const ProcessMessageForm& message) { return message.name == kContentSizeMessage; }

std::optional<ContentSize> ReadContentSize(const ProcessMessageForm& message) {
  const auto& args = message.arguments;
  if (message.name != kContentSizeMessage || args.size() != 2) return std::nullopt;
  const int* width = std::get_if<int>(&args[0]);
  const int* height = std::get_if<int>(&args[1]);
  if (!width || !height) return std::nullopt;
  return ContentSize{*width, *height};
}

std::optional<std::string> ReadUserAgent(const ProcessMessageForm& message) {
  if (message.name != kUserAgentMessage || message.arguments.size() != 1) return std::nullopt;
  const auto* agent = std::get_if<std::string>(&message.arguments[0]);
  if (!agent) return std::nullopt;
  return *agent;
}

std::optional<ProcessMessageForm> FromEngineMessage(cef_process_message_t* message) {
  if (!message || !message->get_name || !message->get_argument_list) return std::nullopt;
  ProcessMessageForm form;
  form.name = ScopedCefString(message->get_name(message)).ToUtf8();
  ScopedRefPtr<cef_list_value_t> list(message->get_argument_list(message));
  // A message without a list is a valid one with no arguments.
  if (!list) return form;
  const size_t count = list->get_size(list.get());
  for (size_t i = 0; i < count; ++i) {
    switch (list->get_type(list.get(), i)) {
      case VTYPE_STRING:
        form.arguments.emplace_back(ScopedCefString(list->get_string(list.get(), i)).ToUtf8());
        break;
      case VTYPE_INT:
        form.arguments.emplace_back(list->get_int(list.get(), i));
        break;
      default:
        // One unsupported argument drops the whole message; skipping it would shift the later ones
        // to wrong positions.
        return std::nullopt;
    }
  }
  return form;
}

cef_process_message_t* ToEngineMessage(const ProcessMessageForm& form) {
  cef_string_t name = ToCefString(form.name);
  ScopedRefPtr<cef_process_message_t> message(cef_process_message_create(&name));
  // Cleared before the null test, so the failing path frees the string too.
  cef_string_clear(&name);
  if (!message) return nullptr;
  ScopedRefPtr<cef_list_value_t> list(message->get_argument_list(message.get()));
  if (!list) return nullptr;
  // Sizes the list first, so that each index set below exists.
  list->set_size(list.get(), form.arguments.size());
  for (size_t i = 0; i < form.arguments.size(); ++i) {
    if (const auto* text = std::get_if<std::string>(&form.arguments[i])) {
      cef_string_t value = ToCefString(*text);
      list->set_string(list.get(), i, &value);
      cef_string_clear(&value);
    } else {
      // Can't throw: the variant holds a string or an int, and the string case was taken above.
      list->set_int(list.get(), i, std::get<int>(form.arguments[i]));
    }
  }
  // Passes the message's reference to the caller; the list's own is dropped on return.
  return message.detach();
}

}  // namespace browser::cef
