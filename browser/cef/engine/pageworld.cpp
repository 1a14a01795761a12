// The engine's page world of a browser (pageui.h) as the browser hears it:
// its reports (the cursor, context menus, closing from script), the
// certificate errors of its requests, and the sessions of its frames of
// other sites, which get the world too. On TID_UI unless said otherwise.

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

#include "browser/cef/engine/browser.h"
#include "browser/cef/engine/certificateerror.h"
#include "browser/cef/engine/contextmenu.h"
#include "browser/cef/engine/cursor.h"
#include "browser/cef/engine/devtools.h"
#include "browser/cef/engine/engine.h"
#include "browser/cef/engine/pipe.h"
#include "core/ui/nativeui.h"

namespace browser::cef::engine {

void BrowserImpl::HandleReport(const std::string& frame_id, std::string_view payload) {
  const pageui::Report report = pageui::ParseReport(payload);
  switch (report.kind) {
    case pageui::Report::kCursor:
      if (!cursor_order_.IsStale(report)) ShowCursor(report);
      break;
    case pageui::Report::kContextMenu: {
      FrameImpl* frame = FindFrame(frame_id);
      // A frame that cannot place itself in the view was pressed where the
      // view was.
      if (report.in_view) RunContextMenu(frame, report.x, report.y);
      else RunContextMenu(frame, last_press_.x, last_press_.y);
      break;
    }
    case pageui::Report::kClose:
      // A page no script opened closes when its script asks, as the
      // browser's settings allow.
      if (page_settings_.close_windows && IsMainFrame(frame_id)) Close(false);
      break;
    case pageui::Report::kNone:
      break;
  }
}

void BrowserImpl::ShowCursor(const pageui::Report& report) {
  const pageui::Cursor& named = pageui::CursorOf(report.cursor);
  Bitmap image;
  const bool custom = !report.image.empty() && DecodeImage(report.image, &image);
  cef_cursor_info_t info{};
  if (custom) info = {{report.hot_x, report.hot_y}, 1.0f, image.bgra.data(), {image.width, image.height}};
  Ref<cef_display_handler_t> display = Display();
  if (display && display->on_cursor_change &&
      display->on_cursor_change(display.get(), ShareBrowser(), nullptr, custom ? CT_CUSTOM : named.type,
                                custom ? &info : nullptr))
    return;
  if (cursor_change_disabled_) return;
  void* window = WindowHandle();
  if (!window || !GTK_IS_WIDGET(window)) return;
  if (custom && SetImageCursor(window, report.image, report.hot_x, report.hot_y)) return;
  NativeWindow_SetCursor(window, NativeWindow_TranslateCursorString(named.native));
}

void BrowserImpl::RunContextMenu(FrameImpl* frame, int x, int y) {
  Ref<cef_context_menu_handler_t> handler = ContextMenu();
  if (!handler) return;
  if (!frame) {
    std::string main;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      main = main_frame_id_;
    }
    frame = FindFrame(main);
  }
  Ref<cef_menu_model_t> model = NewMenuModel();
  Ref<cef_context_menu_params_t> params = NewContextMenuParams(x, y);
  Ref<cef_frame_t> held(ShareFrame(frame));
  if (handler->on_before_context_menu)
    handler->on_before_context_menu(handler.get(), ShareBrowser(), held.share(), params.share(), model.share());
  // What the menu's end tells the handler, once.
  AddRef();
  auto command = [this, handler, held, params](int id) {
    if (handler->on_context_menu_command)
      handler->on_context_menu_command(handler.get(), ShareBrowser(), held.share(), params.share(), id, EVENTFLAG_NONE);
  };
  auto dismissed = std::make_shared<std::function<void()>>([this, handler, held] {
    if (handler->on_context_menu_dismissed)
      handler->on_context_menu_dismissed(handler.get(), ShareBrowser(), held.share());
    Release();
  });
  Ref<cef_run_context_menu_callback_t> callback = NewRunContextMenuCallback(
      [command, dismissed](int id) {
        command(id);
        (*dismissed)();
      },
      [dismissed] { (*dismissed)(); });
  if (handler->run_context_menu &&
      handler->run_context_menu(handler.get(), ShareBrowser(), held.share(), params.share(), model.share(),
                                callback.share()))
    return;  // the handler shows the menu, or has refused it
  // The engine's own menu, with what the handler put into the model; the
  // callback stands for its end.
  if (!ShowMenu(WindowHandle(), ItemsOf(model.share()),
                [callback](int id) { callback->cont(callback.get(), id, EVENTFLAG_NONE); },
                [callback] { callback->cancel(callback.get()); }))
    callback->cancel(callback.get());
}

void BrowserImpl::HandleCertificateError(const std::string& session, void* p) {
  const int64_t event = GetInt(p, "eventId", -1);
  // Answered on the session that asked: the page's, or one of its frames'.
  AskAboutCertificate(Request(), ShareBrowser(), ErrorFromText(GetString(p, "errorType")), GetString(p, "requestURL"),
                      [session, event](bool go_on) {
                        if (Engine* engine = Current())
                          engine->pipe.Send(session, "Security.handleCertificateError",
                                            "{\"eventId\":" + std::to_string(event) + ",\"action\":" +
                                                (go_on ? "\"continue\"" : "\"cancel\"") + "}");
                      });
}

// ---- Frames of other sites (on TID_IO).

void BrowserImpl::PrepareFrameSession(const std::string& child) {
  Engine* engine = Current();
  if (!engine) return;
  {
    std::lock_guard<std::mutex> lock(engine->mutex);
    if (!engine->frame_sessions.emplace(child, this).second) return;
  }
  AddRef();  // the engine's map holds it
  // In order, before the frame runs: the world, its binding, the scripts.
  engine->pipe.Send(child, "Page.enable", "");
  engine->pipe.Send(child, "Runtime.enable", "");
  engine->pipe.Send(child, "Security.enable", "");
  engine->pipe.Send(child, "Security.setOverrideCertificateErrors", "{\"override\":true}");
  engine->pipe.Send(child, "Runtime.addBinding", "{\"name\":" + JsonQuote(pageui::kBinding) +
                                                     ",\"executionContextName\":" + JsonQuote(pageui::kWorld) + "}");
  engine->pipe.Send(child, "Page.addScriptToEvaluateOnNewDocument",
                    "{\"source\":" + JsonQuote(pageui::WorldScript(page_settings_)) + ",\"worldName\":" +
                        JsonQuote(pageui::kWorld) + "}");
  engine->pipe.Send(child, "Page.addScriptToEvaluateOnNewDocument",
                    "{\"source\":" + JsonQuote(pageui::PageScript(page_settings_)) + "}");
  engine->pipe.Send(child, "Target.setAutoAttach", ChildAutoAttach());
  engine->pipe.Send(child, "Runtime.runIfWaitingForDebugger", "");
}

std::string BrowserImpl::ChildAutoAttach() {
  // Every kind of child: one left out would wait unattached for a decision
  // Chromium never takes (workers do).
  return "{\"autoAttach\":true,\"waitForDebuggerOnStart\":true,\"flatten\":true}";
}

void ForgetFrameSession(Engine& engine, const std::string& child) {
  BrowserImpl* browser = nullptr;
  {
    std::lock_guard<std::mutex> lock(engine.mutex);
    auto it = engine.frame_sessions.find(child);
    if (it == engine.frame_sessions.end()) return;
    browser = it->second;
    engine.frame_sessions.erase(it);
  }
  browser->Release();
}

}  // namespace browser::cef::engine
