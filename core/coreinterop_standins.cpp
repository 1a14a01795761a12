// Stand-ins for the natives of subsystems that have not landed yet. Each
// fails cleanly: creation answers no object (the page's create fails) and a
// call answers false. Delete an entry when its module provides the real one.

#include "core/coreinterop_standins.h"

#include "core/log.h"

namespace {

bool NotAvailable(const char* className) {
  core::LogError("Script class not available in this build (%s)", className);
  return false;
}

}  // namespace

std::string WebGet_GetInstanceId() { return {}; }
bool WebGet_Invoke(void*, void*, void*) { return NotAvailable("QVX.WebGet"); }
