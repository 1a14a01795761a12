#include "browser/cef/interopwire.h"

#include <cstdint>
#include <limits>

#include "core/str.h"
#include "core/url.h"
#include "skin/skinapp.h"

namespace browser::cef {
namespace {

constexpr std::string_view kHost = "interop";
constexpr std::string_view kInstancesPath = "/instances/";

bool DefaultCreateParser(std::string_view body, std::string& typeName, std::string& windowId,
                         std::string& instanceId) {
  return SkinApp_ParseCreateInstance(body, typeName, windowId, instanceId);
}

std::string Query(const std::string& url, std::string_view name) {
  return URL_ParseQueryParam(url.c_str(), name).value_or("");
}

}  // namespace

std::optional<InteropRequest> ParseInteropRequest(std::string_view method, std::string_view url,
                                                  const std::vector<std::string>* postElements,
                                                  CreateBodyParser parseCreate) {
  const std::string text(url);
  if (!String_CompareWithoutCase(std::string(URL_ParseHost(text.c_str(), true)).c_str(), std::string(kHost).c_str()))
    return std::nullopt;
  const std::string_view path = URL_ParsePath(text.c_str(), false);
  const bool instancesPath = path.starts_with(kInstancesPath);
  if (!instancesPath && !path.empty() && path != "/") return std::nullopt;
  const std::string_view pathId = instancesPath ? path.substr(kInstancesPath.size()) : std::string_view();

  InteropRequest request;
  if (method == "POST") {
    if (!postElements || postElements->size() != 1) return std::nullopt;
    const std::string& body = postElements->front();
    if (body.empty() || body.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
    if (instancesPath && pathId.empty()) {
      std::string typeName, windowId, instanceId;
      if (!(parseCreate ? parseCreate : &DefaultCreateParser)(body, typeName, windowId, instanceId))
        return std::nullopt;
      request = {InteropOp::kCreate, std::move(windowId), std::move(instanceId), std::move(typeName)};
    } else {
      request = {InteropOp::kInvoke, Query(text, "a"), {}, body};
    }
  } else if (method == "GET") {
    request = {InteropOp::kCreate, Query(text, "a"), Query(text, "c"), Query(text, "b")};
  } else if (method == "DELETE") {
    request = {InteropOp::kRelease, Query(text, "a"), {}, {}};
  } else if (method == "HEAD") {
    request = {InteropOp::kHas, Query(text, "a"), {}, {}};
  } else {
    return std::nullopt;
  }
  if (request.id.empty() && !pathId.empty()) request.id = std::string(pathId);
  return request;
}

ProcessMessageForm ScriptTaskRunMessage(const ScriptTask& task) {
  return {kScriptTaskRunMessage, {task.name, task.payload}};
}

ProcessMessageForm ContentSizeRequest() { return {kContentSizeMessage, {}}; }

ProcessMessageForm ContentSizeMessage(ContentSize size) { return {kContentSizeMessage, {size.width, size.height}}; }

ProcessMessageForm UserAgentMessage(std::string userAgent) { return {kUserAgentMessage, {std::move(userAgent)}}; }

std::optional<ScriptTask> ReadScriptTaskRun(const ProcessMessageForm& message) {
  const auto& args = message.arguments;
  if (message.name != kScriptTaskRunMessage || args.size() != 2) return std::nullopt;
  const auto* name = std::get_if<std::string>(&args[0]);
  const auto* payload = std::get_if<std::string>(&args[1]);
  if (!name || !payload) return std::nullopt;
  return ScriptTask{*name, *payload};
}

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

}  // namespace browser::cef
