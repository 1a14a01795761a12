#pragma once
// A windowless browser of the engine: one Chromium page target with its
// flattened DevTools session, its frames, and the client it reports to.
// Events of the page arrive on TID_IO and are handled on TID_UI.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "browser/cef/engine/cef.h"
#include "browser/cef/engine/engine.h"
#include "browser/cef/engine/object.h"
#include "browser/cef/engine/pageui.h"
#include "browser/cef/engine/paint.h"
#include "browser/cef/engine/pipe.h"
#include "browser/cef/engine/popupwindow.h"

namespace browser::cef::engine {

class BrowserImpl;

struct FrameImpl {
  Face<cef_frame_t> face;  // first: the frame's address is the face's
  BrowserImpl* browser = nullptr;
  std::string id;
  std::string parent_id;
  std::string name;
  std::string url;
  std::string origin;  // of its document, kept on TID_IO
  int64_t identifier = 0;
  int64_t context_id = 0;
  int http_status = 0;
  bool valid = true;
};

class BrowserImpl : public RefCounted {
 public:
  // What a browser shows: a page of its own, a popup of another browser's
  // page, or the developer tools of another browser (Chromium's front end,
  // which gets none of the engine's page scripts).
  enum class Kind { kPage, kPopup, kDevTools };
  BrowserImpl(Ref<cef_client_t> client, const cef_window_info_t* info, const cef_browser_settings_t* settings,
              Kind kind);

  static BrowserImpl* From(cef_browser_t* s) { return OwnerOf<BrowserImpl>(s); }
  static BrowserImpl* From(cef_browser_host_t* s) { return OwnerOf<BrowserImpl>(s); }
  static FrameImpl* From(cef_frame_t* s) { return reinterpret_cast<FrameImpl*>(s); }
  // Whether s is a frame of this layer (and not some other object).
  static bool IsOurs(cef_frame_t* s);

  cef_browser_t* ShareBrowser() { return Share(browser_); }
  cef_browser_host_t* ShareHost() { return Share(host_); }
  cef_frame_t* ShareFrame(FrameImpl* frame);
  // The main frame (one reference), made when the page has none yet.
  cef_frame_t* ShareMainFrame();

  // Set-up on TID_UI: attaches to the claimed target, prepares the page
  // and lets it run.
  bool Attach(const std::string& target, const std::string& session);
  void Register(Engine& engine);
  void Unregister(Engine& engine);

  // On TID_UI.
  void HandleEvent(const MessagePtr& event);
  void OnTargetInfo(const std::string& title, const std::string& url);
  void OnCrashed(const std::string& status);
  void OnClosed();
  void OnFrame(const std::string& data, int64_t ack_session);
  void OnScreencastFrame(const std::string& data);
  void Paint(const Bitmap& bitmap);
  // On the engine's frame thread.
  void DecodeFrame();

  // On TID_IO.
  void TrackContext(const MessagePtr& event);
  // Whether a Network event is about a document's request, the only ones
  // HandleEvent reads: the rest (every sub-resource's, and each chunk of
  // data) never wake TID_UI.
  bool IsDocumentNetworkEvent(const std::string& method, void* params);
  // A frame's new document (Page.frameNavigated): its address and origin;
  // also on TID_UI.
  FrameImpl* TrackNavigation(void* params);
  std::string FrameOrigin(const std::string& id);
  // A frame of another site in a session of its own (auto-attached, held):
  // gets the engine's world and the page's scripts, then runs.
  void PrepareFrameSession(const std::string& session);
  static std::string ChildAutoAttach();
  void RecordWindowOpen(WindowOpen open);
  bool TakeWindowOpen(const std::string& url, WindowOpen* out);

  // What the engine's callers ask.
  std::string session() const { return session_; }
  std::string target() const { return target_; }
  int id() const { return id_; }
  Ref<cef_client_t> client() const { return client_; }
  FrameImpl* FindFrame(const std::string& id);
  bool IsMainFrame(const std::string& id);
  FrameImpl* FrameByIdentifier(int64_t identifier);
  FrameTarget TargetOf(FrameImpl* frame);
  void SetOpener(BrowserImpl* opener);
  // A popup's own window (on TID_UI, before Attach), sized as the page
  // asked or as its opener's view; shown once its client has placed it.
  void OpenPopupWindow(const cef_popup_features_t& features, BrowserImpl* opener);
  void ShowPopupWindow();
  // The native window or view the browser's page shows in, or null.
  void* WindowHandle() const;
  cef_window_info_t window_info() const { return window_info_; }
  cef_browser_settings_t settings() const { return settings_; }
  const pageui::PageSettings& page_settings() const { return page_settings_; }

  // Commands on the page's session (no reply awaited).
  void Send(std::string_view method, std::string_view params = "");

 private:
  ~BrowserImpl() override;
  void InitFaces();
  FrameImpl* EnsureFrame(const std::string& id, const std::string& parent);
  void Resize();
  void StartScreencast();
  void StopScreencast();
  void Capture();
  void DispatchKey(const cef_key_event_t& event);
  void EditCommand(FrameImpl* frame, const char* command);
  void Close(bool force);
  void ReportLoadingState(bool loading);
  void HandleDialog(void* params);
  void HandleConsole(void* params);
  // The reports of the engine's page world (pageui.h), of a frame.
  void HandleReport(const std::string& frame_id, std::string_view payload);
  void ShowCursor(const pageui::Report& report);
  void NotePointer(int x, int y) { cursor_order_.NotePointer(x, y); }
  void RunContextMenu(FrameImpl* frame, int x, int y);
  void HandleCertificateError(const std::string& session, void* params);
  // Developer tools (developertools.cpp): Chromium's front end on this
  // page, in a window of its own, in developer builds only.
  void ShowDevTools(const cef_window_info_t* info, Ref<cef_client_t> client, const cef_point_t* inspect_at);
  void CloseDevTools();
  bool HasDevTools();
  void RevealInDevTools(int x, int y);

  Ref<cef_life_span_handler_t> LifeSpan();
  Ref<cef_load_handler_t> Load();
  Ref<cef_display_handler_t> Display();
  Ref<cef_render_handler_t> Render();
  Ref<cef_request_handler_t> Request();
  Ref<cef_keyboard_handler_t> Keyboard();
  Ref<cef_jsdialog_handler_t> JsDialog();
  Ref<cef_context_menu_handler_t> ContextMenu();

  Face<cef_browser_t> browser_;
  Face<cef_browser_host_t> host_;
  mutable std::mutex mutex_;
  Ref<cef_client_t> client_;
  cef_window_info_t window_info_{};
  cef_browser_settings_t settings_{};
  pageui::PageSettings page_settings_;
  Kind kind_;
  bool popup_;
  // A popup's window; destroyed when the popup closes, which also ends the
  // reference the window holds on this browser.
  std::unique_ptr<PopupWindow> popup_window_;
  std::atomic<void*> popup_handle_{nullptr};
  int id_;
  BrowserImpl* opener_ = nullptr;  // held (one reference) while set
  std::string target_;
  std::string session_;
  std::string main_frame_id_;
  std::map<std::string, std::unique_ptr<FrameImpl>> frames_;
  // The engine world's contexts (by session and id) -> frame id.
  std::map<std::pair<std::string, int64_t>, std::string> world_contexts_;
  BrowserImpl* devtools_ = nullptr;                 // held (one reference) while set
  cef_point_t last_press_{0, 0};                    // the view point of the last mouse press
  pageui::CursorOrder cursor_order_;
  std::map<std::string, std::pair<std::string, std::string>> document_requests_;  // request id -> frame, url
  std::set<std::string> io_document_requests_;  // the same ids, kept on TID_IO
  std::vector<WindowOpen> window_opens_;
  std::string title_;
  bool loading_ = false;
  bool has_document_ = false;
  bool can_go_back_ = false;
  bool can_go_forward_ = false;
  bool hidden_ = false;
  bool focused_ = true;
  bool closing_ = false;
  bool closed_ = false;
  bool screencasting_ = false;
  bool cursor_change_disabled_ = false;
  double zoom_ = 0;
  int frame_rate_ = 30;
  cef_rect_t view_{0, 0, 0, 0};
  float scale_ = 1.0f;
  // The newest frame not yet decoded, and the newest decoded one not yet
  // painted (frames that arrive faster than they are decoded or painted
  // are skipped).
  std::mutex frame_mutex_;
  std::string pending_frame_;
  bool frame_posted_ = false;
  Bitmap decoded_frame_;
  bool paint_posted_ = false;
  std::atomic<int> capture_state_{0};  // 0 none, 1 one under way, 2 and one more asked
};

}  // namespace browser::cef::engine
