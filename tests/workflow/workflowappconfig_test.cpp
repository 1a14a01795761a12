// The application configuration, the certificate stores it names, the JWS
// checks offered to scripts and the interop libraries loaded after their
// signature check.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "core/authenticate.h"
#include "core/authenticateflag.h"
#include "core/certstore.h"
#include "core/dictionary.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/jws.h"
#include "core/webcache.h"
#include "core/webget.h"
#include "core/webrequest.h"
#include "tests/core/jws_fixture.h"
#include "tests/core/loopback_http_server.h"
#include "tests/core/test_util.h"
#include "tests/core/web_rig.h"
#include "tests/test_paths.h"
#include "tests/workflow/doc_server.h"
#include "tests/workflow/workflow_test_util.h"
#include "workflow/workflowapp.h"

namespace {

using workflow_test::Notifications;

// Drives the application configuration through its public calls and checks what follows from it in
// the other layers. The fixture starts a minimal application for each test, and its Merge feeds in
// JSON by way of a real file, from which macros, caches, redirects and the key and certificate
// stores take their settings. The tests then read values back through the getters, or look for
// their effect in signature checks, a request header and the notifications that observers get.
// Application and authentication switch are shared by the whole process, so setup and teardown
// must restore both.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new workflow_test::WebEnvironment);

class ConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    Authenticate_SetEnabled(true);
    ASSERT_TRUE(WorkflowApp_InitMinimal("prog"));
  }
  void TearDown() override {
    WorkflowApp_RemoveMinimal();
    core::Authenticate::Get()->Remove();
    // Some tests turn the check off. Turning it on again here holds even when an assertion ended
    // such a test early, so the next one does not inherit the setting.
    Authenticate_SetEnabled(true);
  }
  // Writes the text as the skin's app.json, reads it back and merges it.
  void Merge(const std::string& json) {
    test_util::WriteFile(dir_.Path("app.json"), json);
    void* config = workflow_test::FromJSON(test_util::ReadFile(dir_.Path("app.json")));
    EXPECT_TRUE(WorkflowApp_LoadConfigFromDictionary(config));
    // The load does not take over the dictionary: the caller still holds it and has to release it.
    Dictionary_Release(&config);
  }
  static std::string Token(const char* name) { return jws_fixture::Read(std::string(name) + ".jwt"); }
  static std::string Key(const char* name) { return jws_fixture::Read("key-" + std::string(name) + ".b64"); }
  // The fixture's keys as the "keyStores" of a configuration.
  static std::string KeyStores() {
    std::string out = R"("keyStores": {)";
    // The comma is left out only before "hs256", so that name has to stay first in the list or the
    // JSON becomes invalid. The result has no outer braces, which lets callers add further
    // sections after it.
    for (const char* name : {"hs256", "RS256", "ES256"})
      out += std::string(name == std::string("hs256") ? "" : ",") + "\"k-" + name + "\": \"" + Key(name) + "\"";
    return out + "}";
  }

  test_util::TempDir dir_{"kl-app-config"};
};

// ===========================================================================
// Configuration

TEST_F(ConfigTest, DefaultsWithoutAnyMerge) {
  // Values are compared as the text that the getter returns, whatever their type. The weights are
  // single-precision numbers printed as doubles, so 0.8f reads as 0.800000011920929. The two
  // spellings of "storage.requests" show that a path is matched without regard to case.
  struct Case {
    const char* path;
    const char* value;
  } cases[] = {
      {"storage.requests", "12"},
      {"STORAGE.Requests", "12"},
      {"repository.copyWeight", "0.800000011920929"},
      {"repository.applyWeight", "0.11999999731779099"},
      {"repository.cleanWeight", "0.07999999821186066"},
      {"storage.deltaCacheSize", "33554432"},
      {"storage.lockDirectory", "{localStorage}_lock{pathSlash}"},
      {"localStorage", "{userAppData}Tallowmere{pathSlash}"},
      {"storage.pieceFormat", "pieces/{subString:0,2,{targetDigest}}/{targetDigest}.vemrapiece"},
      {"tls1.versionMin", "1.0"},
      {"webGetPool.maxHostConnections", "6"},
      {"requiresElevated", "false"},
      {"no.such.key", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(WorkflowApp_GetConfig(c.path, nullptr), c.value) << c.path;
  // The fallback stands in only for a key that is absent; with nullptr the same key reads as empty
  // text.
  EXPECT_EQ(WorkflowApp_GetConfig("no.such.key", "fallback"), "fallback");
  EXPECT_FALSE(WorkflowApp_GetConfigBoolean("storage.skipTimestamp"));
  EXPECT_FALSE(WorkflowApp_GetConfigBoolean("no.such.key"));
  EXPECT_FALSE(WorkflowApp_GetAllowUnsecureWorkflows());
  // A dictionary reads as its text pairs.
  EXPECT_EQ(WorkflowApp_GetConfig("tls1", nullptr), "versionMin=1.0");
  double weight = 0;
  ASSERT_TRUE(Dictionary_GetFloatByPath(WorkflowApp_GetConfigHandle(), "repository.copyWeight", &weight));
  // The comparison is exact, and it holds only against 0.8f widened to a double. The literal 0.8
  // is a different double and would fail.
  EXPECT_EQ(weight, static_cast<double>(0.8f));
}

TEST_F(ConfigTest, AMergedConfigurationIsApplied) {
  Merge(R"({
    "macros": {"a.b.name": "v&#38;w", "plain": "p", "list": [1]},
    "localStorage": "{name}/store",
    "storage": {"lockDirectory": "/run/locks"},
    "alias": {"webGetCacheMinAge": 0},
    "catalog": {"webGetCacheMinAge": 30, "webGetCacheMaxSize": 1000},
    "workflow": {"webGetCacheMinAge": 0, "webGetCacheMaxSize": 4096, "allowUnsecureWorkflows": true},
    "webGet": {"redirect": {"r1": {"pattern": "^http://a/", "replacement": "http://b/", "flags": "Resource"}}},
    "requiresElevated": true
  })");
  // A dotted macro key is registered under its last part, so "a.b.name" answers to {name} and the
  // full name stays unexpanded. The entity &#38; in the value is decoded to "&" on the way.
  EXPECT_EQ(WorkflowApp_ExpandString("{name}|{plain}|{a.b.name}"), "v&w|p|{a.b.name}");
  // The configured folder is itself a template: "{name}/store" becomes "v&w/store", and a closing
  // slash is added because the configured text has none.
  EXPECT_EQ(WorkflowApp_ExpandString("{#localStorage}"), "v&w/store/");
  EXPECT_EQ(WorkflowApp_ExpandString("{#lockDirectory}"), "/run/locks/");
  EXPECT_TRUE(WorkflowApp_GetConfigBoolean("requiresElevated"));
  EXPECT_TRUE(WorkflowApp_GetAllowUnsecureWorkflows());
  EXPECT_EQ(WorkflowApp_GetConfig("storage.requests", nullptr), "12");  // defaults stay

  // The caches follow the minimum-age rules: 0 creates no alias store, but
  // sets the workflow store's.
  EXPECT_EQ(core::WebCacheStore::Get("alias"), nullptr);
  // The store is dereferenced in the next lines, so a missing one has to end the test here.
  ASSERT_NE(core::WebCacheStore::Get("catalog"), nullptr);
  EXPECT_EQ(core::WebCacheStore::Get("catalog")->GetMinAge(), 30);
  EXPECT_EQ(core::WebCacheStore::Get("catalog")->GetMaxSize(), 1000u);
  EXPECT_NE(core::WebCacheStore::Get("metafile"), nullptr);  // the default 60
  ASSERT_NE(core::WebCacheStore::Get("workflow"), nullptr);
  EXPECT_EQ(core::WebCacheStore::Get("workflow")->GetMinAge(), 0);
  EXPECT_EQ(core::WebCacheStore::Get("workflow")->GetMaxSize(), 4096u);

  // Redirect rules come from the dictionary given, not from the merged one.
  EXPECT_EQ(WebGet_Redirect(2, "http://a/x"), "http://b/x");
  // The merged configuration still holds r1 from the first merge. Once the rule is removed,
  // merging an unrelated key must not bring it back, so the address passes through unchanged.
  WebGet_RedirectRemove("r1");
  Merge(R"({"other": 1})");
  EXPECT_EQ(WebGet_Redirect(2, "http://a/x"), "http://a/x");
}

// The configured user agent reaches a loopback server through the pool.
TEST_F(ConfigTest, TheUserAgentGoesOutWithRequests) {
  testing_http::LoopbackServer server;
  Merge(R"({"webGet": {"userAgent": "Launcher/{appVersion}"}})");
  web_rig::Watch watch;
  auto request = web_rig::MakeRequest(server.Url("/agent"), &watch);
  ASSERT_TRUE(request->Enqueue());
  // The request runs asynchronously, so the server's record is read only after the watch has
  // counted its completion.
  ASSERT_TRUE(web_rig::PumpUntil([&] { return watch.done == 1; }));
  ASSERT_EQ(server.Count(), 1u);
  // Only the start is compared, which allows for text after the configured agent. The macro
  // {appVersion} has to be expanded by then.
  EXPECT_TRUE(server.Requests()[0].Header("user-agent").starts_with("Launcher/7.2.207"))
      << server.Requests()[0].Header("user-agent");
}

// Changes made by the merge are announced but reach the interop libraries
// only when made afterwards.
TEST_F(ConfigTest, OnlyLaterChangesReachTheInteropLibraries) {
  // The plugin carries no signature, so it can be loaded only with the check turned off.
  Authenticate_SetEnabled(false);
  ASSERT_NE(Interop_LoadLibrary(KL_APP_PLUGIN), nullptr);
  // This mirrors the layout of the plugin's own state, which is reached through a cast. Field
  // order, types and array sizes have to match the plugin, or the reads below land on the wrong
  // bytes.
  struct State {
    int loads, unloads, creates, invokes, overrides, options;
    char override_names[2048];
    char option_text[1024];
  };
  // RTLD_NOLOAD gives a handle only if the library is already mapped, so this finds the copy
  // loaded above and never loads one. It does add a reference, which the dlclose below gives back.
  // The state pointer stays good because the interop layer still holds the library.
  void* module = dlopen(KL_APP_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(module, nullptr);
  auto* state = reinterpret_cast<State* (*)()>(dlsym(module, "InteropPlugin_State"))();
  dlclose(module);

  Notifications seen({"Config"});
  Merge(R"({"storage": {"requests": 20}, "fresh": "x"})");
  const auto infos = seen.Infos("Config", "OptionChanged");
  // The merge sets the number 20, but the announcement carries it as the text "20".
  EXPECT_TRUE(std::find(infos.begin(), infos.end(), R"({"key":"storage.requests","value":"20"})") != infos.end())
      << testing::PrintToString(infos);
  EXPECT_EQ(seen.all()[0].sender, Class_ConvertToInstanceId(WorkflowApp_GetConfigHandle()));
  EXPECT_EQ(std::string(state->option_text), "");

  seen.Clear();
  // A direct set outside any merge is the one change here that the plugin should hear of.
  Dictionary_SetIntByPath(WorkflowApp_GetConfigHandle(), "storage.requests", 21);
  EXPECT_EQ(seen.Count("Config", "OptionChanged"), 1u) << testing::PrintToString(seen.Infos("Config", "OptionChanged"));
  Merge(R"({"tls1": {"versionMin": "1.2"}})");
  // The second merge's own change is not handed on either.
  EXPECT_EQ(std::string(state->option_text), "storage.requests=21;");
  // The state lies inside the library, so nothing may read it from here on.
  Interop_FreeLibraryByName(KL_APP_PLUGIN);
  for (int i = 0; i < 5; ++i) Interop_Process();
}

// ===========================================================================
// Stores and JWS checks

TEST_F(ConfigTest, JwsChecksAgainstKeysAndNamedStores) {
  const std::string root = jws_fixture::Fingerprint("root", "sha256-b64");
  // The pieces join into one object: KeyStores gives the first section and the literals add the
  // rest. The "app" certificate store refers by name to the thumbprint store "pins", which holds
  // only the root's fingerprint.
  Merge("{" + KeyStores() + R"(, "thumbprintStores": {"pins": {"root": ")" + root + R"("}},
          "certificateStores": {"app": ["pins"]}})");
  struct Case {
    const char* token;
    const char* store;
    const char* key;
  } cases[] = {{"hs256", "k-hs256", "hs256"}, {"key-RS256", "k-RS256", "RS256"}, {"key-ES256", "k-ES256", "ES256"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    const std::string token = Token(c.token);
    EXPECT_TRUE(WorkflowApp_JwsVerifyKeyStore(token.c_str(), c.store));
    // Spaces around a name are ignored, and a store that does not match does not end the search.
    // For "hs256" the list is " k-RS256 ,k-hs256": the first store fails and the second verifies.
    EXPECT_TRUE(WorkflowApp_JwsVerifyCertStore(token.c_str(), (std::string(" k-RS256 ,") + c.store).c_str()));
    EXPECT_TRUE(WorkflowApp_JwsVerifyKey(token.c_str(), Key(c.key).c_str()));
    // A changed payload, a wrong key, a store the table lacks.
    std::string changed = token;
    // This is the index of the payload's first character, just after the first dot. The line below
    // alters the third payload character, and choosing between 'A' and 'B' makes sure that it
    // really changes while the text stays valid base64url.
    const size_t dot = changed.find('.') + 1;
    changed[dot + 2] = changed[dot + 2] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(WorkflowApp_JwsVerifyKeyStore(changed.c_str(), c.store));
    // The key names are const char pointers, so one side is made a std::string to compare text and
    // not addresses. "hs256" is tried with the RS256 key, the other two with the "hs256" key.
    EXPECT_FALSE(WorkflowApp_JwsVerifyKey(token.c_str(), Key(c.key == std::string("hs256") ? "RS256" : "hs256").c_str()));
    EXPECT_FALSE(WorkflowApp_JwsVerifyKey(token.c_str(), ""));
    EXPECT_FALSE(WorkflowApp_JwsVerifyCertStore(token.c_str(), "missing"));
  }
  // An empty list is the "app" store, which the configuration refilled
  // (a list answers for certificates, never with a raw key).
  const std::string x5c = Token("x5c-RS256");
  EXPECT_TRUE(WorkflowApp_JwsVerifyCertStore(x5c.c_str(), ""));
  EXPECT_FALSE(WorkflowApp_JwsVerifyCertStore(Token("hs256").c_str(), ""));
  const std::string log = test_util::CaptureDebugLog([&] {
    // The unknown name does not spoil the list: "app" verifies the token, and "nowhere" is only
    // logged.
    EXPECT_TRUE(WorkflowApp_JwsVerifyCertStore(x5c.c_str(), "app, nowhere"));
  });
  size_t logged = 0;
  for (size_t at = log.find("Unable to find certificate store (nowhere)"); at != std::string::npos;
       at = log.find("Unable to find certificate store (nowhere)", at + 1))
    ++logged;
  // One check has to log the missing store once, not once per step or certificate.
  EXPECT_EQ(logged, 1u) << log;
  // A name taken already is not replaced; text that is no key adds nothing.
  EXPECT_FALSE(WorkflowApp_KeyStoreAdd("k-hs256", Key("RS256").c_str()));
  EXPECT_FALSE(WorkflowApp_KeyStoreAdd("empty", ""));
}

TEST_F(ConfigTest, ThumbprintStoresAndTheWebLayersStore) {
  const std::string root = jws_fixture::Fingerprint("root", "sha256-b64");
  // "skipped" is text where a dictionary of fingerprints is expected, so it must not become a
  // store that verifies anything. The data store's list also names "null", which must not keep
  // "pins" from being used.
  Merge("{" + KeyStores() + R"(, "thumbprintStores": {"pins": {"root": ")" + root + R"("}, "skipped": "text"},
          "certificateStores": {"webGet": ["pins"], "interop": ["pins"], "dataStore": ["null", "pins"]}})");
  const std::string x5c = Token("x5c-RS256");
  EXPECT_TRUE(WorkflowApp_JwsVerifyCertStore(x5c.c_str(), "pins"));
  EXPECT_FALSE(WorkflowApp_JwsVerifyCertStore(x5c.c_str(), "skipped"));

  // The getters hand out a reference that the caller has to release, and this helper does so after
  // the decode. A store passed in must therefore not be used again by the caller.
  const auto verifies = [](CertStoreInterface* store, const std::string& token) {
    test_util::Root scratch;
    core::JSON json(scratch);
    const bool ok = JWS_Decode(&json, nullptr, store, token.data(), token.size(), true);
    CertStoreInterface_Release(&store);
    return ok;
  };
  EXPECT_TRUE(verifies(core::webget::CertStoreGetDefault(), x5c));
  EXPECT_TRUE(verifies(WorkflowApp_InteropGetCertStore(), x5c));
  EXPECT_TRUE(verifies(WorkflowApp_DataStoreGetCertStore(), x5c));
  // Clearing works differently in the two layers: the data store then has no store at all, while
  // the web layer still returns one, which verifies nothing.
  WorkflowApp_DataStoreSetCertStores(nullptr);
  EXPECT_EQ(WorkflowApp_DataStoreGetCertStore(), nullptr);
  WorkflowApp_WebGetSetCertStores(nullptr);  // the "null" store
  EXPECT_FALSE(verifies(core::webget::CertStoreGetDefault(), x5c));
}

// ===========================================================================
// Interop libraries

TEST_F(ConfigTest, InteropLibrariesLoadOnlyAfterTheirCheck) {
  Notifications seen({"Interop"});
  // Loads are finished by later passes of the application, so the test has to keep processing. It
  // gives up after 2000 passes of at least a millisecond. The count covers everything seen since
  // the test began, which is why the later call asks for 3 and not 2.
  const auto passUntil = [&](size_t count) {
    for (int i = 0; i < 2000 && seen.all().size() < count; ++i) {
      WorkflowApp_Process();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return seen.all().size() >= count;
  };
  // Before the configuration names stores, the interop store trusts nothing;
  // and ELF files carry no signature: with security on every library is
  // refused.
  const std::string longName(200, 'n');
  // Being accepted is not being loaded: the call returns true here too, and the refusal arrives as
  // a notification. The name of 200 characters comes back cut to 119.
  EXPECT_TRUE(WorkflowApp_LoadInterop(longName.c_str(), KL_APP_PLUGIN));
  ASSERT_TRUE(passUntil(1));
  EXPECT_EQ(seen.all()[0].info, R"({"successful":false,"name":")" + std::string(119, 'n') + R"(","path":")" +
                                    KL_APP_PLUGIN + "\"}");
  EXPECT_EQ(seen.all()[0].sender, WorkflowApp_GetInstanceId());
  // With RTLD_NOLOAD a null handle proves that the refused library was never left mapped in the
  // process.
  void* module = dlopen(KL_APP_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_EQ(module, nullptr);
  if (module) dlclose(module);

  Authenticate_SetEnabled(false);
  EXPECT_TRUE(WorkflowApp_LoadInterop("plugin", KL_APP_PLUGIN));
  // Both loads are requested before any pass runs, and their results are expected in the order of
  // the requests, at index 1 and 2.
  EXPECT_TRUE(WorkflowApp_LoadInterop("none", "/nonexistent/lib.so"));
  ASSERT_TRUE(passUntil(3));
  EXPECT_TRUE(workflow_test::Holds(seen.all()[1].info, R"("successful":true,"name":"plugin")")) << seen.all()[1].info;
  EXPECT_TRUE(workflow_test::Holds(seen.all()[2].info, R"("successful":false,"name":"none")")) << seen.all()[2].info;
  module = dlopen(KL_APP_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(module, nullptr);
  if (module) dlclose(module);

  EXPECT_TRUE(WorkflowApp_UnloadInterop("plugin", KL_APP_PLUGIN));
  // Unloading is announced within the call itself, so the last entry can be read without another
  // pass.
  EXPECT_EQ(seen.all().back().name, "Unload");
  EXPECT_TRUE(workflow_test::Holds(seen.all().back().info, R"("successful":true,"name":"plugin")"));
  // A library that was never loaded still gives true; only the notification tells that nothing was
  // unloaded.
  EXPECT_TRUE(WorkflowApp_UnloadInterop("none", "/nonexistent/lib.so"));
  EXPECT_TRUE(workflow_test::Holds(seen.all().back().info, R"("successful":false)"));
}

}  // namespace
