/*
 * Answers a page's requests for native instances, with one resource handler per request.
 * CEFInteropStart parses the request into an operation or declines it with null; Open then posts
 * the handler itself as a task to the main thread and leaves the request waiting. Execute runs the
 * operation there, stores status, type and body, and continues or cancels the request, after which
 * GetResponseHeaders and Read deliver what was stored. Preflight requests skip the task and are
 * answered at once. mutex_ guards the waiting callback, which Execute and Cancel both take away.
 */
#include "browser/cef/cefinterop.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "browser/cef/engine/object.h"
#include "browser/cef/engine/request.h"
#include "browser/cef/handler/resourcehandlers.h"
#include "browser/cef/interopwire.h"
#include "browser/cef/scopedcefstring.h"
#include "browser/cef/scopedrefptr.h"
#include "core/class.h"
#include "core/interop.h"
#include "core/log.h"
#include "core/str.h"
#include "core/url.h"
#include "skin/skinapp.h"
#include "skin/skinwindow.h"

namespace browser::cef {
namespace {

constexpr int64_t kRangeNotSatisfiable = -328;

std::atomic<BrowserWindowLookup> g_window_lookup{nullptr};

bool PostToMainThread(cef_task_t* task) { return cef_post_task(TID_UI, task) != 0; }
std::atomic<internal::TaskPoster> g_poster{&PostToMainThread};

void SetHeader(cef_response_t* response, std::string_view name, std::string_view value) {
  engine::CefString n(name), v(value);
  response->set_header_by_name(response, n.get(), v.get(), 1);
}

// The bytes elements of a request's body; none when it has no body.
std::optional<std::vector<std::string>> PostElements(cef_request_t* request) {
  ScopedRefPtr<cef_post_data_t> post(request->get_post_data(request));
  if (!post) return std::nullopt;
  size_t count = post->get_element_count(post.get());
  // get_elements fills raw with one reference per element, each adopted in the loop below. An
  // element that is not bytes, such as a file, becomes an empty string, so positions in the result
  // match those in the body.
  std::vector<cef_post_data_element_t*> raw(count, nullptr);
  if (count) post->get_elements(post.get(), &count, raw.data());
  std::vector<std::string> elements;
  for (size_t i = 0; i < count; ++i) {
    ScopedRefPtr<cef_post_data_element_t> element(raw[i]);
    std::string bytes;
    if (element && element->get_type(element.get()) == PDE_TYPE_BYTES) {
      bytes.resize(element->get_bytes_count(element.get()));
      bytes.resize(element->get_bytes(element.get(), bytes.size(), bytes.data()));
    }
    elements.push_back(std::move(bytes));
  }
  return elements;
}

class CEFInterop final : public handler::Counted<handler::ResourceHandler, handler::TaskHandler> {
 public:
  CEFInterop(InteropRequest request, ScopedRefPtr<cef_browser_t> browser, bool preflight)
      : request_(std::move(request)), browser_(std::move(browser)), preflight_(preflight) {}

  cef_resource_handler_t* handler() { return ResourceHandler::cef(); }


  bool Open(ScopedRefPtr<cef_request_t>, bool& handleRequest, ScopedRefPtr<cef_callback_t> callback) override {
    // True here with a true result answers at once; false with a true result makes the engine wait
    // for the callback.
    handleRequest = true;
    if (preflight_) {
      status_ = 204;
      return true;
    }
    // Instances are created, found, called and released on the main thread
    // only: every operation waits for it.
    {
      std::lock_guard lock(mutex_);
      // Stored before the post, since the task may run on the main thread before the post returns
      // and would then find no callback to continue.
      callback_ = std::move(callback);
    }
    if (!g_poster.load()(handler::adapt::Give(TaskHandler::cef()))) {
      std::lock_guard lock(mutex_);
      callback_.reset();
      return false;  // with handleRequest: cancelled
    }
    handleRequest = false;
    return true;
  }

  // Main thread.
  void Execute() override {
    // The operation runs even when the request was cancelled while it waited; just the answer is
    // dropped then. The callback is called after the lock is released, so Cancel never waits for
    // it.
    const bool ok = Dispatch();
    ScopedRefPtr<cef_callback_t> callback;
    {
      std::lock_guard lock(mutex_);
      callback = std::move(callback_);
    }
    if (!callback) return;  // cancelled meanwhile
    if (ok) {
      callback->cont(callback.get());
    } else {
      callback->cancel(callback.get());
    }
  }

  void GetResponseHeaders(ScopedRefPtr<cef_response_t> response, int64_t& length, cef_string_t*) override {
    if (!response) return;
    response->set_status(response.get(), status_);
    if (!mime_.empty()) {
      engine::CefString mime(mime_);
      response->set_mime_type(response.get(), mime.get());
    }
    SetHeader(response.get(), "Access-Control-Allow-Origin", "*");
    if (preflight_) {
      SetHeader(response.get(), "Access-Control-Allow-Methods", "GET, HEAD, POST, DELETE");
      SetHeader(response.get(), "Access-Control-Allow-Headers", "Content-Type");
    }
    length = static_cast<int64_t>(body_.size());
  }

  bool Skip(int64_t, int64_t& skipped, ScopedRefPtr<cef_resource_skip_callback_t>) override {
    // A negative count with a false result reports failure to the engine: the body can be read
    // from its start only.
    skipped = kRangeNotSatisfiable;
    return false;
  }

  bool Read(void* buffer, int size, int& read, ScopedRefPtr<cef_resource_read_callback_t>) override {
    read = 0;
    // The end is reported as false with read at 0. A body of 10 bytes read with a size of 4 gives
    // 4, 4 and 2 bytes, then the end.
    if (size <= 0 || read_offset_ >= body_.size()) return false;
    read = static_cast<int>(std::min<size_t>(static_cast<size_t>(size), body_.size() - read_offset_));
    std::memcpy(buffer, body_.data() + read_offset_, static_cast<size_t>(read));
    read_offset_ += static_cast<size_t>(read);
    return true;
  }

  void Cancel() override {
    std::lock_guard lock(mutex_);
    callback_.reset();
  }

 private:
  ~CEFInterop() override = default;

  // The window a create names: a skin window, and the page's own when the
  // browser host can tell; null otherwise.
  void* AcquireWindow() {
    void* window = request_.id.empty() ? nullptr
                                       : Class_AcquireFromInstanceId(request_.id.c_str(), kSkinWindowClassId);
    if (!window) return nullptr;
    // On success the caller owns a reference and must release it; a window that is not the page's
    // is released here.
    const BrowserWindowLookup lookup = g_window_lookup.load();
    if (lookup && browser_ && lookup(browser_.get()) != window) {
      Class_Release(&window);
      return nullptr;
    }
    return window;
  }

  // Runs the operation; false cancels the engine's request.
  bool Dispatch() {
    switch (request_.op) {
      case InteropOp::kCreate: {
        void* window = AcquireWindow();
        if (!window) {
          core::LogWarning("WebBrowser - interop create for an id that is not the page's window refused");
          status_ = 400;
          return true;
        }
        // The buffer goes in with the id the page asked for, cut to its size. body_ is filled from
        // it after the call, so the page receives whatever id the buffer then holds.
        char id[kInteropIdSize] = {};
        String_CopyLength(id, request_.instanceId.c_str(), sizeof(id));
        const bool created =
            Interop_DispatchCreateInstance(request_.body.c_str(), id, window, window, SkinWindow_ExecuteScript);
        // Released before the result is looked at, so a failed create does not keep the window.
        Class_Release(&window);
        if (!created) return false;
        status_ = 201;
        mime_ = "text/plain";
        body_ = id;
        return true;
      }
      case InteropOp::kHas:
        status_ = Interop_DispatchHasInstance(request_.id.c_str()) ? 204 : 404;
        return true;
      case InteropOp::kRelease:
        status_ = Interop_DispatchReleaseInstance(request_.id.c_str()) ? 204 : 404;
        return true;
      case InteropOp::kInvoke: {
        std::ostringstream out;
        // A failed call cancels the request, so the page sees a network error and not a status.
        if (!Interop_DispatchInvokeJSON(request_.id.c_str(), request_.body.c_str(), out)) return false;
        status_ = 200;
        mime_ = "application/json";
        body_ = out.str();
        return true;
      }
    }
    return false;
  }

  const InteropRequest request_;
  const ScopedRefPtr<cef_browser_t> browser_;
  const bool preflight_;
  std::mutex mutex_;
  ScopedRefPtr<cef_callback_t> callback_;
  // Written by the task before the engine's request continues.
  int status_ = 0;
  std::string mime_;
  std::string body_;
  size_t read_offset_ = 0;
};

}  // namespace

cef_resource_handler_t* CEFInteropStart(std::string_view url, cef_request_t* request, cef_browser_t* browser) {
  if (!request) return nullptr;
  std::string text(url);
  // The content host's "/instances/" path speaks the same forms.
  if (SkinApp_IsContentUrl(text.c_str())) {
    const char* path = nullptr;
    text = "https://interop" + std::string(URL_ParsePathPtr(text.c_str(), &path) && path ? path : "/");
  }
  const std::string method = ScopedCefString(request->get_method(request)).ToUtf8();
  ScopedRefPtr<cef_browser_t> page(browser);
  // The browser is borrowed from the caller while page drops a reference when it ends, so one is
  // added for it before any return.
  if (browser) browser->base.add_ref(&browser->base);
  // The page's cross-origin requests ask first.
  if (method == "OPTIONS") return (new CEFInterop({}, std::move(page), true))->handler();
  const std::optional<std::vector<std::string>> elements = PostElements(request);
  std::optional<InteropRequest> parsed = ParseInteropRequest(method, text, elements ? &*elements : nullptr);
  if (!parsed) return nullptr;
  return (new CEFInterop(std::move(*parsed), std::move(page), false))->handler();
}

void CEFInterop_SetBrowserWindowLookup(BrowserWindowLookup lookup) { g_window_lookup.store(lookup); }

// Null restores the default, so Open can call g_poster without a test.
void internal::CEFInterop_SetTaskPoster(TaskPoster poster) { g_poster.store(poster ? poster : &PostToMainThread); }

}  // namespace browser::cef
