// The client handler driven through the engine's structures with fake
// browsers, hosts and frames, a skin window without a native window, and
// the engine's threads replaced by the handler's seams.
#include "browser/cef/clienthandler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "browser/cef/interopwire.h"
#include "browser/cef/popupclienthandler.h"
#include "browser/cef/scopedcefstring.h"
#include "core/authenticateflag.h"
#include "core/debug.h"
#include "core/log.h"
#include "core/dictionary.h"
#include "core/encoding.h"
#include "core/json.h"
#include "core/notification.h"
#include "core/platform_thread.h"
#include "core/shell.h"
#include "core/thread.h"
#include "core/webget.h"
#include "skin/l10n.h"
#include "skin/skinwindow.h"
#include "tests/browser/cef/cef_fakes.h"
#include "tests/core/test_util.h"
#include "tests/skin/script_test_util.h"
#include "workflow/workflowapp.h"

namespace {

using browser::cef::ClientHandler;
using browser::cef::ClientHandlerDelegate;
using cef_fakes::FakeAuthCallback;
using cef_fakes::FakeBrowser;
using cef_fakes::FakeFrame;
using cef_fakes::FakeMenuCallback;
using cef_fakes::FakeMenuModel;
using cef_fakes::FakeMenuParams;
using cef_fakes::Give;
using cef_fakes::MakeRequest;
using cef_fakes::Ref;

// Registered during static initialisation, so the environment is known before googletest starts
// running tests. Googletest owns the raw pointer from here on, so nothing may delete it.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new script_test::SkinInteropEnvironment);

// The engine's threads: the test thread counts as the IO thread while
// g_on_io is set; posted tasks wait in g_posted until the test runs them.
thread_local bool g_on_io = false;
// One recorded post. The delay is only kept for the tests to compare; RunPosted runs the task at
// once, however long it asked to wait.
struct Posted {
  Ref<cef_task_t> task;
  int64_t delay;
};
// There is no lock, so posting and running must both happen on the test's own thread.
std::vector<Posted> g_posted;

// Answers 0 for a thread id other than TID_IO, even when asked from the test thread. As g_on_io is
// per thread, a std::thread started by a test does not inherit the IO role.
int FakeCurrentlyOn(cef_thread_id_t thread) { return thread == TID_IO && g_on_io ? 1 : 0; }
// Takes over the reference that comes with the task, so the task lives until its entry is dropped.
// The thread id is not kept, and 1 reports the post as accepted.
int FakePost(cef_thread_id_t, cef_task_t* task, int64_t delay) {
  g_posted.push_back({Ref<cef_task_t>(task), delay});
  return 1;
}
// Runs the tasks posted so far (not those they post); how many ran.
size_t RunPosted() {
  // The queue is swapped out first because a task may post itself again: a push_back into the
  // vector being walked would invalidate the loop. It also means a task that keeps reposting runs
  // once per call instead of looping here for ever.
  std::vector<Posted> now;
  now.swap(g_posted);
  for (auto& p : now) p.task->execute(p.task.get());
  return now.size();
}

// Counts calls and ignores the pixels. A step in unembeds is how the tests see that closing has
// finished, as opposed to merely begun.
struct RecordingDelegate : ClientHandlerDelegate {
  int unembeds = 0;
  int views = 0;
  void OnUnembed() override { ++unembeds; }
  void OnViewChange(ClientHandler*, unsigned char*, int, int, int) override { ++views; }
};

// TakeUserFree disposes of the string the engine hands to its caller, while the name was allocated
// here and must be cleared here. A header that is not set reads as an empty string.
std::string Header(cef_request_t* request, const char* name) {
  cef_string_t n = browser::cef::ToCefString(name);
  std::string value = browser::cef::engine::TakeUserFree(request->get_header_by_name(request, &n));
  cef_string_clear(&n);
  return value;
}

std::string UrlOf(cef_request_t* request) { return browser::cef::engine::TakeUserFree(request->get_url(request)); }

// The handler of a nativeless skin window and the engine tables it answers.
class ClientHandlerTest : public testing::Test {
 protected:
  // The seams go in before the handler exists, so its thread checks and posts meet the fakes from
  // the start. Security off and the language "en-US" form the baseline that the tests'
  // expectations rest on; a test that needs something else sets it itself.
  void SetUp() override {
    browser::cef::internal::SetThreadFunctions(FakeCurrentlyOn, FakePost);
    g_posted.clear();
    window_ = SkinWindow_Create();
    handler_ = ClientHandler::Create(&delegate_, window_);
    // GetClient hands over a reference of its own, separate from the creator's reference that
    // TearDown gives back through Release.
    client_ = Ref<cef_client_t>(handler_->GetClient());
    Authenticate_SetEnabled(false);
    skin::L10N::Get().SetLanguage("en-US");
  }
  void TearDown() override {
    // The browser must go first, because a handler destroyed while it holds one aborts. If the
    // test has closed it already, GetBrowser yields null and the close is skipped.
    if (Ref<cef_browser_t> b{handler_->GetBrowser()}) Close(b);
    client_.reset();
    handler_->Release();
    // Tasks left waiting run while the window and the fake thread functions are still there; after
    // the next lines they would find neither.
    RunPosted();
    SkinWindow_Release(&window_);
    Authenticate_SetEnabled(true);
    browser::cef::internal::SetThreadFunctions(nullptr, nullptr);
  }

  cef_life_span_handler_t* LifeSpan() { return Held(client_->get_life_span_handler(client_.get())); }
  cef_load_handler_t* Load() { return Held(client_->get_load_handler(client_.get())); }
  cef_request_handler_t* Request() { return Held(client_->get_request_handler(client_.get())); }
  cef_context_menu_handler_t* Menu() { return Held(client_->get_context_menu_handler(client_.get())); }
  cef_keyboard_handler_t* Keys() { return Held(client_->get_keyboard_handler(client_.get())); }
  cef_display_handler_t* Display() { return Held(client_->get_display_handler(client_.get())); }
  // Asks as for a navigation that is no download and has no known initiator. The share() calls add
  // a reference for the callee to consume, while the table passed as its own first argument is not
  // counted.
  cef_resource_request_handler_t* Resource(const Ref<cef_browser_t>& b, const Ref<cef_request_t>& r) {
    int disable = 0;
    cef_request_handler_t* h = Request();
    return Held(h->get_resource_request_handler(h, b.share(), nullptr, r.share(), 1, 0, nullptr, &disable));
  }

  // Sets the browser directly instead of going through the engine's creation callback. The
  // returned reference keeps the fake readable after the handler has let go of it.
  Ref<cef_browser_t> Main(int id = 1) {
    Ref<cef_browser_t> b = FakeBrowser::Make(id);
    handler_->SetBrowser(b.get());
    return b;
  }
  // Returns the handler's verdict. The handler may rewrite the request in place, so callers read
  // the URL and the headers from r afterwards.
  cef_return_value_t LoadResource(const Ref<cef_browser_t>& b, const Ref<cef_request_t>& r) {
    cef_resource_request_handler_t* h = Resource(b, r);
    FakeFrame& frame = FakeBrowser::Of(b).Frame();
    return h->on_before_resource_load(h, b.share(), Give(frame.table()), r.share(), nullptr);
  }
  // Takes the route the engine uses when a browser is gone; the handler itself decides whether b
  // is its main browser.
  void Close(const Ref<cef_browser_t>& b) { LifeSpan()->on_before_close(LifeSpan(), b.share()); }
  // Delivers the form as if the renderer had sent it. True means the handler reported the message
  // as handled, which it also does for unknown names.
  bool Message(const Ref<cef_browser_t>& b, const browser::cef::ProcessMessageForm& form) {
    return client_->on_process_message_received(client_.get(), b.share(), nullptr, PID_RENDERER,
                                                browser::cef::ToEngineMessage(form)) != 0;
  }

  // The getters hand over a reference; the handler outlives the test's use.
  template <typename T>
  T* Held(T* table) {
    // The engine's counted structures begin with cef_base_ref_counted_t, so the cast reaches the
    // shared reference count and one vector can hold tables of different types.
    held_.emplace_back(reinterpret_cast<cef_base_ref_counted_t*>(table));
    return table;
  }

  RecordingDelegate delegate_;
  void* window_ = nullptr;
  ClientHandler* handler_ = nullptr;
  Ref<cef_client_t> client_;
  // Declared last and so destroyed first: the table references are dropped while delegate_ still
  // exists. That happens after TearDown, when the fixture object itself goes.
  std::vector<browser::cef::ScopedRefPtr<cef_base_ref_counted_t>> held_;
};

// ---------------------------------------------------------------------------
// URL policy

// A stand-in xdg-open first on PATH records the URLs it is asked to open.
class ExternalUrls : public ClientHandlerTest {
 protected:
  void SetUp() override {
    ClientHandlerTest::SetUp();
    // Kept so that TearDown can restore it; the variable belongs to the whole process and would
    // otherwise leak into later tests.
    path_ = Platform_GetEnvironmentVariable("PATH");
    const std::string stub = dir_.Path("xdg-open");
    // Appends, since several processes may each add a line. The URL is an argument to printf and
    // not its format, so a percent sign in it is written as it stands.
    std::ofstream(stub) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" << dir_.Path("opened") << "\"\n";
    // Without the execute bit the search along PATH would pass over the stub and could reach a
    // real xdg-open.
    chmod(stub.c_str(), 0700);
    // Put in front rather than in place of the old PATH, so the stub wins while the other programs
    // stay reachable.
    Platform_SetEnvironmentVariable("PATH", (dir_.path() + ":" + path_).c_str());
    ASSERT_TRUE(WorkflowApp_InitMinimal("prog"));
    test_util::Root config;
    ASSERT_TRUE(core::JSON(config.d).Load(std::string_view(R"({"cef":{"externalUrls":["*.example.com/*"]}})")));
    test_util::Root merged;
    // SkipRoot steps past the root the JSON was loaded under, so that "cef" ends up directly below
    // the root of merged.
    Dictionary_Merge(merged.d, Dictionary_SkipRoot(config.d), core::merge_flags::kOverwrite);
    ASSERT_TRUE(WorkflowApp_LoadConfigFromDictionary(merged.d));
  }
  // Undoes SetUp in reverse: the configuration goes first, then PATH, then the base fixture with
  // its handler and window.
  void TearDown() override {
    WorkflowApp_RemoveMinimal();
    Platform_SetEnvironmentVariable("PATH", path_.c_str());
    ClientHandlerTest::TearDown();
  }
  // The URLs opened so far, waiting up to 10 s for count of them.
  std::vector<std::string> Opened(size_t count) {
    // Rereads the whole file on each round, 1000 rounds of 10 ms. On a time-out it returns what is
    // there, so the caller's comparison fails with the real list instead of hanging. It stops as
    // soon as count lines exist, so later extras go unseen.
    std::vector<std::string> lines;
    for (int i = 0; i < 1000; ++i) {
      lines.clear();
      std::ifstream in(dir_.Path("opened"));
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return lines;
  }

  test_util::TempDir dir_{"kl_clienthandler"};
  std::string path_;
};

// RV_CANCEL tells the engine to drop the load because the URL went elsewhere. The third case shows
// that matching ignores case while the URL is passed on unchanged. In the fifth, ".example.com" is
// followed by another dot instead of the slash, so the pattern does not match.
TEST_F(ExternalUrls, ListedHostsOpenInTheSystemBrowserAndAreNotLoaded) {
  Ref<cef_browser_t> b = Main();
  struct Case {
    const char* url;
    bool external;
  };
  const Case cases[] = {
      {"https://www.example.com/page", true},
      {"http://user:pw@shop.example.com/cart", true},
      {"https://WWW.EXAMPLE.COM/", true},
      {"https://example.com/page", false},     // the pattern needs the dot
      {"https://www.example.com", false},      // and the slash
      {"https://www.example.com.evil.test/x", false},
      {"data:text/html,a.example.com/", false},  // no "://"
  };
  // Filled with the URLs that should leave the program, three here, which is also the number
  // Opened waits for.
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    Ref<cef_request_t> request = MakeRequest(c.url);
    EXPECT_EQ(LoadResource(b, request), c.external ? RV_CANCEL : RV_CONTINUE) << c.url;
    if (c.external) expected.push_back(c.url);
  }
  // Each URL is opened by a process of its own, so they may land in any order.
  std::vector<std::string> opened = Opened(expected.size());
  std::sort(opened.begin(), opened.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(opened, expected);
}

// Popups reach the URL policy through on_before_popup instead of a resource load. The result 1
// stops the engine from creating the window, and client staying null shows that no popup handler
// was made for it.
TEST_F(ExternalUrls, ListedPopupsAreCancelledWithoutAClient) {
  Ref<cef_browser_t> b = Main();
  cef_life_span_handler_t* h = LifeSpan();
  cef_string_t url = browser::cef::ToCefString("https://docs.example.com/help");
  cef_popup_features_t features{};
  cef_window_info_t info{};
  cef_client_t* client = nullptr;
  int noScript = 0;
  EXPECT_EQ(h->on_before_popup(h, b.share(), nullptr, &url, nullptr, WOD_NEW_POPUP, 1, &features, &info,
                               &client, nullptr, nullptr, &noScript),
            1);
  EXPECT_EQ(client, nullptr);
  cef_string_clear(&url);
  EXPECT_EQ(Opened(1), std::vector<std::string>{"https://docs.example.com/help"});
}

// ---------------------------------------------------------------------------
// Resource loads

TEST_F(ClientHandlerTest, LanguageHeadersComeFromTheSkinUnlessThePageChoseOne) {
  Ref<cef_browser_t> b = Main();
  struct Case {
    const char* language;  // null: no header
    const char* wantLanguage;
    const char* wantEncoding;
  };
  // "zz" is replaced just as a missing header is, so it does not count as a choice of the page.
  // "de" does: it stays as it is, and then no Accept-Encoding is added either.
  const Case cases[] = {
      {nullptr, "en-US,en;q=0.9", "gzip, deflate, br"},
      {"zz", "en-US,en;q=0.9", "gzip, deflate, br"},
      {"de", "de", ""},
  };
  for (const Case& c : cases) {
    browser::cef::engine::HeaderList headers;
    if (c.language) headers.push_back({"Accept-Language", c.language});
    Ref<cef_request_t> request = MakeRequest("https://skin.test/a.css", "GET", RT_STYLESHEET, headers);
    EXPECT_EQ(LoadResource(b, request), RV_CONTINUE);
    EXPECT_EQ(Header(request.get(), "Accept-Language"), c.wantLanguage) << (c.language ? c.language : "none");
    EXPECT_EQ(Header(request.get(), "Accept-Encoding"), c.wantEncoding) << (c.language ? c.language : "none");
  }
  // The handler and its browser already exist at this point, so the new value shows that the
  // language is looked up at load time. The header is the full tag followed by its bare language
  // at a lower weight: "de-AT" gives "de-AT,de;q=0.9".
  skin::L10N::Get().SetLanguage("de-AT");
  Ref<cef_request_t> request = MakeRequest("https://skin.test/b.css");
  LoadResource(b, request);
  EXPECT_EQ(Header(request.get(), "Accept-Language"), "de-AT,de;q=0.9");
}

TEST_F(ClientHandlerTest, RedirectRulesRewriteLoadsAndRedirects) {
  ASSERT_TRUE(WebGet_Init());
  ASSERT_TRUE(WebGet_RedirectAdd("cdn", 2, true, "^https://old\\.test/", "https://new.test/", 0, 0));
  Ref<cef_browser_t> b = Main();
  Ref<cef_request_t> request = MakeRequest("https://old.test/x.js");
  EXPECT_EQ(LoadResource(b, request), RV_CONTINUE);
  EXPECT_EQ(UrlOf(request.get()), "https://new.test/x.js");
  Ref<cef_request_t> other = MakeRequest("https://other.test/x.js");
  LoadResource(b, other);
  EXPECT_EQ(UrlOf(other.get()), "https://other.test/x.js");

  // On a redirect the handler rewrites the target string in place rather than the request. The
  // string remains this test's to clear.
  cef_resource_request_handler_t* h = Resource(b, request);
  cef_string_t newUrl = browser::cef::ToCefString("https://old.test/moved");
  h->on_resource_redirect(h, b.share(), nullptr, request.share(), nullptr, &newUrl);
  EXPECT_EQ(browser::cef::ToUtf8(&newUrl), "https://new.test/moved");
  cef_string_clear(&newUrl);
  WebGet_Remove();
}

// A popup client that asks for developer tools.
class FakePopupClient final : public browser::cef::PopupClientHandler {
 public:
  // Read and cleared by the handler through the two accessors below; staying true would open the
  // tools again at the popup's next load.
  bool show = false;
  bool GetShowDeveloperTools() override { return show; }
  void SetShowDeveloperTools(bool on) override { show = on; }
  // The tests keep these objects on the stack, so counting does nothing and Release reports that
  // the object was not destroyed.
  void AddRef() override {}
  bool Release() override { return false; }
  cef_client_t* GetClient() override { return nullptr; }
};

TEST_F(ClientHandlerTest, DeveloperToolsOpenOnceAtTheFirstLoadAndForEachAskingPopup) {
  // Must be set before the first load, since that load decides. The second URL opens nothing more,
  // so the single title names index.html.
  handler_->showDeveloperTools_ = true;
  Ref<cef_browser_t> b = Main();
  for (const char* url : {"https://skin.test/index.html", "https://skin.test/app.js"}) LoadResource(b, MakeRequest(url));
  EXPECT_EQ(FakeBrowser::Of(b).Host().dev_tools,
            std::vector<std::string>{"https://skin.test/index.html - DevTools"});

  Ref<cef_browser_t> popup = FakeBrowser::Make(2);
  FakePopupClient asking;
  asking.show = true;
  FakePopupClient quiet;
  // The first call opens the tools and clears the flag, the quiet client asks for none, and the
  // third call finds the flag already cleared, which leaves one opening. BeforeResourceLoad is
  // called directly because it takes the popup's client as an argument.
  for (FakePopupClient* client : {&asking, &quiet, &asking}) {
    Ref<cef_request_t> r = MakeRequest("https://skin.test/popup.html");
    handler_->BeforeResourceLoad(client, popup.get(), nullptr, r.get(), nullptr);
  }
  EXPECT_EQ(FakeBrowser::Of(popup).Host().dev_tools.size(), 1u);  // the flag is read and cleared
  EXPECT_FALSE(asking.show);
}

// Leaves showDeveloperTools_ untouched, so this also pins its default of false.
TEST_F(ClientHandlerTest, DeveloperToolsStayClosedWhenNotAskedFor) {
  Ref<cef_browser_t> b = Main();
  LoadResource(b, MakeRequest("https://skin.test/index.html"));
  EXPECT_TRUE(FakeBrowser::Of(b).Host().dev_tools.empty());
}

TEST_F(ClientHandlerTest, LongDeveloperToolsTitlesAreCut) {
  handler_->showDeveloperTools_ = true;
  Ref<cef_browser_t> b = Main();
  const std::string url = "https://skin.test/" + std::string(150 - 18, 'a');
  ASSERT_EQ(url.size(), 150u);
  LoadResource(b, MakeRequest(url));
  ASSERT_EQ(FakeBrowser::Of(b).Host().dev_tools.size(), 1u);
  EXPECT_EQ(FakeBrowser::Of(b).Host().dev_tools[0], url.substr(0, 100) + "... - DevTools");

  // A cut never splits a character: the title stays UTF-8.
  Ref<cef_browser_t> popup = FakeBrowser::Make(2);
  FakePopupClient asking;
  asking.show = true;
  // 18 + 81 = 99 bytes come before the first two-byte character, which therefore fills the bytes
  // at offsets 99 and 100. Cutting at 100 would leave its lead byte alone, so the title keeps only
  // the first 99.
  const std::string wide = "https://skin.test/" + std::string(81, 'b') + "\xc3\xa9\xc3\xa9";  // byte 100 is inside
  handler_->BeforeResourceLoad(&asking, popup.get(), nullptr, MakeRequest(wide).get(), nullptr);
  ASSERT_EQ(FakeBrowser::Of(popup).Host().dev_tools.size(), 1u);
  EXPECT_EQ(FakeBrowser::Of(popup).Host().dev_tools[0], wide.substr(0, 99) + "... - DevTools");
}

// ---------------------------------------------------------------------------
// Closing

TEST_F(ClientHandlerTest, ClosingWithTwoPopupsWaitsForTheLastOne) {
  Ref<cef_browser_t> b = Main();
  Ref<cef_browser_t> p1 = FakeBrowser::Make(2), p2 = FakeBrowser::Make(3);
  // Registers the popups with the handler; the main browser's close has to wait until this list is
  // empty again.
  handler_->PopupCreated(p1.get());
  handler_->PopupCreated(p2.get());

  Close(p1);  // a popup's own close is not the main browser's
  EXPECT_EQ(FakeBrowser::Of(p1).Host().force_closes, 0);

  // Asks the registered popups to close and then waits. p1 is asked too, because its
  // on_before_close above did not take it off the list; PopupClosed does that.
  Close(b);
  EXPECT_EQ(FakeBrowser::Of(p1).Host().force_closes, 1);
  EXPECT_EQ(FakeBrowser::Of(p2).Host().force_closes, 1);
  EXPECT_EQ(delegate_.unembeds, 0);

  // Matched by is_same, not by pointer.
  Ref<cef_browser_t> p1Again = FakeBrowser::Make(2);
  // A different object with the same id 2, as the engine may hand out a new wrapper for the same
  // browser. Comparing pointers would leave p1 on the list and the close would never finish.
  handler_->PopupClosed(p1Again.get());
  EXPECT_EQ(delegate_.unembeds, 0);
  // The last popup is gone, so the delegate is told once and the handler drops its browser.
  handler_->PopupClosed(p2.get());
  EXPECT_EQ(delegate_.unembeds, 1);
  EXPECT_EQ(Ref<cef_browser_t>(handler_->GetBrowser()).get(), nullptr);
}

TEST_F(ClientHandlerTest, ClosingWithoutPopupsFinishesAtOnceAndCancelsChallenges) {
  Ref<cef_browser_t> b = Main();
  EXPECT_EQ(Ref<cef_browser_t>(handler_->GetBrowser()).get(), b.get());
  Ref<cef_browser_t> second = FakeBrowser::Make(9);
  // A handler keeps its first browser until that one has closed.
  handler_->SetBrowser(second.get());  // ignored while one is held
  EXPECT_EQ(Ref<cef_browser_t>(handler_->GetBrowser()).get(), b.get());

  // This reference keeps the fake alive, so its answers can still be read after the challenge has
  // been dropped.
  browser::cef::ScopedRefPtr<cef_auth_callback_t> callback((new FakeAuthCallback())->table());
  // GetAuthCredentials aborts when called off the IO thread, so the flag is raised just around
  // this call.
  g_on_io = true;
  browser::cef::GetAuthCredentials(false, nullptr, 80, nullptr, callback);
  g_on_io = false;

  Close(second);  // not the main browser
  EXPECT_EQ(delegate_.unembeds, 0);
  Close(b);
  EXPECT_EQ(delegate_.unembeds, 1);
  EXPECT_EQ(Ref<cef_browser_t>(handler_->GetBrowser()).get(), nullptr);
  // The challenge was started without naming this handler, yet its close cancelled it: pending
  // challenges are shared by the process and not kept per handler.
  EXPECT_EQ(FakeAuthCallback::From(callback.get())->Answers(), std::vector<std::string>{"cancel"});
  handler_->PopupClosed(b.get());
  EXPECT_EQ(delegate_.unembeds, 1);  // the delegate is forgotten
}

using ClientHandlerDeathTest = ClientHandlerTest;

// The statement runs in a child process, so the fixture's own handler is untouched. Release drops
// the only reference while a browser is still held, and that is the moment of the check. The suite
// name ends in DeathTest, which makes googletest run it ahead of the ordinary suites.
TEST_F(ClientHandlerDeathTest, DestroyingAHandlerThatHoldsABrowserAborts) {
  EXPECT_DEATH(
      {
        ClientHandler* h = ClientHandler::Create(nullptr, nullptr);
        Ref<cef_browser_t> b = FakeBrowser::Make(5);
        h->SetBrowser(b.get());
        h->Release();
      },
      "Attempt to destroy the ClientHandler while it is not shut down");
}

// ---------------------------------------------------------------------------
// Scripts and process messages

TEST_F(ClientHandlerTest, ExecuteScriptSendsTheTaskToTheMainFrame) {
  // With no browser there is no frame to send to; the call reports false instead of failing.
  EXPECT_FALSE(handler_->ExecuteScript("cb", "{}"));
  Ref<cef_browser_t> b = Main();
  EXPECT_TRUE(handler_->ExecuteScript("cb1", "{\"a\":1}"));
  // A reference into the fake frame, so it shows the message sent by the call above. Decoding it
  // again and comparing whole forms checks the name and both arguments together.
  auto& sent = FakeBrowser::Of(b).Frame().sent;
  ASSERT_EQ(sent.size(), 1u);
  const auto form = browser::cef::FromEngineMessage(sent[0].get());
  ASSERT_TRUE(form);
  EXPECT_EQ(*form, browser::cef::ScriptTaskRunMessage({"cb1", "{\"a\":1}"}));
}

// The thread starts inside the death statement, so it exists only in the child process. The abort
// ends that process before join returns.
TEST_F(ClientHandlerDeathTest, ExecuteScriptOffTheMainThreadAborts) {
  EXPECT_DEATH(
      {
        std::thread t([&] { handler_->ExecuteScript("cb", ""); });
        t.join();
      },
      "Function not on main thread");
}

TEST_F(ClientHandlerTest, UserAgentMessageSetsTheWebLayersAgent) {
  Ref<cef_browser_t> b = Main();
  // The web layer has to be running before it can be given an agent; Remove below ends it again.
  ASSERT_TRUE(WebGet_Init());
  EXPECT_TRUE(Message(b, browser::cef::UserAgentMessage("TestAgent/1.0")));
  EXPECT_EQ(WebGet_GetUserAgent(), "TestAgent/1.0");
  EXPECT_TRUE(Message(b, {"Unknown", {1}}));  // every message is handled
  WebGet_Remove();
}

// Non-resizable windows measure their page once it has loaded: the task
// waits for a document, asks the page, and the first answer ends it.
TEST_F(ClientHandlerTest, ContentSizeTaskWaitsForADocumentAndStopsAfterTheAnswer) {
  // The fixture's window counts as non-resizable without any configuration, so the end of a load
  // is enough to start measuring.
  Ref<cef_browser_t> b = Main();
  cef_load_handler_t* load = Load();
  // The first number is the loading flag: 1 means that a load has begun, which posts nothing. Only
  // the change to 0 starts the task.
  load->on_loading_state_change(load, b.share(), 1, 0, 0);
  EXPECT_TRUE(g_posted.empty());
  load->on_loading_state_change(load, b.share(), 0, 0, 0);
  ASSERT_EQ(g_posted.size(), 1u);
  EXPECT_EQ(g_posted[0].delay, 5);
  // The task finds no document, posts itself again and sends nothing. RunPosted leaves that new
  // post in the queue, hence the size of 1.
  RunPosted();  // no document yet: again
  ASSERT_EQ(g_posted.size(), 1u);
  EXPECT_TRUE(FakeBrowser::Of(b).Frame().sent.empty());
  FakeBrowser::Of(b).has_document = true;
  // Now the request goes out and the task does not repost: it asks once per finished load and
  // leaves the rest to the answer.
  RunPosted();
  EXPECT_TRUE(g_posted.empty());
  auto& sent = FakeBrowser::Of(b).Frame().sent;
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(*browser::cef::FromEngineMessage(sent[0].get()), browser::cef::ContentSizeRequest());

  // A malformed answer keeps measuring; a good one ends it.
  EXPECT_TRUE(Message(b, {"ContentSize", {1}}));
  // One value is not a width and a height, so measuring is not done and this load end posts a task
  // again. After the pair 300 and 200 below, the same event posts nothing.
  load->on_loading_state_change(load, b.share(), 0, 0, 0);
  EXPECT_EQ(RunPosted(), 1u);
  EXPECT_TRUE(Message(b, browser::cef::ContentSizeMessage({300, 200})));
  load->on_loading_state_change(load, b.share(), 0, 0, 0);
  EXPECT_TRUE(g_posted.empty());
}

// A task still waiting when the window closes ends instead of polling a
// browser that is gone.
TEST_F(ClientHandlerTest, ContentSizeTaskEndsWhenTheBrowserHasClosed) {
  Ref<cef_browser_t> b = Main();
  cef_load_handler_t* load = Load();
  load->on_loading_state_change(load, b.share(), 0, 0, 0);
  ASSERT_EQ(g_posted.size(), 1u);
  // Closes while the task is still queued. It does run afterwards, as the count of 1 shows, but it
  // neither asks the page nor posts itself again.
  Close(b);
  EXPECT_EQ(RunPosted(), 1u);
  EXPECT_TRUE(g_posted.empty());
  EXPECT_TRUE(FakeBrowser::Of(b).Frame().sent.empty());
}

// ---------------------------------------------------------------------------
// Context menu and keys

TEST_F(ClientHandlerTest, ContextMenuIsSuppressedWithSecurityAndEndsWithInspectWithout) {
  Ref<cef_browser_t> b = Main();
  cef_context_menu_handler_t* h = Menu();
  // With security on, the handler claims the menu and has to answer the callback itself, so it
  // cancels it. With security off it returns 0, which leaves showing the extended model to the
  // engine.
  for (bool security : {true, false}) {
    Authenticate_SetEnabled(security);
    auto* model = new FakeMenuModel();
    // These references keep the fakes readable after the call; the handler consumes the ones added
    // by share().
    Ref<cef_menu_model_t> modelRef(model->table());
    auto* callback = new FakeMenuCallback();
    Ref<cef_run_context_menu_callback_t> callbackRef(callback->table());
    const int handled = h->run_context_menu(h, b.share(), nullptr, nullptr, modelRef.share(), callbackRef.share());
    EXPECT_EQ(handled, security ? 1 : 0);
    EXPECT_EQ(callback->cancels, security ? 1 : 0);
    EXPECT_EQ(model->items, security ? std::vector<int>{} : (std::vector<int>{-1, 26500}));
    if (!security) {
      EXPECT_EQ(model->labels.back(), "Inspect");
    }
  }
  Authenticate_SetEnabled(false);
  // Set before the command is sent, because the title of the developer tools is built from the
  // window's configuration.
  Dictionary_SetStringByKey(SkinWindow_GetConfigHandle(window_), "title", "Kethra");
  auto* params = new FakeMenuParams();
  params->x = 12;
  params->y = 34;
  Ref<cef_context_menu_params_t> paramsRef(params->table());
  // 26500 is the id of the "Inspect" item added above. The unknown id 100 is also reported as
  // handled but has no effect, so a single inspect request is recorded, at the click position 12,
  // 34.
  EXPECT_EQ(h->on_context_menu_command(h, b.share(), nullptr, paramsRef.share(), 26500, EVENTFLAG_NONE), 1);
  EXPECT_EQ(h->on_context_menu_command(h, b.share(), nullptr, paramsRef.share(), 100, EVENTFLAG_NONE), 1);
  auto& host = FakeBrowser::Of(b).Host();
  ASSERT_EQ(host.inspect.size(), 1u);
  EXPECT_EQ(host.inspect[0].x, 12);
  EXPECT_EQ(host.inspect[0].y, 34);
  EXPECT_EQ(host.dev_tools[0], "Kethra - DevTools");  // the window's title, localised
}

// A shortcut takes two callbacks. The pre-key one only marks the event and returns 0 so that the
// key goes on; the key one then acts. Command may stand in for Control, while a repeat, a key
// release or enabled security stops both steps.
TEST_F(ClientHandlerTest, DeveloperShortcutsNeedControlShiftAndNoSecurity) {
  Ref<cef_browser_t> b = Main();
  cef_keyboard_handler_t* h = Keys();
  auto& host = FakeBrowser::Of(b).Host();
  constexpr uint32_t kCtrlShift = EVENTFLAG_CONTROL_DOWN | EVENTFLAG_SHIFT_DOWN;
  struct Case {
    cef_key_event_type_t type;
    uint32_t modifiers;
    char16_t key;
    bool security;
    bool shortcut;  // marked by the pre-key callback
    bool handled;   // by the key callback
    size_t devTools;
  };
  const Case cases[] = {
      {KEYEVENT_RAWKEYDOWN, kCtrlShift, u'I', false, true, true, 1},
      {KEYEVENT_RAWKEYDOWN, EVENTFLAG_COMMAND_DOWN | EVENTFLAG_SHIFT_DOWN, u'C', false, true, true, 1},
      {KEYEVENT_RAWKEYDOWN, kCtrlShift, u'X', false, false, false, 0},
      {KEYEVENT_RAWKEYDOWN, kCtrlShift | EVENTFLAG_IS_REPEAT, u'I', false, false, false, 0},
      {KEYEVENT_RAWKEYDOWN, EVENTFLAG_CONTROL_DOWN, u'I', false, false, false, 0},
      {KEYEVENT_RAWKEYDOWN, EVENTFLAG_SHIFT_DOWN, u'I', false, false, false, 0},
      {KEYEVENT_KEYUP, kCtrlShift, u'I', false, false, false, 0},
      {KEYEVENT_RAWKEYDOWN, kCtrlShift, u'I', true, false, false, 0},
  };
  for (const Case& c : cases) {
    Authenticate_SetEnabled(c.security);
    // Cleared for each row, so the count belongs to that row alone.
    host.dev_tools.clear();
    cef_key_event_t event{};
    event.type = c.type;
    event.modifiers = c.modifiers;
    event.unmodified_character = c.key;
    event.character = c.key;
    int shortcut = 0;
    EXPECT_EQ(h->on_pre_key_event(h, b.share(), &event, nullptr, &shortcut), 0);
    // Cast to char so that a failure prints the letter.
    EXPECT_EQ(shortcut != 0, c.shortcut) << static_cast<char>(c.key) << " " << c.modifiers;
    EXPECT_EQ(h->on_key_event(h, b.share(), &event, nullptr) != 0, c.handled) << static_cast<char>(c.key);
    EXPECT_EQ(host.dev_tools.size(), c.devTools) << static_cast<char>(c.key);
  }
  // "I" closes open developer tools.
  Authenticate_SetEnabled(false);
  host.dev_tools.clear();
  host.dev_tools_open = true;
  // event.character stays zero here and the shortcut still works, so unmodified_character is what
  // decides.
  cef_key_event_t event{};
  event.type = KEYEVENT_RAWKEYDOWN;
  event.modifiers = kCtrlShift;
  event.unmodified_character = u'I';
  EXPECT_EQ(h->on_key_event(h, b.share(), &event, nullptr), 1);
  // With the tools already open, the same key closes them and opens nothing new.
  EXPECT_EQ(host.dev_tools_closes, 1);
  EXPECT_TRUE(host.dev_tools.empty());
}

// ---------------------------------------------------------------------------
// Load errors and renderer ends

std::string DecodedPage(const std::string& dataUrl) {
  const std::string prefix = "data:text/html;base64,";
  // rfind with position 0 compares only at the start of the string. Returning the odd URL as text
  // makes a failed comparison show what was loaded.
  if (dataUrl.rfind(prefix, 0) != 0) return "<not a data page: " + dataUrl + ">";
  const auto bytes = core::Base64::Decode(std::string_view(dataUrl).substr(prefix.size()), false);
  return std::string(bytes.begin(), bytes.end());
}

TEST_F(ClientHandlerTest, ErrorPageEscapesTheUrlAndTheErrorText) {
  Ref<cef_browser_t> b = Main();
  cef_load_handler_t* h = Load();
  Ref<cef_frame_t> frame = FakeFrame::Make("https://skin.test/", true);
  // Holds the five characters that HTML needs escaped: quote, apostrophe, both angle brackets and
  // the ampersand. The page shows the URL twice, in the href attribute and as text, and both must
  // be escaped.
  cef_string_t url = browser::cef::ToCefString("https://x.test/\"><script>alert('x')</script>&");
  cef_string_t text = browser::cef::ToCefString("net::<b>FAILED</b>");
  // Starts from false, so the true checked below can only come from the error: a page that failed
  // to load must not keep the user from closing the window.
  SkinWindow_SetCanClose(window_, false);
  h->on_load_error(h, b.share(), frame.share(), ERR_CONNECTION_REFUSED, &text, &url);
  // A reference, so the later size check also sees what the aborted load would have added.
  const auto& loaded = FakeFrame::From(frame.get())->loaded;
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(DecodedPage(loaded[0]),
            "<html><head><title>Page failed to load</title></head><body bgcolor=\"white\"><h3>Page failed to "
            "load.</h3><p>URL: <a href=\"https://x.test/&quot;&gt;&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;\">"
            "https://x.test/&quot;&gt;&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;</a><br/>Error: "
            "net::&lt;b&gt;FAILED&lt;/b&gt; (" +
                std::to_string(static_cast<int>(ERR_CONNECTION_REFUSED)) + ")</p></body></html>");
  EXPECT_TRUE(SkinWindow_GetCanClose(window_));

  // Aborts show nothing; a sub-frame's error leaves the window alone.
  SkinWindow_SetCanClose(window_, false);
  h->on_load_error(h, b.share(), frame.share(), ERR_ABORTED, &text, &url);
  EXPECT_EQ(loaded.size(), 1u);
  Ref<cef_frame_t> sub = FakeFrame::Make("https://skin.test/sub", false);
  h->on_load_error(h, b.share(), sub.share(), ERR_CONNECTION_REFUSED, &text, &url);
  // The sub-frame gets its own error page, but the window's closable state follows the main frame
  // alone.
  EXPECT_EQ(FakeFrame::From(sub.get())->loaded.size(), 1u);
  EXPECT_FALSE(SkinWindow_GetCanClose(window_));
  cef_string_clear(&url);
  cef_string_clear(&text);
}

TEST_F(ClientHandlerTest, EveryRendererEndMakesTheWindowClosable) {
  Ref<cef_browser_t> b = Main();
  cef_request_handler_t* h = Request();
  struct Case {
    cef_termination_status_t status;
    const char* log;
  };
  // The engine's statuses are these four; every one makes the window closable.
  const Case cases[] = {
      {TS_ABNORMAL_TERMINATION, "Render process exited with non-zero exit status"},
      {TS_PROCESS_WAS_KILLED, "Render process was killed"},
      {TS_PROCESS_CRASHED, "Render process crashed unexpectedly or was killed by OOM killer"},
      {TS_PROCESS_OOM, "Render process was killed by OOM killer"},
  };
  for (const Case& c : cases) {
    // Reset on each round, so a status cannot pass on the strength of the one before it.
    SkinWindow_SetCanClose(window_, false);
    const std::string log =
        test_util::CaptureLog([&] { h->on_render_process_terminated(h, b.share(), c.status); });
    EXPECT_TRUE(SkinWindow_GetCanClose(window_)) << c.status;
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
  }
}

TEST_F(ClientHandlerTest, SmallAnswersOfTheEngineTables) {
  Ref<cef_browser_t> b = Main();
  // Null leaves script dialogs to the engine's default handling.
  EXPECT_EQ(client_->get_jsdialog_handler(client_.get()), nullptr);
  cef_request_handler_t* r = Request();
  // 0 means not handled, so the engine refuses the request with the invalid certificate.
  EXPECT_EQ(r->on_certificate_error(r, b.share(), ERR_CERT_AUTHORITY_INVALID, nullptr, nullptr, nullptr), 0);
  cef_display_handler_t* d = Display();
  EXPECT_EQ(d->on_cursor_change(d, b.share(), nullptr, CT_POINTER, nullptr), 0);
  // From now on 1 is returned, which tells the engine that the cursor change has been dealt with
  // and that it should not apply its own.
  handler_->cursorChangeDisabled_ = true;
  EXPECT_EQ(d->on_cursor_change(d, b.share(), nullptr, CT_POINTER, nullptr), 1);
  EXPECT_EQ(d->on_console_message(d, b.share(), LOGSEVERITY_INFO, nullptr, nullptr, 1), 0);
  int value = 7;
  // At a factor of 2.0, 7 logical units become 14 device units. The other way 7 / 2 = 3.5 loses
  // its fraction and gives 3, so the two conversions do not always undo each other.
  handler_->scaleFactor_ = 2.0;
  handler_->LogicalToDevice(value);
  EXPECT_EQ(value, 14);
  value = 7;
  handler_->DeviceToLogical(value);
  EXPECT_EQ(value, 3);
}

TEST_F(ClientHandlerTest, PaintsReachTheDelegateOnlyWhileABrowserIsHeld) {
  cef_render_handler_t* r = Held(client_->get_render_handler(client_.get()));
  // A 4 by 3 picture at 4 bytes per pixel, 48 bytes in all, which matches the size passed to
  // on_paint.
  const std::vector<unsigned char> pixels(4 * 4 * 3, 0x7f);
  const cef_rect_t whole{0, 0, 4, 3};
  Ref<cef_browser_t> none = FakeBrowser::Make(7);
  // The handler has no browser yet, so the paint is dropped although the call itself names one.
  r->on_paint(r, none.share(), PET_VIEW, 1, &whole, pixels.data(), 4, 3);
  EXPECT_EQ(delegate_.views, 0);

  Ref<cef_browser_t> b = Main();
  r->on_paint(r, b.share(), PET_VIEW, 1, &whole, pixels.data(), 4, 3);
  EXPECT_EQ(delegate_.views, 1);
  cef_rect_t view{};
  r->get_view_rect(r, b.share(), &view);  // a window without size: at least 1 x 1
  EXPECT_EQ(view.width, 1);
  EXPECT_EQ(view.height, 1);
  // A closed popup widget asks for the view again.
  r->on_popup_show(r, b.share(), 0);
  EXPECT_EQ(FakeBrowser::Of(b).Host().invalidated, std::vector<int>{PET_VIEW});
}

// With "WebBrowser" verbose, URL decisions and failed loads are logged;
// successful, pending and blank loads are not.
TEST_F(ClientHandlerTest, VerboseLevelsLogDecisionsAndFailedLoads) {
  // One full life of a separate handler under the given command line, returning what it printed.
  // The log is initialised before the handler is created, and the fixture's handler takes no part.
  const auto run = [&](const char* commandLine) {
    Debug_SetFlags(core::debug_flags::kWindow);
    core::Log().Init(commandLine, "", core::log_level::kDebug);
    RecordingDelegate delegate;
    ClientHandler* handler = ClientHandler::Create(&delegate, window_);
    Ref<cef_client_t> client(handler->GetClient());
    Ref<cef_browser_t> b = FakeBrowser::Make(3);
    handler->SetBrowser(b.get());
    // Capturing starts after the browser is set and ends before it closes, so the text holds the
    // output of the loads alone.
    testing::internal::CaptureStdout();
    cef_request_handler_t* rh = client->get_request_handler(client.get());
    int disable = 0;
    const struct {
      const char* url;
      cef_urlrequest_status_t status;
    } loads[] = {{"https://skin.test/ok.png", UR_SUCCESS}, {"https://skin.test/wait", UR_IO_PENDING},
                 {"about:blank", UR_FAILED}, {"https://skin.test/gone.png", UR_FAILED}};
    for (const auto& load : loads) {
      Ref<cef_request_t> request = MakeRequest(load.url);
      cef_resource_request_handler_t* h =
          rh->get_resource_request_handler(rh, b.share(), nullptr, request.share(), 0, 0, nullptr, &disable);
      h->on_before_resource_load(h, b.share(), nullptr, request.share(), nullptr);
      Ref<cef_response_t> response(browser::cef::engine::NewResponse({}, false));
      response->set_status(response.get(), 404);
      // Status 404 and length 12 are the same for each load, so only the URL and the request
      // status decide whether a line is written.
      h->on_resource_load_complete(h, b.share(), nullptr, request.share(), response.share(), load.status, 12);
      // Released by hand and not put into held_, which would keep the table beyond the end of this
      // handler.
      h->base.release(&h->base);
    }
    rh->base.release(&rh->base);
    const std::string out = testing::internal::GetCapturedStdout();
    cef_life_span_handler_t* life = client->get_life_span_handler(client.get());
    // Needed before the Release below: dropping the last reference while a browser is held aborts.
    life->on_before_close(life, b.share());
    life->base.release(&life->base);
    client.reset();
    handler->Release();
    // Puts the log back to a plain level so that the verbosity does not carry over into later runs
    // and tests.
    core::Log().Init("prog", "", core::log_level::kInfo);
    Debug_SetFlags(0);
    return out;
  };
  const std::string quiet = run("prog");
  EXPECT_EQ(quiet.find("WebBrowser -"), std::string::npos) << quiet;
  const std::string some = run("prog --verbose=1WebBrowser");
  EXPECT_NE(some.find("WebBrowser - Navigation Error - https://skin.test/gone.png (status 4 HTTP Code 404 Content "
                      "Length 12B)"),
            std::string::npos)
      << some;
  // The bracket matters: the error line puts "(status" right after the URL, so this looks for an
  // error entry and not for some other mention of the address.
  EXPECT_EQ(some.find("ok.png ("), std::string::npos) << some;
  EXPECT_EQ(some.find("wait ("), std::string::npos) << some;
  EXPECT_EQ(some.find("about:blank ("), std::string::npos) << some;
  EXPECT_EQ(some.find("BeforeUrlLoad"), std::string::npos) << some;
  // Level 1 gave the failed loads only; at 30 the decision about each URL is logged too, even for
  // loads that succeed.
  const std::string all = run("prog --verbose=30WebBrowser");
  EXPECT_NE(all.find("WebBrowser - BeforeUrlLoad - https://skin.test/ok.png"), std::string::npos) << all;
}

// ---------------------------------------------------------------------------
// Credential challenges

class Challenges : public ClientHandlerTest {
 protected:
  void SetUp() override {
    ClientHandlerTest::SetUp();
    // Empties the queue of notifications left by earlier tests, which could otherwise be taken for
    // this test's requests.
    while (NotificationCenter_Process()) {
    }
    NotificationCenter_AddObserver("Challenge", "Request", this, OnRequest);
  }
  void TearDown() override {
    // Same arguments as when adding. It has to happen before the fixture goes, since the observer
    // holds a bare pointer to it.
    NotificationCenter_RemoveObserver("Challenge", "Request", this, OnRequest);
    // Some tests leave challenges unanswered; cancelling them here keeps them out of the next
    // test.
    browser::cef::CancelAllAuthCredentials();
    ClientHandlerTest::TearDown();
  }
  // A static function that gets the fixture back through user. The sender is the id of the
  // challenge, which an answer must carry to reach it.
  static bool OnRequest(void* user, const char*, const char*, const char* sender, void* info) {
    auto* self = static_cast<Challenges*>(user);
    self->senders_.push_back(sender ? sender : "");
    // -1 and the "-" below stand for a field that was not sent, so a gap shows up in the
    // comparison.
    int64_t type = -1;
    Dictionary_GetInt64ByKey(info, "type", &type);
    self->requests_.push_back(Dictionary_GetStringByKey(info, "filter").value_or("-") + " " + std::to_string(type) +
                              " " + Dictionary_GetStringByKey(info, "host").value_or("-") + " " +
                              Dictionary_GetStringByKey(info, "realm").value_or("-"));
    return true;
  }
  // Starts a challenge on the "IO thread"; its request's sender id.
  std::string Start(FakeAuthCallback*& callback, bool proxy = false) {
    // The only reference goes to GetAuthCredentials. A test that reads the answers later must take
    // its own through Give before the challenge is answered, or the pointer may dangle.
    callback = new FakeAuthCallback();
    cef_string_t host = browser::cef::ToCefString("files.test");
    cef_string_t realm = browser::cef::ToCefString("Staff");
    g_on_io = true;
    EXPECT_TRUE(browser::cef::GetAuthCredentials(proxy, &host, 8443, &realm,
                                                 browser::cef::ScopedRefPtr<cef_auth_callback_t>(callback->table())));
    g_on_io = false;
    cef_string_clear(&host);
    cef_string_clear(&realm);
    // Counted after the call, which works because the request is queued and reaches OnRequest only
    // once Pump processes notifications.
    const size_t before = senders_.size();
    EXPECT_TRUE(Pump([&] { return senders_.size() > before; }));
    return senders_.empty() ? "" : senders_.back();
  }
  void Respond(const std::string& id, const char* json) {
    test_util::Root info;
    // A failed assertion leaves only this helper; the calling test carries on.
    ASSERT_TRUE(core::JSON(info.d).Load(std::string_view(json)));
    NotificationCenter_Fire("Challenge", "Response", id.c_str(), Dictionary_SkipRoot(info.d));
    // The condition is never true, so this processes notifications for 50 ms and the false result
    // is ignored. It gives an unwanted second answer time to appear as well as the expected one.
    Pump([] { return false; }, 0.05);
  }
  // The condition is tested before the clock, so one that already holds succeeds without waiting.
  // The queue is processed on the calling thread, and false means that the time ran out.
  static bool Pump(const std::function<bool()>& done, double seconds = 10) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      NotificationCenter_Process();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  std::vector<std::string> senders_;
  std::vector<std::string> requests_;
};

TEST_F(Challenges, RequestsDescribeTheServerOrProxy) {
  FakeAuthCallback* server = nullptr;
  FakeAuthCallback* proxy = nullptr;
  // The callbacks are not kept because no answers are read; TearDown cancels both challenges.
  const std::string a = Start(server);
  const std::string b = Start(proxy, true);
  EXPECT_FALSE(a.empty());
  EXPECT_NE(a, b);
  EXPECT_EQ(requests_, (std::vector<std::string>{"webgetserver 0 files.test:8443 Staff",
                                                 "webgetproxy 1 files.test:8443 Staff"}));
}

TEST_F(Challenges, AnswersContinueOrCancelTheEngine) {
  struct Case {
    const char* response;
    const char* answer;
  };
  // Both fields are needed to continue, and "cancel" wins even when both are present. The first
  // password has a non-ASCII letter, to show that it survives the way through the engine's
  // strings.
  const Case cases[] = {
      {R"({"username":"ann","password":"pässword"})", "cont ann pässword"},
      {R"({"username":"ann"})", "cancel"},
      {R"({"password":"x"})", "cancel"},
      {R"({"username":"ann","password":"x","cancel":true})", "cancel"},
      {R"({})", "cancel"},
  };
  for (const Case& c : cases) {
    FakeAuthCallback* callback = nullptr;
    browser::cef::ScopedRefPtr<cef_auth_callback_t> keep;
    const std::string id = Start(callback);
    // Taken before the answer, which ends the challenge and with it the reference the challenge
    // held.
    keep = browser::cef::ScopedRefPtr<cef_auth_callback_t>(Give(callback->table()));
    Respond(id, c.response);
    EXPECT_EQ(callback->Answers(), std::vector<std::string>{c.answer}) << c.response;
    Respond(id, R"({"username":"late","password":"x"})");  // no longer pending
    EXPECT_EQ(callback->Answers().size(), 1u) << c.response;
  }
}

TEST_F(Challenges, CancelAllAnswersEveryPendingChallengeOnce) {
  FakeAuthCallback *one = nullptr, *two = nullptr;
  const std::string a = Start(one);
  Start(two);
  // Both are kept before cancelling, so their answers can be read once the pending table is gone.
  browser::cef::ScopedRefPtr<cef_auth_callback_t> keepOne(Give(one->table())), keepTwo(Give(two->table()));
  EXPECT_TRUE(browser::cef::CancelAllAuthCredentials());
  EXPECT_EQ(one->Answers(), std::vector<std::string>{"cancel"});
  EXPECT_EQ(two->Answers(), std::vector<std::string>{"cancel"});
  // The id is no longer known, so the late credentials are dropped and the callback keeps its
  // single answer.
  Respond(a, R"({"username":"ann","password":"x"})");
  EXPECT_EQ(one->Answers().size(), 1u);
  EXPECT_TRUE(browser::cef::CancelAllAuthCredentials());  // no table: nothing to do

  // A later challenge starts a new table.
  FakeAuthCallback* three = nullptr;
  const std::string c = Start(three);
  browser::cef::ScopedRefPtr<cef_auth_callback_t> keepThree(Give(three->table()));
  Respond(c, R"({"username":"bo","password":"y"})");
  EXPECT_EQ(three->Answers(), std::vector<std::string>{"cont bo y"});
}

TEST_F(ClientHandlerDeathTest, ChallengesOffTheIoThreadAbort) {
  // g_on_io is false here, so the fake denies the IO thread. The check comes before the callback
  // is used, which is why an empty one will do.
  EXPECT_DEATH(browser::cef::GetAuthCredentials(false, nullptr, 80, nullptr, {}), "Must be called on the IO thread");
}

}  // namespace
