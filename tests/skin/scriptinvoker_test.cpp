/*
 * Tests the script invoker against a small interop provider that knows one class and is registered
 * for the whole test program. A creation request goes from the invoker through the interop core to
 * the provider, which notes who asked and which script callback it was given, for the tests to
 * compare. Calls reach the provider as dictionaries and come back as JSON. Tracked dictionaries
 * stand in for windows.
 */
#include "skin/scriptinvoker.h"

#include <cstring>
#include <sstream>
#include <string>

#include "core/class.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/interop.h"
#include "skin/skinwindow.h"
#include "tests/core/test_util.h"

namespace {

class InteropEnvironment : public test_util::CentreEnvironment {
 public:
  void SetUp() override {
    // The base environment comes up first and goes down last, so the interop core runs only while
    // it is there.
    test_util::CentreEnvironment::SetUp();
    Interop_Init();
    Interop_Add("test", nullptr, nullptr, Create, nullptr, nullptr);
  }
  void TearDown() override {
    Interop_Remove();
    test_util::CentreEnvironment::TearDown();
  }

  // What the provider was asked.
  static inline int creates = 0;
  // These hold the latest creation only, whereas creates adds up over all tests and has to be
  // compared with an earlier reading.
  static inline void* requester = nullptr;
  static inline InteropExecuteFunction execute = nullptr;

  // Without a "text" member the answer is just "echo ". The core writes the result dictionary out
  // as the JSON answer.
  static bool Invoke(void*, void* args, void* result) {
    const std::string text = Dictionary_GetStringByKey(args, "text").value_or("");
    Dictionary_SetStringByKey(result, "returnValue", ("echo " + text).c_str());
    return true;
  }
  static int Release(void** context) {
    *context = nullptr;
    return 0;
  }
  static bool Create(const char* className, char*, int, void* who, InteropExecuteFunction function,
                     InteropInvokeFunction* invoke, InteropReleaseFunction* release, InteropProcessFunction*,
                     void**) {
    // Refusing comes before anything is recorded, so an unknown class leaves the fields above as
    // they were.
    if (std::strcmp(className, "Test.Echo") != 0) return false;
    ++creates;
    requester = who;
    execute = function;
    *invoke = Invoke;
    *release = Release;
    return true;
  }
};
// This runs during static initialization, before the tests start. GoogleTest takes ownership of
// the environment and deletes it.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new InteropEnvironment);

// A tracked object standing for a window.
struct Window {
  Window() : handle(Dictionary_Create()) { Class_TrackInstance(handle); }
  ~Window() {
    // Instances go while the handle is still tracked and alive; after that it is untracked and
    // released.
    Interop_RemoveInstancesActiveInRequester(handle);
    Class_UntrackInstance(handle);
    Dictionary_Release(&handle);
  }
  const char* id() const { return Class_ConvertToInstanceId(handle); }
  void* handle;
};

// A release may finish only once the queue and the interop core have run, so call this before
// checking that an instance is gone.
void Pass() {
  for (int i = 0; i < 3; ++i) {
    EventQueue_Flush(nullptr);
    Interop_Process();
  }
}

TEST(ScriptInvokerTest, CreatesCallsAndReleasesForTheWindow) {
  Window window;
  skin::ScriptInvoker invoker("");
  std::string id;
  // The id passed in is empty, which asks for a new instance; the call fills it in.
  const int before = InteropEnvironment::creates;
  ASSERT_TRUE(invoker.CreateInstance(window.id(), "Test.Echo", id));
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(InteropEnvironment::creates, before + 1);
  EXPECT_EQ(InteropEnvironment::requester, window.handle);
  EXPECT_EQ(InteropEnvironment::execute, &SkinWindow_ExecuteScript);
  EXPECT_TRUE(invoker.HasInstance(id.c_str()));

  std::ostringstream out;
  ASSERT_TRUE(invoker.Invoke(id.c_str(), R"({"method": "say", "text": "hi"})", out));
  EXPECT_EQ(out.str(), R"({"returnValue":"echo hi"})");
  std::ostringstream bad;
  EXPECT_FALSE(invoker.Invoke(id.c_str(), "not json", bad));

  // A live instance id is reused: nothing new is made, no reference added.
  std::string again = id;
  ASSERT_TRUE(invoker.CreateInstance(window.id(), "Test.Echo", again));
  EXPECT_EQ(again, id);
  EXPECT_EQ(InteropEnvironment::creates, before + 1);

  // One release is enough after two CreateInstance calls, since the second added no reference.
  EXPECT_TRUE(invoker.ReleaseInstance(id.c_str()));
  Pass();
  EXPECT_FALSE(invoker.HasInstance(id.c_str()));
  EXPECT_FALSE(invoker.ReleaseInstance(id.c_str()));
  std::ostringstream gone;
  EXPECT_FALSE(invoker.Invoke(id.c_str(), "{}", gone));
}

TEST(ScriptInvokerTest, TheRequesterIsTheWindowOrTheInvokersOwn) {
  Window window;
  Window own;
  skin::ScriptInvoker invoker(own.id());
  std::string id;
  ASSERT_TRUE(invoker.CreateInstance("", "Test.Echo", id));
  EXPECT_EQ(InteropEnvironment::requester, own.handle);
  // The id must be emptied each time. A live one would be reused, and the provider would not see
  // the new requester.
  id.clear();
  ASSERT_TRUE(invoker.CreateInstance(nullptr, "Test.Echo", id));
  EXPECT_EQ(InteropEnvironment::requester, own.handle);
  id.clear();
  ASSERT_TRUE(invoker.CreateInstance(window.id(), "Test.Echo", id));
  EXPECT_EQ(InteropEnvironment::requester, window.handle);

  // No requester, an unknown window, an unknown class: nothing is made.
  skin::ScriptInvoker nobody("");
  std::string none;
  // This invoker has no requester of its own to fall back on, so an empty window id fails here.
  EXPECT_FALSE(nobody.CreateInstance("", "Test.Echo", none));
  EXPECT_FALSE(nobody.CreateInstance("no-such-window", "Test.Echo", none));
  // The window is valid in this call, so the failure comes from the provider refusing the class.
  EXPECT_FALSE(invoker.CreateInstance(window.id(), "Test.Other", none));
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(nobody.HasInstance("no-such-instance"));
  EXPECT_FALSE(nobody.HasInstance(nullptr));
}

}  // namespace
