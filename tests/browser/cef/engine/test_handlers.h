/*
 * Lets a test script the engine's request path with plain fields and functions. A request handler
 * hands out a resource request handler, which may change, redirect or answer the request; a
 * resource handler from there or from the factory then goes through open, response headers and
 * reads. Constructors fill the C tables with lambdas that find their object through From and wrap
 * incoming pointers in Ref, so the passed references end with the call. Callbacks to be answered
 * later are parked in Kept, from where the test takes them. Mutexes and atomics cover records that
 * the engine's threads write while the test reads.
 */
#pragma once
// Engine tables for the request-routing tests: a resource handler, a
// factory, request handlers and a URL-request client whose behaviour the
// test sets with functions, and a JSON-to-Dictionary helper.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "browser/cef/engine/cef.h"
#include "browser/cef/engine/refobject.h"
#include "browser/cef/engine/request.h"
#include "core/dictionary.h"
#include "core/json.h"

namespace engine_test {

using browser::cef::engine::CefString;
using browser::cef::engine::ToUtf8;
using browser::cef::engine::Ref;
using browser::cef::engine::RefObject;
using browser::cef::engine::SetCefString;
using browser::cef::engine::TakeUserFree;

// A Dictionary parsed from JSON text; released with the object.
class Json {
 public:
  explicit Json(std::string_view text) : dict_(Dictionary_Create()) {
    // The loader is needed during construction alone; what it parsed stays in dict_, which this
    // object owns.
    core::JSON json(dict_);
    ok_ = json.Load(text);
  }
  ~Json() { Dictionary_Release(&dict_); }
  // A copy would hold the same dictionary and release it a second time.
  Json(const Json&) = delete;
  Json& operator=(const Json&) = delete;
  // The document's object.
  void* get() const { return Dictionary_SkipRoot(dict_); }
  bool ok() const { return ok_; }
  std::string Str(const char* path) const {
    const auto& v = Dictionary_GetStringByPath(get(), path);
    return v ? *v : std::string("<none>");
  }
  // Starts from -1 so that a lookup that writes nothing gives -1; a stored -1 looks the same.
  int64_t Int(const char* path) const {
    int64_t v = -1;
    Dictionary_GetInt64ByPath(get(), path, &v);
    return v;
  }
  bool Has(const char* path) const { return Dictionary_ContainsPath(get(), path); }
  // The value of a {name, value} entry of a list, or "<none>".
  std::string Entry(const char* list, std::string_view name) const {
    // Tries list[0], list[1] and so on until an index has no name. With entries A and B, asking
    // for B passes [0] and returns [1].value. The first match wins, names are compared with case,
    // and an entry without a name ends the search.
    for (int i = 0;; ++i) {
      std::string base = std::string(list) + "[" + std::to_string(i) + "].";
      if (!Has((base + "name").c_str())) return "<none>";
      if (Str((base + "name").c_str()) == name) return Str((base + "value").c_str());
    }
  }

 private:
  void* dict_;
  bool ok_ = false;
};

// Borrows the request; the string that get_url allocates is taken over and freed by TakeUserFree.
inline std::string RequestUrl(cef_request_t* request) { return TakeUserFree(request->get_url(request)); }
// A GET of incoming's URL with its headers and "X-Loader: yes", as a loader
// re-issues a page's request (one reference for the caller).
inline Ref<cef_request_t> LoaderCopy(cef_request_t* incoming) {
  Ref<cef_request_t> copy(cef_request_create());
  // The map is allocated here and freed below, once set has taken the headers from it.
  cef_string_multimap_t headers = cef_string_multimap_alloc();
  incoming->get_header_map(incoming, headers);
  CefString url(RequestUrl(incoming)), method("GET"), name("X-Loader"), value("yes");
  copy->set(copy.get(), url.get(), method.get(), nullptr, headers);
  cef_string_multimap_free(headers);
  // Has to follow set, which replaces the whole header map. The final 1 overwrites an X-Loader the
  // page may have sent.
  copy->set_header_by_name(copy.get(), name.get(), value.get(), 1);
  // With UR_FLAG_STOP_ON_REDIRECT a 3xx answer ends this request instead of being followed, so the
  // code that issued it gets to see the redirect.
  copy->set_flags(copy.get(), UR_FLAG_ALLOW_STORED_CREDENTIALS | UR_FLAG_STOP_ON_REDIRECT);
  return copy;
}
inline std::string RequestHeader(cef_request_t* request, const char* name) {
  CefString n(name);
  return TakeUserFree(request->get_header_by_name(request, n.get()));
}
// The 1 asks for overwriting: after setting a name twice, the second value is the one left.
inline void SetRequestHeader(cef_request_t* request, const char* name, const char* value) {
  CefString n(name), v(value);
  request->set_header_by_name(request, n.get(), v.get(), 1);
}

// What a handler's callbacks look like to a test: kept references.
struct Kept {
  // Guards the four fields below, which the handler fills in its callbacks and the test empties
  // from outside.
  std::mutex mutex;
  Ref<cef_callback_t> open;
  Ref<cef_resource_read_callback_t> read;
  // Memory of the engine's, to be written only until the kept read callback has been run.
  void* read_buffer = nullptr;
  int read_size = 0;
};

// A response whose status, headers and body the test sets up beforehand. Open and Read either
// answer at once or park their callback, for TakeOpen and AnswerRead to pick up.
class TestHandler : public RefObject<cef_resource_handler_t, TestHandler> {
 public:
  // Open: answer now (true) or keep the callback.
  bool open_now = true;
  int status = 200;
  std::string mime = "text/plain";
  std::vector<std::pair<std::string, std::string>> headers;
  // A negative length tells CEF that the size is not known, so the body runs until a Read reports
  // the end.
  int64_t length = -1;
  std::string redirect;
  std::vector<std::string> pieces;  // one Read each
  bool read_later = false;          // every Read answers through the callback
  std::atomic<int> cancels{0};
  std::atomic<int> opens{0};
  std::string seen_url;
  Kept kept;
  std::function<void(cef_request_t*)> on_open;
  bool can_skip = false;  // skip drops bytes from the front of the pieces

  TestHandler() {
    table_.open = [](cef_resource_handler_t* self, cef_request_t* request, int* handle, cef_callback_t* callback) {
      auto* h = From(self);
      // Takes over the passed reference; the raw pointer stays usable until this goes out of scope
      // at the end of the call.
      Ref<cef_request_t> req(request);
      Ref<cef_callback_t> cb(callback);
      h->opens++;
      h->seen_url = RequestUrl(request);
      // Runs before open_now is looked at, so the function can still decide from the request
      // whether to answer now.
      if (h->on_open) h->on_open(request);
      *handle = h->open_now ? 1 : 0;
      if (!h->open_now) {
        std::lock_guard lock(h->kept.mutex);
        // Copying the Ref adds a reference, which keeps the callback alive after cb ends. A result
        // of 1 with a handle of 0 tells the engine to wait for it.
        h->kept.open = cb;
      }
      return 1;
    };
    table_.get_response_headers = [](cef_resource_handler_t* self, cef_response_t* response, int64_t* length,
                                     cef_string_t* redirect) {
      auto* h = From(self);
      Ref<cef_response_t> resp(response);
      response->set_status(response, h->status);
      CefString mime(h->mime);
      if (!h->mime.empty()) response->set_mime_type(response, mime.get());
      for (const auto& [name, value] : h->headers) {
        CefString n(name), v(value);
        // Overwrites, so of two entries with the same name only the later one reaches the
        // response.
        response->set_header_by_name(response, n.get(), v.get(), 1);
      }
      *length = h->length;
      // Left alone when empty, since a URL set here makes the engine treat the response as a
      // redirect.
      if (!h->redirect.empty()) SetCefString(redirect, h->redirect);
    };
    table_.read = [](cef_resource_handler_t* self, void* out, int size, int* read,
                     cef_resource_read_callback_t* callback) {
      auto* h = From(self);
      Ref<cef_resource_read_callback_t> cb(callback);
      *read = 0;
      // A result of 0 with no bytes read is the end of the body: the pieces "ab" and "cd" take two
      // Reads, and the third ends it.
      if (h->next_ >= h->pieces.size()) return 0;
      // Returns 1 with 0 bytes, which means the data will follow through the callback. next_ stays
      // put here because AnswerRead takes the piece.
      if (h->read_later) {
        std::lock_guard lock(h->kept.mutex);
        h->kept.read = cb;
        h->kept.read_buffer = out;
        h->kept.read_size = size;
        return 1;
      }
      const std::string& piece = h->pieces[h->next_++];
      // Keeps the copy within the engine's buffer of size bytes.
      int n = std::min<int>(size, static_cast<int>(piece.size()));
      std::memcpy(out, piece.data(), static_cast<size_t>(n));
      *read = n;
      return 1;
    };
    // Joins the pieces and cuts n bytes off the front: "ab" and "cde" with n = 3 leave the single
    // piece "de". next_ is not touched, so this counts on a Skip coming before the first Read.
    // When skipping is off or n exceeds the body, a negative code and 0 report the failure.
    table_.skip = [](cef_resource_handler_t* self, int64_t n, int64_t* skipped, cef_resource_skip_callback_t* cb) {
      Ref<cef_resource_skip_callback_t> held(cb);
      auto* h = From(self);
      std::string all;
      for (const auto& piece : h->pieces) all += piece;
      if (!h->can_skip || n > static_cast<int64_t>(all.size())) {
        *skipped = -328;
        return 0;
      }
      h->pieces = {all.substr(static_cast<size_t>(n))};
      *skipped = n;
      return 1;
    };
    table_.cancel = [](cef_resource_handler_t* self) { From(self)->cancels++; };
  }

  // Answers a kept Read with the next piece (or the end).
  void AnswerRead() {
    Ref<cef_resource_read_callback_t> cb;
    void* out;
    {
      std::lock_guard lock(kept.mutex);
      // Moving the callback out makes each kept Read answerable once; a call with none waiting
      // returns below without using up a piece.
      cb = std::move(kept.read);
      out = kept.read_buffer;
    }
    if (!cb) return;
    // Runs cont with the lock already given up. If it led straight to another Read on this thread,
    // that Read would lock the same mutex and hang. Passing 0 bytes ends the body.
    if (next_ >= pieces.size()) return cb->cont(cb.get(), 0);
    const std::string& piece = pieces[next_++];
    std::memcpy(out, piece.data(), piece.size());
    cb->cont(cb.get(), static_cast<int>(piece.size()));
  }
  // Passes the kept Open callback to the caller, who then decides when to continue or cancel; null
  // if none is waiting.
  Ref<cef_callback_t> TakeOpen() {
    std::lock_guard lock(kept.mutex);
    return std::move(kept.open);
  }

 private:
  // Index of the next piece, advanced by direct and by delayed Reads alike.
  size_t next_ = 0;
};

class TestFactory : public RefObject<cef_scheme_handler_factory_t, TestFactory> {
 public:
  // Answers a new reference or null; the request is borrowed.
  std::function<cef_resource_handler_t*(cef_frame_t*, const std::string& scheme, cef_request_t*)> make;
  std::atomic<int> calls{0};
  TestFactory() {
    table_.create = [](cef_scheme_handler_factory_t* self, cef_browser_t* browser, cef_frame_t* frame,
                       const cef_string_t* scheme, cef_request_t* request) -> cef_resource_handler_t* {
      auto* f = From(self);
      // These hold the passed references until make has returned, so it may use frame and request
      // freely but needs a reference of its own to keep either.
      Ref<cef_browser_t> b(browser);
      Ref<cef_frame_t> fr(frame);
      Ref<cef_request_t> req(request);
      f->calls++;
      // Null leaves the request to the engine's normal handling.
      return f->make ? f->make(frame, ToUtf8(scheme), request) : nullptr;
    };
  }
};

class TestResourceRequestHandler
    : public RefObject<cef_resource_request_handler_t, TestResourceRequestHandler> {
 public:
  // To answer later, the function returns RV_CONTINUE_ASYNC and keeps its own reference to the
  // callback, as the passed one ends with the call.
  std::function<cef_return_value_t(cef_request_t*, cef_callback_t*)> before;  // callback borrowed
  std::function<void(const std::string& oldUrl, std::string& newUrl)> redirect;
  // Set: the request handler's own resource handler (a new reference or null).
  std::function<cef_resource_handler_t*()> resource_handler;
  // Guards completed, so a test must hold it while reading the list.
  std::mutex mutex;
  std::vector<std::pair<std::string, cef_urlrequest_status_t>> completed;

  TestResourceRequestHandler() {
    table_.on_before_resource_load = [](cef_resource_request_handler_t* self, cef_browser_t* browser,
                                        cef_frame_t* frame, cef_request_t* request, cef_callback_t* callback) {
      auto* h = From(self);
      Ref<cef_browser_t> b(browser);
      Ref<cef_frame_t> f(frame);
      Ref<cef_request_t> r(request);
      Ref<cef_callback_t> cb(callback);
      return h->before ? h->before(request, callback) : RV_CONTINUE;
    };
    table_.get_resource_handler = [](cef_resource_request_handler_t* self, cef_browser_t* browser,
                                     cef_frame_t* frame, cef_request_t* request) -> cef_resource_handler_t* {
      Ref<cef_browser_t> b(browser);
      Ref<cef_frame_t> f(frame);
      Ref<cef_request_t> r(request);
      auto* h = From(self);
      return h->resource_handler ? h->resource_handler() : nullptr;
    };
    table_.on_resource_redirect = [](cef_resource_request_handler_t* self, cef_browser_t* browser,
                                     cef_frame_t* frame, cef_request_t* request, cef_response_t* response,
                                     cef_string_t* newUrl) {
      auto* h = From(self);
      Ref<cef_browser_t> b(browser);
      Ref<cef_frame_t> f(frame);
      Ref<cef_request_t> r(request);
      Ref<cef_response_t> resp(response);
      // Starts as the target the engine chose, while the request still carries the old URL. If the
      // function leaves it alone, the same target is written back.
      std::string url = ToUtf8(newUrl);
      if (h->redirect) h->redirect(RequestUrl(request), url);
      SetCefString(newUrl, url);
    };
    table_.on_resource_load_complete = [](cef_resource_request_handler_t* self, cef_browser_t* browser,
                                          cef_frame_t* frame, cef_request_t* request, cef_response_t* response,
                                          cef_urlrequest_status_t status, int64_t) {
      auto* h = From(self);
      Ref<cef_browser_t> b(browser);
      Ref<cef_frame_t> f(frame);
      Ref<cef_request_t> r(request);
      Ref<cef_response_t> resp(response);
      std::lock_guard lock(h->mutex);
      h->completed.emplace_back(RequestUrl(request), status);
    };
  }
};

// Holds copies of the challenge's strings, so a test can keep it after the callback has returned.
struct AuthSeen {
  bool proxy = false;
  std::string host, realm, scheme, origin;
  int port = 0;
};

class TestRequestHandler : public RefObject<cef_request_handler_t, TestRequestHandler> {
 public:
  Ref<cef_resource_request_handler_t> resource;
  // Answers whether it handles the challenge; the callback is a new reference.
  std::function<int(const AuthSeen&, Ref<cef_auth_callback_t>)> auth;
  TestRequestHandler() {
    table_.get_resource_request_handler = [](cef_request_handler_t* self, cef_browser_t* browser,
                                             cef_frame_t* frame, cef_request_t* request, int, int,
                                             const cef_string_t*, int*) -> cef_resource_request_handler_t* {
      Ref<cef_browser_t> b(browser);
      Ref<cef_frame_t> f(frame);
      Ref<cef_request_t> r(request);
      // The temporary copy adds a reference and take passes that one to the engine, so the member
      // keeps its own for the next request. An unset resource gives null.
      return Ref<cef_resource_request_handler_t>(From(self)->resource).take();
    };
    table_.get_auth_credentials = [](cef_request_handler_t* self, cef_browser_t* browser,
                                     const cef_string_t* origin, int isProxy, const cef_string_t* host, int port,
                                     const cef_string_t* realm, const cef_string_t* scheme,
                                     cef_auth_callback_t* callback) {
      Ref<cef_browser_t> b(browser);
      Ref<cef_auth_callback_t> cb(callback);
      auto* h = From(self);
      // Filled by position in the order AuthSeen declares its fields, where port comes last,
      // unlike in the parameter list.
      AuthSeen seen{isProxy != 0, ToUtf8(host), ToUtf8(realm), ToUtf8(scheme),
                    ToUtf8(origin), port};
      // Without a function the answer is 0, which declines the challenge.
      return h->auth ? h->auth(seen, cb) : 0;
    };
  }
};

class TestUrlClient : public RefObject<cef_urlrequest_client_t, TestUrlClient> {
 public:
  // Guards the results below. Status, header and count change under one lock, so a reader who
  // holds it and sees completes at 1 also sees the rest.
  std::mutex mutex;
  std::string data;
  int completes = 0;
  cef_urlrequest_status_t status = UR_UNKNOWN;
  int response_status = 0;
  std::string response_header;  // of the name below
  // Has to be set before the request completes, as the header is looked up just once, at that
  // point.
  std::string header_name = "X-Answer";
  std::function<void()> on_complete;

  TestUrlClient() {
    table_.on_request_complete = [](cef_urlrequest_client_t* self, cef_urlrequest_t* request) {
      Ref<cef_urlrequest_t> r(request);
      auto* c = From(self);
      {
        std::lock_guard lock(c->mutex);
        c->completes++;
        c->status = request->get_request_status(request);
        // A request may end with no response; response_status and response_header then keep their
        // earlier values.
        if (Ref<cef_response_t> response{request->get_response(request)}) {
          c->response_status = response->get_status(response.get());
          CefString n(c->header_name);
          c->response_header = TakeUserFree(response->get_header_by_name(response.get(), n.get()));
        }
      }
      // Called after the lock is released, so the function may lock the mutex itself to read the
      // results.
      if (c->on_complete) c->on_complete();
    };
    table_.on_download_data = [](cef_urlrequest_client_t* self, cef_urlrequest_t* request, const void* data,
                                 size_t size) {
      Ref<cef_urlrequest_t> r(request);
      auto* c = From(self);
      std::lock_guard lock(c->mutex);
      // The body arrives in parts and is joined in order: "ab" then "cd" gives "abcd".
      c->data.append(static_cast<const char*>(data), size);
    };
  }
};

}  // namespace engine_test
