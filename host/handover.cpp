#include "host/handover.h"

#include <vector>

#include "browser/cef/switchpolicy.h"
#include "core/cmdline.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/log.h"
#include "core/notification.h"
#include "core/switches.h"
#include "skin/skinapp.h"
#include "skin/skinswitches.h"
#include "workflow/workflowswitches.h"

namespace host {
namespace {

bool Removed(std::string_view argument) {
  const std::string name = CommandLine_GetFieldName(argument);
  return core::ShouldRemoveSwitch(name) || host::ShouldRemoveSwitch(name) || skin::ShouldRemoveSwitch(name) ||
         workflow::ShouldRemoveSwitch(name);
}

// The message for a list of arguments, or empty when it would not fit.
std::string Serialise(const std::vector<std::string>& args) {
  void* message = Dictionary_Create();
  void* list = nullptr;
  Dictionary_AddList(message, "args", &list, nullptr);
  for (const std::string& argument : args) Dictionary_AddString(list, nullptr, std::string_view(argument), nullptr);
  Dictionary_Release(&list);
  std::string text;
  {
    core::JSON writer(message, true);
    std::vector<unsigned char> buffer(static_cast<size_t>(writer.SaveBufferEstimate()) + kHandOverMax + 2);
    const int n = writer.SaveBuffer(buffer.data(), static_cast<int>(buffer.size()));
    // The writer gives the members; the message is the whole object.
    if (n > 0) text = "{" + std::string(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(n)) + "}";
  }
  Dictionary_Release(&message);
  return text;
}

}  // namespace

std::string BuildHandOverMessage(int argc, const char* const* argv, int* dropped) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (argv[i] && !Removed(argv[i])) args.emplace_back(argv[i]);
  }
  const size_t all = args.size();
  std::string text;
  // Dropping from the end keeps the message valid JSON and keeps the leading
  // arguments, which carry the request.
  while (!args.empty()) {
    text = Serialise(args);
    if (!text.empty() && text.size() <= kHandOverMax) break;
    text.clear();
    args.pop_back();
  }
  if (dropped) *dropped = static_cast<int>(all - args.size());
  return text;
}

bool PostCommandLineParams() {
  const core::Arguments own = [] {
    const auto [count, array] = core::Arguments::Get();
    return core::Arguments(count, array);
  }();
  int dropped = 0;
  const std::string message = BuildHandOverMessage(own.Count(), own.Array(), &dropped);
  if (dropped > 0) core::LogWarning("Command line too long to hand over: %d arguments dropped", dropped);
  if (!message.empty()) SkinApp_SingletonSendData(message.data(), static_cast<int>(message.size()));
  return true;
}

std::optional<std::string> OpenUrlArgument(std::string_view url) {
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return std::nullopt;
  }
  // Quoted and escaped as the scanner reads it back: a decoded '"' in the
  // URL cannot end the value and add switches of its own.
  return "--open=" + CommandLine_Quote(url);
}

bool OpenUrl(std::string_view url) {
  const std::optional<std::string> argument = OpenUrlArgument(url);
  if (!argument) {
    core::LogError("Refused application url with control characters");
    return false;
  }
  core::LogInfo("Open Application Url: %.*s", static_cast<int>(url.size()), url.data());
  if (!CommandLine_IsFieldSet(nullptr, "open")) CommandLine_Append(argument->c_str());
  void* info = Dictionary_Create();
  void* list = nullptr;
  Dictionary_AddList(info, "args", &list, nullptr);
  Dictionary_AddString(list, nullptr, std::string_view(*argument), nullptr);
  Dictionary_Release(&list);
  NotificationCenter_FireAfterDelay("SkinApp", "NewCommandLine", SkinApp_GetInstanceId(), 0, info);
  Dictionary_Release(&info);
  return true;
}

}  // namespace host
