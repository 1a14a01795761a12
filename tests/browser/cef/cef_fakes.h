#pragma once
// Engine objects for driving handlers without Chromium: frames with a URL,
// a parent and a recording create_urlrequest, URL requests, browsers whose
// host answers a given window handle, counting callbacks, and a driver
// that calls a resource handler's table the way the engine does (every
// object handed in carries a reference).

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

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

template <class T>
T* Give(T* table) {
  browser::cef::engine::AddRef(table);
  return table;
}

class FakeUrlRequest : public RefObject<cef_urlrequest_t, FakeUrlRequest> {
 public:
  Ref<cef_response_t> response;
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
  bool main = true;
  Ref<cef_frame_t> parent;
  // What create_urlrequest received, and what it answers (null: failure).
  Ref<cef_request_t> issued;
  Ref<cef_urlrequest_client_t> client;
  Ref<cef_urlrequest_t> answer;

  FakeFrame() {
    table_.get_url = [](cef_frame_t* self) { return browser::cef::engine::UserFree(From(self)->url); };
    table_.is_main = [](cef_frame_t* self) { return From(self)->main ? 1 : 0; };
    table_.get_parent = [](cef_frame_t* self) -> cef_frame_t* {
      return From(self)->parent.share();
    };
    table_.create_urlrequest = [](cef_frame_t* self, cef_request_t* request,
                                  cef_urlrequest_client_t* client) -> cef_urlrequest_t* {
      FakeFrame* f = From(self);
      f->issued = Ref<cef_request_t>(request);
      f->client = Ref<cef_urlrequest_client_t>(client);
      if (!f->answer) f->client = {};  // a failed start gives the client back
      return f->answer.share();
    };
  }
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
    table_.close_browser = [](cef_browser_host_t* self, int force) {
      From(self)->calls.push_back("close force=" + std::to_string(force));
    };
    table_.send_mouse_click_event = [](cef_browser_host_t* self, const cef_mouse_event_t* e,
                                       cef_mouse_button_type_t type, int up, int clicks) {
      From(self)->calls.push_back("click " + std::to_string(type) + " " + At(*e) + " up=" + std::to_string(up) +
                                  " n=" + std::to_string(clicks));
    };
    table_.send_mouse_move_event = [](cef_browser_host_t* self, const cef_mouse_event_t* e, int leave) {
      From(self)->calls.push_back(std::string(leave ? "leave " : "move ") + At(*e));
    };
    table_.send_mouse_wheel_event = [](cef_browser_host_t* self, const cef_mouse_event_t* e, int dx, int dy) {
      From(self)->calls.push_back("wheel " + At(*e) + " " + std::to_string(dx) + "," + std::to_string(dy));
    };
    table_.send_key_event = [](cef_browser_host_t* self, const cef_key_event_t* e) {
      From(self)->calls.push_back("key " + std::to_string(e->type) + " char=" + std::to_string(e->character) +
                                  " code=" + std::to_string(e->native_key_code) +
                                  " flags=" + std::to_string(e->modifiers));
    };
  }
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

// A browser with an identifier and a host.
class FakeBrowser : public RefObject<cef_browser_t, FakeBrowser> {
 public:
  int id = 0;
  Ref<cef_browser_host_t> host;
  FakeBrowser() {
    table_.get_identifier = [](cef_browser_t* self) { return From(self)->id; };
    table_.get_host = [](cef_browser_t* self) -> cef_browser_host_t* { return From(self)->host.share(); };
    table_.is_popup = [](cef_browser_t*) { return 1; };
  }
  static Ref<cef_browser_t> Make(int id, void* window) {
    auto* b = new FakeBrowser();
    b->id = id;
    auto* h = new FakeBrowserHost();
    h->window = window;
    b->host = Ref<cef_browser_host_t>(h->table());
    return Ref<cef_browser_t>(b->table());
  }
};

class CountingCallback : public RefObject<cef_callback_t, CountingCallback> {
 public:
  std::atomic<int> conts{0}, cancels{0};
  CountingCallback() {
    table_.cont = [](cef_callback_t* self) { From(self)->conts++; };
    table_.cancel = [](cef_callback_t* self) { From(self)->cancels++; };
  }
};

class CountingReadCallback : public RefObject<cef_resource_read_callback_t, CountingReadCallback> {
 public:
  std::vector<int> answers;
  CountingReadCallback() {
    table_.cont = [](cef_resource_read_callback_t* self, int n) { From(self)->answers.push_back(n); };
  }
};

// Drives one resource handler (taking over the reference it came with).
class Driver {
 public:
  explicit Driver(cef_resource_handler_t* handler) : handler_(handler) {}
  cef_resource_handler_t* get() const { return handler_.get(); }
  explicit operator bool() const { return static_cast<bool>(handler_); }

  // Answers the open result; *now gets handle_request.
  bool Open(cef_request_t* request, bool* now, cef_callback_t* callback = nullptr) {
    int handle = 0;
    Ref<cef_callback_t> own;
    if (!callback) {
      own = Ref<cef_callback_t>((new CountingCallback())->table());
      callback = own.get();
    }
    const int ok = handler_->open(handler_.get(), Give(request), &handle, Give(callback));
    if (now) *now = handle != 0;
    return ok != 0;
  }
  ResponseData Headers(int64_t* length = nullptr, std::string* redirect = nullptr) {
    Ref<cef_response_t> response(NewResponse({}, false));
    int64_t len = -2;
    cef_string_t redirectUrl{};
    handler_->get_response_headers(handler_.get(), Give(response.get()), &len, &redirectUrl);
    if (length) *length = len;
    if (redirect) *redirect = browser::cef::engine::ToUtf8(&redirectUrl);
    cef_string_clear(&redirectUrl);
    return ReadResponse(response.get());
  }
  // Returns the skip result; *skipped gets the count.
  bool Skip(int64_t count, int64_t* skipped) {
    int64_t n = 0;
    const int ok = handler_->skip(handler_.get(), count, &n, nullptr);
    *skipped = n;
    return ok != 0;
  }
  // One read of at most size bytes into buffer: the result and the count.
  bool Read(char* buffer, int size, int* count, cef_resource_read_callback_t* callback = nullptr) {
    int n = -1;
    Ref<cef_resource_read_callback_t> own;
    if (!callback) {
      own = Ref<cef_resource_read_callback_t>((new CountingReadCallback())->table());
      callback = own.get();
    }
    const int ok = handler_->read(handler_.get(), buffer, size, &n, Give(callback));
    *count = n;
    return ok != 0;
  }
  // Reads until the handler ends the body (at most limit reads).
  std::string ReadAll(int size, int* reads = nullptr, int limit = 100000) {
    std::string body;
    std::vector<char> buffer(static_cast<size_t>(size));
    int n = 0, calls = 0;
    while (calls < limit && Read(buffer.data(), size, &n)) {
      ++calls;
      if (n <= 0) break;
      body.append(buffer.data(), static_cast<size_t>(n));
    }
    if (reads) *reads = calls;
    return body;
  }
  void Cancel() { handler_->cancel(handler_.get()); }

 private:
  Ref<cef_resource_handler_t> handler_;
};

inline Ref<cef_request_t> MakeRequest(std::string url, std::string method = "GET",
                                      cef_resource_type_t type = RT_SUB_RESOURCE,
                                      browser::cef::engine::HeaderList headers = {}) {
  RequestData data;
  data.url = std::move(url);
  data.method = std::move(method);
  data.resource_type = type;
  data.headers = std::move(headers);
  return Ref<cef_request_t>(NewRequest(std::move(data), false));
}

inline std::string Header(const ResponseData& response, std::string_view name) {
  const std::string* value = browser::cef::engine::FindHeader(response.headers, name);
  return value ? *value : std::string("<none>");
}

}  // namespace cef_fakes
