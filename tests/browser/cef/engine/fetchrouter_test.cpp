// ctest-labels: tsan
// The request routing against a scripted session: paused requests go in as
// events, and the commands the router sends come out for checking.

#include "browser/cef/engine/fetchrouter.h"

#include <gtest/gtest.h>

#include <thread>

#include "browser/cef/engine/fetch.h"
#include "core/encoding.h"
#include "tests/browser/cef/engine/test_handlers.h"

namespace {

using namespace engine_test;
using browser::cef::engine::FetchRouter;
using browser::cef::engine::FetchSession;
using browser::cef::engine::ReplyFunction;

// One recorded command together with the function that takes its result. Keeping reply lets a test
// play the browser's side later: the URL request test calls it for Fetch.getResponseBody with a
// JSON body, and the router carries on from there.
struct Sent {
  std::string method;
  std::string params;
  ReplyFunction reply;
};

// Send records and returns without calling reply, so a command stays unanswered until a test
// answers it. The mutex guards sent, since tests answer callbacks on threads of their own and the
// router sends its command from there. handler and main_origin are read without the lock, so set
// them before pausing a request.
class ScriptedSession : public FetchSession {
 public:
  void Send(const std::string& method, const std::string& params, ReplyFunction reply) override {
    std::lock_guard lock(mutex);
    sent.push_back(Sent{method, params, std::move(reply)});
  }
  cef_browser_t* GetBrowser() override { return nullptr; }
  cef_frame_t* GetFrame(const std::string&) override { return nullptr; }
  cef_request_handler_t* GetRequestHandler() override {
    // A returned table carries a reference for the caller, as in CEF's C API; the test keeps its
    // own, which held_ releases at the end. While handler is null the router gets no request
    // handler at all.
    return handler ? Ref<cef_request_handler_t>::Adopt(handler->table()).take() : nullptr;
  }
  bool IsMainFrame(const std::string& id) override { return id == "main"; }
  // Knows one frame, "main", the id that Pause writes into its events; another id gets an empty
  // origin. The first factory test expects main_origin as the initiator of the request.
  std::string FrameOrigin(const std::string& id) override { return id == "main" ? main_origin : std::string(); }

  // The commands sent so far, and forgets them.
  std::vector<Sent> Take() {
    std::lock_guard lock(mutex);
    // Empties the list under the same lock that copies it out, so a command sent from another
    // thread lands either in this batch or in the next one.
    return std::exchange(sent, {});
  }

  std::mutex mutex;
  std::vector<Sent> sent;
  TestRequestHandler* handler = nullptr;
  std::string main_origin = "https://page.test";
};

// Fetch.fulfillRequest carries the body as base64; this gives back the bytes, so that tests can
// compare them with the pieces the handler produced.
std::string Decode64(const std::string& text) {
  auto bytes = core::Base64::Decode(text, false);
  return std::string(bytes.begin(), bytes.end());
}

// Gives each test a session and router of its own. The scheme handler registry is shared by the
// process, so it is cleared before and after a test: a factory left behind for https would answer
// the next test's requests.
class FetchRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = std::make_shared<ScriptedSession>();
    router_ = std::make_unique<FetchRouter>(session_);
    cef_clear_scheme_handler_factories();
  }
  void TearDown() override {
    // The router goes first, while the tables it may still refer to are alive; then the registry
    // drops its factories, and held_ gives up the test's own references last. Those lambdas run
    // after the test body has returned, so a local pointer such as handler must be captured by
    // value. A reference bound to a heap object, such as rh, may be captured with [&], because
    // that reaches the object itself.
    router_.reset();
    cef_clear_scheme_handler_factories();
    for (auto& release : held_) release();
  }

  // Feeds the router a Fetch.requestPaused event and expects it to be consumed, which holds even
  // after Close. The arguments are spliced into the JSON unescaped. extra follows the closed
  // request object, so it must start with a comma, as in ,"networkId":"n7"; headers must be a
  // whole JSON object.
  void Pause(const std::string& id, const std::string& url, const std::string& extra = "",
             const std::string& headers = R"({"Accept":"*/*"})", const std::string& method = "GET") {
    Json params(R"({"requestId":")" + id + R"(","frameId":"main","resourceType":"XHR","request":{"url":")" + url +
                R"(","method":")" + method + R"(","headers":)" + headers + "}" + extra + "}");
    // A failed ASSERT leaves this helper and not the test, which then goes on without the event
    // having been delivered.
    ASSERT_TRUE(params.ok());
    EXPECT_TRUE(router_->OnEvent("Fetch.requestPaused", params.get()));
  }

  // The one command sent since the last call.
  Sent One() {
    // Takes everything recorded, so a command sent twice fails here instead of showing up in a
    // later check. EXPECT is used because ASSERT cannot return from a function with a result; with
    // nothing sent the caller gets an empty Sent, whose reply must not be called.
    auto sent = session_->Take();
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? Sent{} : sent.front();
  }

  // Registers factory for scheme (and domain); the registry takes a reference.
  static void Register(TestFactory* factory, const char* scheme, const char* domain = "") {
    CefString s(scheme), d(domain);
    // The registration consumes one reference, so one is added for it; without this the clearing
    // of the registry and the release in held_ would both drop the same one. An empty domain makes
    // the factory serve the scheme's hosts in general, as the later tests use it.
    factory->AddRef();
    EXPECT_EQ(cef_register_scheme_handler_factory(s.get(), d.get(), factory->table()), 1);
  }

  std::shared_ptr<ScriptedSession> session_;
  std::unique_ptr<FetchRouter> router_;
  // The test's tables, released after the router.
  std::vector<std::function<void()>> held_;
};

// The one pattern checked covers the request stage. Responses are therefore asked for per request,
// through interceptResponse, as the URL request test shows.
TEST_F(FetchRouterTest, EnableAsksForEveryRequestAtItsStartAndForChallenges) {
  router_->Enable();
  Sent s = One();
  EXPECT_EQ(s.method, "Fetch.enable");
  Json p(s.params);
  EXPECT_EQ(p.Str("patterns[0].urlPattern"), "*");
  EXPECT_EQ(p.Str("patterns[0].requestStage"), "Request");
  bool auth = false;
  EXPECT_TRUE(Dictionary_GetBooleanByKey(p.get(), "handleAuthRequests", &auth) && auth);
}

// In Fetch.continueRequest, url and headers are overrides. Leaving them out lets the request go on
// exactly as the page made it, so the test checks their absence and not just the method.
TEST_F(FetchRouterTest, WithoutHandlersARequestContinuesUnchanged) {
  Pause("1", "https://example.test/a");
  Sent s = One();
  EXPECT_EQ(s.method, "Fetch.continueRequest");
  Json p(s.params);
  EXPECT_EQ(p.Str("requestId"), "1");
  EXPECT_FALSE(p.Has("url"));
  EXPECT_FALSE(p.Has("headers"));
}

// Each case decides what the client does with the paused request, and the command sent must match:
// RV_CONTINUE gives Fetch.continueRequest with just the parameters that changed, RV_CANCEL gives
// Fetch.failRequest. The handler stays the same through the loop, so completed gathers the ends of
// all three requests.
TEST_F(FetchRouterTest, BeforeResourceLoadChangesGoOnWithTheRequestOrCancelIt) {
  auto& rh = *new TestRequestHandler;
  auto& rrh = *new TestResourceRequestHandler;
  rh.resource = Ref<cef_resource_request_handler_t>::Adopt(rrh.table());
  session_->handler = &rh;
  held_.emplace_back([&] { rh.Release(); rrh.Release(); });

  struct Case {
    const char* name;
    std::function<cef_return_value_t(cef_request_t*, cef_callback_t*)> before;
    const char* method;
    const char* url;     // expected "url" parameter, or null for none
    const char* header;  // expected Accept-Language, or null for no headers parameter
  };
  const Case cases[] = {
      {"url and header",
       [](cef_request_t* r, cef_callback_t*) {
         CefString url("https://example.test/b");
         r->set_url(r, url.get());
         SetRequestHeader(r, "Accept-Language", "en-US,en;q=0.9");
         return RV_CONTINUE;
       },
       "Fetch.continueRequest", "https://example.test/b", "en-US,en;q=0.9"},
      {"nothing", [](cef_request_t*, cef_callback_t*) { return RV_CONTINUE; }, "Fetch.continueRequest", nullptr,
       nullptr},
      {"cancel", [](cef_request_t*, cef_callback_t*) { return RV_CANCEL; }, "Fetch.failRequest", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rrh.before = c.before;
    Pause("r", "https://example.test/a");
    Sent s = One();
    EXPECT_EQ(s.method, c.method);
    Json p(s.params);
    if (s.method == "Fetch.failRequest") {
      EXPECT_EQ(p.Str("errorReason"), "Aborted");
    }
    EXPECT_EQ(p.Has("url"), c.url != nullptr);
    if (c.url) {
      EXPECT_EQ(p.Str("url"), c.url);
    }
    EXPECT_EQ(p.Has("headers"), c.header != nullptr);
    if (c.header) {
      // The whole header list goes, the page's own headers with the change.
      EXPECT_EQ(p.Str("headers[0].name"), "Accept");
      EXPECT_EQ(p.Str("headers[1].name"), "Accept-Language");
      EXPECT_EQ(p.Str("headers[1].value"), c.header);
    }
  }
  // Completions are recorded under the handler's mutex, so the test holds it while reading them.
  std::lock_guard lock(rrh.mutex);
  ASSERT_EQ(rrh.completed.size(), 1u);  // the cancelled one; the others went to the network
  EXPECT_EQ(rrh.completed[0].second, UR_CANCELED);
}

// RV_CONTINUE_ASYNC leaves the request paused until the kept callback is used. The first round
// continues it, the second cancels it, both from a thread other than the one that delivered the
// event.
TEST_F(FetchRouterTest, AnAsynchronousBeforeResourceLoadAnswersFromAnotherThread) {
  auto& rh = *new TestRequestHandler;
  auto& rrh = *new TestResourceRequestHandler;
  rh.resource = Ref<cef_resource_request_handler_t>::Adopt(rrh.table());
  session_->handler = &rh;
  held_.emplace_back([&] { rh.Release(); rrh.Release(); });
  for (bool go : {true, false}) {
    Ref<cef_callback_t> kept;
    rrh.before = [&](cef_request_t*, cef_callback_t* cb) {
      // The callback has to outlive this call, so the test holds a reference; letting the last one
      // go unanswered would count as a cancel.
      kept = Ref<cef_callback_t>::Adopt(cb);
      return RV_CONTINUE_ASYNC;
    };
    Pause("a", "https://example.test/a");
    EXPECT_TRUE(session_->Take().empty());
    // The join makes the answer complete before One() looks. The check thus relies on the router
    // sending its command within cont or cancel, on the calling thread. The reset on that thread
    // comes after the answer and must not cause a second command, which One() would notice.
    std::thread([&] {
      if (go)
        kept->cont(kept.get());
      else
        kept->cancel(kept.get());
      kept.reset();
    }).join();
    EXPECT_EQ(One().method, go ? "Fetch.continueRequest" : "Fetch.failRequest");
  }
}

// Follows a request from the factory through the handler to a single Fetch.fulfillRequest. The two
// pieces are joined into one body, "hello, " and "world" giving "hello, world", and the mime type
// is added as a Content-Type header after the handler's own headers.
TEST_F(FetchRouterTest, AHandlerAnswerFulfilsTheRequest) {
  auto& factory = *new TestFactory;
  held_.emplace_back([&] { factory.Release(); });
  TestHandler* handler = new TestHandler;
  handler->pieces = {"hello, ", "world"};
  handler->mime = "text/html";
  handler->headers = {{"X-Answer", "1"}};
  std::string firstParty, method;
  handler->on_open = [&](cef_request_t* r) {
    firstParty = TakeUserFree(r->get_first_party_for_cookies(r));
    method = TakeUserFree(r->get_method(r));
    EXPECT_EQ(r->is_read_only(r), 1);  // handlers read it; the request handler changed it before
  };
  std::vector<std::string> initiators;
  factory.make = [&](cef_frame_t*, const std::string& scheme, cef_request_t* r) {
    EXPECT_EQ(scheme, "https");
    initiators.push_back(browser::cef::engine::RequestInitiator(r));
    return Ref<cef_resource_handler_t>::Adopt(handler->table()).take();
  };
  // The domain is registered in lower case while the request says SKIN.test: matching ignores the
  // case of the host, yet the handler and the first party still see the URL as it was written.
  Register(&factory, "https", "skin.test");

  Pause("f", "https://SKIN.test/index.html");
  Sent s = One();
  ASSERT_EQ(s.method, "Fetch.fulfillRequest");
  Json p(s.params);
  EXPECT_EQ(p.Int("responseCode"), 200);
  EXPECT_EQ(Decode64(p.Str("body")), "hello, world");
  EXPECT_EQ(p.Str("responseHeaders[0].name"), "X-Answer");
  EXPECT_EQ(p.Str("responseHeaders[1].name"), "Content-Type");
  EXPECT_EQ(p.Str("responseHeaders[1].value"), "text/html");
  EXPECT_EQ(handler->seen_url, "https://SKIN.test/index.html");
  EXPECT_EQ(firstParty, "https://SKIN.test/index.html");  // without a page, its own
  EXPECT_EQ(method, "GET");

  // The request names the origin the frame's document had when it paused.
  EXPECT_EQ(initiators, std::vector<std::string>{"https://page.test"});

  // Another host of the scheme has no factory: it goes to the network.
  Pause("g", "https://other.test/");
  EXPECT_EQ(One().method, "Fetch.continueRequest");
  EXPECT_EQ(factory.calls, 1);
  held_.emplace_back([handler] { handler->Release(); });
}

// Holds the answer back at both points where a handler may wait, the opening and each read, and
// checks that nothing is sent in between. The pieces make 3 + 3 = 6 bytes against an announced
// length of 5, so the first read leaves the body short and the second completes it, cut to
// "abcde".
TEST_F(FetchRouterTest, AHandlerMayAnswerLaterFromAnyThread) {
  auto& factory = *new TestFactory;
  held_.emplace_back([&] { factory.Release(); });
  TestHandler* handler = new TestHandler;
  handler->open_now = false;
  handler->read_later = true;
  handler->pieces = {"abc", "def"};
  handler->length = 5;  // the body is cut to the announced length
  factory.make = [&](cef_frame_t*, const std::string&, cef_request_t*) {
    return Ref<cef_resource_handler_t>::Adopt(handler->table()).take();
  };
  Register(&factory, "https");
  Pause("l", "https://interop/?a=1", "", R"({})", "POST");
  EXPECT_TRUE(session_->Take().empty());
  std::thread([&] {
    // TakeOpen hands over the callback kept since the opening, and cont lets the router start
    // reading. With read_later set that read waits in turn, so still no command goes out.
    Ref<cef_callback_t> open = handler->TakeOpen();
    open->cont(open.get());
  }).join();
  EXPECT_TRUE(session_->Take().empty());
  std::thread([&] { handler->AnswerRead(); }).join();
  EXPECT_TRUE(session_->Take().empty());
  std::thread([&] { handler->AnswerRead(); }).join();
  Sent s = One();
  ASSERT_EQ(s.method, "Fetch.fulfillRequest");
  EXPECT_EQ(Decode64(Json(s.params).Str("body")), "abcde");
  held_.emplace_back([handler] { handler->Release(); });
}

// Both rounds must end in the same failure: one calls cancel, the other just lets the callback go.
// In the first round the release follows the cancel, and One() makes sure that it adds no second
// command. Without an answer on release, a handler that forgot its callback would leave the page's
// request paused for good.
TEST_F(FetchRouterTest, ACancelledOrForgottenAnswerFailsTheRequest) {
  auto& factory = *new TestFactory;
  held_.emplace_back([&] { factory.Release(); });
  TestHandler* handler = new TestHandler;
  handler->open_now = false;
  factory.make = [&](cef_frame_t*, const std::string&, cef_request_t*) {
    return Ref<cef_resource_handler_t>::Adopt(handler->table()).take();
  };
  Register(&factory, "https");
  for (bool cancel : {true, false}) {
    Pause("c", "https://a.test/");
    Ref<cef_callback_t> open = handler->TakeOpen();
    ASSERT_TRUE(open);
    if (cancel) open->cancel(open.get());
    open.reset();  // released unanswered counts as cancelled
    Sent s = One();
    EXPECT_EQ(s.method, "Fetch.failRequest");
    EXPECT_EQ(Json(s.params).Str("errorReason"), "Aborted");
  }
  held_.emplace_back([handler] { handler->Release(); });
}

// One handler serves all the requests here, so the fields set before each Pause shape the next
// answer. A redirect becomes a 302 with a Location header and no body.
TEST_F(FetchRouterTest, RedirectsAndRangesOfHandlerAnswers) {
  auto& factory = *new TestFactory;
  held_.emplace_back([&] { factory.Release(); });
  TestHandler* handler = new TestHandler;
  factory.make = [&](cef_frame_t*, const std::string&, cef_request_t*) {
    return Ref<cef_resource_handler_t>::Adopt(handler->table()).take();
  };
  Register(&factory, "https");

  handler->redirect = "https://a.test/elsewhere";
  Pause("r", "https://a.test/");
  Json redirected(One().params);
  EXPECT_EQ(redirected.Int("responseCode"), 302);
  EXPECT_EQ(redirected.Entry("responseHeaders", "Location"), "https://a.test/elsewhere");
  EXPECT_FALSE(redirected.Has("body"));

  // A range the handler answered whole is skipped to; one it cannot skip to
  // fails.
  handler->redirect.clear();
  handler->length = 10;
  // The handler announces ten bytes and the request asks for bytes=4-. When it can skip, four
  // bytes are passed over and the rest, "456789", goes out as a 206 with the range 4-9/10. When it
  // cannot, the request fails, since sending the body from its start would answer a different
  // range.
  for (bool canSkip : {true, false}) {
    SCOPED_TRACE(canSkip);
    handler->can_skip = canSkip;
    // Set again in each round, so that both start from the full ten bytes.
    handler->pieces = {"01234", "56789"};
    Pause("s", "https://a.test/v", "", R"({"Range":"bytes=4-"})");
    Sent s = One();
    Json ranged(s.params);
    if (!canSkip) {
      EXPECT_EQ(s.method, "Fetch.failRequest");
      continue;
    }
    EXPECT_EQ(ranged.Int("responseCode"), 206);
    EXPECT_EQ(Decode64(ranged.Str("body")), "456789");
    EXPECT_EQ(ranged.Entry("responseHeaders", "Content-Range"), "bytes 4-9/10");
  }
  held_.emplace_back([handler] { handler->Release(); });
}


// A loader-like handler: its factory makes a URL request over the paused
// request (with a header of its own), waits for it, and answers with what
// it received and a header of its choosing.
TEST_F(FetchRouterTest, AUrlRequestContinuesThePausedRequestAndItsHandlerAnswersTheResponse) {
  auto& factory = *new TestFactory;
  held_.emplace_back([&] { factory.Release(); });
  auto* client = new TestUrlClient;
  auto* handler = new TestHandler;
  held_.emplace_back([client, handler] {
    client->Release();
    handler->Release();
  });
  handler->open_now = false;
  // Kept outside the factory's lambda so that the URL request stays referenced until the response
  // has come in, long after the factory has returned.
  Ref<cef_urlrequest_t> urlRequest;
  factory.make = [&](cef_frame_t* frame, const std::string&, cef_request_t* incoming) -> cef_resource_handler_t* {
    // The incoming request is read-only to handlers, so the added header goes on a copy. That copy
    // is what the network gets: X-Loader is expected in the continue command below.
    Ref<cef_request_t> copy = LoaderCopy(incoming);
    // The call takes over one reference to the client, so one is added for it. The same is done
    // before the last call of this test, which returns null.
    client->AddRef();
    urlRequest = Ref<cef_urlrequest_t>(
        browser::cef::engine::CreateFrameUrlRequest(frame, copy.take(), client->table()));
    EXPECT_TRUE(urlRequest);
    return Ref<cef_resource_handler_t>::Adopt(handler->table()).take();
  };
  Register(&factory, "https");
  // Once the URL request has ended, the handler answers.
  client->on_complete = [&] {
    handler->status = client->response_status;
    handler->headers = {{"X-Answer", "filtered"}};
    handler->pieces = {client->data};
    Ref<cef_callback_t> open = handler->TakeOpen();
    open->cont(open.get());
  };

  Pause("u", "https://api.test/data");
  Sent s = One();
  ASSERT_EQ(s.method, "Fetch.continueRequest");
  Json cont(s.params);
  EXPECT_EQ(cont.Str("interceptResponse"), "<none>");  // a boolean
  bool intercept = false;
  EXPECT_TRUE(Dictionary_GetBooleanByKey(cont.get(), "interceptResponse", &intercept) && intercept);
  EXPECT_EQ(cont.Entry("headers", "X-Loader"), "yes");
  EXPECT_FALSE(cont.Has("url"));

  // A second pause with the same requestId, now with a responseStatusCode, is the response stage
  // that interceptResponse asked for. The router takes it as the URL request's response, not as a
  // new request, and asks for the body first.
  Json response(R"({"requestId":"u","frameId":"main","resourceType":"XHR","request":{"url":"https://api.test/data",)"
                R"("method":"GET","headers":{}},"responseStatusCode":201,"responseHeaders":[{"name":"X-Answer",)"
                R"("value":"raw"},{"name":"Content-Type","value":"application/json; charset=utf-8"}]})");
  EXPECT_TRUE(router_->OnEvent("Fetch.requestPaused", response.get()));
  Sent body = One();
  ASSERT_EQ(body.method, "Fetch.getResponseBody");
  EXPECT_EQ(Json(body.params).Str("requestId"), "u");
  Json result(R"({"body":"eyJvayI6dHJ1ZX0=","base64Encoded":true})");
  body.reply(result.get(), "");

  {
    std::lock_guard lock(client->mutex);
    EXPECT_EQ(client->data, R"({"ok":true})");
    EXPECT_EQ(client->completes, 1);
    EXPECT_EQ(client->status, UR_SUCCESS);
    EXPECT_EQ(client->response_status, 201);
    EXPECT_EQ(client->response_header, "raw");
  }
  // The page gets the handler's version: status 201 is carried over from the network, but X-Answer
  // is "filtered" where the client saw "raw".
  Sent answer = One();
  ASSERT_EQ(answer.method, "Fetch.fulfillRequest");
  Json fulfilled(answer.params);
  EXPECT_EQ(fulfilled.Int("responseCode"), 201);
  EXPECT_EQ(fulfilled.Entry("responseHeaders", "X-Answer"), "filtered");
  EXPECT_EQ(Decode64(fulfilled.Str("body")), R"({"ok":true})");

  // Outside the routing of a request there is nothing to go over.
  Ref<cef_request_t> loose(cef_request_create());
  client->AddRef();
  EXPECT_EQ(browser::cef::engine::CreateFrameUrlRequest(nullptr, loose.take(), client->table()), nullptr);
}

TEST_F(FetchRouterTest, ChallengesGoToTheClientAndAreAnsweredThroughTheCallback) {
  auto& rh = *new TestRequestHandler;
  held_.emplace_back([&] { rh.Release(); });
  session_->handler = &rh;
  struct Case {
    const char* name;
    const char* challenge;
    bool handle;
    bool provide;
    const char* response;
    AuthSeen seen;
  };
  const Case cases[] = {
      {"server", R"({"source":"Server","origin":"http://127.0.0.1:8080","scheme":"basic","realm":"r1"})", true,
       true, "ProvideCredentials", {false, "127.0.0.1", "r1", "basic", "http://127.0.0.1:8080", 8080}},
      {"proxy, cancelled", R"({"source":"Proxy","origin":"https://proxy.test","scheme":"digest","realm":""})", true,
       false, "CancelAuth", {true, "proxy.test", "", "digest", "https://proxy.test", 443}},
      {"not handled", R"({"source":"Server","origin":"http://a.test","scheme":"basic","realm":"x"})", false, false,
       "CancelAuth", {false, "a.test", "x", "basic", "http://a.test", 80}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuthSeen seen;
    Ref<cef_auth_callback_t> kept;
    rh.auth = [&](const AuthSeen& s, Ref<cef_auth_callback_t> cb) {
      seen = s;
      kept = std::move(cb);
      // Returning 1 promises an answer through the callback, so nothing may be sent yet; 0
      // declines the challenge, which ends in CancelAuth.
      return c.handle ? 1 : 0;
    };
    Json event(std::string(R"({"requestId":"a","frameId":"main","resourceType":"Document","request":)"
                           R"({"url":"http://a.test/","method":"GET","headers":{}},"authChallenge":)") +
               c.challenge + "}");
    EXPECT_TRUE(router_->OnEvent("Fetch.authRequired", event.get()));
    EXPECT_EQ(seen.proxy, c.seen.proxy);
    EXPECT_EQ(seen.host, c.seen.host);
    EXPECT_EQ(seen.port, c.seen.port);
    EXPECT_EQ(seen.realm, c.seen.realm);
    EXPECT_EQ(seen.scheme, c.seen.scheme);
    EXPECT_EQ(seen.origin, c.seen.origin);
    if (c.handle) {
      EXPECT_TRUE(session_->Take().empty());  // answered later
      std::thread([&] {
        if (c.provide) {
          CefString user("ann"), password("s3cret");
          kept->cont(kept.get(), user.get(), password.get());
        } else {
          kept->cancel(kept.get());
        }
        kept.reset();
      }).join();
    }
    // For the declined challenge this drops the callback, which was never used. One() then allows
    // a single CancelAuth in total, whether or not the release came after it.
    kept.reset();
    Sent s = One();
    EXPECT_EQ(s.method, "Fetch.continueWithAuth");
    Json p(s.params);
    EXPECT_EQ(p.Str("authChallengeResponse.response"), c.response);
    if (c.provide) {
      EXPECT_EQ(p.Str("authChallengeResponse.username"), "ann");
      EXPECT_EQ(p.Str("authChallengeResponse.password"), "s3cret");
    }
  }
}

// redirectedRequestId ties the second pause to the first, which is how the handler learns the old
// URL. The handler writes its target into newUrl, and the router passes it on as the url override
// when it continues request "2".
TEST_F(FetchRouterTest, RedirectsReachTheRequestHandlerWhichMayChangeTheTarget) {
  auto& rh = *new TestRequestHandler;
  auto& rrh = *new TestResourceRequestHandler;
  rh.resource = Ref<cef_resource_request_handler_t>::Adopt(rrh.table());
  session_->handler = &rh;
  held_.emplace_back([&] { rh.Release(); rrh.Release(); });
  std::string from;
  rrh.redirect = [&](const std::string& oldUrl, std::string& newUrl) {
    from = oldUrl;
    EXPECT_EQ(newUrl, "http://a.test/moved");
    newUrl = "http://b.test/instead";
  };
  Pause("1", "http://a.test/start");
  EXPECT_EQ(One().method, "Fetch.continueRequest");
  Pause("2", "http://a.test/moved", R"(,"redirectedRequestId":"1","networkId":"n1")");
  Json p(One().params);
  EXPECT_EQ(from, "http://a.test/start");
  EXPECT_EQ(p.Str("url"), "http://b.test/instead");

  // The network's end of a request left to it reaches the handler.
  Json finished(R"({"requestId":"n1","encodedDataLength":12})");
  // The Network events name a request by its networkId, here "n1", and not by the Fetch id "2".
  // The router notes the end but returns false, unlike for Fetch events, and the completion
  // carries the URL the handler chose.
  EXPECT_FALSE(router_->OnEvent("Network.loadingFinished", finished.get()));
  std::lock_guard lock(rrh.mutex);
  ASSERT_EQ(rrh.completed.size(), 1u);
  EXPECT_EQ(rrh.completed[0].first, "http://b.test/instead");
  EXPECT_EQ(rrh.completed[0].second, UR_SUCCESS);
}

// Covers two ways a request can end while its handler still waits to open: the page drops it, or
// the router closes. Each adds one to cancels, and an answer that comes afterwards must send
// nothing.
TEST_F(FetchRouterTest, ClosingCancelsHandlersStillAnsweringAndIgnoresLaterAnswers) {
  auto& factory = *new TestFactory;
  auto* handler = new TestHandler;
  held_.emplace_back([&factory, handler] {
    factory.Release();
    handler->Release();
  });
  handler->open_now = false;
  factory.make = [&](cef_frame_t*, const std::string&, cef_request_t*) {
    return Ref<cef_resource_handler_t>::Adopt(handler->table()).take();
  };
  Register(&factory, "https");
  // The page gives a request up: its handler hears of it.
  Pause("w", "https://a.test/", R"(,"networkId":"n7")");
  Json failed(R"({"requestId":"n7","canceled":true,"errorText":"net::ERR_ABORTED"})");
  router_->OnEvent("Network.loadingFailed", failed.get());
  EXPECT_EQ(handler->cancels, 1);
  // Releasing an unanswered callback normally fails the request, but this one has already ended in
  // the network, so there is no paused request left to send a command for.
  handler->TakeOpen().reset();
  EXPECT_TRUE(session_->Take().empty());

  Pause("x", "https://a.test/");
  router_->Close();
  EXPECT_EQ(handler->cancels, 2);
  Ref<cef_callback_t> open = handler->TakeOpen();
  open->cont(open.get());
  EXPECT_TRUE(session_->Take().empty());
  // After Close the event still counts as consumed, which Pause checks, but the router sends no
  // command for it.
  Pause("y", "https://a.test/");
  EXPECT_TRUE(session_->Take().empty());
}

// The request handler's own resource handler comes before any factory, and
// a handler of the older form answers through process_request.
TEST_F(FetchRouterTest, RequestHandlerAnswersAndTheOlderOpeningForm) {
  auto& rh = *new TestRequestHandler;
  auto& rrh = *new TestResourceRequestHandler;
  auto& factory = *new TestFactory;
  rh.resource = Ref<cef_resource_request_handler_t>::Adopt(rrh.table());
  session_->handler = &rh;
  held_.emplace_back([&] { rh.Release(); rrh.Release(); factory.Release(); });
  Register(&factory, "https");
  for (bool older : {false, true}) {
    SCOPED_TRACE(older);
    // A new handler for each round, since the second changes entries of its table.
    auto* handler = new TestHandler;
    held_.emplace_back([handler] { handler->Release(); });
    handler->pieces = {older ? "older" : "own"};
    if (older) {
      // With no open function the router has to fall back to process_request. That one calls cont
      // before it returns 1, so the router must accept an answer that arrives while the call is
      // still running.
      handler->table()->open = nullptr;
      handler->table()->process_request = [](cef_resource_handler_t*, cef_request_t* request, cef_callback_t* cb) {
        // The arguments come with references that the callee owns, as in CEF's C API; wrapping
        // them in Ref releases them on return.
        Ref<cef_request_t> r(request);
        Ref<cef_callback_t> callback(cb);
        callback->cont(callback.get());
        return 1;
      };
    }
    rrh.resource_handler = [handler] { return Ref<cef_resource_handler_t>::Adopt(handler->table()).take(); };
    Pause("h", "https://a.test/");
    Sent s = One();
    ASSERT_EQ(s.method, "Fetch.fulfillRequest");
    EXPECT_EQ(Decode64(Json(s.params).Str("body")), older ? "older" : "own");
  }
  // The factory is registered for the same scheme, so zero calls show that the request handler's
  // own answer was taken without asking it.
  EXPECT_EQ(factory.calls, 0);
}
}  // namespace
