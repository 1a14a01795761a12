// Stand-in for the web layer's table of error names, with the names the task
// layer needs. Weak, so that the web layer's own table wins the day it lands.

#include "workflow/webget_standin.h"

#include "core/log.h"

__attribute__((weak)) const char* WebGet_TranslateError(int code) {
  switch (code) {
    case 956:
      return "UserAbort";
    case 964:
      return "OS";
    case 987:
      return "JSON";
    case 992:
      return "XML";
    default:
      core::LogDebug("Web error %d has no name in this build", code);
      return "Unknown";
  }
}
