// Windowless browsers over Chromium page targets: creation and set-up of a
// page, the browser, host and frame calls, the client's callbacks from the
// page's DevTools events, off-screen frames, input, popups and closing.

#include <atomic>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "browser/cef/engine/browser.h"
#include "browser/cef/engine/cef.h"
#include "browser/cef/engine/devtools.h"
#include "browser/cef/engine/engine.h"
#include "browser/cef/engine/fetch.h"
#include "browser/cef/engine/input.h"
#include "browser/cef/engine/values.h"
#include "core/dictionary.h"
#include "core/log.h"

namespace browser::cef::engine {

namespace {

// Browser ids start at 1, so 0 is not a browser's id. is_same compares these ids, which works
// because each BrowserImpl takes the next number once, in its constructor. The counter is atomic,
// so taking a number needs no lock.
std::atomic<int> g_next_browser{1};
// Shared by the frames of all browsers, while EnsureFrame holds only its own browser's mutex_, so
// the counter has to be atomic for two browsers not to hand out the same identifier.
std::atomic<int64_t> g_next_frame{1};

// Asks the client for one of its handlers. The getter's result carries a reference, which the
// returned Ref takes over. A null client, an unset getter or a null answer all end as an empty
// Ref, so callers test the handler first and then the callback they want, which may be unset too.
template <typename T, typename F>
Ref<T> Get(const Ref<cef_client_t>& client, F getter) {
  if (!client || !(client.get()->*getter)) return {};
  return Ref<T>((client.get()->*getter)(client.get()));
}

// Maps the status text of Target.targetCrashed. A text not listed here, including the "abnormal"
// that OnPipeClosed passes, ends as TS_ABNORMAL_TERMINATION.
cef_termination_status_t StatusOf(std::string_view status) {
  if (status == "killed") return TS_PROCESS_WAS_KILLED;
  if (status == "crashed") return TS_PROCESS_CRASHED;
  if (status == "oom") return TS_PROCESS_OOM;
  return TS_ABNORMAL_TERMINATION;
}

// "width=300", "left=5"... of Page.windowOpen into popup features.
cef_popup_features_t FeaturesOf(const WindowOpen& open) {
  // Zeroed, so the Set flags say "not given" until a feature names the value. The bars start
  // visible and are hidden by an explicit "no" or "0". For example "width=300" and "menubar=no"
  // give width 300 with widthSet 1, heightSet 0, the menu bar hidden and the other bars shown.
  cef_popup_features_t f{};
  f.menuBarVisible = f.statusBarVisible = f.toolBarVisible = f.scrollbarsVisible = 1;
  for (const auto& feature : open.features) {
    const size_t eq = feature.find('=');
    // Without a '=' eq is npos, so the whole text is the name and the value is empty. A bare
    // "toolbar" therefore leaves the tool bar visible, and a bare "width" sets widthSet with width
    // 0, which OpenPopupWindow passes over because it wants a positive number.
    const std::string name = feature.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : feature.substr(eq + 1);
    const int number = std::atoi(value.c_str());
    if (name == "left" || name == "screenx") {
      f.x = number;
      f.xSet = 1;
    } else if (name == "top" || name == "screeny") {
      f.y = number;
      f.ySet = 1;
    } else if (name == "width" || name == "innerwidth") {
      f.width = number;
      f.widthSet = 1;
    } else if (name == "height" || name == "innerheight") {
      f.height = number;
      f.heightSet = 1;
    } else if (name == "menubar") {
      f.menuBarVisible = value != "no" && value != "0";
    } else if (name == "status") {
      f.statusBarVisible = value != "no" && value != "0";
    } else if (name == "toolbar") {
      f.toolBarVisible = value != "no" && value != "0";
    } else if (name == "scrollbars") {
      f.scrollbarsVisible = value != "no" && value != "0";
    }
  }
  return f;
}

// The text of Runtime.consoleAPICalled's arguments.
std::string ConsoleText(void* params) {
  // Each argument contributes the first of its value, description and type that is not empty,
  // joined by single spaces. A string "a" followed by a plain object gives "a Object": the object
  // has no string value, but it has a description. Missing arguments give an empty text.
  std::string text;
  void* args = nullptr;
  if (!Dictionary_GetListByKey(params, "args", &args)) return text;
  const int n = Dictionary_ItemGetCount(args);
  for (int i = 0; i < n; ++i) {
    const std::string index = "[" + std::to_string(i) + "]";
    std::string part = GetString(args, (index + ".value").c_str());
    if (part.empty()) part = GetString(args, (index + ".description").c_str());
    if (part.empty()) part = GetString(args, (index + ".type").c_str());
    if (!text.empty()) text += ' ';
    text += part;
  }
  return text;
}

}  // namespace

// ---- Construction.

BrowserImpl::BrowserImpl(Ref<cef_client_t> client, const cef_window_info_t* info,
                         const cef_browser_settings_t* settings, Kind kind)
    : client_(std::move(client)), kind_(kind), popup_(kind != Kind::kPage), id_(g_next_browser++) {
  if (info) {
    window_info_ = *info;
    // Copying the structure copies only the pointer to the title's characters, which stay the
    // caller's. Cleared here, the kept copy cannot point at memory the caller has since freed.
    window_info_.window_name = {};
  }
  if (settings) {
    // The caller's size field limits the copy: a shorter structure fills just its own part and the
    // rest of settings_ keeps its defaults, while a longer one is cut to the size known here. A
    // size of 0 is read as the full structure.
    std::memcpy(&settings_, settings, std::min(sizeof settings_, settings->size ? settings->size : sizeof settings_));
    // Strings stay the caller's; the browser keeps none of them.
    for (cef_string_t* s : {&settings_.standard_font_family, &settings_.fixed_font_family,
                            &settings_.serif_font_family, &settings_.sans_serif_font_family,
                            &settings_.default_encoding, &settings_.accept_language_list})
      *s = {};
    // Zero or a negative rate means not set and leaves the default of frame_rate_. Higher rates
    // stop at 60, so 30 stays 30 and 120 becomes 60.
    if (settings_.windowless_frame_rate > 0) frame_rate_ = std::min(60, settings_.windowless_frame_rate);
  }
  std::string not_applied;
  // Worked out once, after the strings above have been cleared. Attach builds the page scripts
  // from the result and OnPipeEvent the worker script. A developer tools browser gets none of
  // those scripts, so it logs nothing about settings that do not apply.
  page_settings_ = pageui::SettingsOf(settings_, &not_applied);
  if (!not_applied.empty() && kind_ != Kind::kDevTools) core::LogWarning("Chromium engine: %s", not_applied.c_str());
  InitFaces();
}

BrowserImpl::~BrowserImpl() {
  // The opener and the developer tools browser are held by plain pointers with a counted reference
  // each, so both have to be given back by hand.
  if (opener_) opener_->Release();
  if (devtools_) devtools_->Release();
}

bool BrowserImpl::IsOurs(cef_frame_t* s) {
  // Tells frames made by EnsureFrame from other cef_frame_t objects. The null, size and callback
  // tests come first because owner is a field of Face, not of cef_frame_t: reading it from a
  // foreign structure would go past that structure's end.
  return s && s->base.size == sizeof(cef_frame_t) && s->get_v8context && s->is_main &&
         reinterpret_cast<Face<cef_frame_t>*>(s)->owner != nullptr;
}

// A frame has no count of its own: its reference is taken on the browser, which owns the
// FrameImpl. A frame pointer held by a client therefore keeps the whole browser alive. Null passes
// through as null, so the result of FindFrame can be handed in unchecked.
cef_frame_t* BrowserImpl::ShareFrame(FrameImpl* frame) {
  if (!frame) return nullptr;
  AddRef();
  return &frame->face.s;
}

cef_frame_t* BrowserImpl::ShareMainFrame() {
  std::string id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Until a main frame id is known the target's id serves, since a page's main frame carries it.
    // Both are empty before Attach, and the result is then null. The id is copied out in its own
    // scope because EnsureFrame locks mutex_ itself, and the mutex is not recursive.
    id = main_frame_id_.empty() ? target_ : main_frame_id_;
  }
  if (id.empty()) return nullptr;
  return ShareFrame(EnsureFrame(id, ""));
}

// The pointer returned is used after the lock is gone. That works because detaching or closing
// marks a frame invalid and leaves its entry in frames_; code that erased entries would leave such
// pointers dangling.
FrameImpl* BrowserImpl::FindFrame(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = frames_.find(id);
  return it == frames_.end() ? nullptr : it->second.get();
}

FrameImpl* BrowserImpl::FrameByIdentifier(int64_t identifier) {
  std::lock_guard<std::mutex> lock(mutex_);
  // frames_ is keyed by the DevTools text id, so a numeric identifier needs a walk over the map.
  // Detached frames are found as well; is_valid tells them apart.
  for (auto& [id, frame] : frames_)
    if (frame->identifier == identifier) return frame.get();
  return nullptr;
}

FrameTarget BrowserImpl::TargetOf(FrameImpl* frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A copy taken in one go under the lock, because TrackContext changes context_id on TID_IO. A
  // context id of 0 means that no script context is known for the frame. A null frame yields the
  // session with an empty frame id.
  return {session_, frame ? frame->id : std::string(), frame ? frame->context_id : 0,
          frame && frame->parent_id.empty()};
}

void BrowserImpl::SetOpener(BrowserImpl* opener) {
  // The new opener gains its reference before the old one loses its own. Setting the same opener
  // again thus cannot drop its last reference in between.
  if (opener) opener->AddRef();
  if (opener_) opener_->Release();
  opener_ = opener;
}

// Finds the frame or makes it with its table of calls. Either event thread may be the first to
// name a frame, TID_IO through TrackContext and TrackNavigation or TID_UI through HandleEvent, so
// the lookup and the insertion happen under one lock and a given id yields one FrameImpl.
FrameImpl* BrowserImpl::EnsureFrame(const std::string& id, const std::string& parent) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& slot = frames_[id];
  if (!slot) {
    slot = std::make_unique<FrameImpl>();
    FrameImpl* f = slot.get();
    f->browser = this;
    f->id = id;
    f->identifier = g_next_frame++;
    // The browser is given as the owner of the frame's face, so add_ref and release on a frame
    // count on the browser, in step with ShareFrame.
    InitFace(f->face, this);
    auto& s = f->face.s;
    s.is_valid = [](cef_frame_t* self) -> int {
      FrameImpl* fr = From(self);
      std::lock_guard<std::mutex> l(fr->browser->mutex_);
      return fr->valid && !fr->browser->closed_ ? 1 : 0;
    };
    s.undo = [](cef_frame_t* self) { From(self)->browser->EditCommand(From(self), "undo"); };
    s.redo = [](cef_frame_t* self) { From(self)->browser->EditCommand(From(self), "redo"); };
    s.cut = [](cef_frame_t* self) { From(self)->browser->EditCommand(From(self), "cut"); };
    s.copy = [](cef_frame_t* self) { From(self)->browser->EditCommand(From(self), "copy"); };
    s.paste = [](cef_frame_t* self) { From(self)->browser->EditCommand(From(self), "paste"); };
    s.del = [](cef_frame_t* self) { From(self)->browser->EditCommand(From(self), "delete"); };
    s.select_all = [](cef_frame_t* self) { From(self)->browser->EditCommand(From(self), "selectAll"); };
    // The request arrives with a reference that held gives back on each way out. The frame id sent
    // along makes the navigation happen in this frame instead of the main one.
    s.load_request = [](cef_frame_t* self, cef_request_t* request) {
      Ref<cef_request_t> held(request);
      if (!held) return;
      const std::string url = TakeUserFree(held->get_url(held.get()));
      core::LogDebug("Chromium engine: load_request loads the URL only (%s)", url.c_str());
      FrameImpl* fr = From(self);
      fr->browser->Send("Page.navigate", "{\"url\":" + JsonQuote(url) + ",\"frameId\":" + JsonQuote(fr->id) + "}");
    };
    s.load_url = [](cef_frame_t* self, const cef_string_t* url) {
      FrameImpl* fr = From(self);
      fr->browser->Send("Page.navigate",
                        "{\"url\":" + JsonQuote(ToUtf8(url)) + ",\"frameId\":" + JsonQuote(fr->id) + "}");
    };
    // The code runs through Runtime.evaluate in the frame's own context and the result is not
    // waited for. The start line argument is not used.
    s.execute_java_script = [](cef_frame_t* self, const cef_string_t* code, const cef_string_t* url, int) {
      FrameImpl* fr = From(self);
      FrameTarget t = fr->browser->TargetOf(fr);
      std::string expression = ToUtf8(code);
      const std::string source = ToUtf8(url);
      // The line break matters: if the code ends in a line comment, a marker on the same line
      // would be swallowed by it. The marker makes errors and console messages name the given
      // address.
      if (!source.empty()) expression += "\n//# sourceURL=" + source;
      std::string params = "{\"expression\":" + JsonQuote(expression);
      // Id 0 stands for no known context. The parameter is then left out and Runtime.evaluate
      // chooses the session's default context.
      if (t.context_id) params += ",\"contextId\":" + std::to_string(t.context_id);
      params += "}";
      fr->browser->Send("Runtime.evaluate", params);
    };
    s.is_main = [](cef_frame_t* self) -> int {
      FrameImpl* fr = From(self);
      std::lock_guard<std::mutex> l(fr->browser->mutex_);
      return fr->parent_id.empty() ? 1 : 0;
    };
    // Focus is not followed frame by frame. The main frame counts as the focused one, in agreement
    // with get_focused_frame, which returns the main frame.
    s.is_focused = [](cef_frame_t* self) -> int {
      FrameImpl* fr = From(self);
      std::lock_guard<std::mutex> l(fr->browser->mutex_);
      return fr->parent_id.empty() ? 1 : 0;
    };
    s.get_name = [](cef_frame_t* self) -> cef_string_userfree_t {
      FrameImpl* fr = From(self);
      std::lock_guard<std::mutex> l(fr->browser->mutex_);
      return UserFree(fr->name);
    };
    s.get_identifier = [](cef_frame_t* self) -> int64_t { return From(self)->identifier; };
    // The parent's id is copied in an inner scope so that mutex_ is free again when FindFrame
    // takes it. The main frame has no parent and returns null, as does a frame whose parent is not
    // in the map.
    s.get_parent = [](cef_frame_t* self) -> cef_frame_t* {
      FrameImpl* fr = From(self);
      std::string parent;
      {
        std::lock_guard<std::mutex> l(fr->browser->mutex_);
        parent = fr->parent_id;
      }
      return parent.empty() ? nullptr : fr->browser->ShareFrame(fr->browser->FindFrame(parent));
    };
    s.get_url = [](cef_frame_t* self) -> cef_string_userfree_t {
      FrameImpl* fr = From(self);
      std::lock_guard<std::mutex> l(fr->browser->mutex_);
      return UserFree(fr->url);
    };
    s.get_browser = [](cef_frame_t* self) -> cef_browser_t* { return From(self)->browser->ShareBrowser(); };
    s.get_v8context = [](cef_frame_t* self) -> cef_v8context_t* {
      return NewV8Context(From(self)->browser->ShareFrame(From(self)));
    };
    s.create_urlrequest = [](cef_frame_t* self, cef_request_t* request,
                             cef_urlrequest_client_t* client) -> cef_urlrequest_t* {
      return CreateFrameUrlRequest(self, request, client);
    };
    // Both "processes" live in this one: a message for PID_RENDERER is posted to the engine's
    // renderer thread and its render handler, one for PID_BROWSER to TID_UI and the client. The
    // handler is told the opposite id as the sender. Without a handler or its callback the message
    // is dropped and its reference released.
    s.send_process_message = [](cef_frame_t* self, cef_process_id_t target, cef_process_message_t* message) {
      Ref<cef_process_message_t> held(message);
      if (!held) return;
      MarkSent(held.get());
      FrameImpl* fr = From(self);
      BrowserImpl* b = fr->browser;
      Engine* engine = Current();
      if (!engine) return;
      // The task holds browser, frame and message through shared pointers, so copies of the task
      // share one reference to each. When it runs, share() makes a fresh reference for each
      // argument, because the callback takes over what it is given.
      auto browser = std::make_shared<Ref<cef_browser_t>>(b->ShareBrowser());
      auto frame = std::make_shared<Ref<cef_frame_t>>(b->ShareFrame(fr));
      auto msg = std::make_shared<Ref<cef_process_message_t>>(std::move(held));
      if (target == PID_RENDERER) {
        Ref<cef_render_process_handler_t> handler = engine->render_handler;
        if (!handler || !handler->on_process_message_received) return;
        engine->renderer.Post([handler, browser, frame, msg] {
          handler->on_process_message_received(handler.get(), browser->share(), frame->share(), PID_BROWSER,
                                               msg->share());
        });
      } else {
        Ref<cef_client_t> client = b->client();
        if (!client || !client->on_process_message_received) return;
        PostUi([client, browser, frame, msg] {
          client->on_process_message_received(client.get(), browser->share(), frame->share(), PID_RENDERER,
                                              msg->share());
        });
      }
    };
  }
  // An empty parent means "not told", not "no parent". After Page.frameAttached has named the
  // parent, a later EnsureFrame(id, "") from TrackContext must not clear it, or the child would
  // pass for a main frame.
  if (!parent.empty()) slot->parent_id = parent;
  return slot.get();
}

// Fills the tables of the browser and host objects that clients call through. The lambdas capture
// nothing, since a plain C function pointer has no room for it, and find their browser again from
// self with From. State shared with the event threads is read under mutex_.
void BrowserImpl::InitFaces() {
  InitFace(browser_, this);
  auto& b = browser_.s;
  b.is_valid = [](cef_browser_t* self) -> int {
    BrowserImpl* me = From(self);
    std::lock_guard<std::mutex> l(me->mutex_);
    return me->closed_ ? 0 : 1;
  };
  b.get_host = [](cef_browser_t* self) -> cef_browser_host_t* { return From(self)->ShareHost(); };
  // Answered from a stored flag, so the caller does not wait for the page. HandleEvent refreshes
  // both history flags from Page.getNavigationHistory when the main frame stops loading.
  b.can_go_back = [](cef_browser_t* self) -> int {
    BrowserImpl* me = From(self);
    std::lock_guard<std::mutex> l(me->mutex_);
    return me->can_go_back_ ? 1 : 0;
  };
  // history.back() does nothing at the start of the history, so no check of can_go_back_ is needed
  // first.
  b.go_back = [](cef_browser_t* self) { From(self)->Send("Runtime.evaluate", "{\"expression\":\"history.back()\"}"); };
  b.can_go_forward = [](cef_browser_t* self) -> int {
    BrowserImpl* me = From(self);
    std::lock_guard<std::mutex> l(me->mutex_);
    return me->can_go_forward_ ? 1 : 0;
  };
  b.go_forward = [](cef_browser_t* self) {
    From(self)->Send("Runtime.evaluate", "{\"expression\":\"history.forward()\"}");
  };
  b.is_loading = [](cef_browser_t* self) -> int {
    BrowserImpl* me = From(self);
    std::lock_guard<std::mutex> l(me->mutex_);
    return me->loading_ ? 1 : 0;
  };
  b.reload = [](cef_browser_t* self) { From(self)->Send("Page.reload"); };
  b.reload_ignore_cache = [](cef_browser_t* self) { From(self)->Send("Page.reload", "{\"ignoreCache\":true}"); };
  b.stop_load = [](cef_browser_t* self) { From(self)->Send("Page.stopLoading"); };
  b.get_identifier = [](cef_browser_t* self) -> int { return From(self)->id_; };
  // The other browser comes with a reference that the local Ref releases. Its size and getter are
  // checked before the call because it may come from elsewhere. Equal ids mean the same browser,
  // since ids are not reused.
  b.is_same = [](cef_browser_t* self, cef_browser_t* that) -> int {
    Ref<cef_browser_t> other(that);
    return other && other->base.size == sizeof(cef_browser_t) && other->get_identifier &&
                   other->get_identifier(other.get()) == From(self)->id_
               ? 1
               : 0;
  };
  b.is_popup = [](cef_browser_t* self) -> int { return From(self)->popup_ ? 1 : 0; };
  b.has_document = [](cef_browser_t* self) -> int {
    BrowserImpl* me = From(self);
    std::lock_guard<std::mutex> l(me->mutex_);
    return me->has_document_ ? 1 : 0;
  };
  b.get_main_frame = [](cef_browser_t* self) -> cef_frame_t* { return From(self)->ShareMainFrame(); };
  b.get_focused_frame = [](cef_browser_t* self) -> cef_frame_t* { return From(self)->ShareMainFrame(); };
  b.get_frame_byident = [](cef_browser_t* self, int64_t identifier) -> cef_frame_t* {
    return From(self)->ShareFrame(From(self)->FrameByIdentifier(identifier));
  };
  b.get_frame_count = [](cef_browser_t* self) -> size_t {
    BrowserImpl* me = From(self);
    std::lock_guard<std::mutex> l(me->mutex_);
    size_t n = 0;
    // Detached frames stay in frames_, so the size of the map would count too many. valid adds 1
    // or 0: with three entries, one of them detached, the result is 2.
    for (auto& [id, frame] : me->frames_) n += frame->valid;
    return n;
  };

  InitFace(host_, this);
  auto& h = host_.s;
  h.get_browser = [](cef_browser_host_t* self) -> cef_browser_t* { return From(self)->ShareBrowser(); };
  h.close_browser = [](cef_browser_host_t* self, int force) { From(self)->Close(force != 0); };
  // The answer is 0 because the page has merely been asked to close at this point. The end comes
  // later, when the target's events lead to OnClosed.
  h.try_close_browser = [](cef_browser_host_t* self) -> int {
    From(self)->Close(false);
    return 0;
  };
  h.set_focus = [](cef_browser_host_t* self, int focus) {
    BrowserImpl* me = From(self);
    me->focused_ = focus != 0;
    me->Send("Emulation.setFocusEmulationEnabled", focus ? "{\"enabled\":true}" : "{\"enabled\":false}");
  };
  h.get_window_handle = [](cef_browser_host_t* self) -> cef_window_handle_t { return From(self)->WindowHandle(); };
  h.get_opener_window_handle = [](cef_browser_host_t* self) -> cef_window_handle_t {
    BrowserImpl* opener = From(self)->opener_;
    if (!opener) return nullptr;
    return opener->window_info_.view ? opener->window_info_.view : opener->window_info_.parent_view;
  };
  h.has_view = [](cef_browser_host_t*) -> int { return 0; };
  h.get_client = [](cef_browser_host_t* self) -> cef_client_t* { return From(self)->client_.share(); };
  // There is no request context object to give, so callers must be ready for null.
  h.get_request_context = [](cef_browser_host_t*) -> cef_request_context_t* { return nullptr; };
  h.get_zoom_level = [](cef_browser_host_t* self) -> double { return From(self)->zoom_; };
  // Level 0 sends a factor of 1.000000, level 2 sends 1.440000 and level -1 sends 0.833333. zoom_
  // keeps the level itself, which get_zoom_level returns without asking the page.
  h.set_zoom_level = [](cef_browser_host_t* self, double level) {
    BrowserImpl* me = From(self);
    me->zoom_ = level;
    // Chromium's zoom levels are steps of 20 % (1.2 to the level).
    me->Send("Emulation.setPageScaleFactor", "{\"pageScaleFactor\":" + std::to_string(std::pow(1.2, level)) + "}");
  };
  h.show_dev_tools = [](cef_browser_host_t* self, const cef_window_info_t* info, cef_client_t* client,
                        const cef_browser_settings_t*, const cef_point_t* inspect_at) {
    BrowserImpl* me = From(self);
    Ref<cef_client_t> held(client);
    if (IsUiThread()) {
      me->ShowDevTools(info, held, inspect_at);
      return;
    }
    // Asked from a request's thread: the window is made on TID_UI.
    cef_window_info_t window = info ? *info : cef_window_info_t{};
    // The caller's structures may be gone by the time the task runs, so window, title and point
    // are copied. The title travels as a std::string, because the structure's copy holds only a
    // pointer, and is turned back into an engine string inside the task, where it outlives the
    // call.
    window.window_name = {};
    const std::string title = info ? ToUtf8(&info->window_name) : std::string();
    const std::optional<cef_point_t> at = inspect_at ? std::optional<cef_point_t>(*inspect_at) : std::nullopt;
    // Keeps the browser alive until the task has run. The task gives the reference back; if PostUi
    // refuses the task, the release after it does.
    me->AddRef();
    if (!PostUi([me, window, title, at, held]() mutable {
          CefString name(title);
          window.window_name = *name.get();
          me->ShowDevTools(&window, held, at ? &*at : nullptr);
          me->Release();
        }))
      me->Release();
  };
  h.close_dev_tools = [](cef_browser_host_t* self) { From(self)->CloseDevTools(); };
  h.has_dev_tools = [](cef_browser_host_t* self) -> int { return From(self)->HasDevTools() ? 1 : 0; };
  h.set_mouse_cursor_change_disabled = [](cef_browser_host_t* self, int disabled) {
    From(self)->cursor_change_disabled_ = disabled != 0;
  };
  h.is_mouse_cursor_change_disabled = [](cef_browser_host_t* self) -> int {
    return From(self)->cursor_change_disabled_ ? 1 : 0;
  };
  h.is_window_rendering_disabled = [](cef_browser_host_t*) -> int { return 1; };
  h.was_resized = [](cef_browser_host_t* self) { From(self)->Resize(); };
  h.notify_screen_info_changed = [](cef_browser_host_t* self) { From(self)->Resize(); };
  h.was_hidden = [](cef_browser_host_t* self, int hidden) {
    BrowserImpl* me = From(self);
    // A repeated call with the same state changes nothing, so the screencast is not restarted for
    // it. On showing, the extra capture asks for a full picture at once instead of waiting for the
    // next screencast frame.
    if ((hidden != 0) == me->hidden_) return;
    me->hidden_ = hidden != 0;
    if (me->hidden_) {
      me->StopScreencast();
    } else {
      me->StartScreencast();
      me->Capture();
    }
  };
  h.invalidate = [](cef_browser_host_t* self, cef_paint_element_type_t) { From(self)->Capture(); };
  h.send_key_event = [](cef_browser_host_t* self, const cef_key_event_t* event) {
    if (event) From(self)->DispatchKey(*event);
  };
  h.send_mouse_click_event = [](cef_browser_host_t* self, const cef_mouse_event_t* event,
                                cef_mouse_button_type_t type, int up, int clicks) {
    if (!event) return;
    // Only a press moves last_press_; the release that follows leaves the spot of the press in
    // place. A click count below 1 is sent as 1.
    if (!up) From(self)->last_press_ = {event->x, event->y};
    From(self)->NotePointer(event->x, event->y);
    From(self)->Send("Input.dispatchMouseEvent",
                     MouseEventParams(up ? "mouseReleased" : "mousePressed", *event, type, clicks < 1 ? 1 : clicks, 0, 0));
  };
  h.send_mouse_move_event = [](cef_browser_host_t* self, const cef_mouse_event_t* event, int leave) {
    if (!event) return;
    cef_mouse_event_t e = *event;
    // A move outside the view makes the page see the pointer leave.
    if (leave) e.x = e.y = -1;
    From(self)->NotePointer(e.x, e.y);
    From(self)->Send("Input.dispatchMouseEvent", MouseEventParams("mouseMoved", e, -1, 0, 0, 0));
  };
  h.send_mouse_wheel_event = [](cef_browser_host_t* self, const cef_mouse_event_t* event, int dx, int dy) {
    if (!event) return;
    // The engine's positive delta scrolls up; the page's scrolls down.
    From(self)->Send("Input.dispatchMouseEvent", MouseEventParams("mouseWheel", *event, -1, 0, dx, -dy));
  };
  // Sends a release of the left button (0 is MBT_LEFT) at a point outside the view. The page sees
  // the press end without a release on one of its elements.
  h.send_capture_lost_event = [](cef_browser_host_t* self) {
    cef_mouse_event_t e{-1, -1, 0};
    From(self)->Send("Input.dispatchMouseEvent", MouseEventParams("mouseReleased", e, 0, 1, 0, 0));
  };
  h.notify_move_or_resize_started = [](cef_browser_host_t*) {};
  h.get_windowless_frame_rate = [](cef_browser_host_t* self) -> int { return From(self)->frame_rate_; };
  h.set_windowless_frame_rate = [](cef_browser_host_t* self, int rate) {
    // Held between 1 and 60: 0 becomes 1 and 100 becomes 60. get_windowless_frame_rate returns the
    // limited value, not the one asked for.
    From(self)->frame_rate_ = std::max(1, std::min(60, rate));
  };
}

// The handler accessors ask the client afresh on each call and keep nothing, so a client may
// change its handlers between events. A caller that needs the same handler twice, such as
// OnClosed, holds on to one result.
Ref<cef_life_span_handler_t> BrowserImpl::LifeSpan() {
  return Get<cef_life_span_handler_t>(client_, &cef_client_t::get_life_span_handler);
}
Ref<cef_load_handler_t> BrowserImpl::Load() {
  return Get<cef_load_handler_t>(client_, &cef_client_t::get_load_handler);
}
Ref<cef_display_handler_t> BrowserImpl::Display() {
  return Get<cef_display_handler_t>(client_, &cef_client_t::get_display_handler);
}
Ref<cef_render_handler_t> BrowserImpl::Render() {
  return Get<cef_render_handler_t>(client_, &cef_client_t::get_render_handler);
}
Ref<cef_request_handler_t> BrowserImpl::Request() {
  return Get<cef_request_handler_t>(client_, &cef_client_t::get_request_handler);
}
Ref<cef_keyboard_handler_t> BrowserImpl::Keyboard() {
  return Get<cef_keyboard_handler_t>(client_, &cef_client_t::get_keyboard_handler);
}
Ref<cef_jsdialog_handler_t> BrowserImpl::JsDialog() {
  return Get<cef_jsdialog_handler_t>(client_, &cef_client_t::get_jsdialog_handler);
}
Ref<cef_context_menu_handler_t> BrowserImpl::ContextMenu() {
  return Get<cef_context_menu_handler_t>(client_, &cef_client_t::get_context_menu_handler);
}

// Sends a command to the page without waiting for a reply. Before Attach and after closing it does
// nothing, so callers need not check the state. The session is copied and mutex_ dropped before
// the pipe is used; since the method locks mutex_ itself, it must not be called with that lock
// held.
void BrowserImpl::Send(std::string_view method, std::string_view params) {
  Engine* engine = Current();
  std::string session;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || session_.empty()) return;
    session = session_;
  }
  if (engine) engine->pipe.Send(session, method, params);
}

// ---- Set-up.

void BrowserImpl::Register(Engine& engine) {
  AddRef();  // the engine's reference while the page is open
  std::lock_guard<std::mutex> lock(engine.mutex);
  // One reference stands for both entries. Unregister gives it back according to by_session alone,
  // so the two maps have to be filled together.
  engine.by_session[session_] = this;
  engine.by_target[target_] = this;
}

// Takes the browser out of the engine's maps and returns their references: one for the page itself
// and one for each frame session. With two frames of other sites that makes three releases. A
// second call finds no entries and releases nothing.
void BrowserImpl::Unregister(Engine& engine) {
  bool held = false;
  int frame_sessions = 0;
  {
    std::lock_guard<std::mutex> lock(engine.mutex);
    auto s = engine.by_session.find(session_);
    // The entry is removed only if it still names this browser, so an entry that belongs to
    // another one keeps its place and its reference.
    if (s != engine.by_session.end() && s->second == this) {
      engine.by_session.erase(s);
      held = true;
    }
    auto t = engine.by_target.find(target_);
    if (t != engine.by_target.end() && t->second == this) engine.by_target.erase(t);
    engine.window_opens.erase(session_);
    // The sessions are counted here and released after the lock has gone. A release can reach code
    // that needs engine.mutex, and a reference dropped inside the loop would do so while the map
    // is being walked.
    for (auto it = engine.frame_sessions.begin(); it != engine.frame_sessions.end();) {
      if (it->second == this) {
        it = engine.frame_sessions.erase(it);
        ++frame_sessions;
      } else {
        ++it;
      }
    }
  }
  // The map's references; the caller still holds one.
  for (int i = 0; i < frame_sessions; ++i) Release();
  if (held) Release();
}

// Turns an attached but still held page into a working browser. The steps depend on their order:
// identity and registration, then event domains, then scripts and hooks, then the size, and last
// of all letting the page run. Returns false only when no engine is running; a step that fails is
// logged and set-up goes on.
bool BrowserImpl::Attach(const std::string& target, const std::string& session) {
  Engine* engine = Current();
  if (!engine) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    target_ = target;
    session_ = session;
    main_frame_id_ = target;  // a page's main frame has its target's id
  }
  EnsureFrame(target, "");
  // Registered before the first call, because enabling the domains makes the page report events at
  // once, and OnPipeEvent drops events whose session it cannot find.
  Register(*engine);
  // Waits for each reply, so a step has taken effect before the next one starts, and logs a
  // failure with the method's name.
  auto call = [&](const char* method, const std::string& params) {
    MessagePtr reply = engine->pipe.Call(session, method, params);
    if (!reply->error.empty())
      core::LogWarning("Chromium engine: %s failed (%s)", method, reply->error.c_str());
    return reply;
  };
  call("Page.enable", "");
  call("Runtime.enable", "");
  call("Network.enable", "");
  call("Emulation.setFocusEmulationEnabled", "{\"enabled\":true}");
  if (kind_ == Kind::kDevTools) {
    // Chromium's own front end: shown and given input, nothing more.
    Resize();
    // The page has been held until here. Sizing it first lets it lay itself out at the right size
    // from the beginning.
    call("Runtime.runIfWaitingForDebugger", "");
    if (!hidden_) StartScreencast();
    return true;
  }
  // Certificate errors come to the request handler, which decides.
  call("Security.enable", "");
  call("Security.setOverrideCertificateErrors", "{\"override\":true}");
  // The binding exists only in contexts with the engine's world name, so the page's own scripts do
  // not see it. HandleEvent checks the calling context again before it accepts a report.
  call("Runtime.addBinding", "{\"name\":" + JsonQuote(pageui::kBinding) +
                                 ",\"executionContextName\":" + JsonQuote(pageui::kWorld) + "}");
  // One script goes into the engine's separate world, the next into the page's own. Both have to
  // be registered before the page runs, since they apply to documents created afterwards.
  call("Page.addScriptToEvaluateOnNewDocument", "{\"source\":" + JsonQuote(pageui::WorldScript(page_settings_)) +
                                                   ",\"worldName\":" + JsonQuote(pageui::kWorld) + "}");
  call("Page.addScriptToEvaluateOnNewDocument", "{\"source\":" + JsonQuote(pageui::PageScript(page_settings_)) + "}");
  // Frames of other sites and workers start held, get their scripts, then
  // run; other children just run.
  call("Target.setAutoAttach", ChildAutoAttach());
  std::vector<std::string> scripts;
  std::vector<std::pair<std::string, std::string>> natives;
  SessionSetupHook setup;
  {
    // Copied so that the lock is free during the calls below. Each of those waits for the pipe,
    // and OnPipeEvent needs the same mutex on TID_IO; holding it here could keep the two waiting
    // for each other.
    std::lock_guard<std::mutex> lock(engine->mutex);
    scripts = engine->page_scripts;
    natives = engine->native_functions;
    setup = engine->setup_hook;
  }
  // The prelude goes to the front so that the native functions exist before the page scripts that
  // may use them run.
  if (!natives.empty()) scripts.insert(scripts.begin(), NativePrelude(natives));
  for (const auto& script : scripts)
    call("Page.addScriptToEvaluateOnNewDocument", "{\"source\":" + JsonQuote(script) + "}");
  // The hook runs while the page is still held, so whatever it sets up is in place for the first
  // document. It borrows the browser for the length of the call.
  if (setup) {
    Ref<cef_browser_t> b(ShareBrowser());
    setup(session, b.get());
  }
  Resize();
  // Must stay behind the scripts and the hook: from here on the page runs.
  call("Runtime.runIfWaitingForDebugger", "");
  if (!hidden_) StartScreencast();
  // The page side hears of the new browser, as a render process would.
  Ref<cef_render_process_handler_t> handler = engine->render_handler;
  if (handler && handler->on_browser_created) {
    auto browser = std::make_shared<Ref<cef_browser_t>>(ShareBrowser());
    engine->renderer.Post(
        [handler, browser] { handler->on_browser_created(handler.get(), browser->share(), nullptr); });
  }
  return true;
}

// ---- Geometry and frames.

void BrowserImpl::Resize() {
  // These 800 by 600 units stand when the client has no render handler or leaves the rectangle
  // alone. The width and height used later are at least 1.
  cef_rect_t rect{0, 0, 800, 600};
  cef_screen_info_t screen{};
  screen.device_scale_factor = scale_;
  Ref<cef_render_handler_t> render = Render();
  if (render && render->get_view_rect) render->get_view_rect(render.get(), ShareBrowser(), &rect);
  // The scale changes only if the client both answers yes and gives a positive number. Otherwise
  // scale_ keeps its last value, which was also the starting value offered to the client.
  if (render && render->get_screen_info && render->get_screen_info(render.get(), ShareBrowser(), &screen) &&
      screen.device_scale_factor > 0)
    scale_ = screen.device_scale_factor;
  // A popup with a window of its own follows that window and not the client's rectangle, unless
  // the window reports an empty size.
  if (popup_window_) {
    const cef_rect_t window = popup_window_->ViewRect();
    if (window.width > 0 && window.height > 0) rect = window;
  }
  rect.width = std::max(1, rect.width);
  rect.height = std::max(1, rect.height);
  view_ = rect;
  std::string params = "{\"width\":" + std::to_string(rect.width) + ",\"height\":" + std::to_string(rect.height) +
                       ",\"deviceScaleFactor\":" + std::to_string(scale_) + ",\"mobile\":false";
  if (screen.rect.width > 0 && screen.rect.height > 0)
    params += ",\"screenWidth\":" + std::to_string(screen.rect.width) +
              ",\"screenHeight\":" + std::to_string(screen.rect.height);
  params += "}";
  Send("Emulation.setDeviceMetricsOverride", params);
  // The screencast's largest picture size is fixed when it starts, so a running one is restarted
  // to take up the new view and scale.
  if (screencasting_) {
    StopScreencast();
    StartScreencast();
  }
}

void BrowserImpl::StartScreencast() {
  if (screencasting_) return;
  screencasting_ = true;
  // The view is in page units and the pictures are in device pixels. A view of 800 by 600 at scale
  // 1.5 asks for at most 1200 by 900.
  const int w = static_cast<int>(std::lround(view_.width * scale_));
  const int h = static_cast<int>(std::lround(view_.height * scale_));
  // PNG keeps the page's colours exact.
  Send("Page.startScreencast", "{\"format\":\"png\",\"maxWidth\":" + std::to_string(std::max(1, w)) +
                                   ",\"maxHeight\":" + std::to_string(std::max(1, h)) + ",\"everyNthFrame\":1}");
}

void BrowserImpl::StopScreencast() {
  if (!screencasting_) return;
  screencasting_ = false;
  Send("Page.stopScreencast");
}

// Asks for one screenshot and feeds it into the same path as screencast frames, OnFrame. It may be
// called from different threads; capture_state_ alone decides who sends.
void BrowserImpl::Capture() {
  // One capture at a time; asked meanwhile, one more follows it.
  for (int state = capture_state_.load();;) {
    // State 0 is idle, 1 is a capture under way and 2 is under way with another one wanted. A
    // failed exchange reloads state and the loop tries again. Three calls during one capture thus
    // lead to a single further capture, not three.
    if (state == 0 && capture_state_.compare_exchange_weak(state, 1)) break;
    if (state != 0 && capture_state_.compare_exchange_weak(state, 2)) return;
  }
  Engine* engine = Current();
  std::string session;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closed_) session = session_;
  }
  if (!engine || session.empty()) {
    // Without this the state would stay busy, and later calls would wait for a reply that is not
    // coming.
    capture_state_ = 0;
    return;
  }
  // This reference keeps the browser alive until the reply. A negative result from Send means the
  // request did not go out, and it is given back below instead.
  AddRef();
  if (engine->pipe.Send(session, "Page.captureScreenshot", "{\"format\":\"png\"}", [this](MessagePtr reply) {
        std::string data = reply->error.empty() ? GetString(reply->result, "data") : std::string();
        if (!data.empty()) OnFrame(data, -1);
        // The state returns to 0 before the next call, since Capture starts only from 0. The
        // release stands last because Capture still uses this object.
        if (capture_state_.exchange(0) == 2) Capture();
        Release();
      }) < 0) {
    capture_state_ = 0;
    Release();
  }
}

void BrowserImpl::OnScreencastFrame(const std::string& data) {
  // The front end's own view keeps the size of a window of Chromium's: its
  // frames tell that it changed, a capture shows it at the window's size.
  if (kind_ == Kind::kDevTools) Capture();
  else OnFrame(data, -1);
}

void BrowserImpl::OnFrame(const std::string& data, int64_t) {
  bool post = false;
  {
    std::lock_guard<std::mutex> lock(frame_mutex_);
    // A newer frame replaces one that has not been decoded yet. If three frames arrive before the
    // decoder gets to run, one task is posted and it decodes the third.
    pending_frame_ = data;
    post = !frame_posted_;
    frame_posted_ = true;
  }
  if (!post) return;
  Engine* engine = Current();
  // The posted task carries this reference. DecodeFrame either passes it on to the paint or
  // releases it.
  AddRef();
  if (!engine || !engine->frames.Post([this] { DecodeFrame(); })) Release();
}

void BrowserImpl::DecodeFrame() {
  std::string data;
  {
    std::lock_guard<std::mutex> lock(frame_mutex_);
    // Taking the data and clearing the flag under one lock means that a frame arriving during the
    // decoding posts a new task. Decoding itself happens outside the lock, so OnFrame is not held
    // up on TID_IO.
    data.swap(pending_frame_);
    frame_posted_ = false;
  }
  Bitmap bitmap;
  internal::RunFrameDecodeHook();
  bool post = false;
  if (!data.empty() && DecodeImage(data, &bitmap)) {
    std::lock_guard<std::mutex> lock(frame_mutex_);
    decoded_frame_ = std::move(bitmap);
    // The same rule as in OnFrame, one stage later: a picture not yet painted is replaced by the
    // newer one, and no second paint is posted for it.
    post = !paint_posted_;
    paint_posted_ = true;
  }
  // The reference of the decode goes on to the paint.
  if (!post || !PostUi([this] {
        Bitmap frame;
        {
          std::lock_guard<std::mutex> lock(frame_mutex_);
          // The picture is moved out under the lock and painted after it, so a slow on_paint does
          // not block the decoder. Clearing paint_posted_ together with the move lets the next
          // picture post its own paint.
          frame = std::move(decoded_frame_);
          decoded_frame_ = Bitmap{};
          paint_posted_ = false;
        }
        if (frame.width > 0) Paint(frame);
        Release();
      }))
    Release();
}

void BrowserImpl::Paint(const Bitmap& bitmap) {
  // A frame may still be on its way when the browser closes or is hidden; it is dropped here.
  if (closed_ || hidden_) return;
  if (popup_window_) popup_window_->Paint(bitmap, scale_);
  Ref<cef_render_handler_t> render = Render();
  if (!render || !render->on_paint) return;
  // The whole picture is reported as changed, in the bitmap's pixels and not in view units. The
  // buffer belongs to the bitmap, so a client that wants to keep the picture must copy it during
  // the call.
  const cef_rect_t dirty{0, 0, bitmap.width, bitmap.height};
  render->on_paint(render.get(), ShareBrowser(), PET_VIEW, 1, &dirty, bitmap.bgra.data(), bitmap.width,
                   bitmap.height);
}

void BrowserImpl::OpenPopupWindow(const cef_popup_features_t& features, BrowserImpl* opener) {
  // The opener's view is the starting size, replaced by width and height separately when they were
  // given and are positive. With an opener of 800 by 600 and only "width=300" the window becomes
  // 300 by 600.
  int width = opener ? opener->view_.width : 0;
  int height = opener ? opener->view_.height : 0;
  if (features.widthSet && features.width > 0) width = features.width;
  if (features.heightSet && features.height > 0) height = features.height;
  popup_window_ = PopupWindow::Create(ShareHost(), width, height);
  // The handle is kept beside the window so that WindowHandle can read it without touching
  // popup_window_, which OnClosed destroys. It is null when no window could be made.
  popup_handle_ = popup_window_ ? popup_window_->handle() : nullptr;
}

void BrowserImpl::ShowPopupWindow() {
  // Separate from opening, so that CreatePopup can show the window after the page is set up and
  // the client has been told. The page may have closed in the meantime, in which case nothing is
  // shown.
  if (popup_window_ && !closed_) popup_window_->Show();
}

void* BrowserImpl::WindowHandle() const {
  // A popup has a window of its own, or none: never its opener's.
  if (popup_) return popup_handle_.load();
  return window_info_.view ? window_info_.view : window_info_.parent_view;
}

// ---- Input.

void BrowserImpl::DispatchKey(const cef_key_event_t& event) {
  Ref<cef_keyboard_handler_t> keyboard = Keyboard();
  if (keyboard && keyboard->on_pre_key_event) {
    int shortcut = 0;
    // A nonzero answer means that the client used the key: the page does not get it and
    // on_key_event is not called. The shortcut flag is offered to the client but not read back.
    if (keyboard->on_pre_key_event(keyboard.get(), ShareBrowser(), &event, nullptr, &shortcut)) return;
  }
  Send("Input.dispatchKeyEvent", KeyEventParams(event));
  // Called as soon as the key has been sent, without learning what the page did with it.
  if (keyboard && keyboard->on_key_event) keyboard->on_key_event(keyboard.get(), ShareBrowser(), &event, nullptr);
}

void BrowserImpl::EditCommand(FrameImpl*, const char* command) {
  // Carries the editing command in a key event that names no key, followed by the matching
  // release. The page applies it wherever its focus is, so the frame passed in plays no part.
  Send("Input.dispatchKeyEvent", std::string("{\"type\":\"rawKeyDown\",\"commands\":[\"") + command + "\"]}");
  Send("Input.dispatchKeyEvent", "{\"type\":\"keyUp\"}");
}

// ---- Closing.

void BrowserImpl::Close(bool force) {
  Engine* engine = Current();
  std::string target, session;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Tests closed_ and not closing_, so a forced close can still follow a gentle one that the
    // page has not acted on. closed_ itself is set by OnClosed, once the target is really gone.
    if (closed_) return;
    closing_ = true;
    target = target_;
    session = session_;
  }
  if (!engine) return;
  // A forced close asks the engine to close the target, over the session-less connection. The
  // other way asks the page itself to close, which lets its beforeunload handlers run.
  if (force)
    engine->pipe.Send("", "Target.closeTarget", "{\"targetId\":" + JsonQuote(target) + "}");
  else
    engine->pipe.Send(session, "Page.close", "");
}

// Runs the end of a browser's life on its client. A closing page reports both a detached session
// and a destroyed target, and each of them leads here; the test of closed_ makes the later one
// return at once.
void BrowserImpl::OnClosed() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
  }
  Ref<cef_life_span_handler_t> life = LifeSpan();
  // The browser still counts as valid during this callback. Its answer is not used, because the
  // page has already gone.
  if (life && life->do_close) life->do_close(life.get(), ShareBrowser());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set before on_before_close, so inside that callback is_valid answers 0 for the browser and
    // its frames, and Send drops commands.
    closed_ = true;
    for (auto& [id, frame] : frames_) frame->valid = false;
  }
  if (life && life->on_before_close) life->on_before_close(life.get(), ShareBrowser());
  CloseDevTools();
  // Cleared before the window is destroyed, so that WindowHandle cannot give out the handle of a
  // window that no longer exists.
  popup_handle_ = nullptr;
  popup_window_.reset();
  Engine* engine = Current();
  if (!engine) return;
  Ref<cef_render_process_handler_t> handler = engine->render_handler;
  if (handler && handler->on_browser_destroyed) {
    auto browser = std::make_shared<Ref<cef_browser_t>>(ShareBrowser());
    engine->renderer.Post([handler, browser] { handler->on_browser_destroyed(handler.get(), browser->share()); });
  }
  // Comes last, as it drops the engine's references. The caller's own reference keeps the object
  // alive until this method has returned.
  Unregister(*engine);
}

void BrowserImpl::OnCrashed(const std::string& status) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    loading_ = false;
    has_document_ = false;
    // The page's screencast ended with its process. Clearing the flag lets StartScreencast send
    // the command again; otherwise it would take the screencast for running. The browser stays
    // registered, since a crash alone does not close it.
    screencasting_ = false;
  }
  Ref<cef_request_handler_t> request = Request();
  if (request && request->on_render_process_terminated)
    request->on_render_process_terminated(request.get(), ShareBrowser(), StatusOf(status));
}

void BrowserImpl::OnTargetInfo(const std::string& title, const std::string& url) {
  // Until a document names itself its target's title is its address.
  if (title == title_ || title == url) return;
  title_ = title;
  Ref<cef_display_handler_t> display = Display();
  if (display && display->on_title_change) {
    CefString t(title);
    display->on_title_change(display.get(), ShareBrowser(), t.get());
  }
}

void BrowserImpl::RecordWindowOpen(WindowOpen open) {
  std::lock_guard<std::mutex> lock(mutex_);
  window_opens_.push_back(std::move(open));
  // At most 16 records wait. Those for which no page ever appears are pushed out, oldest first.
  if (window_opens_.size() > 16) window_opens_.erase(window_opens_.begin());
}

bool BrowserImpl::TakeWindowOpen(const std::string& url, WindowOpen* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = window_opens_.begin(); it != window_opens_.end(); ++it) {
    // Takes the first record with the same address, and an empty address on either side matches
    // too. Failing that, the oldest record is used. With "a" and "b" waiting, "b" finds the second
    // and "c" gets the first. The record is removed, so it serves one popup; with none waiting the
    // output is left as it was.
    if (url.empty() || it->url == url || it->url.empty()) {
      *out = std::move(*it);
      window_opens_.erase(it);
      return true;
    }
  }
  if (window_opens_.empty()) return false;
  *out = std::move(window_opens_.front());
  window_opens_.erase(window_opens_.begin());
  return true;
}

// ---- Page events (on TID_UI).

void BrowserImpl::TrackContext(const MessagePtr& event) {
  const std::string& method = event->method;
  void* p = event->params;
  // A frame of another site has a session of its own: only the engine's
  // world is followed there.
  const bool own = event->session == session();
  if (method == "Runtime.executionContextCreated") {
    if (!GetBool(p, "context.auxData.isDefault")) {
      // The engine's own world of a frame, whose reports name it.
      if (GetString(p, "context.name") != pageui::kWorld) return;
      std::lock_guard<std::mutex> lock(mutex_);
      // The session is part of the key because context ids are counted per session: two frames of
      // different sites can both have a context 3.
      world_contexts_[{event->session, GetInt(p, "context.id")}] = GetString(p, "context.auxData.frameId");
      return;
    }
    if (!own) return;
    FrameImpl* frame = EnsureFrame(GetString(p, "context.auxData.frameId"), "");
    std::lock_guard<std::mutex> lock(mutex_);
    // This id is what TargetOf hands out and execute_java_script runs in. EnsureFrame is called
    // before the lock, as it takes the same mutex.
    frame->context_id = GetInt(p, "context.id");
  } else if (method == "Runtime.executionContextDestroyed") {
    const int64_t id = GetInt(p, "executionContextId");
    std::lock_guard<std::mutex> lock(mutex_);
    world_contexts_.erase({event->session, id});
    if (!own) return;
    for (auto& [fid, frame] : frames_)
      if (frame->context_id == id) frame->context_id = 0;
  } else if (method == "Runtime.executionContextsCleared") {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the contexts of the reporting session go. Those of frames with other sessions still
    // exist and keep their entries.
    for (auto it = world_contexts_.begin(); it != world_contexts_.end();)
      it = it->first.first == event->session ? world_contexts_.erase(it) : std::next(it);
    if (!own) return;
    for (auto& [fid, frame] : frames_) frame->context_id = 0;
  }
}


bool BrowserImpl::IsMainFrame(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return id == main_frame_id_;
}

// Runs twice for one navigation, first on TID_IO from OnPipeEvent and then on TID_UI from
// HandleEvent. It copies the event's values into the frame, so the second run with the same event
// does no harm.
FrameImpl* BrowserImpl::TrackNavigation(void* p) {
  const std::string id = GetString(p, "frame.id");
  FrameImpl* frame = EnsureFrame(id, GetString(p, "frame.parentId"));
  std::lock_guard<std::mutex> lock(mutex_);
  // The event gives the fragment apart, with its '#': "/page" and "#top" become "/page#top".
  frame->url = GetString(p, "frame.url") + GetString(p, "frame.urlFragment");
  frame->name = GetString(p, "frame.name");
  frame->origin = GetString(p, "frame.securityOrigin");
  frame->valid = true;
  // A frame without a parent is the main one. Its id is stored again on each navigation, so
  // main_frame_id_ follows a page whose main frame changes.
  if (frame->parent_id.empty()) {
    main_frame_id_ = id;
    has_document_ = true;
  }
  return frame;
}

std::string BrowserImpl::FrameOrigin(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = frames_.find(id);
  return it == frames_.end() ? std::string() : it->second->origin;
}

void BrowserImpl::ReportLoadingState(bool loading) {
  Ref<cef_load_handler_t> load = Load();
  if (!load || !load->on_loading_state_change) return;
  bool back, forward;
  {
    // The flags are copied so that the callback runs without the lock. A client may well call
    // can_go_back from inside it, and that takes the same mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    back = can_go_back_;
    forward = can_go_forward_;
  }
  load->on_loading_state_change(load.get(), ShareBrowser(), loading, back, forward);
}

// Decides on TID_IO which network events are worth posting to TID_UI: those of document requests.
// The set of ids is filled and used here, without a lock. Request 7 of type "Document" passes and
// is remembered, its response passes and is forgotten, and its loadingFinished is then no longer
// forwarded.
bool BrowserImpl::IsDocumentNetworkEvent(const std::string& method, void* p) {
  const std::string id = GetString(p, "requestId");
  if (method == "Network.requestWillBeSent") {
    if (GetString(p, "type") != "Document") return false;
    io_document_requests_.insert(id);  // again for each redirect hop
    return true;
  }
  if (method == "Network.dataReceived" || !io_document_requests_.count(id)) return false;
  // The same events end a document's request on TID_UI.
  if (method == "Network.responseReceived" || method == "Network.loadingFinished" ||
      method == "Network.loadingFailed")
    io_document_requests_.erase(id);
  return true;
}

void BrowserImpl::HandleEvent(const MessagePtr& event) {
  // Events posted before the close may still arrive after it; the client has had on_before_close
  // by then and hears no more.
  if (closed_) return;
  const std::string& method = event->method;
  void* p = event->params;
  // The developer tools' front end sizes itself as it loads: its view is
  // the window's again once it has.
  if (kind_ == Kind::kDevTools && method == "Page.loadEventFired") Resize();
  if (method == "Page.frameAttached") {
    EnsureFrame(GetString(p, "frameId"), GetString(p, "parentFrameId"));
  } else if (method == "Page.frameNavigated") {
    FrameImpl* frame = TrackNavigation(p);
    bool main;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      main = frame->parent_id.empty();
    }
    if (main) {
      Ref<cef_display_handler_t> display = Display();
      if (display && display->on_address_change) {
        CefString url(frame->url);
        display->on_address_change(display.get(), ShareBrowser(), ShareFrame(frame), url.get());
      }
    }
    Ref<cef_load_handler_t> load = Load();
    if (load && load->on_load_start) load->on_load_start(load.get(), ShareBrowser(), ShareFrame(frame), TT_EXPLICIT);
  } else if (method == "Page.navigatedWithinDocument") {
    if (FrameImpl* frame = FindFrame(GetString(p, "frameId"))) {
      std::lock_guard<std::mutex> lock(mutex_);
      frame->url = GetString(p, "url");
    }
  } else if (method == "Page.frameDetached") {
    if (FrameImpl* frame = FindFrame(GetString(p, "frameId"))) {
      std::lock_guard<std::mutex> lock(mutex_);
      frame->valid = false;
    }
  } else if (method == "Page.frameStartedLoading") {
    const std::string id = GetString(p, "frameId");
    // The flag lets one start be told per load of the main frame; loads of child frames do not
    // change the browser's loading state.
    if (IsMainFrame(id) && !loading_) {
      loading_ = true;
      ReportLoadingState(true);
    }
  } else if (method == "Page.frameStoppedLoading") {
    const std::string id = GetString(p, "frameId");
    FrameImpl* frame = FindFrame(id);
    if (!frame) return;
    Ref<cef_load_handler_t> load = Load();
    // Told for each frame that stops, with the status of its last document response. The loading
    // state below follows the main frame alone.
    if (load && load->on_load_end) load->on_load_end(load.get(), ShareBrowser(), ShareFrame(frame), frame->http_status);
    if (IsMainFrame(id) && loading_) {
      // The history decides the back and forward states before they are told.
      Engine* engine = Current();
      if (!engine) return;
      // One reference covers the whole chain: the reply's callback and then the task on TID_UI,
      // which releases it. If that task cannot be posted, the callback releases it instead.
      AddRef();
      engine->pipe.Send(session_, "Page.getNavigationHistory", "", [this](MessagePtr reply) {
        const int64_t current = GetInt(reply->result, "currentIndex", 0);
        void* entries = nullptr;
        int count = 0;
        if (reply->result && Dictionary_GetListByKey(reply->result, "entries", &entries))
          count = Dictionary_ItemGetCount(entries);
        {
          std::lock_guard<std::mutex> lock(mutex_);
          can_go_back_ = current > 0;
          // Entry 1 of 3 can go both ways; entry 0 of 1 can go neither. A failed reply has no
          // entries and leaves both states off.
          can_go_forward_ = current + 1 < count;
        }
        // The history has the document's title; the target's lags behind.
        std::string title = GetString(entries, ("[" + std::to_string(current) + "].title").c_str());
        if (!PostUi([this, title] {
              if (!title.empty()) OnTargetInfo(title, "");
              // Tested again because several stop events may each have asked for the history, or a
              // crash may have reset the flag in the meantime. The end of loading is then told
              // once.
              if (loading_) {
                loading_ = false;
                ReportLoadingState(false);
              }
              Release();
            }))
          Release();
      });
    }
  } else if (method == "Network.requestWillBeSent") {
    // Network.loadingFailed names neither frame nor address, so both are remembered under the
    // request's id. A redirect reuses the id, and the entry then holds the address of the latest
    // hop.
    if (GetString(p, "type") == "Document")
      document_requests_[GetString(p, "requestId")] = {GetString(p, "frameId"), GetString(p, "request.url")};
  } else if (method == "Network.responseReceived") {
    if (GetString(p, "type") == "Document") {
      if (FrameImpl* frame = FindFrame(GetString(p, "frameId"))) frame->http_status = static_cast<int>(GetInt(p, "response.status"));
      document_requests_.erase(GetString(p, "requestId"));
    }
  } else if (method == "Network.loadingFailed") {
    auto it = document_requests_.find(GetString(p, "requestId"));
    // No entry means that the request was not a document's or that its response had already come;
    // neither is reported as a load error.
    if (it == document_requests_.end()) return;
    // Copies the pair, since the entry it comes from is erased on the next line.
    auto [frame_id, url] = it->second;
    document_requests_.erase(it);
    FrameImpl* frame = FindFrame(frame_id);
    const std::string text = GetString(p, "errorText");
    const cef_errorcode_t code = GetBool(p, "canceled") ? ERR_ABORTED : ErrorFromText(text);
    Ref<cef_load_handler_t> load = Load();
    if (frame && load && load->on_load_error) {
      CefString error_text(text), failed(url);
      load->on_load_error(load.get(), ShareBrowser(), ShareFrame(frame), code, error_text.get(), failed.get());
    }
  } else if (method == "Network.loadingFinished") {
    document_requests_.erase(GetString(p, "requestId"));
  } else if (method == "Page.javascriptDialogOpening") {
    HandleDialog(p);
  } else if (method == "Runtime.consoleAPICalled") {
    HandleConsole(p);
  } else if (method == "Runtime.bindingCalled") {
    if (GetString(p, "name") != pageui::kBinding) return;
    std::string frame;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The frame is taken from the context that made the call, as recorded by TrackContext, and
      // not from the payload. The lock ends with this scope, before the report is handled.
      auto it = world_contexts_.find({event->session, GetInt(p, "executionContextId")});
      if (it == world_contexts_.end()) return;  // not the engine's world
      frame = it->second;
    }
    HandleReport(frame, GetString(p, "payload"));
  } else if (method == "Security.certificateError") {
    HandleCertificateError(event->session, p);
  }
}

namespace {

// The answer to one page dialog, which a client may give during the callback or later from
// elsewhere. It holds a reference to the browser, so the browser is still there when the answer
// comes.
class DialogCallback : public RefCounted {
 public:
  DialogCallback(Ref<cef_browser_t> browser) : browser_(std::move(browser)) {
    InitFace(face_, this);
    face_.s.cont = [](cef_jsdialog_callback_t* self, int success, const cef_string_t* input) {
      auto* me = OwnerOf<DialogCallback>(self);
      // The first answer counts and later ones return here. This lets HandleDialog answer for a
      // client that has already answered but returned 0.
      if (me->answered_.exchange(true)) return;
      std::string params = std::string("{\"accept\":") + (success ? "true" : "false");
      if (input) params += ",\"promptText\":" + JsonQuote(ToUtf8(input));
      params += "}";
      BrowserImpl::From(me->browser_.get())->Send("Page.handleJavaScriptDialog", params);
    };
  }
  cef_jsdialog_callback_t* Get() { return Share(face_); }

 private:
  Face<cef_jsdialog_callback_t> face_;
  Ref<cef_browser_t> browser_;
  std::atomic<bool> answered_{false};
};

}  // namespace

void BrowserImpl::HandleDialog(void* p) {
  const std::string type = GetString(p, "type");
  const std::string message = GetString(p, "message");
  // A new object starts with its creator's reference. Get adds one for cb and the release drops
  // the first, which leaves cb as the owner while the handlers get references of their own.
  auto* callback = new DialogCallback(Ref<cef_browser_t>(ShareBrowser()));
  Ref<cef_jsdialog_callback_t> cb(callback->Get());
  callback->Release();
  Ref<cef_jsdialog_handler_t> handler = JsDialog();
  CefString text(message);
  bool handled = false;
  int suppress = 0;
  if (handler && type == "beforeunload" && handler->on_before_unload_dialog) {
    handled = handler->on_before_unload_dialog(handler.get(), ShareBrowser(), text.get(), 0, cb.share()) != 0;
  } else if (handler && handler->on_jsdialog) {
    // Types other than "confirm" and "prompt" count as alerts. That includes "beforeunload" when
    // the client has on_jsdialog but no on_before_unload_dialog.
    const cef_jsdialog_type_t kind =
        type == "confirm" ? JSDIALOGTYPE_CONFIRM : (type == "prompt" ? JSDIALOGTYPE_PROMPT : JSDIALOGTYPE_ALERT);
    CefString origin(GetString(p, "url")), prompt(GetString(p, "defaultPrompt"));
    handled = handler->on_jsdialog(handler.get(), ShareBrowser(), origin.get(), kind, text.get(), prompt.get(),
                                   cb.share(), &suppress) != 0;
  }
  // The client has taken the dialog on and must call the callback, now or later; the page's script
  // stands still until it does.
  if (handled) return;
  // No dialog can show here: alerts and leaving the page are accepted,
  // questions are answered no.
  const bool accept = !suppress && (type == "alert" || type == "beforeunload");
  // The page would stay blocked without an answer. If the client asked for suppression, the answer
  // is no, for alerts as well.
  cb->cont(cb.get(), accept ? 1 : 0, nullptr);
}

void BrowserImpl::HandleConsole(void* p) {
  Ref<cef_display_handler_t> display = Display();
  if (!display || !display->on_console_message) return;
  const std::string type = GetString(p, "type");
  cef_log_severity_t level = LOGSEVERITY_INFO;
  // Other types, such as "log" and "info", keep the LOGSEVERITY_INFO set above.
  if (type == "error" || type == "assert") level = LOGSEVERITY_ERROR;
  else if (type == "warning") level = LOGSEVERITY_WARNING;
  else if (type == "debug") level = LOGSEVERITY_DEBUG;
  CefString message(ConsoleText(p)), source(GetString(p, "stackTrace.callFrames[0].url"));
  const int line = static_cast<int>(GetInt(p, "stackTrace.callFrames[0].lineNumber", -1)) + 1;
  display->on_console_message(display.get(), ShareBrowser(), level, message.get(), source.get(), line);
}

// ---- The engine's event routing (TID_IO).

namespace {

// Takes over the caller's reference to opener and gives it back on each path, also when the task
// cannot be posted.
void CreatePopup(BrowserImpl* opener, std::string target, std::string session, std::string url);

}  // namespace

// Sorts what arrives on the pipe by session: events without one concern targets, the rest belong
// to a page or to one of its frames. Work for the client is posted to TID_UI with a reference to
// the browser; what the pipe's thread can settle itself is done here. It must not wait for TID_UI,
// which may be waiting for this thread in Attach.
void OnPipeEvent(Engine& engine, MessagePtr event) {
  std::vector<EventHook> hooks;
  {
    std::lock_guard<std::mutex> lock(engine.mutex);
    // A hook asks for methods by prefix: "Network." matches "Network.requestWillBeSent". The hooks
    // are copied so that they run without engine.mutex, and the first one that returns true ends
    // the event's way.
    for (const auto& h : engine.hooks)
      if (event->method.compare(0, h.prefix.size(), h.prefix) == 0) hooks.push_back(h.hook);
  }
  for (const auto& hook : hooks)
    if (hook(event->session, event->method, event->params)) return;

  const std::string& method = event->method;
  void* p = event->params;
  if (event->session.empty()) {
    if (method == "Target.attachedToTarget") {
      // Targets that are not pages get no browser, but one that starts held has to be let go or it
      // would hang.
      if (GetString(p, "targetInfo.type") != "page") {
        if (GetBool(p, "waitingForDebugger"))
          engine.pipe.Send(GetString(p, "sessionId"), "Runtime.runIfWaitingForDebugger", "");
        return;
      }
      const std::string target = GetString(p, "targetInfo.targetId");
      const std::string session = GetString(p, "sessionId");
      const std::string opener = GetString(p, "targetInfo.openerId");
      BrowserImpl* opener_browser = nullptr;
      {
        std::lock_guard<std::mutex> lock(engine.mutex);
        auto it = engine.by_target.find(opener);
        if (!opener.empty() && it != engine.by_target.end()) {
          opener_browser = it->second;
          // The reference is taken while the lock still protects the map entry; afterwards the
          // opener could be unregistered and destroyed at once.
          opener_browser->AddRef();
        } else {
          // Without a known opener this is the page that cef_browser_host_create_browser_sync is
          // waiting for. It looks for the target in this map and is woken by the notification
          // below.
          engine.attached[target] = {session, opener, GetBool(p, "waitingForDebugger")};
        }
      }
      engine.attached_cv.notify_all();
      if (opener_browser) {
        CreatePopup(opener_browser, target, session, GetString(p, "targetInfo.url"));
      }
      return;
    }
    BrowserImpl* browser = nullptr;
    const std::string target = GetString(p, "targetId").empty() ? GetString(p, "targetInfo.targetId")
                                                                 : GetString(p, "targetId");
    {
      std::lock_guard<std::mutex> lock(engine.mutex);
      if (method == "Target.detachedFromTarget") {
        // The event of a detached page names its session, the others name the target, so the two
        // cases search different maps.
        auto it = engine.by_session.find(GetString(p, "sessionId"));
        if (it != engine.by_session.end()) browser = it->second;
      } else {
        auto it = engine.by_target.find(target);
        if (it != engine.by_target.end()) browser = it->second;
        // A target can go before anyone has claimed it; its waiting entry must not be left behind.
        if (method == "Target.targetDestroyed") engine.attached.erase(target);
      }
      if (browser) browser->AddRef();
    }
    if (!browser) return;
    std::function<void()> task;
    if (method == "Target.targetCrashed") {
      task = [browser, status = GetString(p, "status")] { browser->OnCrashed(status); };
    } else if (method == "Target.targetDestroyed" || method == "Target.detachedFromTarget") {
      task = [browser] { browser->OnClosed(); };
    } else if (method == "Target.targetInfoChanged") {
      task = [browser, title = GetString(p, "targetInfo.title"), url = GetString(p, "targetInfo.url")] {
        browser->OnTargetInfo(title, url);
      };
    }
    // Events with no task of their own give the reference back straight away. Otherwise the task
    // does so once it has run.
    if (!task || !PostUi([browser, task] {
          task();
          browser->Release();
        }))
      browser->Release();
    return;
  }

  BrowserImpl* browser = nullptr;
  bool frame_session = false;
  {
    std::lock_guard<std::mutex> lock(engine.mutex);
    browser = FindBrowser(engine, event->session);
    if (!browser) {
      // Frames of other sites have sessions of their own that lead to the browser of their page.
      // frame_session then limits which of their events go further.
      auto it = engine.frame_sessions.find(event->session);
      if (it != engine.frame_sessions.end()) {
        browser = it->second;
        frame_session = true;
      }
    }
    if (browser) browser->AddRef();
  }
  if (!browser) return;
  if (method == "Target.attachedToTarget") {
    // A frame of another site, or a dedicated worker, held until its
    // scripts are in.
    const std::string child = GetString(p, "sessionId");
    const std::string type = GetString(p, "targetInfo.type");
    if (type == "iframe") {
      browser->PrepareFrameSession(child);
    } else {
      const std::string script = type == "worker" ? pageui::WorkerScript(browser->page_settings()) : std::string();
      // The commands go out in order, so the worker has its script before it is allowed to run.
      // Children that are neither frames nor workers are simply let go.
      if (!script.empty()) engine.pipe.Send(child, "Runtime.evaluate", "{\"expression\":" + JsonQuote(script) + "}");
      engine.pipe.Send(child, "Runtime.runIfWaitingForDebugger", "");
    }
    browser->Release();
    return;
  }
  if (method == "Target.detachedFromTarget") {
    ForgetFrameSession(engine, GetString(p, "sessionId"));
    browser->Release();
    return;
  }
  // A frame session tells only of the engine's world.
  if (frame_session && method != "Runtime.bindingCalled" && method != "Security.certificateError" &&
      method.rfind("Runtime.executionContext", 0) != 0) {
    browser->Release();
    return;
  }
  if (method == "Page.screencastFrame") {
    // Acknowledged at once, so that Chromium keeps sending.
    engine.pipe.Send(event->session, "Page.screencastFrameAck",
                     "{\"sessionId\":" + std::to_string(GetInt(p, "sessionId")) + "}");
    // Stores the picture and posts its decoding, so this thread is soon free for the next event.
    browser->OnScreencastFrame(GetString(p, "data"));
    browser->Release();
    return;
  }
  if (method.rfind("Runtime.executionContext", 0) == 0) {
    // Kept current here, so that the page side never waits on TID_UI.
    browser->TrackContext(event);
    browser->Release();
    return;
  }
  // The frame's new document (its address and origin) is known before its
  // first request arrives on this thread, which the routing checks against
  // it; the client hears of it on TID_UI.
  if (method == "Page.frameNavigated") browser->TrackNavigation(p);
  if (method == "Page.windowOpen") {
    // Kept for CreatePopup: the new page's own attach event brings an opener and an address, but
    // not the window's name, features or user gesture.
    WindowOpen open;
    open.url = GetString(p, "url");
    open.name = GetString(p, "windowName");
    open.user_gesture = GetBool(p, "userGesture");
    void* features = nullptr;
    if (Dictionary_GetListByKey(p, "windowFeatures", &features))
      Dictionary_EnumerateListString(p, "windowFeatures", [&](const std::string& f) {
        open.features.push_back(f);
        return true;
      });
    browser->RecordWindowOpen(std::move(open));
    browser->Release();
    return;
  }
  if (method.rfind("Network.", 0) == 0 && !browser->IsDocumentNetworkEvent(method, p)) {
    browser->Release();
    return;
  }
  // The task captures the event itself, because the parameters read in HandleEvent belong to it.
  if (!PostUi([browser, event] {
        browser->HandleEvent(event);
        browser->Release();
      }))
    browser->Release();
}

namespace {

void CreatePopup(BrowserImpl* opener, std::string target, std::string session, std::string url) {
  if (!PostUi([opener, target, session, url] {
        Engine* engine = Current();
        WindowOpen open;
        // The result needs no check: with nothing recorded open stays empty, and the address from
        // the target stands in for it further down.
        opener->TakeWindowOpen(url, &open);
        cef_popup_features_t features = FeaturesOf(open);
        cef_window_info_t info = opener->window_info();
        cef_browser_settings_t settings = opener->settings();
        Ref<cef_client_t> original = opener->client();
        cef_client_t* client = original.share();
        int no_script_access = 0;
        cef_dictionary_value_t* extra = nullptr;
        bool blocked = false;
        Ref<cef_life_span_handler_t> life = Get<cef_life_span_handler_t>(original, &cef_client_t::get_life_span_handler);
        if (life && life->on_before_popup) {
          CefString target_url(open.url.empty() ? url : open.url), name(open.name);
          // The page exists already but is still held when the client is asked, so none of its
          // scripts have run. A window opened with features is announced as WOD_NEW_POPUP, one
          // without as WOD_NEW_FOREGROUND_TAB.
          blocked = life->on_before_popup(life.get(), opener->ShareBrowser(), opener->ShareMainFrame(),
                                          target_url.get(), name.get(),
                                          open.features.empty() ? WOD_NEW_FOREGROUND_TAB : WOD_NEW_POPUP,
                                          open.user_gesture, &features, &info, &client, &settings, &extra,
                                          &no_script_access) != 0;
        } else {
          // No callback took over the reference made for it, so it is returned here.
          if (client) client->base.release(&client->base);
          client = original.get();
        }
        // The callee took over the client given; one handed back in its
        // place carries a reference of its own.
        Ref<cef_client_t> popup_client = client == original.get() ? original : Ref<cef_client_t>(client);
        // Refusing a popup means closing the page that was already made for it.
        if (blocked || !engine) {
          if (engine) engine->pipe.Send("", "Target.closeTarget", "{\"targetId\":" + JsonQuote(target) + "}");
          opener->Release();
          return;
        }
        auto* popup = new BrowserImpl(popup_client, &info, &settings, BrowserImpl::Kind::kPopup);
        popup->SetOpener(opener);
        // The window has to exist before Attach, whose Resize takes the page's size from it.
        popup->OpenPopupWindow(features, opener);
        {
          std::lock_guard<std::mutex> lock(engine->mutex);
          engine->attached.erase(target);
        }
        popup->Attach(target, session);
        Ref<cef_life_span_handler_t> popup_life =
            Get<cef_life_span_handler_t>(popup_client, &cef_client_t::get_life_span_handler);
        // Called after Attach, so that the client can use the browser at once, and before the
        // window is shown.
        if (popup_life && popup_life->on_after_created) popup_life->on_after_created(popup_life.get(), popup->ShareBrowser());
        popup->ShowPopupWindow();
        // The creator's reference. The engine's, taken by Register in Attach, keeps the popup
        // alive while its page is open.
        popup->Release();
        opener->Release();
      }))
    opener->Release();
}

}  // namespace

void OnPipeClosed(Engine& engine) {
  std::vector<BrowserImpl*> browsers;
  {
    // The browsers are gathered with a reference each before any is closed: OnClosed ends in
    // Unregister, which locks this mutex and erases entries from the map being walked.
    std::lock_guard<std::mutex> lock(engine.mutex);
    for (auto& [session, b] : engine.by_session) {
      b->AddRef();
      browsers.push_back(b);
    }
  }
  if (!browsers.empty()) core::LogError("Chromium engine: the engine went away with %zu browsers open", browsers.size());
  for (BrowserImpl* b : browsers) {
    if (!PostUi([b] {
          // With the pipe gone no further events will come from the pages, so the crash and the
          // closing are told from here, in the order a client would see them.
          b->OnCrashed("abnormal");
          b->OnClosed();
          b->Release();
        }))
      b->Release();
  }
}

void CloseAllBrowsers(Engine& engine) {
  std::vector<BrowserImpl*> browsers;
  {
    std::lock_guard<std::mutex> lock(engine.mutex);
    for (auto& [session, b] : engine.by_session) {
      b->AddRef();
      browsers.push_back(b);
    }
  }
  if (!browsers.empty())
    core::LogWarning("Chromium engine: %zu browsers still open at shutdown; closed", browsers.size());
  for (BrowserImpl* b : browsers) {
    // Called directly and not posted, so the client's closing callbacks have finished when this
    // function returns.
    b->OnClosed();
    b->Release();
  }
}

// Engine.mutex must be held by the caller. The pointer carries no reference, so one has to be
// taken before the lock is let go.
BrowserImpl* FindBrowser(Engine& engine, std::string_view session) {
  auto it = engine.by_session.find(std::string(session));
  return it == engine.by_session.end() ? nullptr : it->second;
}

FrameTarget TargetOfFrame(cef_frame_t* frame) {
  // Frames made by someone else, or null, give an empty target. The frame is only borrowed here,
  // unlike in the lookups further down, which take over the reference they are given.
  if (!BrowserImpl::IsOurs(frame)) return {};
  FrameImpl* f = BrowserImpl::From(frame);
  return f->browser->TargetOf(f);
}

cef_browser_t* BrowserOfFrame(cef_frame_t* frame) {
  if (!BrowserImpl::IsOurs(frame)) return nullptr;
  return BrowserImpl::From(frame)->browser->ShareBrowser();
}

// ---- The seam's lookups.

cef_browser_t* BrowserForSession(std::string_view session_id) {
  Engine* engine = Current();
  if (!engine) return nullptr;
  std::lock_guard<std::mutex> lock(engine->mutex);
  BrowserImpl* b = FindBrowser(*engine, session_id);
  // The reference is made while the lock is held; after it the browser could be unregistered and
  // destroyed before the caller got it.
  return b ? b->ShareBrowser() : nullptr;
}

cef_frame_t* FrameForId(cef_browser_t* browser, std::string_view frame_id) {
  // Takes over the caller's reference. The frame returned has its own, so it stays usable after
  // held has released the browser.
  Ref<cef_browser_t> held(browser);
  if (!held) return nullptr;
  BrowserImpl* b = BrowserImpl::From(held.get());
  return b->ShareFrame(b->FindFrame(std::string(frame_id)));
}

std::string FrameOriginOf(cef_browser_t* browser, std::string_view frame_id) {
  Ref<cef_browser_t> held(browser);
  return held ? BrowserImpl::From(held.get())->FrameOrigin(std::string(frame_id)) : std::string();
}

std::string SessionOf(cef_browser_t* browser) {
  Ref<cef_browser_t> held(browser);
  return held ? BrowserImpl::From(held.get())->session() : std::string();
}

std::string TargetOf(cef_browser_t* browser) {
  Ref<cef_browser_t> held(browser);
  return held ? BrowserImpl::From(held.get())->target() : std::string();
}

std::string FrameIdOf(cef_frame_t* frame) {
  Ref<cef_frame_t> held(frame);
  return BrowserImpl::IsOurs(held.get()) ? BrowserImpl::From(held.get())->id : std::string();
}

}  // namespace browser::cef::engine

using namespace browser::cef::engine;

// Makes a browser and waits until its page is set up. Extra information and a request context are
// accepted but not used. The client's reference is taken first, so the failing paths release it as
// well.
extern "C" cef_browser_t* cef_browser_host_create_browser_sync(const cef_window_info_t* windowInfo,
                                                               cef_client_t* client, const cef_string_t* url,
                                                               const cef_browser_settings_t* settings,
                                                               cef_dictionary_value_t*, cef_request_context_t*) {
  Ref<cef_client_t> held(client);
  Engine* engine = Current();
  if (!engine || !IsUiThread()) {
    core::LogError("Chromium engine: browsers are created on the UI thread of a running engine");
    return nullptr;
  }
  if (windowInfo && !windowInfo->windowless_rendering_enabled)
    core::LogDebug("Chromium engine: windowed browser asked for; it renders off-screen");
  // The page starts blank and is sent to its address at the very end, so that the scripts Attach
  // registers already apply to the first real document.
  MessagePtr created = engine->pipe.Call("", "Target.createTarget", "{\"url\":\"about:blank\"}");
  if (!created->error.empty()) {
    core::LogError("Chromium engine: no page (%s)", created->error.c_str());
    return nullptr;
  }
  const std::string target = GetString(created->result, "targetId");
  std::string session;
  {
    std::unique_lock<std::mutex> lock(engine->mutex);
    // The target may attach before or after the reply to the call above. The condition is tested
    // before waiting, so an entry that is already there is not missed; the lookup afterwards tells
    // a timeout from success.
    engine->attached_cv.wait_for(lock, std::chrono::seconds(20), [&] { return engine->attached.count(target) > 0; });
    auto it = engine->attached.find(target);
    if (it != engine->attached.end()) {
      session = it->second.session;
      engine->attached.erase(it);
    }
  }
  if (session.empty()) {
    core::LogError("Chromium engine: the new page was not attached");
    // Nobody else will claim the page once this function has given up on it, so it is closed.
    engine->pipe.Send("", "Target.closeTarget", "{\"targetId\":" + JsonQuote(target) + "}");
    return nullptr;
  }
  auto* browser = new BrowserImpl(held, windowInfo, settings, BrowserImpl::Kind::kPage);
  browser->Attach(target, session);
  Ref<cef_life_span_handler_t> life = Get<cef_life_span_handler_t>(held, &cef_client_t::get_life_span_handler);
  if (life && life->on_after_created) {
    auto b = std::make_shared<Ref<cef_browser_t>>(browser->ShareBrowser());
    PostUi([life, b] { life->on_after_created(life.get(), b->share()); });
  }
  const std::string first = ToUtf8(url);
  if (!first.empty() && first != "about:blank")
    browser->Send("Page.navigate", "{\"url\":" + JsonQuote(first) + "}");
  cef_browser_t* result = browser->ShareBrowser();
  // Three references exist here: the creator's, the engine's from Attach and the one in result.
  // Dropping the first leaves one for as long as the page is open and one for the caller.
  browser->Release();
  return result;
}
