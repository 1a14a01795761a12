/*
 * Expands macros from the youngest of three nested tasks in one workflow and checks which object
 * each key reaches and in whose context the found value is expanded. The fixture gives the tasks
 * overlapping macros, so the resulting text reveals the source. Two callbacks record what happens
 * on the way: log lines go to the fixture's list, and keys offered to the extra resolver go to a
 * global list. Tests that check several expansions clear these records in between, or earlier
 * entries would count for later ones.
 */
#include "workflow/taskmacro.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <sstream>

#include "core/dictionary.h"
#include "core/str.h"
#include "tests/workflow/workflow_test_util.h"

namespace {

using workflow_test::TestWorkflow;
using workflow_test::TestTask;

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new test_util::CentreEnvironment);

// Log callback that formats each line and appends it. The user pointer must be a vector of strings
// that outlives the task's use of the callback.
bool KeepLine(void* user, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string line;
  String_VPrintFormat(format, line, args);
  va_end(args);
  static_cast<std::vector<std::string>*>(user)->push_back(line);
  return true;
}

void SetMacro(TaskStruct* task, const char* key, const char* value) {
  Dictionary_SetStringByKey(Task_GetMacroDictionaryHandle(task), key, value);
}

// Global because KnowsPid is registered with a null user pointer and has nowhere else to record.
std::vector<std::string> g_asked;

// Records the key before deciding, so refused keys are visible to the tests too. Only "pid" is
// answered; for other keys the buffer stays untouched.
bool KnowsPid(TaskStruct*, void*, const char* key, char* buffer, int size) {
  g_asked.emplace_back(key);
  if (std::string_view(key) != "pid") return false;
  String_CopyLength(buffer, "4242", static_cast<size_t>(size));
  return true;
}

// A grandparent "Install", its subtask "parent" and that one's subtask
// "child", all of one workflow, each started and reporting progress.
class TaskMacroTest : public ::testing::Test {
 protected:
  TaskMacroTest()
      : grand_("Install", "{}", &workflow_test::kManualType, workflow_.get()),
        parent_("parent", R"({"url": "{shared}-p"})", &workflow_test::kManualType, workflow_.get(), grand_),
        child_("child", R"({"url": "http://{host}/x", "list": ["a"]})", &workflow_test::kManualType,
               workflow_.get(), parent_) {
    // "shared" differs on all three tasks, so its value tells whose macros were used. "only"
    // exists on the grandparent alone and is found from the child by climbing.
    SetMacro(grand_, "shared", "grand");
    SetMacro(grand_, "only", "grand-only");
    SetMacro(parent_, "shared", "parent");
    SetMacro(child_, "shared", "child");
    SetMacro(child_, "host", "cdn");
    for (TaskStruct* t : {grand_.get(), parent_.get(), child_.get()}) Task_Start(t);
    Workflow_AddMacro(workflow_, "wfonly", "W");
    // The macro belongs to the workflow, so the status text becomes "W-w" only if it is expanded
    // there.
    Workflow_SetStatusString(workflow_, "x", "{wfonly}-w");
    Task_SetProgress(grand_, 0.25);
    Task_SetProgress(parent_, 0.5);
    Task_SetLogCallback(child_, &lines_, KeepLine);
    // Only the child gets a resolver, which lets a test show that a key aimed at the parent does
    // not borrow it.
    Task_SetExpandStringCallback(child_, nullptr, KnowsPid);
    g_asked.clear();
  }
  // Completes the tasks from the child upwards, then pumps while the tasks and lines_ still exist,
  // since the log callback writes to lines_.
  ~TaskMacroTest() override {
    for (TaskStruct* t : {child_.get(), parent_.get(), grand_.get()}) Task_Complete(t, nullptr);
    workflow_test::Pump();
  }

  // Compares only the end of each line, so text logged in front of the message doesn't matter.
  bool Logged(const std::string& key) {
    const std::string line = "Path could not be evaluated to an object (" + key + ")";
    for (const std::string& l : lines_)
      if (l.ends_with(line)) return true;
    return false;
  }

  // The order matters: the workflow is built before the tasks and each parent before its child,
  // because the constructors pass them on. Destruction runs in reverse.
  TestWorkflow workflow_;
  TestTask grand_, parent_, child_;
  std::vector<std::string> lines_;
};

TEST_F(TaskMacroTest, KeysReachTheObjectsAroundTheTask) {
  struct Case {
    const char* text;
    const char* expanded;
    bool logged;  // "Path could not be evaluated to an object" for the key
  } cases[] = {
      {"{this.args.url}", "http://cdn/x", false},
      {"{this.args.Url}", "http://cdn/x", false},
      // A found value is expanded in its owner's context.
      {"{this.parent.args.url}", "parent-p", false},
      {"{this.parent.status.progress}", "0.5", false},
      {"{this.parent.parent.status.progress}", "0.25", false},
      {"{this.parent:install.name}", "Install", false},
      {"{this.parent:INSTALL.status.progress}", "0.25", false},
      {"{this.parent:missing.name}", "{this.parent:missing.name}", true},
      {"{this.name}", "child", false},
      {"{this.parent.name}", "parent", false},
      {"{name}", "{name}", false},
      {"{this.pid}", "4242", false},
      {"{pid}", "{pid}", false},
      {"{shared}", "child", false},
      {"{only}", "grand-only", false},
      {"{this.status.missing}", "{this.status.missing}", false},
      {"{this.args.list}", "{this.args.list}", false},
      // A workflow's value is expanded in the workflow's context.
      {"{workflow.status.x}", "W-w", false},
      {"{this.workflow.status.x}", "W-w", false},
      {"{workflow.status.missing}", "{workflow.status.missing}", false},
  };
  // A key that can't be resolved stays in the text, but a line is logged only when the object
  // itself is missing: "this.parent:missing" logs, "this.status.missing" does not. The parent's
  // url "{shared}-p" becomes "parent-p", not "child-p", as the parent owns it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    lines_.clear();
    g_asked.clear();
    EXPECT_EQ(Task_ExpandString(child_, c.text), c.expanded);
    // Cuts off both braces, hence the length minus 2: "{name}" gives "name".
    const std::string key(c.text + 1, std::strlen(c.text) - 2);
    EXPECT_EQ(Logged(key), c.logged);
  }
}

// Arguments that name themselves or each other: the whole expansion stops
// at the macro engine's limits, with its log line, and the text stays.
TEST_F(TaskMacroTest, ArgumentsThatReferToThemselvesStopAtTheLimits) {
  // "x" expands to itself, while "a" leads to "b" and back to "a", so neither ever reaches plain
  // text.
  TestTask looping("looping", R"({"x": "{this.args.x}", "a": "{this.args.b}", "b": "{this.args.a}"})",
                   &workflow_test::kManualType, workflow_.get());
  // The second text has brackets around the macro to show that the surrounding characters come
  // back unchanged as well.
  for (const char* text : {"{this.args.x}", "[{this.args.a}]"}) {
    SCOPED_TRACE(text);
    std::string result;
    const std::string log = test_util::CaptureLog([&] { result = Task_ExpandString(looping, text); });
    EXPECT_EQ(result, text);
    EXPECT_NE(log.find("String expansion failed, expansion budget exceeded"), std::string::npos) << log.substr(0, 500);
  }
  Task_Complete(looping, nullptr);
}

TEST_F(TaskMacroTest, TheExtraResolverIsAskedOnlyAfterATask) {
  EXPECT_EQ(Task_ExpandString(child_, "{this.pid}"), "4242");
  // The resolver gets the key without its "this." prefix.
  EXPECT_EQ(g_asked, std::vector<std::string>{"pid"});
  g_asked.clear();
  EXPECT_EQ(Task_ExpandString(child_, "{pid}"), "{pid}");
  EXPECT_TRUE(g_asked.empty());
  // The parent has no resolver of its own.
  EXPECT_EQ(Task_ExpandString(child_, "{this.parent.pid}"), "{this.parent.pid}");
  // Starts non-null, so the null checked below must have been written by the getter.
  void* user = &lines_;
  TaskExpandStringCallback function = nullptr;
  EXPECT_TRUE(Task_GetExpandStringCallback(child_, &user, &function));
  EXPECT_EQ(function, KnowsPid);
  EXPECT_EQ(user, nullptr);
  EXPECT_FALSE(Task_GetExpandStringCallback(parent_, &user, &function));
}

// With nothing after the object, Task_ExpandKey returns false and writes nothing. The engine then
// handles "{this}" itself, repeating the text before it: "ab{this}" gives "abab".
TEST_F(TaskMacroTest, ThisAloneIsNotTheTasks) {
  std::ostringstream out;
  EXPECT_FALSE(Task_ExpandKey(child_, "this", "", out));
  EXPECT_FALSE(Task_ExpandKey(child_, "this.parent", "", out));
  EXPECT_EQ(out.str(), "");
  // The macro engine answers the bare key itself.
  EXPECT_EQ(Task_ExpandString(child_, "ab{this}"), "abab");
  // The object and the remainder arrive as separate arguments, corresponding to
  // "{this.parent:install.name}" split at the colon.
  EXPECT_TRUE(Task_ExpandKey(child_, "this.parent", "install.name", out));
  EXPECT_EQ(out.str(), "Install");
}

TEST_F(TaskMacroTest, PathsEvaluateToObjects) {
  struct Case {
    const char* path;
    int kind;
    void* object;
  } cases[] = {
      {"this", workflow::path_kind::kTask, child_.get()},
      {"this.parent", workflow::path_kind::kTask, parent_.get()},
      {"{this.parent:install}", workflow::path_kind::kTask, grand_.get()},
      {"this.parent:nobody", workflow::path_kind::kTask, nullptr},
      {"this.args", workflow::path_kind::kDictionary, Task_GetDictionaryHandle(child_)},
      {"this.parent.status", workflow::path_kind::kDictionary, Task_GetStatusDictionaryHandle(parent_)},
      {"workflow", workflow::path_kind::kWorkflow, workflow_.get()},
      {"this.workflow", workflow::path_kind::kWorkflow, workflow_.get()},
      {"url", workflow::path_kind::kNone, nullptr},
      {"parent.x", workflow::path_kind::kNone, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Both outputs start with values no case expects, so a call that leaves one unwritten fails
    // the comparison.
    int kind = -1;
    void* object = &kind;
    // The call returns true even when nothing is found, so callers must look at the outputs. An
    // unknown ancestor gives kTask with a null object, and a path that names no object gives
    // kNone. Braces around the path are optional.
    EXPECT_TRUE(Task_EvaluatePathToObject(child_, c.path, &kind, &object));
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(object, c.object);
  }
}

TEST_F(TaskMacroTest, ExpandsEveryStringOfADictionary) {
  void* d = workflow_test::FromJSON(R"({"a": "{this.name}", "n": 1, "inner": {"b": "{shared}"}, "l": ["{host}"]})");
  // Expansion happens in place and reaches nested dictionaries and lists, while the number keeps
  // its type.
  EXPECT_TRUE(Task_ExpandDictionary(child_, d));
  EXPECT_EQ(workflow_test::ToJSON(d), R"({"a":"child","n":1,"inner":{"b":"child"},"l":["cdn"]})");
  Dictionary_Release(&d);
}

// The direct parent is called "install", yet the lookup by name fails and logs because the tasks
// have no workflow. Plain "this.parent" still works, as it follows the parent link without a name.
TEST(TaskMacroAloneTest, ATaskWithoutAWorkflowFindsNoAncestorByName) {
  TestTask parent("install", "{}");
  TestTask child("child", "{}", &workflow_test::kManualType, nullptr, parent);
  std::vector<std::string> lines;
  Task_SetLogCallback(child, &lines, KeepLine);
  EXPECT_EQ(Task_ExpandString(child, "{this.parent:install.name}"), "{this.parent:install.name}");
  // Exactly one line is expected, so the failed lookup must not be reported twice.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("Path could not be evaluated to an object (this.parent:install.name)"));
  EXPECT_EQ(Task_ExpandString(child, "{this.parent.name}"), "install");
}

}  // namespace
