/*
 * Builds the run message, with null text sent as empty, and hands it to the renderer through the
 * main frame; the message's reference goes with the send, so nothing here releases it.
 */
#include "browser/cef/cefscripttask.h"

#include "browser/cef/interopwire.h"
#include "browser/cef/scopedrefptr.h"

namespace browser::cef::CEFScriptTask {

bool Run(cef_browser_t* browser, const char* name, const char* payload) {
  if (!browser || !browser->get_main_frame) return false;
  ScopedRefPtr<cef_frame_t> frame(browser->get_main_frame(browser));
  if (!frame || !frame->send_process_message) return false;
  cef_process_message_t* message = ToEngineMessage(ScriptTaskRunMessage({name ? name : "", payload ? payload : ""}));
  if (!message) return false;
  frame->send_process_message(frame.get(), PID_RENDERER, message);
  return true;
}

}  // namespace browser::cef::CEFScriptTask
