// The workflow object: documents, creating and binding tasks, its own task
// types, the task tree, scheduling passes, status and errors, macros, and
// the handle's life.

#include "workflow/workflow.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/class.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/log.h"
#include "core/notification.h"
#include "tests/workflow/workflow_test_util.h"
#include "workflow/subaction.h"
#include "workflow/task.h"
#include "workflow/taskargs.h"
#include "workflow/taskmacro.h"
#include "workflow/tasktype.h"
#include "workflow/workflowapp.h"

namespace {

using workflow_test::FakeClock;
using workflow_test::FromJSON;
using workflow_test::Notifications;
using workflow_test::PumpUntil;
using workflow_test::TestWorkflow;
using workflow_test::ToJSON;

// Drives one workflow object through its C-style functions and checks what comes back in four
// ways: return values, definitions and results as JSON text, kept log lines, and recorded
// notifications. Tests load a small JSON or YAML document, create or queue its tasks, then pump
// the main loop by hand, because queued items and queued notifications move on only during such a
// pass. Time comes from a fake clock where a test depends on it. The centre, the debug flags and
// the log are shared by the whole process, so tests drain or restore what they touch.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new test_util::CentreEnvironment);

std::string Definitions(Workflow* w) { return ToJSON(Workflow_GetDictionaryHandle(w)); }

// Reads the count straight from the header at the start of the handle, so a test can see who holds
// a reference without changing it by taking one.
int RefCount(Workflow* w) { return reinterpret_cast<ClassStruct*>(w)->ref_count; }

// The workflow keeps the task it creates, so callers here use the pointer without releasing it. A
// failed creation is reported but does not stop the test, and the result is then nullptr.
TaskStruct* Create(Workflow* w, const char* name, TaskStruct* parent = nullptr) {
  TaskStruct* task = nullptr;
  EXPECT_TRUE(Workflow_CreateTask(w, name, nullptr, parent, &task)) << name;
  return task;
}

TEST(WorkflowDocumentTest, BuffersChooseTheirReaderByTheFirstCharacter) {
  TestWorkflow w;
  // Blanks, then a brace: JSON, which refuses YAML's unquoted keys.
  const std::string yamlFlow = " \n\t{a: {type: Log}}";
  EXPECT_FALSE(Workflow_LoadBuffer(w, yamlFlow.data(), static_cast<int>(yamlFlow.size()), false));
  const std::string json = "  \n {\"a\": {\"type\": \"Log\"}}";
  ASSERT_TRUE(Workflow_LoadBuffer(w, json.data(), static_cast<int>(json.size()), false));
  EXPECT_EQ(Definitions(w), R"({"a":{"type":"Log"}})");
  // A letter first: YAML; without append the definitions are replaced.
  const std::string yaml = "b:\n  type: End\n";
  ASSERT_TRUE(Workflow_LoadBuffer(w, yaml.data(), static_cast<int>(yaml.size()), false));
  EXPECT_EQ(Definitions(w), R"({"b":{"type":"End"}})");
  const std::string more = "c: {type: Sleep}";
  ASSERT_TRUE(Workflow_LoadBuffer(w, more.data(), static_cast<int>(more.size()), true));
  // With append set, "b" from the earlier load stays and "c" joins it after; the same call without
  // append would have left "c" alone.
  EXPECT_EQ(Definitions(w), R"({"b":{"type":"End"},"c":{"type":"Sleep"}})");
  // A failed parse changes nothing.
  const std::string broken = "{\"d\": ";
  // The text ends after the colon, so the parse fails. Append is off here, which shows that the
  // old definitions are dropped only once the new text has parsed.
  EXPECT_FALSE(Workflow_LoadBuffer(w, broken.data(), static_cast<int>(broken.size()), false));
  EXPECT_EQ(Definitions(w), R"({"b":{"type":"End"},"c":{"type":"Sleep"}})");
}

TEST(WorkflowDocumentTest, FilesChooseTheirReaderByExtensionAndMerge) {
  test_util::TempDir dir("kl_wf");
  TestWorkflow w;
  struct Case {
    const char* name;
    const char* text;
    bool loads;
  } cases[] = {
      {"one.JSON", R"({"one": {"type": "Log"}})", true},
      {"yaml.Json", "two: {type: Log}", false},  // JSON refuses it
      {"two.yml", "two:\n  type: Log\n", true},
      {"three.yaml", "three: {type: End}", true},
      {"four", "four:\n  type: End\n", true},
  };
  // "yaml.Json" carries the case rule: its text would be fine as YAML, so its refusal shows that a
  // mixed-case extension still picks the JSON reader. "four" has no extension and is read as YAML.
  // The refused file adds nothing, so four of the five definitions remain.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Path(c.name);
    test_util::WriteFile(path, c.text);
    EXPECT_EQ(Workflow_LoadFile(w, path.c_str()), c.loads);
  }
  // Files merge: the definitions of every loaded file are there.
  EXPECT_EQ(Definitions(w),
            R"({"one":{"type":"Log"},"two":{"type":"Log"},"three":{"type":"End"},"four":{"type":"End"}})");
  // Both macros follow the file loaded last, here "four" and not the first one. The directory
  // macro ends with a slash, so a file name can be put right after it.
  EXPECT_EQ(Workflow_ExpandString(w, "{workflowPath}"), dir.Path("four"));
  EXPECT_EQ(Workflow_ExpandString(w, "{workflowDirectory}"), dir.path() + "/");
  EXPECT_FALSE(Workflow_LoadFile(w, dir.Path("absent.yaml").c_str()));

  // A dictionary is merged as it is, without stepping into its root.
  void* d = FromJSON(R"({"five": {"type": "Log"}})");
  // Append is off, so the four definitions from the files give way to "five" alone, although the
  // file loads before it added to each other.
  EXPECT_TRUE(Workflow_LoadDictionary(w, d, false));
  EXPECT_EQ(Definitions(w), R"({"five":{"type":"Log"}})");
  Dictionary_Release(&d);
}

TEST(WorkflowTaskTest, CreatingATaskBindsItOrSaysWhyNot) {
  TestWorkflow w(R"({
  "typed": {"type": "Log", "message": "m", "option": "definition"},
  "untyped": {"message": "m"},
  "unknown": {"type": "NoSuchType"},
  "own": {"type": "OwnType"},
  "x": {"type": "Log"}
})");
  TaskStruct* task = nullptr;
  EXPECT_FALSE(Workflow_CreateTask(w, "absent", nullptr, nullptr, &task));
  EXPECT_TRUE(w.Logged("Cannot find task absent"));
  EXPECT_FALSE(Workflow_CreateTask(w, "untyped", nullptr, nullptr, &task));
  EXPECT_TRUE(w.Logged("Task has no type property (untyped)"));
  EXPECT_FALSE(Workflow_CreateTask(w, "unknown", nullptr, nullptr, &task));
  EXPECT_TRUE(w.Logged("Cannot find task handler for task type (NoSuchType)"));
  EXPECT_FALSE(Workflow_CreateTask(w, "own", nullptr, nullptr, &task));
  EXPECT_EQ(task, nullptr);
  // "untyped" has a definition but its creation failed, and a failed creation must leave no
  // half-made task in the workflow's list.
  EXPECT_FALSE(Workflow_FindTaskByName(w, "untyped", &task));

  // A type of the workflow's own list is found first; the application's list
  // holds the built-in types.
  const ITask own{"OwnType", nullptr, nullptr, nullptr};
  EXPECT_TRUE(Workflow_RegisterTaskHandler(w, &own));
  const ITask* found = nullptr;
  EXPECT_TRUE(Workflow_FindTaskHandler(w, "owntype", &found));
  // The null Create shows that the record found is the one registered above. The lookup was for
  // "owntype", so type names match without regard to case.
  EXPECT_EQ(found->Create, nullptr);
  // This lookup covers the workflow's own list and stops there. Creating a "Log" task still works
  // below, because creation goes on to the application's list when the own list has no match.
  EXPECT_FALSE(Workflow_FindTaskHandler(w, "Log", &found));
  TaskStruct* ownTask = Create(w, "own");
  EXPECT_STREQ(Task_GetType(ownTask), "OwnType");

  void* extra = FromJSON(R"({"option": "extra"})");
  void* macros = FromJSON(R"({"m": "macro"})");
  // The extra dictionary is laid over the definition, so "option" reads "extra" although the
  // document says "definition". The macros belong to this task and expand "{m}". Both dictionaries
  // are released right after the call and the task still reads their values, so the caller keeps
  // ownership of what it passed.
  ASSERT_TRUE(Workflow_CreateTaskWithMacros(w, "typed", extra, macros, ownTask, &task));
  Dictionary_Release(&extra);
  Dictionary_Release(&macros);
  EXPECT_STREQ(Task_GetType(task), "Log");
  EXPECT_EQ(Task_GetStringArgument(task, "option"), "extra");
  EXPECT_EQ(Task_ExpandString(task, "{m}"), "macro");
  EXPECT_EQ(Task_GetWorkflowHandle(task), w.get());
  EXPECT_EQ(Task_GetParentTaskHandle(task), ownTask);
  EXPECT_TRUE(w.Logged(std::string("Created - typed - ") + Class_ConvertToInstanceId(task)));
  // Task lines go to the workflow's log.
  Task_Log(task, "from the task");
  EXPECT_TRUE(w.Logged("from the task"));
  // The name is expanded with the workflow's macros first.
  EXPECT_NE(Create(w, "{lower:X}"), nullptr);
  TaskStruct* macroNamed = nullptr;
  EXPECT_FALSE(Workflow_CreateTask(w, "{upper:x}", nullptr, nullptr, &macroNamed));
}

TEST(WorkflowTaskTest, TheTreeOfTasks) {
  TestWorkflow w(R"({"a": {"type": "Log"}, "b": {"type": "Log"}, "c": {"type": "Log"}, "d": {"type": "Log"},
                     "Unload": {"type": "Log"}})");
  // Builds two trees and a single task: a > b > c, then d alone, then Unload > e. The last one is
  // made from definition "a" too, so two tasks share that name and searches by name have to
  // choose.
  TaskStruct* a = Create(w, "a");
  TaskStruct* b = Create(w, "b", a);
  TaskStruct* c = Create(w, "c", b);
  TaskStruct* d = Create(w, "d");
  TaskStruct* unload = Create(w, "Unload");
  TaskStruct* e = Create(w, "a", unload);
  TaskStruct* found = nullptr;
  EXPECT_TRUE(Workflow_FindTaskByName(w, "B", &found));
  EXPECT_EQ(found, b);
  EXPECT_TRUE(Workflow_FindTaskByName(w, "a", &found));
  EXPECT_EQ(found, a);  // the first of that name
  std::string id = Class_ConvertToInstanceId(c);
  // Upper-casing the id before the lookup shows that instance ids match without regard to case.
  for (char& ch : id) ch = core::AsciiUpper(ch);
  EXPECT_TRUE(Workflow_FindTaskByInstanceId(w, id.c_str(), &found));
  EXPECT_EQ(found, c);
  EXPECT_EQ(Workflow_GetParentTaskHandle(w, c), b);
  EXPECT_EQ(Workflow_GetParentTaskHandle(w, a), nullptr);
  EXPECT_EQ(Workflow_GetRootTaskHandle(w, c), a);
  EXPECT_EQ(Workflow_GetRootTaskHandle(w, d), d);
  // The search by name begins at the parent, not at the task itself: from c, "A" finds a two
  // levels up, while "c" finds nothing. Case is ignored, but the whole name must match, so "unloa"
  // does not find "Unload".
  EXPECT_EQ(Workflow_GetParentTaskHandleByName(w, c, "A"), a);
  EXPECT_EQ(Workflow_GetParentTaskHandleByName(w, c, "c"), nullptr);
  EXPECT_EQ(Workflow_GetParentTaskHandleByName(w, e, "unload"), unload);
  EXPECT_EQ(Workflow_GetParentTaskHandleByName(w, e, "unloa"), nullptr);
  EXPECT_TRUE(Workflow_IsTaskRunning(w, "A"));
  // Completing a task ends its running state but leaves it in the list, which is why "a" can still
  // be found by name further down.
  Task_Complete(a, nullptr);
  EXPECT_FALSE(Workflow_IsTaskRunning(w, "a"));
  EXPECT_FALSE(Workflow_IsTaskRunning(w, "nothing"));

  // Clearing a task takes its descendants, not earlier or unrelated entries.
  Workflow_ClearTasksByHandle(w, b);
  EXPECT_TRUE(Workflow_FindTaskByName(w, "a", &found));
  EXPECT_FALSE(Workflow_FindTaskByName(w, "b", &found));
  EXPECT_FALSE(Workflow_FindTaskByName(w, "c", &found));
  EXPECT_TRUE(Workflow_FindTaskByName(w, "d", &found));
  EXPECT_EQ(Workflow_GetRootTaskHandle(w, e), unload);
  Workflow_ClearTasks(w);
  EXPECT_FALSE(Workflow_FindTaskByName(w, "a", &found));
  // While listed, d was its own root. Once the list is cleared it has no root at all, so callers
  // must expect nullptr here.
  EXPECT_EQ(Workflow_GetRootTaskHandle(w, d), nullptr);
  // Task tracking belongs to the workflow application: it knows no task
  // "x", and a workflow lies within itself.
  EXPECT_FALSE(Workflow_HasTask(w, "x"));
  EXPECT_FALSE(Workflow_HasRemoteTask(w, "x"));
  EXPECT_TRUE(Workflow_HasRemoteWorkflow(w, w.id()));
  // Delivers what these tasks have queued while the workflow still exists, so that it does not
  // turn up in a later test's recorder.
  workflow_test::Pump();
}

TEST(WorkflowTaskTest, RemovingATypeRemovesTheTasksBoundToIt) {
  TestWorkflow w(R"({"mine": {"type": "Mine"}, "child": {"type": "Log"}, "log": {"type": "Log"}})");
  // Static because the handler functions below are lambdas turned into plain function pointers,
  // which cannot capture a local. It is set to zero by hand, since a static keeps its value when
  // the test is repeated in one process.
  static int released;
  released = 0;
  // The first function makes the instance for a task and the last one releases it. Any non-null
  // address serves as the instance here, so that of the counter is used.
  const ITask mine{"Mine", [](TaskStruct*) -> void* { return &released; }, nullptr,
                   [](void** instance) {
                     ++released;
                     *instance = nullptr;
                   }};
  Workflow_RegisterTaskHandler(w, &mine);
  TaskStruct* task = Create(w, "mine");
  Create(w, "child", task);
  Create(w, "log");
  // Another record of the name is not the registered one.
  const ITask other{"Mine", nullptr, nullptr, nullptr};
  EXPECT_FALSE(Workflow_UnregisterTaskHandler(w, &other));
  EXPECT_TRUE(Workflow_UnregisterTaskHandler(w, &mine));
  // Unregistering released the instance of the one task bound to the type, exactly once and before
  // the call returned; no pump is needed.
  EXPECT_EQ(released, 1);
  TaskStruct* found = nullptr;
  EXPECT_FALSE(Workflow_FindTaskByName(w, "mine", &found));
  // Only tasks of the removed type go. Their children stay in the list and lose the parent link,
  // so a later walk up the tree does not meet a released task.
  ASSERT_TRUE(Workflow_FindTaskByName(w, "child", &found));
  EXPECT_EQ(Workflow_GetParentTaskHandle(w, found), nullptr);
  EXPECT_TRUE(Workflow_FindTaskByName(w, "log", &found));
  // The built-in types can be registered into the workflow itself.
  EXPECT_TRUE(Workflow_RegisterDefaultTasks(w));
  const ITask* record = nullptr;
  EXPECT_TRUE(Workflow_FindTaskHandler(w, "Queue", &record));
  EXPECT_TRUE(Workflow_UnregisterDefaultTasks(w));
  EXPECT_FALSE(Workflow_FindTaskHandler(w, "Queue", &record));
}

TEST(WorkflowTaskTest, FirstCreatableTask) {
  TestWorkflow w(R"({"update": {"type": "Log"}, "repair": {"type": "Log"}})");
  // Names are trimmed and tried from left to right: "state" has no definition and is skipped,
  // "update" has one and wins, and "repair" is not reached. In the next list "Update" fails on its
  // case and "none" is absent, so the result is empty.
  EXPECT_EQ(Workflow_GetFirstCreatableTask(w, " state , update,repair"), "update");
  EXPECT_EQ(Workflow_GetFirstCreatableTask(w, "Update,none"), "");
  EXPECT_EQ(Workflow_GetFirstCreatableTask(w, ""), "");
  EXPECT_TRUE(Workflow_CanCreateTask(w, "repair"));
  EXPECT_FALSE(Workflow_CanCreateTask(w, "Repair"));
}

TEST(WorkflowScheduleTest, PassesStartOneItemAQuarterSecondApart) {
  // A step of 0 keeps idle passes from moving the clock, so the schedule depends on the Advance
  // calls alone. Starting at 1000, "a" starts at once, 1000.2 is too early for "b", and 1000.25
  // lets it start.
  FakeClock clock(0);
  TestWorkflow w(R"({"a": {"type": "Log", "message": "a"}, "b": {"type": "Log", "message": "b"}})");
  Notifications seen({"Workflow", "WorkflowEvent"});
  Workflow_RunTask(w, "a", nullptr, nullptr, nullptr);
  Workflow_RunTask(w, "b", nullptr, nullptr, nullptr);
  EXPECT_TRUE(Workflow_IsActivated(w));
  EXPECT_TRUE(Workflow_IsTaskQueued(w, "a"));
  // The queue is searched by exact name, unlike Workflow_IsTaskRunning, which ignores case.
  EXPECT_FALSE(Workflow_IsTaskQueued(w, "A"));
  workflow_test::Pump();
  EXPECT_EQ(seen.Count("WorkflowEvent", "Start"), 1u);
  FakeClock::Advance(0.2);
  workflow_test::Pump();
  EXPECT_EQ(seen.Count("WorkflowEvent", "Start"), 1u);
  FakeClock::Advance(0.05);
  workflow_test::Pump();
  EXPECT_EQ(seen.Count("WorkflowEvent", "Start"), 2u);
  ASSERT_TRUE(PumpUntil([&] { return seen.Count("WorkflowEvent", "Complete") == 2; }));
  EXPECT_EQ(seen.Infos("WorkflowEvent", "Start")[0], std::string(R"({"name":"a","workflow":")") + w.id() + "\"}");
  EXPECT_EQ(seen.Infos("WorkflowEvent", "Complete")[0],
            std::string(R"({"successful":true,"cancelled":false,"errors":[],"warnings":[],"name":"a","workflow":")") +
                w.id() + R"(","exists":true,"global":false})");
  // Two items make one activation: the workflow stays active from the first queued item until the
  // last one has completed, and only then sends "Deactivate".
  EXPECT_EQ(seen.Count("Workflow", "Activate"), 1u);
  EXPECT_EQ(seen.Count("Workflow", "Deactivate"), 1u);
  EXPECT_FALSE(Workflow_IsActivated(w));
  EXPECT_TRUE(w.Logged("Event a started"));
  EXPECT_TRUE(w.Logged("Event a completed in 0s (true)"));
}

TEST(WorkflowScheduleTest, ACompletionMayEndTheWorkflow) {
  FakeClock clock;
  Workflow* workflow = Workflow_Create();
  Workflow_SetLogCallback(workflow, nullptr, nullptr);
  const char* document = R"({"a": {"type": "Sleep", "seconds": 1}})";
  Workflow_LoadBuffer(workflow, document, static_cast<int>(std::strlen(document)), false);
  // Sets the flag that the completion result reports as "global":true at the end of the test.
  Workflow_SetGlobal(workflow, true);
  struct Seen {
    std::string result;
    int calls = 0;
  } seen;
  // The function gets its state through the user pointer, since a plain function pointer cannot
  // capture. "seen" must therefore outlive the item, which is why the test waits for the call
  // before it returns.
  Workflow_QueueTask(workflow, "a", nullptr, &seen, [](Workflow*, void* user, void* result) {
    auto* s = static_cast<Seen*>(user);
    ++s->calls;
    s->result = ToJSON(result);
    return true;
  });
  // Taken as text now, because the handle must not be used after the release below. Looking the id
  // up later tells whether the object is gone.
  const std::string id = Class_ConvertToInstanceId(workflow);
  // One reference is the test's own and the second is taken when the item starts. Releasing before
  // that point would drop the last reference while the item was still waiting in the queue.
  ASSERT_TRUE(PumpUntil([&] { return RefCount(workflow) == 2; }));
  // The started item holds the workflow; the last reference goes with it.
  Workflow_Release(&workflow);
  // The clock moves by its default step of 0.25 on each idle pass, so the one-second sleep takes
  // about four of them and hardly any real time.
  ASSERT_TRUE(PumpUntil([&] { return seen.calls == 1; }));
  workflow_test::Pump();
  EXPECT_EQ(Class_ConvertFromInstanceId(id.c_str()), nullptr);
  EXPECT_NE(seen.result.find(R"("exists":true,"global":true)"), std::string::npos) << seen.result;
}

// A task's lines go through its workflow's debug identity: skipped while the
// log has no output, written to the file once it has.
TEST(WorkflowLogTest, TaskLinesReachTheLogFileThroughTheWorkflow) {
  // Must be a writable array, because mkdtemp replaces the X characters in place with the name it
  // made.
  char folder[] = "/tmp/workflow_log_test.XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/lines.log";
  // Made without TestWorkflow, whose log callback would collect the lines in memory instead of
  // letting them go on to the log.
  Workflow* workflow = Workflow_Create();
  const char* document = R"({"a": {"type": "Log", "message": "m"}})";
  Workflow_LoadBuffer(workflow, document, static_cast<int>(std::strlen(document)), false);
  TaskStruct* task = nullptr;
  ASSERT_TRUE(Workflow_CreateTask(workflow, "a", nullptr, nullptr, &task));
  // The flags are shared by the whole process, so they are saved here and put back before the
  // checks.
  const uint32_t flags = Debug_Flags();
  Debug_SetFlags(0);
  core::Log().Init("prog", path.c_str(), 3);
  Task_Log(task, "dropped %d", 1);
  Debug_SetFlags(0x2);
  core::Log().Init("prog", path.c_str(), 3);
  Task_Log(task, "kept %d", 2);
  Debug_SetFlags(0);
  core::Log().Init("prog", "", 3);
  Debug_SetFlags(flags);
  // The workflow holds the task it made.
  Workflow_Release(&workflow);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str().find("dropped"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("kept 2"), std::string::npos) << text.str();
  std::filesystem::remove_all(folder);
}

TEST(WorkflowStatusTest, StatusErrorsAndCompletion) {
  TestWorkflow w;
  Notifications seen({"Workflow"});
  Workflow_SetStatus(w, "working");
  Workflow_SetStatusNumber(w, "progress", 0.5);
  void* more = FromJSON(R"({"files": ["a"], "progress": 0.75})");
  // Merges into the status: "progress" goes from 0.5 to 0.75 in its place, "files" is added, and
  // "status" is left as it was.
  Workflow_SetStatusWithDictionary(w, more);
  Dictionary_Release(&more);
  Workflow_AddMacro(w, "code", "E1");
  // Expanded before it is stored, so this becomes "Game_E1". The next call adds the same text: the
  // list does not grow, yet a notification is still sent, which gives three notifications for two
  // errors.
  Workflow_AddError(w, "Game_{code}");
  Workflow_AddError(w, "Game_E1");
  Workflow_AddError(w, "Other");
  EXPECT_EQ(ToJSON(Workflow_GetStatusDictionaryHandle(w)),
            R"({"status":"working","progress":0.75,"files":["a"],"errors":["Game_E1","Other"]})");
  EXPECT_EQ(seen.Infos("Workflow", "Error"),
            (std::vector<std::string>{R"({"errors":["Game_E1"],"message":"Game_E1"})",
                                      R"({"errors":["Game_E1"],"message":"Game_E1"})",
                                      R"({"errors":["Game_E1","Other"],"message":"Other"})"}));
  EXPECT_TRUE(w.Logged("Error - Game_E1"));
  seen.Clear();
  Workflow_ClearErrors(w);
  EXPECT_EQ(ToJSON(Workflow_GetStatusDictionaryHandle(w)), R"({"status":"working","progress":0.75,"files":["a"]})");
  EXPECT_EQ(seen.Infos("Workflow", "Error"), std::vector<std::string>{"null"});

  void* info = FromJSON(R"({"state": "done"})");
  Workflow_Complete(w, info);
  Dictionary_Release(&info);
  // Completion is queued and arrives with the next pass, whereas the error notifications above
  // were recorded without any pump. The info was already released by then, and "state" still
  // arrives.
  EXPECT_TRUE(seen.Infos("Workflow", "Complete").empty());
  workflow_test::Pump();
  EXPECT_EQ(seen.Infos("Workflow", "Complete"), std::vector<std::string>{R"({"state":"done","canRemote":false})"});
  EXPECT_TRUE(w.Logged("Complete"));
  // Sends its notification before it returns, so a listener can add its task types during the call
  // and they are there for the next task.
  EXPECT_TRUE(Workflow_RegisterCustomTasks(w, nullptr));
  EXPECT_TRUE(Workflow_UnregisterCustomTasks(w));
  EXPECT_EQ(seen.Infos("Workflow", "RegisterTaskHandlers"), std::vector<std::string>{R"({"canRemote":false})"});
  EXPECT_EQ(seen.Infos("Workflow", "UnregisterTaskHandlers"), std::vector<std::string>{R"({"canRemote":false})"});
}

// Notes each key it is asked for and answers just one. Returning false means the key is unknown,
// and the macro then stays in the text as written.
struct Resolver {
  std::vector<std::string> asked;
  static bool Resolve(void* user, const char* key, const char*, char* buffer, int size) {
    static_cast<Resolver*>(user)->asked.emplace_back(key);
    if (std::string_view(key) != "fromResolver") return false;
    String_CopyLength(buffer, "R", static_cast<size_t>(size));
    return true;
  }
};

TEST(WorkflowMacroTest, OwnMacrosFirstThenTheResolver) {
  TestWorkflow w;
  Resolver resolver;
  void* user = nullptr;
  WorkflowExpandStringFunction function = nullptr;
  EXPECT_TRUE(Workflow_GetExpandStringCallback(w, &user, &function));
  EXPECT_NE(function, nullptr);  // the application's resolver
  Workflow_SetExpandStringCallback(w, &resolver, Resolver::Resolve);
  Workflow_AddMacro(w, "InstallDir", "/games/x/");
  // "installdir" matches the workflow's own "InstallDir" whatever the case, so the resolver is not
  // asked for it. It is asked for the other two, answers "R" to the first and refuses the second,
  // which keeps its braces.
  EXPECT_EQ(Workflow_ExpandString(w, "{installdir}bin {fromResolver} {unknown}"), "/games/x/bin R {unknown}");
  EXPECT_EQ(resolver.asked, (std::vector<std::string>{"fromResolver", "unknown"}));
  std::ostringstream out;
  EXPECT_TRUE(Workflow_ExpandKey(w, "INSTALLDIR", "", out));
  EXPECT_EQ(out.str(), "/games/x/");

  // Only string values become macros. An object with just a number fails; with a string beside the
  // number it succeeds, but "n" is still not a macro, so "{lang}{n}" gives "en{n}".
  EXPECT_FALSE(Workflow_AddMacroJSON(w, R"({"n": 5})"));
  EXPECT_FALSE(Workflow_AddMacroJSON(w, "{broken"));
  EXPECT_TRUE(Workflow_AddMacroJSON(w, R"({"n": 6, "lang": "en", "list": ["x"]})"));
  EXPECT_EQ(Workflow_ExpandString(w, "{lang}{n}"), "en{n}");

  // The buffer is both input and output, so its size must fit the result with its terminator:
  // "/games/x/" needs 10 of these 16 bytes.
  char buffer[16] = "{installdir}";
  EXPECT_TRUE(Workflow_ExpandBuffer(w, buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "/games/x/");
  char small[8] = "{lang}";
  EXPECT_TRUE(Workflow_ExpandBuffer(w, small, sizeof(small)));
  EXPECT_STREQ(small, "en");
  // The text fills the 10 bytes exactly, terminator included. Expanded it is "en" plus "long
  // text", 11 characters and a terminator, which does not fit, so the call fails.
  char tooSmall[10] = "{lang}{l}";
  Workflow_AddMacro(w, "l", "long text");
  EXPECT_FALSE(Workflow_ExpandBuffer(w, tooSmall, sizeof(tooSmall)));
}

TEST(WorkflowHandleTest, ReferencesNotificationsAndReset) {
  TestWorkflow w(R"({"load": {"type": "Log"}})");
  EXPECT_TRUE(Workflow_ValidHandle(w.get()));
  EXPECT_FALSE(Workflow_ValidHandle(nullptr));
  EXPECT_FALSE(Workflow_IsGlobal(w));
  EXPECT_EQ(RefCount(w), 1);
  // References from the interop side name the object by id, and the count is checked after a pass
  // for both adding and releasing.
  NotificationCenter_AddRefInteropReference(w.id());
  workflow_test::Pump();
  EXPECT_EQ(RefCount(w), 2);
  NotificationCenter_ReleaseInteropReference(w.id());
  workflow_test::Pump();
  EXPECT_EQ(RefCount(w), 1);

  // "Retry" cancels and tells the owner task.
  TaskStruct* owner = Task_Create();
  Workflow_SetTaskHandle(w, owner);
  workflow_test::TaskEvents events(false);
  NotificationCenter_Fire("Workflow", "Retry", w.id(), nullptr);
  workflow_test::Pump();
  EXPECT_EQ(events.Of(Class_ConvertToInstanceId(owner)), std::vector<std::string>{"Retry"});
  Task_Release(&owner);
  Workflow_SetTaskHandle(w, nullptr);

  // With no tasks, cancelling succeeds quietly.
  w.lines.clear();
  EXPECT_TRUE(Workflow_CancelTasks(w));
  EXPECT_TRUE(w.lines.empty());

  // Fills each kind of state once, namely a task, a macro, a queued item and an own task type, so
  // that the checks after the reset can show that all of them are gone along with the definitions.
  Create(w, "load");
  Workflow_AddMacro(w, "k", "v");
  Workflow_QueueTask(w, "load", nullptr, nullptr, nullptr);
  const ITask own{"Own", nullptr, nullptr, nullptr};
  Workflow_RegisterTaskHandler(w, &own);
  EXPECT_TRUE(Workflow_Reset(w));
  EXPECT_EQ(Definitions(w), "{}");
  EXPECT_EQ(ToJSON(Workflow_GetMacroDictionaryHandle(w)), "{}");
  TaskStruct* found = nullptr;
  EXPECT_FALSE(Workflow_FindTaskByName(w, "load", &found));
  EXPECT_FALSE(Workflow_IsTaskQueued(w, "load"));
  const ITask* record = nullptr;
  EXPECT_FALSE(Workflow_FindTaskHandler(w, "Own", &record));
  workflow_test::Pump();
}

TEST(WorkflowHandleTest, PluginTableSlots) {
  // Plug-ins reach these functions by position, so the order is a binary contract: a function put
  // in the middle would make existing plug-ins call the wrong one. If the table grows without a
  // new line here, the missing entry is null and the comparison fails.
  const void* expected[kWorkflowVtblSlots] = {
      reinterpret_cast<const void*>(Workflow_FindTaskByInstanceId),
      reinterpret_cast<const void*>(Workflow_FindTaskByName),
      reinterpret_cast<const void*>(Workflow_GetParentTaskHandle),
      reinterpret_cast<const void*>(Workflow_FindTaskHandler),
      reinterpret_cast<const void*>(Workflow_RegisterTaskHandler),
      reinterpret_cast<const void*>(Workflow_UnregisterTaskHandler),
      reinterpret_cast<const void*>(Workflow_CanCreateTask),
      reinterpret_cast<const void*>(Workflow_CreateTask),
      reinterpret_cast<const void*>(Workflow_RunTask),
      reinterpret_cast<const void*>(Workflow_QueueTask),
      reinterpret_cast<const void*>(Workflow_CancelTasks),
      reinterpret_cast<const void*>(Workflow_ClearTasks),
      reinterpret_cast<const void*>(Workflow_IsTaskRunning),
      reinterpret_cast<const void*>(Workflow_IsTaskQueued),
      reinterpret_cast<const void*>(Workflow_IsActivated),
      reinterpret_cast<const void*>(Workflow_Complete),
      reinterpret_cast<const void*>(Workflow_Reset),
      reinterpret_cast<const void*>(Workflow_AddMacro),
      reinterpret_cast<const void*>(Workflow_ExpandBuffer),
      reinterpret_cast<const void*>(Workflow_LoadFile),
      reinterpret_cast<const void*>(Workflow_LoadBuffer),
      reinterpret_cast<const void*>(Workflow_LoadDictionary),
      reinterpret_cast<const void*>(Workflow_RegisterDefaultTasks),
      reinterpret_cast<const void*>(Workflow_UnregisterDefaultTasks),
      reinterpret_cast<const void*>(Workflow_Log),
      reinterpret_cast<const void*>(Workflow_SetExpandStringCallback),
      reinterpret_cast<const void*>(Workflow_GetExpandStringCallback),
      reinterpret_cast<const void*>(Workflow_GetMacroDictionaryHandle),
      reinterpret_cast<const void*>(Workflow_GetDictionaryHandle),
      reinterpret_cast<const void*>(Workflow_IsGlobal),
      reinterpret_cast<const void*>(Workflow_CreateTaskWithMacros),
      reinterpret_cast<const void*>(Workflow_RunTaskWithMacros),
      reinterpret_cast<const void*>(Workflow_QueueTaskWithMacros),
  };
  for (int i = 0; i < kWorkflowVtblSlots; ++i) EXPECT_EQ(kGWorkflowVtbl[i], expected[i]) << "slot " << i;
  TestWorkflow w;
  // The table's address follows the handle header.
  const void* const* table =
      *reinterpret_cast<const void* const* const*>(reinterpret_cast<const char*>(w.get()) + sizeof(ClassStruct));
  // The pointer right after the header leads to the shared table, so a plug-in can reach the
  // functions from the handle alone, without linking to them.
  EXPECT_EQ(table, kGWorkflowVtbl);
}

TEST(WorkflowDeathTest, Aborts) {
  // This style runs the test binary anew for each death check instead of carrying on from a plain
  // fork, which matters in a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Workflow_IsGlobal(nullptr), "Pointer is NULL");
  // A task handle passed as a workflow: the handle's header carries a class tag, and the check
  // compares it before the object is used. The message names both tags.
  EXPECT_DEATH(Workflow_CanCreateTask(reinterpret_cast<Workflow*>(Task_Create()), "x"),
               "Class mismatch pointer .* expected 0x4b2c3068 but was 0xbfff2674");
  EXPECT_DEATH(
      {
        TestWorkflow w;
        Workflow_AddMacro(w, "k", nullptr);
      },
      "Pointer is NULL");
  // The call is made from a second thread on purpose. Queueing belongs to the main thread, and the
  // process aborts inside the call, so the join does not return.
  EXPECT_DEATH(
      {
        TestWorkflow w;
        std::thread other([&] { Workflow_QueueTask(w, "x", nullptr, nullptr, nullptr); });
        other.join();
      },
      "Function not on main thread");
}

}  // namespace
