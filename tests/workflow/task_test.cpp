/*
 * Drives single tasks through their native interface and compares what they report with what can
 * be read back from them. Create, Status, Error, Warning and Cancel are heard during the call that
 * causes them, while Start, End and Complete wait for a later pass. Tests therefore clear the
 * recorded events before the step they measure and pump before they look for queued ones. A
 * completion callback runs inside the completing call when no subtask has to run first. Results
 * and statuses are compared as JSON text, so key order counts.
 */
#include "workflow/task.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <thread>

#include "core/notification.h"
#include "core/str.h"
#include "tests/workflow/workflow_test_util.h"
#include "workflow/subaction.h"
#include "workflow/taskargs.h"
#include "workflow/tasktype.h"

namespace {

using workflow_test::TestWorkflow;
using workflow_test::Pump;
using workflow_test::TaskEvents;
using workflow_test::TestTask;
using workflow_test::ToJSON;

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new test_util::CentreEnvironment);

using workflow_test::HasLineEnding;
using workflow_test::KeepLine;

std::string StatusJSON(TaskStruct* task) { return ToJSON(Task_GetStatusDictionaryHandle(task)); }

// The completion callback's arguments.
struct Completion {
  // Counts the calls, so a second completion that ran the callback again would show.
  int calls = 0;
  TaskStruct* parent = nullptr;
  std::string result;
};

// The first argument is the parent of the completed task, not the task itself. The result is
// turned into text at once, so it need not outlive the call.
bool OnComplete(TaskStruct* parent, void* user, void* result) {
  auto* c = static_cast<Completion*>(user);
  ++c->calls;
  c->parent = parent;
  c->result = ToJSON(result);
  return true;
}

TEST(TaskTest, CreationAnnouncesTheTaskAndStoresThePluginTable) {
  // Has to exist before the task, or the Create event would be missed.
  TaskEvents events;
  TaskStruct* task = Task_Create();
  EXPECT_TRUE(Task_ValidHandle(task));
  EXPECT_FALSE(Task_ValidHandle(nullptr));
  // A live handle of another class: the check looks at the class and not just for null.
  void* other = Dictionary_Create();
  EXPECT_FALSE(Task_ValidHandle(other));
  Dictionary_Release(&other);
  EXPECT_EQ(events.Of(Class_ConvertToInstanceId(task)), std::vector<std::string>{"Create"});
  const auto* head = reinterpret_cast<const char*>(task);
  // The table pointer sits directly behind the class header. Plug-ins read it at that offset
  // without the host's headers, so a field put in between would break them.
  EXPECT_EQ(*reinterpret_cast<const void* const* const*>(head + sizeof(ClassStruct)), g_task_vtbl);
  EXPECT_STREQ(Task_GetName(task), "");
  EXPECT_EQ(Task_GetInterface(task), nullptr);
  EXPECT_EQ(Class_ConvertFromInstanceId(Class_ConvertToInstanceId(task)), task);
  Task_Release(&task);
  // Releasing also clears the caller's pointer.
  EXPECT_EQ(task, nullptr);
}

TEST(TaskTest, LoadsTemplatesThenTheEntry) {
  // Templates are applied in list order and the entry's own keys last, so "install" keeps the url
  // "own" but inherits the type "Base" and "keep". The path "missing.path" is passed over without
  // failing the load, and "shared.more" after it still adds "extra". Macros in a path are expanded
  // first.
  void* document = workflow_test::FromJSON(R"({
    "shared": {"base": {"type": "Base", "url": "from-template", "keep": 1}, "more": {"extra": true}},
    "install": {"template": ["{lower:SHARED}.base", "missing.path", "shared.more"], "url": "own", "verbose": "yes"},
    "single": {"template": "shared.base"},
    "plain": "not a dictionary"
  })");
  TaskStruct* task = Task_Create();
  ASSERT_TRUE(Task_LoadFromDictionary(task, document, "install"));
  EXPECT_STREQ(Task_GetName(task), "install");
  EXPECT_TRUE(Task_IsVerbose(task));
  void* args = Task_GetDictionaryHandle(task);
  EXPECT_EQ(*Dictionary_GetStringByKey(args, "url"), "own");
  EXPECT_EQ(*Dictionary_GetStringByKey(args, "type"), "Base");
  EXPECT_TRUE(Dictionary_ContainsKey(args, "keep"));
  EXPECT_TRUE(Dictionary_ContainsKey(args, "extra"));
  Task_Release(&task);

  task = Task_Create();
  // A template may also be a single path instead of a list. With no url of its own, the entry
  // keeps the template's.
  ASSERT_TRUE(Task_LoadFromDictionary(task, document, "single"));
  EXPECT_EQ(*Dictionary_GetStringByKey(Task_GetDictionaryHandle(task), "url"), "from-template");
  EXPECT_FALSE(Task_IsVerbose(task));
  // An entry that is not a dictionary is refused just like one that does not exist.
  EXPECT_FALSE(Task_LoadFromDictionary(task, document, "plain"));
  EXPECT_FALSE(Task_LoadFromDictionary(task, document, "absent"));
  Task_Release(&task);
  Dictionary_Release(&document);
}

// The hooks are plain functions without user data, so they record their calls in a global.
std::vector<std::string> g_calls;
void* CreateFirst(TaskStruct*) {
  g_calls.push_back("create first");
  // Any pointer but null will do as the instance; nothing looks behind it.
  return &g_calls;
}
// Gets the address of the stored instance, so that it can clear it.
void ReleaseFirst(void** instance) {
  g_calls.push_back("release first");
  *instance = nullptr;
}
void* CreateSecond(TaskStruct*) {
  g_calls.push_back("create second");
  return &g_calls;
}
void ReleaseSecond(void** instance) {
  g_calls.push_back("release second");
  *instance = nullptr;
}

TEST(TaskTest, BindingCreatesAndReleasesTheTypeInstance) {
  const ITask first{"First", CreateFirst, nullptr, ReleaseFirst};
  const ITask second{"Second", CreateSecond, nullptr, ReleaseSecond};
  g_calls.clear();
  TaskStruct* task = Task_Create();
  Task_SetInterface(task, &first);
  EXPECT_STREQ(Task_GetType(task), "First");
  // Type names compare without regard to case.
  EXPECT_TRUE(Task_IsType(task, "fIRST"));
  // Binding another type releases the old instance before the new one is created, and the last
  // instance goes with the task. The recorded order below depends on both.
  Task_SetInterface(task, &second);
  EXPECT_FALSE(Task_IsType(task, "First"));
  Task_Release(&task);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"create first", "release first", "create second", "release second"}));
}

TEST(TaskTest, StartAnnouncesTheDefinitionOnALaterPass) {
  TestWorkflow workflow;
  TaskEvents events;
  TestTask task("install", R"({"type": "Manual", "title": "Installing {lower:GAME}",
                              "status": ["Starting", "Done", "Failed"], "secret": 1})",
                &workflow_test::kManualType, workflow.get());
  events.Clear();
  Task_Start(task);
  // Starting only queues the announcement, so nothing is heard before the pass.
  EXPECT_TRUE(events.Of(task.id()).empty());
  Pump();
  // The definition is sent as written, macros included, under the task's name. The title and
  // status beside it are expanded: "{lower:GAME}" has become "game", and the status is the first
  // entry of the list.
  const std::string expected = std::string("Start {\"install\":") +
                               R"({"type":"Manual","title":"Installing {lower:GAME}",)" +
                               R"("status":["Starting","Done","Failed"],"secret":1},)" +
                               R"("type":"Manual","name":"install","workflow":")" + workflow.id() +
                               R"(","title":"Installing game","status":"Starting"})";
  EXPECT_EQ(events.Of(task.id()), std::vector<std::string>{expected});

  // The argument "workflow" names the workflow instead; a dictionary gives
  // its "start" text.
  events.Clear();
  // No workflow is passed to this task, so the text "wf-7" can only come from its arguments.
  TestTask other("run", R"({"workflow": "wf-7", "status": {"start": "Go"}})");
  events.Clear();
  Task_Start(other);
  Pump();
  ASSERT_EQ(events.Of(other.id()).size(), 1u);
  EXPECT_NE(events.Of(other.id())[0].find(R"("workflow":"wf-7","status":"Go"})"), std::string::npos);
}

// Alike whether another observer hears the reports or the task stores them
// without making them.
TEST(TaskTest, StatusIsKeptOnlyWhileTheTaskRuns) {
  // Captures nothing, so it converts to the plain callback type; the counter comes in through the
  // user pointer.
  const auto listen = [](void* user, const char*, const char*, const char*, void*) {
    ++*static_cast<int*>(user);
    return true;
  };
  for (const bool watched : {false, true}) {
    SCOPED_TRACE(watched ? "watched" : "unwatched");
    int heard = 0;
    if (watched) NotificationCenter_AddObserver("Task", "Status", &heard, listen);
    TestTask task("t", "{}");
    // Set before the start, so it is not kept.
    Task_SetStatus(task, "before");
    EXPECT_EQ(StatusJSON(task), "{}");
    // A value the task keeps private is public once a report holds it.
    void* status = Task_GetStatusDictionaryHandle(task);
    void* item = nullptr;
    // Creating the key here also puts "phase" first in the status, which the expected text below
    // relies on.
    Dictionary_EnsureKey(status, "phase", &item);
    Dictionary_ItemSetPrivate(status, item, true);
    Task_Start(task);
    Task_SetStatus(task, "running");
    Task_SetProgress(task, 0.5);
    Task_SetStatusString(task, "phase", "one");
    EXPECT_FALSE(Dictionary_ItemIsPrivate(status, item));
    void* list = workflow_test::FromJSON(R"({"files": ["a", "b"], "nested": {"x": 1}})");
    Task_SetStatusWithDictionary(task, list);
    Dictionary_Release(&list);
    // A second dictionary replaces lists but merges nested dictionaries: files goes from ["a","b"]
    // to ["c"], while nested keeps x and gains y.
    list = workflow_test::FromJSON(R"({"files": ["c"], "nested": {"y": 2}})");
    Task_SetStatusWithDictionary(task, list);
    Dictionary_Release(&list);
    Task_StoreStatusNumber(task, "stored", 3);
    EXPECT_EQ(StatusJSON(task),
              R"({"phase":"one","status":"running","progress":0.5,"files":["c"],"nested":{"x":1,"y":2},"stored":3})");
    Task_Complete(task, nullptr);
    Task_SetStatus(task, "after");
    // A text set after completion is not kept either, so the last one from the run stays.
    EXPECT_EQ(*Dictionary_GetStringByKey(status, "status"), "running");
    Pump();
    if (watched) {
      // Seven is the number of Task_SetStatus and similar calls, with "before" and "after" among
      // them: they are reported though not kept. Task_StoreStatusNumber adds none.
      EXPECT_EQ(heard, 7);
      // The counter lives in this loop pass, so the observer must not outlast it.
      NotificationCenter_RemoveObserver("Task", "Status", &heard, listen);
    }
  }
}

TEST(TaskTest, ErrorsAreListedOnceAndAnnouncedEachTime) {
  TaskEvents events;
  TestTask task("t", R"({"code": "42"})");
  Task_Start(task);
  Pump();
  events.Clear();
  // The first two ids are equal once expanded, so the list holds one entry, yet both calls send a
  // Status and an Error. Each Error carries the whole list so far, with the id just added as its
  // message.
  Task_AddError(task, "Game_Error_{lower:DISK}");
  Task_AddError(task, "Game_Error_disk");
  Task_AddError(task, "Game_Error_Net");
  EXPECT_EQ(events.Of(task.id()),
            (std::vector<std::string>{
                R"(Status {"errors":["Game_Error_disk"]})",
                R"(Error {"errors":["Game_Error_disk"],"message":"Game_Error_disk"})",
                R"(Status {"errors":["Game_Error_disk"]})",
                R"(Error {"errors":["Game_Error_disk"],"message":"Game_Error_disk"})",
                R"(Status {"errors":["Game_Error_disk","Game_Error_Net"]})",
                R"(Error {"errors":["Game_Error_disk","Game_Error_Net"],"message":"Game_Error_Net"})",
            }));
  EXPECT_EQ(Task_GetErrorCount(task), 2);
  EXPECT_EQ(Task_GetError(task, 0), "Game_Error_disk");
  // With two errors the valid indexes are 0 and 1; anything outside gives no value instead of
  // failing.
  EXPECT_EQ(Task_GetError(task, 2), std::nullopt);
  EXPECT_EQ(Task_GetError(task, -1), std::nullopt);
  EXPECT_TRUE(Task_HasError(task, "Game_Error_Net"));
  // Unlike type names, error ids compare with regard to case.
  EXPECT_FALSE(Task_HasError(task, "game_error_net"));
  // A null id asks whether there is any error at all.
  EXPECT_TRUE(Task_HasError(task, nullptr));

  events.Clear();
  Task_ClearErrors(task);
  // Clearing is announced by the same two events, with an empty list and no message.
  EXPECT_EQ(events.Of(task.id()), (std::vector<std::string>{R"(Status {"errors":[]})", R"(Error {"errors":[]})"}));
  EXPECT_FALSE(Task_HasError(task, nullptr));
  EXPECT_EQ(Task_GetErrorCount(task), 0);

  events.Clear();
  Task_AddWarning(task, "Low_Space");
  Task_AddWarning(task, "Low_Space");
  // A Warning carries only its message, whereas an Error brings the list as well. Repeats behave
  // alike: listed once, announced each time.
  EXPECT_EQ(events.Of(task.id()),
            (std::vector<std::string>{R"(Status {"warnings":["Low_Space"]})", R"(Warning {"message":"Low_Space"})",
                                      R"(Status {"warnings":["Low_Space"]})", R"(Warning {"message":"Low_Space"})"}));
  EXPECT_EQ(Task_GetWarningCount(task), 1);
  EXPECT_EQ(Task_GetWarning(task, 0), "Low_Space");
  EXPECT_TRUE(Task_HasWarning(task, nullptr));
  events.Clear();
  Task_ClearWarnings(task);
  EXPECT_EQ(events.Of(task.id()),
            (std::vector<std::string>{R"(Status {"warnings":[]})", R"(Warning {"warnings":[]})"}));
  EXPECT_FALSE(Task_HasWarning(task, "Low_Space"));
}

TEST(TaskTest, IgnoredErrorsLeaveTheTaskSuccessful) {
  // The setting can be a boolean, a text that expands to one, or a list of ids. Two errors
  // withstand it: a cancellation is not covered by true, and a missing argument is not ignored
  // even when listed by name.
  struct Case {
    const char* definition;
    const char* id;
    bool ignored;
  } cases[] = {
      {R"({"ignoreError": true})", "Disk_Error_Full", true},
      {R"({"ignoreError": "{lower:YES}"})", "Disk_Error_Full", true},
      {R"({"ignoreError": ["Net_Error_Down", "Disk_Error_Full"]})", "Disk_Error_Full", true},
      {R"({"ignoreError": ["Net_Error_Down"]})", "Disk_Error_Full", false},
      {R"({"ignoreError": false})", "Disk_Error_Full", false},
      {R"({"ignoreError": true})", "Task_Error_Cancelled", false},
      {R"({"ignoreError": ["Task_Error_MissingArg"]})", "Task_Error_MissingArg", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.definition) + " " + c.id);
    TestTask task("t", c.definition);
    std::vector<std::string> lines;
    Task_SetLogCallback(task, &lines, KeepLine);
    Task_Start(task);
    Task_AddError(task, c.id);
    EXPECT_EQ(Task_HasError(task, c.id), !c.ignored);
    // An ignored error still leaves a line in the log, marked as such.
    EXPECT_TRUE(HasLineEnding(lines, std::string("Error - ") + c.id + (c.ignored ? " (Ignored)" : "")));
    Completion done;
    Task_SetCompletionCallback(task, &done, OnComplete);
    Task_Complete(task, nullptr);
    // An ignored error must not reach the outcome either: the task completes as successful.
    EXPECT_EQ(done.result.find(R"("successful":true)") != std::string::npos, c.ignored) << done.result;
    // Delivers the queued End and Complete before the task goes out of scope.
    Pump();
  }
}

TEST(TaskTest, ErrorsFromCodesMapsAndTranslations) {
  // XML and JSON failures add two ids, the detailed one first and then the general one. A detail
  // with a name uses it, so 987 with 5 gives Json_Error_String; one without falls back to the
  // number, so 0 gives Json_Error_0. For 950 the detail is not used.
  struct Case {
    int code, detail;
    std::vector<std::string> ids;
  } cases[] = {
      {992, 1, {"Xml_Error_ZeroLength", "WebGet_Error_XML"}},
      {987, 5, {"Json_Error_String", "WebGet_Error_JSON"}},
      {987, 0, {"Json_Error_0", "WebGet_Error_JSON"}},
      {956, 0, {"WebGet_Error_UserAbort"}},
      {950, 1, {"WebGet_Error_Connect"}},
      {990, 0, {"WebGet_Error_990"}},  // a text but no name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    TestTask task("t", "{}");
    Task_AddErrorFromCode(task, c.code, c.detail);
    std::vector<std::string> ids;
    for (int i = 0; i < Task_GetErrorCount(task); ++i) ids.push_back(*Task_GetError(task, i));
    EXPECT_EQ(ids, c.ids);
  }
  TestTask platform("t", "{}");
  Task_AddErrorFromCode(platform, 964, 100000 + 2);
  // A single error, without the general second one that XML and JSON failures bring.
  ASSERT_EQ(Task_GetErrorCount(platform), 1);
  EXPECT_TRUE(Task_GetError(platform, 0)->starts_with("Platform_Error_")) << *Task_GetError(platform, 0);

  TestTask translated("t", "{}");
  // "Unknown" and "None" count as having no name, so 7 and 8 appear as numbers and only 9 gets its
  // text.
  Task_AddErrorFromTranslate(translated, "Json_Error", 7, [](int) { return "Unknown"; });
  Task_AddErrorFromTranslate(translated, "Json_Error", 8, [](int) { return "None"; });
  Task_AddErrorFromTranslate(translated, "Json_Error", 9, [](int) { return "Bad"; });
  EXPECT_EQ(ToJSON(Task_GetStatusDictionaryHandle(translated)),
            R"({"errors":["Json_Error_7","Json_Error_8","Json_Error_Bad"]})");

  TestTask mapped("t", R"({"errorMap": {"5": "Launch_Error_{lower:DENIED}"}})");
  Task_AddErrorFromMap(mapped, 5, "Fallback");
  // Once there is a map, a code it does not list adds nothing: 5 is translated, 6 is dropped, and
  // the fallback stays unused.
  Task_AddErrorFromMap(mapped, 6, "Fallback");
  EXPECT_EQ(Task_GetErrorCount(mapped), 1);
  EXPECT_EQ(Task_GetError(mapped, 0), "Launch_Error_denied");
  TestTask unmapped("t", "{}");
  // Without a map the fallback is used, and a null fallback adds nothing.
  Task_AddErrorFromMap(unmapped, 5, "Fallback");
  Task_AddErrorFromMap(unmapped, 5, nullptr);
  EXPECT_EQ(ToJSON(Task_GetStatusDictionaryHandle(unmapped)), R"({"errors":["Fallback"]})");

  TestTask listed("t", "{}");
  // Both a list and a single text are accepted.
  void* source = workflow_test::FromJSON(R"({"errors": ["A", "B"], "warnings": "W"})");
  Task_AddErrorFromDictionary(listed, source);
  Task_AddWarningFromDictionary(listed, source);
  EXPECT_EQ(ToJSON(Task_GetStatusDictionaryHandle(listed)), R"({"errors":["A","B"],"warnings":["W"]})");
  Dictionary_Release(&source);
}

TEST(TaskTest, CopiesListsEmptyingTheTargetOnlyForAFullSource) {
  TestTask task("t", "{}");
  Task_AddError(task, "E1");
  void* target = workflow_test::FromJSON(R"({"errors": ["old"], "warnings": ["keep"]})");
  // A null source means the task's own lists. Its one error replaces "old", but it has no
  // warnings, so the target's "keep" survives.
  Task_CopyErrors(task, nullptr, target);
  Task_CopyWarnings(task, nullptr, target);
  EXPECT_EQ(ToJSON(target), R"({"errors":["E1"],"warnings":["keep"]})");
  void* source = workflow_test::FromJSON(R"({"warnings": ["W1", "W2"]})");
  Task_CopyWarnings(task, source, target);
  EXPECT_EQ(ToJSON(target), R"({"errors":["E1"],"warnings":["W1","W2"]})");
  Dictionary_Release(&source);
  Dictionary_Release(&target);
}

TEST(TaskTest, CompletionDecidesTheOutcomeAndTheEndText) {
  // A status list holds the start, success and failure texts in that order, so ["S","Ok","Bad"]
  // ends on "Ok" or "Bad". In a dictionary, "success" wins over "complete", which serves when no
  // closer text is given. A plain text says nothing about the end, and a cancelled result leaves
  // the status alone, so both keep "S". Further keys of the info, such as code, are passed on in
  // the result.
  struct Case {
    const char* definition;
    const char* error;  // added before completing, or null
    const char* info;   // completion info, or null
    const char* status;
    const char* result;
  } cases[] = {
      {R"({"status": ["S", "Ok {lower:X}", "Bad"]})", nullptr, nullptr, "Ok x",
       R"({"successful":true,"cancelled":false,"errors":[],"warnings":[]})"},
      {R"({"status": ["S", "Ok", "Bad"]})", "E", nullptr, "Bad",
       R"({"successful":false,"cancelled":false,"errors":["E"],"warnings":[]})"},
      {R"({"status": ["S", "Ok", "Bad"]})", nullptr, R"({"successful": false, "code": 3})", "Bad",
       R"({"successful":false,"cancelled":false,"errors":[],"warnings":[],"code":3})"},
      // The info cannot save a task that has errors.
      {R"({"status": {"start": "S", "complete": "Whatever"}})", "E", R"({"successful": true})", "Whatever",
       R"({"successful":false,"cancelled":false,"errors":["E"],"warnings":[]})"},
      {R"({"status": {"success": "Yes", "complete": "Whatever"}})", nullptr, nullptr, "Yes",
       R"({"successful":true,"cancelled":false,"errors":[],"warnings":[]})"},
      {R"({"status": "Plain"})", nullptr, nullptr, "S",
       R"({"successful":true,"cancelled":false,"errors":[],"warnings":[]})"},
      {R"({"status": ["S", "Ok", "Bad"]})", nullptr, R"({"cancelled": true})", "S",
       R"({"successful":true,"cancelled":true,"errors":[],"warnings":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.definition);
    TestTask task("t", c.definition);
    Task_Start(task);
    // A known text to start from, so that a case whose status should not change can be told apart.
    Task_SetStatus(task, "S");
    if (c.error) Task_AddError(task, c.error);
    void* info = c.info ? workflow_test::FromJSON(c.info) : nullptr;
    Completion done;
    Task_SetCompletionCallback(task, &done, OnComplete);
    Task_Complete(task, info);
    if (info) Dictionary_Release(&info);
    EXPECT_EQ(*Dictionary_GetStringByKey(Task_GetStatusDictionaryHandle(task), "status"), c.status);
    // Checked before the pass: the callback has already run inside Task_Complete.
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.result, c.result);
    EXPECT_TRUE(Task_IsCompleted(task));
    Pump();
  }
}

TEST(TaskTest, CompletionRunsOnceAndQueuesEndThenComplete) {
  TaskEvents events;
  TestTask parent("parent", "{}");
  TestTask task("t", R"({"success": "next?"})", &workflow_test::kManualType, nullptr, parent);
  std::vector<std::string> lines;
  Task_SetLogCallback(task, &lines, KeepLine);
  Completion done;
  Task_SetCompletionCallback(task, &done, OnComplete);
  Task_Start(task);
  Pump();
  events.Clear();
  EXPECT_TRUE(Task_Complete(task, nullptr));
  // A second completion also returns true but changes nothing: one callback, and one End and one
  // Complete further down.
  EXPECT_TRUE(Task_Complete(task, nullptr));
  const double elapsed = Task_GetTimeElapsed(task);
  EXPECT_GE(elapsed, 0);
  EXPECT_EQ(done.calls, 1);
  // The callback is handed the parent the task was created with.
  EXPECT_EQ(done.parent, parent.get());
  // An optional outcome outside any workflow is skipped.
  EXPECT_TRUE(HasLineEnding(lines, "Skipping subtask next"));
  EXPECT_TRUE(events.Of(task.id()).empty());
  Pump();
  const std::string result = R"({"successful":true,"cancelled":false,"errors":[],"warnings":[]})";
  EXPECT_EQ(events.Of(task.id()), (std::vector<std::string>{"End " + result, "Complete " + result}));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The time stops at completion. It is a stored value by then, so an exact comparison holds even
  // after the sleep.
  EXPECT_EQ(Task_GetTimeElapsed(task), elapsed);
}

TEST(TaskTest, CompletesWithoutAStart) {
  // A start is not required: the task still completes and its callback comes once.
  TestTask task("t", "{}");
  Completion done;
  Task_SetCompletionCallback(task, &done, OnComplete);
  Task_Complete(task, nullptr);
  EXPECT_TRUE(Task_IsCompleted(task));
  EXPECT_EQ(done.calls, 1);
  Pump();
}

TEST(TaskTest, CancelCompletesAtOnceUnlessTheHandlerDelaysIt) {
  TaskEvents events(false);
  {
    TestTask task("t", R"({"status": ["S", "Ok", "Bad"], "failure": "cleanup"})");
    std::vector<std::string> lines;
    Task_SetLogCallback(task, &lines, KeepLine);
    Completion done;
    Task_SetCompletionCallback(task, &done, OnComplete);
    Task_Start(task);
    Task_SetStatus(task, "S");
    // Without a delay, cancelling adds the cancelled error and completes the task within this one
    // call.
    EXPECT_TRUE(Task_Cancel(task));
    EXPECT_TRUE(Task_IsCancelled(task));
    EXPECT_TRUE(Task_IsCompleted(task));
    EXPECT_EQ(done.result, R"({"successful":false,"cancelled":true,"errors":["Task_Error_Cancelled"],"warnings":[]})");
    // A cancelled task is unsuccessful, yet it neither takes the failure text "Bad" nor runs its
    // failure outcome "cleanup".
    EXPECT_EQ(*Dictionary_GetStringByKey(Task_GetStatusDictionaryHandle(task), "status"), "S");
    EXPECT_FALSE(HasLineEnding(lines, "Running subtask cleanup"));
    // There is nothing left to cancel once the task has completed.
    EXPECT_FALSE(Task_Cancel(task));
    Pump();
  }
  {
    TestTask task("t", "{}");
    Task_SetDelayedCancel(task, true);
    EXPECT_TRUE(Task_GetDelayedCancel(task));
    Task_Start(task);
    Pump();
    events.Clear();
    EXPECT_TRUE(Task_Cancel(task));
    // While the cancellation is pending, a repeat is accepted but sends no second Cancel event.
    EXPECT_TRUE(Task_Cancel(task));
    EXPECT_FALSE(Task_IsCompleted(task));
    EXPECT_EQ(events.Of(task.id()), std::vector<std::string>{"Cancel"});
    // The handler finishes the cancellation.
    Task_AddError(task, kTaskErrorCancelled);
    // The cancelled error alone makes a further cancel fail, even though the task is not completed
    // until the next line.
    EXPECT_FALSE(Task_Cancel(task));
    Task_Complete(task, nullptr);
    Pump();
  }
  {
    // A task that never started still ends cancelled, not successful.
    TestTask task("t", "{}");
    Completion done;
    Task_SetCompletionCallback(task, &done, OnComplete);
    EXPECT_TRUE(Task_Cancel(task));
    EXPECT_EQ(done.result, R"({"successful":false,"cancelled":true,"errors":["Task_Error_Cancelled"],"warnings":[]})");
    Pump();
  }
}

TEST(TaskTest, ScriptReferencesHoldTheTask) {
  TaskStruct* task = Task_Create();
  const std::string id = Class_ConvertToInstanceId(task);
  // Captures the variable by reference, so it goes on working after the handle is fetched anew
  // below.
  auto count = [&] { return reinterpret_cast<ClassStruct*>(task)->ref_count; };
  EXPECT_TRUE(NotificationCenter_AddRefInteropReference(id.c_str()));
  Pump();
  // One reference is the creator's, the other belongs to the page.
  EXPECT_EQ(count(), 2);
  Task_Release(&task);
  // The release cleared the variable, so the task is looked up by its id. The lookup adds no
  // reference, and the count of 1 is the page's alone.
  task = static_cast<TaskStruct*>(Class_ConvertFromInstanceId(id.c_str()));
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(count(), 1);
  // The page's last reference destroys it.
  EXPECT_TRUE(NotificationCenter_ReleaseInteropReference(id.c_str()));
  Pump();
  EXPECT_EQ(Class_ConvertFromInstanceId(id.c_str()), nullptr);
}

TEST(TaskTest, LogsThroughItsIdentity) {
  TestTask task("install", R"({"verbose": false})");
  std::vector<std::string> lines;
  Task_SetLogCallback(task, &lines, KeepLine);
  Task_Log(task, "Hello %d", 7);
  // Text from a page is not treated as a format, so its "%s" comes out unchanged instead of
  // reading an argument that is not there.
  Task_LogInterop(task, "from %s page");
  EXPECT_FALSE(Task_VerboseLog(task, 0, "quiet"));
  // The prefix is the class, the first 8 characters of the instance id and the task's name.
  const std::string prefix = std::string("Task.") + std::string(task.id()).substr(0, 8) + ".install - ";
  EXPECT_EQ(lines, (std::vector<std::string>{prefix + "Hello 7", prefix + "from %s page"}));

  TestTask loud("loud", R"({"verbose": true})");
  lines.clear();
  Task_SetLogCallback(loud, &lines, KeepLine);
  EXPECT_TRUE(Task_VerboseLog(loud, 3, "loud %s", "line"));
  EXPECT_EQ(lines.size(), 1u);
  // An empty identifier removes the name together with the dot in front of it.
  Task_SetLogIdentifier(loud, "");
  Task_Log(loud, "x");
  EXPECT_EQ(lines.back(), std::string("Task.") + std::string(loud.id()).substr(0, 8) + " - x");
  Task_SetLogCallback(loud, nullptr, nullptr);
  // With no callback there is nowhere to log to, and the call says so.
  EXPECT_FALSE(Task_Log(loud, "silent"));
}

TEST(TaskDeathTest, Aborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Task_GetName(nullptr), "Pointer is NULL");
  // The cast gets a dictionary past the compiler, so it is the class check at run time that stops
  // it.
  EXPECT_DEATH(Task_AddError(reinterpret_cast<TaskStruct*>(Dictionary_Create()), "x"), "Class mismatch pointer");
  EXPECT_DEATH(
      {
        TaskStruct* task = Task_Create();
        Task_GetType(task);
      },
      "Task interface is not set");
  EXPECT_DEATH(
      {
        TaskStruct* task = Task_Create();
        Task_Start(task);
      },
      "Task interface is not set");
  // The plus sign turns each lambda into a plain function pointer, which gives the list a single
  // element type.
  for (auto call : {+[](TaskStruct* t) { Task_Start(t); }, +[](TaskStruct* t) { Task_Complete(t, nullptr); },
                    +[](TaskStruct* t) { Task_Cancel(t); }}) {
    // The helper's task has its type set, so a missing interface cannot be what aborts; only the
    // calling thread is wrong.
    EXPECT_DEATH(
        {
          TestTask task("t", "{}");
          std::thread([&] { call(task); }).join();
        },
        "Function not on main thread");
  }
  EXPECT_DEATH(
      {
        TestTask task("t", "{}");
        Task_AddError(task, nullptr);
      },
      "Pointer is NULL");
}

}  // namespace
