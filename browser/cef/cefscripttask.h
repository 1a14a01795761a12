#pragma once
// The program-to-page direction of the script bridge: asks the page of a
// browser's main frame to run its interop callback with a name and a
// payload ("CEFScriptTask::Run", answered on the page side).

#include "browser/cef/engine/cef.h"

namespace browser::cef::CEFScriptTask {

// True when the message was sent; false without a browser or main frame.
// Does not take browser's reference.
bool Run(cef_browser_t* browser, const char* name, const char* payload);

}  // namespace browser::cef::CEFScriptTask
