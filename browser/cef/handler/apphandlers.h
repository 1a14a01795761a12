/*
 * Turns the C callback structs of three CEF handlers into C++ virtual methods. Each constructor
 * stores static functions in cef_; when the engine calls one, it gets from the struct pointer to
 * the C++ object through S, wraps the reference-counted arguments and calls the matching virtual
 * method. AppHandler is the way in, since its two getters hand the engine the handlers of the
 * browser process and the render process.
 */
#pragma once
// Adapters of the application object and its browser- and render-process
// handlers.

#include "browser/cef/handler/handler.h"

namespace browser::cef::handler {

// The two getters are pure, so a subclass with no handler for one kind of process still has to say
// so by answering null.
class AppHandler : public Handler<cef_app_t> {
 public:
  AppHandler() {
    // A C function pointer carries no this, so the callbacks are static members and find their
    // object through the self argument.
    cef_.on_before_command_line_processing = &OnBeforeCommandLineProcessingFn;
    cef_.get_browser_process_handler = &GetBrowserProcessHandlerFn;
    cef_.get_render_process_handler = &GetRenderProcessHandlerFn;
  }
  // processType is empty (or null) in the browser process.
  virtual void OnBeforeCommandLineProcessing(const cef_string_t* processType,
                                             ScopedRefPtr<cef_command_line_t> commandLine) = 0;
  // Answers without a reference of the caller's; null for none.
  virtual cef_browser_process_handler_t* GetBrowserProcessHandler() = 0;
  virtual cef_render_process_handler_t* GetRenderProcessHandler() = 0;

 private:
  static AppHandler* S(cef_app_t* self) { return adapt::Self<AppHandler>(self); }
  static void OnBeforeCommandLineProcessingFn(cef_app_t* self, const cef_string_t* processType,
                                              cef_command_line_t* commandLine) {
    S(self)->OnBeforeCommandLineProcessing(processType, adapt::Wrap(commandLine));
  }
  static cef_browser_process_handler_t* GetBrowserProcessHandlerFn(cef_app_t* self) {
    // The virtual getter gives the caller no reference, while CEF's C API expects a returned
    // object to carry one; the answer therefore passes through adapt::Give instead of being
    // returned as it is.
    return adapt::Give(S(self)->GetBrowserProcessHandler());
  }
  static cef_render_process_handler_t* GetRenderProcessHandlerFn(cef_app_t* self) {
    return adapt::Give(S(self)->GetRenderProcessHandler());
  }
};

class BrowserProcessHandler : public Handler<cef_browser_process_handler_t> {
 public:
  BrowserProcessHandler() {
    cef_.on_context_initialized = &OnContextInitializedFn;
    cef_.on_before_child_process_launch = &OnBeforeChildProcessLaunchFn;
  }
  virtual void OnContextInitialized() = 0;
  // The command line is that of the child about to start, so a switch appended here reaches the
  // child process and not the current one.
  virtual void OnBeforeChildProcessLaunch(ScopedRefPtr<cef_command_line_t> commandLine) = 0;

 private:
  using T = cef_browser_process_handler_t;
  static BrowserProcessHandler* S(T* self) { return adapt::Self<BrowserProcessHandler>(self); }
  static void OnContextInitializedFn(T* self) { S(self)->OnContextInitialized(); }
  static void OnBeforeChildProcessLaunchFn(T* self, cef_command_line_t* commandLine) {
    S(self)->OnBeforeChildProcessLaunch(adapt::Wrap(commandLine));
  }
};

class RenderProcessHandler : public Handler<cef_render_process_handler_t> {
 public:
  RenderProcessHandler() {
    cef_.on_web_kit_initialized = &OnWebKitInitializedFn;
    cef_.on_browser_created = &OnBrowserCreatedFn;
    cef_.on_process_message_received = &OnProcessMessageReceivedFn;
  }
  virtual void OnWebKitInitialized() = 0;
  // The CEF API marks extraInfo as optional, so an implementation has to allow for a null pointer.
  virtual void OnBrowserCreated(ScopedRefPtr<cef_browser_t> browser, ScopedRefPtr<cef_dictionary_value_t> extraInfo) = 0;
  // True when the message was handled.
  virtual bool OnProcessMessageReceived(ScopedRefPtr<cef_browser_t> browser, ScopedRefPtr<cef_frame_t> frame,
                                        cef_process_id_t source, ScopedRefPtr<cef_process_message_t> message) = 0;

 private:
  using T = cef_render_process_handler_t;
  static RenderProcessHandler* S(T* self) { return adapt::Self<RenderProcessHandler>(self); }
  static void OnWebKitInitializedFn(T* self) { S(self)->OnWebKitInitialized(); }
  static void OnBrowserCreatedFn(T* self, cef_browser_t* browser, cef_dictionary_value_t* extraInfo) {
    S(self)->OnBrowserCreated(adapt::Wrap(browser), adapt::Wrap(extraInfo));
  }
  static int OnProcessMessageReceivedFn(T* self, cef_browser_t* browser, cef_frame_t* frame, cef_process_id_t source,
                                        cef_process_message_t* message) {
    // The C callback answers an int, so the bool becomes 1 for a handled message and 0 otherwise.
    return S(self)->OnProcessMessageReceived(adapt::Wrap(browser), adapt::Wrap(frame), source, adapt::Wrap(message))
               ? 1
               : 0;
  }
};

}  // namespace browser::cef::handler
