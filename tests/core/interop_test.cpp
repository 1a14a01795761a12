// ctest-labels: tsan
#include "core/interop.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/apigen.h"
#include "core/class.h"
#include "core/coreinterop.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/json.h"
#include "core/memory.h"
#include "core/notification.h"
#include "core/thread.h"
#include "tests/core/test_util.h"

namespace {

class InteropEnvironment : public test_util::CentreEnvironment {
 public:
  void SetUp() override {
    test_util::CentreEnvironment::SetUp();
    Interop_Init();
  }
  void TearDown() override {
    Interop_RemoveInstancesActiveInRequester(nullptr);
    Interop_Remove();
    test_util::CentreEnvironment::TearDown();
  }
};
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new InteropEnvironment);

// A page host: collects the batches run in it.
struct Page {
  std::vector<std::string> batches;
  std::vector<std::string> ids;
  static bool Execute(void* requester, const char* id, const char* json) {
    auto* page = static_cast<Page*>(requester);
    page->batches.push_back(json);
    page->ids.push_back(id);
    return true;
  }
};

// A fake library: one class per test, with call counters.
struct Fake {
  int creates = 0;
  int invokes = 0;
  int releases = 0;
  int processes = 0;
  std::string fixed_id;  // a singleton when set
  bool with_release = true;
  int64_t last_hash = -1;
  bool private_hash = false;
};
Fake* g_fake = nullptr;

bool FakeInvoke(void* context, void* args, void* result) {
  auto* fake = static_cast<Fake*>(context);
  ++fake->invokes;
  void* item = nullptr;
  if (Dictionary_ItemFindByKey(args, "methodHash", nullptr, &item)) {
    Dictionary_ItemGetInt64(args, item, &fake->last_hash);
    fake->private_hash = Dictionary_ItemIsPrivate(args, item);
  }
  Dictionary_AddInt(result, "returnValue", fake->invokes, nullptr);
  return true;
}

int FakeRelease(void** context) {
  ++static_cast<Fake*>(*context)->releases;
  *context = nullptr;
  return 0;
}

bool FakeProcess(void* context) {
  ++static_cast<Fake*>(context)->processes;
  return true;
}

bool FakeCreate(const char* className, char* id, int size, void*, InteropExecuteFunction, InteropInvokeFunction* invoke,
                InteropReleaseFunction* release, InteropProcessFunction* process, void** context) {
  if (std::strcmp(className, "Test.Fake") != 0 || !g_fake) return false;
  ++g_fake->creates;
  *invoke = FakeInvoke;
  *release = g_fake->with_release ? FakeRelease : nullptr;
  *process = FakeProcess;
  *context = g_fake;
  if (!g_fake->fixed_id.empty()) std::snprintf(id, static_cast<size_t>(size), "%s", g_fake->fixed_id.c_str());
  return true;
}

struct Libraries {
  Libraries() {
    static bool added = false;
    if (added) return;
    added = true;
    Interop_Add("core", nullptr, nullptr, CoreInterop_CreateInstance, nullptr, nullptr);
    Interop_Add("fake", nullptr, nullptr, FakeCreate, nullptr, nullptr);
  }
};

class InteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static Libraries libraries;
    g_fake = &fake_;
  }
  void TearDown() override {
    Interop_RemoveInstancesActiveInRequester(nullptr);
    Pass();
    g_fake = nullptr;
  }
  static void Pass() {
    for (int i = 0; i < 3; ++i) {
      EventQueue_Flush(nullptr);
      NotificationCenter_Process();
      Interop_Process();
    }
  }
  std::string Create(const char* className, const char* requested = "", void* owner = nullptr,
                     Page* page = nullptr) {
    char id[kInteropIdSize] = {};
    std::snprintf(id, sizeof(id), "%s", requested);
    if (!Interop_DispatchCreateInstance(className, id, owner, page, Page::Execute)) return "";
    return id;
  }
  // Calls a method with JSON arguments; answers the JSON answer or "" on failure.
  static std::string Call(const std::string& id, const std::string& json) {
    std::ostringstream out;
    if (!Interop_DispatchInvokeJSON(id.c_str(), json.c_str(), out)) return "";
    return out.str();
  }
  Fake fake_;
};

TEST_F(InteropTest, CreatingInstances) {
  const std::string a = Create("Test.Fake", "UnDeFiNeD");
  ASSERT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(fake_.creates, 1);
  // The id of a live instance (in any case) answers at once.
  std::string upper = a;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(Create("Test.Fake", upper.c_str()), upper);
  EXPECT_EQ(fake_.creates, 1);
  EXPECT_TRUE(Interop_DispatchHasInstance(upper.c_str()));
  // Released: gone for lookups at once, removed by the next pass.
  EXPECT_TRUE(Interop_DispatchReleaseInstance(a.c_str()));
  EXPECT_FALSE(Interop_DispatchHasInstance(a.c_str()));
  EXPECT_FALSE(Interop_DispatchReleaseInstance(a.c_str()));
  EXPECT_EQ(fake_.releases, 0);
  Interop_Process();
  EXPECT_EQ(fake_.releases, 1);
  EXPECT_EQ(Create("No.Such.Class"), "");
}

TEST_F(InteropTest, EveryCreatorOfASingletonHoldsAReference) {
  fake_.fixed_id = "the-one";
  fake_.with_release = false;
  EXPECT_EQ(Create("Test.Fake"), "the-one");
  EXPECT_EQ(Create("Test.Fake"), "the-one");
  EXPECT_EQ(fake_.creates, 2);
  // One page letting go leaves it for the other.
  EXPECT_TRUE(Interop_DispatchReleaseInstance("the-one"));
  Interop_Process();
  EXPECT_TRUE(Interop_DispatchHasInstance("the-one"));
  EXPECT_TRUE(Interop_DispatchReleaseInstance("the-one"));
  EXPECT_FALSE(Interop_DispatchHasInstance("the-one"));
}

TEST_F(InteropTest, InvokeSetsThePrivateMethodHash) {
  const std::string id = Create("Test.Fake");
  EXPECT_EQ(Call(id, R"({"method":"launch","x":1})"), R"({"returnValue":1})");
  EXPECT_EQ(fake_.last_hash, 2042058741);
  EXPECT_TRUE(fake_.private_hash);
  EXPECT_EQ(Call(id, R"({"x":1})"), "");
  EXPECT_EQ(Call(id, R"({"method":)"), "");
  EXPECT_EQ(Call("unknown", R"({"method":"launch"})"), "");
  EXPECT_EQ(fake_.invokes, 1);
}

TEST_F(InteropTest, ProcessPassCallsProcessAndRemovesReleased) {
  const std::string id = Create("Test.Fake", "", &fake_);
  Interop_Process();
  EXPECT_EQ(fake_.processes, 1);
  EXPECT_EQ(Interop_InstancesActiveInRequester(&fake_), 1);
  Interop_RemoveInstancesActiveInRequester(&fake_);
  EXPECT_EQ(fake_.releases, 1);
  EXPECT_FALSE(Interop_DispatchHasInstance(id.c_str()));
}

struct Payloads {
  static void Queue(const char* type) {
    void* payload = Dictionary_Create();
    Dictionary_AddString(payload, "type", type, nullptr);
    Dictionary_AddString(payload, "notification", "N", nullptr);
    Interop_Execute(nullptr, payload);
    Dictionary_Release(&payload);
  }
};

TEST_F(InteropTest, PayloadsArriveAsOneArrayPerHost) {
  Page one, two;
  InteropExecuteCallback* a = nullptr;
  InteropExecuteCallback* b = nullptr;
  ASSERT_TRUE(Interop_AddExecuteCallback(&a, &one, Page::Execute));
  ASSERT_TRUE(Interop_AddExecuteCallback(&b, &two, Page::Execute));
  InteropExecuteCallback* again = nullptr;
  EXPECT_FALSE(Interop_AddExecuteCallback(&again, &one, Page::Execute));
  EXPECT_EQ(again, nullptr);

  Interop_Process();
  EXPECT_TRUE(one.batches.empty());

  Payloads::Queue("First-long-name");
  Payloads::Queue("B");
  Interop_Process();
  const std::string expected = R"([{"type":"First-long-name","notification":"N"},{"type":"B","notification":"N"}])";
  ASSERT_EQ(one.batches.size(), 1u);
  EXPECT_EQ(one.batches[0], expected);
  ASSERT_EQ(two.batches.size(), 1u);
  EXPECT_EQ(two.batches[0], expected);
  EXPECT_EQ(one.ids[0], Class_ConvertToInstanceId(a));
  EXPECT_EQ(two.ids[0], Class_ConvertToInstanceId(b));
  EXPECT_NE(one.ids[0], two.ids[0]);

  // A shorter batch carries nothing of the earlier one; a payload that
  // cannot be written is left out instead of breaking the array.
  void* bad = Dictionary_Create();
  Dictionary_Add(bad, "unknown", nullptr);
  Interop_Execute(nullptr, bad);
  Dictionary_Release(&bad);
  Payloads::Queue("C");
  Interop_Process();
  ASSERT_EQ(one.batches.size(), 2u);
  EXPECT_EQ(one.batches[1], R"([{"type":"C","notification":"N"}])");

  Interop_RemoveExecuteCallback(reinterpret_cast<void**>(&a));
  Interop_RemoveExecuteCallback(reinterpret_cast<void**>(&b));
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(Interop_GetExecuteCallbackCount(), 0);
}

TEST_F(InteropTest, ScriptCallbacks) {
  int user = 0;
  InteropCallback* cb = Interop_AddCallback("cb-1", &user, nullptr);
  EXPECT_EQ(Interop_AddCallback("CB-1", &user, nullptr), cb);
  EXPECT_EQ(Interop_GetCallbackById("cb-1"), cb);
  EXPECT_EQ(Interop_GetCallbackById(""), nullptr);
  InteropCallback* generated = Interop_AddCallback(nullptr, &user, nullptr);
  EXPECT_EQ(std::strlen(Interop_GetCallbackId(generated)), 32u);
  InteropCallback* held = cb;
  EXPECT_EQ(Interop_ReleaseCallback(&held), 1);
  EXPECT_EQ(held, nullptr);
  held = cb;
  EXPECT_EQ(Interop_ReleaseCallback(&held), 0);
  EXPECT_EQ(Interop_GetCallbackById("cb-1"), nullptr);
  Interop_ReleaseCallback(&generated);
  Interop_Process();
}

// ---------------------------------------------------------------------------
// QVX.NotificationCenter through dispatch

class NotificationScriptTest : public InteropTest {
 protected:
  void SetUp() override {
    InteropTest::SetUp();
    nc_ = Create("QVX.NotificationCenter", "", &page_, &page_);
    ASSERT_FALSE(nc_.empty());
  }
  void TearDown() override {
    InteropTest::TearDown();
    EXPECT_EQ(Interop_GetExecuteCallbackCount(), 0);
  }
  std::string Invoke(const std::string& json) { return Call(nc_, json); }
  // The objects of every batch the page received since the last look.
  std::vector<std::string> Received() {
    Pass();
    std::vector<std::string> all;
    for (const std::string& batch : page_.batches) all.push_back(batch);
    page_.batches.clear();
    return all;
  }
  Page page_;
  std::string nc_;
};

TEST_F(NotificationScriptTest, ObserveAndFireFromAPage) {
  EXPECT_EQ(Invoke(R"({"method":"addObserver","type":"Page","notification":"Hello","callbackId":"cb-a"})"),
            R"({"returnValue":true})");
  EXPECT_EQ(Invoke(R"({"method":"fire","type":"Page","notification":"Hello","sender":"page-x","info":{"a":1}})"),
            R"({"returnValue":true})");
  EXPECT_EQ(Received(), (std::vector<std::string>{
                            R"([{"type":"Page","notification":"Hello","sender":"page-x","callbackId":"cb-a",)"
                            R"("info":{"a":1}}])"}));
  // The info may come as JSON text.
  EXPECT_EQ(Invoke(R"({"method":"fire","type":"Page","notification":"Hello","sender":"s","info":"{\"a\":1}"})"),
            R"({"returnValue":true})");
  const auto got = Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find(R"("info":{"a":1})"), std::string::npos) << got[0];
  EXPECT_EQ(Invoke(R"({"method":"removeObserver","type":"Page","notification":"Hello","callbackId":"cb-a"})"),
            R"({"returnValue":true})");
  EXPECT_EQ(Invoke(R"({"method":"removeObserver","type":"Page","notification":"Hello","callbackId":"never"})"),
            R"({"returnValue":false})");
}

TEST_F(NotificationScriptTest, InstanceObserversAndDelayedFire) {
  EXPECT_EQ(Invoke(R"({"method":"addInstanceObserver","type":"P","notification":"N","sender":"one",)"
                   R"("callbackId":"cb-b"})"),
            R"({"returnValue":true})");
  EXPECT_EQ(Invoke(R"({"method":"fireAfterDelay","type":"P","notification":"N","sender":"two","info":{}})"), "");
  EXPECT_EQ(Invoke(R"({"method":"fireAfterDelay","type":"P","notification":"N","sender":"one","delay":0,)"
                   R"("info":{}})"),
            R"({"returnValue":true})");
  EXPECT_TRUE(page_.batches.empty());
  EXPECT_EQ(Received().size(), 1u);
  // Out of the 32-bit range: refused, not read as 0.
  EXPECT_EQ(Invoke(R"({"method":"fireAfterDelay","type":"P","notification":"N","sender":"one",)"
                   R"("delay":4294967296,"info":{}})"),
            "");
  EXPECT_EQ(Invoke(R"({"method":"removeInstanceObserver","type":"P","notification":"N","sender":"one",)"
                   R"("callbackId":"cb-b"})"),
            R"({"returnValue":true})");
}

TEST_F(NotificationScriptTest, UnknownMethodsAndMissingParametersFail) {
  EXPECT_EQ(Invoke(R"({"method":"noSuchMethod"})"), "");
  EXPECT_EQ(Invoke(R"({"method":"addObserver","type":"T","notification":"N"})"), "");
  EXPECT_EQ(Invoke(R"({"method":"addObserver","type":1,"notification":"N","callbackId":"c"})"), "");
}

struct NativeObject {
  std::vector<bool> addRefs;
  static bool Call(void* user, const char*, const char*, const char*, void* info) {
    bool value = false;
    if (info && Dictionary_GetBooleanByKey(info, "addRef", &value))
      static_cast<NativeObject*>(user)->addRefs.push_back(value);
    return true;
  }
};

TEST_F(NotificationScriptTest, RetainedEventsAndPageReferences) {
  NativeObject native;
  NotificationCenter_AddInteropObserver("native-obj", &native, NativeObject::Call);
  EXPECT_EQ(Invoke(R"({"method":"addRefInteropReference","instanceId":"nobody"})"), R"({"returnValue":false})");
  // Another page cannot give back what this one holds.
  EXPECT_EQ(Invoke(R"({"method":"releaseInteropReference","instanceId":"native-obj"})"),
            R"({"returnValue":false})");

  EXPECT_EQ(Invoke(R"({"method":"addObserver","type":"Obj","notification":"Changed","callbackId":"cb-r"})"),
            R"({"returnValue":true})");
  NotificationCenter_Fire("Obj", "Changed", "native-obj", nullptr);
  const auto got = Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find(R"("retained":true)"), std::string::npos) << got[0];
  EXPECT_NE(got[0].find(R"("info":{})"), std::string::npos) << got[0];
  EXPECT_EQ(native.addRefs, (std::vector<bool>{true}));
  EXPECT_EQ(Invoke(R"({"method":"releaseInteropReference","instanceId":"native-obj"})"),
            R"({"returnValue":true})");
  Received();
  EXPECT_EQ(native.addRefs, (std::vector<bool>{true, false}));

  // A page cannot fire in the name of a native object.
  EXPECT_EQ(Invoke(R"({"method":"fire","type":"Task","notification":"Complete","sender":"native-obj","info":{}})"),
            R"({"returnValue":false})");

  // References a page still holds go when the page does.
  EXPECT_EQ(Invoke(R"({"method":"addRefInteropReference","instanceId":"native-obj"})"), R"({"returnValue":true})");
  Interop_RemoveInstancesActiveInRequester(&page_);
  Received();
  EXPECT_EQ(native.addRefs, (std::vector<bool>{true, false, true, false}));
  NotificationCenter_RemoveInteropObserver("native-obj", &native, NativeObject::Call);
  NotificationCenter_RemoveObservers(&native);
}

TEST_F(NotificationScriptTest, APageKeepsItsEventsUntilItsLastInstanceGoes) {
  const std::string second = Create("QVX.NotificationCenter", "", &page_, &page_);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(Interop_GetExecuteCallbackCount(), 1);
  EXPECT_TRUE(Interop_DispatchReleaseInstance(nc_.c_str()));
  Interop_Process();
  EXPECT_EQ(Interop_GetExecuteCallbackCount(), 1);
  // Closing the page removes the rest, so no batch reaches a freed host.
  Interop_RemoveInstancesActiveInRequester(&page_);
  EXPECT_EQ(Interop_GetExecuteCallbackCount(), 0);
  EXPECT_FALSE(Interop_DispatchHasInstance(second.c_str()));
}

TEST_F(NotificationScriptTest, CoreProviderClasses) {
  // Exact names only.
  EXPECT_EQ(Create("qvx.notificationcenter", "", &page_, &page_), "");
  EXPECT_EQ(Create("QVX.NoSuchClass"), "");
  // Core classes ignore a requested id and make their own.
  const std::string fs = Create("QVX.FileSystem", "my-own-id");
  ASSERT_EQ(fs.size(), 32u);
  EXPECT_NE(fs, "my-own-id");
}

// ---------------------------------------------------------------------------
// Parameter readers

TEST(ApiGenTest, ReadersAreStrictAboutTypes) {
  void* document = Dictionary_Create();
  core::JSON(document).Load(std::string_view(R"({"n":3,"big":3000000000,"s":"t","b":true,"list":"[1,2]"})"));
  void* args = Dictionary_SkipRoot(document);
  Dictionary_SetIntByKey(args, "native", 3);
  int32_t i = -1;
  EXPECT_TRUE(ApiGen_GetInt32(args, "C", "m", "n", false, &i));
  EXPECT_EQ(i, 3);
  EXPECT_FALSE(ApiGen_GetInt32(args, "C", "m", "native", false, &i));
  EXPECT_EQ(i, 0);
  EXPECT_FALSE(ApiGen_GetInt32(args, "C", "m", "big", false, &i));
  int64_t l = 0;
  EXPECT_TRUE(ApiGen_GetInt64(args, "C", "m", "big", false, &l));
  EXPECT_EQ(l, 3000000000);
  const char* s = "x";
  EXPECT_FALSE(ApiGen_GetStringPtr(args, "C", "m", "n", true, &s));
  EXPECT_EQ(s, nullptr);
  EXPECT_FALSE(ApiGen_GetStringPtr(args, "C", "m", "absent", true, &s));
  bool b = false;
  EXPECT_TRUE(ApiGen_GetBoolean(args, "C", "m", "b", false, &b));
  EXPECT_TRUE(b);
  void* list = nullptr;
  EXPECT_TRUE(ApiGen_GetDictionary(args, "C", "m", "list", false, &list));
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(Dictionary_ItemGetCount(list), 2);
  EXPECT_TRUE(Dictionary_ContainsKey(args, "_list"));
  void* none = nullptr;
  EXPECT_FALSE(ApiGen_GetDictionary(args, "C", "m", "s", false, &none));
  Dictionary_Release(&document);
}

TEST(ApiGenTest, HandleOfAnotherClassIsRefused) {
  void* dictionary = Dictionary_Create();
  Class_TrackInstance(dictionary);
  void* args = Dictionary_Create();
  Dictionary_SetStringByKey(args, "target", static_cast<const char*>(Class_ConvertToInstanceId(dictionary)));
  void* handle = nullptr;
  EXPECT_FALSE(ApiGen_GetHandle(args, "C", "m", "target", false, 0x12345678, &handle));
  EXPECT_EQ(handle, nullptr);
  EXPECT_TRUE(ApiGen_GetHandle(args, "C", "m", "target", false, kDictionaryClassId, &handle));
  EXPECT_EQ(handle, dictionary);
  Class_Release(&handle);
  Class_UntrackInstance(dictionary);
  Dictionary_Release(&dictionary);
  Dictionary_Release(&args);
}

// ---------------------------------------------------------------------------
// Plug-ins

struct PluginState {
  int loads, unloads, creates, invokes, overrides, options;
  char override_names[2048];
  char option_text[1024];
  void* dictionary_delete;
  void* dictionary_release;
  void* generate_id;
};

// Reads the plug-in's state through a handle of our own, given back at once.
PluginState* State(const char* path) {
  void* module = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (!module) return nullptr;
  auto get = reinterpret_cast<PluginState* (*)()>(dlsym(module, "InteropPlugin_State"));
  PluginState* state = get ? get() : nullptr;
  dlclose(module);
  return state;
}

bool Loaded(const char* path) {
  void* module = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (module) dlclose(module);
  return module != nullptr;
}

void RunPasses(const char* path, int passes = 200) {
  for (int i = 0; i < passes && Loaded(path); ++i) {
    Interop_Process();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

class PluginTest : public InteropTest {};

TEST_F(PluginTest, FullPluginGetsHostFunctionsOptionsAndUnloads) {
  void* config = Dictionary_Create();
  core::JSON(config).Load(std::string_view(R"({"a":{"b":"x","c":[1]},"d":true})"));
  Interop_SetConfigHandle(config);
  InteropLibrary* library = Interop_LoadLibrary(KL_INTEROP_PLUGIN);
  Interop_SetConfigHandle(nullptr);
  ASSERT_NE(library, nullptr);
  PluginState* state = State(KL_INTEROP_PLUGIN);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->loads, 1);
  EXPECT_EQ(state->overrides, 20);
  EXPECT_EQ(std::string(state->override_names).substr(0, 34), "Debug_Print;Debug_Flags;Class_Conv");
  EXPECT_NE(std::string(state->override_names).find("NotificationCenter_FireAfterDelayWithJSONV;Interop_GenerateInstanceId;"),
            std::string::npos);
  EXPECT_EQ(state->dictionary_delete, state->dictionary_release);
  EXPECT_EQ(std::string(state->option_text), "a.b=x;a.c[0]=1;d=true;");
  Dictionary_Release(&config);

  // Loaded again: the same record, two honoured frees before it goes.
  EXPECT_EQ(Interop_LoadLibrary(KL_INTEROP_PLUGIN), library);
  const std::string id = Create("Plugin.Echo");
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(Call(id, R"({"method":"echo"})"), R"({"returnValue":1})");
  EXPECT_TRUE(Interop_FreeLibraryByName(std::string(KL_INTEROP_PLUGIN).c_str()));
  // A live instance keeps it.
  RunPasses(KL_INTEROP_PLUGIN, 10);
  EXPECT_TRUE(Loaded(KL_INTEROP_PLUGIN));
  Interop_DispatchReleaseInstance(id.c_str());
  Interop_Process();
  Interop_Process();
  EXPECT_TRUE(Loaded(KL_INTEROP_PLUGIN));
  EXPECT_EQ(state->unloads, 0);
  std::string upper = KL_INTEROP_PLUGIN;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(Interop_FreeLibraryByName(upper.c_str()));
  RunPasses(KL_INTEROP_PLUGIN);
  EXPECT_FALSE(Loaded(KL_INTEROP_PLUGIN));
  EXPECT_FALSE(Interop_FreeLibraryByName(KL_INTEROP_PLUGIN));
}

TEST_F(PluginTest, FactoryOnlyAndMissingFactory) {
  InteropLibrary* library = Interop_LoadLibrary(KL_INTEROP_PLUGIN_FACTORY_ONLY);
  ASSERT_NE(library, nullptr);
  PluginState* state = State(KL_INTEROP_PLUGIN_FACTORY_ONLY);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->overrides, 0);
  EXPECT_EQ(state->loads, 0);
  EXPECT_TRUE(Interop_FreeLibraryByName(KL_INTEROP_PLUGIN_FACTORY_ONLY));
  RunPasses(KL_INTEROP_PLUGIN_FACTORY_ONLY);
  EXPECT_FALSE(Loaded(KL_INTEROP_PLUGIN_FACTORY_ONLY));

  EXPECT_EQ(Interop_LoadLibrary(KL_INTEROP_PLUGIN_NO_FACTORY), nullptr);
  EXPECT_FALSE(Loaded(KL_INTEROP_PLUGIN_NO_FACTORY));
  EXPECT_EQ(Interop_LoadLibrary("/nonexistent/plugin.so"), nullptr);
}

TEST(InteropDeathTest, Aborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(std::thread([] { Interop_Process(); }).join(), "Function not on main thread");
  EXPECT_DEATH(Interop_SetLibraryOption(reinterpret_cast<InteropLibrary*>(&g_fake), "a", nullptr), "Class mismatch");
  EXPECT_DEATH(Interop_ReleaseCallback(nullptr), "Pointer is NULL");
}

}  // namespace
