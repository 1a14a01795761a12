/*
 * Fakes for the engine's reference-counted C objects, whose constructors fill the function tables
 * that the code under test calls. Each table function finds its C++ object through From(self),
 * then records the call or answers from public fields that a test sets beforehand. References
 * follow the engine's rules: a new object starts with one that a Ref takes over, getters share a
 * new one, and Give adds one before an object is handed to something that keeps it. Driver works
 * the other way round and calls a real handler's table. FakeClientHandler instead overrides a C++
 * interface and counts its own references.
 */
#pragma once
// Engine objects for driving resource handlers without Chromium: frames
// with a URL, a parent and a recording create_urlrequest, URL requests,
// counting callbacks, and a driver that calls a handler's table the way the
// engine does (every object handed in carries a reference).

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "browser/cef/clienthandler.h"
#include "browser/cef/engine/cef.h"
#include "browser/cef/engine/refobject.h"
#include "browser/cef/engine/object.h"
#include "browser/cef/engine/request.h"

namespace cef_fakes {

using browser::cef::engine::CefString;
using browser::cef::engine::NewRequest;
using browser::cef::engine::NewResponse;
using browser::cef::engine::ReadResponse;
using browser::cef::engine::Ref;
using browser::cef::engine::RefObject;
using browser::cef::engine::RequestData;
using browser::cef::engine::ResponseData;
using browser::cef::engine::SetCefString;

// Adds a reference and returns the same pointer, so it can wrap an argument. Needed wherever the
// receiver takes over a reference while the caller keeps its own, as with a Ref constructor or a
// handler's open. Without it both sides would release the same reference, and the object would be
// freed while still in use.
template <class T>
T* Give(T* table) {
  browser::cef::engine::AddRef(table);
  return table;
}

class FakeUrlRequest : public RefObject<cef_urlrequest_t, FakeUrlRequest> {
 public:
  Ref<cef_response_t> response;
  // Atomic, so that cancel may arrive on another thread than the one reading the count.
  std::atomic<int> cancels{0};
  FakeUrlRequest() {
    table_.get_response = [](cef_urlrequest_t* self) -> cef_response_t* {
      return From(self)->response.share();
    };
    table_.cancel = [](cef_urlrequest_t* self) { From(self)->cancels++; };
  }
};

class FakeFrame : public RefObject<cef_frame_t, FakeFrame> {
 public:
  std::string url;
  // True by default, so a frame built without Make, as in FakeBrowserSet, calls itself the main
  // frame until a test changes it.
  bool main = true;
  // Owns a reference, so the parent lives at least as long as this frame.
  Ref<cef_frame_t> parent;
  // What create_urlrequest received, and what it answers (null: failure).
  Ref<cef_request_t> issued;
  Ref<cef_urlrequest_client_t> client;
  // Stays set after use: repeated calls to create_urlrequest hand out the same request object,
  // each time with a new reference.
  Ref<cef_urlrequest_t> answer;
  // What load_url and send_process_message received.
  std::vector<std::string> loaded;
  std::vector<Ref<cef_process_message_t>> sent;

  // The edit commands it received, in order ("undo", "paste").
  std::vector<std::string> calls;

  // The table holds plain C function pointers, so the lambdas cannot capture anything and have to
  // reach the frame through From(self).
  FakeFrame() {
    table_.undo = [](cef_frame_t* self) { From(self)->calls.push_back("undo"); };
    table_.redo = [](cef_frame_t* self) { From(self)->calls.push_back("redo"); };
    table_.cut = [](cef_frame_t* self) { From(self)->calls.push_back("cut"); };
    table_.copy = [](cef_frame_t* self) { From(self)->calls.push_back("copy"); };
    table_.paste = [](cef_frame_t* self) { From(self)->calls.push_back("paste"); };
    table_.select_all = [](cef_frame_t* self) { From(self)->calls.push_back("select_all"); };
    table_.load_url = [](cef_frame_t* self, const cef_string_t* url) {
      From(self)->loaded.push_back(browser::cef::engine::ToUtf8(url));
    };
    // The message arrives with a reference, which the stored Ref takes over. The target process is
    // not recorded.
    table_.send_process_message = [](cef_frame_t* self, cef_process_id_t, cef_process_message_t* message) {
      From(self)->sent.emplace_back(message);
    };
    // Each call returns a newly allocated string that the caller has to free, so later changes to
    // url do not affect strings already given out.
    table_.get_url = [](cef_frame_t* self) { return browser::cef::engine::UserFree(From(self)->url); };
    table_.is_main = [](cef_frame_t* self) { return From(self)->main ? 1 : 0; };
    table_.get_parent = [](cef_frame_t* self) -> cef_frame_t* {
      return From(self)->parent.share();
    };
    table_.create_urlrequest = [](cef_frame_t* self, cef_request_t* request,
                                  cef_urlrequest_client_t* client) -> cef_urlrequest_t* {
      FakeFrame* f = From(self);
      // Both arguments arrive with a reference that these Refs take over. A further call replaces
      // them, so only the latest request can be inspected; the request stays recorded even when
      // the start fails.
      f->issued = Ref<cef_request_t>(request);
      f->client = Ref<cef_urlrequest_client_t>(client);
      if (!f->answer) f->client = {};  // a failed start gives the client back
      return f->answer.share();
    };
  }
  // The parent is only borrowed from the caller: Give adds the reference that the new frame keeps,
  // and the caller's own stays valid.
  static Ref<cef_frame_t> Make(std::string url, bool main, cef_frame_t* parent = nullptr) {
    auto* f = new FakeFrame();
    f->url = std::move(url);
    f->main = main;
    if (parent) f->parent = Ref<cef_frame_t>(Give(parent));
    return Ref<cef_frame_t>(f->table());
  }
};

// A browser's host: its window handle, and a line for each resize, input
// event, focus change and close it is asked for ("click 1 10,20 up=0 n=1").
class FakeBrowserHost : public RefObject<cef_browser_host_t, FakeBrowserHost> {
 public:
  void* window = nullptr;
  std::vector<std::string> calls;
  FakeBrowserHost() {
    table_.get_window_handle = [](cef_browser_host_t* self) -> cef_window_handle_t { return From(self)->window; };
    table_.was_resized = [](cef_browser_host_t* self) { From(self)->calls.push_back("resized"); };
    table_.set_focus = [](cef_browser_host_t* self, int focus) {
      From(self)->calls.push_back("focus " + std::to_string(focus));
    };
    // Only records the request; nothing is closed and no close is reported back, unlike FakeHost,
    // which can run on_close.
    table_.close_browser = [](cef_browser_host_t* self, int force) {
      From(self)->calls.push_back("close force=" + std::to_string(force));
    };
    // At puts the flags between the position and the direction, so a press of button type 0 at
    // 10,20 without modifiers is recorded as "click 0 10,20 flags=0 up=0 n=1".
    table_.send_mouse_click_event = [](cef_browser_host_t* self, const cef_mouse_event_t* e,
                                       cef_mouse_button_type_t type, int up, int clicks) {
      From(self)->calls.push_back("click " + std::to_string(type) + " " + At(*e) + " up=" + std::to_string(up) +
                                  " n=" + std::to_string(clicks));
    };
    // The first word tells the two cases apart: the pointer leaving the view is recorded as "leave
    // 10,20 flags=0", an ordinary move as "move 10,20 flags=0".
    table_.send_mouse_move_event = [](cef_browser_host_t* self, const cef_mouse_event_t* e, int leave) {
      From(self)->calls.push_back(std::string(leave ? "leave " : "move ") + At(*e));
    };
    table_.send_mouse_wheel_event = [](cef_browser_host_t* self, const cef_mouse_event_t* e, int dx, int dy) {
      From(self)->calls.push_back("wheel " + At(*e) + " " + std::to_string(dx) + "," + std::to_string(dy));
    };
    // The character is printed as its numeric UTF-16 unit, so a typed "a" appears as char=97.
    table_.send_key_event = [](cef_browser_host_t* self, const cef_key_event_t* e) {
      From(self)->calls.push_back("key " + std::to_string(e->type) + " char=" + std::to_string(e->character) +
                                  " code=" + std::to_string(e->native_key_code) +
                                  " flags=" + std::to_string(e->modifiers));
    };
  }
  // The optional out pointer gives the test access to calls and window. It carries no reference of
  // its own, so it is valid only while a Ref keeps the host alive.
  static Ref<cef_browser_host_t> Make(FakeBrowserHost** out = nullptr) {
    auto* h = new FakeBrowserHost();
    if (out) *out = h;
    return Ref<cef_browser_host_t>(h->table());
  }

 private:
  static std::string At(const cef_mouse_event_t& e) {
    return std::to_string(e.x) + "," + std::to_string(e.y) + " flags=" + std::to_string(e.modifiers);
  }
};

class CountingCallback : public RefObject<cef_callback_t, CountingCallback> {
 public:
  // Atomic, because a handler may answer its callback from a worker thread while the test polls
  // the counts.
  std::atomic<int> conts{0}, cancels{0};
  CountingCallback() {
    table_.cont = [](cef_callback_t* self) { From(self)->conts++; };
    table_.cancel = [](cef_callback_t* self) { From(self)->cancels++; };
  }
};

class CountingReadCallback : public RefObject<cef_resource_read_callback_t, CountingReadCallback> {
 public:
  // The values passed to cont, in order of arrival. There is no lock here, so a test should read
  // them only once no further cont can be running.
  std::vector<int> answers;
  CountingReadCallback() {
    table_.cont = [](cef_resource_read_callback_t* self, int n) { From(self)->answers.push_back(n); };
  }
};

// Drives one resource handler (taking over the reference it came with).
class Driver {
 public:
  // Takes over the caller's reference without adding one. A caller that also keeps the handler in
  // a Ref of its own has to pass it through Give.
  explicit Driver(cef_resource_handler_t* handler) : handler_(handler) {}
  cef_resource_handler_t* get() const { return handler_.get(); }
  // Lets a test check that it got a handler at all; the methods below dereference it without
  // looking.
  explicit operator bool() const { return static_cast<bool>(handler_); }

  // Answers the open result; *now gets handle_request.
  bool Open(cef_request_t* request, bool* now, cef_callback_t* callback = nullptr) {
    int handle = 0;
    // Holds a counting callback for callers that brought none. The handler gets a reference of its
    // own through Give, so it may keep the callback after this call has returned and dropped
    // "own".
    Ref<cef_callback_t> own;
    if (!callback) {
      own = Ref<cef_callback_t>((new CountingCallback())->table());
      callback = own.get();
    }
    // Request and callback each go in with an added reference, which the handler has to release;
    // the handler itself is passed as plain self, without one.
    const int ok = handler_->open(handler_.get(), Give(request), &handle, Give(callback));
    // Kept apart from the result: a true result with *now false means that the handler has
    // accepted the request but will go on later through the callback.
    if (now) *now = handle != 0;
    return ok != 0;
  }
  ResponseData Headers(int64_t* length = nullptr, std::string* redirect = nullptr) {
    Ref<cef_response_t> response(NewResponse({}, false));
    // The start value differs from -1, the engine's mark for an unknown length, so a test can tell
    // "unknown" from "never written".
    int64_t len = -2;
    cef_string_t redirectUrl{};
    // The handler releases the reference it is given; the local Ref keeps the response alive so
    // that it can be read afterwards.
    handler_->get_response_headers(handler_.get(), Give(response.get()), &len, &redirectUrl);
    if (length) *length = len;
    if (redirect) *redirect = browser::cef::engine::ToUtf8(&redirectUrl);
    // The handler may have allocated the redirect text. It is cleared only after ToUtf8 has made
    // its copy, and also when the caller did not ask for it.
    cef_string_clear(&redirectUrl);
    return ReadResponse(response.get());
  }
  // Returns the skip result; *skipped gets the count.
  bool Skip(int64_t count, int64_t* skipped) {
    int64_t n = 0;
    // No callback is passed, so this can only drive a skip that finishes within the call. The
    // count is written whatever the result, so skipped must not be null.
    const int ok = handler_->skip(handler_.get(), count, &n, nullptr);
    *skipped = n;
    return ok != 0;
  }
  // One read of at most size bytes into buffer: the result and the count.
  bool Read(char* buffer, int size, int* count, cef_resource_read_callback_t* callback = nullptr) {
    // A count of -1 after the call shows that the handler did not write one, which a start value
    // of 0 would hide.
    int n = -1;
    Ref<cef_resource_read_callback_t> own;
    if (!callback) {
      own = Ref<cef_resource_read_callback_t>((new CountingReadCallback())->table());
      callback = own.get();
    }
    // As in Open, the handler gets its own reference to the callback. To see an answer that comes
    // later, the test has to pass its own callback and keep it.
    const int ok = handler_->read(handler_.get(), buffer, size, &n, Give(callback));
    *count = n;
    return ok != 0;
  }
  // Reads until the handler ends the body (at most limit reads).
  std::string ReadAll(int size, int* reads = nullptr, int limit = 100000) {
    std::string body;
    std::vector<char> buffer(static_cast<size_t>(size));
    int n = 0, calls = 0;
    // Ends on a false result, on an empty read or at the limit, which stops a handler that would
    // never finish its body.
    while (calls < limit && Read(buffer.data(), size, &n)) {
      // Counts the reads that returned true, including a last one without bytes. A 10-byte body
      // read 4 bytes at a time gives 4, 4 and 2, then a false result: 3 reads.
      ++calls;
      // A true result without bytes means that data is still pending. The loop gives up instead of
      // waiting for the callback, so ReadAll suits only handlers that fill the buffer within the
      // call.
      if (n <= 0) break;
      body.append(buffer.data(), static_cast<size_t>(n));
    }
    if (reads) *reads = calls;
    return body;
  }
  // The handler stays held afterwards, so a test can still read from it or cancel it a second
  // time.
  void Cancel() { handler_->cancel(handler_.get()); }

 private:
  Ref<cef_resource_handler_t> handler_;
};

// A browser host that records what is asked of it.
class FakeHost : public RefObject<cef_browser_host_t, FakeHost> {
 public:
  void* window = nullptr;
  void* opener = nullptr;
  // Counts forced closes only; an unforced close leaves no trace here but still runs on_close.
  std::atomic<int> force_closes{0};
  bool dev_tools_open = false;
  int dev_tools_closes = 0;
  // Titles and inspect points of show_dev_tools (the point's x -1: none).
  std::vector<std::string> dev_tools;
  // Grows together with dev_tools, so the same index in both describes the same call.
  std::vector<cef_point_t> inspect;
  std::vector<int> invalidated;
  // Called from close_browser (the browser reports its close).
  std::function<void()> on_close;

  FakeHost() {
    table_.get_window_handle = [](cef_browser_host_t* self) { return From(self)->window; };
    table_.get_opener_window_handle = [](cef_browser_host_t* self) { return From(self)->opener; };
    table_.close_browser = [](cef_browser_host_t* self, int force) {
      FakeHost* h = From(self);
      if (force) h->force_closes++;
      // Runs while close_browser is still on the stack, so the code under test can see the close
      // reported before its own call returns.
      if (h->on_close) h->on_close();
    };
    table_.show_dev_tools = [](cef_browser_host_t* self, const cef_window_info_t* info, cef_client_t*,
                               const cef_browser_settings_t*, const cef_point_t* point) {
      FakeHost* h = From(self);
      h->dev_tools.push_back(info ? browser::cef::engine::ToUtf8(&info->window_name) : "<no info>");
      h->inspect.push_back(point ? *point : cef_point_t{-1, -1});
    };
    // Answers what the test has set. Neither show_dev_tools nor close_dev_tools changes the flag,
    // so a test that needs it to follow them has to update it.
    table_.has_dev_tools = [](cef_browser_host_t* self) { return From(self)->dev_tools_open ? 1 : 0; };
    table_.close_dev_tools = [](cef_browser_host_t* self) { From(self)->dev_tools_closes++; };
    table_.invalidate = [](cef_browser_host_t* self, cef_paint_element_type_t type) {
      From(self)->invalidated.push_back(static_cast<int>(type));
    };
  }
};

// A browser with a host and a main frame; browsers of one id are the same.
class FakeBrowser : public RefObject<cef_browser_t, FakeBrowser> {
 public:
  int id = 0;
  bool has_document = false;
  bool can_go_back = false;
  bool popup = false;
  Ref<cef_browser_host_t> host;
  Ref<cef_frame_t> frame;
  // Left empty by Make, in which case get_focused_frame answers null; a test that needs a focused
  // frame sets it.
  Ref<cef_frame_t> focused;

  FakeBrowser() {
    table_.get_focused_frame = [](cef_browser_t* self) -> cef_frame_t* { return From(self)->focused.share(); };
    table_.get_host = [](cef_browser_t* self) -> cef_browser_host_t* { return From(self)->host.share(); };
    table_.get_identifier = [](cef_browser_t* self) { return From(self)->id; };
    // Takes over the reference of the browser compared with, as the engine does.
    table_.is_same = [](cef_browser_t* self, cef_browser_t* that) {
      Ref<cef_browser_t> other(that);
      // Asks the other browser for its id through its table instead of casting it, so that it need
      // not be a FakeBrowser. A null browser, or one whose table has no get_identifier, compares
      // as different.
      return other && other->get_identifier && other->get_identifier(other.get()) == From(self)->id ? 1 : 0;
    };
    table_.is_popup = [](cef_browser_t* self) { return From(self)->popup ? 1 : 0; };
    table_.has_document = [](cef_browser_t* self) { return From(self)->has_document ? 1 : 0; };
    table_.can_go_back = [](cef_browser_t* self) { return From(self)->can_go_back ? 1 : 0; };
    table_.get_main_frame = [](cef_browser_t* self) -> cef_frame_t* { return From(self)->frame.share(); };
    table_.is_popup = [](cef_browser_t* self) { return From(self)->popup ? 1 : 0; };
  }
  // Host and main frame are a FakeHost and a FakeFrame, which is what makes the casts in Host()
  // and Frame() valid.
  static Ref<cef_browser_t> Make(int id, std::string url = "https://skin.example/") {
    auto* b = new FakeBrowser();
    b->id = id;
    b->host = Ref<cef_browser_host_t>((new FakeHost())->table());
    b->frame = FakeFrame::Make(std::move(url), true);
    return Ref<cef_browser_t>(b->table());
  }
  // A popup's browser whose host answers window.
  static Ref<cef_browser_t> MakePopup(int id, void* window) {
    Ref<cef_browser_t> b = Make(id);
    Of(b).popup = true;
    Of(b).Host().window = window;
    return b;
  }
  // Casts back without a check, so it is only for references to a FakeBrowser. The result lives no
  // longer than the references to it.
  static FakeBrowser& Of(const Ref<cef_browser_t>& b) { return *From(b.get()); }
  // Valid only when the host is a FakeHost. FakeBrowserSet installs a RecordingBrowserHost
  // instead, so its tests have to use the set's own host pointer.
  FakeHost& Host() { return *FakeHost::From(host.get()); }
  FakeFrame& Frame() { return *FakeFrame::From(frame.get()); }
};

class FakeMenuModel : public RefObject<cef_menu_model_t, FakeMenuModel> {
 public:
  // Command ids in order; a separator is -1.
  std::vector<int> items;
  // Runs parallel to items: a separator adds an empty label, so that labels[i] belongs to
  // items[i].
  std::vector<std::string> labels;
  FakeMenuModel() {
    table_.add_separator = [](cef_menu_model_t* self) {
      From(self)->items.push_back(-1);
      From(self)->labels.emplace_back();
      return 1;
    };
    table_.add_item = [](cef_menu_model_t* self, int id, const cef_string_t* label) {
      From(self)->items.push_back(id);
      From(self)->labels.push_back(browser::cef::engine::ToUtf8(label));
      return 1;
    };
    // Separators count too: an item, a separator and an item give 3.
    table_.get_count = [](cef_menu_model_t* self) { return From(self)->items.size(); };
  }
};

class FakeMenuParams : public RefObject<cef_context_menu_params_t, FakeMenuParams> {
 public:
  int x = 0, y = 0;
  FakeMenuParams() {
    table_.get_xcoord = [](cef_context_menu_params_t* self) { return From(self)->x; };
    table_.get_ycoord = [](cef_context_menu_params_t* self) { return From(self)->y; };
  }
};

class FakeMenuCallback : public RefObject<cef_run_context_menu_callback_t, FakeMenuCallback> {
 public:
  // Only a cancel is counted. Choosing a command through cont is accepted but leaves no record.
  std::atomic<int> cancels{0};
  FakeMenuCallback() {
    table_.cancel = [](cef_run_context_menu_callback_t* self) { From(self)->cancels++; };
    table_.cont = [](cef_run_context_menu_callback_t*, int, cef_event_flags_t) {};
  }
};

// An authentication answer: "cont user pass" or "cancel", in order.
class FakeAuthCallback : public RefObject<cef_auth_callback_t, FakeAuthCallback> {
 public:
  // Guards answers, since the code under test may reply from another thread than the one checking.
  std::mutex mutex;
  std::vector<std::string> answers;
  FakeAuthCallback() {
    table_.cont = [](cef_auth_callback_t* self, const cef_string_t* user, const cef_string_t* password) {
      std::lock_guard lock(From(self)->mutex);
      From(self)->answers.push_back("cont " + browser::cef::engine::ToUtf8(user) + " " +
                                    browser::cef::engine::ToUtf8(password));
    };
    table_.cancel = [](cef_auth_callback_t* self) {
      std::lock_guard lock(From(self)->mutex);
      From(self)->answers.push_back("cancel");
    };
  }
  // Returns a copy made under the lock, so the test can compare it while further answers arrive.
  // Reading the field directly would skip the lock.
  std::vector<std::string> Answers() {
    std::lock_guard lock(mutex);
    return answers;
  }
};

// initiator: the origin of the requesting document, as the engine gives it.
inline Ref<cef_request_t> MakeRequest(std::string url, std::string method = "GET",
                                      cef_resource_type_t type = RT_SUB_RESOURCE,
                                      browser::cef::engine::HeaderList headers = {}, std::string initiator = "") {
  RequestData data;
  data.url = std::move(url);
  data.method = std::move(method);
  data.resource_type = type;
  data.headers = std::move(headers);
  data.initiator = std::move(initiator);
  return Ref<cef_request_t>(NewRequest(std::move(data), false));
}

// "scheme://host[:port]" of a URL.
inline std::string OriginOf(const std::string& url) {
  const size_t host = url.find("://");
  // Text without "://" has no origin here and gives an empty string.
  if (host == std::string::npos) return "";
  return url.substr(0, url.find_first_of("/?#", host + 3));
}

inline std::string Header(const ResponseData& response, std::string_view name) {
  const std::string* value = browser::cef::engine::FindHeader(response.headers, name);
  return value ? *value : std::string("<none>");
}

// A browser host that records every call as text, e.g. "was_hidden 1" or
// "click 150,75 flags=16 button=0 up=0 count=1".
class RecordingBrowserHost : public RefObject<cef_browser_host_t, RecordingBrowserHost> {
 public:
  std::vector<std::string> calls;

  // Static, so that the table's lambdas, which capture nothing, can call it with only the self
  // pointer they receive.
  static void Record(cef_browser_host_t* self, std::string call) { From(self)->calls.push_back(std::move(call)); }
  static std::string Mouse(const cef_mouse_event_t* e) {
    return std::to_string(e->x) + "," + std::to_string(e->y) + " flags=" + std::to_string(e->modifiers);
  }

  RecordingBrowserHost() {
    table_.close_browser = [](cef_browser_host_t* self, int force) { Record(self, "close_browser " + std::to_string(force)); };
    table_.set_focus = [](cef_browser_host_t* self, int focus) { Record(self, "set_focus " + std::to_string(focus)); };
    table_.close_dev_tools = [](cef_browser_host_t* self) { Record(self, "close_dev_tools"); };
    table_.was_resized = [](cef_browser_host_t* self) { Record(self, "was_resized"); };
    table_.was_hidden = [](cef_browser_host_t* self, int hidden) { Record(self, "was_hidden " + std::to_string(hidden)); };
    table_.notify_screen_info_changed = [](cef_browser_host_t* self) { Record(self, "notify_screen_info_changed"); };
    table_.invalidate = [](cef_browser_host_t* self, cef_paint_element_type_t type) {
      Record(self, "invalidate " + std::to_string(type));
    };
    // Writes out all the fields a key translation has to fill, with characters as numbers: a plain
    // "a" might read "key type=0 flags=0 native=38 char=97 unmodified=97 windows=65 system=0".
    table_.send_key_event = [](cef_browser_host_t* self, const cef_key_event_t* e) {
      Record(self, "key type=" + std::to_string(e->type) + " flags=" + std::to_string(e->modifiers) +
                       " native=" + std::to_string(e->native_key_code) + " char=" + std::to_string(e->character) +
                       " unmodified=" + std::to_string(e->unmodified_character) +
                       " windows=" + std::to_string(e->windows_key_code) + " system=" + std::to_string(e->is_system_key));
    };
    table_.send_mouse_click_event = [](cef_browser_host_t* self, const cef_mouse_event_t* e,
                                       cef_mouse_button_type_t button, int up, int count) {
      Record(self, "click " + Mouse(e) + " button=" + std::to_string(button) + " up=" + std::to_string(up) +
                       " count=" + std::to_string(count));
    };
    table_.send_mouse_move_event = [](cef_browser_host_t* self, const cef_mouse_event_t* e, int leave) {
      Record(self, "move " + Mouse(e) + " leave=" + std::to_string(leave));
    };
    table_.send_mouse_wheel_event = [](cef_browser_host_t* self, const cef_mouse_event_t* e, int dx, int dy) {
      Record(self, "wheel " + Mouse(e) + " delta=" + std::to_string(dx) + "," + std::to_string(dy));
    };
    table_.send_capture_lost_event = [](cef_browser_host_t* self) { Record(self, "capture_lost"); };
    table_.notify_move_or_resize_started = [](cef_browser_host_t* self) { Record(self, "move_or_resize_started"); };
  }
};

// A client handler over a fake browser: what the browser record asks of it
// is recorded, and the browser the engine made at Embed is only counted.
class FakeClientHandler final : public browser::cef::ClientHandler {
 public:
  FakeClientHandler(browser::cef::ClientHandlerDelegate* delegate, void* window)
      : delegate(delegate), window(window) {}

  browser::cef::ClientHandlerDelegate* delegate;
  void* window;
  Ref<cef_browser_t> browser;  // what GetBrowser answers (null: none)
  int set_browser_calls = 0;
  std::vector<std::string> scripts;
  bool script_answer = true;
  // Starts at one, the reference that belongs to whoever receives the handler from Make.
  std::atomic<int> refs{1};
  // Where the test finds the last handler its factory made.
  static inline FakeClientHandler* last = nullptr;

  void AddRef() override { refs++; }
  bool Release() override {
    if (--refs == 0) {
      // Cleared only if it still points here: when a newer handler has been made, "last" belongs
      // to that one and must survive the older one's end.
      if (last == this) last = nullptr;
      delete this;
      return true;
    }
    return false;
  }
  cef_client_t* GetClient() override { return nullptr; }
  // Passes on the reference that get_host adds, so the caller has to release the host; null when
  // no browser has been set.
  cef_browser_host_t* GetBrowserHost() override {
    return browser ? browser->get_host(browser.get()) : nullptr;
  }
  cef_browser_t* GetBrowser() override { return browser.share(); }
  // The browser handed in is not kept, so GetBrowser goes on answering the one that the test
  // chose.
  void SetBrowser(cef_browser_t*) override { ++set_browser_calls; }
  void* GetSkinWindowHandle() override { return window; }
  bool ExecuteScript(const char* name, const char* payload) override {
    // Recorded as "name(payload)" before the answer is given, so scripts that the test makes fail
    // with script_answer are listed too. Both strings must be non-null, as they are appended
    // directly.
    scripts.push_back(std::string(name) + "(" + payload + ")");
    return script_answer;
  }
  void PopupCreated(cef_browser_t*) override {}
  void PopupClosed(cef_browser_t*) override {}
  void ResourceRedirect(cef_browser_t*, cef_frame_t*, cef_request_t*, cef_string_t*) override {}
  cef_return_value_t BeforeResourceLoad(browser::cef::PopupClientHandler*, cef_browser_t*, cef_frame_t*,
                                        cef_request_t*, cef_callback_t*) override {
    // Lets the load go on at once, so the callback is never needed.
    return RV_CONTINUE;
  }
  browser::cef::PopupClientHandler* BeforePopup(cef_browser_t*, cef_frame_t*, const cef_string_t*,
                                                cef_window_open_disposition_t, const cef_popup_features_t*,
                                                cef_window_info_t*) override {
    return nullptr;
  }
  bool GetScreenInfo(cef_browser_t*, cef_screen_info_t*) override { return false; }

  // The factory the browser record's test seam takes.
  static browser::cef::ClientHandler* Make(browser::cef::ClientHandlerDelegate* delegate, void* window) {
    // Replaces the previous value, so a test that makes several handlers has to save each pointer
    // before the next one is made.
    last = new FakeClientHandler(delegate, window);
    return last;
  }
};

// A fake browser with a recording host and main and focused frames.
struct FakeBrowserSet {
  // The plain pointers are for reading what was recorded and for changing answers; the Refs below
  // own the objects. Members are initialized in the order of declaration, so the pointers have to
  // stay ahead of the Refs that use them.
  RecordingBrowserHost* host = new RecordingBrowserHost();
  FakeBrowser* browser = new FakeBrowser();
  FakeFrame* main = new FakeFrame();
  FakeFrame* focused = new FakeFrame();
  Ref<cef_browser_t> ref{browser->table()};
  // Ours, so that the fakes outlive what the browser lets go.
  Ref<cef_browser_host_t> host_ref{host->table()};
  Ref<cef_frame_t> main_ref{main->table()}, focused_ref{focused->table()};
  FakeBrowserSet() {
    // Each set gets an id of its own, counted up from 1000. Browsers with equal ids count as the
    // same in is_same, so two sets sharing one could not be told apart.
    static std::atomic<int> ids{1000};
    browser->id = ids++;
    // Give adds a second reference for the browser, next to the one this struct holds. The test
    // can therefore still read the recorded calls after the browser has dropped its host and
    // frames.
    browser->host = Ref<cef_browser_host_t>(Give(host->table()));
    browser->frame = Ref<cef_frame_t>(Give(main->table()));
    browser->focused = Ref<cef_frame_t>(Give(focused->table()));
  }
};

}  // namespace cef_fakes
