// The configuration task types run from workflow documents: rewrite rules
// checked against python's re and hashlib, macros, analytics values,
// certificate stores fetched from a loopback server, interop libraries
// refused and loaded, and shortcuts, which this platform does not have.

#include "workflow/configtasks.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/analytics.h"
#include "core/authenticate.h"
#include "core/authenticateflag.h"
#include "core/certstore.h"
#include "core/dictionary.h"
#include "core/interop.h"
#include "core/notification.h"
#include "core/platform_path.h"
#include "core/webget.h"
#include "tests/core/test_util.h"
#include "tests/test_paths.h"
#include "tests/workflow/doc_server.h"
#include "tests/workflow/workflow_test_util.h"
#include "workflow/task.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"

namespace {

using workflow_test::Errors;
using workflow_test::Holds;
using workflow_test::Notifications;
using workflow_test::RunToEnd;
using workflow_test::TestWorkflow;
using workflow_test::ToJSON;

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new workflow_test::WebEnvironment);

// A YAML single-quoted scalar.
std::string Yaml(const std::string& text) {
  // Doubling the quote is the only escape such a scalar has, so the backslashes, '$' and '#' in
  // the test prefixes pass unchanged: a'b becomes 'a''b'.
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Runs a python program; its output.
std::string Python(const std::string& program, const std::string& input) {
  // Program and input travel in files, so the shell never sees their text. The command's result is
  // not looked at: a failed run shows only as missing output, which callers have to check for.
  test_util::TempDir dir("kl_config_py");
  test_util::WriteFile(dir.Path("p.py"), program);
  test_util::WriteFile(dir.Path("in.txt"), input);
  std::string out;
  test_util::RunCommand(std::string(test_util::kPython) + " " + dir.Path("p.py") + " " + dir.Path("in.txt"), &out);
  return out;
}

// The web layer's rules and macros, from the change notification.
struct RedirectConfig {
  // Registers its own address, so the object has to stay where it is until the destructor removes
  // the same observer.
  RedirectConfig() { NotificationCenter_AddObserver("WebGet", "RedirectChanged", this, OnChanged); }
  ~RedirectConfig() { NotificationCenter_RemoveObserver("WebGet", "RedirectChanged", this, OnChanged); }
  static bool OnChanged(void* user, const char*, const char*, const char*, void* info) {
    // Each notification replaces the one before, so the text shows the newest state and stays
    // empty if no change was announced.
    static_cast<RedirectConfig*>(user)->last = ToJSON(info);
    return true;
  }
  std::string last;
};

// Redirect rules and the authentication switch are process-wide, so each test starts and ends with
// no rules and with checks on. A failed assertion in SetUp skips the test body, but TearDown still
// runs.
class ConfigTaskTest : public testing::Test {
 protected:
  void SetUp() override {
    Authenticate_SetEnabled(true);
    ASSERT_TRUE(WorkflowApp_InitMinimal("prog"));
    WebGet_RedirectClearAll();
  }
  void TearDown() override {
    WebGet_RedirectClearAll();
    WorkflowApp_RemoveMinimal();
    core::Authenticate::Get()->Remove();
    Authenticate_SetEnabled(true);
  }
};

// ===========================================================================
// URLRedirect

// Each prefix's rule matches exactly the URLs that begin with it (without
// regard to case), as python's re reads the same pattern, and appends the
// text with its '$' kept.
TEST_F(ConfigTaskTest, RedirectPatternsMatchExactlyTheirPrefixes) {
  // The prefixes are full of pattern characters such as . ? $ ( * + [ { | ^ and the backslash; one
  // left unescaped would match too much or not at all.
  const std::vector<std::string> prefixes = {
      "https://cdn.example.com/a.b/", "http://h/p?q=1&r=$2", "http://h/with blank/", "http://h/#frag(1)*+",
      "http://h/[x]{2}|y^z\\w", "http://a.c/"};
  // Beside real continuations stand near misses that an unescaped pattern would take: cdnxexample
  // for cdn.example, abc for a.c, and xx for [x]{2}. The last URL is one slash short of its
  // prefix.
  const std::vector<std::string> urls = {
      "https://cdn.example.com/a.b/file.zip", "HTTPS://CDN.EXAMPLE.COM/A.B/x", "https://cdnxexample.com/a.b/file",
      "https://cdn.example.com/aXb/file", "http://h/p?q=1&r=$2&s", "http://h/pXq=1&r=$2", "http://h/p?q=1&r=2",
      "http://h/with blank/x", "http://h/withblank/x", "http://h/#frag(1)*+tail", "http://h/#frag1*+",
      "http://h/[x]{2}|y^z\\w", "http://h/xx|y^z\\w", "http://abc/", "http://a.c/", "http://a.c"};
  const std::string append = "?tok=$abc";
  std::string table;
  for (const std::string& prefix : prefixes) {
    // Rules add up, so the previous prefix's rule would still redirect its own URLs.
    WebGet_RedirectClearAll();
    RedirectConfig config;
    TestWorkflow w("t:\n  type: URLRedirect\n  beginsWith: " + Yaml(prefix) + "\n  append: " + Yaml(append) + "\n");
    EXPECT_EQ(Errors(RunToEnd(w, "t")), R"("errors":[])") << prefix;
    // The pattern as the web layer holds it.
    void* info = workflow_test::FromJSON(config.last);
    void* rules = nullptr;
    ASSERT_TRUE(Dictionary_GetDictionaryByKey(info, "redirect", &rules)) << config.last;
    void* rule = nullptr;
    ASSERT_TRUE(Dictionary_ItemGetFirst(rules, &rule));
    void* fields = nullptr;
    ASSERT_TRUE(Dictionary_ItemGetDictionaryHandle(rules, rule, &fields));
    // Held in a string of its own because the table below needs it after the handles are released.
    const std::string pattern = Dictionary_GetStringByKey(fields, "pattern").value_or("");
    // ${1} stands for the whole matched URL and $$ for one dollar sign, so a matching URL x
    // becomes x?tok=$abc. The single '$' of the argument had to be doubled, or it would begin a
    // group reference.
    EXPECT_EQ(Dictionary_GetStringByKey(fields, "replacement").value_or(""), "${1}?tok=$$abc");
    Dictionary_Release(&fields);
    Dictionary_Release(&info);
    for (const std::string& url : urls) {
      const std::string out = WebGet_Redirect(0, url.c_str());
      // Tabs and line ends separate the fields, so prefixes and URLs must contain neither. A dash
      // marks a URL that came back unchanged.
      table += pattern + "\t" + prefix + "\t" + url + "\t" + (out == url ? "-" : out) + "\n";
    }
  }
  // Per line: python's match of the pattern, the prefix test, and our result.
  const std::string verdicts = Python(R"(
import re, sys
for line in open(sys.argv[1], encoding="utf-8").read().splitlines():
    pattern, prefix, url, ours = line.split("\t")
    matched = re.match(pattern, url, re.IGNORECASE) is not None
    begins = url.lower().startswith(prefix.lower())
    expected = url + "?tok=$abc" if matched else "-"
    print("ok" if matched == begins and ours == expected else "BAD %r %r %r %r" % (pattern, url, matched, ours))
)",
                                      table);
  EXPECT_EQ(verdicts.find("BAD"), std::string::npos) << verdicts;
  // One verdict per pair, 6 prefixes by 16 URLs or 96 lines. Without this count a python that
  // fails to start would print no BAD and pass.
  EXPECT_EQ(std::count(verdicts.begin(), verdicts.end(), '\n'),
            static_cast<long>(prefixes.size() * urls.size()));
}

TEST_F(ConfigTaskTest, RedirectRulesNamesAndErrors) {
  {
    // One rule per entry, named by the SHA-1 of the entry; "replace" takes
    // the whole URL.
    RedirectConfig config;
    TestWorkflow w("t:\n  type: URLRedirect\n  beginsWith: ['http://one/', 'http://two/']\n  replace: 'http://new/$x'\n");
    EXPECT_EQ(Errors(RunToEnd(w, "t")), R"("errors":[])");
    // The names are computed by hashlib, apart from the code under test, and printed on one line
    // with a blank between.
    const std::string names = Python(R"(
import hashlib
print(" ".join("URLRedirectTask_" + hashlib.sha1(t.encode()).hexdigest() for t in ("http://one/", "http://two/")))
)",
                                     "");
    const std::string one = names.substr(0, names.find(' '));
    // 56 is the 16 characters of "URLRedirectTask_" and 40 hex digits, which leaves out the line
    // end that print adds.
    const std::string two = names.substr(names.find(' ') + 1, 56);
    // In the JSON each backslash is doubled: the pattern itself has one before each slash, and its
    // group takes the whole URL. The raw string needs the delimiter x because its text contains a
    // parenthesis followed by a quote.
    EXPECT_TRUE(Holds(config.last, "\"" + one + R"x(":{"pattern":"^(http:\\/\\/one\\/.*)")x")) << config.last;
    EXPECT_TRUE(Holds(config.last, "\"" + two + "\":")) << config.last;
    EXPECT_TRUE(Holds(config.last, R"("replacement":"http://new/$$x")")) << config.last;
    // TWO matches the lower-case rule, and nothing of the path or query survives, since the
    // replacement has no group. The stored $$x comes out as $x.
    EXPECT_EQ(WebGet_Redirect(0, "http://TWO/path?q"), "http://new/$x");
    EXPECT_EQ(WebGet_Redirect(0, "http://three/"), "http://three/");
  }
  WebGet_RedirectClearAll();
  // The last case gives append but an empty list; it ends in the same error and log line as the
  // case with neither append nor replace.
  struct Case {
    const char* body;
    const char* errors;
    const char* log;
  } cases[] = {
      {"  append: x", R"("errors":["Task_Error_MissingArg"])", "beginsWith argument not defined"},
      {"  beginsWith: ['http://a/', 'http://b/']", R"("errors":["Task_Error_InvalidArg"])",
       "append/replace argument invalid or not defined"},
      {"  beginsWith: []\n  append: x", R"("errors":["Task_Error_InvalidArg"])",
       "append/replace argument invalid or not defined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    RedirectConfig config;
    TestWorkflow w(std::string("t:\n  type: URLRedirect\n") + c.body + "\n");
    EXPECT_EQ(Errors(RunToEnd(w, "t")), c.errors);
    EXPECT_TRUE(w.Logged(c.log));
    EXPECT_EQ(config.last, "");  // no rule was added
  }
}

TEST_F(ConfigTaskTest, RedirectMacrosAreExpanded) {
  RedirectConfig config;
  TestWorkflow w(
      "t:\n  type: URLRedirectMacro\n  key: host\n  value: '{base}.example'\n"
      "u:\n  type: URLRedirectMacro\n  keyValuePairs:\n    port: '8080'\n    path: '/{base}/x'\n"
      "v:\n  type: URLRedirectMacro\n"
      "m:\n  type: Macro\n  key: base\n  value: cdn\n");
  // Has to run first: the other tasks' {base} is expanded from the macro it sets, giving
  // cdn.example and /cdn/x.
  RunToEnd(w, "m");
  EXPECT_EQ(Errors(RunToEnd(w, "t")), R"("errors":[])");
  EXPECT_TRUE(w.Logged("Adding url redirect macro host = cdn.example"));
  EXPECT_EQ(Errors(RunToEnd(w, "u")), R"("errors":[])");
  // The notification carries the full macro set, so host from the earlier task stands beside the
  // two from keyValuePairs.
  EXPECT_TRUE(Holds(config.last, R"("macros":{"host":"cdn.example","port":"8080","path":"/cdn/x"})")) << config.last;
  EXPECT_EQ(Errors(RunToEnd(w, "v")), R"("errors":["Task_Error_MissingArg"])");
  EXPECT_TRUE(w.Logged("keyValuePairs/key argument not defined"));
}

// ===========================================================================
// Analytics

TEST_F(ConfigTaskTest, AnalyticsValuesGoToTheWorkflowOrTheGlobalValues) {
  TestWorkflow w(
      "m:\n  type: Macro\n  key: who\n  value: player\n"
      "t:\n  type: Analytics\n  key: level\n  value: 42\n  keyValuePairs:\n    user: '{who}-1'\n    level2: 7\n"
      "r:\n  type: Analytics\n  key: raw\n  value: '{who}'\n"
      "g:\n  type: Analytics\n  global: true\n  keyValuePairs:\n    build: '{who}'\n"
      "n:\n  type: Analytics\n  global: true\n");
  RunToEnd(w, "m");
  EXPECT_EQ(Errors(RunToEnd(w, "t")), R"("errors":[])");
  EXPECT_EQ(Errors(RunToEnd(w, "r")), R"("errors":[])");
  void* values = Workflow_GetAnalyticsDictionaryHandle(w);
  void* item = nullptr;
  ASSERT_TRUE(Dictionary_ItemFindByKey(values, "level", nullptr, &item));
  // The key's value with the kind and text the reader gave it (documents
  // read every number as Float64); the pairs' texts expanded.
  EXPECT_EQ(Dictionary_ItemGetType(values, item), core::dictionary_kind::kFloat64);
  // Both tasks write to the same dictionary, key first and then the pairs. {who} becomes player in
  // keyValuePairs but stays as written in value, and 42 prints without decimals although it is a
  // Float64.
  EXPECT_EQ(ToJSON(values), R"({"level":42,"user":"player-1","level2":7,"raw":"{who}"})");

  EXPECT_EQ(Errors(RunToEnd(w, "g")), R"("errors":[])");
  EXPECT_EQ(Dictionary_GetStringByKey(Analytics_GetGlobalDictionaryHandle(), "build").value_or(""), "player");
  // The global dictionary outlives this workflow, so the entry is taken out before other tests
  // run.
  Dictionary_RemoveByKey(Analytics_GetGlobalDictionaryHandle(), "build");
  EXPECT_EQ(Errors(RunToEnd(w, "n")), R"("errors":["Task_Error_MissingArg"])");
  EXPECT_TRUE(w.Logged("key/keyValuePairs argument not defined"));
}

// ===========================================================================
// CertStoreLoad

TEST_F(ConfigTaskTest, CertStoresByDocument) {
  workflow_test::DocServer server;
  ASSERT_NE(server.Port(), 0);
  // The task tells the two kinds apart by content: a document with a keys list is added as JWKS, a
  // map of names to texts as thumbprints. bad.json has the second form, but its value can't be
  // decoded.
  server.Write("jwks.json", R"({"keys": [{"kty": "oct", "use": "sig", "kid": "k1", "k": "c2VjcmV0"}]})");
  server.Write("pins.json", R"({"root": "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="})");
  server.Write("bad.json", R"({"root": "not base64 !!"})");
  const std::string tail = "\n  authenticate: false\n";
  struct Case {
    std::string body;
    const char* errors;
    const char* log;
  } cases[] = {
      {"  name: jw\n  url: " + server.Url("jwks.json") + tail, R"("errors":[])", "Add JWKS certificate store (jw)"},
      {"  name: '{n}'\n  url: " + server.Url("pins.json") + tail, R"("errors":[])",
       "Add thumbprint certificate store (pins)"},
      {"  name: bad\n  url: " + server.Url("bad.json") + tail, R"("errors":["CertStore_Error_Load"])",
       "Add thumbprint certificate store (bad)"},
      {"  name: x\n", R"("errors":["Task_Error_MissingArg"])", "\"url\" argument not defined"},
      {"  url: " + server.Url("pins.json") + tail, R"("errors":["Task_Error_MissingArg"])",
       "\"name\" argument not defined"},
      {"  name: y\n  url: {a: b}\n", R"("errors":["Task_Error_InvalidArg"])", "url argument is invalid"},
  };
  std::string doc = "m:\n  type: Macro\n  key: n\n  value: pins\n";
  // The cases become tasks c0 to c5 of one document, so the stores gather in one workflow's table,
  // which is inspected after the loop.
  for (size_t i = 0; i < std::size(cases); ++i) doc += "c" + std::to_string(i) + ":\n  type: CertStoreLoad\n" + cases[i].body + "\n";
  TestWorkflow w(doc);
  RunToEnd(w, "m");
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].body);
    EXPECT_EQ(Errors(RunToEnd(w, ("c" + std::to_string(i)).c_str(), 30)), cases[i].errors);
    EXPECT_TRUE(w.Logged(cases[i].log));
  }
  CertStoreTable* table = Workflow_GetCertStoreTableHandle(w);
  for (const char* name : {"jw", "pins"}) {
    CertStoreInterface* store = CertStoreTable_GetInterfaceHandle(table, name);
    EXPECT_NE(store, nullptr) << name;
    if (store) CertStoreInterface_Release(&store);
  }
  // The log line for bad was written although the load failed, so only the table tells whether a
  // store was kept.
  EXPECT_EQ(CertStoreTable_GetInterfaceHandle(table, "bad"), nullptr);

  // A name already in the table keeps its store.
  CertStoreInterface* first = CertStoreTable_GetInterfaceHandle(table, "jw");
  // Reuses the name jw with the other kind of document, so a replaced store would show as a
  // different pointer below.
  const std::string again = "a:\n  type: CertStoreLoad\n  name: jw\n  url: " + server.Url("pins.json") + tail;
  ASSERT_TRUE(Workflow_LoadBuffer(w, again.c_str(), static_cast<int>(again.size()), true));
  EXPECT_EQ(Errors(RunToEnd(w, "a", 30)), R"("errors":[])");
  CertStoreInterface* second = CertStoreTable_GetInterfaceHandle(table, "jw");
  // Compared while both references are held, so a freed store's address can't be reused and look
  // equal.
  EXPECT_EQ(second, first);
  if (first) CertStoreInterface_Release(&first);
  if (second) CertStoreInterface_Release(&second);
}

// ===========================================================================
// InteropLoad and InteropUnload

struct PluginState {
  // The layout must match the plug-in's own struct field for field, since its pointer is cast to
  // this type without a check.
  int loads, unloads, creates, invokes, overrides, options;
  char override_names[2048];
  char option_text[1024];
};

bool PluginLoaded() {
  // RTLD_NOLOAD only asks: it returns null if the library isn't in the process and never loads it.
  // A hit still adds a reference, which dlclose gives back; otherwise this check itself would keep
  // the plug-in loaded.
  void* module = dlopen(KL_CONFIG_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
  if (module) dlclose(module);
  return module != nullptr;
}

// The interop and task-handler notifications: "Type Name sender info".
struct InteropEvents {
  Notifications seen{{"Interop", "Workflow"}};
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    // Of the Workflow notifications only those about task handlers are kept, so the events of each
    // run don't upset the counts. Clearing makes each call return only what came since the one
    // before.
    for (const auto& s : seen.all())
      if (s.type == "Interop" || s.name.find("TaskHandlers") != std::string::npos)
        out.push_back(s.type + " " + s.name + " " + s.sender + " " + s.info);
    seen.Clear();
    return out;
  }
};

TEST_F(ConfigTaskTest, InteropLibrariesAreCheckedThenLoadedWithTheirOptions) {
  const std::string plugin = KL_CONFIG_PLUGIN;
  const std::string doc = "t:\n  type: InteropLoad\n  name: plug\n  path: " + plugin +
                          "\n  verbose: '{level}'\n  Mode: fast\n  list: [1, 2]\n"
                          "u:\n  type: InteropUnload\n  name: plug\n  path: " + plugin + "\n"
                          "m:\n  type: Macro\n  key: level\n  value: '3'\n"
                          "e:\n  type: InteropLoad\n  path: /x.so\n"
                          "f:\n  type: InteropUnload\n  name: none\n  path: /nonexistent/lib.so\n";
  TestWorkflow w(doc);
  RunToEnd(w, "m");
  InteropEvents events;
  const std::string workflow = w.id();
  // ELF files carry no signature: with checks on, every library is refused,
  // and the notifications still say so.
  EXPECT_EQ(Errors(RunToEnd(w, "t")), R"("errors":["Interop_Error_Authenticate"])");
  EXPECT_TRUE(w.Logged("Loading interop library (" + plugin + ") (v)"));
  EXPECT_FALSE(PluginLoaded());
  std::vector<std::string> seen = events.Take();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].starts_with("Interop Load ")) << seen[0];
  EXPECT_TRUE(seen[0].ends_with(R"( {"successful":false,"name":"plug","path":")" + plugin + "\"}")) << seen[0];
  EXPECT_EQ(seen[1], "Workflow RegisterTaskHandlers " + workflow + R"( {"interop":"plug","canRemote":false})");

  // With checks off the library loads and gets every other argument that
  // has a text, under its name.
  Authenticate_SetEnabled(false);
  EXPECT_EQ(Errors(RunToEnd(w, "t")), R"("errors":[])");
  ASSERT_TRUE(PluginLoaded());
  void* module = dlopen(KL_CONFIG_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
  auto* state = reinterpret_cast<PluginState* (*)()>(dlsym(module, "InteropPlugin_State"))();
  // The handle taken here can go before state is read, since the workflow's own load keeps the
  // library, and so its memory, in place.
  dlclose(module);
  // Names keep their case and {level} has become 3. The list is left out because it has no text,
  // and name and path are not passed on as options.
  EXPECT_EQ(std::string(state->option_text), "plug.verbose=3;plug.Mode=fast;");
  seen = events.Take();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(Holds(seen[0], R"({"successful":true,"name":"plug")")) << seen[0];

  EXPECT_EQ(Errors(RunToEnd(w, "u")), R"("errors":[])");
  seen = events.Take();
  ASSERT_EQ(seen.size(), 2u);
  // Unloading reverses the order of loading: the handlers are unregistered first, and Unload is
  // announced last.
  EXPECT_EQ(seen[0], "Workflow UnregisterTaskHandlers " + workflow + R"( {"interop":"plug","canRemote":false})");
  EXPECT_TRUE(Holds(seen[1], R"(Interop Unload )")) << seen[1];
  EXPECT_TRUE(Holds(seen[1], R"({"successful":true,"name":"plug")")) << seen[1];
  for (int i = 0; i < 5; ++i) Interop_Process();

  EXPECT_EQ(Errors(RunToEnd(w, "e")), R"("errors":["Task_Error_MissingArg"])");
  EXPECT_TRUE(w.Logged("\"name\" argument not defined"));
  EXPECT_EQ(Errors(RunToEnd(w, "f")), R"("errors":["Interop_Error_Unload"])");
  seen = events.Take();
  // Calling back() on an empty vector is undefined, so the test must stop here if nothing was
  // announced.
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(Holds(seen.back(), R"({"successful":false,"name":"none")")) << seen.back();
}

// ===========================================================================
// Shortcuts

TEST_F(ConfigTaskTest, ShortcutsFailOnThisPlatform) {
  // Cases with the needed arguments still log the shortcut they try to make or delete, even though
  // it fails. Without a location the desktop is used, and runAsAdmin adds "(admin)".
  struct Case {
    const char* body;
    const char* errors;
    const char* log;
  } cases[] = {
      {"  type: ShortcutCreate\n  path: /usr/bin/true\n  name: Game\n  arguments: [-a, b c]\n  runAsAdmin: true",
       R"("errors":["Shortcut_Error_Create"])", "Creating shortcut - Game - @desktop (admin)"},
      {"  type: ShortcutCreate\n  path: /usr/bin/true\n  name: Game\n  location: /tmp/x",
       R"("errors":["Shortcut_Error_Create"])", "Creating shortcut - Game - /tmp/x"},
      {"  type: ShortcutCreate\n  name: Game", R"("errors":["Task_Error_MissingArg"])", "\"path\" argument not defined"},
      {"  type: ShortcutCreate\n  path: /usr/bin/true", R"("errors":["Task_Error_MissingArg"])",
       "\"name\" argument not defined"},
      {"  type: ShortcutDelete\n  name: Game", R"("errors":["Shortcut_Error_Delete"])",
       "Deleting shortcut - Game - @desktop"},
      {"  type: ShortcutDelete\n  location: /tmp", R"("errors":["Task_Error_MissingArg"])",
       "\"name\" argument not defined"},
  };
  const std::string desktop = Platform_GetSpecialPath(core::special_path::kUserDesktop);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    TestWorkflow w(std::string("t:\n") + c.body + "\n");
    EXPECT_EQ(Errors(RunToEnd(w, "t")), c.errors);
    std::string log = c.log;
    // @desktop is this table's own marker for the desktop folder, which is known only at run time;
    // 8 is its length.
    if (const size_t at = log.find("@desktop"); at != std::string::npos) log.replace(at, 8, desktop);
    EXPECT_TRUE(w.Logged(log)) << log;
  }
}

}  // namespace
