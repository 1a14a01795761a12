// Developer tools of a windowless page: Chromium opens its front end on the
// page's target (Target.openDevTools) as a page target of its own, which
// the engine shows in a window of its own like a popup. Developer builds
// only: the tools reach into every page of the program.

#include <gtk/gtk.h>

#include <atomic>
#include <string>

#include "browser/cef/engine/browser.h"
#include "browser/cef/engine/devtools.h"
#include "browser/cef/engine/engine.h"
#include "core/developerbuild.h"
#include "core/log.h"

namespace browser::cef::engine {
namespace {

// Size of the tools window, used for each dimension the caller leaves at zero or below.
constexpr int kToolsWidth = 1000;
constexpr int kToolsHeight = 700;

// Shared by all browsers, so the refusal is logged once per process and not at each attempt.
std::atomic<bool> g_refusal_logged{false};

// Selects the node of a backend id in the front end's element tree, once
// the front end is connected to the page.
std::string RevealScript(int64_t backend_node_id) {
  // Polls up to 400 times, 25 ms apart, so it gives up after about ten seconds. The text ends in
  // an open call that the id completes: for node 42 the script ends in "})(42)".
  return R"JS((async (id) => {
  const [Common, SDK] = await Promise.all([import('./core/common/common.js'), import('./core/sdk/sdk.js')]);
  for (let i = 0; i < 400; ++i) {
    const target = SDK.TargetManager.TargetManager.instance().primaryPageTarget();
    if (target && target.model(SDK.DOMModel.DOMModel)) {
      await Common.Revealer.reveal(new SDK.DOMModel.DeferredDOMNode(target, id));
      return 'revealed';
    }
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  return 'not connected';
})()JS" + std::to_string(backend_node_id) + ")";
}

}  // namespace

// Opens the tools in a fixed order: create the target, attach a session to it, build a browser and
// its window, bind the two, tell the client, then show the window. A tools browser returns at
// once, so tools are not opened on tools. If they are already open, their window is shown again
// and only the reveal is repeated.
void BrowserImpl::ShowDevTools(const cef_window_info_t* info, Ref<cef_client_t> client, const cef_point_t* inspect_at) {
  if (kind_ == Kind::kDevTools) return;
  if (!DeveloperBuild_Enabled()) {
    if (!g_refusal_logged.exchange(true))
      core::LogWarning("Chromium engine: developer tools are for developer builds only");
    return;
  }
  Engine* engine = Current();
  if (!engine || !IsUiThread() || closed_) return;
  if (HasDevTools()) {
    devtools_->ShowPopupWindow();
    if (inspect_at) RevealInDevTools(inspect_at->x, inspect_at->y);
    return;
  }
  // devtools_ may still hold a browser that is closed or closing; its reference is dropped here
  // before a new one takes the place.
  CloseDevTools();
  MessagePtr opened = engine->pipe.Call("", "Target.openDevTools", "{\"targetId\":" + JsonQuote(target_) + "}");
  const std::string target = opened->error.empty() ? GetString(opened->result, "targetId") : std::string();
  if (target.empty()) {
    core::LogError("Chromium engine: no developer tools (%s)", opened->error.c_str());
    return;
  }
  // Front ends are not attached on their own: the engine attaches to it.
  MessagePtr attached =
      engine->pipe.Call("", "Target.attachToTarget", "{\"targetId\":" + JsonQuote(target) + ",\"flatten\":true}");
  const std::string session = attached->error.empty() ? GetString(attached->result, "sessionId") : std::string();
  if (session.empty()) {
    core::LogError("Chromium engine: the developer tools were not attached (%s)", attached->error.c_str());
    // No browser object owns the new target yet, so it is closed here; otherwise the front end
    // would stay open without a window.
    engine->pipe.Send("", "Target.closeTarget", "{\"targetId\":" + JsonQuote(target) + "}");
    return;
  }
  cef_window_info_t window{};
  if (info) window = *info;
  const std::string title = info ? ToUtf8(&info->window_name) : std::string();
  cef_browser_settings_t settings{};
  settings.size = sizeof settings;
  auto* tools = new BrowserImpl(client, &window, &settings, Kind::kDevTools);
  cef_popup_features_t size{};
  // Each dimension falls back by itself: bounds of 0 by 500 give a window of 1000 by 500.
  size.width = window.bounds.width > 0 ? window.bounds.width : kToolsWidth;
  size.height = window.bounds.height > 0 ? window.bounds.height : kToolsHeight;
  size.widthSet = size.heightSet = 1;
  tools->OpenPopupWindow(size, nullptr);
  if (void* handle = tools->WindowHandle(); handle && GTK_IS_WINDOW(handle) && !title.empty())
    gtk_window_set_title(GTK_WINDOW(handle), title.c_str());
  tools->Attach(target, session);
  // The client hears of the browser after it has its session and before its window is shown.
  Ref<cef_life_span_handler_t> life = tools->LifeSpan();
  if (life && life->on_after_created) life->on_after_created(life.get(), tools->ShareBrowser());
  tools->ShowPopupWindow();
  devtools_ = tools;  // the reference of new
  core::LogInfo("Chromium engine: developer tools opened for %s", target_.c_str());
  if (inspect_at) RevealInDevTools(inspect_at->x, inspect_at->y);
}

void BrowserImpl::CloseDevTools() {
  // The member is cleared before Close runs, so a nested call finds null and cannot release the
  // same reference twice.
  BrowserImpl* tools = std::exchange(devtools_, nullptr);
  if (!tools) return;
  tools->Close(true);
  tools->Release();
}

bool BrowserImpl::HasDevTools() {
  if (!devtools_) return false;
  // The lock is the tools browser's own, because the two flags read belong to that browser and not
  // to this one.
  std::lock_guard<std::mutex> lock(devtools_->mutex_);
  return !devtools_->closed_ && !devtools_->closing_;
}

// Goes from a point to a tree node in three steps, each sent from the reply to the one before: the
// element's object id, its backend node id, then the reveal script on the tools session. Replies
// arrive on TID_IO, where waiting is not allowed, hence Send and not Call.
void BrowserImpl::RevealInDevTools(int x, int y) {
  Engine* engine = Current();
  if (!engine || !devtools_) return;
  // Both session ids are copied as strings, so the callbacks do not depend on this browser or the
  // tools still existing.
  const std::string page = session();
  const std::string tools = devtools_->session();
  engine->pipe.Send(page, "Runtime.evaluate",
                    "{\"expression\":\"document.elementFromPoint(" + std::to_string(x) + "," + std::to_string(y) +
                        ")\"}",
                    [page, tools](MessagePtr element) {
                      const std::string object = GetString(element->result, "result.objectId");
                      Engine* e = Current();
                      // A point with no element evaluates to null, which has no object id, and the
                      // chain ends there. The engine is looked up again because it may have
                      // stopped in the meantime.
                      if (object.empty() || !e) return;
                      e->pipe.Send(page, "DOM.describeNode", "{\"objectId\":" + JsonQuote(object) + "}",
                                   [tools](MessagePtr node) {
                                     const int64_t id = GetInt(node->result, "node.backendNodeId", 0);
                                     Engine* e = Current();
                                     if (!id || !e) return;
                                     // awaitPromise delays the reply until the script's polling
                                     // has ended, and returnByValue brings back its text instead
                                     // of an object handle.
                                     e->pipe.Send(tools, "Runtime.evaluate",
                                                  "{\"expression\":" + JsonQuote(RevealScript(id)) +
                                                      ",\"awaitPromise\":true,\"returnByValue\":true}",
                                                  [](MessagePtr revealed) {
                                                    const std::string how = GetString(revealed->result, "result.value");
                                                    if (how != "revealed")
                                                      core::LogDebug("Chromium engine: the element to inspect was not "
                                                                     "shown (%s%s)",
                                                                     how.c_str(), revealed->error.c_str());
                                                  });
                                   });
                    });
}

}  // namespace browser::cef::engine
