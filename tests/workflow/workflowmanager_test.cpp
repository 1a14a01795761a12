// The workflow manager: the availability table, the queue and its limits,
// dependencies served first and failures passed on to dependants, the
// progress average, the state interval, task events re-fired as merged
// records, unload-all and a clean restart.

#include "workflow/workflowmanager.h"

#include <gtest/gtest.h>

#include "tests/workflow/workflow_test_util.h"
#include "workflow/dependencychain.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowrun.h"

namespace {

using namespace workflow_test;

// GoogleTest takes ownership of the environment, so nothing here deletes it. The constant only
// gives the call a place at namespace scope, where it runs before main.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new test_util::CentreEnvironment);

// A Manual task keeps running until Finish completes it, so a test decides when each task ends and
// whether it fails.
const char* const kProduct =
    "state: {type: Manual}\ninstall: {type: Manual}\nuninstall: {type: Manual}\n"
    "update: {type: Manual}\nrepair: {type: Manual}\nlaunch: {type: Manual}\n";

// The result is compared as text, so the order of the names counts. "null" means the workflow has
// no list at all, "[]" that it has one with nothing in it, and the tests tell the two apart.
std::string Availability(Workflow* workflow) {
  char out[512];
  WorkflowManager_GetTaskAvailabilityJSON(Class_ConvertToInstanceId(workflow), out, sizeof(out));
  return out;
}

class WorkflowManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WorkflowApp_InitMinimal("prog"));
    // The tests play the runs themselves.
    WorkflowRun_Remove();
    ASSERT_TRUE(WorkflowManager_Init());
  }
  void TearDown() override {
    // The reverse of SetUp: the manager is removed while the application services it was
    // initialised on top of still exist.
    WorkflowManager_Remove();
    WorkflowApp_RemoveMinimal();
  }

  // A product workflow registered as its run would register it, with a run
  // id and the ids it depends on.
  std::unique_ptr<TestWorkflow> Product(const std::string& runId, const std::string& dependencies = "[]",
                                        const char* document = kProduct) {
    auto w = std::make_unique<TestWorkflow>(document);
    Workflow_RegisterTaskHandler(*w, &kManualType);
    Workflow_SetGlobal(*w, true);
    void* arguments = FromJSON("{\"url\": \"http://127.0.0.1/" + runId + ".yaml\", \"id\": \"" + runId +
                               "\", \"dependencies\": " + dependencies + "}");
    // Recording begins before the add, so the Start that the manager fires cannot be missed.
    Notifications starts{{"WorkflowRun"}};
    EXPECT_TRUE(WorkflowManager_AddInterop(arguments, ("cb-" + runId).c_str()));
    Dictionary_Release(&arguments);
    Pump();
    const auto infos = starts.Infos("WorkflowRun", "Start");
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. With nothing captured, the arguments below fall back to an empty object.
    EXPECT_EQ(infos.size(), 1u);
    // The manager's own Start payload goes back to it as the arguments of RunStart, just as a real
    // run would hand it back. This ties the workflow's instance id to the run id and its
    // dependencies.
    void* info = FromJSON("{\"task\": \"run-" + runId + "\", \"workflow\": \"" + w->id() +
                          "\", \"arguments\": " + (infos.empty() ? "{}" : infos[0]) + "}");
    NotificationCenter_Fire("WorkflowRun", "RunStart", "run", info);
    Dictionary_Release(&info);
    return w;
  }

  // Completes the running task of that name, with an error when given.
  void Finish(Workflow* workflow, const char* name, const char* error = nullptr) {
    TaskStruct* task = nullptr;
    ASSERT_TRUE(Workflow_FindTaskByName(workflow, name, &task)) << name;
    // The error must be on the task before it completes, since the observers of the completion
    // read success or failure from that event.
    if (error) Task_AddError(task, error);
    Task_Complete(task, nullptr);
    Pump();
  }

  // One process pass a second after the last.
  void Pass() {
    // The fake time moves only when it is advanced, so without this step a pass would see no time
    // gone by since the last.
    FakeClock::Advance(1.5);
    WorkflowManager_Process();
    Pump();
  }

  // As a member it is in place before SetUp initialises the manager and stays until after
  // TearDown, so the manager works on fake time throughout.
  FakeClock clock{0};
};

TEST_F(WorkflowManagerTest, TheAvailabilityFollowsHowALifecycleTaskEnded) {
  // One row: the list is seeded with "before", the end of the task "completed" is announced by
  // hand, and the list must then read "after". No task really runs.
  struct Case {
    const char* completed;
    bool successful;
    const char* errors;  // JSON list, or null for none
    const char* before;
    const char* after;
  };
  // The rows show three kinds of outcome. The list may be replaced: a successful start turns
  // install into repair and launch. It may be extended: a state failing with an unknown code adds
  // state after launch. Or names may be taken out: UNLOAD drops install but keeps x, which also
  // shows that task names match whatever their case. Where repair and update are both reported as
  // required, the repair outcome applies and update is not offered.
  const Case cases[] = {
      {"state", true, nullptr, "[]", "[\"uninstall\",\"repair\",\"launch\"]"},
      {"state", false, "[\"Application_NotInstalled\"]", "[\"launch\"]", "[\"install\"]"},
      {"state", false, "[\"x\",\"Application_RepairRequired\",\"Application_UpdateRequired\"]", "[]",
       "[\"uninstall\",\"repair\"]"},
      {"state", false, "[\"Application_UpdateRequired\"]", "[\"launch\"]", "[\"uninstall\",\"update\",\"repair\"]"},
      {"state", false, "[\"Some_Other_Error\"]", "[\"launch\"]", "[\"launch\",\"state\"]"},
      {"state", false, nullptr, "[\"launch\"]", "[\"launch\"]"},
      {"uninstall", true, nullptr, "[\"launch\"]", "[\"install\"]"},
      {"uninstall", false, nullptr, "[]", "[\"uninstall\",\"repair\"]"},
      {"install", true, nullptr, "[\"install\"]", "[\"uninstall\",\"repair\",\"launch\"]"},
      {"install", false, nullptr, "[\"launch\"]", "[\"install\"]"},
      {"update", true, nullptr, "[]", "[\"uninstall\",\"repair\",\"launch\"]"},
      {"update", false, nullptr, "[\"launch\"]", "[\"uninstall\",\"update\"]"},
      {"start", true, nullptr, "[\"install\"]", "[\"repair\",\"launch\"]"},
      {"start", false, nullptr, "[]", "[\"repair\"]"},
      {"launch", false, nullptr, "[]", "[\"uninstall\",\"repair\",\"launch\"]"},
      {"UNLOAD", true, nullptr, "[\"install\",\"x\"]", "[\"x\"]"},
      {"other", true, nullptr, "[\"install\"]", "[\"install\"]"},
  };
  auto product = Product("game");
  for (const Case& c : cases) {
    // The cases share one product, so what the last one left is dropped first. Switching off a
    // name that is not there then creates the list the row is seeded into.
    WorkflowManager_ClearTaskAvailability(*product);
    WorkflowManager_SetTaskAvailability(*product, "x", false);  // an empty list, not null
    ASSERT_EQ(Availability(*product), "[]");
    void* before = FromJSON(std::string("{\"l\": ") + c.before + "}");
    Dictionary_EnumerateListString(before, "l", [&](const std::string& n) {
      return WorkflowManager_SetTaskAvailability(*product, n.c_str(), true);
    });
    Dictionary_Release(&before);
    std::string info = std::string("{\"name\": \"") + c.completed + "\", \"workflow\": \"" + product->id() +
                       "\", \"successful\": " + (c.successful ? "true" : "false");
    // With null the key is left out altogether. That matters for a failed state: without errors
    // the list stays as it was, while an unknown code adds state to it.
    if (c.errors) info += std::string(", \"errors\": ") + c.errors;
    void* event = FromJSON(info + "}");
    // There is no pump before the check below, because the manager's observer runs within the
    // fire.
    NotificationCenter_Fire("WorkflowEvent", "Complete", product->id(), event);
    Dictionary_Release(&event);
    EXPECT_EQ(Availability(*product), c.after) << c.completed << " " << c.successful << " " << (c.errors ? c.errors : "");
  }
}

TEST_F(WorkflowManagerTest, ARepairKeepsUpdateOnOfferOnlyWhenItWasOnOfferAsItStarted) {
  // Without "launch" in the document a successful install never offers it.
  auto product = Product("game", "[]", "install: {type: Manual}\nrepair: {type: Manual}\nupdate: {type: Manual}\n");
  // Update is the only task on offer as the repair begins, so finding it again afterwards can only
  // come from what the manager noted at the start.
  WorkflowManager_SetTaskAvailability(*product, "update", true);
  // Queued on the workflow itself, past the manager, which therefore first hears of the repair
  // when it starts and still finds update in the list.
  ASSERT_TRUE(Workflow_QueueTask(*product, "repair", nullptr, nullptr, nullptr));
  Pump();
  // While the task runs the whole list is gone, not merely empty.
  EXPECT_EQ(Availability(*product), "null");
  // The failure brings back the update noted at the start and adds repair. Uninstall is not
  // offered, as this document has no such task.
  Finish(*product, "repair", "Some_Error");
  EXPECT_EQ(Availability(*product), "[\"update\",\"repair\"]");
  // Queued through the manager the availability is already gone as it starts.
  ASSERT_TRUE(WorkflowManager_QueueTask(*product, "repair"));
  Pump();
  Finish(*product, "repair");
  EXPECT_EQ(Availability(*product), "[\"repair\"]");
  ASSERT_TRUE(WorkflowManager_QueueTask(*product, "install"));
  Pump();
  Finish(*product, "install");
  // In the table of the first test a successful install offers uninstall, repair and launch. Of
  // these three the document has only repair.
  EXPECT_EQ(Availability(*product), "[\"repair\"]");
}

TEST_F(WorkflowManagerTest, TheLimitsHoldBackQueueTasksButNotOthers) {
  auto a = Product("a");
  auto b = Product("b");
  auto c = Product("c");
  Notifications seen{{"Workflow", "WorkflowManager"}};
  // One slot for all the products together: the install of "a" takes it and the install of "b" has
  // to wait.
  WorkflowManager_SetMaximumActiveTasks(1);
  ASSERT_TRUE(WorkflowManager_QueueTask(*a, "install"));
  EXPECT_FALSE(WorkflowManager_QueueTask(*a, "INSTALL"));  // already running there
  // The names form a comma-separated list of choices. The call fails when the workflow has none of
  // them.
  EXPECT_FALSE(WorkflowManager_QueueTask(*a, "nothing,none"));
  // True means accepted, not started: the request is kept in the manager's queue until a slot is
  // free.
  ASSERT_TRUE(WorkflowManager_QueueTask(*b, "install"));
  ASSERT_TRUE(WorkflowManager_QueueTask(*c, "launch"));  // not a queue task: at once
  Pump();
  EXPECT_TRUE(Workflow_IsTaskRunning(*a, "install"));
  // The waiting install is held by the manager and has not reached the workflow's own queue.
  EXPECT_FALSE(Workflow_IsTaskQueued(*b, "install"));
  EXPECT_TRUE(Workflow_IsTaskRunning(*c, "launch"));
  // Activation belongs to the manager as a whole, so a second accepted task does not announce it
  // again.
  EXPECT_EQ(seen.Count("WorkflowManager", "Activate"), 1u);
  // The wait still shows outside: some notification sent for "b" must carry the queued flag,
  // although the workflow itself knows of no queued task.
  bool queuedTrue = false;
  for (const auto& s : seen.all())
    if (s.type == "Workflow" && s.sender == b->id() && s.info.find("\"queued\":true") != std::string::npos)
      queuedTrue = true;
  EXPECT_TRUE(queuedTrue);
  // A pass alone frees nothing: the install of "a" still holds the only slot.
  Pass();
  EXPECT_FALSE(Workflow_IsTaskQueued(*b, "install"));
  Finish(*a, "install");
  Pass();
  EXPECT_TRUE(Workflow_IsTaskRunning(*b, "install"));
  // The waiting install of "b" kept the manager active between the two tasks, so no Deactivate
  // came in between.
  EXPECT_EQ(seen.Count("WorkflowManager", "Deactivate"), 0u);
  Finish(*b, "install");
  EXPECT_EQ(seen.Count("WorkflowManager", "Deactivate"), 1u);
  // The launch of "c" has never been finished and still runs here, so a task outside the queue
  // does not keep the manager active.
  EXPECT_FALSE(WorkflowManager_IsActivated());
}

TEST_F(WorkflowManagerTest, AFifthStateWaitsWhileAStateFromTheTimerCountsAsAnOrdinaryTask) {
  std::vector<std::unique_ptr<TestWorkflow>> products;
  for (int i = 0; i < 6; ++i) products.push_back(Product("p" + std::to_string(i)));
  // States have a limit of their own, four at a time: products 0 to 3 get the slots and product 4
  // waits.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(WorkflowManager_QueueTask(*products[i], "state"));
  // The list with a fallback, "state,update", is not held back by the state limit, so product 5
  // starts its state although the four slots are taken.
  ASSERT_TRUE(WorkflowManager_QueueTask(*products[5], "state,update"));
  Pump();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Workflow_IsTaskRunning(*products[i], "state"), i != 4) << i;
  // The timer's "state" holds a state slot once it runs.
  Finish(*products[0], "state");
  // Product 0 is done, but 1, 2, 3 and 5 still run a state. That makes four, so product 4 goes on
  // waiting.
  Pass();
  EXPECT_FALSE(Workflow_IsTaskRunning(*products[4], "state"));
  // This leaves three running states, 1, 2 and 3, and the next pass can start the fourth.
  Finish(*products[5], "state");
  Pass();
  EXPECT_TRUE(Workflow_IsTaskRunning(*products[4], "state"));
}

TEST_F(WorkflowManagerTest, ALimitOfZeroStillDrainsTheQueue) {
  auto a = Product("a");
  auto b = Product("b");
  WorkflowManager_SetMaximumActiveTasks(0);
  // Pushed by the flow control, never started by the decision itself.
  void* load = FromJSON(std::string("{\"name\": \"load\", \"successful\": true, \"workflow\": \"") + a->id() + "\"}");
  // The end of a load makes the manager queue a state for that workflow. The event is made up
  // here, no load has run.
  NotificationCenter_Fire("WorkflowEvent", "Complete", a->id(), load);
  Dictionary_Release(&load);
  EXPECT_FALSE(Workflow_IsTaskQueued(*a, "state"));
  // The pass that works through the queue starts the state even though the maximum is 0.
  Pass();
  EXPECT_TRUE(Workflow_IsTaskRunning(*a, "state"));
}

TEST_F(WorkflowManagerTest, DependenciesAreServedFirstAndTheirFailurePassesOn) {
  auto runtime = Product("runtime");
  auto game = Product("game", "[\"runtime\"]");
  // Both products have install on offer, so queueing it for the game also brings in the runtime,
  // which the test never queues itself.
  WorkflowManager_SetTaskAvailability(*runtime, "install", true);
  WorkflowManager_SetTaskAvailability(*game, "install", true);
  ASSERT_TRUE(WorkflowManager_QueueTask(*game, "install"));
  Pump();
  // Neither starts at once: with a dependency involved both go through the queue and wait for a
  // pass.
  EXPECT_FALSE(Workflow_IsTaskQueued(*game, "install"));
  EXPECT_FALSE(Workflow_IsTaskQueued(*runtime, "install"));
  Pass();
  EXPECT_TRUE(Workflow_IsTaskRunning(*runtime, "install"));
  Pass();
  EXPECT_FALSE(Workflow_IsTaskQueued(*game, "install"));  // gated while the runtime runs
  Finish(*runtime, "install", "Some_Error");
  // The game is left with the list that a failed install of its own would leave, although its
  // install never started.
  EXPECT_EQ(Availability(*game), "[\"install\"]");
  // The failure also took the game's request out of the queue, so a further pass does not start
  // it.
  Pass();
  EXPECT_FALSE(Workflow_IsTaskQueued(*game, "install"));
  void* errors = nullptr;
  // The reason is kept in the game's status, so it can be told apart from a failure of its own
  // task.
  ASSERT_TRUE(Dictionary_GetListByKey(Workflow_GetStatusDictionaryHandle(*game), "errors", &errors));
  EXPECT_TRUE(Dictionary_ContainsString(errors, "Task_Error_DependencyFailure"));

  // Succeeding the second time, the runtime lets the game's install go.
  WorkflowManager_SetTaskAvailability(*runtime, "install", true);
  ASSERT_TRUE(WorkflowManager_QueueTask(*game, "install"));
  // Again one pass starts the runtime, and the game follows only on the pass after the runtime has
  // succeeded.
  Pass();
  Finish(*runtime, "install");
  Pass();
  EXPECT_TRUE(Workflow_IsTaskRunning(*game, "install"));
}

TEST_F(WorkflowManagerTest, UninstallIsQueuedInTheDependenciesAfterwards) {
  auto runtime = Product("runtime");
  auto game = Product("game", "[\"runtime\"]");
  WorkflowManager_SetTaskAvailability(*runtime, "uninstall", true);
  ASSERT_TRUE(WorkflowManager_QueueTask(*game, "uninstall"));
  Pump();
  // The order is turned round compared with install: the game goes first and at once, and the
  // runtime follows on the next pass.
  EXPECT_TRUE(Workflow_IsTaskRunning(*game, "uninstall"));
  Pass();
  EXPECT_TRUE(Workflow_IsTaskRunning(*runtime, "uninstall"));
  // "launch" takes no part.
  WorkflowManager_SetTaskAvailability(*runtime, "launch", true);
  ASSERT_TRUE(WorkflowManager_QueueTask(*game, "launch"));
  // Queueing through the manager clears a product's list. That launch is still on offer shows the
  // runtime was not queued.
  EXPECT_EQ(Availability(*runtime), "[\"launch\"]");
}

TEST_F(WorkflowManagerTest, TheProgressAverageAndTheStateInterval) {
  Notifications seen{{"WorkflowManager"}};
  auto a = Product("a");
  auto b = Product("b");
  // Runs a pass and cuts the number out of the newest Status record. The searched key with its
  // quotes and colon is 11 characters long, and the value ends at the next comma or brace.
  auto progress = [&] {
    Pass();
    const auto infos = seen.Infos("WorkflowManager", "Status");
    if (infos.empty()) return std::string();
    const std::string& last = infos.back();
    const size_t at = last.find("\"progress\":");
    return last.substr(at + 11, last.find_first_of(",}", at) - at - 11);
  };
  // Plays a task's own progress report. The sender differs for each workflow, so the two reports
  // are not taken for the same task.
  auto report = [&](Workflow* w, double value) {
    void* info = FromJSON(std::string("{\"workflow\": \"") + Class_ConvertToInstanceId(w) +
                          "\", \"aggregateProgress\": " + std::to_string(value) + "}");
    NotificationCenter_Fire("Task", "Status", (std::string("task-") + Class_ConvertToInstanceId(w)).c_str(), info);
    Dictionary_Release(&info);
  };
  // Nothing is active yet, and the figure for that is -2.
  EXPECT_EQ(progress(), "-2");
  ASSERT_TRUE(WorkflowManager_QueueTask(*a, "install"));
  Pump();
  report(*a, 0.5);
  // Tasks report fractions and the manager reports percent: 0.5 becomes 50.
  EXPECT_EQ(progress(), "50");
  ASSERT_TRUE(WorkflowManager_QueueTask(*b, "update"));
  Pump();
  report(*a, 0.25);
  report(*b, -1);
  // A single -1 makes the whole figure -1. It is not averaged with the 0.25 of the other task.
  EXPECT_EQ(progress(), "-1");

  // 0 and -7 are replaced by 30, while -1 is accepted as it stands.
  for (auto [set, got] : {std::pair{0, 30}, {-1, -1}, {45, 45}, {-7, 30}}) {
    WorkflowManager_SetStateInterval(set);
    EXPECT_EQ(WorkflowManager_GetStateInterval(), got) << set;
  }
  Finish(*a, "install");
  Finish(*b, "update");
  WorkflowManager_SetStateInterval(45);
  Pass();
  // Only 1.5 seconds have passed since the interval was set to 45. The next pass comes 46.5
  // seconds later, and then both products get their state.
  EXPECT_FALSE(Workflow_IsTaskQueued(*a, "state"));
  FakeClock::Advance(45);
  Pass();
  EXPECT_TRUE(Workflow_IsTaskRunning(*a, "state"));
  EXPECT_TRUE(Workflow_IsTaskRunning(*b, "state"));
}

TEST_F(WorkflowManagerTest, TaskEventsAreReFiredAsMergedRecordsWithoutTheApplicationCodes) {
  Notifications seen{{"WorkflowManager"}};
  auto a = Product("a");
  // The events share the sender "task-1", which is what joins them into one record.
  auto fire = [&](const char* name, const std::string& json) {
    void* info = FromJSON(json);
    NotificationCenter_Fire("Task", name, "task-1", info);
    Dictionary_Release(&info);
  };
  fire("Error", "{\"message\": \"Early\"}");  // no started record: dropped
  fire("Start", std::string("{\"name\": \"state\", \"isRemote\": false, \"workflow\": \"") + a->id() + "\"}");
  // Codes like this one drive the availability table and are not passed on as errors, so the
  // TaskError count below stays at 0.
  fire("Error", "{\"message\": \"Application_NotInstalled\"}");
  fire("Warning", "{\"message\": \"m\", \"code\": 7}");
  fire("Complete", "{\"successful\": false, \"errors\": [\"Application_NotInstalled\", \"Other\"]}");
  EXPECT_EQ(seen.Count("WorkflowManager", "TaskStart"), 1u);
  EXPECT_EQ(seen.Count("WorkflowManager", "TaskError"), 0u);
  ASSERT_EQ(seen.Count("WorkflowManager", "TaskWarning"), 1u);
  // The completion carries what the earlier events gathered: the task id and the warning's code
  // under "status". The application code is gone from the errors and only "Other" is left.
  const std::string complete = seen.Infos("WorkflowManager", "TaskComplete").at(0);
  EXPECT_NE(complete.find("\"errors\":[\"Other\"]"), std::string::npos) << complete;
  EXPECT_NE(complete.find("\"task\":\"task-1\""), std::string::npos) << complete;
  EXPECT_NE(complete.find("\"status\":{\"code\":7}"), std::string::npos) << complete;
  EXPECT_EQ(complete.find("isRemote"), std::string::npos) << complete;
}

TEST_F(WorkflowManagerTest, AddsAreCheckedAndTheCallbackRaisedOnceTheRunStarts) {
  struct Seen {
    int calls = 0;
    std::string payload;
  } got;
  // The callback decides by address which workflows may load. Here only those below /content/
  // pass, so the first add is refused.
  WorkflowManager_SetWillLoadCallback(nullptr, [](const char* url, void*) {
    return std::string_view(url).starts_with("http://127.0.0.1/content/");
  });
  Notifications seen{{"WorkflowRun"}};
  // A lambda without captures converts to the plain function pointer the manager takes, so its
  // state travels through the user pointer.
  const auto function = [](void* user, void* payload) {
    static_cast<Seen*>(user)->calls++;
    static_cast<Seen*>(user)->payload = ToJSON(payload);
  };
  std::string log = test_util::CaptureLog([&] {
    EXPECT_FALSE(WorkflowManager_Add("http://elsewhere/x.yaml", &got, function));
    void* inline_ = FromJSON("{\"content\": \"a: b\"}");
    EXPECT_FALSE(WorkflowManager_AddInterop(inline_, "cb"));
    Dictionary_Release(&inline_);
    void* none = FromJSON("{\"id\": \"x\"}");
    EXPECT_FALSE(WorkflowManager_AddInterop(none, "cb"));
    Dictionary_Release(&none);
  });
  EXPECT_NE(log.find("WorkflowManager - Cannot add workflow with url http://elsewhere/x.yaml"), std::string::npos);
  EXPECT_NE(log.find("WorkflowManager - Cannot add insecure workflows"), std::string::npos);
  EXPECT_NE(log.find("WorkflowManager - Cannot add workflow without url"), std::string::npos);
  ASSERT_TRUE(WorkflowManager_Add("http://127.0.0.1/content/game.yaml", &got, function));
  Pump();
  ASSERT_EQ(seen.Count("WorkflowRun", "Start"), 1u);
  const std::string start = seen.Infos("WorkflowRun", "Start")[0];
  EXPECT_NE(start.find("\"cache\":\"workflow\""), std::string::npos) << start;
  TestWorkflow w(kProduct);
  // The run start is announced twice with the same arguments, to show that the callback is used up
  // by the first.
  for (int i = 0; i < 2; ++i) {
    void* info = FromJSON(std::string("{\"task\": \"t\", \"workflow\": \"") + w.id() + "\", \"arguments\": " + start + "}");
    NotificationCenter_Fire("WorkflowRun", "RunStart", "run", info);
    Dictionary_Release(&info);
  }
  EXPECT_EQ(got.calls, 1) << start;
  EXPECT_NE(got.payload.find("\"type\":\"Workflow\""), std::string::npos) << got.payload;
  EXPECT_NE(got.payload.find(std::string("\"sender\":\"") + w.id()), std::string::npos) << got.payload;
  // A started run gives its workflow an empty list, not "null", before any task has ended.
  EXPECT_EQ(Availability(w), "[]");
  WorkflowManager_SetWillLoadCallback(nullptr, nullptr);
}

TEST_F(WorkflowManagerTest, UnloadAllAndARestartStartClean) {
  int raised = 0;
  InteropCallback* callback = Interop_AddCallback("unload-1", &raised, [](void* user, void*) { ++*static_cast<int*>(user); });
  ASSERT_TRUE(WorkflowManager_UnloadInterop("unload-1"));
  // No workflow is registered, so there is nothing to wait for and the callback is raised within
  // the call.
  EXPECT_EQ(raised, 1);

  auto a = Product("a");
  // An extra reference taken only for the count at the end: releasing it tells how many others are
  // left.
  Workflow* held = Workflow_AddRef(*a);
  callback = Interop_AddCallback("unload-2", &raised, [](void* user, void*) { ++*static_cast<int*>(user); });
  ASSERT_TRUE(WorkflowManager_UnloadInterop("unload-2"));
  EXPECT_FALSE(WorkflowManager_QueueTask(*a, "install"));  // unloading
  EXPECT_TRUE(Workflow_IsTaskQueued(*a, "unload"));
  void* done = FromJSON(std::string("{\"name\": \"unload\", \"successful\": true, \"workflow\": \"") + a->id() + "\"}");
  // The end of the last unload is what raises the waiting callback, again within the fire.
  NotificationCenter_Fire("WorkflowEvent", "Complete", a->id(), done);
  Dictionary_Release(&done);
  EXPECT_EQ(raised, 2);
  (void)callback;

  // A workflow still registered at removal is given up.
  auto b = Product("b");
  Workflow* heldB = Workflow_AddRef(*b);
  const std::string before = WorkflowManager_GetInstanceId();
  WorkflowManager_Remove();
  ASSERT_TRUE(WorkflowManager_Init());
  EXPECT_NE(before, WorkflowManager_GetInstanceId());
  // Release returns the references left. Had the manager kept its own through the removal, this
  // would be 2.
  EXPECT_EQ(Workflow_Release(&heldB), 1);  // only the fixture's own is left
  EXPECT_EQ(Workflow_Release(&held), 1);
  // A newly initialised manager reports -1 until a maximum is set.
  EXPECT_EQ(WorkflowManager_GetMaximumActiveTasks(), -1);
}

}  // namespace
