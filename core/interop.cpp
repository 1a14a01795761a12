/*
 * Runs plug-in libraries inside the program: it asks them to create instances, routes method calls
 * to those instances by id, and carries queued payloads to the page hosts as JSON. Creating,
 * looking up and calling happen at once, while releasing an instance, a library or a script
 * callback just lowers a count or notes a request. Interop_Process, called directly or through the
 * main thread's event queue, does the delayed work: it processes and removes instances, then
 * unloads libraries, deletes dead callbacks and sends the queue. One registry holds all of this
 * state, and its lock covers the library list and the instance table.
 */
#include "core/interop.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/class.h"
#include "core/authenticateflag.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/notification.h"
#include "core/platform_library.h"
#include "core/str.h"
#include "core/thread.h"
#include "core/time.h"

// ref_count counts loads of the same module, not instances. The record outlives a count of zero:
// LibraryPass first starts a thread that runs unload, and deletes the record in a later pass, once
// that thread has ended.
struct InteropLibrary : core::MemoryTrackable {
  uint32_t class_id = kInteropLibraryClassId;
  std::atomic<int32_t> ref_count{1};
  InteropCreateInstanceFunction create = nullptr;
  InteropSetOverrideFunction set_override = nullptr;
  InteropSetOptionFunction set_option = nullptr;
  InteropLoadFunction load = nullptr;
  InteropUnloadFunction unload = nullptr;
  void* module = nullptr;
  // Non-null from the start of the unload thread until it is joined. Creation skips such a
  // library, and a new load of the same module does not reuse its record.
  Thread* removal_thread = nullptr;
  std::string name;
  // Free requests not yet carried out. LibraryPass turns one of them into a drop of ref_count when
  // the table holds no instance of this library.
  std::atomic<int32_t> pending_free{0};
};

// Two lifetimes meet here. ref_count says how long the context is in use: it counts creators and
// calls in progress, and at zero the record waits for InstancePass. The shared_ptr around the
// record just keeps its memory valid for code that still holds a copy after the table has let go.
struct InteropInstance : core::MemoryTrackable {
  uint32_t class_id = kInteropInstanceClassId;
  std::atomic<int32_t> ref_count{1};
  double last_report = 0;
  double created = 0;
  void* context = nullptr;
  void* owner = nullptr;
  InteropReleaseFunction release = nullptr;
  InteropInvokeFunction invoke = nullptr;
  InteropProcessFunction process = nullptr;
  InteropLibrary* library = nullptr;
  std::string id;
};

// A record whose count has reached zero stays in the list until CallbackPass deletes it; lookups
// by id skip it meanwhile.
struct InteropCallback : core::MemoryTrackable {
  uint32_t class_id = kInteropCallbackClassId;
  char id[kInteropIdSize] = {};
  void* user = nullptr;
  InteropCallbackFunction function = nullptr;
  int32_t ref_count = 1;
};

// The registry keeps one record for a given pair of user and execute. The header's instance_id is
// passed to execute with every batch.
struct InteropExecuteCallback {
  ClassStruct header;
  void* user;
  InteropExecuteFunction execute;
  // Script-class instances of the page host that share this callback.
  int32_t holders;
};

namespace {

// Seconds of work after which a pass stops and leaves the rest for later. It is tested after an
// item is done, so a single slow item can overrun it.
constexpr float kBudget = 0.1f;
constexpr double kReportInterval = 15.0;

using InstancePtr = std::shared_ptr<InteropInstance>;
using InstanceMap =
    std::unordered_map<std::string, InstancePtr, core::StringCaseHash, core::StringCaseEqualTo>;

// The lock guards libraries and instances: shared for reading, unique for changing the list or the
// table. Library functions such as create, process, invoke and release are called with the lock
// let go, because they may call back into this code and a std::shared_mutex must not be locked
// twice by one thread.
struct Registry {
  std::shared_mutex lock;
  std::vector<InteropLibrary*> libraries;
  InstanceMap instances;
  // Key of the instance the next pass starts at; a key survives rehashing.
  std::string resume;
  // Borrowed: no reference is taken when it is set, and Interop_Remove merely clears the pointer.
  void* config = nullptr;
  bool verbose = false;
  std::vector<InteropCallback*> callbacks;
  std::vector<InteropExecuteCallback*> execute_callbacks;
  // Each entry holds a Dictionary reference taken by Interop_Execute and given back by QueuePass
  // or Interop_Remove.
  std::deque<void*> payloads;
};

// The registry is created on first use and not deleted, so it stays usable while other static
// objects are being destroyed at exit.
Registry& R() {
  static Registry* registry = [] {
    auto* r = new Registry;
    r->instances.max_load_factor(1.0f);
    // At a load factor of 1 this leaves room for at least 320 instances before the table has to
    // rehash.
    r->instances.rehash(320);
    return r;
  }();
  return *registry;
}

std::atomic<double (*)()> g_clock{nullptr};

double Now() {
  // Loaded once, so a change to null on another thread cannot fall between the test and the call.
  auto clock = g_clock.load();
  return clock ? clock() : Time_GetCurrent();
}

// The default argument is evaluated where the function is called, so a failed assertion names the
// caller's position and not this helper.
void RequireMainThread(const std::source_location& where = std::source_location::current()) {
  core::Assert(Thread_GetMainId() == Thread_GetCurrentId(), "Thread_GetMainId() == Thread_GetCurrentId()",
               "Function not on main thread", where);
}

void CheckLibrary(const InteropLibrary* library, const std::source_location& where = std::source_location::current()) {
  core::CheckClassId(library, kInteropLibraryClassId, where);
}

// Adds a reference only while the count is 1 or more.
bool TryAddRef(std::atomic<int32_t>& count) {
  int32_t value = count.load();
  // A failed exchange puts the current count into value, so the condition is tested again with
  // fresh data. A count of 0 ends the loop, which keeps a released object from being revived.
  while (value >= 1)
    if (count.compare_exchange_weak(value, value + 1)) return true;
  return false;
}

bool PostedProcess(void*) {
  Interop_Process();
  return true;
}

// The registry's address serves as the event's instance, which lets Interop_Remove withdraw passes
// that are still queued.
bool PostPass() { return EventQueue_AddProcessByThreadId(Thread_GetMainId(), &R(), PostedProcess); }

// Host functions handed to libraries by name.
bool GenerateInstanceId(char* buffer, int size) {
  if (!buffer || size <= 0) return false;
  // From here on the caller has a terminated string even on failure: a size of 1 to 31 gives an
  // empty text and false.
  buffer[0] = 0;
  if (size < 32) return false;
  char guid[33];
  String_Guid(guid, sizeof(guid));
  String_CopyLength(buffer, guid, static_cast<size_t>(size));
  return true;
}

using NotificationFireJSON = bool (*)(const char*, const char*, const char*, const char*, ...);
using NotificationFireAfterDelayJSON = bool (*)(const char*, const char*, const char*, int, const char*, ...);

struct HostFunction {
  const char* name;
  void* function;
};

const HostFunction* HostFunctions() {
  // The loop in Register repeats the length 20, so both numbers must change together. The
  // static_casts in the table pick the variadic overload before its address loses its type.
  static const HostFunction table[20] = {
      {"Debug_Print", reinterpret_cast<void*>(&Log_PrintString)},
      {"Debug_Flags", reinterpret_cast<void*>(&Debug_Flags)},
      {"Class_ConvertFromInstanceId", reinterpret_cast<void*>(&Class_ConvertFromInstanceId)},
      {"Class_ConvertToInstanceId", reinterpret_cast<void*>(&Class_ConvertToInstanceId)},
      {"Class_TrackInstance", reinterpret_cast<void*>(&Class_TrackInstance)},
      {"Class_UntrackInstance", reinterpret_cast<void*>(&Class_UntrackInstance)},
      {"Authenticate_Enabled", reinterpret_cast<void*>(&Authenticate_Enabled)},
      {"Dictionary_Create", reinterpret_cast<void*>(&Dictionary_Create)},
      {"Dictionary_Delete", reinterpret_cast<void*>(&Dictionary_Release)},
      {"Dictionary_Release", reinterpret_cast<void*>(&Dictionary_Release)},
      {"NotificationCenter_AddInstanceObserver", reinterpret_cast<void*>(&NotificationCenter_AddInstanceObserver)},
      {"NotificationCenter_RemoveInstanceObserver",
       reinterpret_cast<void*>(&NotificationCenter_RemoveInstanceObserver)},
      {"NotificationCenter_AssertInstance", reinterpret_cast<void*>(&NotificationCenter_AssertInstance)},
      {"NotificationCenter_Fire", reinterpret_cast<void*>(&NotificationCenter_Fire)},
      {"NotificationCenter_FireAfterDelay", reinterpret_cast<void*>(&NotificationCenter_FireAfterDelay)},
      {"NotificationCenter_FireWithJSON",
       reinterpret_cast<void*>(static_cast<NotificationFireJSON>(&NotificationCenter_FireWithJSON))},
      {"NotificationCenter_FireWithJSONV", reinterpret_cast<void*>(&NotificationCenter_FireWithJSONV)},
      {"NotificationCenter_FireAfterDelayWithJSON",
       reinterpret_cast<void*>(
           static_cast<NotificationFireAfterDelayJSON>(&NotificationCenter_FireAfterDelayWithJSON))},
      {"NotificationCenter_FireAfterDelayWithJSONV",
       reinterpret_cast<void*>(&NotificationCenter_FireAfterDelayWithJSONV)},
      {"Interop_GenerateInstanceId", reinterpret_cast<void*>(&GenerateInstanceId)},
  };
  return table;
}

// Leaves of the configuration go to the library as (full path, value text).
void PassOptions(InteropLibrary* library, void* root, void* container) {
  void* item = nullptr;
  Dictionary_ItemGetFirst(container, &item);
  while (item) {
    if (Dictionary_ItemIsContainer(container, item)) {
      void* child = nullptr;
      // The recursion passes the same root down, so the path of a nested value is built from the
      // top of the configuration and not from its direct parent.
      if (Dictionary_ItemGetDictionaryHandle(container, item, &child) && child) PassOptions(library, root, child);
    } else {
      char path[4096];
      const char* text = nullptr;
      int length = 0;
      // A leaf is skipped without a message when its path cannot be produced in this buffer or
      // when it has no text.
      if (Dictionary_ItemGetPath(container, item, root, path, sizeof(path)) &&
          Dictionary_ItemGetBufferPtr(container, item, &text, &length) && text)
        library->set_option(path, const_cast<char*>(text));
    }
    void* next = nullptr;
    Dictionary_ItemGetNext(container, item, &next);
    item = next;
  }
}

// Runs once, at the end of registration. A configuration set after that does not reach the library
// by itself, so the handle has to be set before libraries are added.
void PassConfig(InteropLibrary* library) {
  void* config = R().config;
  if (!config || !library->set_option) return;
  void* root = Dictionary_SkipRoot(config);
  PassOptions(library, root, root);
}

InteropLibrary* Register(const char* name, InteropLoadFunction load, InteropUnloadFunction unload,
                         InteropCreateInstanceFunction create, InteropSetOverrideFunction setOverride,
                         InteropSetOptionFunction setOption, void* module) {
  // create is the one function a library must have; the others may be null and are tested before
  // use. On this failure the module stays with the caller, which has to free it.
  if (!create) {
    core::LogError("Failed to load interop: Interop_CreateInstance not found.");
    return nullptr;
  }
  auto* library = new InteropLibrary;
  library->create = create;
  library->set_override = setOverride;
  library->set_option = setOption;
  library->load = load;
  library->unload = unload;
  library->module = module;
  library->name = name ? name : "";
  {
    std::unique_lock lock(R().lock);
    R().libraries.push_back(library);
  }
  // The host functions are handed over before load runs, so load can already use them. Options
  // come last, when load has finished.
  if (setOverride) {
    const HostFunction* table = HostFunctions();
    for (int i = 0; i < 20; ++i) setOverride(table[i].name, table[i].function);
  }
  if (load) load();
  PassConfig(library);
  return library;
}

// Runs unload away from the main thread so that a slow shutdown does not hold up the pass. The
// record and the module must stay alive until this thread is joined.
void* UnloadThread(void* data) {
  auto* library = static_cast<InteropLibrary*>(data);
  CheckLibrary(library);
  core::Assert(library->ref_count.load() == 0, "library->ref_count_ == 0", "Attempted to remove an active library");
  if (library->unload) library->unload();
  return nullptr;
}

void DestroyLibrary(InteropLibrary* library) {
  library->class_id = 0;
  delete library;
}

void ReportActive(InteropInstance& instance, double now) {
  // With an interval of 15, a report at 100 blocks those at 105 and 114 and lets the one at 115
  // through. The time moves on even when nothing is logged. Callers hold just a shared lock, which
  // is enough for this write because they all run on the main thread.
  if (now - instance.last_report < kReportInterval) return;
  if (R().verbose)
    core::LogDebug("Interop instance (%s) active for %.2f second(s)", instance.id.c_str(), now - instance.created);
  instance.last_report = now;
}

// Removal takes at least two passes. For a library loaded twice and freed twice, the first pass
// takes pending_free from 2 to 1 and ref_count from 2 to 1; the second brings both to 0 and starts
// the unload thread; a later pass joins it, frees the module and deletes the record. Working on a
// copy of the list allows entries to be erased during the loop.
void LibraryPass() {
  Registry& r = R();
  std::vector<InteropLibrary*> libraries;
  {
    std::shared_lock lock(r.lock);
    libraries = r.libraries;
  }
  for (InteropLibrary* library : libraries) {
    CheckLibrary(library);
    if (library->removal_thread) {
      // A timeout of 0 just polls: a thread that is still running is looked at again in the next
      // pass. The module may be freed only after the join, since the thread executes code inside
      // it.
      if (!Thread_Join(0, &library->removal_thread)) continue;
      if (library->module) Platform_FreeLibrary(library->module);
      {
        std::unique_lock lock(r.lock);
        std::erase(r.libraries, library);
      }
      DestroyLibrary(library);
      continue;
    }
    if (library->pending_free.load() < 1) continue;
    int count = 0;
    const double now = Now();
    {
      std::shared_lock lock(r.lock);
      for (auto& [id, instance] : r.instances) {
        // Instances with a count of zero are counted too. While they are in the table their
        // release function has yet to run, and it may lie in this library.
        if (instance->library != library) continue;
        ++count;
        ReportActive(*instance, now);
      }
    }
    if (count > 0) continue;
    --library->pending_free;
    if (--library->ref_count == 0) Thread_Begin(&library->removal_thread, library, UnloadThread);
  }
}

// Takes the record out of the table (when it is still there) and releases it.
void RemoveInstance(const InstancePtr& instance) {
  {
    std::unique_lock lock(R().lock);
    auto it = R().instances.find(instance->id);
    // A new instance may have taken over the id in the meantime. Comparing the pointers leaves
    // that one in the table.
    if (it != R().instances.end() && it->second == instance) R().instances.erase(it);
  }
  if (instance->release) instance->release(&instance->context);
}

// Works on a copy of the pointers, so process and release functions may create or remove instances
// during the loop. When the budget runs out, the id of the next instance is kept. With A, B and C
// in table order and time up after A, the next pass starts at B, goes on to C and clears the mark,
// and the one after that starts at A again.
void InstancePass() {
  Registry& r = R();
  const double start = Now();
  std::vector<InstancePtr> snapshot;
  size_t index = 0;
  {
    std::shared_lock lock(r.lock);
    snapshot.reserve(r.instances.size());
    for (auto& [id, instance] : r.instances) snapshot.push_back(instance);
  }
  // If the marked instance has gone since the last pass, index stays 0 and the pass starts from
  // the beginning.
  if (!r.resume.empty()) {
    core::StringCaseEqualTo equal;
    for (size_t i = 0; i < snapshot.size(); ++i)
      if (equal(snapshot[i]->id, r.resume)) {
        index = i;
        break;
      }
  }
  r.resume.clear();
  for (; index < snapshot.size(); ++index) {
    InstancePtr& instance = snapshot[index];
    // The extra reference keeps the count above zero while process runs. An instance released from
    // inside its own process goes 1, 2, 1, 0 and is removed just below, after the call has
    // returned. One that was already released is not processed again.
    if (instance->process && TryAddRef(instance->ref_count)) {
      instance->process(instance->context);
      --instance->ref_count;
    }
    const int32_t count = instance->ref_count.load();
    if (count < 1) {
      if (count != 0) core::LogError("Invalid reference count %d on %s", count, instance->id.c_str());
      if (r.verbose)
        core::LogDebug("Interop remove instance (%s) after %.2f second(s)", instance->id.c_str(),
                       Now() - instance->created);
      RemoveInstance(instance);
    }
    // Tested after the work, so a pass handles at least one instance even when time is short. The
    // last instance sets no mark, because nothing follows it.
    if (Now() - start >= kBudget && index + 1 < snapshot.size()) {
      r.resume = snapshot[index + 1]->id;
      break;
    }
  }
}

void DestroyCallback(InteropCallback* callback) {
  // Observers registered for this callback have to go before its memory does. The test covers a
  // shutdown in which the notification center is not there.
  if (NotificationCenter_IsInitialized()) NotificationCenter_RemoveObservers(callback);
  callback->class_id = 0;
  delete callback;
}

void CallbackPass() {
  Registry& r = R();
  std::vector<InteropCallback*> dead;
  // Dead records leave the list before they are deleted, so the list holds no freed pointer while
  // DestroyCallback runs.
  std::erase_if(r.callbacks, [&](InteropCallback* callback) {
    if (callback->ref_count > 0) return false;
    dead.push_back(callback);
    return true;
  });
  for (InteropCallback* callback : dead) DestroyCallback(callback);
}

// Joins the waiting payloads into one array, such as [{...},{...}], and gives the same text to
// every host still registered. Payloads are used up even when there is no host. start comes from
// Interop_Process, so the time spent on callbacks counts against this budget too.
void QueuePass(double start) {
  Registry& r = R();
  if (r.payloads.empty()) return;
  std::string batch = "[";
  bool first = true;
  while (!r.payloads.empty()) {
    void* payload = r.payloads.front();
    r.payloads.pop_front();
    // Each payload is written apart, so one that cannot be written is left
    // out instead of breaking the whole array.
    std::ostringstream text;
    {
      core::JSON writer(payload, true);
      text << writer;
    }
    if (text.good()) {
      batch += first ? "{" : ",{";
      batch += text.str();
      batch += "}";
      first = false;
    } else {
      core::LogError("Interop - Unable to write callback payload");
    }
    Dictionary_Release(&payload);
    // What has been collected so far is still sent below. The rest stays in the queue, and the
    // posted pass takes it up.
    if (Now() - start >= kBudget && !r.payloads.empty()) {
      PostPass();
      break;
    }
  }
  batch += "]";
  // first is still true when no payload could be written, and then no host is called.
  if (first) return;
  // execute runs page code that may add or remove hosts, so the loop walks a copy. A host added
  // meanwhile gets its first payloads with the next batch.
  const std::vector<InteropExecuteCallback*> hosts = r.execute_callbacks;
  for (InteropExecuteCallback* host : hosts) {
    // A page may close while an earlier one runs the batch.
    if (std::find(r.execute_callbacks.begin(), r.execute_callbacks.end(), host) == r.execute_callbacks.end())
      continue;
    host->execute(host->user, host->header.instance_id, batch.c_str());
  }
}

// Notification references and instance tracking are dropped first, while the handle is still
// valid. Callers take the record out of the registry's list before calling this.
void DestroyExecuteCallback(InteropExecuteCallback* callback) {
  NotificationCenter_ReleaseInteropReferencesOf(callback);
  Class_UntrackInstance(callback);
  core::DeleteHandle(callback);
}

}  // namespace

// ===========================================================================
// Libraries

void Interop_BeginCreateInstance(const char* className, InteropInvokeFunction* invoke,
                                 InteropReleaseFunction* release, InteropProcessFunction* process, void** context) {
  core::CheckPointer(invoke);
  core::CheckPointer(release);
  core::CheckPointer(process);
  core::CheckPointer(context);
  *invoke = nullptr;
  *release = nullptr;
  *process = nullptr;
  *context = nullptr;
  // Checked last, so the four outputs are already null if this check fails.
  core::CheckPointer(className);
}

bool Interop_Init() {
  R().resume.clear();
  R().verbose = Log_IsVerboseLevel("Interop", 6);
  return true;
}

bool Interop_SetVerbose(bool verbose) {
  R().verbose = verbose;
  return true;
}

bool Interop_SetConfigHandle(void* config) {
  R().config = config;
  return true;
}

bool Interop_SetClock(double (*clock)()) {
  g_clock = clock;
  return true;
}

// For libraries built into the program. The null module means that removal calls unload but frees
// nothing through the platform loader.
InteropLibrary* Interop_Add(const char* name, InteropLoadFunction load, InteropUnloadFunction unload,
                            InteropCreateInstanceFunction create, InteropSetOverrideFunction setOverride,
                            InteropSetOptionFunction setOption) {
  return Register(name, load, unload, create, setOverride, setOption, nullptr);
}

InteropLibrary* Interop_LoadLibrary(const char* path) { return Interop_LoadLibraryAs(path, path); }

// loadPath is what the loader opens, while path is the name stored in the record and used later by
// Interop_FreeLibraryByName.
InteropLibrary* Interop_LoadLibraryAs(const char* loadPath, const char* path) {
  core::CheckPointer(loadPath);
  core::CheckPointer(path);
  void* module = Platform_LoadLibrary(loadPath, true);
  if (!module) {
    core::LogError("Failed to load interop (%s)", path);
    return nullptr;
  }
  {
    std::shared_lock lock(R().lock);
    for (InteropLibrary* library : R().libraries) {
      // The loader gives the same handle for a module that is already loaded, so the handle
      // identifies the record. One that is shutting down is passed over: the new record then keeps
      // its own loader reference, and freeing the old one does not unload the module under it.
      if (library->module != module || library->removal_thread) continue;
      ++library->ref_count;
      // One loader reference per record, so the last free really unloads.
      Platform_FreeLibrary(module);
      return library;
    }
  }
  auto find = [module](const char* symbol) { return Platform_GetProcAddress(module, symbol); };
  InteropLibrary* library = Register(
      path, reinterpret_cast<InteropLoadFunction>(find("Interop_Load")),
      reinterpret_cast<InteropUnloadFunction>(find("Interop_Unload")),
      reinterpret_cast<InteropCreateInstanceFunction>(find("Interop_CreateInstance")),
      reinterpret_cast<InteropSetOverrideFunction>(find("Interop_SetOverride")),
      reinterpret_cast<InteropSetOptionFunction>(find("Interop_SetOption")), module);
  if (!library) {
    core::LogError("Failed to load interop (%s)", path);
    Platform_FreeLibrary(module);
  }
  return library;
}

bool Interop_SetLibraryOption(InteropLibrary* library, const char* name, void* value) {
  CheckLibrary(library);
  if (library->set_option) library->set_option(name, value);
  return true;
}

bool Interop_DispatchSetOption(const char* name, void* value) {
  std::vector<InteropLibrary*> libraries;
  {
    std::shared_lock lock(R().lock);
    libraries = R().libraries;
  }
  for (InteropLibrary* library : libraries)
    if (library->set_option) library->set_option(name, value);
  return true;
}

// Just notes the request on the first record whose name matches, ignoring case. LibraryPass acts
// on it once the library's instances are gone, so true means accepted and not unloaded. A shared
// lock is enough because pending_free is atomic.
bool Interop_FreeLibraryByName(const char* name) {
  core::CheckPointer(name);
  {
    std::shared_lock lock(R().lock);
    const core::CaseStringView wanted(name);
    for (InteropLibrary* library : R().libraries) {
      if (wanted != core::CaseStringView(library->name.c_str())) continue;
      ++library->pending_free;
      return true;
    }
  }
  if (R().verbose) core::LogDebug("Unable to find library for removal (%s)", name);
  return false;
}

// Shuts everything down at once instead of through passes. Queued passes are withdrawn first, so
// none runs on a half-emptied registry. Each list is swapped out before its entries are destroyed,
// so lookups made meanwhile find it empty.
bool Interop_Remove() {
  RequireMainThread();
  Registry& r = R();
  EventQueue_RemoveInstanceByThreadId(Thread_GetMainId(), &r);
  std::vector<InteropLibrary*> libraries;
  {
    std::unique_lock lock(r.lock);
    libraries.swap(r.libraries);
  }
  for (InteropLibrary* library : libraries) {
    CheckLibrary(library);
    // For such a library the thread has already called unload, so after the join it is not called
    // a second time.
    if (library->removal_thread) {
      if (!Thread_Join(120000, &library->removal_thread)) {
        // The thread may still be inside the library: leave it loaded.
        core::LogDebug("Timeout waiting on interop shutdown thread");
        continue;
      }
    } else if (library->unload) {
      library->unload();
    }
    if (library->module) Platform_FreeLibrary(library->module);
    DestroyLibrary(library);
  }

  std::vector<InteropExecuteCallback*> hosts;
  hosts.swap(r.execute_callbacks);
  for (InteropExecuteCallback* host : hosts) DestroyExecuteCallback(host);
  std::vector<InteropCallback*> callbacks;
  callbacks.swap(r.callbacks);
  for (InteropCallback* callback : callbacks)
    if (callback->ref_count >= 1)
      core::LogDebug("Interop - Callback not removed - Id %s (%d)", callback->id, callback->ref_count);
  for (InteropCallback* callback : callbacks) DestroyCallback(callback);
  for (void* payload : r.payloads) Dictionary_Release(&payload);
  r.payloads.clear();
  r.config = nullptr;
  {
    std::unique_lock lock(r.lock);
    // The records are dropped without calling release, since the modules holding those functions
    // may be unloaded by now.
    r.instances.clear();
  }
  r.resume.clear();
  return true;
}

// ===========================================================================
// Instances

bool Interop_DispatchCreateInstance(const char* className, char* id, void* owner, void* requester,
                                    InteropExecuteFunction execute) {
  // id is both input and output: it brings the wished id, or an empty text, and must have room for
  // kInteropIdSize bytes because the final id is written back to it.
  RequireMainThread();
  core::CheckPointer(className);
  core::CheckPointer(id);
  Registry& r = R();
  // A script value that was not set arrives as this word; it is treated as no id.
  if (core::StringCaseEqualTo{}(id, "undefined")) id[0] = 0;
  // An id that names a live instance is answered here: no library is asked and no reference is
  // added.
  if (id[0] && Interop_DispatchHasInstance(id)) return true;

  std::vector<InteropLibrary*> libraries;
  {
    std::shared_lock lock(r.lock);
    libraries = r.libraries;
  }
  InteropLibrary* accepted = nullptr;
  char buffer[kInteropIdSize];
  InteropInvokeFunction invoke = nullptr;
  InteropReleaseFunction release = nullptr;
  InteropProcessFunction process = nullptr;
  void* context = nullptr;
  for (InteropLibrary* library : libraries) {
    if (library->removal_thread) {
      core::LogDebug("Trying to create an instance while shutting down (%s:%s)", className, id);
      continue;
    }
    // Reset for each library, because one that refused may have written to the buffer or the
    // outputs.
    std::memset(buffer, 0, sizeof(buffer));
    String_CopyLength(buffer, id, sizeof(buffer));
    invoke = nullptr;
    release = nullptr;
    process = nullptr;
    context = nullptr;
    if (library->create(className, buffer, kInteropIdSize, requester, execute, &invoke, &release, &process,
                        &context)) {
      accepted = library;
      break;
    }
  }
  if (!accepted) {
    core::LogDebug("Unhandled create instance (%s:%s)", className, id);
    return false;
  }
  // The library had the buffer to write in, so the terminator is put back before the text is read
  // as a string.
  buffer[kInteropIdSize - 1] = 0;
  std::string final_id = buffer;
  if (final_id.empty()) final_id = String_Guid();

  auto instance = std::make_shared<InteropInstance>();
  instance->created = Now();
  instance->context = context;
  // Every instance with a release function belongs to the page host that
  // made it, so closing the host removes it.
  instance->owner = release ? owner : nullptr;
  instance->release = release;
  instance->invoke = invoke;
  instance->process = process;
  instance->library = accepted;
  instance->id = final_id;

  InstancePtr dead;
  bool kept = false;
  void* kept_context = nullptr;
  {
    // The library may have chosen an id that is in use. If two pages ask for one class and the
    // library names both "main", the second request finds the first record, raises its count from
    // 1 to 2 and drops its own; two releases are then needed. Differences between the two are
    // logged, and the older record wins.
    std::unique_lock lock(r.lock);
    auto [it, inserted] = r.instances.try_emplace(final_id, instance);
    if (!inserted) {
      InteropInstance& old = *it->second;
      if (TryAddRef(old.ref_count)) {
        // Another creation of a singleton: each creator holds a reference.
        kept = true;
        kept_context = old.context;
        if (old.library != accepted) core::LogDebug("Library member doesn't match last instance (%s)", final_id.c_str());
        if (old.context != context)
          core::LogDebug("User context pointer doesn't match last instance (%s)", final_id.c_str());
        if (old.owner != instance->owner)
          core::LogDebug("Request context pointer doesn't match last instance (%s)", final_id.c_str());
        if (old.invoke != invoke) core::LogDebug("Invoke pointer doesn't match last instance (%s)", final_id.c_str());
        if (old.release != release)
          core::LogDebug("Release pointer doesn't match last instance (%s)", final_id.c_str());
        if (old.process != process)
          core::LogDebug("Process pointer doesn't match last instance (%s)", final_id.c_str());
      } else {
        // Released and waiting for the next pass: the new one takes its place.
        dead = it->second;
        it->second = instance;
      }
    }
  }
  // Done after the lock is let go, as release is library code.
  if (dead && dead->release) dead->release(&dead->context);
  // The new object is not used: the kept record has its own.
  if (kept && release && context && context != kept_context) release(&context);
  if (r.verbose) core::LogDebug("Interop create instance (%s:%s)", final_id.c_str(), className);
  String_CopyLength(id, final_id.c_str(), kInteropIdSize);
  return true;
}

bool Interop_DispatchHasInstance(const char* id) {
  if (!id) return false;
  std::shared_lock lock(R().lock);
  auto it = R().instances.find(id);
  // A released instance still waiting in the table counts as absent, which is why its id can be
  // created anew.
  return it != R().instances.end() && it->second->ref_count.load() >= 1;
}

// Lowers the count and nothing more; InstancePass later takes the record out and calls release.
// The loop stops at zero, so one release too many returns false instead of making the count
// negative.
bool Interop_DispatchReleaseInstance(const char* id) {
  core::CheckPointer(id);
  {
    std::shared_lock lock(R().lock);
    auto it = R().instances.find(id);
    if (it != R().instances.end()) {
      std::atomic<int32_t>& count = it->second->ref_count;
      int32_t value = count.load();
      while (value >= 1)
        if (count.compare_exchange_weak(value, value - 1)) return true;
    }
  }
  core::LogDebug("Unable to release instance. (%s not found)", id);
  return false;
}

bool Interop_DispatchInvoke(const char* id, void* args, void* result) {
  RequireMainThread();
  core::CheckPointer(id);
  // Cleared before the first test, so a failed call leaves no old answer behind.
  Dictionary_Reset(result);
  const char* method = nullptr;
  if (!Dictionary_GetStringPtrByKey(args, "method", &method) || !method) {
    core::LogDebug("Unable to dispatch invoke. (missing method)");
    return false;
  }
  InstancePtr instance;
  {
    std::shared_lock lock(R().lock);
    auto it = R().instances.find(id);
    // The reference is taken under the lock and held during the call, so a release made by the
    // invoked method cannot bring the count to zero before the method returns.
    if (it != R().instances.end() && TryAddRef(it->second->ref_count)) instance = it->second;
  }
  if (!instance) {
    core::LogDebug("Unable to dispatch invoke. (%s not found) (%s)", id, method);
    return false;
  }
  bool ok = false;
  if (!instance->invoke) {
    core::LogDebug("%s does not contain invoke callback. (%s)", id, method);
  } else {
    // The hash lets a library choose the method by number instead of comparing text. It is added
    // to the caller's args, and the widening to 64 bits keeps values above 2147483647 positive.
    const uint32_t hash = CRC_Update(0, method, std::strlen(method));
    Dictionary_SetIntByKey(args, "#methodHash", static_cast<int64_t>(hash));
    ok = instance->invoke(instance->context, args, result);
  }
  --instance->ref_count;
  return ok;
}

bool Interop_DispatchInvokeJSON(const char* id, const char* json, std::ostream& out) {
  core::CheckPointer(json);
  void* document = Dictionary_Create();
  bool parsed = false;
  {
    core::JSON reader(document, true);
    parsed = reader.Load(std::string_view(json));
  }
  if (!parsed) {
    // The text may carry credentials: only its size goes to the log.
    core::LogDebug("Invoker unable to parse method string as json (%zu bytes)", std::strlen(json));
    Dictionary_Release(&document);
    return false;
  }
  // args is a container inside document and result one inside answer, so the two outer
  // dictionaries must live until the call and the writing are over; they are the ones released at
  // the end.
  void* args = Dictionary_SkipRootContainer(document);
  void* answer = Dictionary_Create();
  void* result = nullptr;
  Dictionary_AddDictionary(answer, nullptr, &result, nullptr);
  bool ok = Interop_DispatchInvoke(id, args, result);
  if (ok) {
    core::JSON writer(answer, true);
    out << writer;
    ok = out.good();
  }
  Dictionary_Release(&answer);
  Dictionary_Release(&document);
  return ok;
}

// Used when a page host closes: it removes the instances whatever their reference count. A null
// owner matches every instance. Records are gathered under the lock and released after it.
void Interop_RemoveInstancesActiveInRequester(void* owner) {
  RequireMainThread();
  std::vector<InstancePtr> removed;
  {
    std::unique_lock lock(R().lock);
    for (auto it = R().instances.begin(); it != R().instances.end();) {
      if (owner && it->second->owner != owner) {
        ++it;
        continue;
      }
      removed.push_back(it->second);
      it = R().instances.erase(it);
    }
  }
  for (InstancePtr& instance : removed) {
    if (instance->owner) core::LogDebug("%s forcibly removed", instance->id.c_str());
    if (instance->release) instance->release(&instance->context);
  }
}

// Here a null owner counts just the instances without an owner, unlike in the removal above.
// Released instances that are still in the table are included.
int Interop_InstancesActiveInRequester(void* owner) {
  RequireMainThread();
  const double now = Now();
  int count = 0;
  std::shared_lock lock(R().lock);
  for (auto& [id, instance] : R().instances) {
    if (instance->owner != owner) continue;
    ++count;
    ReportActive(*instance, now);
  }
  return count;
}

bool Interop_Process() {
  RequireMainThread();
  // Instances go before libraries, so a library whose last instance is removed now can have its
  // free request carried out in this same pass.
  InstancePass();
  LibraryPass();
  const double start = Now();
  CallbackPass();
  QueuePass(start);
  return true;
}

// ===========================================================================
// Execute callbacks

bool Interop_AddExecuteCallback(InteropExecuteCallback** out, void* user, InteropExecuteFunction execute) {
  RequireMainThread();
  core::CheckPointer(out);
  // A pair that is already registered is refused with a null handle. A further user shares it
  // through Interop_AcquireExecuteCallback, which raises holders.
  for (InteropExecuteCallback* host : R().execute_callbacks)
    if (host->user == user && host->execute == execute) {
      *out = nullptr;
      return false;
    }
  auto* host = core::NewHandle<InteropExecuteCallback>();
  host->header.Init(kInteropExecuteCallbackClassId, nullptr);
  host->user = user;
  host->execute = execute;
  host->holders = 1;
  Class_TrackInstance(host);
  R().execute_callbacks.push_back(host);
  *out = host;
  return true;
}

InteropExecuteCallback* Interop_AcquireExecuteCallback(void* user, InteropExecuteFunction execute) {
  RequireMainThread();
  for (InteropExecuteCallback* host : R().execute_callbacks)
    if (host->user == user && host->execute == execute) {
      ++host->holders;
      return host;
    }
  return nullptr;
}

int Interop_RemoveExecuteCallback(void** handle) {
  RequireMainThread();
  core::CheckPointer(handle);
  auto* host = static_cast<InteropExecuteCallback*>(*handle);
  core::CheckHandle(host, kInteropExecuteCallbackClassId);
  *handle = nullptr;
  // Returns how many holders remain. The caller's handle is already null, also when the record
  // lives on for others.
  if (--host->holders > 0) return host->holders;
  // Erased before it is destroyed: QueuePass looks in this list to learn whether a host in its
  // copy still exists.
  std::erase(R().execute_callbacks, host);
  DestroyExecuteCallback(host);
  return 0;
}

int Interop_GetExecuteCallbackCount() { return static_cast<int>(R().execute_callbacks.size()); }

// A copy of the pointers without added holders, so an entry is valid only until its host is
// removed.
std::vector<void*> Interop_GetExecuteCallbacks() {
  return std::vector<void*>(R().execute_callbacks.begin(), R().execute_callbacks.end());
}

// ===========================================================================
// Script callbacks

InteropCallback* Interop_AddCallback(const char* id, void* user, InteropCallbackFunction function) {
  if (id && id[0]) {
    // A live callback with this id is shared, and the user and function given here are then
    // ignored. An id whose callback has been released gets a new record instead.
    if (InteropCallback* callback = Interop_GetCallbackById(id)) {
      ++callback->ref_count;
      return callback;
    }
  }
  auto* callback = new InteropCallback;
  if (id && id[0])
    String_CopyLength(callback->id, id, sizeof(callback->id));
  else
    String_Guid(callback->id, sizeof(callback->id));
  callback->user = user;
  callback->function = function;
  R().callbacks.push_back(callback);
  return callback;
}

InteropCallback* Interop_GetCallbackById(const char* id) {
  if (!id || !id[0]) return nullptr;
  // Cut to the length a stored id can have, so an id that was too long when added is still found
  // by its full text.
  const std::string wanted(id, strnlen(id, kInteropIdSize - 1));
  for (InteropCallback* callback : R().callbacks)
    if (callback->ref_count > 0 && core::StringCaseEqualTo{}(callback->id, wanted)) return callback;
  return nullptr;
}

void Interop_RaiseCallback(InteropCallback* callback, void* payload) {
  core::CheckClassId(callback, kInteropCallbackClassId);
  if (callback->function) callback->function(callback->user, payload);
}

// Takes the caller's pointer away and returns the references left. At zero the record stays until
// CallbackPass, so this can be called from inside the callback's own function.
int32_t Interop_ReleaseCallback(InteropCallback** callback) {
  core::CheckPointer(callback);
  core::CheckClassId(*callback, kInteropCallbackClassId);
  const int32_t count = --(*callback)->ref_count;
  *callback = nullptr;
  return count;
}

const char* Interop_GetCallbackId(InteropCallback* callback) {
  core::CheckClassId(callback, kInteropCallbackClassId);
  return callback->id;
}

bool Interop_Execute(void*, void* payload) {
  RequireMainThread();
  // The queue takes its own reference, so the caller may release the payload at once. Delivery
  // happens later, in the pass posted here.
  R().payloads.push_back(Dictionary_AddRef(payload));
  return PostPass();
}
