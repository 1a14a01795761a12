#pragma once
// The script invoker: how a page-facing server (the skin web server's
// "instances/") creates, calls and releases script instances on behalf of a
// requester, a window named by its instance id. Instances made this way
// deliver their callbacks through the window's SkinWindow_ExecuteScript.
// Main thread only, like the interop core.

#include <ostream>
#include <string>

#include "core/interop.h"

namespace skin {

class ScriptInvoker {
 public:
  // The requester used when a call names no window (at most 36 characters
  // are kept; may be empty).
  explicit ScriptInvoker(const char* requesterId);

  // The requester is the object named by windowId when one is given, else
  // the invoker's own; false without one. A given instanceId naming a live
  // instance is reused; otherwise it receives the new instance's id.
  bool CreateInstance(const char* windowId, const char* className, std::string& instanceId);
  // The JSON result of one method call is written to out.
  bool Invoke(const char* instanceId, const char* json, std::ostream& out);
  bool ReleaseInstance(const char* instanceId);
  bool HasInstance(const char* instanceId);

 private:
  char requester_id_[kInteropIdSize + 1] = {};
};

}  // namespace skin
