// The application object without Chromium: the engine's command line as
// security, GPU, cache and proxies shape it, the switches for the children,
// the window-creation record, the instance and its host list.

#include "browser/cef/cefapp.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "browser/cef/childswitches.h"
#include "browser/cef/scopedcefstring.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "tests/core/test_util.h"

namespace {

using namespace browser::cef;

// An engine command line: switches in order, then arguments.
struct FakeLine {
  // Has to stay the first member, since Of casts the engine's pointer straight back to the
  // FakeLine.
  cef_command_line_t line{};
  // A vector and not a map, so that order and duplicates stay visible to the tests.
  std::vector<std::pair<std::string, std::string>> switches;
  std::vector<std::string> arguments;
  // Starts at one for the test that owns the object.
  int refs = 1;

  static FakeLine* Of(cef_command_line_t* l) { return reinterpret_cast<FakeLine*>(l); }
  explicit FakeLine(std::vector<std::pair<std::string, std::string>> initial = {}) : switches(std::move(initial)) {
    line.base.size = sizeof line;
    line.base.add_ref = [](cef_base_ref_counted_t* b) { ++Of(reinterpret_cast<cef_command_line_t*>(b))->refs; };
    // Reports 1 when the count reaches zero as the engine would, but frees nothing: the line lives
    // on the test's stack.
    line.base.release = [](cef_base_ref_counted_t* b) {
      return --Of(reinterpret_cast<cef_command_line_t*>(b))->refs == 0 ? 1 : 0;
    };
    // The comparison is exact and case-sensitive, so a name in mixed case is found only under that
    // spelling.
    line.has_switch = [](cef_command_line_t* l, const cef_string_t* name) {
      for (const auto& s : Of(l)->switches)
        if (s.first == ToUtf8(name)) return 1;
      return 0;
    };
    // Does not look for an existing switch of that name. If the shaping added one twice, both
    // would appear in Text and the comparison would fail.
    line.append_switch = [](cef_command_line_t* l, const cef_string_t* name) {
      Of(l)->switches.emplace_back(ToUtf8(name), "");
    };
    line.append_switch_with_value = [](cef_command_line_t* l, const cef_string_t* name, const cef_string_t* value) {
      Of(l)->switches.emplace_back(ToUtf8(name), ToUtf8(value));
    };
    line.append_argument = [](cef_command_line_t* l, const cef_string_t* a) { Of(l)->arguments.push_back(ToUtf8(a)); };
    // Drops switches and arguments alike, so whatever is to survive a reset has to be read out
    // beforehand.
    line.reset = [](cef_command_line_t* l) {
      Of(l)->switches.clear();
      Of(l)->arguments.clear();
    };
    line.get_switches = [](cef_command_line_t* l, cef_string_map_t map) {
      for (const auto& [k, v] : Of(l)->switches) {
        // ToCefString makes new strings here, so both are cleared again in each round.
        cef_string_t key = ToCefString(k), value = ToCefString(v);
        cef_string_map_append(map, &key, &value);
        cef_string_clear(&key);
        cef_string_clear(&value);
      }
    };
  }
  // Puts a space before every entry and leaves out the equals sign when the value is empty. For
  // example lang with de and enable-logging without a value give " --lang=de --enable-logging". A
  // switch with an empty value therefore looks the same as one without a value.
  std::string Text() const {
    std::string out;
    for (const auto& [k, v] : switches) out += " --" + k + (v.empty() ? "" : "=" + v);
    for (const auto& a : arguments) out += " " + a;
    return out;
  }
};

// Runs the shaping on a fresh line and returns the result as text. An empty type stands for the
// browser process.
std::string Shape(std::vector<std::pair<std::string, std::string>> initial, const char* type,
                  const CommandLineInputs& in) {
  FakeLine line(std::move(initial));
  cef_string_t processType = ToCefString(type);
  ShapeEngineCommandLine(&processType, &line.line, in);
  cef_string_clear(&processType);
  return line.Text();
}

// The baseline that adds least: with security off and a cache path set, an empty browser process
// line gains only password-store and disable-features. Tests then switch on the one input they are
// about.
CommandLineInputs Quiet() {
  CommandLineInputs in;
  in.securityOn = false;
  in.cachePathSet = true;
  return in;
}

TEST(CEFAppCommandLineTest, SecurityDropsRemoteDebuggingSwitches) {
  const std::vector<std::pair<std::string, std::string>> given{{"remote-debugging-port", "9222"},
                                                               {"Remote-Debugging-Address", "0.0.0.0"},
                                                               {"remote-allow-origins", "*"},
                                                               {"lang", "de"},
                                                               {"enable-logging", ""}};
  CommandLineInputs in = Quiet();
  // The switches have to go from the children's lines as well as from the browser process's.
  for (const char* type : {"", "renderer", "gpu-process"}) {
    in.securityOn = true;
    const std::string on = Shape(given, type, in);
    // The first letter is left out of the search so that both remote and Remote would be found.
    EXPECT_EQ(on.find("emote"), std::string::npos) << type << on;
    // The two unrelated switches stay next to each other, in the order they were given.
    EXPECT_NE(on.find(" --lang=de --enable-logging"), std::string::npos) << on;
    in.securityOn = false;
    EXPECT_NE(Shape(given, type, in).find("--remote-debugging-port=9222"), std::string::npos) << type;
  }
}

// The engine's own command line object takes the same shaping.
TEST(CEFAppCommandLineTest, EngineCommandLine) {
  cef_command_line_t* line = cef_command_line_create();
  ASSERT_NE(line, nullptr);
  const char* argv[] = {"chromium", "--remote-debugging-port=9222", "--lang=de"};
  // The first entry is the program name, so only the two after it are switches.
  line->init_from_argv(line, 3, argv);
  CommandLineInputs in = Quiet();
  in.securityOn = true;
  in.proxy = "p.example:3128";
  // A null type is taken as the browser process, which is why password-store and the proxy appear
  // below.
  ShapeEngineCommandLine(nullptr, line, in);
  // Clears its name string before returning, so each lookup cleans up after itself.
  const auto has = [&](const char* name) {
    cef_string_t n = ToCefString(name);
    const int found = line->has_switch(line, &n);
    cef_string_clear(&n);
    return found != 0;
  };
  EXPECT_FALSE(has("remote-debugging-port"));
  EXPECT_TRUE(has("lang"));
  EXPECT_TRUE(has("password-store"));
  cef_string_t name = ToCefString("proxy-server");
  // The engine hands out a string that the caller must free; the wrapper takes care of that at the
  // end of the expression.
  EXPECT_EQ(ScopedCefString(line->get_switch_value(line, &name)).ToUtf8(), "p.example:3128");
  cef_string_clear(&name);
  // The program name has to come through the shaping even though a switch was removed from the
  // line.
  EXPECT_EQ(ScopedCefString(line->get_program(line)).ToUtf8(), "chromium");
  line->base.release(&line->base);
}

// Given switches keep their place and new ones follow in a fixed order: password-store, the GPU
// switches, the shader cache, then the disabled features. The expected texts are compared whole,
// so a change of order fails too.
TEST(CEFAppCommandLineTest, BrowserProcessSwitches) {
  // A switch already on the line is neither repeated nor overridden: a given disable-gpu leaves
  // only disable-gpu-compositing to add for windowless, and password-store=gnome stays. The shader
  // cache is disabled when no cache path is set. A renderer line gains nothing.
  struct Case {
    const char* type;
    bool windowless;
    bool cacheSet;
    std::vector<std::pair<std::string, std::string>> given;
    const char* expected;
  } cases[] = {
      {"", true, true, {{"disable-gpu", ""}}, " --disable-gpu --password-store=basic --disable-gpu-compositing --disable-features=LocalNetworkAccessChecks"},
      {"", true, false, {}, " --password-store=basic --disable-gpu --disable-gpu-compositing --disable-gpu-shader-disk-cache"
       " --disable-features=LocalNetworkAccessChecks"},
      {"", false, true, {{"password-store", "gnome"}}, " --password-store=gnome --disable-features=LocalNetworkAccessChecks"},
      {"", false, false, {}, " --password-store=basic --disable-gpu-shader-disk-cache --disable-features=LocalNetworkAccessChecks"},
      {"renderer", true, false, {}, ""},
  };
  for (const auto& c : cases) {
    CommandLineInputs in = Quiet();
    in.windowless = c.windowless;
    in.cachePathSet = c.cacheSet;
    in.ownTypeSet = true;  // no proxy rules here
    EXPECT_EQ(Shape(c.given, c.type, in), c.expected) << c.type;
  }
  // Null as the process type is the browser process too.
  FakeLine line;
  ShapeEngineCommandLine(nullptr, &line.line, Quiet());
  EXPECT_EQ(line.Text(), " --password-store=basic --disable-features=LocalNetworkAccessChecks");
}

// Skin pages reach services on this machine: the local-network checks are
// off, joined to any list the line already has, never a second switch.
TEST(CEFAppCommandLineTest, LocalNetworkChecksJoinTheDisabledFeatures) {
  const char* const kOff = "LocalNetworkAccessChecks";
  // Covers no list, a list with another feature, a list that already names this one, and an empty
  // value. Translate becomes Translate,LocalNetworkAccessChecks at its old position,
  // A,LocalNetworkAccessChecks stays as it is, and the empty value gets no leading comma.
  const struct {
    std::vector<std::pair<std::string, std::string>> given;
    std::string expected;
  } cases[] = {
      {{{"lang", "de"}}, std::string(" --lang=de --password-store=basic --disable-features=") + kOff},
      {{{"disable-features", "Translate"}, {"lang", "de"}},
       std::string(" --disable-features=Translate,") + kOff + " --lang=de --password-store=basic"},
      {{{"disable-features", std::string("A,") + kOff}}, std::string(" --disable-features=A,") + kOff + " --password-store=basic"},
      {{{"disable-features", ""}}, std::string(" --disable-features=") + kOff + " --password-store=basic"},
  };
  for (const auto& c : cases) EXPECT_EQ(Shape(c.given, "", Quiet()), c.expected);
  // Children take the browser process's features; their lines stay as given.
  EXPECT_EQ(Shape({{"disable-features", "Translate"}}, "renderer", Quiet()), " --disable-features=Translate");
}

TEST(CEFAppCommandLineTest, ProxyRulesKeepTheirPorts) {
  struct Case {
    std::optional<std::string> proxy;
    SystemProxies system;
    const char* rules;
  } cases[] = {
      {"a.example:3128,b.example:8080", {}, "a.example:3128;b.example:8080"},
      {" http://p.example:3128 ; https://q.example:443 ", {}, "http=p.example:3128;https=q.example:443"},
      {"socks5://s.example", {}, "socks5=s.example"},
      {"a.example:1;http://", {}, ""},  // a member without host empties the rules
      {"http://", {"http://sys:80", "", ""}, "http=http://sys:80"},
      {std::nullopt, {"http://h:1", "http://s:2", ""}, "http=http://h:1;https=http://s:2"},
      {"x:9", {"", "http://s:2", ""}, "x:9;https=http://s:2"},
      {std::nullopt, {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ProxyRules(c.proxy, c.system), c.rules) << c.proxy.value_or("(none)");
  struct Bypass {
    const char* system;
    const char* list;
  } lists[] = {{"", "localhost;127.0.0.1"},
               {".corp.example,10.0.0.0/8", ".corp.example;10.0.0.0/8;localhost;127.0.0.1"},
               {"a;", "a;localhost;127.0.0.1"}};
  // The bypass list is the third member of SystemProxies, after the http and https proxies.
  for (const auto& b : lists) EXPECT_EQ(ProxyBypassList({"", "", b.system}), b.list) << b.system;
}

TEST(CEFAppCommandLineTest, ProxySwitchesOnlyForTheBrowserRunWithoutABypassList) {
  CommandLineInputs in = Quiet();
  in.proxy = "p.example:3128,q.example:80";
  EXPECT_EQ(Shape({}, "", in),
            " --password-store=basic --disable-features=LocalNetworkAccessChecks --proxy-server=p.example:3128;q.example:80"
            " --proxy-bypass-list=localhost;127.0.0.1");
  // A bypass list already on the line holds back both proxy switches, not just the second one.
  EXPECT_EQ(Shape({{"proxy-bypass-list", "x"}}, "", in), " --proxy-bypass-list=x --password-store=basic --disable-features=LocalNetworkAccessChecks");
  // With this set, the configured proxy is ignored although it is still filled in.
  in.ownTypeSet = true;
  EXPECT_EQ(Shape({}, "", in), " --password-store=basic --disable-features=LocalNetworkAccessChecks");
  in.ownTypeSet = false;
  // A proxy without a host yields empty rules, and then neither the server switch nor the bypass
  // list is added.
  in.proxy = "http://";
  EXPECT_EQ(Shape({}, "", in), " --password-store=basic --disable-features=LocalNetworkAccessChecks");
}

// The log id is rebuilt rather than copied: main becomes main.cef, and with no id given it is
// plain cef. It is placed last, after the switches that are passed on.
TEST(CEFAppChildTest, ChildrenGetTheLogIdStemAndThePolicysSwitches) {
  // Only some of the program's switches go through: --v=1, --cef-windowless and --no-sandbox are
  // dropped. The log folder is passed only when --no-sandbox is present, as the second and third
  // cases show.
  struct Case {
    const char* own;
    const char* expected;
  } cases[] = {
      {"prog --debugfileid=main --skin=/s --enable-logging --v=1 --cef-windowless",
       " --skin=/s --enable-logging --debugfileid=main.cef"},
      {"prog --no-sandbox --debugdir=/tmp/d --verbose", " --debugdir=/tmp/d --verbose --debugfileid=cef"},
      {"prog --debugdir=/tmp/d", " --debugfileid=cef"},  // sandboxed children get no log folder
  };
  for (const auto& c : cases) {
    FakeLine line;
    AppendChildSwitches(&line.line, c.own);
    EXPECT_EQ(line.Text(), c.expected) << c.own;
  }
}

// The view kind is handled like the windowless one: rendered off screen, hidden and tied to the
// parent. A plain window gets a null parent_view even though a parent was passed in.
TEST(CEFAppTest, WindowInfoIsWindowlessForEmbeddedKinds) {
  int parent = 0;
  struct Case {
    ChildType kind;
    bool windowless;
  } cases[] = {{ChildType::kWindow, false}, {ChildType::kWindowless, true}, {ChildType::kView, true}};
  for (const auto& c : cases) {
    cef_window_info_t* info = CEFApp::InitWindowInfo(&parent, 640, 480, c.kind, "main \xc3\xa9");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->bounds.width, 640);
    EXPECT_EQ(info->bounds.height, 480);
    EXPECT_EQ(info->bounds.x, 0);
    EXPECT_EQ(info->windowless_rendering_enabled, c.windowless ? 1 : 0);
    EXPECT_EQ(info->hidden, c.windowless ? 1 : 0);
    EXPECT_EQ(info->parent_view, c.windowless ? static_cast<void*>(&parent) : nullptr);
    // The last character takes two bytes in UTF-8, so this shows that the name survives the way to
    // the engine's string type and back.
    EXPECT_EQ(ToUtf8(&info->window_name), "main \xc3\xa9");
    // Every record from InitWindowInfo is given back here before the next case makes its own.
    CEFApp::FreeWindowInfo(info);
  }
}

TEST(CEFAppTest, OneInstanceWhileReferencedAndItsHostList) {
  cef_app_t* app = CEFApp::Get();
  ASSERT_NE(app, nullptr);
  // The second Get returns the same object and adds a reference, so has_one_ref is 0 and the
  // release after it answers 0 because one reference remains.
  cef_app_t* again = CEFApp::Get();
  EXPECT_EQ(again, app);
  EXPECT_EQ(app->base.has_one_ref(&app->base), 0);
  EXPECT_EQ(app->base.release(&app->base), 0);
  // The handlers come with a reference of their own.
  cef_browser_process_handler_t* browser = app->get_browser_process_handler(app);
  cef_render_process_handler_t* render = app->get_render_process_handler(app);
  ASSERT_NE(browser, nullptr);
  ASSERT_NE(render, nullptr);
  browser->base.release(&browser->base);
  render->base.release(&render->base);
  // With both handler references given back, the count is down to the single reference from the
  // first Get.
  EXPECT_EQ(app->base.has_one_ref(&app->base), 1);

  test_util::Root config;
  ASSERT_TRUE(core::JSON(config.d).Load(std::string_view(
      R"({"cef":{"crossOriginWhitelist":["https://a.example:8443/x","http://a.example/","https://b.example"]}})")));
  const std::string log =
      test_util::CaptureDebugLog([&] { EXPECT_TRUE(CEFApp::LoadConfigFromDictionary(Dictionary_SkipRoot(config.d))); });
  EXPECT_NE(log.find("Added host to cross origin whitelist (a.example)"), std::string::npos) << log;
  EXPECT_NE(log.find("Added host to cross origin whitelist (b.example)"), std::string::npos) << log;
  // Two of the three entries name a.example with different schemes, ports and paths. Equal first
  // and last positions mean a single mention, and the check above has already shown that there is
  // one.
  EXPECT_EQ(log.find("(a.example)"), log.rfind("(a.example)")) << "a known host is logged once: " << log;

  // The page side: the extension cannot register without the engine.
  const std::string webkit = test_util::CaptureLog([&] { render->on_web_kit_initialized(render); });
  EXPECT_NE(webkit.find("Failed to register cef script invoker"), std::string::npos) << webkit;
  // Null frame and message are answered with 0, not handled, and must not be dereferenced.
  EXPECT_EQ(render->on_process_message_received(render, nullptr, nullptr, PID_BROWSER, nullptr), 0);

  // This was the last reference, so release answers 1 and the next Get has to build a new object.
  EXPECT_EQ(app->base.release(&app->base), 1);
  // A new one after the last reference went.
  cef_app_t* fresh = CEFApp::Get();
  ASSERT_NE(fresh, nullptr);
  // A count of exactly one shows that nothing was carried over from the instance before.
  EXPECT_EQ(fresh->base.has_one_ref(&fresh->base), 1);
  EXPECT_EQ(fresh->base.release(&fresh->base), 1);
}

}  // namespace
