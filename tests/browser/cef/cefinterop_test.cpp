// The browser side of the script bridge, driven through the engine's
// structures against the interop registry with a test class: the four
// operations run only when the main thread runs the handler's task, their
// answers, and what a page may not do.
#include "browser/cef/cefinterop.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "browser/cef/schemehandlerfactory.h"
#include "core/class.h"
#include "core/dictionary.h"
#include "core/interop.h"
#include "skin/skinapp.h"
#include "skin/skinwindow.h"
#include "tests/browser/cef/cef_fakes.h"
#include "tests/core/test_util.h"
#include "tests/browser/cef/fake_window.h"

namespace {

using namespace cef_fakes;
using browser::cef::CEFInteropStart;

// Sets up the interop registry once around the whole test run, so the tests here share it. Its one
// registered creator knows a single class, Test.Echo, whose instances keep no context of their
// own.
class InteropEnvironment : public test_util::CentreEnvironment {
 public:
  void SetUp() override {
    // The base environment comes up before the registry and goes down after it; TearDown mirrors
    // this order.
    test_util::CentreEnvironment::SetUp();
    Interop_Init();
    Interop_Add("test", nullptr, nullptr, Create, nullptr, nullptr);
  }
  void TearDown() override {
    Interop_Remove();
    test_util::CentreEnvironment::TearDown();
  }
  // The owner handed to the latest successful Create. It is static because the registry calls
  // plain functions that carry no environment object, and a test compares it with the window it
  // named in the request.
  static inline void* requester = nullptr;

  // Reads "text" from the arguments and answers under "returnValue", so a body with "text":"hi"
  // yields "echo hi". Without a text the answer is "echo " and the call still succeeds.
  static bool Invoke(void*, void* args, void* result) {
    const std::string text = Dictionary_GetStringByKey(args, "text").value_or("");
    Dictionary_SetStringByKey(result, "returnValue", ("echo " + text).c_str());
    return true;
  }
  // Nothing was allocated for the instance, so clearing the context pointer is all there is to
  // release.
  static int Release(void** context) {
    *context = nullptr;
    return 0;
  }
  static bool Create(const char* className, char*, int, void* who, InteropExecuteFunction,
                     InteropInvokeFunction* invoke, InteropReleaseFunction* release, InteropProcessFunction*,
                     void**) {
    // Refusing any other name is what lets a test ask for No.Such.Class and see a failed creation.
    // The requester is left unchanged in that case.
    if (std::strcmp(className, "Test.Echo") != 0) return false;
    requester = who;
    *invoke = Invoke;
    *release = Release;
    return true;
  }
};
// GoogleTest takes ownership of the environment and deletes it, so this pointer must never be
// deleted here. Registering it in a static initialiser puts it in place before main runs the
// tests.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new InteropEnvironment);

// A tracked object of another class.
struct OtherObject {
  // Tracking gives the dictionary a real instance id. That id leads to a living object which is
  // not a skin window, a different case from an id that leads nowhere.
  OtherObject() : handle(Dictionary_Create()) { Class_TrackInstance(handle); }
  ~OtherObject() {
    // The handle has to leave the tracking while it still points to a living object; the release
    // on the next line takes it away.
    Class_UntrackInstance(handle);
    Dictionary_Release(&handle);
  }
  const char* id() const { return Class_ConvertToInstanceId(handle); }
  void* handle;
};

// The main thread's queue of handler tasks.
std::deque<cef_task_t*> g_tasks;
// Set to false, it makes Queue behave like a main thread that takes no work. SetUp turns it on
// again, so a test may leave it off.
bool g_accept_tasks = true;
// A task arrives with one reference that now belongs to the queue. An accepted task keeps it until
// RunTasks has executed it; a refused one must give it back right here, or the task would leak.
bool Queue(cef_task_t* task) {
  if (!g_accept_tasks) {
    task->base.release(&task->base);
    return false;
  }
  g_tasks.push_back(task);
  return true;
}
// Runs tasks in the order they were posted until none is left, including those a running task
// adds. Each is taken off the queue before it executes and is released only afterwards, because
// execute still needs the object.
void RunTasks() {
  while (!g_tasks.empty()) {
    cef_task_t* task = g_tasks.front();
    g_tasks.pop_front();
    task->execute(task);
    task->base.release(&task->base);
  }
}

void* g_lookup_window = nullptr;
// Ignores the browser it is asked about and returns whatever the test stored, so a test can pass
// any object as the browser.
void* LookupWindow(cef_browser_t*) { return g_lookup_window; }

// What one request brought back. The length starts at -2, which is neither a size nor the -1 CEF
// uses for an unknown length, so a length that was never written stands out.
struct Answer {
  bool handler = false;  // a handler was made
  bool opened = false;
  bool now = false;
  int conts = 0, cancels = 0;
  ResponseData response;
  int64_t length = -2;
  std::string body;
};

class CEFInteropTest : public ::testing::Test {
 protected:
  // Replacing the task poster sends the handler's tasks to g_tasks, where they wait until a test
  // calls RunTasks. This makes the moment of dispatch visible and repeatable.
  void SetUp() override {
    skin::internal::SkinApp_SetContentUrl("https://abc123.skin/");
    browser::cef::internal::CEFInterop_SetTaskPoster(&Queue);
    g_accept_tasks = true;
  }
  void TearDown() override {
    // The queue is emptied while the test's settings still hold, so that no task, and no reference
    // it keeps, reaches the next test.
    RunTasks();
    browser::cef::internal::CEFInterop_SetTaskPoster(nullptr);
    browser::cef::CEFInterop_SetBrowserWindowLookup(nullptr);
    g_lookup_window = nullptr;
  }

  // One request: opened, its task run on this (the main) thread, answered.
  static Answer Call(const std::string& method, const std::string& url, std::vector<std::string> post = {},
                     bool hasPost = false) {
    RequestData data;
    data.url = url;
    data.method = method;
    data.resource_type = RT_XHR;
    data.post_elements = std::move(post);
    // Elements in the list imply a body. The separate flag allows a request that claims a body but
    // has no elements.
    data.has_post = hasPost || !data.post_elements.empty();
    Ref<cef_request_t> request(NewRequest(std::move(data), false));
    Answer a;
    Driver d(CEFInteropStart(url, request.get()));
    // Without a handler the answer keeps its defaults, so callers look at the handler flag to tell
    // a request that was not taken from one that failed.
    if (!d) return a;
    a.handler = true;
    Ref<cef_callback_t> callback((new CountingCallback())->table());
    a.opened = d.Open(request.get(), &a.now, callback.get());
    // The handler's work happens here and not in Open, so the callback counts and the response are
    // read only after this point.
    RunTasks();
    a.conts = CountingCallback::From(callback.get())->conts;
    a.cancels = CountingCallback::From(callback.get())->cancels;
    a.response = d.Headers(&a.length);
    a.body = d.ReadAll(7);
    return a;
  }
  // Creates a Test.Echo instance and returns its id, which is the response body. An empty wanted
  // id still sends "c=" and leaves the choice of id to the bridge. The status is an EXPECT because
  // ASSERT works only in functions that return nothing.
  static std::string Create(const char* windowId, const std::string& wanted = "") {
    const Answer a = Call("GET", std::string("https://interop/?a=") + windowId + "&b=Test.Echo&c=" + wanted);
    EXPECT_EQ(a.response.status, 201);
    return a.body;
  }
};

TEST_F(CEFInteropTest, CreateInvokeHasAndReleaseAnswerAfterTheMainThreadRanThem) {
  FakeWindow window;
  const Answer created = Call("GET", std::string("https://interop/?a=") + window.id() + "&b=Test.Echo&c=");
  EXPECT_TRUE(created.opened);
  // Open took the request but did not answer at once: the single cont on the callback, made from
  // the task, tells the engine to go on.
  EXPECT_FALSE(created.now);
  EXPECT_EQ(created.conts, 1);
  EXPECT_EQ(created.response.status, 201);
  EXPECT_EQ(created.response.mime_type, "text/plain");
  ASSERT_FALSE(created.body.empty());
  EXPECT_EQ(created.length, static_cast<int64_t>(created.body.size()));
  // The window id in the query was turned back into the window object, and that object reached the
  // class as the owner.
  EXPECT_EQ(InteropEnvironment::requester, &window.header);
  const std::string id = created.body;

  const Answer invoked = Call("POST", "https://interop/?a=" + id, {R"({"method":"echo","text":"hi"})"});
  EXPECT_EQ(invoked.conts, 1);
  EXPECT_EQ(invoked.response.status, 200);
  EXPECT_EQ(invoked.response.mime_type, "application/json");
  // Only the echoed text is looked for, which leaves the exact JSON layout of the result open.
  EXPECT_NE(invoked.body.find("echo hi"), std::string::npos) << invoked.body;

  // The order of these steps matters. The instance must still exist for the first two look-ups;
  // the DELETE by path then removes it, and the same id turns from 204 into 404 for both HEAD and
  // a second DELETE.
  const struct {
    const char* method;
    std::string url;
    int status;
  } steps[] = {
      {"HEAD", "https://interop/?a=" + id, 204},
      {"HEAD", "https://interop/instances/" + id, 204},
      {"HEAD", "https://interop/?a=unknown", 404},
      // The path form's other query parameters are ignored.
      {"DELETE", "https://interop/instances/" + id + "?x=other", 204},
      {"HEAD", "https://interop/?a=" + id, 404},
      {"DELETE", "https://interop/?a=" + id, 404},
  };
  for (const auto& s : steps) {
    const Answer a = Call(s.method, s.url);
    EXPECT_FALSE(a.now) << s.method << " " << s.url;  // dispatched on the main thread only
    EXPECT_EQ(a.conts, 1) << s.method << " " << s.url;
    EXPECT_EQ(a.response.status, s.status) << s.method << " " << s.url;
    EXPECT_EQ(a.body, "") << s.method << " " << s.url;
    // The header is expected on the 404 answers as well as on the successful ones.
    EXPECT_EQ(Header(a.response, "Access-Control-Allow-Origin"), "*");
  }
}

TEST_F(CEFInteropTest, NothingIsDispatchedBeforeTheMainThreadRunsTheTask) {
  FakeWindow window;
  const std::string id = Create(window.id());
  Ref<cef_request_t> request = MakeRequest("https://interop/?a=" + id, "DELETE");
  Driver d(CEFInteropStart("https://interop/?a=" + id, request.get()));
  ASSERT_TRUE(d);
  // Starts as true so that the false checked below must have been written by Open.
  bool now = true;
  EXPECT_TRUE(d.Open(request.get(), &now));
  EXPECT_FALSE(now);
  ASSERT_EQ(g_tasks.size(), 1u);
  // The DELETE was accepted and its task is waiting, yet the instance is still there: opening a
  // request changes nothing in the registry.
  EXPECT_TRUE(Interop_DispatchHasInstance(id.c_str()));
  // The engine's thread cannot run it: only the queue's owner does.
  std::thread([&] { EXPECT_TRUE(Interop_DispatchHasInstance(id.c_str())); }).join();
  // Only this call carries out the deletion, which is why the look-up before it and the one after
  // it differ.
  RunTasks();
  EXPECT_FALSE(Interop_DispatchHasInstance(id.c_str()));
  EXPECT_EQ(d.Headers().status, 204);
}

// Asking twice for the same wanted id is no error: the second create answers 201 with the same id
// again.
TEST_F(CEFInteropTest, AWantedInstanceIdIsKeptAndFound) {
  FakeWindow window;
  EXPECT_EQ(Create(window.id(), "mine-1"), "mine-1");
  EXPECT_EQ(Create(window.id(), "mine-1"), "mine-1");
  EXPECT_EQ(Call("HEAD", "https://interop/?a=mine-1").response.status, 204);
  // The skin content host's path form.
  const Answer a = Call("GET", std::string("https://abc123.skin/instances/?a=") + window.id() +
                                   "&b=Test.Echo&c=mine-2");
  ASSERT_TRUE(a.handler);
  EXPECT_EQ(a.response.status, 201);
  EXPECT_EQ(a.body, "mine-2");
  EXPECT_EQ(Call("DELETE", "https://abc123.skin/instances/mine-2").response.status, 204);
}

// Window ids come from the page: only a skin window (the page's own when the
// browser host tells) may own new instances; anything else is a 400.
TEST_F(CEFInteropTest, CreatesForAnythingButThePagesWindowAreRefused) {
  FakeWindow window, otherWindow;
  // Two kinds of wrong id are tried: one that belongs to a tracked object of another class and one
  // that belongs to nothing. Both end in a 400 with an empty body, and the request is continued,
  // not cancelled.
  OtherObject notAWindow;
  for (const char* id : {notAWindow.id(), "no-such-object"}) {
    const Answer a = Call("GET", std::string("https://interop/?a=") + id + "&b=Test.Echo");
    EXPECT_EQ(a.response.status, 400) << id;
    EXPECT_EQ(a.conts, 1) << id;
    EXPECT_EQ(a.body, "") << id;
    EXPECT_EQ(Header(a.response, "Access-Control-Allow-Origin"), "*");
  }
  browser::cef::CEFInterop_SetBrowserWindowLookup(&LookupWindow);
  g_lookup_window = &window.header;
  // No browser handed in: the lookup cannot tell, the window check holds.
  EXPECT_EQ(Call("GET", std::string("https://interop/?a=") + otherWindow.id() + "&b=Test.Echo").response.status,
            201);
}

TEST_F(CEFInteropTest, ThePagesBrowserDecidesTheWindow) {
  FakeWindow window, otherWindow;
  browser::cef::CEFInterop_SetBrowserWindowLookup(&LookupWindow);
  g_lookup_window = &window.header;
  auto create = [](const char* windowId) {
    const std::string url = std::string("https://interop/?a=") + windowId + "&b=Test.Echo";
    Ref<cef_request_t> request = MakeRequest(url, "GET");
    // The frame merely serves as a counted object to pass as the browser. CEF's C structures begin
    // with the same reference counting base, and LookupWindow does not look at the pointer.
    Ref<cef_frame_t> frame = FakeFrame::Make("https://abc123.skin/", true);
    // Any browser object stands for the page's: the lookup decides.
    Driver d(CEFInteropStart(url, request.get(), reinterpret_cast<cef_browser_t*>(frame.get())));
    bool now = false;
    d.Open(request.get(), &now);
    RunTasks();
    return d.Headers().status;
  };
  // The lookup names the first window for both calls, so the same kind of request gives 201 for
  // that window and 400 for the other, although both are real skin windows.
  EXPECT_EQ(create(window.id()), 201);
  EXPECT_EQ(create(otherWindow.id()), 400);
}

// A failed invoke or create ends in cancel on the callback and never in cont. This differs from a
// bad window id or a missing instance in a look-up, which are answered with a 400 or 404 status.
TEST_F(CEFInteropTest, FailuresCancelTheRequest) {
  FakeWindow window;
  const struct {
    const char* method;
    std::string url;
    std::vector<std::string> post;
  } cases[] = {
      {"POST", "https://interop/?a=unknown", {R"({"method":"echo"})"}},
      {"GET", std::string("https://interop/?a=") + window.id() + "&b=No.Such.Class", {}},
  };
  for (const auto& c : cases) {
    const Answer a = Call(c.method, c.url, c.post);
    ASSERT_TRUE(a.handler) << c.url;
    EXPECT_EQ(a.conts, 0) << c.url;
    EXPECT_EQ(a.cancels, 1) << c.url;
  }
  // A main thread that takes no task: the request is cancelled at once.
  g_accept_tasks = false;
  Ref<cef_request_t> request = MakeRequest("https://interop/?a=x", "HEAD");
  Driver d(CEFInteropStart("https://interop/?a=x", request.get()));
  bool now = false;
  // False together with now set to true is how a CEF resource handler says that the request is
  // cancelled immediately, without waiting for a callback.
  EXPECT_FALSE(d.Open(request.get(), &now));
  EXPECT_TRUE(now);
}

TEST_F(CEFInteropTest, RequestsThatDoNotFitGetNoHandler) {
  const struct {
    const char* method;
    const char* url;
    std::vector<std::string> post;
    // Kept apart from the element list so that "no body at all" and "a body with unusable content"
    // are separate cases.
    bool hasPost;
  } cases[] = {
      {"POST", "https://interop/?a=x", {"a", "b"}, true},  // two elements
      {"POST", "https://interop/?a=x", {""}, true},        // zero bytes
      {"POST", "https://interop/?a=x", {}, false},         // no body
      {"PUT", "https://interop/?a=x", {}, false},
      {"GET", "https://elsewhere.test/?a=x&b=T", {}, false},
      {"GET", "https://interop/other?a=x&b=T", {}, false},
  };
  for (const auto& c : cases) {
    RequestData data;
    data.url = c.url;
    data.method = c.method;
    data.post_elements = c.post;
    data.has_post = c.hasPost;
    Ref<cef_request_t> request(NewRequest(data, false));
    EXPECT_EQ(CEFInteropStart(c.url, request.get()), nullptr) << c.method << " " << c.url;
  }
  // A null request gives no handler either, even for an address of the bridge.
  EXPECT_EQ(CEFInteropStart("https://interop/", nullptr), nullptr);
}

// An OPTIONS request touches no instance, so Open answers it directly: now is true, no task is
// queued and the headers are ready at once.
TEST_F(CEFInteropTest, PreflightsAreAnsweredAndTheBodyCannotBeSkipped) {
  Ref<cef_request_t> request = MakeRequest("https://interop/?a=x", "OPTIONS");
  Driver d(CEFInteropStart("https://interop/?a=x", request.get()));
  ASSERT_TRUE(d);
  bool now = false;
  EXPECT_TRUE(d.Open(request.get(), &now));
  EXPECT_TRUE(now);
  EXPECT_TRUE(g_tasks.empty());
  const ResponseData r = d.Headers();
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(Header(r, "Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(Header(r, "Access-Control-Allow-Methods"), "GET, HEAD, POST, DELETE");
  int64_t skipped = 0;
  EXPECT_FALSE(d.Skip(1, &skipped));
  EXPECT_EQ(skipped, -328);
}

TEST_F(CEFInteropTest, ACancelledRequestIsNotContinued) {
  FakeWindow window;
  const std::string id = Create(window.id());
  Ref<cef_request_t> request = MakeRequest("https://interop/?a=" + id, "HEAD");
  Driver d(CEFInteropStart("https://interop/?a=" + id, request.get()));
  Ref<cef_callback_t> callback((new CountingCallback())->table());
  bool now = false;
  d.Open(request.get(), &now, callback.get());
  // The cancel arrives while the task is still queued. The task runs afterwards all the same and
  // must then leave the callback alone, with neither a cont nor a cancel.
  d.Cancel();
  RunTasks();
  EXPECT_EQ(CountingCallback::From(callback.get())->conts, 0);
  EXPECT_EQ(CountingCallback::From(callback.get())->cancels, 0);
}

// Through the factory: the skin's own pages reach the bridge, others not.
TEST_F(CEFInteropTest, TheFactoryHandsOnlyTheSkinsPagesToTheBridge) {
  // Makes pages from this address count as the skin's own, which the localhost case below depends
  // on.
  skin::internal::SkinApp_SetDevServer("http://localhost:3000");
  FakeWindow window;
  const std::string create = "?a=" + std::string(window.id()) + "&b=Test.Echo";
  const struct {
    const char* page;
    bool main;
    std::string url;
    int status;  // 0: not handed to the bridge
  } cases[] = {
      {"https://abc123.skin/index.html", true, "https://interop/" + create, 201},
      {"http://localhost:3000/", true, "https://interop/" + create, 201},
      {"https://abc123.skin/frame.html", false, "https://abc123.skin/instances/" + create, 201},
      // A create without a window id.
      {"https://abc123.skin/frame.html", false, "https://abc123.skin/instances/?x", 400},
      {"https://elsewhere.test/", true, "https://interop/" + create, 0},
      {"https://elsewhere.test/", false, "https://abc123.skin/instances/" + create, 0},
  };
  cef_scheme_handler_factory_t* factory = browser::cef::SchemeHandlerFactory::Get();
  for (const auto& c : cases) {
    Ref<cef_frame_t> frame = FakeFrame::Make(c.page, c.main);
    Ref<cef_request_t> request = MakeRequest(c.url, "GET", RT_XHR, {}, OriginOf(c.page));
    CefString scheme("https");
    // CEF's C interface passes a reference along with each object argument, and the callee
    // releases it. Give supplies those references, while the Refs keep the test's own.
    Driver d(factory->create(factory, nullptr, Give(frame.get()), scheme.get(), Give(request.get())));
    // Status 0 in the table stands for a null handler, so this line checks the page rule and the
    // later one checks what the bridge answered.
    EXPECT_EQ(static_cast<bool>(d), c.status != 0) << c.page << " " << c.url;
    if (!d) continue;
    bool now = false;
    d.Open(request.get(), &now);
    RunTasks();
    EXPECT_EQ(d.Headers().status, c.status) << c.page << " " << c.url;
  }
  // The setting is global; clearing it keeps the localhost address from counting as a skin page in
  // later tests.
  skin::internal::SkinApp_SetDevServer("");
}

}  // namespace
