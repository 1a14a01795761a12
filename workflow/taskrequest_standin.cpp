// Stand-in for document signatures until task web requests exist: no signed
// document can be checked in this build, so text that must be signed is
// refused, and other text is read as plain JSON.

#include "core/class.h"
#include "core/json.h"
#include "core/log.h"
#include "workflow/taskargs.h"
#include "workflow/taskrequest.h"

bool Task_DefaultAuthenticate(TaskStruct* task, void*, bool* mustAuthenticate) {
  core::CheckPointer(mustAuthenticate);
  *mustAuthenticate = Task_HasArgument(task, "store") || Task_GetBooleanArgument(task, "authenticate", false);
  return true;
}

bool Task_DecodeJSON(TaskStruct* task, const char* text, int length, void* target) {
  core::CheckHandle(task, kTaskClassId);
  core::CheckPointer(text);
  core::CheckPointer(target);
  void* user = nullptr;
  TaskAuthenticateCallback callback = nullptr;
  if (!Task_GetAuthenticateCallback(task, &user, &callback)) {
    Task_AddErrorFromTranslate(task, "Json_Error", core::JSON::kErrorUnknown, core::JSON::TranslateError);
    return false;
  }
  bool mustAuthenticate = true;
  callback(task, user, &mustAuthenticate);
  if (mustAuthenticate) {
    Task_Log(task, "Signed documents are not available in this build");
    Task_AddErrorFromTranslate(task, "Json_Error", core::JSON::kErrorAuthenticate, core::JSON::TranslateError);
    return false;
  }
  core::JSON json(target);
  if (!json.Load(std::string_view(text, length > 0 ? static_cast<size_t>(length) : 0))) {
    Task_AddErrorFromTranslate(task, "Json_Error", json.error, core::JSON::TranslateError);
    return false;
  }
  return true;
}
