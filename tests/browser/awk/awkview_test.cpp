// ctest-labels: gui
// The native browser host on Xvfb with real WebKitGTK views in skin windows:
// pages served by the skin web server call native classes through
// "instances/" (a page of another origin cannot), native calls reach the
// page's DispatchInteropCallback unchanged, script dialogs, popups, the
// context-menu filter, authentication from stored answers, edit commands,
// simulated input, start-up of the engine and the message pump.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "browser/awk/awkdelegates.h"
#include "core/debug.h"
#include "core/log.h"
#include "core/notification.h"
#include "core/ui/nativeui.h"
#include "core/url.h"
#include "core/webget.h"
#include "tests/browser/awk/awk_test_util.h"

namespace {

namespace mod = web_browser_modifier;
using awk_test::Evaluate;
using awk_test::PumpUntil;
using awk_test::WaitForValue;

// GoogleTest owns this environment and runs its SetUp once before the first test and its TearDown
// after the last, so the tests here share one workflow application, one web layer and one default
// web context. The variable only gives the registering call a place at namespace scope, where it
// runs before main. Tests that change shared state therefore have to put it back.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new awk_test::Environment);

// The skin's page: green, a text field, a target for clicks, and the
// callback native code calls.
constexpr const char* kPage = R"(<!DOCTYPE html>
<html><head><title>skin page</title><style>
body { margin: 0; background: #00ff00; }
#pad { position: absolute; left: 100px; top: 120px; width: 200px; height: 100px; background: #0000ff; }
</style><script>
window.calls = [];
window.clicks = [];
function DispatchInteropCallback(name, payload) { window.calls.push([name, payload]); }
function call(path, body) {
  var x = new XMLHttpRequest();
  x.open('POST', path, false);
  x.setRequestHeader('X-QVX-Bridge', '1');
  x.send(body);
  return x.status + ' ' + x.responseText;
}
</script></head><body>
<input id="field" value="hello">
<div id="pad"></div>
<script>
['mousedown', 'mouseup'].forEach(function (type) {
  document.getElementById('pad').addEventListener(type, function (e) {
    window.clicks.push(type + ':' + e.button + ':' + e.clientX + ':' + e.clientY);
  });
});
</script>
</body></html>)";

class AWKView : public ui_test::Test {
 protected:
  void SetUp() override {
    ui_test::Test::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so its state
    // has to be asked here. Without this the browser would be initialised although the base had
    // already given up.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(WebBrowser_Init(browser::awk::GetInterface(), ""));
  }
  void TearDown() override {
    if (started_) {
      // The test's windows and servers are locals of its body and are gone by now. A few passes
      // let the work left by their closing run while the browser layer still exists; only then is
      // the layer removed, and the base torn down last.
      awk_test::Settle(5);
      WebBrowser_Remove();
    }
    ui_test::Test::TearDown();
  }

  // Builds the configuration by joining text, with nothing escaped. The extra part must be whole
  // members without braces or a leading comma: "popupFrame": "Normal" is appended after "visible":
  // true with the comma added here, and an empty string adds nothing.
  static std::string WindowConfig(const std::string& url, const std::string& more = "") {
    return R"({"url": ")" + url + R"(", "title": "Page title", "minWidth": 500, "minHeight": 400, "visible": true)" +
           (more.empty() ? "" : ", " + more) + "}";
  }
};

TEST_F(AWKView, ThePageFillsTheWindowAndCallsNativeClasses) {
  // The server is declared before the window so that it is destroyed after it. The window's
  // destructor still pumps, and each pump serves the current skin server. The other tests keep the
  // same order.
  awk_test::SkinServer server(kPage);
  awk_test::Window window(WindowConfig(server.Address() + "index.html"));
  ASSERT_NE(window.view(), nullptr);
  EXPECT_TRUE(WebBrowser_CheckEmbed(window.browser()));
  ASSERT_TRUE(window.Load());
  const std::string loaded = webkit_web_view_get_uri(window.view());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test: the
  // configured address must be followed by the window's own id in the query, and whatever comes
  // after that is left open.
  EXPECT_EQ(loaded.rfind(server.Address() + "index.html?window=" + window.id(), 0), 0u) << loaded;

  // The view covers the window's content, on screen: its pixels are the page's.
  GtkAllocation area{};
  // The size arrives with a later layout pass, so it is polled. 500 by 400 are the minimum sizes
  // in the configuration; anything smaller means that the layout has not been done yet.
  ASSERT_TRUE(PumpUntil([&] {
    gtk_widget_get_allocation(GTK_WIDGET(window.view()), &area);
    return area.width >= 500 && area.height >= 400;
  }));
  int width = 0;
  int height = 0;
  SkinWindow_GetSize(window.handle(), &width, &height);
  EXPECT_EQ(area.width, width);
  EXPECT_EQ(area.height, height);
  GdkWindow* top = gtk_widget_get_window(GTK_WIDGET(window.native()));
  // Reads one pixel back from the toplevel's GDK window, not from the view, so it shows what
  // really covers the window. Without an image it returns "none", which equals no colour and makes
  // the caller's loop try again.
  auto pixel = [&](int x, int y) {
    GdkPixbuf* image = gdk_pixbuf_get_from_window(top, x, y, 1, 1);
    if (!image) return std::string("none");
    const guchar* p = gdk_pixbuf_get_pixels(image);
    char text[16];
    snprintf(text, sizeof(text), "%02x%02x%02x", p[0], p[1], p[2]);
    g_object_unref(image);
    return std::string(text);
  };
  // The blue box spans x 100 to 300 and y 120 to 220, so (150, 150) lies inside it, while a point
  // 20 pixels from the bottom right corner is at least (480, 380) and shows the green body.
  // Painting can follow the end of the load, hence the wait.
  EXPECT_TRUE(PumpUntil([&] { return pixel(width - 20, height - 20) == "00ff00" && pixel(150, 150) == "0000ff"; }))
      << pixel(width - 20, height - 20) << " " << pixel(150, 150);
  // The window's own image of itself holds the page too.
  test_util::TempDir images("kl_awk_images");
  const std::string saved = images.Path("page.png");
  ASSERT_TRUE(SkinWindow_SaveImage(window.handle(), saved.c_str()));
  GdkPixbuf* image = gdk_pixbuf_new_from_file(saved.c_str(), nullptr);
  ASSERT_NE(image, nullptr);
  auto saved_pixel = [&](int x, int y) {
    // Rows of a pixbuf may be padded and a pixel may have three or four channels, so the offset
    // comes from the rowstride and the channel count, not from the width. Red, green and blue are
    // the first three bytes either way.
    const guchar* p = gdk_pixbuf_get_pixels(image) + y * gdk_pixbuf_get_rowstride(image) +
                      x * gdk_pixbuf_get_n_channels(image);
    char text[16];
    snprintf(text, sizeof(text), "%02x%02x%02x", p[0], p[1], p[2]);
    return std::string(text);
  };
  EXPECT_EQ(saved_pixel(width - 20, height - 20), "00ff00");
  EXPECT_EQ(saved_pixel(150, 150), "0000ff");
  g_object_unref(image);

  // Page to native: a script instance of its own window, made and called
  // through the skin web server.
  const int before = Interop_InstancesActiveInRequester(window.handle());
  // The page's call() is a synchronous request, so its script stands still until the skin web
  // server answers. That server runs on this thread: Evaluate has to keep pumping while it waits,
  // or neither side would get any further.
  const awk_test::Outcome made = Evaluate(
      window.view(), "call('instances/', JSON.stringify({typename: 'QVX.SkinWindow', window: '" + window.id() + "'}))");
  ASSERT_TRUE(made.ok) << made.text;
  ASSERT_EQ(made.text.rfind("201 ", 0), 0u) << made.text;
  // call() returns the status, a space and the body, so the four characters of "201 " are cut off
  // and the rest is the new instance's id, used below as the last part of the path.
  const std::string instance = made.text.substr(4);
  EXPECT_EQ(Interop_InstancesActiveInRequester(window.handle()), before + 1);
  EXPECT_EQ(Evaluate(window.view(), "call('instances/" + instance + "', '{\"method\": \"getTitle\"}')").text,
            R"(200 {"returnValue":"Page title"})");

  // Native to page: each payload arrives as it was sent.
  const std::string payloads[] = {
      R"({"a": "it's"})", "back\\slash \\' \\\\", "CR\rLF\nCRLF\r\n", "line\xe2\x80\xa8separator\xe2\x80\xa9",
      "</script><script>window.calls = null;</script>", "",
  };
  int n = 0;
  for (const std::string& payload : payloads) {
    const std::string name = "cb'" + std::to_string(n) + "\\";
    EXPECT_TRUE(WebBrowser_ExecuteScript(window.browser(), name.c_str(), payload.c_str()));
    ++n;
    // The script runs in the page later than the native call returns, so the count is awaited
    // before the entry is read. The count must equal n exactly, since entry n - 1 is taken as the
    // newest; the test stops here if one is missing, as the later indexes would be shifted.
    ASSERT_TRUE(WaitForValue(window.view(), "String(window.calls.length)", std::to_string(n))) << payload;
    EXPECT_EQ(Evaluate(window.view(), "window.calls[" + std::to_string(n - 1) + "][0]").text, name);
    EXPECT_EQ(Evaluate(window.view(), "window.calls[" + std::to_string(n - 1) + "][1]").text, payload);
  }
}

TEST_F(AWKView, APageOfAnotherOriginMakesNoInstance) {
  awk_test::SkinServer server(kPage);
  awk_test::LoopbackServer foreign;
  // The port is read from the first line the Python program prints. If the program did not start,
  // that line is empty and the port becomes 0, which ends the test before it navigates to an
  // origin that does not exist.
  ASSERT_GT(foreign.Port(), 0);
  awk_test::Window window(WindowConfig(server.Address() + "index.html"));
  ASSERT_TRUE(window.Load());
  const int before = Interop_InstancesActiveInRequester(window.handle());

  // The skin server's address is itself a URL inside a query, so it is percent-encoded. The
  // foreign page gets both the address to call and a valid window id, which leaves its origin as
  // the difference from the skin's own page.
  const std::string url = foreign.Origin() + "/foreign.html?target=" +
                          URL_Encode(server.Address() + "instances/", true, "") + "&window=" + window.id();
  ASSERT_TRUE(window.Navigate(url));
  // The server answered (opaquely to the page) and made nothing.
  EXPECT_TRUE(WaitForValue(window.view(), "window.outcome", "answered opaque"))
      << Evaluate(window.view(), "window.outcome").text;
  // That nothing was made can only be shown by giving it time: the default 50 passes with 2 ms
  // between them let a late instance turn up before the counts are compared.
  awk_test::Settle();
  EXPECT_EQ(Interop_InstancesActiveInRequester(window.handle()), before);
  // Confirms that the foreign document is still the one shown, so the unchanged count belongs to
  // its request and not to a page that was navigated away.
  EXPECT_EQ(Evaluate(window.view(), "document.location.origin").text, foreign.Origin());
}

// A script's string literal of text.
std::string JsString(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    // Backslashes and single quotes get a backslash in front, so it's becomes 'it\'s'. A raw line
    // break may not stand in such a literal and is written as backslash and n instead. Other
    // characters pass unchanged, so the text must not hold a carriage return.
    if (c == '\\' || c == '\'') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "'";
}

// A skin page holding sandboxed frames, one made from its own text and one
// of the skin's own pages loaded sandboxed: whatever they send to
// "instances/" (a beacon, which the engine sends with the skin's origin, a
// form-like fetch, a fetch that sets the bridge header) makes nothing.
TEST_F(AWKView, ASandboxedFrameMakesNoInstance) {
  test_util::TempDir folder("kl_awk_sandbox");
  // The stream is a temporary that is closed at the end of the statement, so the page is
  // completely on disk before the server attaches the folder. The same goes for frame.html below.
  std::ofstream(folder.Path("index.html")) << kPage;
  // The frame's script: every way, then a message to the page.
  const std::string attempts = R"(
var target = new URL('instances/', PARENT).href;
var body = JSON.stringify({typename: 'QVX.SkinWindow', window: WINDOW});
var beacon = navigator.sendBeacon(target, body);
Promise.allSettled([
  fetch(target, {method: 'POST', mode: 'no-cors', body: body}),
  fetch(target, {method: 'POST', body: body, headers: {'X-QVX-Bridge': '1'}}),
]).then(function (r) {
  parent.postMessage('done ' + beacon + ' ' + r.map(function (x) { return x.status; }).join(' '), '*');
});)";
  std::ofstream(folder.Path("frame.html")) << "<html><body><script>var PARENT = location.href; var WINDOW = "
                                              "new URLSearchParams(location.search).get('window');"
                                           << attempts << "</script></body></html>";
  awk_test::SkinServer server(awk_test::SkinServer::Folder{folder.path()});
  awk_test::Window window(WindowConfig(server.Address() + "index.html"));
  ASSERT_TRUE(window.Load());
  const int before = Interop_InstancesActiveInRequester(window.handle());
  // A frame made from srcdoc has no address of its own to resolve "instances/" against and no
  // query to read the window id from, so both are written into its script as literals. The frame
  // loaded from frame.html takes them from its own location.
  const std::string srcdoc = "<script>var PARENT = " + std::string("'") + server.Address() + "index.html'; var WINDOW = '" +
                             window.id() + "';" + attempts + "</script>";
  // The listener is installed before either frame is added, so no message can be missed.
  // allow-scripts without allow-same-origin lets the frames run script but gives them an opaque
  // origin. The closing 'added' is merely the value that tells Evaluate the whole script ran.
  const awk_test::Outcome added = Evaluate(window.view(), R"(
window.messages = [];
window.addEventListener('message', function (e) { window.messages.push(String(e.data)); });
var a = document.createElement('iframe');
a.setAttribute('sandbox', 'allow-scripts');
a.srcdoc = )" + JsString(srcdoc) + R"(;
document.body.appendChild(a);
var b = document.createElement('iframe');
b.setAttribute('sandbox', 'allow-scripts');
b.src = 'frame.html?window=)" + window.id() + R"(';
document.body.appendChild(b);
'added')");
  ASSERT_TRUE(added.ok) << added.text;
  // Each frame posts one message, and only after both of its fetches have settled. A rejected
  // fetch counts as settled too, so two messages mean that both frames have finished, whether or
  // not the server accepted anything.
  ASSERT_TRUE(WaitForValue(window.view(), "String(window.messages.length)", "2"))
      << Evaluate(window.view(), "window.messages.join('|')").text;
  // The beacons were queued; the fetches reached the server opaquely or
  // failed their preflight.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(Evaluate(window.view(), "window.messages[" + std::to_string(i) + "]").text.rfind("done true ", 0), 0u);
  // A true result from sendBeacon says only that the request was queued. The 100 passes, at least
  // 200 ms, give the beacons time to reach the server before the count is compared.
  awk_test::Settle(100);
  EXPECT_EQ(Interop_InstancesActiveInRequester(window.handle()), before);
  // The page itself still calls.
  const awk_test::Outcome made = Evaluate(
      window.view(), "call('instances/', JSON.stringify({typename: 'QVX.SkinWindow', window: '" + window.id() + "'}))");
  EXPECT_EQ(made.text.rfind("201 ", 0), 0u) << made.text;
  // The count goes up by exactly one for the page's own call. This shows that it does react to a
  // successful request, and that none of the frames' requests took effect in the meantime.
  EXPECT_EQ(Interop_InstancesActiveInRequester(window.handle()), before + 1);
}

// Records message boxes in place of showing them. The override is a plain function without an
// object of its own, so the list has to be static and outlives a test; whoever uses it clears it
// first. Show returns at once, so nothing waits for a click.
struct Box {
  static inline std::vector<std::string> shown;
  static int Show(void*, const char* text, const char* caption, int flags) {
    shown.push_back(std::string(caption ? caption : "") + "|" + (text ? text : "") + "|" + std::to_string(flags));
    return 1;
  }
};

TEST_F(AWKView, AlertsGoToOurBoxAndConfirmAndPromptAnswerAtOnce) {
  awk_test::SkinServer server(kPage);
  awk_test::Window window(WindowConfig(server.Address() + "index.html"));
  ASSERT_TRUE(window.Load());
  Box::shown.clear();
  NativeUI_MessageBoxOverride(Box::Show);
  // alert() holds the script until the box function returns, so the value "after" proves that the
  // page was released again. The double backslash reaches the script as \n, which is why the
  // recorded text holds a real line break.
  EXPECT_EQ(Evaluate(window.view(), "alert('Hello\\nthere'); 'after'").text, "after");
  NativeUI_MessageBoxOverride(nullptr);
  EXPECT_EQ(Box::shown, std::vector<std::string>{"Host|Hello\nthere|0"});

  struct Case {
    const char* script;
    const char* answer;
  };
  const Case cases[] = {
      {"String(confirm('Sure?'))", "false"},
      {"String(prompt('Name?'))", "null"},
      {"String(prompt('Name?', 'default'))", "null"},
  };
  // String() turns each answer into distinct text: a refused confirm gives "false" and a cancelled
  // prompt "null", while an accepted empty prompt would give "". The last case shows that the
  // offered default is not returned either.
  for (const Case& c : cases) EXPECT_EQ(Evaluate(window.view(), c.script).text, c.answer) << c.script;
  // No native dialog came up for them.
  for (GtkWindow* top : ui_test::Toplevels()) EXPECT_FALSE(GTK_IS_DIALOG(top) && gtk_widget_get_visible(GTK_WIDGET(top)));
}

// The popup's native window: the toplevel holding a view other than w's.
GtkWindow* PopupWindow(const awk_test::Window& w) {
  // Finds the popup by its structure: a visible toplevel other than the skin window whose direct
  // child is itself a web view. It returns null until such a window is shown, so callers poll it.
  for (GtkWindow* top : ui_test::Toplevels()) {
    if (top == w.native() || !gtk_widget_get_visible(GTK_WIDGET(top))) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(top));
    if (child && WEBKIT_IS_WEB_VIEW(child)) return top;
  }
  return nullptr;
}

TEST_F(AWKView, APopupOpensOneNativeWindowAndLoadsOnce) {
  awk_test::SkinServer server(kPage);
  awk_test::LoopbackServer other;
  struct Case {
    const char* more;
    bool resizable;
  };
  const Case cases[] = {
      {R"("popupFrame": "Resizable")", true},
      {R"("popupFrame": "Normal")", false},
      {R"("title": "no popup frame")", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    awk_test::Window window(WindowConfig(server.Address() + "index.html", c.more));
    ASSERT_TRUE(window.Load());
    // The number of popups is compared with this starting value and not with a fixed one, so
    // popups that already exist do not matter.
    const int windows = browser::awk::internal::PopupWindowCount();
    // The second server lives through all the cases and its request log keeps growing. A query of
    // its own for each case (n=0, n=1, n=2) lets Hits, which compares whole lines, count the
    // requests of this popup only.
    const std::string path = "/popup.html?n=" + std::to_string(n++);
    EXPECT_EQ(Evaluate(window.view(), "window.open('" + other.Origin() + path + "') ? 'opened' : 'blocked'").text,
              "opened");
    ASSERT_TRUE(PumpUntil([&] { return PopupWindow(window) != nullptr; })) << c.more;
    GtkWindow* popup = PopupWindow(window);
    auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(popup)));
    EXPECT_TRUE(PumpUntil([&] {
      const char* uri = webkit_web_view_get_uri(view);
      return uri && std::string(uri) == other.Origin() + path && !webkit_web_view_is_loading(view);
    }));
    EXPECT_EQ(WaitForValue(view, "document.title", path.substr(0, path.find('?'))), true);
    // A second load would come after the first one has finished, so it gets time to appear in the
    // log before the hits are counted.
    awk_test::Settle();
    EXPECT_EQ(other.Hits(path), 1) << c.more;
    EXPECT_EQ(browser::awk::internal::PopupWindowCount(), windows + 1);
    EXPECT_EQ(gtk_window_get_resizable(popup) != FALSE, c.resizable) << c.more;
    int width = 0;
    int height = 0;
    // The default size is the one the popup was told to open with. Unlike the current size, it
    // does not depend on what a window manager made of it.
    gtk_window_get_default_size(popup, &width, &height);
    int skin_width = 0;
    int skin_height = 0;
    SkinWindow_GetSize(window.handle(), &skin_width, &skin_height);
    EXPECT_EQ(width, skin_width);
    EXPECT_EQ(height, skin_height);
    // Destroying the native window must also take the popup off the host's count. This happens
    // before the skin window that opened it goes out of scope.
    gtk_widget_destroy(GTK_WIDGET(popup));
    awk_test::Settle(5);
    EXPECT_EQ(browser::awk::internal::PopupWindowCount(), windows);
  }
}

TEST_F(AWKView, ContextMenusKeepOnlyInspectElement) {
  struct Case {
    std::vector<WebKitContextMenuAction> actions;
    bool kept;
  };
  const Case cases[] = {
      {{WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT,
        WEBKIT_CONTEXT_MENU_ACTION_RELOAD, WEBKIT_CONTEXT_MENU_ACTION_COPY},
       true},
      {{WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT}, true},
      {{WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    WebKitContextMenu* menu = webkit_context_menu_new();
    for (WebKitContextMenuAction action : c.actions)
      webkit_context_menu_append(menu, webkit_context_menu_item_new_from_stock_action(action));
    // Every menu ends in a separator, so the filter always has something to remove: the first case
    // shrinks from five items to one, and the empty case from one item to none.
    webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
    EXPECT_EQ(browser::awk::FilterContextMenu(menu), c.kept) << c.actions.size();
    // This has to stop the test on a wrong count, because the first item of an empty menu would be
    // null and its action is read next.
    ASSERT_EQ(webkit_context_menu_get_n_items(menu), c.kept ? 1u : 0u);
    if (c.kept) {
      EXPECT_EQ(webkit_context_menu_item_get_stock_action(webkit_context_menu_first(menu)),
                WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT);
    }
    g_object_unref(menu);
  }
}

// A remembered answer, as the page's answer to a prompt leaves it.
void RememberAnswer(const std::string& host, const char* realm, const char* user, const char* password,
                    bool proxy = false) {
  void* answer = Dictionary_Create();
  Dictionary_SetStringByKey(answer, "filter", proxy ? "webgetproxy" : "webgetserver");
  Dictionary_SetIntByKey(answer, "type", proxy ? 1 : 0);
  Dictionary_SetStringByKey(answer, "host", host);
  Dictionary_SetStringByKey(answer, "realm", realm);
  Dictionary_SetStringByKey(answer, "username", user);
  Dictionary_SetStringByKey(answer, "password", password);
  NotificationCenter_Fire("Challenge", "PromptResponse", "page", answer);
  Dictionary_Release(&answer);
  awk_test::Settle(5);
}

TEST_F(AWKView, ABasicChallengeIsAnsweredFromTheStoredResponse) {
  awk_test::SkinServer server(kPage);
  // Both servers accept the same credentials and differ in their port, so they are different hosts
  // to the lookup. The answer stored under the wrong realm for the first has no part in the result
  // of the second.
  awk_test::LoopbackServer denied("user:secret");
  awk_test::LoopbackServer served("user:secret");
  awk_test::Window window(WindowConfig(server.Address() + "index.html"));
  ASSERT_TRUE(window.Load());
  const std::string host = "127.0.0.1:";

  // Nothing stored for this server (another realm is): the 401 page.
  RememberAnswer(host + std::to_string(denied.Port()), "Other Realm", "user", "secret");
  // Navigate waits for the end of the load and does not look at the status, so it succeeds for a
  // 401 page too. Only the body text tells the two outcomes apart.
  ASSERT_TRUE(window.Navigate(denied.Origin() + "/auth"));
  EXPECT_TRUE(WaitForValue(window.view(), "document.body.textContent", "denied"));

  RememberAnswer(host + std::to_string(served.Port()), "Demo Realm", "user", "secret");
  ASSERT_TRUE(window.Navigate(served.Origin() + "/auth"));
  EXPECT_TRUE(WaitForValue(window.view(), "document.body.textContent", "welcome"))
      << Evaluate(window.view(), "document.body.textContent").text;
}

TEST_F(AWKView, AProxyChallengeIsAnsweredFromTheStoredProxyResponse) {
  awk_test::SkinServer server(kPage);
  awk_test::LoopbackServer proxy("proxyuser:pw");
  awk_test::Window window(WindowConfig(server.Address() + "index.html"));
  ASSERT_TRUE(window.Load());
  // These are the settings of the default web context, which every view using that context shares.
  // The skin page is loaded before they change, and they are set back at the end; otherwise later
  // tests would send their loads to a proxy that has already been stopped.
  WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(webkit_web_context_get_default());
  WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy.Origin().c_str(), nullptr);
  webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
  webkit_network_proxy_settings_free(settings);

  // Only the proxy's own kind of answer is looked up (a server answer for
  // the same host and realm is not: see the challenge tests without a view).
  RememberAnswer("127.0.0.1:" + std::to_string(proxy.Port()), "Gate", "proxyuser", "pw", true);
  // A plain http request through a proxy carries the whole address, so the host name need not
  // resolve here. The text "proxied" can then only have come from the loopback server acting as
  // the proxy.
  ASSERT_TRUE(window.Navigate("http://site.test/page"));
  EXPECT_TRUE(WaitForValue(window.view(), "document.body.textContent", "proxied"))
      << Evaluate(window.view(), "document.body.textContent").text;
  webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_DEFAULT, nullptr);
}

TEST_F(AWKView, EditCommandsActOnTheFocusedField) {
  awk_test::SkinServer server(kPage);
  awk_test::Window window(WindowConfig(server.Address() + "index.html"));
  ASSERT_TRUE(window.Load());
  void* b = window.browser();
  const std::string value = "document.getElementById('field').value";
  ASSERT_EQ(Evaluate(window.view(), "document.getElementById('field').focus(); " + value).text, "hello");

  // The commands take effect in the page later, so the value is awaited after each change. Cut
  // leaves "hello" on the clipboard, the first paste restores it, and the second appends at the
  // caret to give "hellohello". Undo takes back just that second paste and redo repeats it.
  EXPECT_TRUE(WebBrowser_SimulateSelectAll(b));
  EXPECT_TRUE(WebBrowser_SimulateCut(b));
  EXPECT_TRUE(WaitForValue(window.view(), value, ""));
  EXPECT_TRUE(WebBrowser_SimulatePaste(b));
  EXPECT_TRUE(WaitForValue(window.view(), value, "hello"));
  EXPECT_TRUE(WebBrowser_SimulatePaste(b));
  EXPECT_TRUE(WaitForValue(window.view(), value, "hellohello"));
  EXPECT_TRUE(WebBrowser_SimulateUndo(b));
  EXPECT_TRUE(WaitForValue(window.view(), value, "hello"));
  EXPECT_TRUE(WebBrowser_SimulateRedo(b));
  EXPECT_TRUE(WaitForValue(window.view(), value, "hellohello"));
  EXPECT_TRUE(WebBrowser_SimulateSelectAll(b));
  EXPECT_TRUE(WebBrowser_SimulateCopy(b));
  EXPECT_TRUE(WebBrowser_SimulateCut(b));
  EXPECT_TRUE(WaitForValue(window.view(), value, ""));
  EXPECT_TRUE(WebBrowser_SimulatePaste(b));
  // The clipboard now holds the doubled text, so one paste into the emptied field gives
  // "hellohello" and not the "hello" cut at the start.
  EXPECT_TRUE(WaitForValue(window.view(), value, "hellohello"));
}

TEST_F(AWKView, SimulatedKeysAndButtonsReachThePage) {
  awk_test::SkinServer server(kPage);
  awk_test::Window window(WindowConfig(server.Address() + "index.html"));
  ASSERT_TRUE(window.Load());
  void* b = window.browser();
  const std::string value = "document.getElementById('field').value";
  // The field starts with "hello" in the markup; it is emptied and focused so that the typed keys
  // alone make up the value awaited below.
  ASSERT_EQ(Evaluate(window.view(), "var f = document.getElementById('field'); f.value = ''; f.focus(); 'ok'").text,
            "ok");
  // X keycodes of the default layout: 'k' is 45, 'l' 46.
  for (const auto& [code, ch] : {std::pair{45, 'k'}, {46, 'l'}}) {
    EXPECT_TRUE(WebBrowser_SimulateKeyDown(b, code, ch, true, 0));
    EXPECT_TRUE(WebBrowser_SimulateKeyUp(b, code, ch, true, 0));
  }
  EXPECT_TRUE(WaitForValue(window.view(), value, "kl")) << Evaluate(window.view(), value).text;

  // (150, 160) lies within the blue box, whose listeners record the clicks. The view fills the
  // window from its corner, so the coordinates passed here are the same as the page's clientX and
  // clientY.
  EXPECT_TRUE(WebBrowser_SimulateMouseMove(b, 150, 160, 0, false));
  struct Case {
    int modifiers;
    int button;  // the page's number for it
  };
  const Case cases[] = {{mod::kLeftButton, 0}, {mod::kMiddleButton, 1}, {mod::kRightButton, 2}};
  std::string expected;
  for (const Case& c : cases) {
    EXPECT_TRUE(WebBrowser_SimulateMouseDown(b, 150, 160, c.modifiers));
    EXPECT_TRUE(WebBrowser_SimulateMouseUp(b, 150, 160, c.modifiers));
    // Builds the list in the page's own format:
    // mousedown:0:150:160,mousedown:1:150:160,mousedown:2:150:160. The order matters, since the
    // recorded presses are joined and compared as one string.
    expected += std::string(expected.empty() ? "" : ",") + "mousedown:" + std::to_string(c.button) + ":150:160";
  }
  // The engine keeps the right button's release for its context menu.
  const std::string presses = "window.clicks.filter(function (c) { return c.startsWith('mousedown'); }).join(',')";
  EXPECT_TRUE(WaitForValue(window.view(), presses, expected)) << Evaluate(window.view(), presses).text;
  EXPECT_EQ(Evaluate(window.view(), "String(window.clicks.indexOf('mouseup:0:150:160') >= 0)").text, "true");
  // The button is given by the modifiers, so a press with only Shift names no button and is
  // refused.
  EXPECT_FALSE(WebBrowser_SimulateMouseDown(b, 150, 160, mod::kShift));
}

TEST_F(AWKView, SettingsFollowTheConfiguration) {
  awk_test::SkinServer server(kPage);
  // This is the configuration of the shared workflow application, not a copy for the test, so the
  // key is removed again at the end. In each case it is set before the window is created, so that
  // the new view is made with it.
  void* app = WorkflowApp_GetConfigHandle();
  ASSERT_NE(app, nullptr);
  struct Case {
    const char* more;
    int devtools;  // -1: the key is absent
  };
  const Case cases[] = {
      {R"("awk.java": true)", -1},
      {R"("awk.enableJava": false, "awk.java": true)", 1},
      {R"("title": "plain")", 0},
  };
  for (const Case& c : cases) {
    if (c.devtools < 0)
      Dictionary_RemoveByKey(app, "showDeveloperTools");
    else
      Dictionary_SetBooleanByKey(app, "showDeveloperTools", c.devtools == 1);
    awk_test::Window window(WindowConfig(server.Address() + "index.html", c.more));
    ASSERT_NE(window.view(), nullptr);
    WebKitSettings* settings = webkit_web_view_get_settings(window.view());
    // Only the value 1 expects the tools to be on: an absent key (-1) and an explicit false (0)
    // must both leave them off.
    EXPECT_EQ(webkit_settings_get_enable_developer_extras(settings) != FALSE, c.devtools == 1) << c.more;
    // The engine keeps no Java setting (it reads back false): only the keys
    // are checked, by the script tests.
  }
  Dictionary_RemoveByKey(app, "showDeveloperTools");
}

TEST_F(AWKView, InitSetsTheHostMacrosUserAgentAndSpellCheckerHook) {
  const std::string version = std::to_string(webkit_get_major_version()) + "." +
                              std::to_string(webkit_get_minor_version()) + "." +
                              std::to_string(webkit_get_micro_version());
  EXPECT_EQ(WorkflowApp_ExpandString("{host} {hostVersion} {hostMajorVersion}"),
            "AWK " + version + " " + std::to_string(webkit_get_major_version()));

  WebKitSettings* settings = webkit_settings_new();
  // The agent string belongs to the settings object, so it is copied into a std::string before
  // that object is released.
  const std::string engine = webkit_settings_get_user_agent(settings);
  g_object_unref(settings);
  EXPECT_FALSE(engine.empty());
  // The web layer without an agent takes the engine's; one with an agent of
  // its own keeps it.
  WebGet_SetUserAgent("");
  // The fixture has already initialised the browser once; initialising again makes it look at the
  // agent anew, first with none set and then with one set. The agent is cleared afterwards for the
  // tests that follow.
  ASSERT_TRUE(WebBrowser_Init(browser::awk::GetInterface(), ""));
  EXPECT_EQ(WebGet_GetUserAgent(), engine);
  WebGet_SetUserAgent("Launcher/1.0");
  ASSERT_TRUE(WebBrowser_Init(browser::awk::GetInterface(), ""));
  EXPECT_EQ(WebGet_GetUserAgent(), "Launcher/1.0");
  WebGet_SetUserAgent("");

  WebKitWebContext* context = webkit_web_context_get_default();
  // Spell checking is switched on first, so that its being off after SkinWindow_Init is visibly
  // the hook's work and its return after SkinWindow_Remove a restoration. The context is shared,
  // so it is switched off at the end.
  webkit_web_context_set_spell_checking_enabled(context, TRUE);
  ASSERT_TRUE(SkinWindow_Init("test"));
  EXPECT_FALSE(webkit_web_context_get_spell_checking_enabled(context));
  ASSERT_TRUE(SkinWindow_Remove());
  EXPECT_TRUE(webkit_web_context_get_spell_checking_enabled(context));
  webkit_web_context_set_spell_checking_enabled(context, FALSE);
}

TEST_F(AWKView, AFailedLoadIsLoggedWhileTheBrowserIsVerbose) {
  awk_test::SkinServer server(kPage);
  awk_test::Window window(WindowConfig(server.Address() + "index.html"));
  ASSERT_TRUE(window.Load());
  // A port nobody listens on any more: the load is refused.
  int closed_port = 0;
  {
    // The server is started only to obtain a port that was free. Its destructor ends the program
    // and waits for it, so the port is closed when the block is left.
    awk_test::LoopbackServer gone;
    closed_port = gone.Port();
  }
  ASSERT_GT(closed_port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port) + "/missing.html";
  struct Case {
    const char* command_line;
    bool logged;
  };
  const Case cases[] = {{"prog --verbose=1WebBrowser", true}, {"prog", false}};
  for (const Case& c : cases) {
    // The debug flag and log level are the same in both cases, so the command line alone decides
    // whether the error is logged.
    Debug_SetFlags(core::debug_flags::kWindow);
    core::Log().Init(c.command_line, "", core::log_level::kDebug);
    int failures = 0;
    const gulong watch = g_signal_connect(window.view(), "load-failed",
                                          G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
                                            ++*static_cast<int*>(data);
                                            // Returning FALSE lets the signal go on to the other
                                            // handlers, so counting the failure does not stop it
                                            // from being handled and logged.
                                            return FALSE;
                                          }),
                                          &failures);
    ::testing::internal::CaptureStdout();
    WebBrowser_Navigate(window.browser(), url.c_str());
    const bool failed = PumpUntil([&] { return failures > 0; });
    awk_test::Settle(5);
    // The handler holds a pointer to the local counter and must be gone before that goes out of
    // scope. The capture, the log and the debug flags are also put back before the first ASSERT,
    // which could leave the test early.
    g_signal_handler_disconnect(window.view(), watch);
    const std::string log = ::testing::internal::GetCapturedStdout();
    core::Log().Init("prog", "", core::log_level::kDebug);
    Debug_SetFlags(0);
    ASSERT_TRUE(failed) << c.command_line;
    // The search ends at "(Code ", so the engine's error number may be anything.
    const size_t at = log.find("WebBrowser - Navigation Error - " + url + " (Code ");
    EXPECT_EQ(at != std::string::npos, c.logged) << c.command_line << "\n" << log;
    WebBrowser_Navigate(window.browser(), "about:blank");
    awk_test::Settle(5);
  }
}

TEST_F(AWKView, QuitEndsTheMessagePump) {
  // Not running: nothing to end.
  EXPECT_TRUE(WebBrowser_QuitMessagePump());
  // The idle function runs only once the pump is turning, so the quit comes from inside it.
  // Without it, RunMessagePump below would not return. The source removes itself after one call.
  g_idle_add(
      [](gpointer) -> gboolean {
        WebBrowser_QuitMessagePump();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  EXPECT_TRUE(WebBrowser_RunMessagePump());
  // Level 0 means that no main loop is left running, nested or otherwise.
  EXPECT_EQ(gtk_main_level(), 0u);
}

// The skin window's page process ends while its close waits for the page
// (loaded, canClose false): the end is logged, the page's instances go and
// the close goes ahead. A SIGTERM to the whole process group ends the web
// process this way.
TEST_F(AWKView, AClosePendingWhenThePageProcessEndsGoesAhead) {
  struct Case {
    const char* how;
    const char* logged;
  } cases[] = {
      {"terminated through the view", "Render process was terminated"},
      {"SIGTERM to the web process", "Render process crashed or was killed"},
  };
  awk_test::SkinServer server(kPage);
  for (const Case& c : cases) {
    awk_test::Window window(WindowConfig(server.Address() + "index.html"));
    ASSERT_TRUE(window.Load()) << c.how;
    void* h = window.handle();
    SkinWindow_Loaded(h);
    const awk_test::Outcome made = Evaluate(
        window.view(), "call('instances/', JSON.stringify({typename: 'QVX.SkinWindow', window: '" + window.id() + "'}))");
    ASSERT_EQ(made.text.rfind("201 ", 0), 0u) << made.text;
    const std::string instance = made.text.substr(4);
    script_test::Recorder events("SkinWindow", window.id());
    SkinWindow_Close(h);
    ASSERT_TRUE(PumpUntil([&] { return events.Count("Close") == 1; })) << c.how;
    // One Close event says that the page was asked. State 1 after 20 more passes says that the
    // close is really waiting for the page, and has not simply been caught halfway.
    awk_test::Settle(20);
    ASSERT_EQ(skin::internal::SkinWindow_GetState(h), 1) << c.how;

    const std::string log = test_util::CaptureLog([&] {
      if (std::string(c.how).find("SIGTERM") != std::string::npos) {
        int signalled = 0;
        // The kernel cuts names to 15 characters, so WebKitWebProcess appears as WebKitWebProces;
        // the shorter prefix matches it and leaves the network process alone. All web processes
        // are signalled, as nothing here tells which one belongs to the view.
        for (const pid_t pid : awk_test::WebKitChildren())
          if (awk_test::ProcessName(pid).rfind("WebKitWebProc", 0) == 0) signalled += kill(pid, SIGTERM) == 0;
        EXPECT_GT(signalled, 0);
      } else {
        webkit_web_view_terminate_web_process(window.view());
      }
      // State 2 is awaited inside the captured block, so the log includes what is written while
      // the pending close goes through.
      EXPECT_TRUE(PumpUntil([&] { return skin::internal::SkinWindow_GetState(h) == 2; })) << c.how;
    });
    EXPECT_NE(log.find(std::string("ERROR - ") + c.logged), std::string::npos) << c.how << "\n" << log;
    EXPECT_FALSE(Interop_DispatchHasInstance(instance.c_str())) << c.how;
    EXPECT_FALSE(SkinWindow_IsVisible(h)) << c.how;
  }
}

TEST_F(AWKView, UnembedLetsThePageGoAndTheWindowCloses) {
  awk_test::SkinServer server(kPage);
  awk_test::Window window(WindowConfig(server.Address() + "index.html"));
  ASSERT_TRUE(window.Load());
  auto* view = GTK_WIDGET(window.view());
  // An extra reference keeps the widget alive after Unembed lets it go. Without it, asking for its
  // parent below could touch a widget that has already been freed.
  g_object_ref(view);
  EXPECT_TRUE(WebBrowser_Unembed(window.browser()));
  EXPECT_FALSE(WebBrowser_CheckEmbed(window.browser()));
  EXPECT_EQ(gtk_widget_get_parent(view), nullptr);
  g_object_unref(view);
  // Embedding again puts a new view over the same content.
  EXPECT_TRUE(WebBrowser_Embed(window.browser(), window.handle(), nullptr));
  ASSERT_NE(window.view(), nullptr);
  EXPECT_TRUE(window.Navigate(server.Address() + "index.html"));
  EXPECT_EQ(Evaluate(window.view(), "document.title").text, "skin page");
}

}  // namespace
