#include "core/notification.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "core/class.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/flattable.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/signal.h"
#include "core/str.h"
#include "core/thread.h"
#include "core/time.h"

namespace {

constexpr const char* kGlobal = "Global";

// Every name is cut the same way for observers and fires, so a long name is
// delivered alike whether it was fired at once or queued. Held in place: a
// delivery makes no copy of its names on the heap.
class Name {
 public:
  Name() = default;  // empty
  explicit Name(const char* text) {
    if (!text) text = kGlobal;
    size_ = static_cast<uint8_t>(strnlen(text, kNotificationNameMax));
    std::memcpy(text_, text, size_);
    text_[size_] = 0;
  }
  const char* c_str() const { return text_; }
  std::string_view view() const { return {text_, size_}; }
  operator std::string_view() const { return view(); }  // NOLINT: a name is its text
  bool operator==(const Name& other) const { return view() == other.view(); }

 private:
  char text_[kNotificationNameMax + 1] = {};
  uint8_t size_ = 0;
};

Name Cut(const char* text) { return Name(text); }

// The group key "type.notification", built on the stack.
class Key {
 public:
  Key(std::string_view type, std::string_view notification) {
    char* out = text_;
    for (const std::string_view part : {type, notification}) {
      if (out != text_) *out++ = '.';
      std::memcpy(out, part.data(), part.size());
      out += part.size();
    }
    size_ = static_cast<size_t>(out - text_);
  }
  std::string_view view() const { return {text_, size_}; }
  operator std::string_view() const { return view(); }  // NOLINT: a key is its text

 private:
  char text_[2 * kNotificationNameMax + 1];
  size_t size_;
};

struct Entry {
  void* user;
  NotificationCenterCallback callback;
  bool removed = false;
  // Reads the info during its call only (AddReadingObserver).
  bool reads_only = false;
};

// type and notification are texts of the centre's name table, sender is
// the end of the observer's own key: a process holds many observers (one
// for every live task, for one) and few distinct names.
struct Observer {
  const std::string* type = nullptr;
  const std::string* notification = nullptr;
  std::string_view sender;
  // The group of its type and notification, which holds it by sender.
  struct Group* group = nullptr;
  // Entries stay in place until the removals are applied, so a walk with
  // the lock released keeps valid positions.
  std::list<Entry> entries;
};

struct FireRecord {
  Name type{nullptr};
  Name notification{nullptr};
  Name sender{nullptr};
  double queued = 0;
  double delay = 0;
  void* info = nullptr;
  Signal* signal = nullptr;
  // info is a reference to a root others may hold too (QueueShared).
  bool shared = false;
};

struct Removal {
  Observer* observer;
  std::list<Entry>::iterator entry;
};

// Observer keys are looked up several times for every delivery.
using KeyHash = core::StringCaseWordHash;
using KeyEqual = core::StringCaseWordEqualTo;

// Observers by "type.notification", then by sender: a delivery looks only
// among the observers of its own names, never among the many instance
// observers of others (an interop observer for every live task, for one).
// Senders are instance ids for the most part, one for every live task: held
// in the map's own nodes (a name is at most kNotificationNameMax bytes), so
// that adding, finding and removing one touches no second block.
struct Group {
  // In the map's own nodes, which stay in place as the map grows.
  std::unordered_map<Name, Observer, KeyHash, KeyEqual> senders;
  // The observer of every sender ("Global"), which every delivery of the
  // group asks for, or null.
  Observer* any = nullptr;
};
using GroupMap = std::unordered_map<std::string, Group, KeyHash, KeyEqual>;
// The names' texts as written: looked up without making a text to look for.
struct ExactHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using NameSet = std::unordered_set<std::string, ExactHash, std::equal_to<>>;
using CountMap = std::unordered_map<Name, int32_t, KeyHash, KeyEqual>;
// An instance the pages may hold (every live task is one): its reference
// count and the observer told when the count leaves or returns to zero, in
// one slot of a flat table, so that registering and removing one allocates
// nothing and touches no chain of nodes.
struct InteropRecord {
  int32_t count = 0;
  void* user = nullptr;
  NotificationCenterCallback callback = nullptr;
};
using InteropMap = core::FlatTable<Name, InteropRecord, KeyHash, KeyEqual>;
constexpr std::string_view kInteropType = "NotificationCenter";
constexpr std::string_view kInteropNotification = "Interop";

struct Centre : core::Trackable, core::MemoryTrackable {
  std::mutex lock;
  bool verbose = false;
  GroupMap observers;
  // The catch-all observer (every type, notification and sender), which
  // every delivery asks for, or null.
  Observer* all = nullptr;
  NameSet names;
  InteropMap interop_references;
  std::list<FireRecord> pending;
  std::vector<Removal> removals;
  std::vector<Observer*> process_observers;
  int32_t growth = 0;
  NotificationCenterAddHook add_hook = nullptr;
  NotificationCenterRemoveHook remove_hook = nullptr;
  NotificationCenterFireHook fire_hook = nullptr;
  NotificationCenterFireAfterDelayHook fire_after_delay_hook = nullptr;
  int32_t owner_thread = 0;
  // Depth of deliveries and processing passes in progress: removals are
  // applied only at the outermost level, where no walk holds an entry.
  int delivering = 0;
  // References that each holder (page host) took, by instance id.
  std::unordered_map<void*, CountMap> holders;
};

Centre* g_notification_center = nullptr;
std::atomic<double (*)()> g_clock{nullptr};

double Now() {
  auto clock = g_clock.load();
  return clock ? clock() : Time_GetCurrent();
}

Centre& Get(const std::source_location& where = std::source_location::current()) {
  core::CheckPointer(g_notification_center, where);
  return *g_notification_center;
}

void RequireMainThread(const std::source_location& where = std::source_location::current()) {
  core::Assert(Thread_GetMainId() == Thread_GetCurrentId(), "Thread_GetMainId() == Thread_GetCurrentId()",
               "Function not on main thread", where);
}

bool PostedProcess(void*) {
  RequireMainThread();
  NotificationCenter_Process();
  return true;
}

void* CopyInfo(void* info) {
  if (!info) return nullptr;
  void* copy = Dictionary_Create();
  Dictionary_Merge(copy, info, core::merge_flags::kOverwrite);
  return copy;
}

// Calls the entries of one observer in order; lock held on entry and exit.
void CallObserver(Centre& c, std::unique_lock<std::mutex>& lock, Observer* observer, const char* type,
                  const char* notification, const char* sender, void* info) {
  for (auto it = observer->entries.begin(); it != observer->entries.end(); ++it) {
    if (it->removed || !it->callback) continue;
    const NotificationCenterCallback callback = it->callback;
    void* user = it->user;
    lock.unlock();
    callback(user, type, notification, sender, info);
    lock.lock();
  }
  (void)c;
}

Group* FindGroup(Centre& c, std::string_view type, std::string_view notification) {
  auto group = c.observers.find(Key(type, notification).view());
  return group == c.observers.end() ? nullptr : &group->second;
}

Observer* Find(Group* group, std::string_view sender) {
  if (!group) return nullptr;
  auto it = group->senders.find(sender);
  return it == group->senders.end() ? nullptr : &it->second;
}

Observer* Find(Centre& c, std::string_view type, std::string_view notification, std::string_view sender) {
  return Find(FindGroup(c, type, notification), sender);
}

// Each observer once, with the key of its group.
template <typename Function>
void ForEachObserver(Centre& c, Function&& function) {
  for (auto& [key, group] : c.observers)
    for (auto& [sender, observer] : group.senders) function(observer);
}

// The registered observer of an instance's reference notices; lock held on
// entry and exit. The record may go while its observer runs.
void CallInteropObserver(Centre& c, std::unique_lock<std::mutex>& lock, const Name& sender, void* info) {
  const InteropRecord* record = c.interop_references.Find(sender.view());
  if (!record || !record->callback) return;
  const NotificationCenterCallback callback = record->callback;
  void* user = record->user;
  lock.unlock();
  callback(user, kInteropType.data(), kInteropNotification.data(), sender.c_str(), info);
  lock.lock();
}

void Deliver(Centre& c, std::unique_lock<std::mutex>& lock, const Name& type, const Name& notification,
             const Name& sender, void* info) {
  if (c.verbose)
    core::LogDebug("NotificationCenter - Fire event - %s.%s - %s", type.c_str(), notification.c_str(),
                   sender.c_str());
  ++c.delivering;
  // The catch-all observer is told the real names; its own fields stay as
  // they are, so a nested fire cannot change them under this delivery.
  if (Observer* all = c.all)
    CallObserver(c, lock, all, type.c_str(), notification.c_str(), sender.c_str(), info);
  // Groups stay once made: the catch-all's entries cannot remove this one.
  Group* group = FindGroup(c, type, notification);
  if (Observer* any = group ? group->any : nullptr)
    CallObserver(c, lock, any, any->type->c_str(), any->notification->c_str(), sender.c_str(), info);
  if (sender.view() != kGlobal) {
    if (notification.view() == kInteropNotification && type.view() == kInteropType) CallInteropObserver(c, lock, sender, info);
    if (Observer* one = Find(group, sender))
      CallObserver(c, lock, one, one->type->c_str(), one->notification->c_str(), sender.c_str(), info);
  }
  --c.delivering;
}

bool MayWrite(const Observer* observer) {
  if (!observer) return false;
  for (const Entry& entry : observer->entries)
    if (!entry.removed && !entry.reads_only) return true;
  return false;
}

// Whether a delivery of these names would hand its info to an observer that
// may change or keep it; lock held.
bool HasWriters(Centre& c, const Name& type, const Name& notification, const Name& sender) {
  if (MayWrite(c.all)) return true;
  Group* group = FindGroup(c, type, notification);
  if (group && MayWrite(group->any)) return true;
  if (sender.view() == kGlobal) return false;
  if (notification.view() == kInteropNotification && type.view() == kInteropType &&
      c.interop_references.Find(sender.view()))
    return true;
  return MayWrite(Find(group, sender));
}

// A shared payload becomes the delivery's own: copied while another holder
// remains and an observer may change or keep it, so that what an observer
// does with it reaches nobody else. Lock held on entry and exit.
void OwnPayload(Centre& c, std::unique_lock<std::mutex>& lock, FireRecord& record) {
  if (!record.shared) return;
  record.shared = false;
  // Every handle begins with its class header, which counts its references.
  const int32_t holders = __atomic_load_n(&static_cast<ClassStruct*>(record.info)->ref_count, __ATOMIC_ACQUIRE);
  if (holders <= 1 || !HasWriters(c, record.type, record.notification, record.sender)) return;
  lock.unlock();
  void* own = CopyInfo(record.info);
  Dictionary_Release(&record.info);
  record.info = own;
  lock.lock();
}

void ApplyRemovals(Centre& c) {
  for (Removal& r : c.removals) {
    r.observer->entries.erase(r.entry);
    if (!r.observer->entries.empty()) continue;
    std::erase(c.process_observers, r.observer);
    auto& senders = r.observer->group->senders;
    auto it = senders.find(r.observer->sender);
    if (it == senders.end())
      Debug_AbortInt(__FILE__, __LINE__, "Failed to find notification key (%s.%s.%.*s)", r.observer->type->c_str(),
                     r.observer->notification->c_str(), static_cast<int>(r.observer->sender.size()),
                     r.observer->sender.data());
    // Later records of the same observer cannot exist: it had no entries left.
    if (c.all == r.observer) c.all = nullptr;
    if (r.observer->group->any == r.observer) r.observer->group->any = nullptr;
    senders.erase(it);
  }
  c.removals.clear();
}

// How a queued record holds its info.
enum class Hold { kCopy, kOwned, kShared };

// kOwned: info is a root made for this fire alone, which the record takes
// over instead of a copy; kShared: a reference to a root its maker changes
// no more.
bool Queue(const char* type, const char* notification, const char* sender, int delayMs, void* info,
           Signal* signal, Hold hold = Hold::kCopy) {
  Centre& c = Get();
  FireRecord record;
  record.type = Cut(type);
  record.notification = Cut(notification);
  record.sender = Cut(sender);
  record.queued = Now();
  record.delay = delayMs / 1000.0;
  record.info = hold == Hold::kOwned ? info : hold == Hold::kShared ? Dictionary_AddRef(info) : CopyInfo(info);
  record.shared = hold == Hold::kShared;
  record.signal = signal;
  int32_t owner = 0;
  {
    std::lock_guard guard(c.lock);
    c.pending.push_back(std::move(record));
    owner = c.owner_thread;
  }
  if (delayMs == 0) EventQueue_AddProcessByThreadId(owner, &c, PostedProcess);
  return true;
}

// The name table's text, added when new (an emplace would make a node first
// and free it again for every name already there).
const std::string* Intern(NameSet& names, std::string_view text) {
  auto it = names.find(text);
  if (it == names.end()) it = names.emplace(text).first;
  return &*it;
}

void FreeRecord(FireRecord& record) {
  if (record.info) Dictionary_Release(&record.info);
}

bool AddImpl(const char* type, const char* notification, const char* sender, void* user,
             NotificationCenterCallback callback, bool readsOnly = false) {
  Centre& c = Get();
  if (c.add_hook) return c.add_hook(type, notification, sender, user, callback);
  Name s = Cut(sender);
  bool first = false;
  if (core::StringCaseEqualTo{}(s, "GlobalFirst")) {
    s = Name(kGlobal);
    first = true;
  }
  const Name t = Cut(type);
  const Name n = Cut(notification);
  std::lock_guard guard(c.lock);
  const Key key(t, n);
  auto group = c.observers.find(key.view());
  if (group == c.observers.end()) group = c.observers.try_emplace(std::string(key.view())).first;
  auto& senders = group->second.senders;
  auto found = senders.find(s.view());
  if (found == senders.end()) {
    found = senders.try_emplace(s).first;
    Observer& made = found->second;
    made.type = Intern(c.names, t.view());
    made.notification = Intern(c.names, n.view());
    made.sender = found->first;
    made.group = &group->second;
    if (t.view() == "NotificationCenter" && n.view() == "Process") c.process_observers.push_back(&made);
    if (KeyEqual{}(s.view(), kGlobal)) {
      group->second.any = &made;
      if (KeyEqual{}(key.view(), Key(kGlobal, kGlobal).view())) c.all = &made;
    }
  }
  Observer* slot = &found->second;
  if (c.verbose)
    core::LogDebug("NotificationCenter - Add observer - %s.%s - %s [0x%p]", t.c_str(), n.c_str(), s.c_str(), user);
  if (first)
    slot->entries.push_front(Entry{user, callback, false, readsOnly});
  else
    slot->entries.push_back(Entry{user, callback, false, readsOnly});
  return true;
}

// Lock held.
bool RemoveLocked(Centre& c, Observer* observer, void* user, NotificationCenterCallback callback) {
  for (auto it = observer->entries.begin(); it != observer->entries.end(); ++it) {
    if (it->removed || it->callback != callback || it->user != user) continue;
    it->removed = true;
    c.removals.push_back(Removal{observer, it});
    if (c.verbose)
      core::LogDebug("NotificationCenter - Remove observer - %s.%s - %.*s [0x%p]", observer->type->c_str(),
                     observer->notification->c_str(), static_cast<int>(observer->sender.size()),
                     observer->sender.data(), user);
    return true;
  }
  return false;
}

bool RemoveImpl(const char* type, const char* notification, const char* sender, void* user,
                NotificationCenterCallback callback) {
  Centre& c = Get();
  if (c.remove_hook) return c.remove_hook(type, notification, sender, user, callback);
  Name s = Cut(sender);
  if (core::StringCaseEqualTo{}(s, "GlobalFirst")) s = Name(kGlobal);
  const Name t = Cut(type);
  const Name n = Cut(notification);
  std::lock_guard guard(c.lock);
  Observer* observer = Find(c, t, n, s);
  return observer && RemoveLocked(c, observer, user, callback);
}

// The script observer: queues a payload for the pages.
bool ScriptObserver(void* user, const char* type, const char* notification, const char* sender, void* info) {
  if (std::strcmp(type, "NotificationCenter") == 0 && std::strcmp(notification, "Interop") == 0) return true;
  auto* callback = static_cast<InteropCallback*>(user);
  Centre& c = Get();
  void* payload = Dictionary_Create();
  Dictionary_AddString(payload, "type", type, nullptr);
  Dictionary_AddString(payload, "notification", notification, nullptr);
  Dictionary_AddString(payload, "sender", sender, nullptr);
  Dictionary_AddString(payload, "callbackId", Interop_GetCallbackId(callback), nullptr);
  bool retained = false;
  {
    std::lock_guard guard(c.lock);
    retained = c.interop_references.Find(Cut(sender).view()) != nullptr;
  }
  if (retained) {
    Dictionary_AddBoolean(payload, "retained", true, nullptr);
    // One reference for each page host that receives the event.
    for (void* host : Interop_GetExecuteCallbacks()) NotificationCenter_AddRefInteropReferenceFor(host, sender);
  }
  void* child = nullptr;
  Dictionary_AddDictionary(payload, "info", &child, nullptr);
  if (info && child) Dictionary_Merge(child, info, core::merge_flags::kOverwrite);
  Interop_RaiseCallback(callback, payload);
  if (c.verbose)
    core::LogDebug("NotificationCenter - Trigger interop observer - %s.%s - %s - %s [0x%p]", type, notification,
                   sender, Interop_GetCallbackId(callback), static_cast<void*>(callback));
  Dictionary_Release(&payload);
  return true;
}

bool FireJSON(const char* type, const char* notification, const char* sender, int delayMs, bool delayed,
              const char* format, va_list args) {
  RequireMainThread();
  if (!format) {
    return delayed ? NotificationCenter_FireAfterDelay(type, notification, sender, delayMs, nullptr)
                   : NotificationCenter_Fire(type, notification, sender, nullptr);
  }
  void* document = Dictionary_Create();
  bool loaded = false;
  {
    core::JSON json(document);
    loaded = json.Load(format, args);
  }
  if (loaded) {
    void* root = Dictionary_SkipRoot(document);
    if (delayed)
      NotificationCenter_FireAfterDelay(type, notification, sender, delayMs, root);
    else
      NotificationCenter_Fire(type, notification, sender, root);
  }
  Dictionary_Release(&document);
  return loaded;
}

// Tells the interop layer that an instance got its first, or lost its last,
// reference.
void AnnounceInteropReference(Centre& c, const char* instanceId, bool added) {
  void* info = Dictionary_Create();
  Dictionary_AddBoolean(info, "addRef", added, nullptr);
  if (c.fire_after_delay_hook)
    c.fire_after_delay_hook("NotificationCenter", "Interop", instanceId, 0, info);
  else
    Queue("NotificationCenter", "Interop", instanceId, 0, info, nullptr);
  Dictionary_Release(&info);
}

}  // namespace

bool NotificationCenter_Init() {
  if (g_notification_center) return true;
  // The fields of reference notices and of what script observers are sent.
  Dictionary_ShareKeys({"addRef", "type", "notification", "sender", "callbackId", "retained", "info"});
  auto* c = new Centre;
  c->verbose = Log_IsVerboseLevel("NotificationCenter", 1);
  c->owner_thread = Thread_GetCurrentId();
  c->Track();
  g_notification_center = c;
  return true;
}

bool NotificationCenter_IsInitialized() { return g_notification_center != nullptr; }

bool NotificationCenter_Remove() {
  Centre& c = Get();
  if (c.verbose && c.growth > 0)
    core::LogWarning("Detected increase of notification center queue while raising notifications %d times",
                     c.growth);
  std::list<FireRecord> pending;
  {
    std::lock_guard guard(c.lock);
    ApplyRemovals(c);
    pending.swap(c.pending);
  }
  // The global queue may already be gone (it is removed first at shutdown).
  EventQueue_RemoveInstanceByThreadId(c.owner_thread, &c);
  for (FireRecord& record : pending) {
    if (c.verbose)
      core::LogDebug("NotificationCenter - Skipping pending fire - %s.%s - %s", record.type.c_str(),
                     record.notification.c_str(), record.sender.c_str());
    FreeRecord(record);
    if (record.signal) Signal_Set(record.signal);
  }
  c.interop_references.ForEach([](const Name& id, const InteropRecord& record) {
    if (record.callback)
      core::LogDebug("NotificationCenter - Callback not removed %s.%s - %s 0x%8p", kInteropType.data(),
                     kInteropNotification.data(), id.c_str(), record.user);
  });
  ForEachObserver(c, [](Observer& observer) {
    for (Entry& entry : observer.entries)
      if (!entry.removed)
        core::LogDebug("NotificationCenter - Callback not removed %s.%s - %.*s 0x%8p", observer.type->c_str(),
                       observer.notification->c_str(), static_cast<int>(observer.sender.size()),
                       observer.sender.data(), static_cast<void*>(&entry));
  });
  g_notification_center = nullptr;
  c.Untrack();
  delete &c;
  return true;
}

bool NotificationCenter_SetHooks(NotificationCenterAddHook add, NotificationCenterRemoveHook remove,
                                 NotificationCenterFireHook fire, NotificationCenterFireAfterDelayHook fireAfterDelay) {
  Centre& c = Get();
  std::lock_guard guard(c.lock);
  c.add_hook = add;
  c.remove_hook = remove;
  c.fire_hook = fire;
  c.fire_after_delay_hook = fireAfterDelay;
  return true;
}

bool NotificationCenter_SetClock(double (*clock)()) {
  g_clock = clock;
  return true;
}

bool NotificationCenter_AddObserver(const char* type, const char* notification, void* user,
                                    NotificationCenterCallback callback) {
  return AddImpl(type, notification, kGlobal, user, callback);
}

bool NotificationCenter_AddFirstObserver(const char* type, const char* notification, void* user,
                                         NotificationCenterCallback callback) {
  return AddImpl(type, notification, "GlobalFirst", user, callback);
}

bool NotificationCenter_AddInstanceObserver(const char* type, const char* notification, const char* sender,
                                            void* user, NotificationCenterCallback callback) {
  return AddImpl(type, notification, sender, user, callback);
}

bool NotificationCenter_RemoveObserver(const char* type, const char* notification, void* user,
                                       NotificationCenterCallback callback) {
  return RemoveImpl(type, notification, kGlobal, user, callback);
}

bool NotificationCenter_RemoveInstanceObserver(const char* type, const char* notification, const char* sender,
                                               void* user, NotificationCenterCallback callback) {
  return RemoveImpl(type, notification, sender, user, callback);
}

bool NotificationCenter_RemoveObservers(void* user) {
  Centre& c = Get();
  {
    // The instance stays registered (its count with it); only its observer goes.
    std::lock_guard guard(c.lock);
    c.interop_references.ForEach([user](const Name&, InteropRecord& record) {
      if (record.callback && record.user == user) record = InteropRecord{record.count};
    });
  }
  if (c.remove_hook) {
    std::vector<std::tuple<std::string, std::string, std::string, NotificationCenterCallback>> found;
    {
      std::lock_guard guard(c.lock);
      ForEachObserver(c, [&](Observer& observer) {
        for (Entry& entry : observer.entries)
          if (!entry.removed && entry.user == user)
            found.emplace_back(*observer.type, *observer.notification, std::string(observer.sender), entry.callback);
      });
    }
    for (auto& [t, n, s, callback] : found) c.remove_hook(t.c_str(), n.c_str(), s.c_str(), user, callback);
    return true;
  }
  std::lock_guard guard(c.lock);
  ForEachObserver(c, [&](Observer& observer) {
    for (auto it = observer.entries.begin(); it != observer.entries.end(); ++it) {
      if (it->removed || it->user != user) continue;
      it->removed = true;
      c.removals.push_back(Removal{&observer, it});
      if (c.verbose)
        core::LogDebug("NotificationCenter - Remove observer - %s.%s - %.*s [0x%p]", observer.type->c_str(),
                       observer.notification->c_str(), static_cast<int>(observer.sender.size()),
                       observer.sender.data(), user);
    }
  });
  return true;
}

bool NotificationCenter_AddProcessObserver(const char* sender, void* user, NotificationCenterCallback callback) {
  return AddImpl("NotificationCenter", "Process", sender, user, callback);
}

bool NotificationCenter_RemoveProcessObserver(const char* sender, void* user, NotificationCenterCallback callback) {
  return RemoveImpl("NotificationCenter", "Process", sender, user, callback);
}

bool NotificationCenter_AddInteropObserver(const char* instanceId, void* user, NotificationCenterCallback callback) {
  core::CheckPointer(instanceId);
  Centre& c = Get();
  {
    std::lock_guard guard(c.lock);
    InteropRecord& record = *c.interop_references.TryEmplace(Cut(instanceId)).first;
    // A second observer of the same instance, or one a hook forwards, is
    // an ordinary instance observer.
    if (!record.callback && !c.add_hook) {
      record.user = user;
      record.callback = callback;
      if (c.verbose)
        core::LogDebug("NotificationCenter - Add observer - %s.%s - %s [0x%p]", kInteropType.data(),
                       kInteropNotification.data(), Cut(instanceId).c_str(), user);
      return true;
    }
  }
  return NotificationCenter_AddInstanceObserver("NotificationCenter", "Interop", instanceId, user, callback);
}

bool NotificationCenter_RemoveInteropObserver(const char* instanceId, void* user,
                                              NotificationCenterCallback callback) {
  core::CheckPointer(instanceId);
  Centre& c = Get();
  {
    std::lock_guard guard(c.lock);
    const Name id = Cut(instanceId);
    if (const InteropRecord* found = c.interop_references.Find(id.view())) {
      const InteropRecord record = *found;
      if (c.verbose && record.count != 0)
        core::LogWarning("NotificationCenter - Retain interop %s has %d references", instanceId, record.count);
      c.interop_references.Erase(id.view());
      if (record.callback == callback && record.user == user) return true;
    }
  }
  return NotificationCenter_RemoveInstanceObserver("NotificationCenter", "Interop", instanceId, user, callback);
}

bool NotificationCenter_AssertInstance(const char*) {
  Get();
  return true;
}

bool NotificationCenter_AddObserverInterop(const char* type, const char* notification, const char* callbackId) {
  return NotificationCenter_AddInstanceObserverInterop(type, notification, kGlobal, callbackId);
}

bool NotificationCenter_AddInstanceObserverInterop(const char* type, const char* notification, const char* sender,
                                                   const char* callbackId) {
  Centre& c = Get();
  if (c.verbose)
    core::LogDebug("NotificationCenter - Add interop observer - %s.%s - %s - %s", type ? type : kGlobal,
                   notification ? notification : kGlobal, sender ? sender : kGlobal, callbackId ? callbackId : "");
  InteropCallback* callback = Interop_AddCallback(callbackId, &c, [](void* user, void* payload) { Interop_Execute(user, payload); });
  return NotificationCenter_AddInstanceObserver(type, notification, sender, callback, ScriptObserver);
}

bool NotificationCenter_RemoveObserverInterop(const char* type, const char* notification, const char* callbackId) {
  return NotificationCenter_RemoveInstanceObserverInterop(type, notification, kGlobal, callbackId);
}

bool NotificationCenter_RemoveInstanceObserverInterop(const char* type, const char* notification,
                                                      const char* sender, const char* callbackId) {
  Centre& c = Get();
  InteropCallback* callback = Interop_GetCallbackById(callbackId);
  if (!callback) return false;
  if (c.verbose)
    core::LogDebug("NotificationCenter - Remove interop observer - %s.%s - %s - %s", type ? type : kGlobal,
                   notification ? notification : kGlobal, sender ? sender : kGlobal, callbackId);
  if (!NotificationCenter_RemoveInstanceObserver(type, notification, sender, callback, ScriptObserver)) return false;
  Interop_ReleaseCallback(&callback);
  return true;
}

bool NotificationCenter_AddRefInteropReference(const char* instanceId) {
  core::CheckPointer(instanceId);
  Centre& c = Get();
  bool first = false;
  {
    std::lock_guard guard(c.lock);
    InteropRecord* record = c.interop_references.Find(Cut(instanceId).view());
    if (!record) return false;
    first = record->count == 0;
    ++record->count;
  }
  if (first) AnnounceInteropReference(c, instanceId, true);
  return true;
}

bool NotificationCenter_ReleaseInteropReference(const char* instanceId) {
  core::CheckPointer(instanceId);
  Centre& c = Get();
  bool last = false;
  {
    std::lock_guard guard(c.lock);
    InteropRecord* record = c.interop_references.Find(Cut(instanceId).view());
    if (!record) return false;
    const int32_t before = record->count--;
    if (before <= 0 && c.verbose)
      core::LogWarning("NotificationCenter - Retain interop %s has %d negative references", instanceId,
                       record->count);
    last = before == 1;
  }
  if (last) AnnounceInteropReference(c, instanceId, false);
  return true;
}

bool NotificationCenter_HasInteropReference(const char* instanceId) {
  core::CheckPointer(instanceId);
  Centre& c = Get();
  std::lock_guard guard(c.lock);
  return c.interop_references.Find(Cut(instanceId).view()) != nullptr;
}

bool NotificationCenter_AddRefInteropReferenceFor(void* holder, const char* instanceId) {
  core::CheckPointer(instanceId);
  if (!NotificationCenter_AddRefInteropReference(instanceId)) return false;
  Centre& c = Get();
  std::lock_guard guard(c.lock);
  ++c.holders[holder][Cut(instanceId)];
  return true;
}

bool NotificationCenter_ReleaseInteropReferenceFor(void* holder, const char* instanceId) {
  core::CheckPointer(instanceId);
  Centre& c = Get();
  {
    std::lock_guard guard(c.lock);
    auto h = c.holders.find(holder);
    const bool held = h != c.holders.end() && h->second.contains(Cut(instanceId).view());
    if (!held || h->second.find(Cut(instanceId).view())->second <= 0) {
      core::LogWarning("NotificationCenter - Release of an interop reference not held (%s)", instanceId);
      return false;
    }
    auto it = h->second.find(Cut(instanceId).view());
    if (--it->second == 0) h->second.erase(it);
    if (h->second.empty()) c.holders.erase(h);
  }
  return NotificationCenter_ReleaseInteropReference(instanceId);
}

void NotificationCenter_ReleaseInteropReferencesOf(void* holder) {
  if (!g_notification_center) return;
  Centre& c = *g_notification_center;
  CountMap held;
  {
    std::lock_guard guard(c.lock);
    auto h = c.holders.find(holder);
    if (h == c.holders.end()) return;
    held.swap(h->second);
    c.holders.erase(h);
  }
  for (auto& [id, count] : held)
    for (int32_t i = 0; i < count; ++i) NotificationCenter_ReleaseInteropReference(id.c_str());
}

bool NotificationCenter_Fire(const char* type, const char* notification, const char* sender, void* info) {
  Centre& c = Get();
  if (c.fire_hook) return c.fire_hook(type, notification, sender, info);
  if (Thread_GetCurrentId() == c.owner_thread) {
    const Name t = Cut(type);
    const Name n = Cut(notification);
    const Name s = Cut(sender);
    std::unique_lock lock(c.lock);
    Deliver(c, lock, t, n, s, info);
    const bool apply = c.delivering == 0 && !c.removals.empty();
    if (apply) ApplyRemovals(c);
    return true;
  }
  Signal* signal = Signal_Create();
  Queue(type, notification, sender, 0, info, signal);
  bool signalled = false;
  Signal_Wait(signal, &signalled, -1);
  Signal_Delete(&signal);
  return true;
}

bool NotificationCenter_FireAfterDelay(const char* type, const char* notification, const char* sender, int delayMs,
                                       void* info) {
  Centre& c = Get();
  if (c.fire_after_delay_hook) return c.fire_after_delay_hook(type, notification, sender, delayMs, info);
  return Queue(type, notification, sender, delayMs, info, nullptr);
}

namespace core::internal {

bool NotificationCenter_QueueOwned(const char* type, const char* notification, const char* sender, void** info) {
  core::CheckPointer(info);
  Centre& c = Get();
  if (c.fire_after_delay_hook || !*info) {
    const bool queued = NotificationCenter_FireAfterDelay(type, notification, sender, 0, *info);
    if (*info) Dictionary_Release(info);
    return queued;
  }
  void* taken = *info;
  *info = nullptr;
  return Queue(type, notification, sender, 0, taken, nullptr, Hold::kOwned);
}

FireReach NotificationCenter_FireReach(const char* type, const char* notification, const char* sender, void* user,
                                       NotificationCenterCallback callback) {
  Centre& c = Get();
  if (c.fire_hook || Thread_GetCurrentId() != c.owner_thread) return FireReach::kOthers;
  // The names as a fire cuts them, looked up without copies.
  const auto cut = [](const char* text) {
    if (!text) text = kGlobal;
    return std::string_view(text, strnlen(text, kNotificationNameMax));
  };
  const std::string_view t = cut(type);
  const std::string_view n = cut(notification);
  const std::string_view s = cut(sender);
  std::lock_guard guard(c.lock);
  if (c.verbose || (n == kInteropNotification && t == kInteropType)) return FireReach::kOthers;
  int mine = 0;
  bool others = false;
  const auto count = [&](const Observer* observer) {
    if (!observer) return;
    for (const Entry& entry : observer->entries) {
      if (entry.removed || !entry.callback) continue;
      if (entry.user == user && entry.callback == callback)
        ++mine;
      else
        others = true;
    }
  };
  count(c.all);
  Group* group = FindGroup(c, t, n);
  if (group) count(group->any);
  if (s != kGlobal) count(Find(group, s));
  if (others || mine > 1) return FireReach::kOthers;
  return mine == 1 ? FireReach::kOnly : FireReach::kNobody;
}

bool NotificationCenter_AddReadingObserver(const char* type, const char* notification, void* user,
                                          NotificationCenterCallback callback) {
  return AddImpl(type, notification, kGlobal, user, callback, true);
}

bool NotificationCenter_QueueShared(const char* type, const char* notification, const char* sender, void* info) {
  Centre& c = Get();
  if (c.fire_after_delay_hook || !info) return NotificationCenter_FireAfterDelay(type, notification, sender, 0, info);
  return Queue(type, notification, sender, 0, info, nullptr, Hold::kShared);
}

}  // namespace core::internal

bool NotificationCenter_FireWithJSON(const char* type, const char* notification, const char* sender,
                                     const char* format, ...) {
  va_list args;
  va_start(args, format);
  const bool ok = FireJSON(type, notification, sender, 0, false, format, args);
  va_end(args);
  return ok;
}

bool NotificationCenter_FireWithJSONV(const char* type, const char* notification, const char* sender,
                                      const char* format, va_list args) {
  return FireJSON(type, notification, sender, 0, false, format, args);
}

bool NotificationCenter_FireAfterDelayWithJSON(const char* type, const char* notification, const char* sender,
                                               int delayMs, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const bool ok = FireJSON(type, notification, sender, delayMs, true, format, args);
  va_end(args);
  return ok;
}

bool NotificationCenter_FireAfterDelayWithJSONV(const char* type, const char* notification, const char* sender,
                                                int delayMs, const char* format, va_list args) {
  return FireJSON(type, notification, sender, delayMs, true, format, args);
}

bool NotificationCenter_UpdateOrFireAfterDelay(const char* type, const char* notification, const char* sender,
                                               int delayMs, void* info) {
  core::CheckPointer(sender);
  Centre& c = Get();
  const Name t = Cut(type);
  const Name n = Cut(notification);
  const Name s = Cut(sender);
  {
    std::lock_guard guard(c.lock);
    for (FireRecord& record : c.pending) {
      if (!(record.type == t) || !(record.notification == n) || !(record.sender == s)) continue;
      // A shared root is not the record's to change.
      if (record.shared) {
        Dictionary_Release(&record.info);
        record.shared = false;
      }
      if (info) {
        if (record.info)
          Dictionary_Reset(record.info);
        else
          record.info = Dictionary_Create();
        Dictionary_Merge(record.info, info, core::merge_flags::kOverwrite);
      } else if (record.info) {
        Dictionary_Release(&record.info);
      }
      return true;
    }
  }
  return Queue(type, notification, sender, delayMs, info, nullptr);
}

bool NotificationCenter_Process() {
  Centre& c = Get();
  const double now = Now();
  std::unique_lock lock(c.lock);
  ++c.delivering;
  std::list<FireRecord> batch;
  batch.swap(c.pending);
  const size_t a = batch.size();
  const double deadline = now + 0.1;
  bool stopped = false;

  auto due = [now](const FireRecord& r) { return !(r.delay > now - r.queued); };
  auto deliver = [&](std::list<FireRecord>& from, std::list<FireRecord>::iterator it) {
    FireRecord record = std::move(*it);
    from.erase(it);
    OwnPayload(c, lock, record);
    Deliver(c, lock, record.type, record.notification, record.sender, record.info);
    FreeRecord(record);
    if (record.signal) Signal_Set(record.signal);
  };

  for (auto it = batch.begin(); it != batch.end();) {
    auto next = std::next(it);
    if (due(*it)) deliver(batch, it);
    it = next;
    if (Now() > deadline) {
      stopped = it != batch.end();
      break;
    }
  }
  if (!batch.empty()) {
    c.pending.splice(c.pending.begin(), batch);
    if (c.pending.size() > a) {
      if (c.growth == 0 && c.verbose)
        core::LogWarning(
            "Detected increase of notification center queue while raising notifications may result in "
            "unresponsive application");
      ++c.growth;
      // Taken out first: a nested pass may rearrange the queue meanwhile.
      const size_t budget = std::min(c.pending.size(), 2 * (c.pending.size() - a));
      std::list<FireRecord> extra;
      extra.splice(extra.begin(), c.pending, c.pending.begin(), std::next(c.pending.begin(), budget));
      for (auto it = extra.begin(); it != extra.end();) {
        auto next = std::next(it);
        if (due(*it)) deliver(extra, it);
        it = next;
      }
      c.pending.splice(c.pending.begin(), extra);
    }
    if (stopped) {
      lock.unlock();
      EventQueue_AddProcessByThreadId(c.owner_thread, &c, PostedProcess);
      lock.lock();
    }
  }
  // A snapshot: a process observer may add another one while it runs.
  std::vector<std::pair<Observer*, std::string>> observers;
  for (Observer* o : c.process_observers) observers.emplace_back(o, std::string(o->sender));
  for (auto& [observer, sender] : observers)
    CallObserver(c, lock, observer, observer->type->c_str(), observer->notification->c_str(), sender.c_str(),
                 nullptr);
  --c.delivering;
  if (c.delivering == 0) ApplyRemovals(c);
  return !c.pending.empty();
}
