// Workflow documents end to end: each document is written as a YAML or JSON
// file or buffer, loaded into definitions that must equal what python reads
// from the same bytes, then run through the workflow's queue and run with
// the main-loop pass; the "WorkflowEvent" "Complete" results, the order in
// which tasks start and the status they report are checked.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/debug.h"
#include "core/dictionary.h"
#include "core/notification.h"
#include "core/shell.h"
#include "core/str.h"
#include "tests/workflow/workflow_test_util.h"
#include "workflow/tasktype.h"
#include "workflow/workflow.h"

namespace {

using workflow_test::FakeClock;
using workflow_test::PumpUntil;
using workflow_test::TestWorkflow;
using workflow_test::ToJSON;

// Runs during static initialisation, so the environment is registered before main starts the
// tests. gtest takes ownership of the object, and the variable exists only to give the call a
// place at namespace scope.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new test_util::CentreEnvironment);

// A form settles two separate things in Load: File or Buffer picks the loading function, Yaml or
// Json picks the parser that python is told to use.
enum class Form { kYamlFile, kJsonFile, kJsonBuffer, kYamlBuffer };

bool Contains(const std::vector<std::string>& lines, std::string_view text) {
  for (const std::string& line : lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// Joins the ids with commas and no blanks. Returning true from the callback keeps the enumeration
// going. A list without entries gives an empty string, which Record takes as "no errors".
std::string ListText(void* info, const char* key) {
  std::string out;
  Dictionary_EnumerateListString(info, key, [&](const std::string& id) {
    out += (out.empty() ? "" : ",") + id;
    return true;
  });
  return out;
}

// Fixture that turns the notifications of a run into plain strings. Load fills workflow_, Queue or
// RunNow hands it tasks, WaitFor pumps the main loop, and meanwhile Record appends to the vectors
// that the tests compare.
class DocumentRun : public ::testing::Test {
 protected:
  // The null type and name subscribe to everything, so Record does the filtering. The members
  // already exist when this body runs, so Record can write to them from the first notification on.
  // The exit code is process-wide and is reset so that no earlier test shows through.
  DocumentRun() {
    NotificationCenter_AddObserver(nullptr, nullptr, this, Record);
    Debug_SetExitCode(0);
  }
  // The observer has to go here, with the same arguments as at registration. The vectors and maps
  // are declared after workflow_ and so are destroyed before it, and a notification fired while
  // the workflow goes away would otherwise write to dead containers.
  ~DocumentRun() override {
    NotificationCenter_RemoveObserver(nullptr, nullptr, this, Record);
    Debug_SetExitCode(0);
  }

  // Loads the document as the form says (file name given for files) and
  // checks the definitions against python's reading of the same bytes.
  void Load(std::string_view text, Form form, const char* fileName = "workflow.yaml") {
    // Only the python side is told the format. Workflow_LoadFile gets just the path and
    // Workflow_LoadBuffer just the bytes, so recognising the format is part of what is tested.
    const bool yaml = form == Form::kYamlFile || form == Form::kYamlBuffer;
    const std::string path = dir_.Path(fileName);
    // Written for the buffer forms too, because python reads the document from this path whatever
    // way the workflow loaded it.
    test_util::WriteFile(path, text);
    if (form == Form::kYamlFile || form == Form::kJsonFile) {
      ASSERT_TRUE(Workflow_LoadFile(workflow_, path.c_str())) << text;
    } else {
      ASSERT_TRUE(Workflow_LoadBuffer(workflow_, text.data(), static_cast<int>(text.size()), false)) << text;
    }
    const std::string ours = dir_.Path("ours.json");
    test_util::WriteFile(ours, ToJSON(Workflow_GetDictionaryHandle(workflow_)));
    // The return leaves only Load. Without python the calling test still runs all its other
    // checks, and it is reported as skipped unless one of them fails.
    if (!test_util::HavePython()) GTEST_SKIP() << "no python3";
    std::string output;
    const std::string command = std::string(test_util::kPython) + " " + test_paths::SourceDir() +
                                "/tests/workflow/document_oracle.py " + (yaml ? "yaml " : "json ") + path + " " +
                                ours;
    // The script reports its verdict by its exit status, where 0 means that both readings agree.
    // Its output is kept to show the difference on failure.
    EXPECT_EQ(test_util::RunCommand(command, &output), 0) << output;
  }

  // A queued task waits for the items before it, while RunNow starts one beside whatever is
  // running.
  void Queue(const char* name) { Workflow_QueueTask(workflow_, name, nullptr, nullptr, nullptr); }
  void RunNow(const char* name) { Workflow_RunTask(workflow_, name, nullptr, nullptr, nullptr); }
  // Passes until n items have completed.
  bool WaitFor(size_t n) {
    // The count runs from the start of the fixture, not from the last call, so a test with several
    // phases waits for 1, then 2, then 3.
    return PumpUntil([&] { return completed_.size() >= n; });
  }

  // Observed: item results ("name ok|failed[ cancelled][ missing][ E:ids]"),
  // the items' and tasks' starts, task status reports by task name.
  static bool Record(void* user, const char* type, const char* notification, const char* sender, void* info) {
    // The function is static because the notification centre takes a plain function pointer. The
    // fixture comes back through the user argument.
    auto* self = static_cast<DocumentRun*>(user);
    const std::string t = type;
    const std::string n = notification;
    if (t == "WorkflowEvent" && info) {
      const std::string name = Dictionary_GetStringByKey(info, "name").value_or("?");
      if (n == "Start") self->events_.push_back("start " + name);
      if (n != "Complete") return true;
      self->events_.push_back("complete " + name);
      // A result without a "successful" entry counts as failed, and one without "exists" counts as
      // existing, so " missing" appears only when the workflow says so explicitly.
      std::string summary = name + (Dictionary_GetBooleanByKey(info, "successful").value_or(false) ? " ok" : " failed");
      if (Dictionary_GetBooleanByKey(info, "cancelled").value_or(false)) summary += " cancelled";
      if (!Dictionary_GetBooleanByKey(info, "exists").value_or(true)) summary += " missing";
      const std::string errors = ListText(info, "errors");
      if (!errors.empty()) summary += " E:" + errors;
      self->completed_.push_back(summary);
      // The exit code is sampled at each completion because a later task can overwrite it: "end"
      // leaves -2 and "bye" afterwards leaves 3.
      self->exit_codes_[name] = Debug_ExitCode();
    } else if (t == "Task" && n == "Start" && info) {
      const std::string name = Dictionary_GetStringByKey(info, "name").value_or("?");
      // Status reports are matched to a task by their sender alone, so the sender's name is noted
      // at the start. started_ lists subtasks as well, while completed_ holds only the items
      // handed to the workflow.
      self->names_[sender] = name;
      self->started_.push_back(name);
      self->start_infos_[name] = ToJSON(info);
    } else if (t == "Task" && n == "Status" && info) {
      self->status_.push_back(self->names_[sender] + " " + ToJSON(info));
    } else if (t != "Task" && t != "Workflow" && t != "WorkflowEvent" && t != "NotificationCenter") {
      // Whatever the tasks fire themselves lands here as "type.name sender info". A sender that is
      // a known task is shown by its name, which keeps generated ids out of the expected strings.
      self->others_.push_back(t + "." + n + " " + (self->names_.count(sender) ? self->names_[sender] : sender) +
                              " " + ToJSON(info));
    }
    return true;
  }

  // The status reports of one task, in order.
  std::vector<std::string> StatusOf(const std::string& name) const {
    // The blank after the name is part of the prefix, so asking for "n" would not pick up reports
    // of "nan". It is cut off together with the name.
    std::vector<std::string> out;
    for (const std::string& s : status_)
      if (s.starts_with(name + " ")) out.push_back(s.substr(name.size() + 1));
    return out;
  }

  // Declared first, so the clock is in place before the workflow is built and is still there when
  // the workflow is destroyed.
  FakeClock clock_;
  test_util::TempDir dir_{"kl_wfdoc"};
  TestWorkflow workflow_;
  std::vector<std::string> completed_, events_, started_, status_, others_;
  std::map<std::string, std::string> names_, start_infos_;
  std::map<std::string, int> exit_codes_;
};

// "never" has no definition. It stands under the outcome that must not be taken, so choosing the
// wrong branch would add a missing-subtask error. "after?" has no definition either, but its
// question mark lets it be skipped without failing "first".
TEST_F(DocumentRun, TemplatesAndOutcomesChainTasks) {
  Load(R"(# The engine's own outcomes.
base:
  type: Log
  message: from the template
  level: base
first:
  template: base
  message: first says hi
  success: second
  complete: after?
second:
  type: Status
  phase: second
  stage: "{stage}"
  failure: never
  complete:
    action: third
    phase: overridden
third:
  type: Status
  phase: third
broken:
  type: End
  error: Broken_Error
  success: never
  failure: recover
recover:
  type: Log
  message: [recovered]
lost:
  type: Log
  message: lost
  success: nowhere
)",
       Form::kYamlFile, "flow.yaml");
  Queue("first");
  Queue("broken");
  Queue("lost");
  // Three items are queued and six tasks start. The subtasks count towards their item and give no
  // completion of their own.
  ASSERT_TRUE(WaitFor(3));
  // An item's subtasks run before the next item begins: "first" brings "second" and "third", and
  // only then does "broken" start.
  EXPECT_EQ(started_, (std::vector<std::string>{"first", "second", "third", "broken", "recover", "lost"}));
  // A failure outcome that succeeds makes its task's result a success, with
  // the task's own errors kept; a subtask that cannot be created fails it.
  EXPECT_EQ(completed_, (std::vector<std::string>{"first ok", "broken ok E:Broken_Error",
                                                  "lost failed E:Task_Error_MissingSubTask"}));
  // Templates first, then the entry's own keys.
  EXPECT_NE(start_infos_["first"].find(R"("first":{"type":"Log","message":"first says hi","level":"base")"),
            std::string::npos)
      << start_infos_["first"];
  EXPECT_EQ(StatusOf("first"), std::vector<std::string>{R"({"message":"first says hi"})"});
  // Status values are used as written; the action's key overrides, "action"
  // itself does not arrive.
  EXPECT_EQ(StatusOf("second"),
            std::vector<std::string>{
                R"({"phase":"second","stage":"{stage}","failure":"never","complete":{"action":"third","phase":"overridden"}})"});
  // The key given beside "action" replaces the one in the definition of "third", so "overridden"
  // arrives where the entry says "third".
  EXPECT_EQ(StatusOf("third"), std::vector<std::string>{R"({"phase":"overridden"})"});
  EXPECT_TRUE(workflow_.Logged("Skipping subtask after"));
  EXPECT_TRUE(workflow_.Logged("Cannot find task nowhere"));
  // No Status task here targets the workflow, so its own dictionary exists but stays empty. A null
  // handle would give "" and fail the comparison.
  EXPECT_EQ(Workflow_GetStatusDictionaryHandle(workflow_) ? ToJSON(Workflow_GetStatusDictionaryHandle(workflow_)) : "",
            "{}");
}

// Each case names a task to start for each outcome, so the tasks that follow it show which
// outcomes were found. "1.10" against "1.9" must give "ne gt", since 10 is more than 9 as a number
// although it sorts lower as text.
TEST_F(DocumentRun, ComparisonsTakeTheirBranches) {
  Load(R"({
  "outcomes": {"equalTo": "eq", "notEqualTo": "ne", "greaterThan": "gt", "lessThan": "lt"},
  "eq": {"type": "Log", "message": "eq"}, "ne": {"type": "Log", "message": "ne"},
  "gt": {"type": "Log", "message": "gt"}, "lt": {"type": "Log", "message": "lt"},
  "v1": {"type": "VersionCompare", "template": "outcomes", "versionOne": "1.10", "versionTwo": "1.9"},
  "v2": {"type": "VersionCompare", "template": "outcomes", "versionOne": "V2", "versionTwo": "2.0"},
  "v3": {"type": "VersionCompare", "template": "outcomes", "versionOne": "1,2", "versionTwo": "1.2"},
  "v4": {"type": "VersionCompare", "template": "outcomes", "versionOne": "1.0", "versionTwo": "1.0b"},
  "v5": {"type": "VersionCompare", "template": "outcomes", "versionOne": "1.x", "versionTwo": "1.0"},
  "s1": {"type": "StringCompare", "template": "outcomes", "stringOne": "abc", "stringTwo": "abcd"},
  "s2": {"type": "StringCompare", "template": "outcomes", "stringOne": "B", "stringTwo": "a", "ignoreCase": true},
  "s3": {"type": "StringCompare", "template": "outcomes", "stringOne": "B", "stringTwo": "a"},
  "n1": {"type": "NumberCompare", "template": "outcomes", "numberOne": 1e3, "numberTwo": "1000"},
  "n2": {"type": "NumberCompare", "template": "outcomes", "numberOne": 0, "numberTwo": 1},
  "n3": {"type": "NumberCompare", "template": "outcomes", "numberOne": 1, "numberTwo": "ten"},
  "c1": {"type": "StringContains", "stringOne": "ABC", "stringTwo": "b", "found": "eq", "notFound": "ne"},
  "c2": {"type": "StringContains", "stringOne": "ABC", "stringTwo": "b", "ignoreCase": true, "found": "eq"},
  "c3": {"type": "StringContains", "stringOne": "ABC", "stringTwo": "", "found": "eq"},
  "only": {"type": "VersionCompare", "versionOne": "1", "versionTwo": "2", "lessThan": "lt"},
  "nan": {"type": "NumberCompare", "template": "outcomes", "numberOne": 0, "numberTwo": 1}
})",
       Form::kJsonFile, "compare.JSON");
  // No document form holds a NaN: the test puts one into the definitions.
  void* entry = nullptr;
  ASSERT_TRUE(Dictionary_GetDictionaryByKey(Workflow_GetDictionaryHandle(workflow_), "nan", &entry));
  void* item = nullptr;
  ASSERT_TRUE(Dictionary_ItemFindByKey(entry, "numberOne", nullptr, &item));
  // The value is stored as text. The read-back below shows that the float getter turns it into a
  // real NaN; without that the case would just compare an ordinary number.
  Dictionary_ItemSetBuffer(entry, item, std::string_view("nan"));
  double nan = 0;
  ASSERT_TRUE(Dictionary_ItemGetFloat(entry, item, &nan));
  ASSERT_TRUE(std::isnan(nan));

  // The order matters, because the failed cases are looked up by position further down: "v5" is
  // item 4 and "n3" is item 10, counted from 0.
  const std::vector<std::string> cases = {"v1", "v2", "v3", "v4", "v5", "s1", "s2", "s3", "n1",
                                          "n2", "n3", "c1", "c2", "c3", "only", "nan"};
  for (const std::string& c : cases) Queue(c.c_str());
  ASSERT_TRUE(WaitFor(cases.size()));
  // The branches each case ran, from the order of the starts.
  std::map<std::string, std::string> branches;
  std::string current;
  // Queued items run one after another, so every branch start belongs to the last case seen. The
  // starts v1, ne, gt, v2, eq give "ne gt" for v1 and "eq" for v2. A case that starts no branch
  // never gets a key.
  for (const std::string& name : started_) {
    if (name.size() == 2 && (name == "eq" || name == "ne" || name == "gt" || name == "lt"))
      branches[current] += (branches[current].empty() ? "" : " ") + name;
    else
      current = name;
  }
  // "v5" and "n3" are absent because they fail on their arguments and take no branch. "only"
  // defines just lessThan, so its inequality starts nothing more, and the NaN case is expected to
  // count as less.
  const std::map<std::string, std::string> expected = {
      {"v1", "ne gt"}, {"v2", "eq"},    {"v3", "eq"}, {"v4", "ne lt"},  {"s1", "ne lt"}, {"s2", "ne gt"},
      {"s3", "ne lt"}, {"n1", "eq"},    {"n2", "ne lt"}, {"c1", "ne"},  {"c2", "eq"},    {"c3", "eq"},
      {"only", "lt"},  {"nan", "ne lt"}};
  EXPECT_EQ(branches, expected);
  EXPECT_EQ(completed_[4], "v5 failed E:Task_Error_InvalidArg");
  EXPECT_EQ(completed_[10], "n3 failed E:Task_Error_InvalidArg");
  EXPECT_TRUE(workflow_.Logged("versionOne or versionTwo has incorrect format"));
  EXPECT_TRUE(workflow_.Logged("numberTwo argument is not numeric"));
  EXPECT_TRUE(workflow_.Logged("Compare version 1.10 to 1.9 = 1"));
  EXPECT_TRUE(workflow_.Logged("Compare string B to a = 1"));
  // Without ignoreCase the result is the difference of the character codes, 66 - 97 = -31. With
  // it, "b" against "a" gives the 1 checked above.
  EXPECT_TRUE(workflow_.Logged("Compare string B to a = -31"));
  EXPECT_TRUE(workflow_.Logged("Compare number 1000.000000000000 to 1000.000000000000"));
  EXPECT_TRUE(workflow_.Logged("String ABC contains b = 0"));
}

TEST_F(DocumentRun, BasicTypesDoTheirWork) {
  // Three names of 40 characters joined by two arrows of 4 make a chain of 128 characters, one
  // more than the 127 that the log check below compares.
  const std::string a(40, 'a'), b(40, 'b'), c(40, 'c');
  // The blanks, newline and tab before the brace check that leading white space does not keep a
  // JSON buffer from loading.
  const std::string document = "  \n\t {\n"
                               R"("end": {"type": "End", "exitCode": -2.7},
"endError": {"type": "End", "error": "Game_Error_{lower:X}"},
"lonelyError": {"type": "Error", "message": "Alone"},
")" + a + R"(": {"type": "Log", "message": "1", "success": ")" + b + R"("},
")" + b + R"(": {"type": "Log", "message": "2", "success": ")" + c + R"("},
")" + c + R"(": {"type": "Log", "message": "3", "success": "oops"},
"oops": {"type": "Error", "message": "Chain_Error"},
"setWorkflow": {"type": "Status", "target": "workflow", "stage": "installing"},
"badTarget": {"type": "Status", "target": "this.parent", "stage": "lost"},
"parentTask": {"type": "Log", "message": "p", "success": "setParent"},
"setParent": {"type": "Status", "target": "this.parent", "progress": 0.5},
"skin": {"type": "Notification", "event": "Skin", "content": {"page": "{lower:HOME}"}},
"later": {"type": "Notification", "event": "Game.Ready", "delay": 1500, "content": "{\"level\": 2}"},
"mixed": {"type": "Log", "message": ["a", 5, "b"]},
"number": {"type": "Log", "message": 5},
"silent": {"type": "Log"},
"bye": {"type": "Shutdown", "exitCode": 3, "restart": true, "note": "{lower:BYE}"},
"update": {"type": "Shutdown", "selfUpdate": true},
"envSet": {"type": "EnvironmentSet", "key": "KL_WF_TEST_ENV", "value": "{lower:ON}"},
"envGet": {"type": "EnvironmentGet", "key": "KL_WF_TEST_ENV"},
"envUnset": {"type": "EnvironmentUnset", "key": "KL_WF_TEST_ENV"},
"envPairs": {"type": "Environment", "keyValuePairs": {"KL_WF_TEST_A": "{lower:A}", "KL_WF_SKIP": 1}},
"envNothing": {"type": "Environment"}
})";
  // The default file name ends in .yaml, which does no harm here: only python reads that file, and
  // it is told "json".
  Load(document, Form::kJsonBuffer);
  // "oops", "setParent" and the long b and c names are not queued because they run as subtasks.
  // "badTarget" is queued directly, so it has no parent to address and has to fail.
  const std::vector<std::string> names = {"end",  "endError", "lonelyError", a,        "setWorkflow", "badTarget",
                                          "parentTask", "skin", "later",    "mixed",  "number",      "silent",
                                          "bye",  "update",   "envSet",      "envGet", "envUnset",    "envPairs",
                                          "envNothing"};
  for (const std::string& name : names) Queue(name.c_str());
  ASSERT_TRUE(WaitFor(names.size()));
  // The delayed notification may come after the last item has completed, so it needs a wait of its
  // own. Four are expected: one each from "skin", "later", "bye" and "update".
  EXPECT_TRUE(PumpUntil([&] { return others_.size() >= 4; }));

  EXPECT_EQ(completed_, (std::vector<std::string>{
                            "end ok", "endError failed E:Game_Error_x", "lonelyError failed E:Alone",
                            a + " failed E:Chain_Error", "setWorkflow ok", "badTarget failed E:Task_Error_InvalidArg",
                            "parentTask ok", "skin ok", "later ok", "mixed ok", "number ok",
                            "silent failed E:Task_Error_MissingArg", "bye ok", "update ok", "envSet ok", "envGet ok",
                            "envUnset ok", "envPairs ok", "envNothing failed E:Task_Error_MissingArg"}));
  // -2.7 truncates toward zero; "bye" sets its own later.
  EXPECT_EQ(exit_codes_["end"], -2);
  // "update" runs after "bye" but names no exit code, so the 3 stays.
  EXPECT_EQ(Debug_ExitCode(), 3);
  EXPECT_TRUE(workflow_.Logged("Error Chain - "));
  // The chain reads from the innermost task outwards: a starts b, b starts c, and c's subtask
  // "oops" raises the error, so c comes first.
  EXPECT_TRUE(workflow_.Logged("Error Chain - " + (c + " -> " + b + " -> " + a).substr(0, 127)));
  EXPECT_EQ(ToJSON(Workflow_GetStatusDictionaryHandle(workflow_)), R"({"stage":"installing"})");
  EXPECT_EQ(StatusOf("badTarget"), std::vector<std::string>{R"({"errors":["Task_Error_InvalidArg"]})"});
  EXPECT_TRUE(workflow_.Logged("Cannot locate target"));
  // The progress set by "setParent" shows up under "parentTask", because a status with the target
  // "this.parent" is reported by the parent.
  EXPECT_EQ(StatusOf("parentTask"), (std::vector<std::string>{R"({"message":"p"})", R"({"progress":0.5})"}));
  // Each string of the list is a report of its own. The 5 between them is passed over without
  // failing the task, just as "number" succeeds with no report at all.
  EXPECT_EQ(StatusOf("mixed"), (std::vector<std::string>{R"({"message":"a"})", R"({"message":"b"})"}));
  EXPECT_TRUE(StatusOf("number").empty());
  EXPECT_TRUE(workflow_.Logged("\"message\" argument not defined"));
  EXPECT_EQ(StatusOf("envGet"), std::vector<std::string>{R"({"KL_WF_TEST_ENV":"on"})"});
  // "envUnset" ran after "envGet" had read the value, so nothing is left of it by now.
  EXPECT_EQ(Platform_GetEnvironmentVariable("KL_WF_TEST_ENV"), "");
  EXPECT_EQ(Platform_GetEnvironmentVariable("KL_WF_TEST_A"), "a");
  EXPECT_EQ(Platform_GetEnvironmentVariable("KL_WF_SKIP"), "");
  EXPECT_TRUE(workflow_.Logged("key/keyValuePairs argument not defined"));
  // Environment variables belong to the whole process, and no task in the document removes this
  // one.
  Platform_UnsetEnvironmentVariable("KL_WF_TEST_A");
  // Notifications fired by tasks, with the task as sender; the delayed one
  // arrives when its time has come.
  const std::string ready = R"(Game.Ready later {"level":2})";
  ASSERT_EQ(std::count(others_.begin(), others_.end(), ready), 1) << testing::PrintToString(others_);
  // The delayed notification's place among the others depends on the clock. It is counted and
  // taken out first, so that the rest can be compared in order.
  std::erase(others_, ready);
  // An event without a dot serves as both type and name, giving "Skin.Skin", while "Game.Ready" is
  // split at the dot. "canRemote" is not in the document; the self-update shutdown adds it.
  EXPECT_EQ(others_, (std::vector<std::string>{
                         R"(Skin.Skin skin {"page":"home"})",
                         R"(WorkflowApp.Shutdown bye {"type":"Shutdown","exitCode":3,"restart":true,"note":"bye"})",
                         R"(WorkflowApp.Shutdown update {"type":"Shutdown","selfUpdate":true,"canRemote":false})",
                     }));
  EXPECT_TRUE(workflow_.Logged("Firing event Game.Ready after 1500.00ms"));
  EXPECT_TRUE(workflow_.Logged("Initiating self-update shutdown"));
  EXPECT_TRUE(workflow_.Logged("Initiating shutdown"));
}

TEST_F(DocumentRun, QueuedTasksWaitWhileRunTasksStartAtOnce) {
  Load(R"(slow1:
  type: Sleep
  seconds: 1
slow2:
  type: Sleep
  seconds: 1
quick:
  type: Log
  message: quick
)",
       Form::kYamlFile, "schedule.yml");
  Queue("slow1");
  Queue("slow2");
  RunNow("quick");
  Queue("absent");
  ASSERT_TRUE(WaitFor(4));
  // "quick" starts and ends while "slow1" still sleeps, whereas "slow2" waits for "slow1" to
  // complete. A task that does not exist still gets its turn, with both a start and a complete
  // event.
  EXPECT_EQ(events_, (std::vector<std::string>{"start slow1", "start quick", "complete quick", "complete slow1",
                                               "start slow2", "complete slow2", "start absent", "complete absent"}));
  EXPECT_EQ(completed_.back(), "absent failed missing");
  EXPECT_TRUE(workflow_.Logged("Cannot find task absent"));
  EXPECT_FALSE(Workflow_IsActivated(workflow_));
}

TEST_F(DocumentRun, CancellingWhileLoadRunsTakesOnlyScriptLeaves) {
  // The type has to be known before a task of it starts. Nothing in this test completes a PageWork
  // task, so "load" keeps running until the cancel.
  ASSERT_TRUE(ScriptTaskHandler_Register("PageWork"));
  Load(R"(load:
  type: NumberCompare
  numberOne: 1
  numberTwo: 1
  equalTo: page
page:
  type: PageWork
nap:
  type: Sleep
  seconds: 30
later:
  type: Sleep
  seconds: 30
  complete: nap
)",
       Form::kYamlBuffer);
  Queue("load");
  ASSERT_TRUE(PumpUntil([&] { return started_.size() == 2; }));
  // "load" runs with the page's task below it: only that script leaf goes.
  EXPECT_FALSE(Workflow_CancelTasks(workflow_));
  EXPECT_TRUE(workflow_.Logged("Cannot cancel load/unload tasks. Waiting for its finish."));
  ASSERT_TRUE(WaitFor(1));
  EXPECT_EQ(completed_[0], "load failed cancelled E:Task_Error_Cancelled");

  // A native leaf below "load" is left alone.
  const char* text = "load: {type: StringContains, stringOne: a, stringTwo: a, found: nap}";
  // With true as the last argument the text adds to the definitions already loaded. It replaces
  // "load" only, and "nap" and "later" can still be run below.
  Workflow_LoadBuffer(workflow_, text, static_cast<int>(std::strlen(text)), true);
  Queue("load");
  ASSERT_TRUE(PumpUntil([&] { return started_.size() == 4; }));
  EXPECT_FALSE(Workflow_CancelTasks(workflow_));
  // One pass gives a wrongly accepted cancel the chance to show itself before the count is
  // checked. After that "nap" sleeps to its end and "load" succeeds.
  workflow_test::Pump();
  EXPECT_EQ(completed_.size(), 1u);
  ASSERT_TRUE(WaitFor(2));
  EXPECT_EQ(completed_[1], "load ok");

  // Without a running "load" every leaf is cancelled, the "Workflow"
  // "Cancel" notification included.
  Queue("later");
  ASSERT_TRUE(PumpUntil([&] { return started_.size() == 5; }));
  // The workflow's id as sender addresses this workflow.
  NotificationCenter_Fire("Workflow", "Cancel", workflow_.id(), nullptr);
  ASSERT_TRUE(WaitFor(3));
  EXPECT_EQ(completed_[2], "later failed cancelled E:Task_Error_Cancelled");
  EXPECT_TRUE(Contains(workflow_.lines, "Wait cancelled - "));
  // The one start comes from the second phase. "later" names "nap" as its complete outcome, but a
  // cancelled task does not go on to it.
  EXPECT_EQ(std::count(started_.begin(), started_.end(), "nap"), 1);
  ScriptTaskHandler_Unregister("PageWork");
}

}  // namespace
