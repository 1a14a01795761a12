/*
 * Lets a CEF client's handlers answer the requests that Chromium pauses through the DevTools Fetch
 * domain. OnEvent turns a paused request into a Pending, which goes through BeforeLoad and
 * Factory, then either to the network by Decline or through Open, Headers, Skip, Read and Finished
 * to Fulfill. Asynchronous answers come back through Impl::Post, a queue that runs one step at a
 * time, and the Pending's state rejects late ones. Requests left to the network are kept as
 * Continued, so Network events can report their redirects and end. A URL request can be bound to a
 * Pending only while Factory asks for a handler.
 */
#include "browser/cef/engine/fetchrouter.h"

#include "browser/cef/engine/fetch.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "browser/cef/engine/oncecallback.h"
#include "browser/cef/engine/refobject.h"
#include "core/dictionary.h"
#include "core/encoding.h"
#include "core/log.h"
#include "core/strw.h"

namespace browser::cef::engine {

namespace {

// ---- small helpers ----------------------------------------------------------

std::string Lower(std::string_view text) {
  std::string out(text);
  // Only ASCII letters change, whatever the locale; other bytes, such as UTF-8 sequences, pass
  // through untouched. Schemes, hosts and MIME types are compared in this form.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// A null dictionary, a missing key and an empty value all give the empty string, so callers can
// chain lookups without checks but cannot tell these cases apart.
std::string Text(void* dict, const char* key) {
  if (!dict) return {};
  const auto& value = Dictionary_GetStringByKey(dict, key);
  return value ? *value : std::string();
}

// Finds either shape under the key, an object first and then a list, since the events use both:
// headers are an object, post data entries a list.
void* Child(void* dict, const char* key) {
  void* child = nullptr;
  if (!dict) return nullptr;
  if (Dictionary_GetDictionaryByKey(dict, key, &child)) return child;
  if (Dictionary_GetListByKey(dict, key, &child)) return child;
  return nullptr;
}

// The dictionaries of a list, in order.
std::vector<void*> Entries(void* list) {
  std::vector<void*> out;
  void* item = nullptr;
  if (!list || !Dictionary_ItemGetFirst(list, &item)) return out;
  do {
    void* child = nullptr;
    if (Dictionary_ItemGetDictionaryHandle(list, item, &child) && child) out.push_back(child);
  } while (Dictionary_ItemGetNext(list, item, &item) && item);
  return out;
}

// Request and Network events give headers as an object of names to values. The response stage of
// Fetch gives a list of name and value entries instead, which HeadersFromEntries reads and which
// can repeat a name such as Set-Cookie.
HeaderList HeadersFromObject(void* object) {
  HeaderList headers;
  if (!object) return headers;
  Dictionary_EnumerateKeyString(object, &headers, [](void* user, const char* key, const char* value) {
    static_cast<HeaderList*>(user)->emplace_back(key ? key : "", value ? value : "");
    return true;
  });
  return headers;
}

HeaderList HeadersFromEntries(void* list) {
  HeaderList headers;
  for (void* entry : Entries(list)) headers.emplace_back(Text(entry, "name"), Text(entry, "value"));
  return headers;
}

// Bodies travel inside JSON text, which cannot hold arbitrary bytes, so the Fetch commands carry
// them as base64.
std::string Base64(std::string_view bytes) {
  return core::Base64::Encode(
      std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

std::string FromBase64(std::string_view text) {
  std::vector<unsigned char> bytes = core::Base64::Decode(text, true);
  return std::string(bytes.begin(), bytes.end());
}

// Command parameters as JSON text.
class Params {
 public:
  Params& Str(const char* name, std::string_view value) {
    Key(name);
    text_ += '"';
    core::JsonEscapeAppend(text_, value);
    text_ += '"';
    return *this;
  }
  Params& Int(const char* name, int64_t value) {
    Key(name);
    text_ += std::to_string(value);
    return *this;
  }
  Params& Bool(const char* name, bool value) {
    Key(name);
    text_ += value ? "true" : "false";
    return *this;
  }
  // The value goes in unescaped and must already be valid JSON, such as the result of HeadersJson
  // or of another Params.
  Params& Raw(const char* name, std::string_view json) {
    Key(name);
    text_ += json;
    return *this;
  }
  // The closing brace goes on a copy, so the object itself stays open.
  std::string Done() const { return text_ + "}"; }

 private:
  void Key(const char* name) {
    // A text longer than the opening brace already holds a member and needs a comma first.
    // Str("a", "x") and then Int("b", 2) give {"a":"x","b":2}. Names are not escaped, so they must
    // be plain literals.
    text_ += text_.size() > 1 ? ",\"" : "\"";
    text_ += name;
    text_ += "\":";
  }
  std::string text_ = "{";
};

std::string HeadersJson(const HeaderList& headers) {
  std::string out = "[";
  for (const auto& [name, value] : headers) {
    if (out.size() > 1) out += ',';
    out += Params().Str("name", name).Str("value", value).Done();
  }
  return out + "]";
}

// The continue command takes a single body, so the separate post elements are run together in
// order.
std::string JoinPost(const std::vector<std::string>& elements) {
  std::string all;
  for (const auto& e : elements) all += e;
  return all;
}

// Splits "type/subtype; charset=x" into the MIME type and the charset.
void SplitContentType(std::string_view value, std::string& mime, std::string& charset) {
  // A value of Text/HTML; Charset="UTF-8" gives the MIME type text/html and the charset utf-8:
  // both are lowered, and the blanks and quotes around them are dropped. Without a charset
  // parameter the charset comes back empty.
  size_t semi = value.find(';');
  std::string_view type = value.substr(0, semi);
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  while (!type.empty() && type.front() == ' ') type.remove_prefix(1);
  mime = Lower(type);
  charset.clear();
  if (semi == std::string_view::npos) return;
  std::string rest = Lower(value.substr(semi + 1));
  size_t at = rest.find("charset=");
  if (at == std::string::npos) return;
  std::string_view cs = std::string_view(rest).substr(at + 8);
  cs = cs.substr(0, cs.find(';'));
  while (!cs.empty() && (cs.front() == ' ' || cs.front() == '"')) cs.remove_prefix(1);
  while (!cs.empty() && (cs.back() == ' ' || cs.back() == '"')) cs.remove_suffix(1);
  charset = std::string(cs);
}

// The first byte of a "bytes=N-" or "bytes=N-M" range, or 0.
int64_t RangeStart(const HeaderList& headers) {
  // "bytes=500-" gives 500. A missing header, another unit, a list of ranges and a suffix range
  // such as "bytes=-500" give 0, which Headers takes as nothing to skip.
  const std::string* range = FindHeader(headers, "Range");
  if (!range || range->compare(0, 6, "bytes=") != 0) return 0;
  std::string_view spec = std::string_view(*range).substr(6);
  if (spec.find(',') != std::string_view::npos) return 0;
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos || dash == 0) return 0;
  int64_t start = 0;
  for (char c : spec.substr(0, dash)) {
    // The bound is checked before the multiplication, so start * 10 + 9 still fits in 64 bits; a
    // longer number counts as no range.
    if (c < '0' || c > '9' || start > (INT64_MAX - 9) / 10) return 0;
    start = start * 10 + (c - '0');
  }
  return start;
}

// ---- callbacks ----------------------------------------------------------

class ReadCallback : public RefObject<cef_resource_read_callback_t, ReadCallback> {
 public:
  explicit ReadCallback(std::function<void(int)> onCont) : on_cont_(std::move(onCont)) {
    table_.cont = [](cef_resource_read_callback_t* self, int n) { From(self)->Fire(n); };
  }
  // A handler that drops its last reference without answering ends the read with ERR_ABORTED.
  // Otherwise the request would stay paused with nobody left to answer it.
  ~ReadCallback() { Fire(ERR_ABORTED); }
  // For a read that was answered on the spot: without this the destructor would report an abort
  // for a request that has already moved on.
  void Disarm() { done_ = true; }

 private:
  void Fire(int n) {
    // The exchange lets just the first answer through, even when two threads answer at once or the
    // destructor follows a normal answer.
    if (done_.exchange(true)) return;
    if (on_cont_) on_cont_(n);
    // Dropping the function frees the router and the request it captured, which may in turn hold
    // the handler that holds this callback.
    on_cont_ = nullptr;
  }
  std::atomic<bool> done_{false};
  std::function<void(int)> on_cont_;
};

// Follows the rules of ReadCallback with a 64-bit count. The negative ERR_ABORTED sent by an
// unanswered release makes Skipped fail the request.
class SkipCallback : public RefObject<cef_resource_skip_callback_t, SkipCallback> {
 public:
  explicit SkipCallback(std::function<void(int64_t)> onCont) : on_cont_(std::move(onCont)) {
    table_.cont = [](cef_resource_skip_callback_t* self, int64_t n) { From(self)->Fire(n); };
  }
  ~SkipCallback() { Fire(ERR_ABORTED); }
  void Disarm() { done_ = true; }

 private:
  void Fire(int64_t n) {
    if (done_.exchange(true)) return;
    if (on_cont_) on_cont_(n);
    on_cont_ = nullptr;
  }
  std::atomic<bool> done_{false};
  std::function<void(int64_t)> on_cont_;
};

// Cancelling, and releasing without an answer, both refuse the credentials, so Chromium's paused
// challenge gets a reply either way. The first answer wins.
class AuthCallback : public RefObject<cef_auth_callback_t, AuthCallback> {
 public:
  using Answer = std::function<void(bool provide, const std::string& user, const std::string& password)>;
  explicit AuthCallback(Answer answer) : answer_(std::move(answer)) {
    table_.cont = [](cef_auth_callback_t* self, const cef_string_t* user, const cef_string_t* password) {
      From(self)->Fire(true, ToUtf8(user), ToUtf8(password));
    };
    table_.cancel = [](cef_auth_callback_t* self) { From(self)->Fire(false, {}, {}); };
  }
  ~AuthCallback() { Fire(false, {}, {}); }
  void Cancel() { Fire(false, {}, {}); }

 private:
  void Fire(bool provide, const std::string& user, const std::string& password) {
    if (done_.exchange(true)) return;
    if (answer_) answer_(provide, user, password);
    answer_ = nullptr;
  }
  std::atomic<bool> done_{false};
  Answer answer_;
};

// ---- factories and whitelist ------------------------------------------------

struct FactoryEntry {
  // Scheme and domain are stored in lower case, and an empty domain stands for any host.
  // Registration erases an equal pair first, so each pair occurs at most once.
  std::string scheme;
  std::string domain;
  Ref<cef_scheme_handler_factory_t> factory;
};

// Guards the list below. The list is allocated once and not destroyed at exit, so no client
// factory is released during static destruction.
std::mutex g_factories_mutex;
std::vector<FactoryEntry>& Factories() {
  static auto* factories = new std::vector<FactoryEntry>;
  return *factories;
}

std::mutex g_whitelist_mutex;
std::vector<std::string>& Whitelist() {
  // Entries are plain text guarded by g_whitelist_mutex. Equal entries may be added more than
  // once, and each removal takes one away.
  static auto* list = new std::vector<std::string>;
  return *list;
}

Ref<cef_scheme_handler_factory_t> FindFactory(std::string_view url, std::string& scheme) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return {};
  // The scheme is handed back even when no factory matches. A URL without "://" after it, such as
  // a data URL, has an empty host and can only match an entry registered for any host.
  scheme = Lower(url.substr(0, colon));
  std::string host;
  if (url.substr(colon, 3) == "://") {
    std::string_view rest = url.substr(colon + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    // The last @ ends the user part, and the port goes further down: u@Host:8080/x is looked up as
    // "host".
    if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    if (!rest.empty() && rest.front() == '[') {
      // A bracketed IPv6 host keeps its brackets, since its own colons must not be taken for the
      // port. With no closing bracket, npos + 1 wraps to 0 and the host is empty.
      rest = rest.substr(0, rest.find(']') + 1);
    } else {
      rest = rest.substr(0, rest.find(':'));
    }
    host = Lower(rest);
  }
  std::lock_guard lock(g_factories_mutex);
  const FactoryEntry* any = nullptr;
  for (const auto& e : Factories()) {
    if (e.scheme != scheme) continue;
    // An exact domain wins wherever it stands in the list; the first entry for any host is only
    // the fallback. The reference is copied under the lock, so a factory cleared at the same
    // moment stays alive for this request.
    if (!e.domain.empty() && e.domain == host) return e.factory;
    if (e.domain.empty() && !any) any = &e;
  }
  return any ? any->factory : Ref<cef_scheme_handler_factory_t>();
}

}  // namespace

std::vector<std::string> CrossOriginWhitelist() {
  // Returns a copy, so callers can walk the list without holding the lock.
  std::lock_guard lock(g_whitelist_mutex);
  return Whitelist();
}

// ---- the router ---------------------------------------------------------

namespace {

class UrlRequest;

// One paused request that a handler or a URL request answers.
struct Pending {
  // The Fetch id, which the answering commands must name. The network id below is how the Network
  // events refer to the same request.
  std::string id;
  std::string network_id;
  std::string frame_id;
  Ref<cef_browser_t> browser;
  Ref<cef_frame_t> frame;
  Ref<cef_request_t> request;
  // What Chromium sent, kept apart from the request that handlers may change. Comparing the two
  // tells Decline which fields to override.
  RequestData original;
  Ref<cef_resource_request_handler_t> resource_handler;  // the client's, for this request
  Ref<cef_resource_handler_t> handler;                   // the factory's answer
  Ref<cef_urlrequest_t> url_request;                     // a URL request over this request
  Ref<cef_response_t> response;
  // Stays -1 when the handler announces no length; Read then goes on until the handler reports the
  // end.
  int64_t response_length = -1;
  int64_t skipped = 0;
  std::string body;
  // Lives here rather than on Read's stack because an asynchronous read fills it after Read has
  // returned.
  std::vector<char> buffer;
  // Each resumed step checks for the state it expects, so a second or late callback does nothing:
  // Headers needs kOpening, Skipped kHeaders and ReadDone kReading. kDone means that no handler
  // answer is awaited any more.
  enum State { kRouting, kOpening, kHeaders, kReading, kDone } state = kRouting;
};

// A request left to the network, kept for its redirects and its load end.
struct Continued {
  Ref<cef_browser_t> browser;
  Ref<cef_frame_t> frame;
  Ref<cef_request_t> request;
  Ref<cef_resource_request_handler_t> resource_handler;
  // Filled by OnNetworkResponse and shown to the client when the load ends or is redirected.
  ResponseData response;
};

// Set only around the two calls in Factory that ask for a handler. CreateFrameUrlRequest, called
// from inside them on the same thread, learns from these which paused request to bind to.
thread_local std::shared_ptr<Pending> t_routing;
thread_local FetchRouter::Impl* t_router = nullptr;

}  // namespace

// Shared ownership lets queued steps, command replies and client callbacks outlive the
// FetchRouter; after Close they find closed set and do nothing more on the session.
struct FetchRouter::Impl : std::enable_shared_from_this<FetchRouter::Impl> {
  explicit Impl(std::shared_ptr<FetchSession> s) : session(std::move(s)) {}

  std::shared_ptr<FetchSession> session;
  // Guards the flags, the queue and the maps. It is not recursive, so client handlers must be
  // called with it released: they may answer at once through a callback that calls Post.
  std::mutex mutex;
  bool closed = false;
  std::deque<std::function<void()>> queue;
  bool draining = false;
  std::map<std::string, std::shared_ptr<Pending>> live;
  std::map<std::string, std::shared_ptr<Continued>> continued;
  std::deque<std::string> continued_order;
  // Counts keys, not requests. A request with a network id takes two, so about 256 such requests
  // are remembered.
  static constexpr size_t kContinuedKept = 512;

  // Runs work after what runs now; the first poster drains.
  void Post(std::function<void()> work) {
    std::unique_lock lock(mutex);
    if (closed) return;
    queue.push_back(std::move(work));
    // A drain is already running, on another thread or further up this stack, and will reach the
    // new work. This keeps the steps one at a time and in order.
    if (draining) return;
    draining = true;
    while (!queue.empty()) {
      auto next = std::move(queue.front());
      queue.pop_front();
      // Work runs unlocked, so it can post more itself. Close may empty the queue meanwhile, and
      // the loop then ends after the current step.
      lock.unlock();
      next();
      lock.lock();
    }
    draining = false;
  }

  bool Closed() {
    std::lock_guard lock(mutex);
    return closed;
  }

  void Send(const std::string& method, const std::string& params, ReplyFunction reply = nullptr) {
    // After Close the command is dropped and its reply is not called, so nothing may rely on a
    // reply to release resources.
    if (Closed()) return;
    session->Send(method, params, std::move(reply));
  }

  // ---- request stage ----

  void OnRequestPaused(void* params) {
    // The parameters belong to the caller, so all that later steps need is copied out here before
    // anything is queued.
    auto p = std::make_shared<Pending>();
    p->id = Text(params, "requestId");
    p->frame_id = Text(params, "frameId");
    p->network_id = Text(params, "networkId");
    void* req = Child(params, "request");
    RequestData data;
    data.url = Text(req, "url");
    // DevTools reports the fragment apart from the URL. Joining them shows handlers the full
    // address, and the snapshot gets the same text, so an untouched URL does not count as changed.
    if (std::string fragment = Text(req, "urlFragment"); !fragment.empty()) data.url += fragment;
    data.method = Text(req, "method");
    data.headers = HeadersFromObject(Child(req, "headers"));
    if (const std::string* ref = FindHeader(data.headers, "Referer")) data.referrer = *ref;
    data.referrer_policy = ReferrerPolicyFromName(Text(req, "referrerPolicy"));
    bool mainFrame = !p->frame_id.empty() && session->IsMainFrame(p->frame_id);
    data.resource_type = ResourceTypeOf(Text(params, "resourceType"), mainFrame);
    if (!p->frame_id.empty()) data.initiator = session->FrameOrigin(p->frame_id);
    bool hasPost = false;
    Dictionary_GetBooleanByKey(req, "hasPostData", &hasPost);
    if (void* entries = Child(req, "postDataEntries")) {
      // Entries carry base64, one element each, while the postData fallback is a single element of
      // plain text.
      for (void* entry : Entries(entries)) data.post_elements.push_back(FromBase64(Text(entry, "bytes")));
      hasPost = true;
    } else if (std::string post = Text(req, "postData"); !post.empty()) {
      data.post_elements.push_back(post);
      hasPost = true;
    } else if (hasPost) {
      // A body exists but its bytes were not sent along. Both copies of the request then have no
      // elements, so Decline sends no postData unless a handler supplied some.
      data.post_excluded = true;
    }
    data.has_post = hasPost;
    p->original = data;
    p->request = Ref<cef_request_t>(NewRequest(std::move(data), false));
    p->browser = Ref<cef_browser_t>(session->GetBrowser());
    if (!p->frame_id.empty()) p->frame = Ref<cef_frame_t>(session->GetFrame(p->frame_id));
    // Cookies are the top page's: a page's own load is its own first party.
    std::string firstParty = p->original.url;
    // Anything but a main-frame load takes the main frame's URL as its first party; the request's
    // own URL remains the fallback when there is no browser or main frame.
    if (p->original.resource_type != RT_MAIN_FRAME && p->browser && p->browser->get_main_frame) {
      if (Ref<cef_frame_t> main{p->browser->get_main_frame(p->browser.get())}; main && main->get_url)
        firstParty = TakeUserFree(main->get_url(main.get()));
    }
    if (!firstParty.empty() && firstParty != "about:blank") {
      CefString url(firstParty);
      p->request->set_first_party_for_cookies(p->request.get(), url.get());
      p->original.first_party = firstParty;
    }

    // A redirect hop: the request that was redirected hears of it first.
    std::string redirected = Text(params, "redirectedRequestId");
    // The entry is taken out, not just read, so each hop is announced once. Without a
    // redirectedRequestId the hop is looked up under its own Fetch id.
    if (auto prev = TakeContinued(redirected.empty() ? p->id : redirected)) {
      // The network id now names this hop.
      if (!p->network_id.empty()) TakeContinued("net:" + p->network_id);
      if (prev->resource_handler && prev->resource_handler->on_resource_redirect) {
        Ref<cef_response_t> response(NewResponse(prev->response, true));
        cef_string_t newUrl{};
        SetCefString(&newUrl, p->original.url);
        SetRequestReadOnly(prev->request.get(), true);
        // By CEF's C convention the callee releases each object passed as an argument, so a
        // reference is added for each one. The self argument is exempt. The other handler calls
        // here follow the same pattern.
        AddRef(prev->browser.get());
        AddRef(prev->frame.get());
        AddRef(prev->request.get());
        AddRef(response.get());
        prev->resource_handler->on_resource_redirect(prev->resource_handler.get(), prev->browser.get(),
                                                     prev->frame.get(), prev->request.get(), response.get(),
                                                     &newUrl);
        std::string changed = ToUtf8(&newUrl);
        if (newUrl.dtor && newUrl.str) newUrl.dtor(newUrl.str);
        // The handler may have rewritten the target. Only the live request changes, not the
        // snapshot, so Decline sees the difference and sends the new URL on.
        if (!changed.empty() && changed != p->original.url) {
          cef_string_t url{};
          SetCefString(&url, changed);
          p->request->set_url(p->request.get(), &url);
          if (url.dtor) url.dtor(url.str);
        }
      }
    }
    // If no step is running, BeforeLoad starts at once on this thread; otherwise it waits its
    // turn.
    Post([self = shared_from_this(), p] { self->BeforeLoad(p); });
  }

  void BeforeLoad(const std::shared_ptr<Pending>& p) {
    if (Ref<cef_request_handler_t> rh{session->GetRequestHandler()}; rh && rh->get_resource_request_handler) {
      cef_string_t initiator{};
      // The initiator passed to the client comes from the Origin header and is empty when the
      // request has none.
      if (const std::string* origin = FindHeader(p->original.headers, "Origin")) SetCefString(&initiator, *origin);
      int disableDefault = 0;
      AddRef(p->browser.get());
      AddRef(p->frame.get());
      AddRef(p->request.get());
      bool navigation = p->original.resource_type == RT_MAIN_FRAME || p->original.resource_type == RT_SUB_FRAME;
      p->resource_handler = Ref<cef_resource_request_handler_t>(rh->get_resource_request_handler(
          rh.get(), p->browser.get(), p->frame.get(), p->request.get(), navigation ? 1 : 0, 0, &initiator,
          &disableDefault));
      if (initiator.dtor && initiator.str) initiator.dtor(initiator.str);
    }
    auto rrh = p->resource_handler;
    if (!rrh || !rrh->on_before_resource_load) return Factory(p);
    auto self = shared_from_this();
    // Both answers go through Post, since the client may give them on another thread or from
    // inside on_before_resource_load itself. A late continue is stopped by the state check in
    // Factory.
    auto* callback = new OnceCallback([self, p] { self->Post([self, p] { self->Factory(p); }); },
                                      [self, p] { self->Post([self, p] { self->Fail(p, "Aborted", UR_CANCELED); }); });
    AddRef(p->browser.get());
    AddRef(p->frame.get());
    AddRef(p->request.get());
    AddRef(callback->table());
    cef_return_value_t rv =
        rrh->on_before_resource_load(rrh.get(), p->browser.get(), p->frame.get(), p->request.get(), callback->table());
    if (rv == RV_CONTINUE_ASYNC) {
      callback->Release();  // the handler holds its own reference until it answers
      return;
    }
    // Answered now: the callback no longer decides.
    callback->Disarm();
    callback->Release();
    // Refused on the spot: Chromium is told Aborted, and the client hears UR_CANCELED as its load
    // result.
    if (rv == RV_CANCEL) return Fail(p, "Aborted", UR_CANCELED);
    Factory(p);
  }

  void Factory(const std::shared_ptr<Pending>& p) {
    // Only a request still being routed may go on, so a continue that arrives after a cancel is
    // ignored.
    if (p->state != Pending::kRouting) return;
    // Changes were allowed up to on_before_resource_load; from here on handlers only read the
    // request.
    SetRequestReadOnly(p->request.get(), true);
    if (p->resource_handler && p->resource_handler->get_resource_handler) {
      AddRef(p->browser.get());
      AddRef(p->frame.get());
      AddRef(p->request.get());
      t_routing = p;
      t_router = this;
      // The client's own resource handler is asked first. A scheme factory gets its turn below
      // only when this call produced neither a handler nor a URL request.
      p->handler = Ref<cef_resource_handler_t>(p->resource_handler->get_resource_handler(
          p->resource_handler.get(), p->browser.get(), p->frame.get(), p->request.get()));
      t_routing.reset();
      t_router = nullptr;
    }
    std::string scheme;
    // Looks at the live request, so a URL rewritten in on_before_resource_load is matched by its
    // new scheme and host.
    if (Ref<cef_scheme_handler_factory_t> factory = FindFactory(ReadRequest(p->request.get()).url, scheme);
        !p->handler && !p->url_request && factory && factory->create) {
      cef_string_t name{};
      SetCefString(&name, scheme);
      AddRef(p->browser.get());
      AddRef(p->frame.get());
      AddRef(p->request.get());
      t_routing = p;
      t_router = this;
      p->handler = Ref<cef_resource_handler_t>(
          factory->create(factory.get(), p->browser.get(), p->frame.get(), &name, p->request.get()));
      t_routing.reset();
      t_router = nullptr;
      if (name.dtor) name.dtor(name.str);
    }
    if (p->handler || p->url_request) {
      {
        std::lock_guard lock(mutex);
        // Registered before Open and before the request is sent on, so that response, credential
        // and failure events can find it.
        live[p->id] = p;
      }
      if (p->handler) Open(p);
      // With both present, the handler answers the page, while the URL request fetches data that
      // the handler may build its answer from.
      if (p->url_request) ContinueForUrlRequest(p);
      return;
    }
    Decline(p);
  }

  // Lets the request go on to the network with what the handlers changed.
  void Decline(const std::shared_ptr<Pending>& p) {
    // No handler will answer this request, so it is done as a Pending even though its load is only
    // beginning.
    p->state = Pending::kDone;
    RequestData now = ReadRequest(p->request.get());
    Params params;
    params.Str("requestId", p->id);
    if (now.url != p->original.url) params.Str("url", now.url);
    if (now.method != p->original.method) params.Str("method", now.method);
    // A changed header list goes out whole, not just the headers that differ. Unchanged fields are
    // left out, and Chromium keeps its own values.
    if (now.headers != p->original.headers) params.Raw("headers", HeadersJson(now.headers));
    if (now.has_post && now.post_elements != p->original.post_elements)
      params.Str("postData", Base64(JoinPost(now.post_elements)));
    Send("Fetch.continueRequest", params.Done());
    // Only a resource handler hears of redirects and load ends, so other requests need no record.
    if (p->resource_handler) Remember(p);
  }

  // ---- handler answers ----

  void Open(const std::shared_ptr<Pending>& p) {
    p->state = Pending::kOpening;
    auto self = shared_from_this();
    // Open and process_request each get a fresh callback, because a disarmed one cannot be used
    // again. Continuing leads to Headers, cancelling to Fail.
    auto newCallback = [&] {
      return new OnceCallback([self, p] { self->Post([self, p] { self->Headers(p); }); },
                              [self, p] { self->Post([self, p] { self->Fail(p, "Aborted", UR_CANCELED); }); });
    };
    int handleNow = 1;
    bool ok = true;
    if (p->handler->open) {
      auto* callback = newCallback();
      // Cleared before the call so that the handler has to claim an immediate answer. True with
      // handleNow 1 goes on now, true with 0 waits for the callback, false with 1 cancels, and
      // false with 0 falls back to process_request.
      handleNow = 0;
      AddRef(p->request.get());
      AddRef(callback->table());
      ok = p->handler->open(p->handler.get(), p->request.get(), &handleNow, callback->table()) != 0;
      if (ok && !handleNow) {
        callback->Release();
        return;
      }
      callback->Disarm();
      callback->Release();
      if (!ok && handleNow) return Fail(p, "Aborted", UR_CANCELED);
    }
    if (!ok || !p->handler->open) {
      // The older form: process_request answers through its callback.
      if (!p->handler->process_request) {
        if (p->handler->open) return Fail(p, "Aborted", UR_CANCELED);
        // A handler with neither open nor process_request has nothing to prepare and goes straight
        // to its headers.
        return Headers(p);
      }
      auto* callback = newCallback();
      AddRef(p->request.get());
      AddRef(callback->table());
      bool taken = p->handler->process_request(p->handler.get(), p->request.get(), callback->table()) != 0;
      // When the handler took the request the callback stays armed, since this form answers only
      // through it, even if it has already fired during the call.
      if (!taken) callback->Disarm();
      callback->Release();
      if (!taken) return Fail(p, "Aborted", UR_CANCELED);
      return;
    }
    Headers(p);
  }

  void Headers(const std::shared_ptr<Pending>& p) {
    // Accepts one continue per opening: a second one, or one after a cancel, finds another state.
    if (p->state != Pending::kOpening) return;
    p->state = Pending::kHeaders;
    p->response = Ref<cef_response_t>(NewResponse({}, false));
    cef_string_t redirect{};
    int64_t length = -1;
    if (p->handler->get_response_headers) {
      AddRef(p->response.get());
      p->handler->get_response_headers(p->handler.get(), p->response.get(), &length, &redirect);
    }
    p->response_length = length;
    std::string redirectUrl = ToUtf8(&redirect);
    if (redirect.dtor && redirect.str) redirect.dtor(redirect.str);
    ResponseData r = ReadResponse(p->response.get());
    if (!redirectUrl.empty()) {
      // The redirect becomes a fulfilled response with a Location header. A status outside 300 to
      // 399 is replaced, so 200 becomes 302 while 307 stays.
      SetHeader(r.headers, "Location", redirectUrl, true);
      if (r.status < 300 || r.status > 399) r.status = 302;
      return Fulfill(p, r, {});
    }
    if (r.error != 0) return Fail(p, ErrorReason(r.error), UR_FAILED);
    // Only a plain status, 0 or 200, is skipped into. A handler that answers 206 itself has
    // already applied the range.
    int64_t start = RangeStart(p->original.headers);
    if (start > 0 && (r.status == 0 || r.status == 200) && p->handler->skip) return Skip(p, start);
    Read(p);
  }

  void Skip(const std::shared_ptr<Pending>& p, int64_t count) {
    auto self = shared_from_this();
    auto* callback = new SkipCallback([self, p](int64_t n) { self->Post([self, p, n] { self->Skipped(p, n); }); });
    int64_t skipped = 0;
    AddRef(callback->table());
    bool ok = p->handler->skip(p->handler.get(), count, &skipped, callback->table()) != 0;
    // True with nothing skipped means that the callback will bring the count. False is turned into
    // a negative error, which Skipped treats as a failure.
    if (ok && skipped == 0) {
      callback->Release();
      return;
    }
    callback->Disarm();
    callback->Release();
    Skipped(p, ok ? skipped : static_cast<int64_t>(ERR_REQUEST_RANGE_NOT_SATISFIABLE));
  }

  void Skipped(const std::shared_ptr<Pending>& p, int64_t n) {
    if (p->state != Pending::kHeaders) return;
    // Zero or less means that the range could not be reached. Otherwise the count the handler
    // reports, not the one asked for, becomes the start used in Content-Range.
    if (n <= 0) return Fail(p, "Failed", UR_FAILED);
    p->skipped = n;
    Read(p);
  }

  void Read(const std::shared_ptr<Pending>& p) {
    p->state = Pending::kReading;
    static constexpr int kChunk = 64 * 1024;
    // A skipped range leaves the rest of the announced length to read.
    int64_t limit = p->response_length >= 0 ? std::max<int64_t>(0, p->response_length - p->skipped) : -1;
    // Loops while the handler reads at once and returns when it answers later; ReadDone then
    // enters again. For a length of 150000 with nothing skipped, the reads ask for 65536, 65536
    // and 18928 bytes, and the limit check then ends the body without another read.
    for (;;) {
      if (limit >= 0 && static_cast<int64_t>(p->body.size()) >= limit) return Finished(p);
      if (!p->handler->read) return Finished(p);
      int want = kChunk;
      if (limit >= 0) want = static_cast<int>(std::min<int64_t>(kChunk, limit - static_cast<int64_t>(p->body.size())));
      // Must not be resized again until this read is answered, because the handler may keep the
      // pointer.
      p->buffer.assign(static_cast<size_t>(want), 0);
      auto self = shared_from_this();
      auto* callback =
          new ReadCallback([self, p](int n) { self->Post([self, p, n] { self->ReadDone(p, n); }); });
      int got = 0;
      AddRef(callback->table());
      bool ok = p->handler->read(p->handler.get(), p->buffer.data(), want, &got, callback->table()) != 0;
      // True with 0 bytes means that the answer comes later. Below, a negative count is an error,
      // and false without one is the end of the body.
      if (ok && got == 0) {
        callback->Release();  // answered through the callback
        return;
      }
      callback->Disarm();
      callback->Release();
      if (!ok || got < 0) {
        if (got < 0) return Fail(p, ErrorReason(got), UR_FAILED);
        return Finished(p);
      }
      // The count is capped by the space offered, so a handler that reports too much cannot make
      // the append run past the buffer.
      p->body.append(p->buffer.data(), static_cast<size_t>(std::min(got, want)));
    }
  }

  void ReadDone(const std::shared_ptr<Pending>& p, int n) {
    if (p->state != Pending::kReading) return;
    if (n < 0) return Fail(p, ErrorReason(n), UR_FAILED);
    // Unlike in the direct call, 0 from the callback means the end of the body.
    if (n == 0) return Finished(p);
    p->body.append(p->buffer.data(), static_cast<size_t>(std::min<size_t>(static_cast<size_t>(n), p->buffer.size())));
    Read(p);
  }

  void Finished(const std::shared_ptr<Pending>& p) {
    ResponseData r = ReadResponse(p->response.get());
    if (p->skipped > 0) {
      // Without an announced length the total is what was skipped plus what was read. With a
      // length of 1000, 400 skipped and 600 read, the header says "bytes 400-999/1000". An empty
      // body gets no Content-Range, since its end would lie before its start.
      int64_t total = p->response_length >= 0 ? p->response_length : p->skipped + static_cast<int64_t>(p->body.size());
      r.status = 206;
      if (!p->body.empty())
        SetHeader(r.headers, "Content-Range",
                  "bytes " + std::to_string(p->skipped) + "-" +
                      std::to_string(p->skipped + static_cast<int64_t>(p->body.size()) - 1) + "/" +
                      std::to_string(total),
                  true);
    }
    Fulfill(p, std::move(r), std::move(p->body));
  }

  void Fulfill(const std::shared_ptr<Pending>& p, ResponseData r, std::string body) {
    // Done before the command goes out, so a callback that arrives while Chromium takes the answer
    // changes nothing.
    p->state = Pending::kDone;
    // The handler's own Content-Type header wins. Otherwise one is built from the response fields,
    // for example "text/html; charset=utf-8".
    if (!r.mime_type.empty() && !FindHeader(r.headers, "Content-Type")) {
      std::string type = r.mime_type;
      if (!r.charset.empty()) type += "; charset=" + r.charset;
      r.headers.emplace_back("Content-Type", type);
    }
    // A handler that set no status is taken to mean 200.
    int status = r.status > 0 ? r.status : 200;
    Params params;
    params.Str("requestId", p->id).Int("responseCode", status).Raw("responseHeaders", HeadersJson(r.headers));
    if (!body.empty()) params.Str("body", Base64(body));
    if (!r.status_text.empty()) params.Str("responsePhrase", r.status_text);
    int64_t length = static_cast<int64_t>(body.size());
    auto self = shared_from_this();
    // The client hears of completion only after Chromium has replied: a null result means the
    // answer was refused and is reported as UR_FAILED. The length is that of the raw body, not of
    // its base64 form.
    Send("Fetch.fulfillRequest", params.Done(), [self, p, length](void* result, std::string_view error) {
      if (!result) core::LogDebug("WebBrowser - request %s not fulfilled: %s", p->id.c_str(), std::string(error).c_str());
      self->Post([self, p, length, ok = result != nullptr] {
        self->Complete(p, ok ? UR_SUCCESS : UR_FAILED, length);
      });
    });
  }

  void Fail(const std::shared_ptr<Pending>& p, const std::string& reason, cef_urlrequest_status_t status) {
    if (p->state == Pending::kDone) return;  // answered, or given up by the page
    p->state = Pending::kDone;
    Send("Fetch.failRequest", Params().Str("requestId", p->id).Str("errorReason", reason).Done());
    // Completes at once, without waiting for Chromium's reply to the failure.
    Complete(p, status, 0);
  }

  void Complete(const std::shared_ptr<Pending>& p, cef_urlrequest_status_t status, int64_t length) {
    {
      std::lock_guard lock(mutex);
      auto it = live.find(p->id);
      // Erases only its own entry, as the same id may by now belong to a later Pending.
      if (it != live.end() && it->second == p) live.erase(it);
    }
    if (p->resource_handler && p->resource_handler->on_resource_load_complete) {
      // The client is given a response even if the request failed before its headers were asked
      // for; that one is empty.
      Ref<cef_response_t> response = p->response ? p->response : Ref<cef_response_t>(NewResponse({}, true));
      SetResponseReadOnly(response.get(), true);
      AddRef(p->browser.get());
      AddRef(p->frame.get());
      AddRef(p->request.get());
      AddRef(response.get());
      p->resource_handler->on_resource_load_complete(p->resource_handler.get(), p->browser.get(), p->frame.get(),
                                                     p->request.get(), response.get(), status, length);
    }
    // The handler may hold callbacks that hold this request: let go of it.
    // Released outside the lock: what they hold may post work.
    Ref<cef_resource_handler_t> handler;
    Ref<cef_urlrequest_t> urlRequest;
    {
      std::lock_guard lock(mutex);
      // Swapped under the lock because OnAuthRequired reads url_request under it, possibly on
      // another thread.
      std::swap(handler, p->handler);
      std::swap(urlRequest, p->url_request);
    }
  }

  static std::string ErrorReason(int error) {
    return std::string(FailReasonOf(static_cast<cef_errorcode_t>(error)));
  }

  // ---- requests left to the network ----

  void Remember(const std::shared_ptr<Pending>& p) {
    auto c = std::make_shared<Continued>();
    c->browser = p->browser;
    c->frame = p->frame;
    c->request = p->request;
    c->resource_handler = p->resource_handler;
    std::lock_guard lock(mutex);
    // The key joins the order list only when it is new to the map, so the list names each key once
    // and eviction stays in step with the map.
    if (continued.emplace(p->id, c).second) continued_order.push_back(p->id);
    // The network's events name it by its network id, which its redirect
    // hops share: the latest hop answers to it.
    if (!p->network_id.empty()) {
      std::string key = "net:" + p->network_id;
      if (continued.insert_or_assign(key, c).second) continued_order.push_back(key);
    }
    // The oldest keys go first. A request evicted this way gets no redirect or load-end call any
    // more.
    while (continued_order.size() > kContinuedKept) {
      continued.erase(continued_order.front());
      continued_order.pop_front();
    }
  }

  std::shared_ptr<Continued> TakeContinued(const std::string& id) {
    std::lock_guard lock(mutex);
    auto it = continued.find(id);
    if (it == continued.end()) return nullptr;
    auto c = it->second;
    // Only the key asked for is removed. The same request may remain under its other key until it
    // is taken or evicted.
    continued.erase(it);
    continued_order.erase(std::remove(continued_order.begin(), continued_order.end(), id), continued_order.end());
    return c;
  }

  void OnNetworkResponse(void* params) {
    // The requestId of a Network event is what Fetch calls networkId. The prefix keeps the two
    // kinds of id apart in one map.
    std::string id = "net:" + Text(params, "requestId");
    void* response = Child(params, "response");
    std::lock_guard lock(mutex);
    auto it = continued.find(id);
    if (it == continued.end() || !response) return;
    // Both keys share one Continued, so a redirect hop that looks it up by Fetch id sees this
    // response too.
    ResponseData& r = it->second->response;
    Dictionary_GetInt32ByKey(response, "status", &r.status);
    r.status_text = Text(response, "statusText");
    r.mime_type = Text(response, "mimeType");
    r.url = Text(response, "url");
    r.headers = HeadersFromObject(Child(response, "headers"));
  }

  void OnNetworkEnd(void* params, bool failed) {
    std::string networkId = Text(params, "requestId");
    if (failed) {
      // The page gave up a request a handler is still answering.
      std::shared_ptr<Pending> gone;
      {
        std::lock_guard lock(mutex);
        for (auto it = live.begin(); it != live.end(); ++it)
          if (!networkId.empty() && it->second->network_id == networkId) {
            gone = it->second;
            live.erase(it);
            break;
          }
      }
      // Queued rather than run here, so the cancel does not cut into a handler step that is in
      // progress.
      if (gone) Post([self = shared_from_this(), gone] { self->CancelPending(gone); });
    }
    // Taking the entry makes the load end a single call per request; requests without a resource
    // handler were not remembered in the first place.
    auto c = TakeContinued("net:" + networkId);
    if (!c || !c->resource_handler || !c->resource_handler->on_resource_load_complete) return;
    int64_t length = 0;
    double encoded = 0;
    if (Dictionary_GetFloatByKey(params, "encodedDataLength", &encoded)) length = static_cast<int64_t>(encoded);
    bool canceled = false;
    Dictionary_GetBooleanByKey(params, "canceled", &canceled);
    // A successful load ignores the canceled flag, which separates a failure from a load that was
    // given up.
    cef_urlrequest_status_t status = !failed ? UR_SUCCESS : canceled ? UR_CANCELED : UR_FAILED;
    Ref<cef_response_t> response(NewResponse(c->response, true));
    AddRef(c->browser.get());
    AddRef(c->frame.get());
    AddRef(c->request.get());
    AddRef(response.get());
    c->resource_handler->on_resource_load_complete(c->resource_handler.get(), c->browser.get(), c->frame.get(),
                                                   c->request.get(), response.get(), status, length);
  }

  // ---- URL requests ----

  void ContinueForUrlRequest(const std::shared_ptr<Pending>& p);
  void OnResponseStage(const std::shared_ptr<Pending>& p, void* params);
  void ResponseArrived(const std::shared_ptr<Pending>& p, const std::string& errorReason, ResponseData r);
  void UrlRequestDone(const std::shared_ptr<Pending>& p);

  // ---- credentials ----

  void OnAuthRequired(void* params);

  void Close() {
    std::map<std::string, std::shared_ptr<Pending>> open;
    {
      std::lock_guard lock(mutex);
      // A second Close, for example from the destructor after an explicit one, finds the flag set
      // and returns.
      if (closed) return;
      closed = true;
      open.swap(live);
      continued.clear();
      continued_order.clear();
      queue.clear();
    }
    // Cancelled outside the lock, since the handlers' cancel may call back into Post; with closed
    // set, such work is dropped.
    for (auto& [id, p] : open) CancelPending(p);
  }

  void CancelPending(const std::shared_ptr<Pending>& p);
};

// A URL request over a paused request.
namespace {

class UrlRequest : public RefObject<cef_urlrequest_t, UrlRequest> {
 public:
  UrlRequest(Ref<cef_request_t> request, Ref<cef_urlrequest_client_t> client)
      : request_(std::move(request)), client_(std::move(client)) {
    // The getters copy the held reference and give the copy away, so the caller owns one and this
    // object keeps its own.
    table_.get_request = [](cef_urlrequest_t* self) { return Ref<cef_request_t>(From(self)->request_).take(); };
    table_.get_client = [](cef_urlrequest_t* self) {
      return Ref<cef_urlrequest_client_t>(From(self)->client_).take();
    };
    table_.get_request_status = [](cef_urlrequest_t* self) {
      auto* u = From(self);
      std::lock_guard lock(u->mutex_);
      return u->status_;
    };
    table_.get_request_error = [](cef_urlrequest_t* self) {
      auto* u = From(self);
      std::lock_guard lock(u->mutex_);
      return static_cast<cef_errorcode_t>(u->error_);
    };
    table_.get_response = [](cef_urlrequest_t* self) -> cef_response_t* {
      auto* u = From(self);
      std::lock_guard lock(u->mutex_);
      return Ref<cef_response_t>(u->response_).take();
    };
    table_.response_was_cached = [](cef_urlrequest_t*) { return 0; };
    table_.cancel = [](cef_urlrequest_t* self) { From(self)->Cancel(); };
  }

  void SetResponse(Ref<cef_response_t> response) {
    std::lock_guard lock(mutex_);
    response_ = std::move(response);
  }

  void Data(std::string_view bytes) {
    // Nothing is delivered after the end, so a body that arrives after a cancel is discarded. An
    // empty body makes no data call.
    if (IsDone() || bytes.empty() || !client_) return;
    if (client_->on_download_data) {
      engine::AddRef(table());
      client_->on_download_data(client_.get(), table(), bytes.data(), bytes.size());
    }
    if (client_->on_download_progress) {
      engine::AddRef(table());
      auto n = static_cast<int64_t>(bytes.size());
      // The body comes in one piece, so the current and the total size are the same.
      client_->on_download_progress(client_.get(), table(), n, n);
    }
  }

  // Ends the request once; answers false when it had ended already.
  bool Finish(cef_urlrequest_status_t status, int error) {
    {
      std::lock_guard lock(mutex_);
      if (done_) return false;
      done_ = true;
      status_ = status;
      error_ = error;
      // Gives get_response something to return, carrying the error, when the request ended before
      // an answer came.
      if (!response_) {
        ResponseData r;
        r.error = error;
        response_ = Ref<cef_response_t>(NewResponse(std::move(r), true));
      }
    }
    // Called after the lock is released, because the client is likely to ask for the status or
    // response, and those getters lock the same mutex.
    if (client_ && client_->on_request_complete) {
      engine::AddRef(table());
      client_->on_request_complete(client_.get(), table());
    }
    return true;
  }

  bool IsDone() {
    std::lock_guard lock(mutex_);
    return done_;
  }

  void Cancel();

  // Weak, because the Pending holds this object: strong pointers would form a cycle, and a client
  // keeping the request would keep the router alive.
  std::weak_ptr<FetchRouter::Impl> router;
  std::weak_ptr<Pending> pending;

  const Ref<cef_request_t>& request() const { return request_; }
  bool stop_on_redirect() {
    return request_ && (ReadRequest(request_.get()).flags & UR_FLAG_STOP_ON_REDIRECT) != 0;
  }

 private:
  friend class RefObject<cef_urlrequest_t, UrlRequest>;
  ~UrlRequest() = default;

  Ref<cef_request_t> request_;
  Ref<cef_urlrequest_client_t> client_;
  std::mutex mutex_;
  bool done_ = false;
  cef_urlrequest_status_t status_ = UR_IO_PENDING;
  int error_ = 0;
  Ref<cef_response_t> response_;
};

// The cast is valid because the router stores only objects made by CreateFrameUrlRequest in
// url_request.
UrlRequest* AsUrlRequest(const Ref<cef_urlrequest_t>& u) { return u ? UrlRequest::From(u.get()) : nullptr; }

}  // namespace

void UrlRequest::Cancel() {
  // Pinned before Finish, which calls the client; the client may let go of whatever kept them
  // alive.
  auto self = router.lock();
  auto p = pending.lock();
  if (!Finish(UR_CANCELED, ERR_ABORTED)) return;
  if (self && p) self->Post([self, p] { self->UrlRequestDone(p); });
}

void FetchRouter::Impl::ContinueForUrlRequest(const std::shared_ptr<Pending>& p) {
  UrlRequest* u = AsUrlRequest(p->url_request);
  // Takes the URL request's own request, not the one the page made, so the client's URL, method,
  // headers and body are what goes out.
  RequestData data = ReadRequest(u->request().get());
  if (!u->stop_on_redirect())
    core::LogDebug("WebBrowser - URL request %s follows no redirect: its first answer is its response", data.url.c_str());
  Params params;
  params.Str("requestId", p->id);
  if (!data.url.empty() && data.url != p->original.url) params.Str("url", data.url);
  if (!data.method.empty() && data.method != p->original.method) params.Str("method", data.method);
  if (data.headers != p->original.headers) params.Raw("headers", HeadersJson(data.headers));
  if (data.has_post && data.post_elements != p->original.post_elements)
    params.Str("postData", Base64(JoinPost(data.post_elements)));
  // Makes Chromium pause this request again once its response is there. OnEvent recognises that
  // second pause and brings it to OnResponseStage.
  params.Bool("interceptResponse", true);
  Send("Fetch.continueRequest", params.Done());
}

void FetchRouter::Impl::OnResponseStage(const std::shared_ptr<Pending>& p, void* params) {
  // The params are the caller's: read them now, act in turn.
  std::string errorReason = Text(params, "responseErrorReason");
  ResponseData r;
  Dictionary_GetInt32ByKey(params, "responseStatusCode", &r.status);
  r.status_text = Text(params, "responseStatusText");
  r.headers = HeadersFromEntries(Child(params, "responseHeaders"));
  Post([self = shared_from_this(), p, errorReason, r = std::move(r)]() mutable {
    self->ResponseArrived(p, errorReason, std::move(r));
  });
}

void FetchRouter::Impl::ResponseArrived(const std::shared_ptr<Pending>& p, const std::string& errorReason,
                                        ResponseData r) {
  UrlRequest* u = AsUrlRequest(p->url_request);
  if (!u || u->IsDone()) {
    // Cancelled meanwhile: the handler (if any) still answers.
    if (!p->handler) Send("Fetch.continueRequest", Params().Str("requestId", p->id).Done());
    return;
  }
  if (!errorReason.empty()) {
    // DevTools names the error in words; only Aborted keeps its own code, and the rest become
    // ERR_FAILED.
    u->Finish(UR_FAILED, errorReason == "Aborted" ? ERR_ABORTED : ERR_FAILED);
    return UrlRequestDone(p);
  }
  if (const std::string* type = FindHeader(r.headers, "Content-Type")) SplitContentType(*type, r.mime_type, r.charset);
  RequestData sent = ReadRequest(u->request().get());
  r.url = sent.url;
  // The Location header is required too, so a 304 without one is an ordinary answer.
  bool redirect = r.status >= 300 && r.status <= 399 && FindHeader(r.headers, "Location");
  u->SetResponse(Ref<cef_response_t>(NewResponse(std::move(r), true)));
  // A redirect's body cannot be fetched at this stage and HEAD has none, so the client gets its
  // completion without a body request.
  if (redirect || sent.method == "HEAD") {
    u->Finish(UR_SUCCESS, 0);
    return UrlRequestDone(p);
  }
  auto self = shared_from_this();
  // Complete or CancelPending may clear the Pending's reference before the body arrives; this one
  // keeps the URL request alive for the reply.
  Ref<cef_urlrequest_t> keep = p->url_request;
  Send("Fetch.getResponseBody", Params().Str("requestId", p->id).Done(),
       [self, p, keep](void* result, std::string_view error) {
         std::string body;
         if (result) {
           body = Text(result, "body");
           bool encoded = false;
           Dictionary_GetBooleanByKey(result, "base64Encoded", &encoded);
           // Chromium sends text bodies as they are and binary ones as base64, and the flag tells
           // which.
           if (encoded) body = FromBase64(body);
         } else {
           core::LogDebug("WebBrowser - no body for request %s: %s", p->id.c_str(), std::string(error).c_str());
         }
         self->Post([self, p, keep, body = std::move(body)] {
           UrlRequest* u = AsUrlRequest(keep);
           // Data comes before Finish, since Data ignores a request that has ended.
           u->Data(body);
           u->Finish(UR_SUCCESS, 0);
           self->UrlRequestDone(p);
         });
       });
}

// The URL request has ended: without a handler the paused response goes on
// as it is (or fails with it); with one, the handler's answer fulfils it.
void FetchRouter::Impl::UrlRequestDone(const std::shared_ptr<Pending>& p) {
  // With a handler, the page's answer is still to come from its Fulfill, so the paused response is
  // left alone here.
  if (p->handler || p->state == Pending::kDone) return;
  UrlRequest* u = AsUrlRequest(p->url_request);
  cef_urlrequest_status_t status = u ? static_cast<cef_urlrequest_status_t>(u->table()->get_request_status(u->table()))
                                     : UR_FAILED;
  if (status == UR_SUCCESS) {
    p->state = Pending::kDone;
    Send("Fetch.continueRequest", Params().Str("requestId", p->id).Done());
    return Complete(p, UR_SUCCESS, 0);
  }
  Fail(p, status == UR_CANCELED ? "Aborted" : "Failed", status);
}

void FetchRouter::Impl::CancelPending(const std::shared_ptr<Pending>& p) {
  if (p->state == Pending::kDone) return;
  // Chromium gets no command from here: either the page gave the request up, or the router is
  // closed and could not send one.
  if (p->handler && p->handler->cancel) p->handler->cancel(p->handler.get());
  if (UrlRequest* u = AsUrlRequest(p->url_request)) u->Finish(UR_CANCELED, ERR_ABORTED);
  p->state = Pending::kDone;
  // Releasing both breaks the chain in which a handler holds a callback and the callback holds
  // this Pending.
  p->handler.reset();
  p->url_request.reset();
}

void FetchRouter::Impl::OnAuthRequired(void* params) {
  std::string id = Text(params, "requestId");
  void* challenge = Child(params, "authChallenge");
  bool proxy = Text(challenge, "source") == "Proxy";
  std::string origin = Text(challenge, "origin");
  std::string scheme = Text(challenge, "scheme");
  std::string realm = Text(challenge, "realm");
  std::string host = origin;
  int port = 0;
  if (size_t at = host.find("://"); at != std::string::npos) {
    std::string protocol = Lower(host.substr(0, at));
    host = host.substr(at + 3);
    // The scheme only gives the default port. An explicit one replaces it below, so an https
    // origin that ends in :8443 yields 8443 and one without a port 443.
    port = protocol == "https" ? 443 : 80;
  }
  host = host.substr(0, host.find('/'));
  // A closing bracket after the last colon means that the colon belongs to an IPv6 host, not to a
  // port.
  if (size_t colon = host.rfind(':'); colon != std::string::npos && host.find(']', colon) == std::string::npos) {
    port = std::atoi(host.c_str() + colon + 1);
    host.resize(colon);
  }

  auto self = shared_from_this();
  // Captures the id rather than the Pending, because a challenge may also come for a request that
  // was left to the network and has no live entry.
  auto* callback = new AuthCallback([self, id](bool provide, const std::string& user, const std::string& password) {
    Params answer;
    answer.Str("response", provide ? "ProvideCredentials" : "CancelAuth");
    if (provide) answer.Str("username", user).Str("password", password);
    self->Send("Fetch.continueWithAuth",
               Params().Str("requestId", id).Raw("authChallengeResponse", answer.Done()).Done());
  });
  cef_string_t hostText{}, realmText{}, schemeText{}, originText{};
  SetCefString(&hostText, host);
  SetCefString(&realmText, realm);
  SetCefString(&schemeText, scheme);
  SetCefString(&originText, origin);
  int handled = 0;

  std::shared_ptr<Pending> p;
  {
    std::lock_guard lock(mutex);
    if (auto it = live.find(id); it != live.end()) p = it->second;
  }
  Ref<cef_urlrequest_t> bound;
  if (p) {
    // Copied under the lock that Complete swaps it under, so the URL request cannot vanish while
    // its client is being asked.
    std::lock_guard lock(mutex);
    bound = p->url_request;
  }
  UrlRequest* u = AsUrlRequest(bound);
  Ref<cef_urlrequest_client_t> client = u ? Ref<cef_urlrequest_client_t>(u->table()->get_client(u->table()))
                                          : Ref<cef_urlrequest_client_t>();
  // The client of a bound URL request is asked first. The browser's request handler is asked only
  // when there is no such client or it has no credentials function.
  if (client && client->get_auth_credentials) {
    AddRef(callback->table());
    handled = client->get_auth_credentials(client.get(), proxy ? 1 : 0, &hostText, port, &realmText, &schemeText,
                                           callback->table());
  } else if (Ref<cef_request_handler_t> rh{session->GetRequestHandler()}; rh && rh->get_auth_credentials) {
    Ref<cef_browser_t> browser(session->GetBrowser());
    AddRef(browser.get());
    AddRef(callback->table());
    handled = rh->get_auth_credentials(rh.get(), browser.get(), &originText, proxy ? 1 : 0, &hostText, port,
                                       &realmText, &schemeText, callback->table());
  }
  for (cef_string_t* s : {&hostText, &realmText, &schemeText, &originText})
    if (s->dtor && s->str) s->dtor(s->str);
  // A zero return refuses the credentials at once. After a nonzero one the handler may answer
  // later through the reference it was given.
  if (!handled) callback->Cancel();
  callback->Release();  // unanswered and released by the handler too: cancelled
}

// ---- the public face --------------------------------------------------------

FetchRouter::FetchRouter(std::shared_ptr<FetchSession> session) : impl_(std::make_shared<Impl>(std::move(session))) {}

FetchRouter::~FetchRouter() { Close(); }

std::string FetchRouter::EnableParams() {
  // Pauses each request before it is sent, but no response: that pause is asked for per request in
  // ContinueForUrlRequest. Handling credentials here is what brings the Fetch.authRequired events.
  return R"({"patterns":[{"urlPattern":"*","requestStage":"Request"}],"handleAuthRequests":true})";
}

void FetchRouter::Enable() { impl_->Send(EnableMethod(), EnableParams()); }

bool FetchRouter::OnEvent(std::string_view method, void* params) {
  if (method == "Fetch.requestPaused") {
    // Still reported as taken, though a closed router sends no command for it.
    if (impl_->Closed()) return true;
    int status = 0;
    // Both stages arrive under one event name; an error reason or a status code is found only at
    // the response stage.
    bool responseStage = !Text(params, "responseErrorReason").empty() ||
                         Dictionary_GetInt32ByKey(params, "responseStatusCode", &status);
    if (responseStage) {
      std::string id = Text(params, "requestId");
      std::shared_ptr<Pending> p;
      {
        std::lock_guard lock(impl_->mutex);
        if (auto it = impl_->live.find(id); it != impl_->live.end()) p = it->second;
      }
      // No URL request waits for this response, for instance because its Pending has completed, so
      // it goes on to the page unchanged.
      if (!p || !p->url_request) {
        impl_->Send("Fetch.continueRequest", Params().Str("requestId", id).Done());
        return true;
      }
      impl_->OnResponseStage(p, params);
      return true;
    }
    impl_->OnRequestPaused(params);
    return true;
  }
  if (method == "Fetch.authRequired") {
    if (!impl_->Closed()) impl_->OnAuthRequired(params);
    return true;
  }
  if (method == "Network.responseReceived") {
    impl_->OnNetworkResponse(params);
    // The router has only taken note of the event, so it does not claim it.
    return false;
  }
  if (method == "Network.loadingFinished" || method == "Network.loadingFailed") {
    impl_->OnNetworkEnd(params, method == "Network.loadingFailed");
    return false;
  }
  return false;
}

void FetchRouter::Close() { impl_->Close(); }

cef_urlrequest_t* CreateFrameUrlRequest(cef_frame_t* frame, cef_request_t* request,
                                        cef_urlrequest_client_t* client) {
  // Wrapped first, so the caller's references are released on the error path as well. The frame is
  // only compared and its reference is not touched.
  Ref<cef_request_t> req(request);
  Ref<cef_urlrequest_client_t> cl(client);
  std::shared_ptr<Pending> p = t_routing;
  FetchRouter::Impl* router = t_router;
  // Works only from inside the handler calls in Factory, on their thread, with one URL request per
  // paused request. Frames are compared only when both are known.
  if (!p || !router || !req || (frame && p->frame && frame != p->frame.get()) || p->url_request) {
    core::LogError("WebBrowser - a URL request is made only over a request being routed in its frame");
    return nullptr;
  }
  auto* u = new UrlRequest(std::move(req), std::move(cl));
  u->router = router->weak_from_this();
  u->pending = p;
  // The Pending takes over the first reference, and the copy returned below is the caller's own.
  p->url_request = Ref<cef_urlrequest_t>(u->table());
  return Ref<cef_urlrequest_t>(p->url_request).take();
}

}  // namespace browser::cef::engine

// ---- process-wide tables ------------------------------------------------------

using browser::cef::engine::FactoryEntry;
using browser::cef::engine::ToUtf8;
using browser::cef::engine::Ref;

extern "C" {

int cef_register_scheme_handler_factory(const cef_string_t* scheme_name, const cef_string_t* domain_name,
                                        cef_scheme_handler_factory_t* factory) {
  // Takes the reference over at once, so a refused registration releases it too.
  Ref<cef_scheme_handler_factory_t> held(factory);
  std::string scheme = browser::cef::engine::Lower(ToUtf8(scheme_name));
  std::string domain = browser::cef::engine::Lower(ToUtf8(domain_name));
  if (scheme.empty()) return 0;
  std::lock_guard lock(browser::cef::engine::g_factories_mutex);
  auto& list = browser::cef::engine::Factories();
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const FactoryEntry& e) { return e.scheme == scheme && e.domain == domain; }),
             list.end());
  // An earlier factory for the same pair is gone by now, so a null factory simply unregisters the
  // pair.
  if (held) list.push_back(FactoryEntry{scheme, domain, std::move(held)});
  return 1;
}

int cef_clear_scheme_handler_factories(void) {
  // Outlives the lock below, so the factories are released after it. A last release runs client
  // code, which might register again and need the mutex.
  std::vector<FactoryEntry> gone;
  {
    std::lock_guard lock(browser::cef::engine::g_factories_mutex);
    gone.swap(browser::cef::engine::Factories());
  }
  return 1;
}

int cef_add_cross_origin_whitelist_entry(const cef_string_t* source_origin, const cef_string_t* target_protocol,
                                         const cef_string_t* target_domain, int allow_target_subdomains) {
  // This text is also the key for removal, which must build it in exactly the same form, including
  // the subdomain mark.
  std::string entry = ToUtf8(source_origin) + " -> " + ToUtf8(target_protocol) +
                      "://" + ToUtf8(target_domain) + (allow_target_subdomains ? " (subdomains)" : "");
  core::LogInfo("WebBrowser - cross-origin access %s is left to the response-header rules", entry.c_str());
  std::lock_guard lock(browser::cef::engine::g_whitelist_mutex);
  browser::cef::engine::Whitelist().push_back(std::move(entry));
  return 1;
}

int cef_remove_cross_origin_whitelist_entry(const cef_string_t* source_origin, const cef_string_t* target_protocol,
                                            const cef_string_t* target_domain, int allow_target_subdomains) {
  std::string entry = ToUtf8(source_origin) + " -> " + ToUtf8(target_protocol) +
                      "://" + ToUtf8(target_domain) + (allow_target_subdomains ? " (subdomains)" : "");
  std::lock_guard lock(browser::cef::engine::g_whitelist_mutex);
  auto& list = browser::cef::engine::Whitelist();
  // All four arguments must match those of the addition. One equal entry is removed per call, and
  // 0 says that there was none.
  auto it = std::find(list.begin(), list.end(), entry);
  if (it == list.end()) return 0;
  list.erase(it);
  return 1;
}

// Requests outside any page have no session to pause in: they fail safe.
cef_urlrequest_t* cef_urlrequest_create(cef_request_t* request, cef_urlrequest_client_t* client,
                                        cef_request_context_t*) {
  // Both are held only so that the references passed in are released on return.
  Ref<cef_request_t> held(request);
  Ref<cef_urlrequest_client_t> heldClient(client);
  core::LogError("WebBrowser - URL requests are made only from a page's frame (create_urlrequest)");
  return nullptr;
}

int cef_clear_cross_origin_whitelist(void) {
  std::lock_guard lock(browser::cef::engine::g_whitelist_mutex);
  browser::cef::engine::Whitelist().clear();
  return 1;
}

}  // extern "C"
