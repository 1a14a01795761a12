/*
 * Keeps a list of items in the order they were added and hands out ready ones within a limit on
 * how many run at once. An item is added, given its callbacks, marked ready, started by
 * TaskScheduler_StartNextReadyItem and ended by TaskScheduler_CompleteItem, which frees it. Each
 * of these steps moves the item between the counts of ready and active items, and the scheduler is
 * idle while both are zero. Nothing starts by itself: the owner has to ask for the next item, for
 * instance from a callback.
 */
#include "workflow/taskscheduler.h"

#include <list>
#include <memory>
#include <source_location>
#include <string>

#include "core/class.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/time.h"

struct TaskSchedulerItem {
  // First: the item operations check it like a class id.
  uint32_t class_word = kTaskSchedulerItemClassWord;
  std::string name;
  // The parent and the workflow are plain pointers: no reference is taken or released here, so the
  // owner must keep them alive for as long as it reads them from the item.
  TaskStruct* parent = nullptr;
  void* macros = nullptr;
  Workflow* workflow = nullptr;
  int32_t delay = 0;
  double start_time = 0;
  double end_time = 0;
  void* start_user = nullptr;
  TaskSchedulerItemStartCallback start = nullptr;
  void* complete_user = nullptr;
  TaskSchedulerItemCompleteCallback complete = nullptr;
  bool ready = false;
  bool active = false;
  // Started within the limit: its completion gives the place back.
  bool limited = false;
  // The item's own place in the list, so that completion needs no search. A std::list iterator
  // stays valid while other items come and go.
  std::list<std::unique_ptr<TaskSchedulerItem>>::iterator self;

  ~TaskSchedulerItem() {
    if (macros) Dictionary_Release(&macros);
  }
};

struct TaskScheduler {
  ClassStruct header;
  // Counts started items, exempt ones included, while limited_count covers only those that took a
  // place under max_active. With two items of delay 0 and one of delay -1 running, active_count is
  // 3 and limited_count is 2.
  int32_t active_count = 0;
  int32_t ready_count = 0;
  int32_t limited_count = 0;
  int32_t max_active = -1;
  std::list<std::unique_ptr<TaskSchedulerItem>> items;
  void* activate_user = nullptr;
  TaskSchedulerCallback activate = nullptr;
  void* deactivate_user = nullptr;
  TaskSchedulerCallback deactivate = nullptr;
  // Counts resets, so that a completion learns whether its callbacks reset
  // the list under it.
  uint64_t resets = 0;
};

namespace {

// The default argument is evaluated at the call, so a failed check is given the position in the
// calling function and not this helper's.
TaskScheduler& Check(TaskScheduler* scheduler, const std::source_location& where = std::source_location::current()) {
  core::CheckHandle(scheduler, kTaskSchedulerClassId, where);
  return *scheduler;
}

TaskSchedulerItem& CheckItem(TaskSchedulerItem* item,
                             const std::source_location& where = std::source_location::current()) {
  core::CheckClassId(item, kTaskSchedulerItemClassWord, where);
  return *item;
}

bool Idle(const TaskScheduler& s) { return s.active_count == 0 && s.ready_count == 0; }

bool DeleteScheduler(void** handle) {
  auto* scheduler = static_cast<TaskScheduler*>(*handle);
  Check(scheduler);
  delete scheduler;
  *handle = nullptr;
  return true;
}

}  // namespace

TaskScheduler* TaskScheduler_Create() {
  auto* scheduler = new TaskScheduler;
  scheduler->header.Init(kTaskSchedulerClassId, DeleteScheduler);
  return scheduler;
}

TaskScheduler* TaskScheduler_AddRef(TaskScheduler* scheduler) {
  Check(scheduler);
  return static_cast<TaskScheduler*>(Class_AddRef(scheduler));
}

int32_t TaskScheduler_Release(TaskScheduler** scheduler) {
  core::CheckPointer(scheduler);
  // A handle that is already null answers 0 and touches nothing.
  if (!*scheduler) return 0;
  Check(*scheduler);
  return Class_Release(reinterpret_cast<void**>(scheduler));
}

TaskSchedulerItem* TaskScheduler_AddItemWithDelay(TaskScheduler* scheduler, const char* name, int32_t delay,
                                                  TaskStruct* parent, void* macros) {
  TaskScheduler& s = Check(scheduler);
  core::CheckPointer(name);
  auto item = std::make_unique<TaskSchedulerItem>();
  item->name = name;
  item->delay = delay;
  item->parent = parent;
  // Without macros no dictionary is made, so the item's handle stays null and its destructor has
  // nothing to release.
  if (macros) {
    item->macros = Dictionary_Create();
    Dictionary_Merge(item->macros, macros, core::merge_flags::kOverwrite);
  }
  // Taken before the move empties the unique_ptr. The list stores pointers, so this address holds
  // until the item is completed or the list is reset.
  TaskSchedulerItem* raw = item.get();
  s.items.push_back(std::move(item));
  raw->self = std::prev(s.items.end());
  return raw;
}

bool TaskScheduler_ItemSetWorkflowHandle(TaskScheduler* scheduler, TaskSchedulerItem* item, Workflow* workflow) {
  Check(scheduler);
  CheckItem(item).workflow = workflow;
  return true;
}

bool TaskScheduler_ItemSetStartCallback(TaskScheduler* scheduler, TaskSchedulerItem* item, void* user,
                                        TaskSchedulerItemStartCallback function) {
  Check(scheduler);
  TaskSchedulerItem& i = CheckItem(item);
  i.start_user = user;
  i.start = function;
  return true;
}

bool TaskScheduler_ItemSetCompleteCallback(TaskScheduler* scheduler, TaskSchedulerItem* item, void* user,
                                           TaskSchedulerItemCompleteCallback function) {
  Check(scheduler);
  TaskSchedulerItem& i = CheckItem(item);
  i.complete_user = user;
  i.complete = function;
  return true;
}

bool TaskScheduler_SetItemReady(TaskScheduler* scheduler, TaskSchedulerItem* item) {
  TaskScheduler& s = Check(scheduler);
  TaskSchedulerItem& i = CheckItem(item);
  i.ready = true;
  // Idle is tested before the count rises, as it could not hold afterwards. When two items become
  // ready in turn, the first finds both counts at 0 and activates the scheduler; the second finds
  // ready_count at 1 and does not.
  if (Idle(s) && s.activate) s.activate(scheduler, s.activate_user);
  ++s.ready_count;
  return true;
}

TaskSchedulerItem* TaskScheduler_StartNextReadyItem(TaskScheduler* scheduler) {
  TaskScheduler& s = Check(scheduler);
  if (s.items.empty()) return nullptr;
  const double now = Time_GetCurrent();
  for (const auto& entry : s.items) {
    if (!entry) continue;  // being completed
    TaskSchedulerItem& i = *entry;
    if (!i.ready || i.active) continue;
    // A positive delay is compared with the clock itself, not with the time since the item was
    // added. With a delay of 120 the limit still applies at 120.0 and no longer at 120.5.
    const bool exempt = i.delay == -1 || (i.delay > 0 && now > i.delay);
    if (!exempt) {
      // A full limit skips this item but not the search, so a later exempt item can start ahead of
      // it. With max_active 2 and limited_count 2, an item of delay 0 waits while one of delay -1
      // behind it starts.
      if (s.max_active != -1 && s.limited_count >= s.max_active) continue;
      ++s.limited_count;
      i.limited = true;
    }
    --s.ready_count;
    i.active = true;
    i.start_time = Time_GetCurrent();
    if (i.start) i.start(scheduler, &i, i.start_user);
    ++s.active_count;
    return &i;
  }
  return nullptr;
}

bool TaskScheduler_CompleteItem(TaskScheduler* scheduler, TaskSchedulerItem* item, void* result) {
  TaskScheduler& s = Check(scheduler);
  TaskSchedulerItem& i = CheckItem(item);
  // The callbacks may give up the owner's last reference to the scheduler.
  TaskScheduler* hold = TaskScheduler_AddRef(scheduler);
  i.end_time = Time_GetCurrent();
  const bool counted = i.ready;
  if (i.ready) {
    if (i.active) {
      // An exempt item never took a place, so only a limited one gives its place back.
      if (i.limited) --s.limited_count;
      i.limited = false;
      --s.active_count;
      i.active = false;
    } else {
      --s.ready_count;
    }
  }
  // The item stays listed while its callbacks run, but they may reset the
  // list: the item is held here meanwhile.
  std::unique_ptr<TaskSchedulerItem> owned = std::move(*i.self);
  const uint64_t resets = s.resets;
  // The counts are already lowered, so the callback can start the next item in the freed place.
  // With max_active 1, limited_count is back at 0 here; if the callback starts another item,
  // active_count is 1 again and the deactivate callback below is not called.
  if (i.complete) i.complete(scheduler, &i, i.complete_user, result);
  // Only an item that made the scheduler busy can make it idle again.
  if (counted && Idle(s) && s.deactivate) s.deactivate(scheduler, s.deactivate_user);
  // A reset has destroyed the list node and made the iterator invalid, so the erase happens only
  // when the counter has not moved. It must come before the item is freed, because the iterator is
  // read from the item.
  if (s.resets == resets) s.items.erase(i.self);
  owned.reset();
  TaskScheduler_Release(&hold);
  return true;
}

bool TaskScheduler_HasItem(TaskScheduler* scheduler, const char* name) {
  TaskScheduler& s = Check(scheduler);
  core::CheckPointer(name);
  // Completion empties the item's slot before its callbacks run, so they no longer find its name
  // here, though TaskScheduler_GetItemCount still counts the slot until it is erased.
  for (const auto& entry : s.items)
    if (entry && entry->name == name) return true;
  return false;
}

int TaskScheduler_GetItemCount(TaskScheduler* scheduler) { return static_cast<int>(Check(scheduler).items.size()); }

int TaskScheduler_GetActiveCount(TaskScheduler* scheduler) { return Check(scheduler).active_count; }

bool TaskScheduler_SetMaxActive(TaskScheduler* scheduler, int32_t maxActive) {
  // Running items are not affected, and a higher limit starts nothing by itself. After a drop from
  // 3 to 1 with three limited items running, all three must complete before another limited one
  // starts.
  Check(scheduler).max_active = maxActive;
  return true;
}

bool TaskScheduler_SetActivateCallback(TaskScheduler* scheduler, void* user, TaskSchedulerCallback function) {
  TaskScheduler& s = Check(scheduler);
  s.activate_user = user;
  s.activate = function;
  return true;
}

bool TaskScheduler_SetDeactivateCallback(TaskScheduler* scheduler, void* user, TaskSchedulerCallback function) {
  TaskScheduler& s = Check(scheduler);
  s.deactivate_user = user;
  s.deactivate = function;
  return true;
}

bool TaskScheduler_Reset(TaskScheduler* scheduler) {
  TaskScheduler& s = Check(scheduler);
  // Frees the listed items, so pointers to them end here. An item whose completion is under way
  // survives until its callbacks return, because TaskScheduler_CompleteItem holds it outside the
  // list.
  s.items.clear();
  ++s.resets;
  return true;
}

// Points into the item's own string, so it is valid only until the item is freed.
const char* TaskScheduler_ItemGetName(TaskScheduler*, TaskSchedulerItem* item) { return CheckItem(item).name.c_str(); }

double TaskScheduler_ItemGetStartTime(TaskScheduler*, TaskSchedulerItem* item) { return CheckItem(item).start_time; }

// Zero until completion begins, then set before the complete callback, which can subtract the
// start time: 100.0 to 102.5 gives 2.5 seconds. An item completed without a start has a start time
// of 0.
double TaskScheduler_ItemGetEndTime(TaskScheduler*, TaskSchedulerItem* item) { return CheckItem(item).end_time; }

TaskStruct* TaskScheduler_ItemGetParentTaskHandle(TaskScheduler*, TaskSchedulerItem* item) {
  return CheckItem(item).parent;
}

void* TaskScheduler_ItemGetMacroDictionaryHandle(TaskScheduler*, TaskSchedulerItem* item) {
  return CheckItem(item).macros;
}

Workflow* TaskScheduler_ItemGetWorkflowHandle(TaskScheduler*, TaskSchedulerItem* item) {
  return CheckItem(item).workflow;
}
