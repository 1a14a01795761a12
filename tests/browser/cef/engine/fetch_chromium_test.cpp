// ctest-labels: heavy
// Request routing against a Chromium the engine starts: pages whose
// requests registered handlers answer, that continue to a loopback server,
// that go through URL requests, that meet a credential challenge, and that
// are cancelled.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <cstdlib>
#include <thread>

#include "browser/cef/engine/cef.h"
#include "browser/cef/engine/devtools.h"
#include "browser/cef/engine/fetchrouter.h"
#include "tests/browser/cef/engine/engine_fixture.h"
#include "tests/browser/cef/engine/page_server.h"
#include "tests/browser/cef/engine/test_handlers.h"
#include "tests/core/test_util.h"

namespace {

using namespace engine_test;
namespace engine = browser::cef::engine;

class TestClient : public RefObject<cef_client_t, TestClient> {
 public:
  Ref<cef_request_handler_t> requests;
  TestClient() {
    table_.get_request_handler = [](cef_client_t* self) -> cef_request_handler_t* {
      return Ref<cef_request_handler_t>(From(self)->requests).take();
    };
  }
};

class FetchChromiumTest : public ::testing::Test {
 protected:
  // One engine for the suite, with a temporary HOME and profile.
  static void SetUpTestSuite() {
    if (!HaveChromium()) return;
    dir_ = new test_util::TempDir("kl_fetch");
    home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", dir_->path().c_str(), 1);
    profile_ = dir_->path() + "/profile";
    cef_settings_t settings{};
    settings.size = sizeof settings;
    settings.windowless_rendering_enabled = 1;
    settings.log_severity = LOGSEVERITY_DISABLE;
    cef_string_from_utf8(profile_.data(), profile_.size(), &settings.cache_path);
    char arg0[] = "fetch_chromium_test";
    char* argv[] = {arg0, nullptr};
    cef_main_args_t args{1, argv};
    started_ = cef_initialize(&args, &settings, nullptr, nullptr) == 1;
    cef_string_clear(&settings.cache_path);
  }
  // After the engine stops, Chromium's children may take a moment to go
  // on a busy machine; none may stay.
  static void TearDownTestSuite() {
    if (!dir_) return;
    if (started_) cef_shutdown();
    started_ = false;
    EXPECT_TRUE(engine_test::RunUntil([] { return Leftovers(profile_) == 0; }, 10000))
        << "a Chromium process outlived the engine";
    if (!home_.empty()) setenv("HOME", home_.c_str(), 1);
    delete dir_;
    dir_ = nullptr;
  }

  // Processes whose command line names the profile.
  static int Leftovers(const std::string& profile) {
    int count = 0;
    DIR* proc = opendir("/proc");
    if (!proc) return 0;
    while (dirent* entry = readdir(proc)) {
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      int fd = open((std::string("/proc/") + entry->d_name + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      std::string cmdline;
      char buffer[4096];
      ssize_t n;
      while ((n = read(fd, buffer, sizeof buffer)) > 0) cmdline.append(buffer, static_cast<size_t>(n));
      close(fd);
      if (cmdline.find(profile) != std::string::npos) ++count;
    }
    closedir(proc);
    return count;
  }

  void SetUp() override {
    if (!HaveChromium()) GTEST_SKIP() << "no Chromium";
    ASSERT_TRUE(started_);
    cef_clear_scheme_handler_factories();
    client_ = new TestClient;
    requests_ = new TestRequestHandler;
    resources_ = new TestResourceRequestHandler;
    requests_->resource = Ref<cef_resource_request_handler_t>::Adopt(resources_->table());
    client_->requests = Ref<cef_request_handler_t>::Adopt(requests_->table());
  }
  void TearDown() override {
    if (browser_) {
      Ref<cef_browser_host_t> host(browser_->get_host(browser_.get()));
      if (host) host->close_browser(host.get(), 1);
      browser_.reset();
    }
    cef_clear_scheme_handler_factories();
    for (auto& release : held_) release();
    held_.clear();
    if (client_) client_->Release();
    if (requests_) requests_->Release();
    if (resources_) resources_->Release();
  }

  void Open(const std::string& url) {
    cef_window_info_t info{};
    info.windowless_rendering_enabled = 1;
    info.bounds = {0, 0, 400, 300};
    cef_browser_settings_t settings{};
    settings.size = sizeof(settings);
    CefString blank("about:blank");
    client_->AddRef();
    browser_ = Ref<cef_browser_t>(
        cef_browser_host_create_browser_sync(&info, client_->table(), blank.get(), &settings, nullptr, nullptr));
    ASSERT_TRUE(browser_);
    Navigate(url);
  }

  void Navigate(const std::string& url) {
    Ref<cef_frame_t> frame(browser_->get_main_frame(browser_.get()));
    ASSERT_TRUE(frame);
    CefString u(url);
    frame->load_url(frame.get(), u.get());
  }

  // The page's answer to expression, as text ("<error: …>" on failure).
  std::string Evaluate(const std::string& expression) {
    return engine_test::Evaluate(engine::SessionOf(Ref<cef_browser_t>(browser_).take()), expression, true, 15000);
  }

  // Waits until the page's expression gives want, running this thread's
  // loop (the engine's main thread) meanwhile.
  std::string WaitFor(const std::string& expression, const std::string& want) {
    std::string got;
    engine_test::RunUntil([&] { return (got = Evaluate(expression)) == want; }, 20000);
    engine_test::RunUntil([] { return false; }, 100);  // what the page's load posted
    return got;
  }

  static void Register(TestFactory* factory, const char* scheme, const std::string& domain) {
    CefString s(scheme), d(domain);
    factory->AddRef();
    ASSERT_EQ(cef_register_scheme_handler_factory(s.get(), d.get(), factory->table()), 1);
  }

  static std::string SyncXhr(const std::string& method, const std::string& url, const std::string& body = "") {
    return "(()=>{try{var r=new XMLHttpRequest();r.open('" + method + "','" + url +
           "',false);r.send(" + (body.empty() ? "null" : "'" + body + "'") +
           ");return r.status+'|'+(r.getResponseHeader('X-Rewritten')||'')+'|'+r.responseText;}"
           "catch(e){return 'threw '+e.name;}})()";
  }

  static inline test_util::TempDir* dir_ = nullptr;
  static inline std::string home_, profile_;
  static inline bool started_ = false;
  TestClient* client_ = nullptr;
  TestRequestHandler* requests_ = nullptr;
  TestResourceRequestHandler* resources_ = nullptr;
  Ref<cef_browser_t> browser_;
  std::vector<std::function<void()>> held_;
};

// The skin's way: a page from a made-up https host, and a synchronous
// request of the page answered by the handler with what it was sent.
TEST_F(FetchChromiumTest, ASynchronousRequestOfAServedPageIsAnsweredByItsHandler) {
  const std::string host = "k" + std::to_string(getpid()) + ".skin";
  auto* factory = new TestFactory;
  held_.emplace_back([factory] { factory->Release(); });
  std::mutex mutex;
  std::map<std::string, cef_resource_type_t> types;
  std::string firstParty;
  factory->make = [&](cef_frame_t*, const std::string&, cef_request_t* request) -> cef_resource_handler_t* {
    auto* h = new TestHandler;
    std::string url = RequestUrl(request);
    {
      std::lock_guard lock(mutex);
      types[url.substr(url.rfind('/'))] = request->get_resource_type(request);
      firstParty = TakeUserFree(request->get_first_party_for_cookies(request));
    }
    if (url.find("/api") != std::string::npos) {
      Ref<cef_post_data_t> post(request->get_post_data(request));
      std::string sent;
      if (post) {
        size_t count = 1;
        cef_post_data_element_t* element = nullptr;
        post->get_elements(post.get(), &count, &element);
        Ref<cef_post_data_element_t> e(element);
        if (e) {
          sent.resize(e->get_bytes_count(e.get()));
          e->get_bytes(e.get(), sent.size(), sent.data());
        }
      }
      h->pieces = {"pong:" + sent};
    } else {
      h->mime = "text/html";
      h->pieces = {"<!doctype html><title>skin</title><body>served</body>"};
    }
    return h->table();
  };
  Register(factory, "https", host);
  Open("https://" + host + "/index.html");
  EXPECT_EQ(WaitFor("document.title", "skin"), "skin");
  EXPECT_EQ(Evaluate("window.isSecureContext ? 'secure' : 'not'"), "secure");
  EXPECT_EQ(Evaluate(SyncXhr("POST", "/api", "ping")), "200||pong:ping");
  std::lock_guard lock(mutex);
  EXPECT_EQ(types["/index.html"], RT_MAIN_FRAME);
  EXPECT_EQ(types["/api"], RT_XHR);
  EXPECT_EQ(firstParty, "https://" + host + "/index.html");  // the top page's, for its cookies
}

// The frame of a page's first request is its new document's, also while
// the main thread is busy and has not yet heard of that document: the
// router asks whose frame it is on the pipe's thread.
TEST_F(FetchChromiumTest, AFirstRequestsFrameIsItsNewDocumentsWhileTheMainThreadIsBusy) {
  const std::string host = "f" + std::to_string(getpid()) + ".skin";
  auto* factory = new TestFactory;
  held_.emplace_back([factory] { factory->Release(); });
  std::mutex mutex;
  std::string scriptFrame;
  factory->make = [&](cef_frame_t* frame, const std::string&, cef_request_t* request) -> cef_resource_handler_t* {
    auto* h = new TestHandler;
    if (RequestUrl(request).find("/first.js") != std::string::npos) {
      std::lock_guard lock(mutex);
      scriptFrame = frame ? TakeUserFree(frame->get_url(frame)) : "<no frame>";
      h->mime = "text/javascript";
      h->pieces = {"document.title='ran'"};
    } else {
      h->mime = "text/html";
      h->pieces = {"<!doctype html><script src='/first.js'></script>"};
    }
    return h->table();
  };
  Register(factory, "https", host);
  Open("about:blank");
  engine_test::RunUntil([] { return false; }, 300);
  Navigate("https://" + host + "/index.html");
  // The main thread sleeps through the load.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mutex);
      if (!scriptFrame.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(scriptFrame, "https://" + host + "/index.html");
}

// Declined requests go to the network with the request handler's changes;
// a cancelled one fails in the page.
TEST_F(FetchChromiumTest, DeclinedRequestsReachTheServerWithChangedHeadersAndCancelledOnesFail) {
  PageServer server([](const PageRequest& r) {
    PageAnswer a;
    a.headers = {{"Content-Type", "text/html"}};
    a.body = r.path == "/" ? "<title>net</title>" : "seen:" + r.Header("X-Added");
    return a;
  });
  resources_->before = [](cef_request_t* request, cef_callback_t*) {
    if (RequestUrl(request).find("/blocked") != std::string::npos) return RV_CANCEL;
    SetRequestHeader(request, "X-Added", "by-handler");
    return RV_CONTINUE;
  };
  Open(server.Url("/"));
  EXPECT_EQ(WaitFor("document.title", "net"), "net");
  EXPECT_EQ(Evaluate(SyncXhr("GET", "/echo")), "200||seen:by-handler");
  EXPECT_EQ(Evaluate(SyncXhr("GET", "/blocked")), "threw NetworkError");
  for (const auto& r : server.Requests()) EXPECT_NE(r.path, "/blocked");
  // Both ends reach the request handler: the network's for the one it
  // loaded, the cancel for the other.
  auto statusOf = [&](const char* path) {
    std::lock_guard lock(resources_->mutex);
    for (const auto& [url, status] : resources_->completed)
      if (url.find(path) != std::string::npos) return status;
    return UR_UNKNOWN;
  };
  EXPECT_EQ(statusOf("/blocked"), UR_CANCELED);
  EXPECT_TRUE(engine_test::RunUntil([&] { return statusOf("/echo") == UR_SUCCESS; }, 10000));
}

// A handler that goes through a URL request over the page's request: the
// server's answer reaches the URL request's client, and the page gets the
// handler's answer made from it, with a header of the handler's.
TEST_F(FetchChromiumTest, AUrlRequestOverThePagesRequestLetsTheHandlerRewriteTheAnswer) {
  PageServer server([](const PageRequest& r) {
    PageAnswer a;
    a.headers = {{"Content-Type", "text/html"}};
    a.body = r.path == "/" ? "<title>page</title>" : "server:" + r.Header("X-Loader");
    return a;
  });
  auto* factory = new TestFactory;
  held_.emplace_back([factory] { factory->Release(); });
  factory->make = [](cef_frame_t* frame, const std::string&, cef_request_t* incoming) -> cef_resource_handler_t* {
    if (RequestUrl(incoming).find("/rewrite") == std::string::npos) return nullptr;
    auto* handler = new TestHandler;
    handler->open_now = false;
    auto* client = new TestUrlClient;
    client->on_complete = [handler, client] {
      handler->status = client->response_status;
      handler->headers = {{"X-Rewritten", "yes"}};
      handler->pieces = {client->data};
      Ref<cef_callback_t> open = handler->TakeOpen();
      if (open) open->cont(open.get());
    };
    Ref<cef_request_t> copy = LoaderCopy(incoming);
    Ref<cef_urlrequest_t> urlRequest(frame->create_urlrequest(frame, copy.take(), client->table()));
    EXPECT_TRUE(urlRequest);
    return handler->table();
  };
  Register(factory, "http", "127.0.0.1");
  Open(server.Url("/"));
  EXPECT_EQ(WaitFor("document.title", "page"), "page");
  EXPECT_EQ(Evaluate(SyncXhr("GET", "/rewrite")), "200|yes|server:yes");
}

// A server's challenge reaches the request handler, whose answer (given on
// another thread) goes back to the server.
TEST_F(FetchChromiumTest, AChallengeIsAnsweredThroughTheCallback) {
  PageServer server(BasicAuthPage);
  std::mutex mutex;
  AuthSeen seen;
  std::vector<std::thread> answers;
  requests_->auth = [&](const AuthSeen& s, Ref<cef_auth_callback_t> cb) {
    std::lock_guard lock(mutex);
    seen = s;
    answers.emplace_back([cb = std::move(cb)] {
      CefString user("ann"), password("pw");
      cb->cont(cb.get(), user.get(), password.get());
    });
    return 1;
  };
  Open(server.Url("/"));
  EXPECT_EQ(WaitFor("document.title", "welcome"), "welcome");
  std::lock_guard lock(mutex);
  for (auto& t : answers) t.join();
  EXPECT_EQ(seen.host, "127.0.0.1");
  EXPECT_EQ(seen.port, server.Port());
  EXPECT_EQ(seen.realm, "kl");
  EXPECT_EQ(seen.scheme, "basic");
  EXPECT_FALSE(seen.proxy);
}


// A server's redirect reaches the request handler, which sends the page
// elsewhere.
TEST_F(FetchChromiumTest, ARedirectCanBeSentElsewhereByTheRequestHandler) {
  PageServer server([](const PageRequest& r) {
    PageAnswer a;
    if (r.path == "/r") {
      a.status = "302 Found";
      a.headers = {{"Location", "/target"}};
    } else {
      a.headers = {{"Content-Type", "text/html"}};
      a.body = "<title>" + r.path.substr(1) + "</title>";
    }
    return a;
  });
  std::mutex mutex;
  std::string from, to;
  resources_->redirect = [&](const std::string& oldUrl, std::string& newUrl) {
    std::lock_guard lock(mutex);
    from = oldUrl;
    to = newUrl;
    newUrl = newUrl.substr(0, newUrl.rfind('/')) + "/elsewhere";
  };
  Open(server.Url("/r"));
  EXPECT_EQ(WaitFor("document.title", "elsewhere"), "elsewhere");
  std::lock_guard lock(mutex);
  EXPECT_EQ(from, server.Url("/r"));
  EXPECT_EQ(to, server.Url("/target"));
}
}  // namespace
