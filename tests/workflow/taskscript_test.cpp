// The QVX.Task and QVX.ScriptTaskHandler script classes: a page registers a
// task type, a document runs a task of it, and the page drives that task to
// its outcome through method calls dispatched by the CRC-32 of their names
// (python's zlib as the oracle). Also the engine's switch filter.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "build/workflow/_scripttaskhandler.h"
#include "build/workflow/_task.h"
#include "core/class.h"
#include "core/dictionary.h"
#include "core/notification.h"
#include "tests/workflow/workflow_test_util.h"
#include "workflow/task.h"
#include "workflow/workflow.h"
#include "workflow/workflowswitches.h"

namespace {

using workflow_test::FakeClock;
using workflow_test::PumpUntil;
using workflow_test::TestWorkflow;

// Registered before the tests run, and owned by googletest afterwards.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new test_util::CentreEnvironment);

// Every method name used in a Call has to be listed here, because its hash is looked up in the
// table built from this list. The last name is there to be unknown to the script classes. The
// names have to be distinct, since the first test compares the size of the table with this list.
const char* const kMethods[] = {
    "isCompleted",      "log",         "print",          "setProgress",     "setStatusString",
    "setStatusNumber",  "setStatus",   "getWarningCount", "getErrorCount",  "complete",
    "cancel",           "start",       "getName",        "getType",         "getTimeElapsed",
    "hasWarning",       "hasError",    "addWarning",     "addError",        "getError",
    "getWarning",       "runSubAction", "hasArgument",   "getStringArgument", "getBooleanArgument",
    "getNumberArgument", "isCancelled", "register",      "unregister",      "noSuchMethod"};

// The method hashes as python's zlib computes them.
const std::map<std::string, int64_t>& Hashes() {
  // A function-local static, so python is started once, at the first use, and not at all in a run
  // that skips. Tests therefore check HavePython before they make a Call.
  static const std::map<std::string, int64_t> hashes = [] {
    std::string code = "import zlib\nfor name in [";
    for (const char* m : kMethods) code += std::string("'") + m + "',";
    code += "]: print(name, zlib.crc32(name.encode()))\n";
    test_util::TempDir dir("kl_crc");
    test_util::WriteFile(dir.Path("crc.py"), code);
    // The script prints one "name hash" pair per line, which the loop below reads back by
    // splitting at white space.
    std::istringstream lines(test_util::Shell(std::string(test_util::kPython) + " " + dir.Path("crc.py")));
    std::map<std::string, int64_t> out;
    std::string name;
    // Python prints the hash unsigned, up to 4294967295, which does not fit a 32-bit int.
    int64_t hash = 0;
    while (lines >> name >> hash) out[name] = hash;
    return out;
  }();
  return hashes;
}

// One call: the method's name with the oracle's hash as a private item.
class Call {
 public:
  // Builds the arguments as a script would send them, with the method given both by name and by
  // hash. A hash from 2147483648 up turns negative on the way: 3000000000 goes in as 3000000000 -
  // 4294967296 = -1294967296.
  explicit Call(const char* method) : args_(Dictionary_Create()), result_(Dictionary_Create()) {
    Dictionary_AddString(args_, "method", method, nullptr);
    void* item = nullptr;
    const auto it = Hashes().find(method);
    EXPECT_NE(it, Hashes().end()) << method;
    // A script hash is the unsigned CRC-32 read back as a signed 32-bit value.
    Dictionary_AddInt(args_, "methodHash", static_cast<int32_t>(static_cast<uint32_t>(it->second)), &item);
    // Only the hash is marked private; the method name and the arguments added later stay ordinary
    // items.
    Dictionary_ItemSetPrivate(args_, item, true);
  }
  ~Call() {
    Dictionary_Release(&args_);
    Dictionary_Release(&result_);
  }
  // Returns the call itself, so arguments can be chained onto a temporary and the call made in one
  // expression.
  Call& With(const char* key, const char* text) {
    Dictionary_AddString(args_, key, text, nullptr);
    return *this;
  }
  // Pass 0.0 for zero: a literal 0 converts equally well to a null pointer and to a double, so the
  // choice between the two overloads would be ambiguous and not compile.
  Call& With(const char* key, double number) {
    Dictionary_AddFloat(args_, key, number, nullptr);
    return *this;
  }
  Call& WithObject(const char* key, const char* json) {
    void* child = workflow_test::FromJSON(json);
    void* target = nullptr;
    Dictionary_AddDictionary(args_, key, &target, nullptr);
    // The parsed object is merged into a dictionary that already belongs to the arguments, so the
    // temporary one can be released right after.
    Dictionary_Merge(target, child, core::merge_flags::kOverwrite);
    Dictionary_Release(&child);
    return *this;
  }
  // The answer as JSON of "returnValue", or "none" when the call failed.
  std::string On(TaskStruct* task) {
    // A failed call must leave no "returnValue" behind. If it does, the answer is "bad", so each
    // comparison with "none" checks both the failure and the untouched result.
    if (!Task_Invoke(task, args_, result_)) return Dictionary_ContainsKey(result_, "returnValue") ? "bad" : "none";
    return Answer();
  }
  // For methods of the class, not of one task, which is why there is no instance to pass.
  std::string Static() {
    if (!ScriptTaskHandler_Invoke(nullptr, args_, result_)) return "none";
    return Answer();
  }

 private:
  // Gives the value alone as JSON, or "missing" when a call succeeded without setting one. The
  // item is first copied into an empty dictionary so that nothing else in the result gets into the
  // text.
  std::string Answer() {
    void* item = nullptr;
    if (!Dictionary_ItemFindByKey(result_, "returnValue", nullptr, &item)) return "missing";
    void* copy = Dictionary_Create();
    Dictionary_MergeItem(copy, nullptr, result_, item, core::merge_flags::kOverwrite);
    std::string json = workflow_test::ToJSON(copy);
    Dictionary_Release(&copy);
    // Cuts the wrapper off: {"returnValue":true} has 20 characters and its prefix 15, so 20 - 15 -
    // 1 = 4 characters remain, "true".
    return json.substr(std::strlen("{\"returnValue\":"), json.size() - std::strlen("{\"returnValue\":") - 1);
  }
  void* args_;
  void* result_;
};

TEST(TaskScriptTest, HashesAreTheOraclesCrc32) {
  if (!test_util::HavePython()) GTEST_SKIP() << "no python3";
  // Two fixed values pin the oracle itself, and the size below shows that every listed name
  // produced an entry.
  EXPECT_EQ(Hashes().at("isCompleted"), 56683945);
  EXPECT_EQ(Hashes().at("register"), 1610170388);
  EXPECT_EQ(Hashes().size(), std::size(kMethods));
}

TEST(TaskScriptTest, APageDrivesItsTaskTypeToTheOutcome) {
  if (!test_util::HavePython()) GTEST_SKIP() << "no python3";
  FakeClock clock;
  workflow_test::TestPage page;
  EXPECT_EQ(Call("register").With("name", "PageTask").Static(), "true");
  // Registering without a name is a failed call, not one that answers "false".
  EXPECT_EQ(Call("register").Static(), "none");
  TestWorkflow w(R"({
  "page": {"type": "PageTask", "count": "many", "flag": "yes", "n": 2.5, "text": "{lower:ABC}", "found": "next"},
  "next": {"type": "Log", "message": "after the page"}
})");
  // Has to listen before the task is queued, or its "Start" could be missed and the wait below
  // would find no id.
  workflow_test::Notifications seen({"Task", "WorkflowEvent"});
  // The page learns of the task from its "Start", as it would by observing.
  Workflow_QueueTask(w, "page", nullptr, nullptr, nullptr);
  std::string id;
  ASSERT_TRUE(PumpUntil([&] {
    for (const auto& s : seen.all())
      if (s.type == "Task" && s.name == "Start") id = s.sender;
    return !id.empty();
  }));
  auto* task = static_cast<TaskStruct*>(Class_ConvertFromInstanceId(id.c_str()));
  // Stops the test here, since everything below calls into this task.
  ASSERT_NE(task, nullptr);

  EXPECT_EQ(Call("getName").On(task), R"("page")");
  EXPECT_EQ(Call("getType").On(task), R"("PageTask")");
  EXPECT_EQ(Call("hasArgument").With("name", "count").On(task), "true");
  EXPECT_EQ(Call("getStringArgument").With("name", "text").On(task), R"("abc")");
  // An absent argument is no failure: the text getter answers with an empty string and the boolean
  // one with false.
  EXPECT_EQ(Call("getStringArgument").With("name", "absent").On(task), R"("")");
  EXPECT_EQ(Call("getBooleanArgument").With("name", "flag").On(task), "true");
  EXPECT_EQ(Call("getBooleanArgument").With("name", "absent").On(task), "false");
  EXPECT_EQ(Call("getNumberArgument").With("name", "n").On(task), "2.5");
  // "many" is not a number, so the answer is 0 even though the argument exists.
  EXPECT_EQ(Call("getNumberArgument").With("name", "count").On(task), "0");
  EXPECT_EQ(Call("setStatus").With("status", "working").On(task), "true");
  EXPECT_EQ(Call("setStatusString").With("name", "file").With("value", "a.pak").On(task), "true");
  EXPECT_EQ(Call("setStatusNumber").With("name", "files").With("value", 3.0).On(task), "true");
  EXPECT_EQ(Call("setProgress").With("progress", 0.5).On(task), "true");
  EXPECT_EQ(Call("log").With("message", "from the page").On(task), "true");
  EXPECT_EQ(Call("print").With("message", "printed").On(task), "true");
  EXPECT_EQ(Call("addWarning").With("message", "Page_Slow").On(task), "true");
  EXPECT_EQ(Call("hasWarning").With("warningId", "Page_Slow").On(task), "true");
  // Warnings and errors are separate lists: the id just added as a warning is not found as an
  // error.
  EXPECT_EQ(Call("hasError").With("errorId", "Page_Slow").On(task), "false");
  EXPECT_EQ(Call("getWarningCount").On(task), "1");
  EXPECT_EQ(Call("getErrorCount").On(task), "0");
  EXPECT_EQ(Call("getWarning").With("index", 0.0).On(task), R"("Page_Slow")");
  // An index past the end of the list gives an empty string instead of a failed call.
  EXPECT_EQ(Call("getError").With("index", 0.0).On(task), R"("")");
  EXPECT_EQ(Call("isCancelled").On(task), "false");
  // The value depends on the clock, so only the presence of an answer is checked.
  EXPECT_EQ(Call("getTimeElapsed").On(task).empty(), false);
  EXPECT_EQ(Call("noSuchMethod").On(task), "none");
  // The value has to be a number; the text "3" is refused, and the 3 set earlier stays in the
  // status.
  EXPECT_EQ(Call("setStatusNumber").With("name", "files").With("value", "3").On(task), "none");
  EXPECT_TRUE(w.Logged("from the page"));
  EXPECT_TRUE(w.Logged("printed"));
  // The status gathers what the calls above set, in the order in which they came, with the
  // warnings as a list of their own. The two failed calls left no trace.
  EXPECT_EQ(workflow_test::ToJSON(Task_GetStatusDictionaryHandle(task)),
            R"({"status":"working","file":"a.pak","files":3,"progress":0.5,"warnings":["Page_Slow"]})");

  // The page runs the outcome and hears back through its callback.
  EXPECT_EQ(Call("runSubAction").With("name", "found").With("callbackId", "page-cb").On(task), "true");
  ASSERT_TRUE(PumpUntil([&] { return !page.batches.empty(); }));
  EXPECT_EQ(page.batches[0], "[{\"callbackId\":\"page-cb\",\"type\":\"Task\",\"sender\":\"" + id +
                                 R"(","info":{"successful":true,"cancelled":false,"errors":[],"warnings":[]}}])");
  EXPECT_TRUE(w.Logged("after the page"));

  // Completing needs "json"; then the task ends with its own lists deciding.
  EXPECT_EQ(Call("complete").On(task), "none");
  // Neither the finished sub action nor the refused completion has ended the task.
  EXPECT_EQ(Call("isCompleted").On(task), "false");
  EXPECT_EQ(Call("complete").WithObject("json", R"({"from": "page"})").On(task), "true");
  EXPECT_EQ(Call("isCompleted").On(task), "true");
  ASSERT_TRUE(PumpUntil([&] { return seen.Count("WorkflowEvent", "Complete") == 1; }));
  const std::string result = seen.Infos("WorkflowEvent", "Complete")[0];
  // The page gave only "from"; the outcome is successful because the error list is empty, and the
  // warning does not count against it.
  EXPECT_TRUE(workflow_test::Holds(
      result, R"({"successful":true,"cancelled":false,"errors":[],"warnings":["Page_Slow"],"from":"page","name":"page")"))
      << result;

  EXPECT_EQ(Call("unregister").With("name", "PageTask").Static(), "true");
  // A second removal is a valid call that answers "false", as the type is already gone.
  EXPECT_EQ(Call("unregister").With("name", "PageTask").Static(), "false");
}

TEST(TaskScriptTest, CompleteTakesJsonText) {
  if (!test_util::HavePython()) GTEST_SKIP() << "no python3";
  // This task belongs to no workflow and was not started, yet it can be completed.
  TaskStruct* task = Task_Create();
  Task_SetInterface(task, &workflow_test::kManualType);
  // "json" may be text as well as an object; the test above passes the object form.
  EXPECT_EQ(Call("complete").With("json", R"({"successful": false})").On(task), "true");
  EXPECT_TRUE(Task_IsCompleted(task));
  // Lets anything the completion queued run while the test still holds the task.
  workflow_test::Pump();
  Task_Release(&task);
}

TEST(WorkflowSwitchTest, TheEngineKeepsItsOwnSwitches) {
  // Only the whole lower-case name counts. The second list has near misses in both directions,
  // "wfworke" one letter short and "wfworkers" one too long, and others that differ in case alone.
  for (const char* name : {"debuginterop", "maxdays", "wfendpoint", "wfselfupdate", "wfworker"})
    EXPECT_TRUE(workflow::ShouldRemoveSwitch(name)) << name;
  for (const char* name : {"WfWorker", "wfworke", "wf", "", "wfworkers", "debug", "skin", "MAXDAYS"})
    EXPECT_FALSE(workflow::ShouldRemoveSwitch(name)) << name;
}

}  // namespace
