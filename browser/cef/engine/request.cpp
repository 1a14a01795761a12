/*
 * Implements the CEF request, response and upload-data objects as reference-counted function
 * tables, together with the header and referrer helpers they share. A plain RequestData or
 * ResponseData goes in through NewRequest or NewResponse, is read and edited through the table
 * under the object's own mutex, and comes out again as a copy through ReadRequest or ReadResponse.
 * Setters quietly do nothing while an object is read-only. An object starts with one reference,
 * which belongs to whoever receives the new table pointer.
 */
#include "browser/cef/engine/request.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "browser/cef/engine/refobject.h"
#include "core/strw.h"

namespace browser::cef::engine {

// The length is passed along, so text need not end in a null character.
void SetCefString(cef_string_t* target, std::string_view text) {
  if (target) cef_string_from_utf8(text.data(), text.size(), target);
}

// Folds only A to Z, by adding 32 ('R' 82 becomes 'r' 114), so the result does not depend on the
// locale and bytes above 127 must match exactly.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The pointer leads into headers itself and holds only until that list is changed. Null means
// there is no such header, which differs from a header with an empty value.
const std::string* FindHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (EqualsIgnoringCase(key, name)) return &value;
  return nullptr;
}

// An empty value with overwrite removes the header. For [A:1, B:2, a:3], setting "a" to 9 with
// overwrite gives [A:9, B:2], with the first entry's spelling kept; setting it to an empty value
// gives [B:2]; without overwrite the list stays as it is.
void SetHeader(HeaderList& headers, std::string_view name, std::string_view value, bool overwrite) {
  auto same = [&](const auto& entry) { return EqualsIgnoringCase(entry.first, name); };
  auto it = std::find_if(headers.begin(), headers.end(), same);
  if (it != headers.end()) {
    if (!overwrite) return;
    // The first keeps its place; later ones of the same name go.
    it->second = std::string(value);
    // Erasing only behind the first match leaves the iterator to it valid, which the removal below
    // relies on.
    headers.erase(std::remove_if(std::next(it), headers.end(), same), headers.end());
    if (value.empty()) headers.erase(it);
    return;
  }
  if (!value.empty()) headers.emplace_back(std::string(name), std::string(value));
}

namespace {

struct PolicyName {
  cef_referrer_policy_t policy;
  const char* name;
};
// Searched in both directions. The first row also serves as the fallback of ReferrerPolicyName, so
// its position matters.
constexpr PolicyName kPolicies[] = {
    {REFERRER_POLICY_CLEAR_REFERRER_ON_TRANSITION_FROM_SECURE_TO_INSECURE, "no-referrer-when-downgrade"},
    {REFERRER_POLICY_REDUCE_REFERRER_GRANULARITY_ON_TRANSITION_CROSS_ORIGIN, "strict-origin-when-cross-origin"},
    {REFERRER_POLICY_ORIGIN_ONLY_ON_TRANSITION_CROSS_ORIGIN, "origin-when-cross-origin"},
    {REFERRER_POLICY_NEVER_CLEAR_REFERRER, "unsafe-url"},
    {REFERRER_POLICY_ORIGIN, "origin"},
    {REFERRER_POLICY_CLEAR_REFERRER_ON_TRANSITION_CROSS_ORIGIN, "same-origin"},
    {REFERRER_POLICY_ORIGIN_CLEAR_ON_TRANSITION_FROM_SECURE_TO_INSECURE, "strict-origin"},
    {REFERRER_POLICY_NO_REFERRER, "no-referrer"},
};

}  // namespace

// The match is exact, case included, unlike that of header names.
cef_referrer_policy_t ReferrerPolicyFromName(std::string_view name) {
  for (const auto& p : kPolicies)
    if (name == p.name) return p.policy;
  return REFERRER_POLICY_DEFAULT;
}

// Never returns null: a policy without a row, which may include the default, gives the first row's
// name.
const char* ReferrerPolicyName(cef_referrer_policy_t policy) {
  for (const auto& p : kPolicies)
    if (policy == p.policy) return p.name;
  return kPolicies[0].name;
}

}  // namespace browser::cef::engine

namespace browser::cef::engine {

// Makes one pair for each map entry by index, so repeated names stay separate entries.
HeaderList ReadMultimap(cef_string_multimap_t map) {
  HeaderList headers;
  size_t n = cef_string_multimap_size(map);
  for (size_t i = 0; i < n; ++i) {
    CefString key, value;
    cef_string_multimap_key(map, i, key.out());
    cef_string_multimap_value(map, i, value.out());
    headers.emplace_back(ToUtf8(key.get()), ToUtf8(value.get()));
  }
  return headers;
}

// Appends only; whatever the map already holds stays in it.
void FillMultimap(cef_string_multimap_t map, const HeaderList& headers) {
  if (!map) return;
  for (const auto& [name, value] : headers) {
    CefString key(name), text(value);
    cef_string_multimap_append(map, key.get(), text.get());
  }
}

// ---- upload data ----------------------------------------------------------

namespace {

// Fields are guarded by one mutex per object: handlers may read a request
// on one engine thread while the router reads it on another.
class PostDataElement : public RefObject<cef_post_data_element_t, PostDataElement> {
 public:
  // Lambdas without captures convert to the plain function pointers of the table, and each finds
  // its object again from self. The type, bytes and file fields change together under the lock: a
  // setter clears what does not belong to the new type.
  PostDataElement() {
    table_.is_read_only = [](cef_post_data_element_t* self) { return From(self)->read_only ? 1 : 0; };
    table_.set_to_empty = [](cef_post_data_element_t* self) {
      auto* e = From(self);
      std::lock_guard lock(e->mutex);
      if (e->read_only) return;
      e->type = PDE_TYPE_EMPTY;
      e->bytes.clear();
      e->file.clear();
    };
    table_.set_to_file = [](cef_post_data_element_t* self, const cef_string_t* name) {
      auto* e = From(self);
      std::lock_guard lock(e->mutex);
      if (e->read_only) return;
      e->type = PDE_TYPE_FILE;
      e->bytes.clear();
      e->file = ToUtf8(name);
    };
    table_.set_to_bytes = [](cef_post_data_element_t* self, size_t size, const void* bytes) {
      auto* e = From(self);
      std::lock_guard lock(e->mutex);
      if (e->read_only) return;
      e->type = PDE_TYPE_BYTES;
      e->file.clear();
      // A null pointer gives an empty bytes element whatever size says.
      e->bytes.assign(static_cast<const char*>(bytes), bytes ? size : 0);
    };
    table_.get_type = [](cef_post_data_element_t* self) {
      auto* e = From(self);
      std::lock_guard lock(e->mutex);
      return e->type;
    };
    table_.get_file = [](cef_post_data_element_t* self) {
      auto* e = From(self);
      std::lock_guard lock(e->mutex);
      // Gives null rather than an empty string when the element has no file.
      return e->file.empty() ? nullptr : UserFree(e->file);
    };
    table_.get_bytes_count = [](cef_post_data_element_t* self) {
      auto* e = From(self);
      std::lock_guard lock(e->mutex);
      return e->bytes.size();
    };
    table_.get_bytes = [](cef_post_data_element_t* self, size_t size, void* bytes) -> size_t {
      auto* e = From(self);
      std::lock_guard lock(e->mutex);
      // Copies no more than either side holds: with 10 bytes stored and room for 4, it copies 4
      // and returns 4. A null buffer gets no copy, but the same count is returned.
      size_t n = std::min(size, e->bytes.size());
      if (bytes && n) std::memcpy(bytes, e->bytes.data(), n);
      return n;
    };
  }

  std::mutex mutex;
  bool read_only = false;
  cef_postdataelement_type_t type = PDE_TYPE_EMPTY;
  std::string bytes;
  std::string file;
};

// An upload body as an ordered list of elements, holding a reference to each. Its read_only guards
// the list alone, as each element has a flag of its own; excluded marks a body that exists but
// whose bytes were not handed over.
class PostData : public RefObject<cef_post_data_t, PostData> {
 public:
  PostData() {
    table_.is_read_only = [](cef_post_data_t* self) { return From(self)->read_only ? 1 : 0; };
    table_.has_excluded_elements = [](cef_post_data_t* self) { return From(self)->excluded ? 1 : 0; };
    table_.get_element_count = [](cef_post_data_t* self) {
      auto* p = From(self);
      std::lock_guard lock(p->mutex);
      return p->elements.size();
    };
    table_.get_elements = [](cef_post_data_t* self, size_t* count, cef_post_data_element_t** out) {
      auto* p = From(self);
      std::lock_guard lock(p->mutex);
      if (!count) return;
      // On entry *count is the room in out, on return the number written: 3 elements with room for
      // 2 give 2. A null out gives 0.
      size_t n = out ? std::min(*count, p->elements.size()) : 0;
      // Each pointer handed out carries a reference of its own, which the caller must release; the
      // list keeps its own.
      for (size_t i = 0; i < n; ++i) out[i] = Ref<cef_post_data_element_t>(p->elements[i]).take();
      *count = n;
    };
    table_.remove_element = [](cef_post_data_t* self, cef_post_data_element_t* element) {
      auto* p = From(self);
      std::lock_guard lock(p->mutex);
      int removed = 0;
      if (!p->read_only) {
        // Elements are matched by address, so another element with the same bytes does not count.
        auto it = std::find_if(p->elements.begin(), p->elements.end(),
                               [&](const auto& r) { return r.get() == element; });
        if (it != p->elements.end()) {
          p->elements.erase(it);
          removed = 1;
        }
      }
      // The caller's reference came with the argument and is dropped whether or not anything was
      // removed. Doing it last keeps the element alive while the list gives up its own reference.
      ReleaseRef(element);
      return removed;
    };
    table_.add_element = [](cef_post_data_t* self, cef_post_data_element_t* element) {
      auto* p = From(self);
      std::lock_guard lock(p->mutex);
      if (p->read_only || !element) {
        // A refused element must still be released, since the caller has given its reference away.
        // ReleaseRef ignores null.
        ReleaseRef(element);
        return 0;
      }
      p->elements.emplace_back(element);  // takes the reference that came with it
      return 1;
    };
    table_.remove_elements = [](cef_post_data_t* self) {
      auto* p = From(self);
      std::lock_guard lock(p->mutex);
      if (!p->read_only) p->elements.clear();
    };
  }

  // Returns the contents of the bytes elements in list order; file and empty elements are left
  // out, so the result can be shorter than the list.
  std::vector<std::string> Bytes() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : elements) {
      auto* element = PostDataElement::From(e.get());
      // The order of locks is list first, then element. Code that took them the other way round
      // could deadlock with this.
      std::lock_guard inner(element->mutex);
      if (element->type == PDE_TYPE_BYTES) out.push_back(element->bytes);
    }
    return out;
  }

  std::mutex mutex;
  bool read_only = false;
  bool excluded = false;
  std::vector<Ref<cef_post_data_element_t>> elements;
};

// ---- requests -------------------------------------------------------------

class Request : public RefObject<cef_request_t, Request> {
 public:
  // Simple getters go through Locked and simple setters through Edit; the setters that take over a
  // body lock by hand. The referrer field and the Referer header hold the same value, so each
  // setter that changes one brings the other into line.
  Request() {
    table_.is_read_only = [](cef_request_t* self) { return Locked(self)->read_only ? 1 : 0; };
    // The temporary view lasts until the end of the full expression, so the string is copied for
    // the caller before the mutex is released.
    table_.get_url = [](cef_request_t* self) { return UserFree(Locked(self)->data.url); };
    table_.set_url = [](cef_request_t* self, const cef_string_t* url) {
      Edit(self, [&](RequestData& d) { d.url = ToUtf8(url); });
    };
    table_.get_method = [](cef_request_t* self) { return UserFree(Locked(self)->data.method); };
    table_.set_method = [](cef_request_t* self, const cef_string_t* method) {
      Edit(self, [&](RequestData& d) { d.method = ToUtf8(method); });
    };
    table_.set_referrer = [](cef_request_t* self, const cef_string_t* url, cef_referrer_policy_t policy) {
      Edit(self, [&](RequestData& d) {
        d.referrer = ToUtf8(url);
        d.referrer_policy = policy;
        // An empty referrer removes the header, as SetHeader treats an empty value with overwrite
        // as removal.
        SetHeader(d.headers, "Referer", d.referrer, true);
      });
    };
    table_.get_referrer_url = [](cef_request_t* self) {
      auto l = Locked(self);
      return l->data.referrer.empty() ? nullptr : UserFree(l->data.referrer);
    };
    table_.get_referrer_policy = [](cef_request_t* self) { return Locked(self)->data.referrer_policy; };
    table_.get_post_data = [](cef_request_t* self) -> cef_post_data_t* {
      auto l = Locked(self);
      // The caller gets an extra reference, so the body outlives a later set_post_data by someone
      // else.
      return l->post ? Ref<cef_post_data_t>(l->post).take() : nullptr;
    };
    table_.set_post_data = [](cef_request_t* self, cef_post_data_t* post) {
      Ref<cef_post_data_t> held(post);  // the reference handed with it
      auto* r = From(self);
      std::lock_guard lock(r->mutex);
      // Returning here still drops the caller's reference, because held already owns it.
      if (r->read_only) return;
      r->post = held;
      r->data.has_post = post != nullptr;
    };
    table_.get_header_map = [](cef_request_t* self, cef_string_multimap_t map) {
      FillMultimap(map, Locked(self)->data.headers);
    };
    table_.set_header_map = [](cef_request_t* self, cef_string_multimap_t map) {
      // Converted before Edit takes the lock, which keeps the locked part short.
      HeaderList headers = ReadMultimap(map);
      Edit(self, [&](RequestData& d) {
        d.headers = headers;
        const std::string* ref = FindHeader(d.headers, "Referer");
        // A new map without a Referer also clears the referrer; the policy is left alone.
        d.referrer = ref ? *ref : std::string();
      });
    };
    table_.get_header_by_name = [](cef_request_t* self, const cef_string_t* name) -> cef_string_userfree_t {
      auto l = Locked(self);
      const std::string* value = FindHeader(l->data.headers, ToUtf8(name));
      return value ? UserFree(*value) : nullptr;
    };
    table_.set_header_by_name = [](cef_request_t* self, const cef_string_t* name, const cef_string_t* value,
                                   int overwrite) {
      std::string n = ToUtf8(name);
      Edit(self, [&](RequestData& d) {
        SetHeader(d.headers, n, ToUtf8(value), overwrite != 0);
        if (EqualsIgnoringCase(n, "Referer")) {
          // Read back from the list instead of taken from value, because SetHeader may have kept
          // the old header. With "a" present, setting "b" without overwrite leaves both the header
          // and the referrer at "a".
          const std::string* ref = FindHeader(d.headers, "Referer");
          d.referrer = ref ? *ref : std::string();
        }
      });
    };
    // Replaces address, method, body and headers under one lock, so that a reader on another
    // thread never sees half of the change. Flags, first party and referrer policy keep their
    // values.
    table_.set = [](cef_request_t* self, const cef_string_t* url, const cef_string_t* method,
                    cef_post_data_t* post, cef_string_multimap_t map) {
      Ref<cef_post_data_t> held(post);
      HeaderList headers = ReadMultimap(map);
      auto* r = From(self);
      std::lock_guard lock(r->mutex);
      if (r->read_only) return;
      r->data.url = ToUtf8(url);
      r->data.method = ToUtf8(method);
      r->post = held;
      r->data.has_post = post != nullptr;
      r->data.headers = headers;
      const std::string* ref = FindHeader(r->data.headers, "Referer");
      r->data.referrer = ref ? *ref : std::string();
    };
    table_.get_flags = [](cef_request_t* self) { return Locked(self)->data.flags; };
    table_.set_flags = [](cef_request_t* self, int flags) { Edit(self, [&](RequestData& d) { d.flags = flags; }); };
    table_.get_first_party_for_cookies = [](cef_request_t* self) -> cef_string_userfree_t {
      auto l = Locked(self);
      return l->data.first_party.empty() ? nullptr : UserFree(l->data.first_party);
    };
    table_.set_first_party_for_cookies = [](cef_request_t* self, const cef_string_t* url) {
      Edit(self, [&](RequestData& d) { d.first_party = ToUtf8(url); });
    };
    table_.get_resource_type = [](cef_request_t* self) { return Locked(self)->data.resource_type; };
    table_.get_transition_type = [](cef_request_t*) { return TT_LINK; };
    table_.get_identifier = [](cef_request_t* self) { return From(self)->identifier; };
    // One counter serves all requests and starts at 1, so a fresh request does not get 0. The
    // identifier is written only here, before the object is handed out, which is why its getter
    // needs no lock.
    static std::atomic<uint64_t> next{1};
    identifier = next.fetch_add(1);
  }

  // A locked view of the request for the duration of one table call.
  struct View {
    // A unique_lock because it has to move out of Locked with the view. The mutex is not
    // recursive, so nothing may call the same request's table while a view is alive.
    std::unique_lock<std::mutex> lock;
    Request* r;
    Request* operator->() const { return r; }
  };
  static View Locked(cef_request_t* self) {
    Request* r = From(self);
    return View{std::unique_lock(r->mutex), r};
  }
  // Runs change with the mutex held and skips it without notice when the request is read-only. The
  // change must not call back into this request's table, which would lock the same mutex twice.
  template <class F>
  static void Edit(cef_request_t* self, F&& change) {
    Request* r = From(self);
    std::lock_guard lock(r->mutex);
    if (!r->read_only) change(r->data);
  }

  std::mutex mutex;
  bool read_only = false;
  RequestData data;
  // The live body. The post_elements and post_excluded values in data date from creation and are
  // not updated by the table, so ReadRequest derives them from here.
  Ref<cef_post_data_t> post;
  uint64_t identifier = 0;
};

// ---- responses ------------------------------------------------------------

class Response : public RefObject<cef_response_t, Response> {
 public:
  // Every table entry goes through Get or Edit, so locking and the read-only check each live in
  // one place. An empty MIME type, charset or address is reported as null.
  Response() {
    table_.is_read_only = [](cef_response_t* self) { return Get(self, [](auto& r) { return r.read_only ? 1 : 0; }); };
    table_.get_error = [](cef_response_t* self) {
      return Get(self, [](auto& r) { return static_cast<cef_errorcode_t>(r.data.error); });
    };
    table_.set_error = [](cef_response_t* self, cef_errorcode_t error) {
      Edit(self, [&](ResponseData& d) { d.error = error; });
    };
    table_.get_status = [](cef_response_t* self) { return Get(self, [](auto& r) { return r.data.status; }); };
    table_.set_status = [](cef_response_t* self, int status) {
      Edit(self, [&](ResponseData& d) { d.status = status; });
    };
    table_.get_status_text = [](cef_response_t* self) {
      return Get(self, [](auto& r) { return UserFree(r.data.status_text); });
    };
    table_.set_status_text = [](cef_response_t* self, const cef_string_t* text) {
      Edit(self, [&](ResponseData& d) { d.status_text = ToUtf8(text); });
    };
    table_.get_mime_type = [](cef_response_t* self) -> cef_string_userfree_t {
      return Get(self, [](auto& r) { return r.data.mime_type.empty() ? nullptr : UserFree(r.data.mime_type); });
    };
    table_.set_mime_type = [](cef_response_t* self, const cef_string_t* mime) {
      Edit(self, [&](ResponseData& d) { d.mime_type = ToUtf8(mime); });
    };
    table_.get_charset = [](cef_response_t* self) -> cef_string_userfree_t {
      return Get(self, [](auto& r) { return r.data.charset.empty() ? nullptr : UserFree(r.data.charset); });
    };
    table_.set_charset = [](cef_response_t* self, const cef_string_t* charset) {
      Edit(self, [&](ResponseData& d) { d.charset = ToUtf8(charset); });
    };
    table_.get_header_by_name = [](cef_response_t* self, const cef_string_t* name) -> cef_string_userfree_t {
      std::string n = ToUtf8(name);
      return Get(self, [&](auto& r) -> cef_string_userfree_t {
        const std::string* value = FindHeader(r.data.headers, n);
        return value ? UserFree(*value) : nullptr;
      });
    };
    table_.set_header_by_name = [](cef_response_t* self, const cef_string_t* name, const cef_string_t* value,
                                   int overwrite) {
      std::string n = ToUtf8(name), v = ToUtf8(value);
      Edit(self, [&](ResponseData& d) { SetHeader(d.headers, n, v, overwrite != 0); });
    };
    table_.get_header_map = [](cef_response_t* self, cef_string_multimap_t map) {
      Get(self, [&](auto& r) {
        FillMultimap(map, r.data.headers);
        return 0;
      });
    };
    table_.set_header_map = [](cef_response_t* self, cef_string_multimap_t map) {
      HeaderList headers = ReadMultimap(map);
      Edit(self, [&](ResponseData& d) { d.headers = headers; });
    };
    table_.get_url = [](cef_response_t* self) -> cef_string_userfree_t {
      return Get(self, [](auto& r) { return r.data.url.empty() ? nullptr : UserFree(r.data.url); });
    };
    table_.set_url = [](cef_response_t* self, const cef_string_t* url) {
      Edit(self, [&](ResponseData& d) { d.url = ToUtf8(url); });
    };
  }

  // The mutex is released on return, so read must hand back a value of its own, not a reference
  // into the response.
  template <class F>
  static auto Get(cef_response_t* self, F&& read) -> decltype(read(std::declval<Response&>())) {
    Response* r = From(self);
    std::lock_guard lock(r->mutex);
    return read(*r);
  }
  template <class F>
  static void Edit(cef_response_t* self, F&& change) {
    Response* r = From(self);
    std::lock_guard lock(r->mutex);
    if (!r->read_only) change(r->data);
  }

  std::mutex mutex;
  bool read_only = false;
  ResponseData data;
};

}  // namespace

// Builds the whole tree of request, body and elements from plain values. A body with no elements
// still gets a PostData, so handlers can tell a body whose bytes did not come from no body at all.
cef_request_t* NewRequest(RequestData data, bool readOnly) {
  // Fields are set directly and without locks below, since no other thread can know these objects
  // yet.
  auto* request = new Request;
  if (data.has_post) {
    auto* post = new PostData;
    post->excluded = data.post_excluded;
    for (const auto& bytes : data.post_elements) {
      auto* element = new PostDataElement;
      element->type = PDE_TYPE_BYTES;
      element->bytes = bytes;
      element->read_only = readOnly;
      // The list takes over the element's initial reference, so there is nothing to release here;
      // the same holds for the body and the request below.
      post->elements.emplace_back(element->table());
    }
    post->read_only = readOnly;
    request->post = Ref<cef_post_data_t>(post->table());
  }
  // A referrer given explicitly wins over the header. This must come before data is moved, as ref
  // points into its headers.
  if (const std::string* ref = FindHeader(data.headers, "Referer"); ref && data.referrer.empty())
    data.referrer = *ref;
  request->data = std::move(data);
  request->read_only = readOnly;
  return request->table();
}

// The table must belong to a Request made here, since From is an unchecked cast.
RequestData ReadRequest(cef_request_t* table) {
  Request* request = Request::From(table);
  Ref<cef_post_data_t> post;
  RequestData data;
  {
    // Only the fields and a reference to the body are taken under the request's lock. The body is
    // read afterwards, so the two mutexes are not held together, and the reference keeps it alive
    // if a handler replaces it meanwhile.
    std::lock_guard lock(request->mutex);
    data = request->data;
    post = request->post;
  }
  // The copied elements are those from creation; a handler may have changed the body since. A body
  // made only of files ends with has_post true and no elements.
  data.post_elements.clear();
  data.has_post = static_cast<bool>(post);
  data.post_excluded = false;
  if (post) {
    data.post_elements = PostData::From(post.get())->Bytes();
    data.post_excluded = PostData::From(post.get())->excluded;
  }
  return data;
}

std::string RequestInitiator(cef_request_t* table) {
  Request* request = Request::From(table);
  std::lock_guard lock(request->mutex);
  return request->data.initiator;
}

// Switches the request alone; the body and its elements keep the flags they were given when made.
void SetRequestReadOnly(cef_request_t* table, bool readOnly) {
  Request* request = Request::From(table);
  std::lock_guard lock(request->mutex);
  request->read_only = readOnly;
}

cef_response_t* NewResponse(ResponseData data, bool readOnly) {
  auto* response = new Response;
  response->data = std::move(data);
  response->read_only = readOnly;
  return response->table();
}

ResponseData ReadResponse(cef_response_t* table) {
  Response* response = Response::From(table);
  std::lock_guard lock(response->mutex);
  return response->data;
}

// While set, table setters have no effect: set_status(404) leaves the old status in place and
// reports nothing.
void SetResponseReadOnly(cef_response_t* table, bool readOnly) {
  Response* response = Response::From(table);
  std::lock_guard lock(response->mutex);
  response->read_only = readOnly;
}

}  // namespace browser::cef::engine

extern "C" {
// These are the C entry points of the CEF API. Each returns a writable object whose single
// reference the caller owns; a request starts as a GET with no body.
cef_request_t* cef_request_create(void) { return browser::cef::engine::NewRequest({}, false); }
cef_response_t* cef_response_create(void) { return browser::cef::engine::NewResponse({}, false); }
cef_post_data_t* cef_post_data_create(void) {
  return (new browser::cef::engine::PostData)->table();
}
cef_post_data_element_t* cef_post_data_element_create(void) {
  return (new browser::cef::engine::PostDataElement)->table();
}
}
