// The engine's request, response and upload-data tables.

#include "browser/cef/engine/request.h"

#include <gtest/gtest.h>

#include "browser/cef/engine/fetchrouter.h"
#include "tests/browser/cef/engine/test_handlers.h"

namespace {

using namespace engine_test;
using browser::cef::engine::NewRequest;
using browser::cef::engine::ReadRequest;
using browser::cef::engine::RequestData;

std::string Header(cef_request_t* r, const char* name) { return RequestHeader(r, name); }

// Fills a request through one set call, then reads it back through the C table, the header helpers
// and ReadRequest, which must all agree.
TEST(EngineRequest, SetAndReadBackWithHeadersFoundIgnoringCase) {
  Ref<cef_request_t> r(cef_request_create());
  cef_string_multimap_t map = cef_string_multimap_alloc();
  // The multimap keeps X-Two and x-two as separate entries, so three headers go in. That gives the
  // later lookups a duplicate name to choose from.
  for (auto [k, v] : {std::pair{"Accept", "*/*"}, {"X-Two", "a"}, {"x-two", "b"}}) {
    CefString key(k), value(v);
    cef_string_multimap_append(map, key.get(), value.get());
  }
  Ref<cef_post_data_t> post(cef_post_data_create());
  Ref<cef_post_data_element_t> element(cef_post_data_element_create());
  // The size counts the bytes of the text without its terminating zero.
  element->set_to_bytes(element.get(), 5, "hello");
  // A call takes over one reference to an object passed to it. The copied Ref supplies that
  // reference through take(), while element keeps its own; the post data is handed to set the same
  // way.
  EXPECT_EQ(post->add_element(post.get(), Ref<cef_post_data_element_t>(element).take()), 1);
  CefString url("https://a.test/x"), method("POST");
  r->set(r.get(), url.get(), method.get(), Ref<cef_post_data_t>(post).take(), map);
  // The map is freed before any header is read, so the request has to hold its own copy of the
  // entries.
  cef_string_multimap_free(map);

  EXPECT_EQ(RequestUrl(r.get()), "https://a.test/x");
  EXPECT_EQ(TakeUserFree(r->get_method(r.get())), "POST");
  EXPECT_EQ(Header(r.get(), "ACCEPT"), "*/*");
  EXPECT_EQ(Header(r.get(), "X-TWO"), "a");  // the first of its name
  // Replaces both X-Two entries, whatever their case, with a single one. The three headers become
  // two, Accept and this one, which is the size checked below.
  SetRequestHeader(r.get(), "x-Two", "c");   // overwriting keeps one
  cef_string_multimap_t back = cef_string_multimap_alloc();
  r->get_header_map(r.get(), back);
  EXPECT_EQ(cef_string_multimap_size(back), 2u);
  cef_string_multimap_free(back);

  // ReadRequest turns the tables into plain data, with one string for each post element.
  RequestData data = ReadRequest(r.get());
  ASSERT_EQ(data.post_elements.size(), 1u);
  EXPECT_EQ(data.post_elements[0], "hello");
  Ref<cef_post_data_t> got(r->get_post_data(r.get()));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->get_element_count(got.get()), 1u);

  // The referrer is also visible as an ordinary Referer header. It is already a bare origin, so
  // the origin policy has nothing to cut from it.
  CefString referrer("https://a.test/");
  r->set_referrer(r.get(), referrer.get(), REFERRER_POLICY_ORIGIN);
  EXPECT_EQ(Header(r.get(), "Referer"), "https://a.test/");
  EXPECT_EQ(r->get_referrer_policy(r.get()), REFERRER_POLICY_ORIGIN);
  Ref<cef_request_t> other(cef_request_create());
  EXPECT_NE(r->get_identifier(r.get()), other->get_identifier(other.get()));
}

// The setters return nothing, so a refused change shows only when the request is read again and
// compared with the data it was made from.
TEST(EngineRequest, AReadOnlyRequestKeepsWhatItHeld) {
  RequestData data;
  data.url = "https://a.test/";
  data.headers = {{"Accept", "*/*"}};
  data.has_post = true;
  data.post_elements = {"body"};
  // The second argument makes the request read-only; the data has to be complete by now.
  Ref<cef_request_t> r(NewRequest(data, true));
  EXPECT_EQ(r->is_read_only(r.get()), 1);
  CefString url("https://b.test/");
  r->set_url(r.get(), url.get());
  SetRequestHeader(r.get(), "Accept", "text/html");
  r->set_flags(r.get(), UR_FLAG_SKIP_CACHE);
  // The post data handed out by a read-only request refuses changes too: add_element answers 0,
  // and remove_elements, which has no result, is checked by the elements still being there at the
  // end.
  Ref<cef_post_data_t> post(r->get_post_data(r.get()));
  Ref<cef_post_data_element_t> extra(cef_post_data_element_create());
  EXPECT_EQ(post->add_element(post.get(), extra.take()), 0);
  post->remove_elements(post.get());
  RequestData now = ReadRequest(r.get());
  EXPECT_EQ(now.url, data.url);
  EXPECT_EQ(now.headers, data.headers);
  // No flags were set in data, so 0 means that UR_FLAG_SKIP_CACHE was not taken.
  EXPECT_EQ(now.flags, 0);
  EXPECT_EQ(now.post_elements, data.post_elements);
}

TEST(EngineRequest, ReferrerPoliciesByThePageNames) {
  using browser::cef::engine::ReferrerPolicyFromName;
  using browser::cef::engine::ReferrerPolicyName;
  // Each pair is checked in both directions, so a policy must give back exactly the name it was
  // found by. A new policy needs its entry in both functions.
  const std::pair<const char*, cef_referrer_policy_t> cases[] = {
      {"no-referrer-when-downgrade", REFERRER_POLICY_CLEAR_REFERRER_ON_TRANSITION_FROM_SECURE_TO_INSECURE},
      {"strict-origin-when-cross-origin", REFERRER_POLICY_REDUCE_REFERRER_GRANULARITY_ON_TRANSITION_CROSS_ORIGIN},
      {"origin-when-cross-origin", REFERRER_POLICY_ORIGIN_ONLY_ON_TRANSITION_CROSS_ORIGIN},
      {"unsafe-url", REFERRER_POLICY_NEVER_CLEAR_REFERRER},
      {"origin", REFERRER_POLICY_ORIGIN},
      {"same-origin", REFERRER_POLICY_CLEAR_REFERRER_ON_TRANSITION_CROSS_ORIGIN},
      {"strict-origin", REFERRER_POLICY_ORIGIN_CLEAR_ON_TRANSITION_FROM_SECURE_TO_INSECURE},
      {"no-referrer", REFERRER_POLICY_NO_REFERRER},
  };
  for (const auto& [name, policy] : cases) {
    EXPECT_EQ(ReferrerPolicyFromName(name), policy) << name;
    EXPECT_STREQ(ReferrerPolicyName(policy), name);
  }
  // An unknown name falls back to the default policy instead of failing.
  EXPECT_EQ(ReferrerPolicyFromName("bogus"), REFERRER_POLICY_DEFAULT);
}

TEST(EngineRequest, ResponseFieldsAndHeaders) {
  Ref<cef_response_t> r(cef_response_create());
  r->set_status(r.get(), 404);
  CefString mime("text/html"), name("Server"), value("x"), text("Not Found");
  r->set_mime_type(r.get(), mime.get());
  r->set_status_text(r.get(), text.get());
  // The last argument says whether to overwrite. With 0 the value is stored only if no header of
  // that name exists yet, in any case: "Server" is new here, but "server" below finds it and
  // leaves "x" in place.
  r->set_header_by_name(r.get(), name.get(), value.get(), 0);
  CefString lower("server"), other("y");
  r->set_header_by_name(r.get(), lower.get(), other.get(), 0);  // kept: no overwrite
  EXPECT_EQ(TakeUserFree(r->get_header_by_name(r.get(), lower.get())), "x");
  // Overwriting through the lower-case name changes what "Server" reads, so both spellings reach
  // the same header.
  r->set_header_by_name(r.get(), lower.get(), other.get(), 1);
  EXPECT_EQ(TakeUserFree(r->get_header_by_name(r.get(), name.get())), "y");
  EXPECT_EQ(r->get_status(r.get()), 404);
  EXPECT_EQ(TakeUserFree(r->get_mime_type(r.get())), "text/html");
  EXPECT_EQ(TakeUserFree(r->get_status_text(r.get())), "Not Found");
  // The error is a field of its own, set and read apart from the HTTP status.
  r->set_error(r.get(), ERR_ABORTED);
  EXPECT_EQ(r->get_error(r.get()), ERR_ABORTED);
}

TEST(EngineRequest, CrossOriginEntriesAreRecordedAndLogged) {
  using browser::cef::engine::CrossOriginWhitelist;
  // The list outlives a single test, so it is emptied first; an entry left from elsewhere would
  // break the size of 1 and the look at index 0.
  cef_clear_cross_origin_whitelist();
  CefString source("https://abc.skin"), scheme("https"), domain("example.com");
  EXPECT_EQ(cef_add_cross_origin_whitelist_entry(source.get(), scheme.get(), domain.get(), 1), 1);
  ASSERT_EQ(CrossOriginWhitelist().size(), 1u);
  // An entry is kept as readable text: source, then scheme and domain joined as a URL. The final 1
  // of the call, which admits subdomains, adds the ending in brackets.
  EXPECT_EQ(CrossOriginWhitelist()[0], "https://abc.skin -> https://example.com (subdomains)");
  // Removal is given the same four values as the addition, and 1 reports that the entry was found.
  EXPECT_EQ(cef_remove_cross_origin_whitelist_entry(source.get(), scheme.get(), domain.get(), 1), 1);
  EXPECT_TRUE(CrossOriginWhitelist().empty());
}

}  // namespace
