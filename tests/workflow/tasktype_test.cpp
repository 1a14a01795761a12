/*
 * Checks the registry of task types: how a name becomes a key, what replaces or removes an entry,
 * who hears of a removal, and what a task keeps once its type has gone. Most tests fill a
 * TaskTypeList of their own and look records up in it. The script type tests go through the
 * application's one shared list, so they unregister what they register. Later tests pin the
 * function table a plugin calls through, the adapters that write into fixed buffers, and the
 * aborts on bad pointers.
 */
#include "workflow/tasktype.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "core/class.h"
#include "core/str.h"
#include "tests/workflow/workflow_test_util.h"
#include "workflow/subaction.h"
#include "workflow/taskargs.h"
#include "workflow/taskmacro.h"
#include "workflow/workflowapp.h"

namespace {

using workflow::TaskTypeList;
using workflow_test::TestTask;

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new test_util::CentreEnvironment);

// CreateA and CreateB do the same and serve as two addresses, by which a test tells which
// registration a record holds. No task here is bound to either. They have to stay distinct: if a
// linker folded them into one function, the mismatch checked in the removal test would vanish.
void* CreateA(TaskStruct*) { return nullptr; }
void* CreateB(TaskStruct*) { return nullptr; }
void ReleaseA(void** instance) { *instance = nullptr; }

TEST(TaskTypeTest, DefaultTableHoldsTheBuiltInTypesInOrder) {
  const std::vector<std::string> expected = {
      "InteropLoad", "InteropUnload", "CertStoreLoad", "Queue", "Aggregate", "End", "Error", "Shutdown", "Implode",
      "Sleep", "Log", "Notification", "Status", "StringContains", "StringCompare", "NumberCompare",
      "VersionCompare", "Singleton", "Environment", "EnvironmentGet", "EnvironmentSet", "EnvironmentUnset", "Macro",
      "PlistWrite", "PlistRead", "FileCompare", "FileCopy", "FileMove", "FileDelete", "FileExists", "FileTruncate",
      "FileHash", "FileAuthenticate", "DirectoryCreate", "DirectoryCopy", "DirectoryMove", "DirectoryDelete",
      "DirectoryExists", "DirectoryList", "DirectoryIsEmpty", "DirectoryIsWritable", "DiskSpaceCheck", "Launch",
      "RepositoryCheck", "RepositoryFileCheck", "RepositorySync", "RepositoryErase", "Open", "ProgramOpen",
      "ProcessOpen", "ProgramIsOpen", "ProcessIsOpen", "ProgramClose", "ProcessClose", "ProcessList", "DMGMount",
      "DMGUnmount", "PKG", "ShortcutCreate", "ShortcutDelete", "URLRedirect", "URLRedirectMacro", "Unzip",
      "Download", "IniRead", "IniWrite", "XMLRead", "XMLWrite", "JSONRead", "JSONWrite", "Analytics", "Progress",
      "WorkflowRun"};
  // The sizes must agree before the loop, which indexes the vector up to kDefaultTaskCount; with a
  // longer table it would read past the end.
  ASSERT_EQ(expected.size(), static_cast<size_t>(kDefaultTaskCount));
  for (int i = 0; i < kDefaultTaskCount; ++i) EXPECT_STREQ(kDefaultTaskInterfaces[i]->name, expected[i].c_str()) << i;

  TaskTypeList list;
  EXPECT_TRUE(TaskTypeList_AddDefaultTasks(&list));
  for (const std::string& name : expected) {
    ASSERT_NE(list.Find(name.c_str()), nullptr) << name;
    // A name that isn't registered counts as a script task on the application's list (see
    // ScriptTypes), so false says more than that the flag is unset: the list has to know the name
    // as a native type.
    EXPECT_FALSE(list.IsScriptTask(name.c_str())) << name;
  }
  // The application list starts with them.
  EXPECT_NE(WorkflowApp_GetTaskTypeList().Find("WorkflowRun"), nullptr);
  EXPECT_TRUE(TaskTypeList_RemoveDefaultTasks(&list));
  for (const std::string& name : expected) EXPECT_EQ(list.Find(name.c_str()), nullptr) << name;
}

TEST(TaskTypeTest, KeysAreTheFirst39CharactersWithoutCase) {
  TaskTypeList list;
  // The two names share 39 characters and differ only from the 40th, "-one" against "-two", so
  // both give the same key.
  const std::string base(39, 'x');
  const std::string one = base + "-one", two = base + "-two";
  list.Add(false, ITask{"MixedCase", CreateA, nullptr, ReleaseA});
  ASSERT_NE(list.Find("mixedcase"), nullptr);
  EXPECT_STREQ(list.Find("MIXEDCASE")->name, "MixedCase");

  list.Add(false, ITask{one.c_str(), CreateA, nullptr, ReleaseA});
  // Same key as the line above, so this doesn't add a second entry. It replaces both the functions
  // and the script flag, which is why the lookups by the first name below see CreateB and a script
  // task.
  list.Add(true, ITask{two.c_str(), CreateB, nullptr, ReleaseA});
  const ITask* found = list.Find(one.c_str());
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found, list.Find(two.c_str()));
  EXPECT_EQ(found->Create, CreateB);  // the second registration replaced the first
  // The stored name is cut as well: the 43 characters passed in come back as the 39 of the base.
  EXPECT_EQ(std::string(found->name), base);
  EXPECT_TRUE(list.IsScriptTask(one.c_str()));
  // One character fewer is another key. A lookup compares whole keys and doesn't accept a prefix.
  EXPECT_EQ(list.Find(base.substr(0, 38).c_str()), nullptr);
}

TEST(TaskTypeTest, RemovingByRecordNeedsTheSameFunctions) {
  TaskTypeList list;
  list.Add(false, ITask{"Copy", CreateA, nullptr, ReleaseA});
  // Removal by record compares the functions besides the name, so a caller can't drop an entry
  // that someone else registered under its name. A different Create, or a null Release where the
  // entry has one, leaves the entry in place.
  EXPECT_FALSE(list.Remove(ITask{"Copy", CreateB, nullptr, ReleaseA}));
  EXPECT_FALSE(list.Remove(ITask{"Copy", CreateA, nullptr, nullptr}));
  EXPECT_NE(list.Find("Copy"), nullptr);
  // Only the functions have to match exactly; the name is still compared without case.
  EXPECT_TRUE(list.Remove(ITask{"copy", CreateA, nullptr, ReleaseA}));
  EXPECT_EQ(list.Find("Copy"), nullptr);
  list.Add(false, ITask{"Copy", CreateA, nullptr, ReleaseA});
  // Removal by name alone ignores the functions.
  EXPECT_TRUE(list.Remove("COPY"));
  EXPECT_FALSE(list.Remove("Copy"));
  EXPECT_FALSE(list.Remove(ITask{"Copy", CreateA, nullptr, ReleaseA}));
}

struct Told : TaskTypeList::Delegate {
  // Keeps a copy of the name as a string, since the record belongs to an entry that is about to
  // go.
  void OnTaskTypeRemove(const ITask& record) override { names.emplace_back(record.name); }
  std::vector<std::string> names;
};

TEST(TaskTypeTest, TheDelegateIsToldBeforeRemovalButNotOnReset) {
  // Declared before the lists, so it is destroyed after them; they hold a pointer to it.
  Told told;
  TaskTypeList list(&told);
  list.Add(false, ITask{"One", CreateA, nullptr, ReleaseA});
  list.Add(false, ITask{"Two", CreateA, nullptr, ReleaseA});
  list.Add(false, ITask{"Three", CreateA, nullptr, ReleaseA});
  // The delegate receives the stored record, so it hears "One" as registered and not the "one"
  // asked for here.
  list.Remove("one");
  list.Remove(ITask{"Two", CreateA, nullptr, ReleaseA});
  EXPECT_EQ(told.names, (std::vector<std::string>{"One", "Two"}));
  list.Reset();
  EXPECT_EQ(list.Find("Three"), nullptr);
  // Still the two names from the removals: Reset dropped "Three" without a call.
  EXPECT_EQ(told.names.size(), 2u);

  list.Add(false, ITask{"Moved", CreateA, nullptr, ReleaseA});
  TaskTypeList other;
  // The move takes the delegate along with the entries. The removal from the target below is still
  // reported to the same object, while the source no longer finds "Moved".
  other = std::move(list);
  EXPECT_NE(other.Find("Moved"), nullptr);
  EXPECT_EQ(list.Find("Moved"), nullptr);
  other.Remove("Moved");
  EXPECT_EQ(told.names.back(), "Moved");
  // This call aborts on a pointer that isn't a list, as the death test shows, so its success also
  // shows that the target is still a valid list after the move.
  EXPECT_TRUE(TaskTypeList_AddDefaultTasks(&other));
}

TEST(TaskTypeTest, ScriptTypes) {
  TaskTypeList& app = WorkflowApp_GetTaskTypeList();
  // Unknown names count as script tasks, so a true answer doesn't prove that an entry exists; use
  // Find for that.
  EXPECT_TRUE(app.IsScriptTask("NeverRegistered"));
  EXPECT_FALSE(app.IsScriptTask("Launch"));
  {
    std::string name = "PageType";
    EXPECT_TRUE(ScriptTaskHandler_Register(name.c_str()));
    name = "Clobbered";  // the entry keeps its own copy
  }
  // Registering again under another case succeeds but keeps the first spelling, as the name check
  // below shows. It isn't counted either: one unregister removes the type and the next returns
  // false.
  EXPECT_TRUE(ScriptTaskHandler_Register("pagetype"));
  const ITask* record = app.Find("PAGETYPE");
  ASSERT_NE(record, nullptr);
  EXPECT_STREQ(record->name, "PageType");
  EXPECT_EQ(record->Create, ScriptTask_Create);
  EXPECT_EQ(record->AddRef, nullptr);
  EXPECT_EQ(record->Release, ScriptTask_Release);
  EXPECT_TRUE(app.IsScriptTask("PageType"));
  EXPECT_TRUE(ScriptTaskHandler_Unregister("PageType"));
  EXPECT_FALSE(ScriptTaskHandler_Unregister("PageType"));
  EXPECT_EQ(app.Find("PageType"), nullptr);
}

int g_released_first = 0, g_released_second = 0;
// The address is just a non-null instance; the release functions count the call and clear the
// handle without reading what it points to.
void* CreateCounted(TaskStruct*) { return &g_released_first; }
void ReleaseFirstKind(void** instance) {
  ++g_released_first;
  *instance = nullptr;
}
void ReleaseSecondKind(void** instance) {
  ++g_released_second;
  *instance = nullptr;
}

// A page unregisters its type while one of its tasks still runs.
TEST(TaskTypeTest, ARemovedTypeOutlivesItsTasks) {
  ASSERT_TRUE(ScriptTaskHandler_Register("Ephemeral"));
  TaskStruct* task = Task_Create();
  Task_SetInterface(task, WorkflowApp_GetTaskTypeList().Find("Ephemeral"));
  // The list no longer has the entry from here on, so the type name and the comparison below have
  // to come from what the task itself holds.
  ASSERT_TRUE(ScriptTaskHandler_Unregister("Ephemeral"));
  EXPECT_STREQ(Task_GetType(task), "Ephemeral");
  EXPECT_TRUE(Task_IsType(task, "ephemeral"));
  Task_Release(&task);  // releases its script record through the removed type

  // A registration that replaces a bound type leaves the bound task with the
  // functions that made its instance.
  TaskTypeList list;
  list.Add(false, ITask{"Swap", CreateCounted, nullptr, ReleaseFirstKind});
  task = Task_Create();
  Task_SetInterface(task, list.Find("Swap"));
  list.Add(false, ITask{"Swap", CreateCounted, nullptr, ReleaseSecondKind});
  Task_Release(&task);
  EXPECT_EQ(g_released_first, 1);
  EXPECT_EQ(g_released_second, 0);
}

TEST(TaskTypeTest, PluginTableSlots) {
  // The order is a binary contract: the plugin in workflow_plugin.cpp calls by number, for example
  // slot 10 to read a string argument, 14 to set the status, 22 to complete and 33 to add an
  // error. Slot 47 is null and holds its place, so that Task_RunSubActionNext stays at 48. Slots
  // without an entry here would be compared with null, so a function appended to the table has to
  // be added here too. The cast on Task_GetBooleanArgument picks one overload.
  const void* expected[kTaskVtblSlots] = {
      reinterpret_cast<const void*>(Task_SubAction_Null),
      reinterpret_cast<const void*>(Task_SubAction_Complete),
      reinterpret_cast<const void*>(Task_IsCompleted),
      reinterpret_cast<const void*>(Task_IsCancelled),
      reinterpret_cast<const void*>(Task_GetType),
      reinterpret_cast<const void*>(Task_GetTimeElapsed),
      reinterpret_cast<const void*>(Task_GetName),
      reinterpret_cast<const void*>(Task_HasArgument),
      reinterpret_cast<const void*>(Task_GetArgumentPtr),
      reinterpret_cast<const void*>(Task_GetArgumentType),
      reinterpret_cast<const void*>(Task_GetStringArgumentBuffer),
      reinterpret_cast<const void*>(Task_GetMultiStringArgumentBuffer),
      reinterpret_cast<const void*>(static_cast<bool (*)(TaskStruct*, const char*, bool*)>(Task_GetBooleanArgument)),
      reinterpret_cast<const void*>(Task_GetNumberArgument),
      reinterpret_cast<const void*>(Task_SetStatus),
      reinterpret_cast<const void*>(Task_SetStatusString),
      reinterpret_cast<const void*>(Task_SetStatusNumber),
      reinterpret_cast<const void*>(Task_SetStatusWithDictionary),
      reinterpret_cast<const void*>(Task_SetProgress),
      reinterpret_cast<const void*>(Task_RunSubAction),
      reinterpret_cast<const void*>(Task_RunSubTask),
      reinterpret_cast<const void*>(Task_Start),
      reinterpret_cast<const void*>(Task_Complete),
      reinterpret_cast<const void*>(Task_Cancel),
      reinterpret_cast<const void*>(Task_Dump),
      reinterpret_cast<const void*>(Task_Log),
      reinterpret_cast<const void*>(Task_VerboseLog),
      reinterpret_cast<const void*>(Task_ExpandBuffer),
      reinterpret_cast<const void*>(Task_LoadFromDictionary),
      reinterpret_cast<const void*>(Task_HasError),
      reinterpret_cast<const void*>(Task_HasWarning),
      reinterpret_cast<const void*>(Task_GetErrorCount),
      reinterpret_cast<const void*>(Task_GetWarningCount),
      reinterpret_cast<const void*>(Task_AddError),
      reinterpret_cast<const void*>(Task_AddErrorFromMap),
      reinterpret_cast<const void*>(Task_GetError),
      reinterpret_cast<const void*>(Task_AddWarning),
      reinterpret_cast<const void*>(Task_GetWarning),
      reinterpret_cast<const void*>(Task_ClearErrors),
      reinterpret_cast<const void*>(Task_ClearWarnings),
      reinterpret_cast<const void*>(Task_SetDelayedCancel),
      reinterpret_cast<const void*>(Task_GetDelayedCancel),
      reinterpret_cast<const void*>(Task_GetWorkflowHandle),
      reinterpret_cast<const void*>(Task_GetDictionaryHandle),
      reinterpret_cast<const void*>(Task_GetStatusDictionaryHandle),
      reinterpret_cast<const void*>(Task_SetExpandStringCallback),
      reinterpret_cast<const void*>(Task_GetExpandStringCallback),
      nullptr,
      reinterpret_cast<const void*>(Task_RunSubActionNext),
  };
  for (int i = 0; i < kTaskVtblSlots; ++i) EXPECT_EQ(g_task_vtbl[i], expected[i]) << "slot " << i;
}

TEST(TaskTypeTest, BufferAdaptersCutAndTerminate) {
  TestTask task("t", R"({"s": "{lower:ABCDEF}", "l": ["a b"]})");
  // Filled with 'x' so that a missing terminator would show. The value expands to "abcdef", of
  // which four bytes hold "abc" and the terminator; being cut still counts as success.
  char buffer[4] = {'x', 'x', 'x', 'x'};
  EXPECT_TRUE(Task_GetStringArgumentBuffer(task, "s", buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "abc");
  EXPECT_FALSE(Task_GetStringArgumentBuffer(task, "absent", buffer, sizeof(buffer)));
  // With size 0 there is no room even for the terminator, so the call fails although the argument
  // exists.
  EXPECT_FALSE(Task_GetStringArgumentBuffer(task, "s", buffer, 0));
  char wide[32];
  EXPECT_TRUE(Task_GetMultiStringArgumentBuffer(task, "l", wide, sizeof(wide)));
  // The list is flattened to one string, here with the item in quotes and a space after it, also
  // after the last one.
  EXPECT_STREQ(wide, "\"a b\" ");
  // The buffer is both input and output: the expansion overwrites the text it was read from.
  char text[16] = "{lower:XYZ}!";
  EXPECT_TRUE(Task_ExpandBuffer(task, text, sizeof(text)));
  EXPECT_STREQ(text, "xyz!");
  // The text and its terminator fill all three bytes and the macro is never closed. That isn't a
  // failure; only the zero size below is.
  char small[3] = "{u";
  EXPECT_TRUE(Task_ExpandBuffer(task, small, sizeof(small)));
  EXPECT_FALSE(Task_ExpandBuffer(task, small, 0));
}

TEST(TaskTypeDeathTest, Aborts) {
  // In this style the child process runs the test binary anew instead of continuing from a fork,
  // which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Memory that isn't a TaskTypeList: the call has to stop at its class check before using the
  // rest as one.
  uint32_t notAList[4] = {0x12345678, 0, 0, 0};
  EXPECT_DEATH(TaskTypeList_AddDefaultTasks(reinterpret_cast<TaskTypeList*>(notAList)), "Class mismatch pointer");
  EXPECT_DEATH(TaskTypeList_RemoveDefaultTasks(nullptr), "Pointer is NULL");
  EXPECT_DEATH(
      {
        TaskTypeList list;
        list.Add(false, ITask{nullptr, CreateA, nullptr, ReleaseA});
      },
      "Pointer is NULL");
  EXPECT_DEATH(ScriptTaskHandler_Register(nullptr), "Pointer is NULL");
}

}  // namespace
