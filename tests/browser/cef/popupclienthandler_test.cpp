// ctest-labels: gui
// The popup client against a recording parent handler and a real GTK
// window standing for the popup's: placement from the page's features,
// the skin window's title and popup frame, and every policy handed to the
// parent until the popup has closed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "browser/cef/clienthandler.h"
#include "browser/cef/popupclienthandler.h"
#include "core/ui/nativeui.h"
#include "skin/skinwindow.h"
#include "tests/browser/cef/cef_fakes.h"
#include "tests/skin/skinwindow_test_util.h"

namespace {

using browser::cef::ClientHandler;
using browser::cef::PopupClientHandler;
using cef_fakes::FakeBrowser;
using cef_fakes::Give;
using cef_fakes::Ref;

// Registered while globals are initialised, before the tests run. gtest owns the environment and
// deletes it; the variable exists only to make the call happen.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new script_test::SkinInteropEnvironment);

// A null browser is recorded as -1 instead of crashing the test.
int IdOf(cef_browser_t* browser) { return browser ? browser->get_identifier(browser) : -1; }

// A skin window's handler that records what its popups ask; URLs that
// start with refused_prefix are refused (as the external-URL rule does).
class FakeParent final : public ClientHandler {
 public:
  // The window is only borrowed and has to outlive this handler.
  explicit FakeParent(void* skin_window) : skin_window_(skin_window) {}

  void AddRef() override { ++refs; }
  // Reports the last release but deletes nothing, since the fixture owns the object. refs starts
  // at 1 for the fixture, and anything above that is held by popup clients.
  bool Release() override { return --refs == 0; }
  cef_client_t* GetClient() override { return nullptr; }
  cef_browser_host_t* GetBrowserHost() override { return nullptr; }
  cef_browser_t* GetBrowser() override { return nullptr; }
  void SetBrowser(cef_browser_t*) override {}
  // The popup has no other way in this fake to reach the skin window, whose title and popup frame
  // it takes on.
  void* GetSkinWindowHandle() override { return skin_window_; }
  bool ExecuteScript(const char*, const char*) override { return false; }

  void PopupCreated(cef_browser_t* browser) override { created.push_back(IdOf(browser)); }
  void PopupClosed(cef_browser_t* browser) override { closed.push_back(IdOf(browser)); }
  void ResourceRedirect(cef_browser_t*, cef_frame_t*, cef_request_t*, cef_string_t* newUrl) override {
    redirects.push_back(browser::cef::engine::ToUtf8(newUrl));
  }
  cef_return_value_t BeforeResourceLoad(PopupClientHandler* popup, cef_browser_t* browser, cef_frame_t*,
                                        cef_request_t*, cef_callback_t*) override {
    loads.push_back(IdOf(browser));
    last_load_popup = popup;
    return RV_CONTINUE;
  }
  PopupClientHandler* BeforePopup(cef_browser_t*, cef_frame_t*, const cef_string_t* targetUrl,
                                  cef_window_open_disposition_t, const cef_popup_features_t* features,
                                  cef_window_info_t*) override {
    const std::string url = browser::cef::engine::ToUtf8(targetUrl);
    popups_asked.push_back(url);
    // rfind with position 0 matches only at the start of the URL. A null result is the parent's
    // refusal, which the popup has to turn into a cancel.
    if (url.rfind(refused_prefix, 0) == 0) return nullptr;
    // The new client gets this handler as its parent, not the popup that asked, so popups at any
    // depth register with the skin window's handler.
    return PopupClientHandler::Create(this, features);
  }
  bool GetScreenInfo(cef_browser_t*, cef_screen_info_t* info) override {
    // The scale is an inherited field that tests set directly. It is read at each call, so a later
    // change shows in the next answer.
    info->device_scale_factor = static_cast<float>(scaleFactor_);
    return true;
  }

  int refs = 1;
  std::string refused_prefix = "https://external.example/";
  std::vector<int> created, closed, loads;
  std::vector<std::string> redirects, popups_asked;
  PopupClientHandler* last_load_popup = nullptr;

 private:
  void* skin_window_;
};

// The engine's view of a popup client: its tables, called as the engine
// calls them (every object handed in with a reference).
class Engine {
 public:
  // The client stays referenced as long as this object lives. Tests that expect the handler's
  // final Release to return true therefore end the Engine's block first.
  explicit Engine(PopupClientHandler* handler) : client_(handler->GetClient()) {}
  // The getters look the handler up anew each time, and the returned pointer carries a reference,
  // so callers wrap it in a Ref at once.
  cef_life_span_handler_t* life() { return client_->get_life_span_handler(client_.get()); }
  cef_display_handler_t* display() { return client_->get_display_handler(client_.get()); }
  cef_render_handler_t* render() { return client_->get_render_handler(client_.get()); }
  // Takes the engine's two steps: the client gives its request handler, and that one gives the
  // resource handler. The request made here serves only for the lookup.
  cef_resource_request_handler_t* resources(cef_browser_t* browser) {
    Ref<cef_request_handler_t> request(client_->get_request_handler(client_.get()));
    Ref<cef_request_t> r = cef_fakes::MakeRequest("https://skin.example/a");
    int disable = 0;
    return request->get_resource_request_handler(request.get(), Give(browser), nullptr, Give(r.get()), 1, 0,
                                                 nullptr, &disable);
  }

  void AfterCreated(cef_browser_t* browser) {
    Ref<cef_life_span_handler_t> l(life());
    l->on_after_created(l.get(), Give(browser));
  }
  void BeforeClose(cef_browser_t* browser) {
    Ref<cef_life_span_handler_t> l(life());
    l->on_before_close(l.get(), Give(browser));
  }
  void TitleChange(cef_browser_t* browser, const char* title) {
    Ref<cef_display_handler_t> d(display());
    cef_fakes::CefString text(title);
    d->on_title_change(d.get(), Give(browser), text.get());
  }
  // True when the engine is told to cancel; *client gets the popup's client.
  bool BeforePopup(cef_browser_t* browser, const char* url, cef_popup_features_t features, cef_client_t** client) {
    // The client argument works both ways. It goes in as the popup's own client and comes back
    // unchanged, replaced by the new popup's client, or null after a refusal.
    Ref<cef_life_span_handler_t> l(life());
    cef_fakes::CefString target(url), name("");
    cef_window_info_t info{};
    cef_browser_settings_t settings{};
    cef_dictionary_value_t* extra = nullptr;
    int no_access = 0;
    *client = Give(client_.get());
    return l->on_before_popup(l.get(), Give(browser), nullptr, target.get(), name.get(), WOD_NEW_POPUP, 1,
                              &features, &info, client, &settings, &extra, &no_access) != 0;
  }
  cef_return_value_t BeforeResourceLoad(cef_browser_t* browser) {
    Ref<cef_resource_request_handler_t> h(resources(browser));
    Ref<cef_request_t> r = cef_fakes::MakeRequest("https://skin.example/a");
    return h->on_before_resource_load(h.get(), Give(browser), nullptr, Give(r.get()), nullptr);
  }
  bool ScreenInfo(cef_browser_t* browser, cef_screen_info_t* info) {
    Ref<cef_render_handler_t> r(render());
    return r->get_screen_info(r.get(), Give(browser), info) != 0;
  }

 private:
  Ref<cef_client_t> client_;
};

// Gives text such as "50,60 320x240" for the message when a window does not reach its expected
// place.
std::string Describe(GtkWindow* window) {
  int width = 0, height = 0;
  NativeWindow_GetSize(window, &width, &height);
  return std::to_string(NativeWindow_GetX(window)) + "," + std::to_string(NativeWindow_GetY(window)) + " " +
         std::to_string(width) + "x" + std::to_string(height);
}

// A negative value means the page did not ask for it: the flag is 0 while the -1 stays in the
// field, so code that skips the flag would show up. A position of 0 counts as set.
cef_popup_features_t Features(int width, int height, int x = -1, int y = -1) {
  cef_popup_features_t f{};
  f.width = width;
  f.widthSet = width >= 0;
  f.height = height;
  f.heightSet = height >= 0;
  f.x = x;
  f.xSet = x >= 0;
  f.y = y;
  f.ySet = y >= 0;
  return f;
}

// Without a window manager, so that window geometry is exactly what was
// asked for.
class PopupClient : public ui_test::Test {
 protected:
  void SetUp() override {
    ui_test::Test::SetUp();
    // A skip or fatal failure in the base set-up returns only from that function, so it has to be
    // checked here before anything is built on it.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(WebBrowser_Init(&skinwindow_test::kFakeTable, "fake"));
    // The frame named here is the one the placement test expects on the popup's window.
    skin_ = std::make_unique<skinwindow_test::Window>(R"({"popupFrame":"Resizable"})");
    skin_->Show();
    SkinWindow_SetTitle(skin_->handle(), "Skin Title");
    parent_ = std::make_unique<FakeParent>(skin_->handle());
  }
  void TearDown() override {
    // GTK keeps top-level windows alive until they are destroyed, so those made by PopupWindow are
    // destroyed here and not by the tests.
    for (GtkWindow* w : windows_) gtk_widget_destroy(GTK_WIDGET(w));
    // The parent is missing when SetUp stopped early. Otherwise its count must be back at the
    // fixture's own reference, which catches popup clients that were never closed or released.
    if (parent_) {
      EXPECT_EQ(parent_->refs, 1) << "a popup client kept its parent";
    }
    // The parent goes before the skin window because it holds that window's bare handle.
    parent_.reset();
    skin_.reset();
    if (started_) {
      skinwindow_test::Settle(3);
      WebBrowser_Remove();
    }
    ui_test::Test::TearDown();
  }

  // A mapped, undecorated window at 50,60 standing for the popup's own.
  GtkWindow* PopupWindow() {
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // Decorations could shift the reported position or size away from the numbers the tests
    // compare.
    gtk_window_set_decorated(GTK_WINDOW(w), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(w), 320, 240);
    gtk_window_move(GTK_WINDOW(w), 50, 60);
    gtk_widget_show(w);
    // Mapping, moving and sizing take effect through later events, so the loop runs until the
    // window reports them. Without the wait a test could read the geometry from before the
    // request.
    EXPECT_TRUE(skinwindow_test::PumpUntil([&] {
      int width = 0, height = 0;
      NativeWindow_GetSize(w, &width, &height);
      return gtk_widget_get_mapped(w) && width == 320 && NativeWindow_GetX(w) == 50;
    }));
    windows_.push_back(GTK_WINDOW(w));
    return GTK_WINDOW(w);
  }

  std::unique_ptr<skinwindow_test::Window> skin_;
  std::unique_ptr<FakeParent> parent_;
  std::vector<GtkWindow*> windows_;
};

TEST_F(PopupClient, PlacesItsWindowFromThePagesFeatures) {
  struct Case {
    const char* name;
    double scale;
    bool with_parent;
    cef_popup_features_t features;
    int x, y, width, height;
  };
  const Case cases[] = {
      // Sizes become device pixels; the position stays the window's.
      {"scaled size", 2.0, true, Features(400, 300), 50, 60, 800, 600},
      // No size asked: the window keeps the one it has.
      {"no size", 2.0, true, Features(-1, -1), 50, 60, 320, 240},
      {"width only", 1.0, true, Features(200, -1), 50, 60, 200, 240},
      // Left and top are taken as given, never scaled.
      {"position", 2.0, true, Features(100, 50, 20, 30), 20, 30, 200, 100},
      // Without a parent nothing converts the size.
      {"no parent", 2.0, false, Features(400, 300, 5, 7), 5, 7, 400, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the browser is created, as placement happens in AfterCreated.
    parent_->scaleFactor_ = c.scale;
    // The parent's record outlives a case, so the earlier registrations are removed first.
    parent_->created.clear();
    GtkWindow* window = PopupWindow();
    Ref<cef_browser_t> browser = FakeBrowser::MakePopup(7, window);
    PopupClientHandler* handler = PopupClientHandler::Create(c.with_parent ? parent_.get() : nullptr, &c.features);
    {
      Engine engine(handler);
      engine.AfterCreated(browser.get());
      // The new geometry arrives with later events, so the test polls for it; if it never comes,
      // the message shows where the window ended up.
      ASSERT_TRUE(skinwindow_test::PumpUntil([&] {
        int width = 0, height = 0;
        NativeWindow_GetSize(window, &width, &height);
        return width == c.width && height == c.height && NativeWindow_GetX(window) == c.x &&
               NativeWindow_GetY(window) == c.y;
      }, 10)) << Describe(window);
      if (c.with_parent) {
        EXPECT_EQ(parent_->created, std::vector<int>{7});
        EXPECT_EQ(NativeWindow_GetTitle(window), "Skin Title");
        // The skin window's popup frame.
        EXPECT_EQ(NativeWindow_GetFrame(window), NativeWindow_TranslateFrameString("Resizable"));
        // Closing unregisters the popup and gives up its hold on the parent. The case without a
        // parent has nothing to undo.
        engine.BeforeClose(browser.get());
      } else {
        EXPECT_EQ(NativeWindow_GetTitle(window), "");
      }
    }
    // True means this was the last reference. It holds only because the Engine has gone out of
    // scope and dropped its own.
    EXPECT_TRUE(handler->Release());
  }
}

TEST_F(PopupClient, KeepsTheSkinWindowsTitleWhenThePageNamesItself) {
  GtkWindow* window = PopupWindow();
  Ref<cef_browser_t> browser = FakeBrowser::MakePopup(3, window);
  cef_popup_features_t features = Features(-1, -1);
  PopupClientHandler* handler = PopupClientHandler::Create(parent_.get(), &features);
  {
    Engine engine(handler);
    engine.AfterCreated(browser.get());
    // The page's title is no more than a trigger here: the popup answers by setting the skin
    // window's title again.
    engine.TitleChange(browser.get(), "The Page's Own Title");
    EXPECT_EQ(NativeWindow_GetTitle(window), "Skin Title");
    // A later title of the skin window reaches the popup at its next change.
    SkinWindow_SetTitle(skin_->handle(), "Renamed");
    engine.TitleChange(browser.get(), "Another");
    EXPECT_EQ(NativeWindow_GetTitle(window), "Renamed");
    engine.BeforeClose(browser.get());
  }
  handler->Release();
}

// The outer popup has no rules of its own for popups. It passes the question to the parent, and
// the client it hands back belongs to that same parent.
TEST_F(PopupClient, NestedPopupsFollowTheSameParent) {
  GtkWindow* outer_window = PopupWindow();
  GtkWindow* inner_window = PopupWindow();
  Ref<cef_browser_t> outer = FakeBrowser::MakePopup(1, outer_window);
  Ref<cef_browser_t> inner = FakeBrowser::MakePopup(2, inner_window);
  cef_popup_features_t features = Features(200, 100);
  PopupClientHandler* handler = PopupClientHandler::Create(parent_.get(), &features);
  Engine engine(handler);
  engine.AfterCreated(outer.get());

  // A link in the popup to an external address is refused by the parent's
  // rule: the popup is cancelled and gets no client.
  cef_client_t* client = nullptr;
  // The client went in as the outer popup's own, so the null below proves that a refusal clears
  // it.
  EXPECT_TRUE(engine.BeforePopup(outer.get(), "https://external.example/page", features, &client));
  EXPECT_EQ(client, nullptr);

  // Any other popup of the popup gets a client of the parent's making and
  // registers with that parent.
  ASSERT_FALSE(engine.BeforePopup(outer.get(), "https://skin.example/more", Features(150, 90), &client));
  ASSERT_NE(client, nullptr);
  Ref<cef_client_t> nested(client);
  EXPECT_EQ(parent_->popups_asked,
            (std::vector<std::string>{"https://external.example/page", "https://skin.example/more"}));
  // From here the inner popup is driven through its own client's tables, as the engine would after
  // taking that client.
  Ref<cef_life_span_handler_t> nested_life(nested->get_life_span_handler(nested.get()));
  ASSERT_TRUE(nested_life);
  nested_life->on_after_created(nested_life.get(), Give(inner.get()));
  EXPECT_EQ(parent_->created, (std::vector<int>{1, 2}));
  // 150 x 90 comes from the nested request; the outer popup's 200 x 100 must not carry over.
  EXPECT_TRUE(skinwindow_test::PumpUntil([&] {
    int width = 0, height = 0;
    NativeWindow_GetSize(inner_window, &width, &height);
    return width == 150 && height == 90;
  }, 10));
  // The inner popup closes first, and the parent records both closes in that order under the two
  // browser ids.
  nested_life->on_before_close(nested_life.get(), Give(inner.get()));
  engine.BeforeClose(outer.get());
  EXPECT_EQ(parent_->closed, (std::vector<int>{2, 1}));
  // The test's own references to the nested client go here. One left over would leak the client.
  nested_life.reset();
  nested.reset();
  // The Engine still holds the client at this point, so this is not the last release and the
  // result is not checked. The client goes when the test body ends, before TearDown counts the
  // parent's references.
  handler->Release();
}

TEST_F(PopupClient, HandsPoliciesToTheParentUntilClosed) {
  Ref<cef_browser_t> browser = FakeBrowser::MakePopup(4, PopupWindow());
  cef_popup_features_t features = Features(-1, -1);
  PopupClientHandler* handler = PopupClientHandler::Create(parent_.get(), &features);
  EXPECT_TRUE(handler->GetShowDeveloperTools());
  handler->SetShowDeveloperTools(false);
  EXPECT_FALSE(handler->GetShowDeveloperTools());
  {
    Engine engine(handler);
    engine.AfterCreated(browser.get());
    // Changed after the popup was created, so the 1.5 below shows that the scale is asked of the
    // parent at the time of the call and not remembered.
    parent_->scaleFactor_ = 1.5;
    cef_screen_info_t info{};
    EXPECT_TRUE(engine.ScreenInfo(browser.get(), &info));
    EXPECT_FLOAT_EQ(info.device_scale_factor, 1.5f);
    EXPECT_EQ(engine.BeforeResourceLoad(browser.get()), RV_CONTINUE);
    EXPECT_EQ(parent_->loads, std::vector<int>{4});
    // The popup passes itself along, so the parent can tell a popup's load from one of its own.
    EXPECT_EQ(parent_->last_load_popup, handler);

    // Fetched before the close and used again after it, because the engine may still hold such a
    // handler when the popup is gone.
    Ref<cef_resource_request_handler_t> resources(engine.resources(browser.get()));
    cef_fakes::CefString new_url("https://skin.example/b");
    resources->on_resource_redirect(resources.get(), Give(browser.get()), nullptr, nullptr, nullptr, new_url.out());
    EXPECT_EQ(parent_->redirects, std::vector<std::string>{"https://skin.example/b"});

    engine.BeforeClose(browser.get());
    EXPECT_EQ(parent_->closed, std::vector<int>{4});
    // The parent is let go at the close, not when the client is destroyed: handler and engine
    // still hold the client here.
    EXPECT_EQ(parent_->refs, 1);

    // After the close has unregistered the popup nothing reaches the
    // parent: a late load is cancelled, screen information is refused.
    EXPECT_EQ(engine.BeforeResourceLoad(browser.get()), RV_CANCEL);
    EXPECT_EQ(parent_->loads, std::vector<int>{4});
    EXPECT_FALSE(engine.ScreenInfo(browser.get(), &info));
    resources->on_resource_redirect(resources.get(), Give(browser.get()), nullptr, nullptr, nullptr, new_url.out());
    EXPECT_EQ(parent_->redirects.size(), 1u);
    // A second close must neither report the popup again nor release the parent twice, which would
    // take its count below the fixture's reference.
    engine.BeforeClose(browser.get());
    EXPECT_EQ(parent_->closed.size(), 1u);
  }
  EXPECT_TRUE(handler->Release());
}

TEST_F(PopupClient, WithoutParentKeepsTheEnginesClient) {
  cef_popup_features_t features = Features(-1, -1);
  PopupClientHandler* handler = PopupClientHandler::Create(nullptr, &features);
  {
    Engine engine(handler);
    Ref<cef_browser_t> browser = FakeBrowser::MakePopup(5, nullptr);
    cef_client_t* client = nullptr;
    // With no parent to ask, the popup is allowed and the client argument stays as the engine
    // filled it in.
    EXPECT_FALSE(engine.BeforePopup(browser.get(), "https://anywhere.example/", features, &client));
    // The engine's own client, its reference taken over as the engine does.
    EXPECT_EQ(client, handler->GetClient());
    handler->Release();
    // No window: placement leaves it to the engine.
    engine.AfterCreated(browser.get());
    // Having no parent from the start counts the same as having lost it at the close: the load is
    // cancelled.
    EXPECT_EQ(engine.BeforeResourceLoad(browser.get()), RV_CANCEL);
  }
  EXPECT_TRUE(handler->Release());
}

}  // namespace
