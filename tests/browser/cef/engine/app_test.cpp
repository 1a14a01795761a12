// The application object's part in the engine layer against the system's
// Chromium: the command line it shapes and the switches for children, the
// page side (extensions with native functions, a new browser, messages
// between the browser and its pages).
// ctest-labels: heavy

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "browser/cef/engine/cef.h"
#include "browser/cef/engine/devtools.h"
#include "browser/cef/engine/pipe.h"
#include "core/dictionary.h"
#include "tests/browser/cef/engine/engine_fixture.h"
#include "tests/browser/cef/engine/test_client.h"

namespace {

using browser::cef::engine::CefString;
using browser::cef::engine::Face;
using browser::cef::engine::InitFace;
using browser::cef::engine::OwnerOf;
using browser::cef::engine::Ref;
using browser::cef::engine::RefCounted;
using browser::cef::engine::Share;
using browser::cef::engine::ToUtf8;
using engine_test::RunUntil;
using engine_test::TestClient;

// Runs an application object and a client against a real Chromium and checks both ends of the
// engine layer. The application's callbacks shape the command line, add a switch for children,
// register an extension and then answer messages inside the page. The test reads the launched
// process's arguments and environment, then evaluates script and exchanges messages with the page.
// References follow CEF's C rules: objects received as arguments or results are released with
// Drop, which accepts null, and objects passed as arguments are given away. At the end the
// browser's close must be reported before the client is released, and the engine stops before the
// application is released.
template <typename T>
void Drop(T* o) {
  if (o) o->base.release(&o->base);
}

// Takes over the string: the text is copied out before the free, and the caller must not use s
// afterwards.
std::string Text(cef_string_userfree_t s) {
  std::string t = ToUtf8(s);
  cef_string_userfree_free(s);
  return t;
}

// Evaluates code in the frame's page on the page side, as a render-process
// handler does; null on failure.
cef_v8value_t* EvalIn(cef_frame_t* frame, const std::string& code) {
  // The frame is only borrowed and stays the caller's to release, while the context obtained here
  // is dropped before returning. A non-null result belongs to the caller.
  cef_v8context_t* context = frame->get_v8context(frame);
  if (!context) return nullptr;
  context->enter(context);
  CefString text(code);
  cef_v8value_t* result = nullptr;
  cef_v8exception_t* exception = nullptr;
  // The return code is not looked at: result starts as null and stays so when the script throws,
  // which is how callers learn of a failure. The exception is released unread.
  context->eval(context, text.get(), nullptr, 1, &result, &exception);
  Drop(exception);
  context->exit(context);
  Drop(context);
  return result;
}

// An application object shaped like the program's: it adjusts the engine's
// command line, adds a switch for children, installs an extension and
// answers the browser's messages in the page.
class TestApp : public RefCounted {
 public:
  // CEF's interface is made of structs of plain function pointers, so the lambdas capture nothing.
  // InitFace ties a struct to this object, and Me finds the way back from the self pointer.
  TestApp() {
    InitFace(app_, this);
    app_.s.on_before_command_line_processing = [](cef_app_t* self, const cef_string_t* type,
                                                  cef_command_line_t* line) {
      // A null or zero-length type marks the browser process itself rather than a child. The test
      // checks the flag once the engine has started.
      Me(self)->process_type_empty = !type || type->length == 0;
      CefString keychain("use-mock-keychain"), ua("user-agent"), ua_value("KLTest/1.0 (engine)");
      line->append_switch(line, keychain.get());
      line->append_switch_with_value(line, ua.get(), ua_value.get());
      Drop(line);
    };
    // Returned handlers need a reference of their own, which Share adds; the engine releases it
    // when done.
    app_.s.get_browser_process_handler = [](cef_app_t* self) { return Share(Me(self)->browser_); };
    app_.s.get_render_process_handler = [](cef_app_t* self) { return Share(Me(self)->render_); };

    InitFace(browser_, this);
    browser_.s.on_context_initialized = [](cef_browser_process_handler_t* self) { Me(self)->context_ready = true; };
    // This switch is meant for child processes. The engine passes it on in an environment variable
    // holding a JSON list, where the test looks for ["--kl-child-flag=7"].
    browser_.s.on_before_child_process_launch = [](cef_browser_process_handler_t*, cef_command_line_t* line) {
      CefString name("kl-child-flag"), value("7");
      line->append_switch_with_value(line, name.get(), value.get());
      Drop(line);
    };

    InitFace(render_, this);
    // Runs before a browser exists, so the extension is registered by the time the first page is
    // made. The thread is noted because page-side calls are expected on the renderer thread.
    render_.s.on_web_kit_initialized = [](cef_render_process_handler_t* self) {
      Me(self)->webkit_thread_ok = cef_currently_on(TID_RENDERER) == 1;
      // The source is the page-side body of the native function named echo. It reports whether
      // this was Ext, so Ext.echo('x') gives echo:x:true only if the receiver survives the call
      // through the extension.
      CefString name("echo"), source("function(a){return 'echo:'+a+':'+(this===Ext)}");
      cef_engine_set_native_function(name.get(), source.get());
      // The extension declares two native functions, but only echo was given a body above. Calling
      // nowhere therefore has to throw, and the test checks the message of that error.
      CefString ext("test/ext"),
          code("var Ext;if(!Ext)Ext={};(()=>{Ext.echo=function(a){native function echo();return echo.call(this,a);};"
               "Ext.missing=function(){native function nowhere();return nowhere();};})();");
      // The handler is null because the native bodies come from cef_engine_set_native_function and
      // not from a V8 handler object.
      cef_register_extension(ext.get(), code.get(), nullptr);
    };
    render_.s.on_browser_created = [](cef_render_process_handler_t*, cef_browser_t* browser,
                                      cef_dictionary_value_t*) {
      cef_frame_t* frame = browser->get_main_frame(browser);
      // The agent is read from the page's navigator, so the message proves that the switch set on
      // the command line got as far as script.
      if (cef_v8value_t* ua = EvalIn(frame, "navigator.userAgent")) {
        if (ua->is_string(ua)) {
          CefString name("UserAgent");
          cef_process_message_t* m = cef_process_message_create(name.get());
          // The list is a view of the message's own arguments: what is written to it goes out with
          // m. Sending gives m away, so it is not dropped here.
          cef_list_value_t* args = m->get_argument_list(m);
          cef_string_userfree_t text = ua->get_string_value(ua);
          args->set_string(args, 0, text);
          cef_string_userfree_free(text);
          Drop(args);
          frame->send_process_message(frame, PID_BROWSER, m);
        }
        Drop(ua);
      }
      Drop(frame);
      Drop(browser);
    };
    render_.s.on_process_message_received = [](cef_render_process_handler_t*, cef_browser_t* browser,
                                               cef_frame_t* frame, cef_process_id_t,
                                               cef_process_message_t* message) -> int {
      const std::string name = Text(message->get_name(message));
      int handled = 0;
      // Calls the page's DispatchInteropCallback with the message's two strings and answers with a
      // copy of the message. If the function is absent or does not return a string, no reply is
      // sent and the result is 0.
      if (name == "Run") {
        cef_v8context_t* context = frame->get_v8context(frame);
        context->enter(context);
        cef_v8value_t* global = context->get_global(context);
        CefString key("DispatchInteropCallback");
        // A property the page never defined comes back as an undefined value rather than as a
        // function, so the type is tested before the call.
        cef_v8value_t* fn = global->get_value_bykey(global, key.get());
        if (fn && fn->is_function(fn)) {
          cef_list_value_t* in = message->get_argument_list(message);
          cef_v8value_t* args[2];
          for (int i = 0; i < 2; ++i) {
            cef_string_userfree_t s = in->get_string(in, i);
            // These values are given away to execute_function below, which is why they are never
            // dropped here.
            args[i] = cef_v8value_create_string(s);
            cef_string_userfree_free(s);
          }
          Drop(in);
          // execute_function uses up one reference to the object it is called on. Without this
          // extra one the Drop(global) further down would release a reference already spent.
          global->base.add_ref(&global->base);
          cef_v8value_t* answer = fn->execute_function(fn, global, 2, args);
          if (answer && answer->is_string(answer)) {
            // The copy keeps the name and the first argument, so only slot 1 changes: Run with
            // task and a payload comes back as Run with task and the callback's answer.
            cef_process_message_t* reply = message->copy(message);
            cef_list_value_t* out = reply->get_argument_list(reply);
            cef_string_userfree_t s = answer->get_string_value(answer);
            out->set_string(out, 1, s);
            cef_string_userfree_free(s);
            Drop(out);
            frame->send_process_message(frame, PID_BROWSER, reply);
            handled = 1;
          }
          Drop(answer);
        }
        Drop(fn);
        Drop(global);
        context->exit(context);
        Drop(context);
      } else if (name == "ContentSize") {
        cef_v8value_t* size =
            EvalIn(frame, "[document.documentElement.scrollWidth,document.documentElement.scrollHeight]");
        // A failed evaluation gives null, which ends here with no reply, and Drop accepts that
        // null below.
        if (size && size->is_array(size) && size->get_array_length(size) == 2) {
          cef_v8value_t* w = size->get_value_byindex(size, 0);
          cef_v8value_t* h = size->get_value_byindex(size, 1);
          if (w->is_int(w) && h->is_int(h)) {
            CefString n("ContentSize");
            cef_process_message_t* m = cef_process_message_create(n.get());
            cef_list_value_t* args = m->get_argument_list(m);
            args->set_int(args, 0, w->get_int_value(w));
            args->set_int(args, 1, h->get_int_value(h));
            Drop(args);
            frame->send_process_message(frame, PID_BROWSER, m);
            handled = 1;
          }
          Drop(w);
          Drop(h);
        }
        Drop(size);
      }
      // The three arguments arrived with a reference each. They are released here for any message
      // name, so the branches above must not drop them.
      Drop(message);
      Drop(frame);
      Drop(browser);
      return handled;
    };
  }

  // Adds a reference for the engine; the one from new stays with the test, which gives it up
  // through Release at the end.
  cef_app_t* Get() { return Share(app_); }

  bool process_type_empty = false;
  bool context_ready = false;
  bool webkit_thread_ok = false;

 private:
  template <typename T>
  static TestApp* Me(T* s) {
    return OwnerOf<TestApp>(s);
  }
  Face<cef_app_t> app_;
  Face<cef_browser_process_handler_t> browser_;
  Face<cef_render_process_handler_t> render_;
};

TEST(EngineApp, ShapesTheCommandLineAndServesThePageSide) {
  if (!engine_test::HaveChromium()) GTEST_SKIP() << "no chromium";
  auto* app = new TestApp;
  // The three arguments are treated differently: --some-switch=x must reach Chromium, while the
  // debugging port and the bare page name must not.
  engine_test::Engine engine(app->Get(), {"--remote-debugging-port=9222", "--some-switch=x", "page.html"});
  ASSERT_TRUE(engine.started());
  EXPECT_TRUE(app->process_type_empty);
  EXPECT_TRUE(app->context_ready);
  EXPECT_TRUE(app->webkit_thread_ok);

  // Chromium's own command line: the remote port is gone with security on,
  // the mock keychain became the basic store, the pipe is the only way in.
  std::string cmdline, environ_text;
  ASSERT_TRUE(engine_test::ProcessWith(engine.profile(), &cmdline, &environ_text));
  // The arguments come separated by NUL bytes, which would garble the failure text, so they become
  // spaces. The user agent contains a space of its own and is still found as one piece.
  for (char& c : cmdline)
    if (c == '\0') c = ' ';
  EXPECT_EQ(cmdline.find("remote-debugging-port"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("use-mock-keychain"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("page.html"), std::string::npos) << cmdline;
  for (const char* present : {"--password-store=basic", "--remote-debugging-pipe", "--some-switch=x",
                              "--headless=new", "--user-agent=KLTest/1.0 (engine)"})
    EXPECT_NE(cmdline.find(present), std::string::npos) << present << " in " << cmdline;
  EXPECT_NE(environ_text.find(std::string(browser::cef::engine::kChildSwitchesEnv) + "=[\"--kl-child-flag=7\"]"),
            std::string::npos);
  EXPECT_NE(environ_text.find(browser::cef::engine::kChildCounterEnv), std::string::npos);

  auto* client = new TestClient;
  cef_window_info_t info{};
  info.windowless_rendering_enabled = 1;
  // The zero margin makes the 500x700 box alone decide the scroll size. That size never falls
  // below the viewport, so the box has to be larger than the view for its own numbers to show. The
  // callback also checks that this is the window.
  const std::string url =
      "data:text/html,<body style='margin:0'><div style='width:500px;height:700px'></div>"
      "<script>window.DispatchInteropCallback=function(n,p){return this===window?n+'/'+p+'!':'wrong this'}"
      "</script>";
  CefString u(url);
  Ref<cef_browser_t> browser(
      cef_browser_host_create_browser_sync(&info, client->Get(), u.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(browser);
  // Loading and the page's first message are waited for separately, as nothing here fixes which
  // arrives first.
  ASSERT_TRUE(RunUntil([&] { return client->loads_finished > 0; }));

  // The page side's first word: the user agent, from the page itself.
  ASSERT_TRUE(RunUntil([&] { return !client->messages.empty(); }));
  EXPECT_EQ(client->messages[0], "UserAgent:[KLTest/1.0 (engine)]");

  // The extension's native function is the page-side implementation.
  auto evaluate = [&](const std::string& expression) {
    return engine_test::Evaluate(browser::cef::engine::SessionOf(browser.share()), expression);
  };
  EXPECT_EQ(evaluate("Ext.echo('x')"), "echo:x:true");
  EXPECT_EQ(evaluate("(()=>{try{Ext.missing()}catch(e){return e.message}})()"),
            "native function nowhere is not available");
  // The page tries to overwrite the native function. The attempt may throw or be ignored, so the
  // error is swallowed and only what remains afterwards is checked.
  EXPECT_EQ(evaluate("(()=>{try{__klEngineNative.echo=null}catch(e){}return typeof __klEngineNative.echo})()"),
            "function");

  // A message to the page reaches its callback; the answer comes back.
  cef_frame_t* frame = browser->get_main_frame(browser.get());
  struct Case {
    std::string name, payload, expected;
  };
  // The texts hold what a transport could spoil: quotes and a backslash in the first, UTF-8
  // letters and control characters in the second. The callback joins name and payload with a slash
  // and adds an exclamation mark, so task yields task/ followed by the payload and the mark.
  const Case cases[] = {{"task", "{\"a\":\"b\\\"c\"}", "Run:[task][task/{\"a\":\"b\\\"c\"}!]"},
                        {"\xc3\xa9t\xc3\xa9", "\n\t", "Run:[\xc3\xa9t\xc3\xa9][\xc3\xa9t\xc3\xa9/\n\t!]"}};
  for (const auto& c : cases) {
    // Emptied before sending, so that the wait ends on this reply and index 0 is the one to
    // compare.
    client->messages.clear();
    CefString name("Run"), a(c.name), b(c.payload);
    cef_process_message_t* m = cef_process_message_create(name.get());
    cef_list_value_t* args = m->get_argument_list(m);
    args->set_string(args, 0, a.get());
    args->set_string(args, 1, b.get());
    Drop(args);
    frame->send_process_message(frame, PID_RENDERER, m);
    ASSERT_TRUE(RunUntil([&] { return !client->messages.empty(); })) << c.name;
    EXPECT_EQ(client->messages[0], c.expected);
  }
  // The page's scroll size.
  client->messages.clear();
  CefString content("ContentSize");
  // The new message needs no variable or release, because sending takes it over.
  frame->send_process_message(frame, PID_RENDERER, cef_process_message_create(content.get()));
  ASSERT_TRUE(RunUntil([&] { return !client->messages.empty(); }));
  EXPECT_EQ(client->messages[0], "ContentSize:[500][700]");
  Drop(frame);

  cef_browser_host_t* host = browser->get_host(browser.get());
  // The 1 forces the close, so the page is not asked. Closing is still asynchronous, and the
  // client must stay alive until it has been told.
  host->close_browser(host, 1);
  Drop(host);
  EXPECT_TRUE(RunUntil([&] { return client->before_close > 0; }));
  browser.reset();
  client->Release();
  engine.Stop();
  app->Release();
}

}  // namespace
