/*
 * Connects one skin window to its Chromium browser by answering the engine's callbacks for
 * loading, painting, keys, menus, popups and credentials. SetBrowser stores the browser, paint
 * callbacks go through render_ to the delegate, and resource requests pass the URL checks and
 * header changes in BeforeResourceLoad. For a window that cannot be resized, the end of a load
 * starts a delayed task that asks the renderer for the content size, and the reply resizes the
 * window. Closing waits for the popups before FinishClose tells the delegate. Credential
 * challenges live in a process-wide table under a mutex, because they arrive on the IO thread and
 * are answered through notifications.
 */
#include "browser/cef/clienthandler.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "browser/cef/cefapp.h"
#include "browser/cef/cefscripttask.h"
#include "browser/cef/handler/clienthandlers.h"
#include "browser/cef/handler/resourcehandlers.h"
#include "browser/cef/interopwire.h"
#include "browser/cef/offscreenrender.h"
#include "browser/cef/popupclienthandler.h"
#include "browser/cef/scopedcefstring.h"
#include "core/authenticateflag.h"
#include "core/challenge.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/encoding.h"
#include "core/log.h"
#include "core/notification.h"
#include "core/shell.h"
#include "core/str.h"
#include "core/thread.h"
#include "core/ui/nativeui.h"
#include "core/strw.h"
#include "core/webget.h"
#include "skin/l10n.h"
#include "skin/skinwindow.h"
#include "workflow/workflowapp.h"

namespace browser::cef {

namespace {

template <typename T>
using Ref = ScopedRefPtr<T>;

constexpr int kInspectCommand = 26500;  // the engine's first user command id
// The wait between the end of a load and the size request, and between two tries while the page is
// not ready.
constexpr int64_t kContentSizeDelayMs = 5;
// A request whose Accept-Language is exactly this text is treated as having none, and gets the
// real language in BeforeResourceLoad.
constexpr char kPlaceholderLanguage[] = "zz";

// Replacements for the engine's two thread functions; while they are null, the engine's own are
// called.
internal::CurrentlyOnFunction g_currently_on = nullptr;
internal::PostDelayedTaskFunction g_post_delayed = nullptr;

bool CurrentlyOn(cef_thread_id_t thread) {
  return (g_currently_on ? g_currently_on(thread) : cef_currently_on(thread)) != 0;
}

bool PostDelayed(cef_thread_id_t thread, cef_task_t* task, int64_t delayMs) {
  return (g_post_delayed ? g_post_delayed(thread, task, delayMs) : cef_post_delayed_task(thread, task, delayMs)) != 0;
}

// The value of a userfree string the engine answered, freed here.
std::string Take(cef_string_userfree_t text) { return ScopedCefString(text).ToUtf8(); }

// Each input character is looked at once, so an ampersand produced here is not escaped again: a<b
// becomes a&lt;b. Both kinds of quote are covered because ErrorPage also puts the text inside an
// attribute.
std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The part of a URL the external list is matched against: from the host on,
// after a user name. None when the URL has no "://" after its scheme.
std::optional<std::string_view> HostAndRest(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || url.substr(colon, 3) != "://") return std::nullopt;
  std::string_view rest = url.substr(colon + 3);
  const size_t authorityEnd = rest.find_first_of("/?#");
  const size_t at = rest.substr(0, authorityEnd).rfind('@');
  if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  return rest;
}

// Used for the main browser and for popups alike. The window's own small icon is preferred and the
// default one fills in; centring needs an opener window as well. A browser without a native window
// is left as it is.
void SetIconAndCentre(void* skinWindow, cef_browser_t* browser) {
  if (!browser || !browser->get_host) return;
  Ref<cef_browser_host_t> host(browser->get_host(browser));
  if (!host) return;
  void* window = host->get_window_handle ? host->get_window_handle(host.get()) : nullptr;
  if (window && skinWindow) {
    void* icon = nullptr;
    if (!SkinWindow_GetSmallIcon(skinWindow, &icon) || !icon) SkinWindow_GetDefaultIcon(skinWindow, &icon);
    NativeWindow_SetSmallIcon(window, icon);
  }
  void* opener = host->get_opener_window_handle ? host->get_opener_window_handle(host.get()) : nullptr;
  if (window && opener) NativeWindow_Center(window, opener);
}


// ---------------------------------------------------------------------------
// Pending credential challenges: id -> the engine's callback.

struct PendingChallenges {
  std::mutex mutex;
  // The mutex guards this pointer as well as the map, because CancelAllAuthCredentials takes the
  // whole table away and leaves null behind.
  std::map<std::string, Ref<cef_auth_callback_t>>* table = nullptr;  // null until the first challenge
};

PendingChallenges& Pending() {
  // Allocated once and not destroyed, so the mutex is still usable by a thread that runs during
  // process exit.
  static PendingChallenges* pending = new PendingChallenges;
  return *pending;
}

// Declared ahead because the handler removes its own registration through RemoveResponseObserver,
// which needs the handler's address.
bool OnChallengeResponse(void*, const char* type, const char* notification, const char* sender, void* info);

void RemoveResponseObserver(const char* id) {
  NotificationCenter_RemoveInstanceObserver("Challenge", "Response", id, nullptr, OnChallengeResponse);
}

// Finishes one challenge. The sender is the id that GetAuthCredentials generated, and it finds the
// engine's callback in the table. The registration and the table entry are both removed before the
// callback is used, so a second response with the same id finds nothing and changes nothing.
bool OnChallengeResponse(void*, const char*, const char*, const char* sender, void* info) {
  if (!sender) return true;
  const std::string id = sender;
  RemoveResponseObserver(id.c_str());
  Ref<cef_auth_callback_t> callback;
  {
    PendingChallenges& pending = Pending();
    std::lock_guard lock(pending.mutex);
    if (!pending.table) return true;
    auto it = pending.table->find(id);
    if (it == pending.table->end()) return true;
    // Moved out under the lock and called after it is released, so an engine call that leads back
    // into this table cannot deadlock.
    callback = std::move(it->second);
    pending.table->erase(it);
  }
  if (!callback) return true;
  const char* username = nullptr;
  const char* password = nullptr;
  bool cancel = false;
  // Only a missing or null value counts as absent; an empty user name or password is passed on as
  // given.
  const bool haveUser = info && Dictionary_GetStringPtrByKey(info, core::challenge_key::kUsername, &username) && username;
  const bool havePassword =
      info && Dictionary_GetStringPtrByKey(info, core::challenge_key::kPassword, &password) && password;
  if (info) Dictionary_GetBooleanByKey(info, core::challenge_key::kCancel, &cancel);
  // The engine waits for one of the two calls, so an incomplete answer is turned into a cancel
  // instead of being dropped.
  if (!haveUser || !havePassword || cancel) {
    callback->cancel(callback.get());
    return true;
  }
  cef_string_t user = ToCefString(username);
  cef_string_t pass = ToCefString(password);
  callback->cont(callback.get(), &user, &pass);
  cef_string_clear(&user);
  cef_string_clear(&pass);
  return true;
}

// ---------------------------------------------------------------------------

class ClientHandlerImpl final
    : public handler::Counted<ClientHandler, handler::Client, handler::LifeSpanHandler, handler::LoadHandler,
                              handler::ContextMenuHandler, handler::RequestHandler, handler::ResourceRequestHandler,
                              handler::DisplayHandler, handler::RenderHandler, handler::KeyboardHandler,
                              handler::TaskHandler>,
      private OffscreenRenderTarget {
 public:
  ClientHandlerImpl(ClientHandlerDelegate* delegate, void* skinWindow)
      : delegate_(delegate), render_(*this), skinWindow_(skinWindow) {
    // Without a configured level the value is -2, which keeps the messages that need a positive
    // level quiet.
    verbose_ = core::Log().GetVerboseLevel("WebBrowser").value_or(-2);
    // Only a window the user cannot resize follows the size of its content. Without a skin window
    // there is nothing to fit.
    autoSize_ = skinWindow_ && !SkinWindow_GetWindowResizable(skinWindow_);
  }

  ~ClientHandlerImpl() override {
    // The browser must have been let go by FinishClose or by SetBrowser(null) before the last
    // reference to this handler goes.
    core::Assert(!browser_, "!browser_", "Attempt to destroy the ClientHandler while it is not shut down");
  }


  // ClientHandler
  cef_client_t* GetClient() override { return handler::adapt::Give(Client::cef()); }
  // The host comes with a reference of its own, which callers here put into a Ref so that it is
  // released. Null before SetBrowser and after the close.
  cef_browser_host_t* GetBrowserHost() override {
    if (!browser_ || !browser_->get_host) return nullptr;
    return browser_->get_host(browser_.get());
  }
  cef_browser_t* GetBrowser() override { return browser_.share(); }

  // Null lets the browser go without telling the delegate. While a browser is held, another one is
  // ignored, so the first one given stays the main browser until it is released.
  void SetBrowser(cef_browser_t* browser) override {
    if (!browser) {
      browser_.reset();
      return;
    }
    if (browser_) return;
    browser_.reset(handler::adapt::Give(browser));
    Ref<cef_browser_host_t> host(GetBrowserHost());
    windowHandle_ = host && host->get_window_handle ? host->get_window_handle(host.get()) : nullptr;
    SetIconAndCentre(skinWindow_, browser);
  }

  void* GetSkinWindowHandle() override { return skinWindow_; }

  bool ExecuteScript(const char* name, const char* payload) override {
    core::Assert(Thread_GetMainId() == Thread_GetCurrentId(), "Thread_GetMainId() == Thread_GetCurrentId()",
                 "Function not on main thread");
    if (!browser_) return false;
    return CEFScriptTask::Run(browser_.get(), name, payload);
  }

  // The reference kept here is what lets OnBeforeClose find and close the popup later. PopupClosed
  // must be called for it, or the main browser's close stays pending.
  void PopupCreated(cef_browser_t* browser) override {
    if (!browser) return;
    popups_.emplace_back(handler::adapt::Give(browser));
    SetIconAndCentre(skinWindow_, browser);
  }

  void PopupClosed(cef_browser_t* browser) override {
    auto it = std::find_if(popups_.begin(), popups_.end(), [&](const Ref<cef_browser_t>& p) {
      return IsSameBrowser(p.get(), browser);
    });
    if (it != popups_.end()) popups_.erase(it);
    // The main browser may have closed while popups were open; the last popup to go then completes
    // that close.
    if (popups_.empty() && closing_) FinishClose();
  }

  void ResourceRedirect(cef_browser_t*, cef_frame_t*, cef_request_t*, cef_string_t* newUrl) override {
    if (!newUrl) return;
    std::string url = ToUtf8(newUrl);
    if (WebGet_Redirect(2, url)) {
      cef_string_t replaced = ToCefString(url);
      // The final 1 asks for a copy, so newUrl owns its text and the temporary string can be
      // cleared right after.
      cef_string_set(replaced.str, replaced.length, newUrl, 1);
      cef_string_clear(&replaced);
    }
  }

  // Runs the steps before a request in a fixed order: the external list sees the original URL,
  // then the redirect may replace it, then DevTools may open with the resulting URL as title, and
  // last the headers are filled in. A null popupHandler means that the request belongs to the main
  // browser.
  cef_return_value_t BeforeResourceLoad(PopupClientHandler* popupHandler, cef_browser_t* browser, cef_frame_t*,
                                        cef_request_t* request, cef_callback_t*) override {
    if (!request) return RV_CONTINUE;
    std::string url = Take(request->get_url(request));
    // The list check has already opened the system's browser when it answers false, so the request
    // is cancelled here and not loaded twice.
    if (!BeforeUrlLoad(url.c_str())) return RV_CANCEL;

    if (WebGet_Redirect(2, url)) {
      cef_string_t replaced = ToCefString(url);
      request->set_url(request, &replaced);
      cef_string_clear(&replaced);
    }

    // DevTools open by themselves at most once per flag. The popup's flag is read and cleared even
    // when showDeveloperTools_ is off, and a popup's request also uses up the main browser's
    // pending flag.
    if (popupHandler) {
      devToolsPending_ = false;
      const bool popupWants = popupHandler->GetShowDeveloperTools();
      popupHandler->SetShowDeveloperTools(false);
      if (popupWants && showDeveloperTools_) OpenDevTools(browser, url.c_str(), nullptr);
    } else if (devToolsPending_) {
      devToolsPending_ = false;
      if (showDeveloperTools_) OpenDevTools(browser, url.c_str(), nullptr);
    }

    cef_string_t languageName = ToCefString("Accept-Language");
    const std::string language = Take(request->get_header_by_name(request, &languageName));
    // A language that the page set itself is left alone, and then Accept-Encoding is left alone
    // too. For language "de" and country "AT" the value becomes "de-AT,de;q=0.9".
    if (language.empty() || language == kPlaceholderLanguage) {
      skin::L10N& l10n = skin::L10N::Get();
      const std::string lang = l10n.GetLanguage();
      const std::string value = String_Print("%s-%s,%s;q=0.9", lang.c_str(), l10n.GetCountry().c_str(), lang.c_str());
      cef_string_t encodingName = ToCefString("Accept-Encoding");
      cef_string_t encoding = ToCefString("gzip, deflate, br");
      cef_string_t languageValue = ToCefString(value);
      // The last argument 1 overwrites a header that is already present, which is needed to
      // replace the placeholder language.
      request->set_header_by_name(request, &encodingName, &encoding, 1);
      request->set_header_by_name(request, &languageName, &languageValue, 1);
      cef_string_clear(&encodingName);
      cef_string_clear(&encoding);
      cef_string_clear(&languageValue);
    }
    cef_string_clear(&languageName);
    return RV_CONTINUE;
  }

  // Decides on a popup and makes its client. Null refuses it, either because the URL went to the
  // system's browser or because no client could be made. A popup without a target URL passes the
  // list check.
  PopupClientHandler* BeforePopup(cef_browser_t*, cef_frame_t*, const cef_string_t* targetUrl,
                                  cef_window_open_disposition_t, const cef_popup_features_t* popupFeatures,
                                  cef_window_info_t* windowInfo) override {
    const std::string url = ToUtf8(targetUrl);
    if (!BeforeUrlLoad(targetUrl ? url.c_str() : nullptr)) return nullptr;
    if (windowInfo) {
      bool modeless = true;
      void* config = WorkflowApp_GetConfigHandle();
      const bool present = config && Dictionary_GetBooleanByPath(config, "cef.modelessPopups", &modeless);
      // The parent is null when cef.modelessPopups is present and false, or when there is no skin
      // window. A missing setting counts as true and gives the window's basic handle.
      windowInfo->parent_view = (present && !modeless) || !skinWindow_ ? nullptr : SkinWindow_GetBasicWindowHandle(skinWindow_);
    }
    PopupClientHandler* popup = PopupClientHandler::Create(this, popupFeatures);
    if (!popup) core::LogWarning("WebBrowser - no popup client: popup refused");
    return popup;
  }

  bool GetScreenInfo(cef_browser_t*, cef_screen_info_t* screenInfo) override {
    if (!screenInfo) return false;
    ViewScreenInfo info;
    // The engine's scale goes in as the starting value and comes back as render_ leaves it. On
    // failure the engine's structure is not written to.
    info.deviceScaleFactor = screenInfo->device_scale_factor;
    if (!render_.GetScreenInfo(info)) return false;
    // Remembered because OnPopupSize needs the scale and its own callback does not carry one.
    scaleFactor_ = render_.scaleFactor();
    screenInfo->device_scale_factor = info.deviceScaleFactor;
    screenInfo->rect = {info.rect.x, info.rect.y, info.rect.width, info.rect.height};
    screenInfo->available_rect = {info.availableRect.x, info.availableRect.y, info.availableRect.width,
                                  info.availableRect.height};
    return true;
  }

  // Client
  cef_context_menu_handler_t* GetContextMenuHandler() override { return ContextMenuHandler::cef(); }
  cef_display_handler_t* GetDisplayHandler() override { return DisplayHandler::cef(); }
  // Without a handler the engine shows its own dialogs for alert, confirm and prompt.
  cef_jsdialog_handler_t* GetJsDialogHandler() override { return nullptr; }
  cef_keyboard_handler_t* GetKeyboardHandler() override { return KeyboardHandler::cef(); }
  cef_life_span_handler_t* GetLifeSpanHandler() override { return LifeSpanHandler::cef(); }
  cef_load_handler_t* GetLoadHandler() override { return LoadHandler::cef(); }
  cef_render_handler_t* GetRenderHandler() override { return RenderHandler::cef(); }
  cef_request_handler_t* GetRequestHandler() override { return RequestHandler::cef(); }

  // Receives two kinds of message from the renderer: the user agent, which is passed to WebGet,
  // and the reply to the content-size request that Execute sent. Others are dropped. True on each
  // path tells the engine that the message has been dealt with.
  bool OnProcessMessageReceived(Ref<cef_browser_t>, Ref<cef_frame_t>, cef_process_id_t,
                                Ref<cef_process_message_t> message) override {
    const auto form = FromEngineMessage(message.get());
    if (!form) return true;
    if (form->name == kUserAgentMessage) {
      if (!form->arguments.empty())
        if (const auto* agent = std::get_if<std::string>(&form->arguments[0])) WebGet_SetUserAgent(*agent);
    } else if (const auto size = ReadContentSize(*form)) {
      OnContentSize(size->width, size->height);
    }
    return true;
  }

  // LifeSpanHandler
  bool OnBeforePopup(Ref<cef_browser_t> browser, Ref<cef_frame_t> frame, const cef_string_t* targetUrl,
                     const cef_string_t*, cef_window_open_disposition_t disposition, bool,
                     const cef_popup_features_t* features, cef_window_info_t* windowInfo, Ref<cef_client_t>& client,
                     cef_browser_settings_t*, Ref<cef_dictionary_value_t>&, bool&) override {
    // BeforePopup holds the decision and GivePopupClient turns its result, null included, into the
    // answer for the engine.
    PopupClientHandler* popup = BeforePopup(browser.get(), frame.get(), targetUrl, disposition, features, windowInfo);
    return GivePopupClient(popup, client);
  }

  // A close of a browser other than the main one is ignored here. With popups still open, closing_
  // is set and they are told to close; FinishClose then runs from PopupClosed when the list
  // becomes empty.
  void OnBeforeClose(Ref<cef_browser_t> browser) override {
    if (!IsSameBrowser(browser_.get(), browser.get())) return;
    if (popups_.empty()) {
      FinishClose();
      return;
    }
    closing_ = true;
    // Copies: a popup may report its close while we go through the list.
    std::vector<Ref<cef_browser_t>> popups = popups_;
    for (const auto& popup : popups) {
      if (!popup || !popup->get_host) continue;
      Ref<cef_browser_host_t> host(popup->get_host(popup.get()));
      // The 1 forces the close, so a popup's page cannot hold it up with a question.
      if (host && host->close_browser) host->close_browser(host.get(), 1);
    }
  }

  // LoadHandler
  void OnLoadingStateChange(Ref<cef_browser_t>, bool isLoading, bool, bool) override {
    // The callback comes at both the start and the end of loading; only the end matters. After the
    // first size reply autoSize_ is false, so later page loads no longer resize the window.
    if (!autoSize_ || isLoading) return;
    // The engine drops this reference once the task has run (or at once
    // when it cannot post it).
    AddRef();
    PostDelayed(TID_UI, TaskHandler::cef(), kContentSizeDelayMs);
  }

  void OnLoadStart(Ref<cef_browser_t>, Ref<cef_frame_t> frame, cef_transition_type_t) override {
    // A new main page has begun, so the emergency state that OnLoadError or
    // OnRenderProcessTerminated may have set is left. Loads in subframes do not count.
    if (frame && frame->is_main && frame->is_main(frame.get()) && skinWindow_) SkinWindow_EmergencyLeave(skinWindow_);
  }

  void OnLoadError(Ref<cef_browser_t>, Ref<cef_frame_t> frame, cef_errorcode_t error, const cef_string_t* errorText,
                   const cef_string_t* failedUrl) override {
    // ERR_ABORTED is also what a load cancelled by us reports, for example one handed to the
    // system's browser, and must not replace the current page with an error page.
    if (error == ERR_ABORTED || !frame) return;
    // Both texts come from outside (the page's URL, the engine's words).
    const std::string url = EscapeHtml(ToUtf8(failedUrl));
    const std::string text = EscapeHtml(ToUtf8(errorText));
    const std::string page = ErrorPage(url, text, error);
    // A failed main page cannot run its own close controls, so the window is made closable from
    // outside. A failed subframe leaves the main page working.
    if (frame->is_main && frame->is_main(frame.get()) && skinWindow_) SkinWindow_SetReadyEmergencyClose(skinWindow_);
    // Base64 spares the page text any URL escaping; characters such as # would otherwise cut the
    // data URL short.
    const std::string data =
        "data:text/html;base64," +
        core::Base64::Encode(std::span(reinterpret_cast<const unsigned char*>(page.data()), page.size()));
    cef_string_t target = ToCefString(data);
    if (frame->load_url) frame->load_url(frame.get(), &target);
    cef_string_clear(&target);
  }

  // ContextMenuHandler
  bool RunContextMenu(Ref<cef_browser_t>, Ref<cef_frame_t>, Ref<cef_context_menu_params_t>,
                      Ref<cef_menu_model_t> model, Ref<cef_run_context_menu_callback_t> callback) override {
    // While Authenticate_Enabled() holds, no menu appears. Answering true means that the engine
    // shows nothing itself and waits for the callback, so that is cancelled first.
    if (Authenticate_Enabled()) {
      if (callback) callback->cancel(callback.get());
      return true;
    }
    if (model) {
      model->add_separator(model.get());
      cef_string_t label = ToCefString("Inspect");
      model->add_item(model.get(), kInspectCommand, &label);
      cef_string_clear(&label);
    }
    // False leaves the display to the engine, now with the added entry in the model.
    return false;
  }

  bool OnContextMenuCommand(Ref<cef_browser_t> browser, Ref<cef_frame_t>, Ref<cef_context_menu_params_t> params,
                            int commandId, cef_event_flags_t) override {
    if (commandId == kInspectCommand) {
      cef_point_t point{};
      // The click's position lets DevTools open on the element that was clicked. Without params
      // the point stays at 0, 0.
      if (params) point = {params->get_xcoord(params.get()), params->get_ycoord(params.get())};
      OpenDevTools(browser.get(), nullptr, &point);
    }
    return true;
  }

  // RequestHandler
  cef_resource_request_handler_t* GetResourceRequestHandler(Ref<cef_browser_t>, Ref<cef_frame_t>, Ref<cef_request_t>,
                                                            bool, bool, const cef_string_t*, bool&) override {
    // The same object serves each request, so the per-request callbacks share this window's state.
    return ResourceRequestHandler::cef();
  }

  bool GetAuthCredentials(Ref<cef_browser_t>, const cef_string_t*, bool isProxy, const cef_string_t* host, int port,
                          const cef_string_t* realm, const cef_string_t*,
                          Ref<cef_auth_callback_t> callback) override {
    // Qualified because the member of the same name hides the free function, and an unqualified
    // call would look only inside the class.
    return browser::cef::GetAuthCredentials(isProxy, host, port, realm, std::move(callback));
  }

  bool OnCertificateError(Ref<cef_browser_t>, cef_errorcode_t, const cef_string_t*, Ref<cef_sslinfo_t>,
                          Ref<cef_callback_t>) override {
    // False makes the engine refuse the request at once; the callback is not used.
    return false;
  }

  void OnRenderProcessTerminated(Ref<cef_browser_t>, cef_termination_status_t status) override {
    switch (status) {
      case TS_ABNORMAL_TERMINATION: core::LogError("Render process exited with non-zero exit status"); break;
      case TS_PROCESS_WAS_KILLED: core::LogError("Render process was killed"); break;
      case TS_PROCESS_CRASHED:
        core::LogError("Render process crashed unexpectedly or was killed by OOM killer");
        break;
      case TS_PROCESS_OOM: core::LogError("Render process was killed by OOM killer"); break;
      default: break;
    }
    // Whatever ended the renderer, the dead page can no longer let the
    // window go: the user must be able to close it.
    if (skinWindow_) SkinWindow_SetReadyEmergencyClose(skinWindow_);
  }

  // ResourceRequestHandler
  cef_return_value_t OnBeforeResourceLoad(Ref<cef_browser_t> browser, Ref<cef_frame_t> frame,
                                          Ref<cef_request_t> request, Ref<cef_callback_t> callback) override {
    // The null first argument marks the request as the main browser's, which selects
    // devToolsPending_ instead of a popup's own flag.
    return BeforeResourceLoad(nullptr, browser.get(), frame.get(), request.get(), callback.get());
  }

  void OnResourceRedirect(Ref<cef_browser_t> browser, Ref<cef_frame_t> frame, Ref<cef_request_t> request,
                          Ref<cef_response_t>, cef_string_t* newUrl) override {
    ResourceRedirect(browser.get(), frame.get(), request.get(), newUrl);
  }

  void OnResourceLoadComplete(Ref<cef_browser_t>, Ref<cef_frame_t>, Ref<cef_request_t> request,
                              Ref<cef_response_t> response, cef_urlrequest_status_t status,
                              int64_t receivedLength) override {
    // Only requests that failed or were cancelled get logged, and only from verbose level 1 on.
    // The HTTP code is 0 when no response came.
    if (status == UR_SUCCESS || status == UR_IO_PENDING || !request) return;
    const std::string url = Take(request->get_url(request.get()));
    if (url == "about:blank" || verbose_ <= 0) return;
    const int httpStatus = response && response->get_status ? response->get_status(response.get()) : 0;
    core::LogDebug("WebBrowser - Navigation Error - %s (status %d HTTP Code %d Content Length %lliB)", url.c_str(),
                   static_cast<int>(status), httpStatus, static_cast<long long>(receivedLength));
  }

  // DisplayHandler
  void OnFaviconUrlChange(Ref<cef_browser_t>, cef_string_list_t) override {}
  bool OnConsoleMessage(Ref<cef_browser_t>, cef_log_severity_t, const cef_string_t*, const cef_string_t*,
                        int) override {
    return false;
  }
  bool OnCursorChange(Ref<cef_browser_t>, cef_cursor_handle_t, cef_cursor_type_t, const cef_cursor_info_t*) override {
    return cursorChangeDisabled_;
  }

  // RenderHandler
  bool GetScreenInfo(Ref<cef_browser_t> browser, cef_screen_info_t* info) override {
    return GetScreenInfo(browser.get(), info);
  }
  void GetViewRect(Ref<cef_browser_t>, cef_rect_t* rect) override {
    if (!rect) return;
    PaintRect r;
    render_.GetViewRect(r);
    *rect = {r.x, r.y, r.width, r.height};
  }
  bool GetScreenPoint(Ref<cef_browser_t>, int viewX, int viewY, int* screenX, int* screenY) override {
    int x = 0, y = 0;
    const bool ok = render_.GetScreenPoint(viewX, viewY, x, y);
    // Both outputs are written even when the answer is false, and either pointer may be null.
    if (screenX) *screenX = x;
    if (screenY) *screenY = y;
    return ok;
  }
  void OnPopupShow(Ref<cef_browser_t>, bool show) override { render_.OnPopupShow(show); }
  void OnPopupSize(Ref<cef_browser_t>, const cef_rect_t* rect) override {
    if (!rect) return;
    // The scale learnt in GetScreenInfo is set first, so that the popup's rectangle is handled
    // with the current one.
    render_.SetScaleFactor(scaleFactor_);
    render_.OnPopupSize({rect->x, rect->y, rect->width, rect->height});
  }
  void OnPaint(Ref<cef_browser_t>, cef_paint_element_type_t type, size_t count, const cef_rect_t* rects,
               const void* buffer, int width, int height) override {
    // A paint may come before SetBrowser or after FinishClose; without a browser it is dropped. A
    // null rects pointer gives an empty dirty list, whatever the count says.
    if (!browser_ || !buffer) return;
    std::vector<PaintRect> dirty;
    dirty.reserve(count);
    for (size_t i = 0; rects && i < count; ++i) dirty.push_back({rects[i].x, rects[i].y, rects[i].width, rects[i].height});
    render_.OnPaint(type == PET_POPUP ? PaintElement::kPopup : PaintElement::kView, dirty, buffer, width, height);
  }

  // KeyboardHandler
  bool OnPreKeyEvent(Ref<cef_browser_t>, const cef_key_event_t* event, cef_event_handle_t,
                     bool& isKeyboardShortcut) override {
    if (!event || Authenticate_Enabled() || !Matches(*event)) return false;
    if (event->unmodified_character == 'C' || event->unmodified_character == 'I')
      isKeyboardShortcut = true;
    else
      LogKey(*event);
    return false;
  }

  bool OnKeyEvent(Ref<cef_browser_t> browser, const cef_key_event_t* event, cef_event_handle_t) override {
    if (!event || Authenticate_Enabled() || !Matches(*event)) return false;
    if (event->unmodified_character == 'I') {
      Ref<cef_browser_host_t> host(browser && browser->get_host ? browser->get_host(browser.get()) : nullptr);
      if (host && host->has_dev_tools && host->has_dev_tools(host.get()))
        host->close_dev_tools(host.get());
      else
        OpenDevTools(browser.get(), nullptr, nullptr);
      return true;
    }
    if (event->unmodified_character == 'C') {
      cef_point_t point = InspectPointUnderMouse();
      OpenDevTools(browser.get(), nullptr, &point);
      return true;
    }
    LogKey(*event);
    return false;
  }

  // TaskHandler: the content-size task.
  void Execute() override {
    if (!browser_) return;  // closed meanwhile: nothing to measure
    cef_browser_t* b = browser_.get();
    // A document or some history shows that there is a page to measure. Neither may exist yet
    // right after loading, so the task posts itself again every 5 ms until one does or the browser
    // closes.
    const bool ready = (b->has_document && b->has_document(b)) || (b->can_go_back && b->can_go_back(b));
    if (!ready) {
      // Each posting needs its own reference, because the engine releases one after each run;
      // without it the handler could be destroyed too early.
      AddRef();
      PostDelayed(TID_UI, TaskHandler::cef(), kContentSizeDelayMs);
      return;
    }
    Ref<cef_frame_t> frame(b->get_main_frame ? b->get_main_frame(b) : nullptr);
    if (!frame || !frame->send_process_message) return;
    // The size does not come back from this call. The renderer replies with a message that reaches
    // OnProcessMessageReceived and then OnContentSize.
    if (cef_process_message_t* message = ToEngineMessage(ContentSizeRequest()))
      frame->send_process_message(frame.get(), PID_RENDERER, message);
  }

 private:
  // OffscreenRenderTarget
  bool GetWindowSize(int& width, int& height) override {
    // Zeroed first, so the caller gets defined values even without a skin window.
    width = height = 0;
    return skinWindow_ && SkinWindow_GetSize(skinWindow_, &width, &height);
  }
  int GetWindowX() override { return skinWindow_ ? SkinWindow_GetX(skinWindow_) : 0; }
  int GetWindowY() override { return skinWindow_ ? SkinWindow_GetY(skinWindow_) : 0; }
  bool GetScreenInfo(NativeScreenInfo& info) override {
    return skinWindow_ && NativeWindow_GetScreenInfo(SkinWindow_GetNativeHandle(skinWindow_), &info);
  }
  void Invalidate(PaintElement element) override {
    Ref<cef_browser_host_t> host(GetBrowserHost());
    if (host && host->invalidate)
      host->invalidate(host.get(), element == PaintElement::kPopup ? PET_POPUP : PET_VIEW);
  }
  void OnViewChange(const uint8_t* bytes, size_t size, int width, int height) override {
    // FinishClose clears delegate_, so frames that arrive later are dropped. The cast only fits
    // the delegate's parameter type.
    if (delegate_)
      delegate_->OnViewChange(this, const_cast<unsigned char*>(bytes), static_cast<int>(size), width, height);
  }

  // Allowed unless the URL is on the external list, which opens it in the
  // system's browser instead.
  bool BeforeUrlLoad(const char* url) {
    // Without a URL, a configuration, a list or a "://" in the URL, loading goes ahead; only a
    // match on the list stops it.
    if (!url) return true;
    if (verbose_ > 29) core::LogDebug("WebBrowser - BeforeUrlLoad - %s", url);
    void* config = WorkflowApp_GetConfigHandle();
    void* list = nullptr;
    if (!config || !Dictionary_GetListByPath(config, "cef.externalUrls", &list) || !list) return true;
    const auto rest = HostAndRest(url);
    if (!rest) return true;
    bool external = false;
    Dictionary_EnumerateString(list, [&](const std::string& pattern) {
      // external holds the latest comparison only, so the enumeration has to stop at the first
      // match or a later pattern would overwrite it.
      external = String_CompareWildcardWithoutCase(*rest, pattern.c_str());
      return !external;
    });
    if (!external) return true;
    if (verbose_ > 29) core::LogDebug("WebBrowser - Open external browser - %s", url);
    Platform_ShellOpen(url, nullptr);
    return false;
  }

  void OpenDevTools(cef_browser_t* browser, const char* url, const cef_point_t* point) {
    if (!browser || !browser->get_host) return;
    std::string title;
    if (url) {
      std::u16string wide = core::ToUtf16(url);
      // One more than the limit of 100 is kept on purpose: a longer URL still measures over 100
      // bytes below and gets its dots, while one of exactly 100 plain characters stays whole.
      if (wide.size() > 101) wide.resize(101);
      title = core::FromUtf16(wide);
    } else if (skinWindow_) {
      title = SkinWindow_GetConfig(skinWindow_, "title", "");
      if (!title.empty()) title = skin::L10N::Get().LocalizeString(title.c_str());
    }
    if (title.size() > 100) {
      // Cut on a character boundary so that the title stays UTF-8.
      size_t cut = 100;
      while (cut > 0 && (static_cast<unsigned char>(title[cut]) & 0xC0) == 0x80) --cut;
      title = title.substr(0, cut) + "...";
    }
    title += " - DevTools";
    Ref<cef_browser_host_t> host(browser->get_host(browser));
    if (!host || !host->show_dev_tools) return;
    cef_window_info_t* info = CEFApp::InitWindowInfo(nullptr, 0, 0, ChildType::kWindow, title.c_str());
    cef_browser_settings_t settings{};
    // The engine identifies the layout of the structure by this field, so it must be filled in
    // before the call.
    settings.size = sizeof settings;
    // A null point opens DevTools without selecting an element. The window info is ours and is
    // freed after the call.
    host->show_dev_tools(host.get(), info, nullptr, &settings, point);
    CEFApp::FreeWindowInfo(info);
  }

  // Accepts the first press only, not repeats, of a key held with Shift and either Control or
  // Command. Requiring the raw key-down type keeps the character and key-up events of the same
  // press from acting again.
  static bool Matches(const cef_key_event_t& event) {
    const uint32_t m = event.modifiers;
    return event.type == KEYEVENT_RAWKEYDOWN && (m & EVENTFLAG_SHIFT_DOWN) && !(m & EVENTFLAG_IS_REPEAT) &&
           (m & (EVENTFLAG_CONTROL_DOWN | EVENTFLAG_COMMAND_DOWN));
  }

  static void LogKey(const cef_key_event_t& event) {
    core::LogDebug("OnPreKeyEvent: %x - %x - %x", static_cast<unsigned>(event.character),
                   static_cast<unsigned>(event.unmodified_character), static_cast<unsigned>(event.native_key_code));
  }

  // The page point under the mouse pointer. Screen coordinates here have
  // their origin at the top left, as the window's position has.
  cef_point_t InspectPointUnderMouse() {
    if (!skinWindow_) return {};
    int width = 0, height = 0;
    SkinWindow_GetSize(skinWindow_, &width, &height);
    int dx = 0, dy = 0;
    if (void* native = SkinWindow_GetNativeHandle(skinWindow_)) NativeWindow_GetFrameOffset(native, width, height, &dx, &dy);
    // With the mouse at 500, the window at 300 and a frame offset of 4, the page's x is 196. The
    // offset leads from the window's corner to the page's corner.
    return {NativeMouse_GetX() - (SkinWindow_GetX(skinWindow_) + dx),
            NativeMouse_GetY() - (SkinWindow_GetY(skinWindow_) + dy)};
  }

  void OnContentSize(int width, int height) {
    // One reply is enough: this ends automatic sizing even if the size cannot be applied below.
    autoSize_ = false;
    if (!skinWindow_) return;
    NativeScreenInfo screen{};
    if (!NativeWindow_GetScreenInfo(SkinWindow_GetNativeHandle(skinWindow_), &screen)) return;
    const int maxW = SkinWindow_GetMaxWidth(skinWindow_);
    const int maxH = SkinWindow_GetMaxHeight(skinWindow_);
    // A maximum below 1 counts as unset, and one larger than the screen is ignored; both give the
    // screen's size.
    const int limitW = maxW >= 1 && maxW <= screen.width ? maxW : screen.width;
    const int limitH = maxH >= 1 && maxH <= screen.height ? maxH : screen.height;
    const int minW = SkinWindow_GetMinWidth(skinWindow_);
    const int minH = SkinWindow_GetMinHeight(skinWindow_);
    // The limit wins over the minimum. Content 200 wide with minimum 300 and limit 1000 becomes
    // 300; with minimum 1200 it is first raised to 1200 and then cut to 1000.
    if (width < std::min(minW, limitW)) width = minW;
    width = std::min(width, limitW);
    if (height < std::min(minH, limitH)) height = minH;
    height = std::min(height, limitH);
    int currentW = 0, currentH = 0;
    SkinWindow_GetSize(skinWindow_, &currentW, &currentH);
    // An unchanged size is not set again, which avoids a needless resize and repaint.
    if (width != currentW || height != currentH) SkinWindow_SetSize(skinWindow_, width, height);
  }

  static std::string ErrorPage(const std::string& url, const std::string& text, int code) {
    // Both texts go into the markup as they are, so the caller has to escape them first, as
    // OnLoadError does.
    return String_Print(
        "<html><head><title>Page failed to load</title></head><body bgcolor=\"white\"><h3>Page failed to "
        "load.</h3><p>URL: <a href=\"%s\">%s</a><br/>Error: %s (%d)</p></body></html>",
        url.c_str(), url.c_str(), text.c_str(), code);
  }

  // Ends the window's use of the engine, once the main browser and its popups are gone. The
  // browser is released before the delegate hears of it, so GetBrowser answers null during
  // OnUnembed.
  void FinishClose() {
    windowHandle_ = nullptr;
    browser_.reset();
    closing_ = false;
    CancelAllAuthCredentials();
    if (ClientHandlerDelegate* delegate = delegate_) {
      // Cleared before the call, so OnUnembed is sent at most once. The call comes last because
      // the delegate may drop this handler in it, and no member is used afterwards.
      delegate_ = nullptr;
      delegate->OnUnembed();
    }
  }

  ClientHandlerDelegate* delegate_;
  Ref<cef_browser_t> browser_;
  // Receives this object as its target before skinWindow_ is set, because members are initialised
  // in the order of their declaration.
  OffscreenRender render_;
  int verbose_ = -2;
  void* windowHandle_ = nullptr;
  void* skinWindow_;
  std::vector<Ref<cef_browser_t>> popups_;
  // Starts true, so the first request that passes the list check is the one that may open
  // DevTools.
  bool devToolsPending_ = true;
  bool autoSize_ = false;
  // True between the main browser's close and the last popup's close.
  bool closing_ = false;
};

}  // namespace

ClientHandler* ClientHandler::Create(ClientHandlerDelegate* delegate, void* skinWindow) {
  return new ClientHandlerImpl(delegate, skinWindow);
}

// Turns the engine's question into a notification and returns without waiting. The generated id
// ties together the table entry, the observer and the request. True tells the engine that the
// callback will be answered later, by OnChallengeResponse or CancelAllAuthCredentials.
bool GetAuthCredentials(bool isProxy, const cef_string_t* host, int port, const cef_string_t* realm,
                        ScopedRefPtr<cef_auth_callback_t> callback) {
  core::Assert(CurrentlyOn(TID_IO), "cef_currently_on(TID_IO)", "Must be called on the IO thread");
  void* info = Dictionary_Create();
  Dictionary_SetStringByKey(info, core::challenge_key::kFilter, isProxy ? "webgetproxy" : "webgetserver");
  Dictionary_SetIntByKey(info, core::challenge_key::kType, isProxy ? 1 : 0);
  // Host and port are joined into one text, such as "proxy:8080".
  Dictionary_SetStringByKey(info, core::challenge_key::kHost, ToUtf8(host) + ":" + std::to_string(port));
  Dictionary_SetStringByKey(info, core::challenge_key::kRealm, ToUtf8(realm));
  const std::string id = String_Guid();
  {
    PendingChallenges& pending = Pending();
    std::lock_guard lock(pending.mutex);
    if (!pending.table) pending.table = new std::map<std::string, Ref<cef_auth_callback_t>>;
    (*pending.table)[id] = std::move(callback);
  }
  // The callback is stored and the observer added before the request goes out, so a response sent
  // from within Challenge_Request already finds both.
  NotificationCenter_AddInstanceObserver("Challenge", "Response", id.c_str(), nullptr, OnChallengeResponse);
  Challenge_Request(info, id.c_str());
  Dictionary_Release(&info);
  return true;
}

// Cancels the challenges still waiting, whichever browser they came from, and succeeds when there
// are none. The table is detached under the lock and worked through outside it; a response that
// arrives meanwhile finds no entry, and a new challenge starts a new table.
bool CancelAllAuthCredentials() {
  std::map<std::string, Ref<cef_auth_callback_t>>* table = nullptr;
  {
    PendingChallenges& pending = Pending();
    std::lock_guard lock(pending.mutex);
    table = std::exchange(pending.table, nullptr);
  }
  if (!table) return true;
  for (auto& [id, callback] : *table) {
    RemoveResponseObserver(id.c_str());
    if (callback) callback->cancel(callback.get());
  }
  delete table;
  return true;
}

namespace internal {
// Passing null for either restores the engine's function for it.
void SetThreadFunctions(CurrentlyOnFunction currentlyOn, PostDelayedTaskFunction postDelayedTask) {
  g_currently_on = currentlyOn;
  g_post_delayed = postDelayedTask;
}
}  // namespace internal

// The engine may hand out different pointers for one browser, so unequal pointers are compared
// through is_same. Null equals nothing, not even another null.
bool IsSameBrowser(cef_browser_t* a, cef_browser_t* b) {
  if (!a || !b) return false;
  if (a == b) return true;
  if (!a->is_same) return false;
  // The engine takes over the reference of the browser compared with.
  b->base.add_ref(&b->base);
  return a->is_same(a, b) != 0;
}

}  // namespace browser::cef
