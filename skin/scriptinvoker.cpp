/*
 * Forwards create, call and release requests for script instances to the interop dispatcher,
 * adding only what creation needs: the requester's id is turned into an object, and nothing is
 * created when that yields none.
 */
#include "skin/scriptinvoker.h"

#include "core/class.h"
#include "core/debug.h"
#include "core/str.h"
#include "skin/skinwindow.h"

namespace skin {

ScriptInvoker::ScriptInvoker(const char* requesterId) {
  if (requesterId) String_CopyLength(requester_id_, requesterId, sizeof(requester_id_));
}

bool ScriptInvoker::CreateInstance(const char* windowId, const char* className, std::string& instanceId) {
  core::CheckPointer(className);
  const char* id = windowId && *windowId ? windowId : requester_id_;
  void* requester = *id ? Class_ConvertFromInstanceId(id) : nullptr;
  if (!requester) return false;
  // The id goes both ways: the caller's value, cut to the buffer's size, is passed in, and
  // instanceId changes only when the dispatch succeeds.
  char buffer[kInteropIdSize] = {};
  String_CopyLength(buffer, instanceId.c_str(), sizeof(buffer));
  if (!Interop_DispatchCreateInstance(className, buffer, requester, requester, SkinWindow_ExecuteScript)) return false;
  instanceId = buffer;
  return true;
}

bool ScriptInvoker::Invoke(const char* instanceId, const char* json, std::ostream& out) {
  core::CheckPointer(instanceId);
  core::CheckPointer(json);
  return Interop_DispatchInvokeJSON(instanceId, json, out);
}

bool ScriptInvoker::ReleaseInstance(const char* instanceId) {
  core::CheckPointer(instanceId);
  return Interop_DispatchReleaseInstance(instanceId);
}

bool ScriptInvoker::HasInstance(const char* instanceId) { return Interop_DispatchHasInstance(instanceId); }

}  // namespace skin
