// A stand-alone library that answers "Workflow" "RegisterTaskHandlers" by
// adding its own task type to the workflow, and drives that type's tasks,
// through the function tables stored in the workflow and the task only. It
// links nothing of the host: the notification functions come from the host.

#include <cstdint>
#include <cstring>

namespace {

// The handle header as the host lays it out; the table pointer follows it.
struct Header {
  char instance_id[36];
  uint32_t class_id;
  int32_t ref_count;
  void* delete_callback;
};

template <typename F>
F Slot(void* handle, int index) {
  void* const* table = *reinterpret_cast<void* const* const*>(static_cast<char*>(handle) + sizeof(Header));
  return reinterpret_cast<F>(table[index]);
}

const char* IdOf(void* handle) { return static_cast<Header*>(handle)->instance_id; }

using Callback = bool (*)(void* user, const char* type, const char* notification, const char* sender, void* info);

struct Host {
  bool (*add_observer)(const char* type, const char* notification, void* user, Callback callback);
  bool (*remove_observer)(const char* type, const char* notification, void* user, Callback callback);
  bool (*add_instance_observer)(const char* type, const char* notification, const char* sender, void* user,
                                Callback callback);
  bool (*remove_instance_observer)(const char* type, const char* notification, const char* sender, void* user,
                                   Callback callback);
  void* (*from_instance_id)(const char* id);
};

// The record layout the host reads.
struct Record {
  const char* name;
  void* (*create)(void* task);
  void (*add_ref)(void* instance);
  void (*release)(void** instance);
};

Host g_host{};
int g_registrations = 0;

struct Instance {
  void* task;
};

bool OnStart(void* user, const char*, const char*, const char*, void*) {
  void* task = static_cast<Instance*>(user)->task;
  using GetBuffer = bool (*)(void*, const char*, char*, int);
  using SetText = bool (*)(void*, const char*);
  using Complete = bool (*)(void*, void*);
  char greeting[64] = {};
  if (!Slot<GetBuffer>(task, 10)(task, "greeting", greeting, sizeof(greeting)))
    Slot<SetText>(task, 33)(task, "Plugin_Error_NoGreeting");
  else
    Slot<SetText>(task, 14)(task, greeting);
  Slot<Complete>(task, 22)(task, nullptr);
  return true;
}

void* Create(void* task) {
  auto* instance = new Instance{task};
  g_host.add_instance_observer("Task", "Start", IdOf(task), instance, OnStart);
  return instance;
}

void Release(void** handle) {
  auto* instance = static_cast<Instance*>(*handle);
  if (!instance) return;
  g_host.remove_instance_observer("Task", "Start", IdOf(instance->task), instance, OnStart);
  delete instance;
  *handle = nullptr;
}

const Record kRecord{"PluginGreeting", Create, nullptr, Release};

bool OnRegister(void*, const char*, const char*, const char* sender, void*) {
  void* workflow = g_host.from_instance_id(sender);
  if (!workflow) return true;
  using Register = bool (*)(void*, const void*);
  using AddMacro = bool (*)(void*, const char*, const char*);
  if (Slot<Register>(workflow, 4)(workflow, &kRecord)) ++g_registrations;
  Slot<AddMacro>(workflow, 17)(workflow, "pluginName", "greeter");
  return true;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) bool WorkflowPlugin_Load(const Host* host) {
  g_host = *host;
  return g_host.add_observer("Workflow", "RegisterTaskHandlers", nullptr, OnRegister);
}

extern "C" __attribute__((visibility("default"))) int WorkflowPlugin_Unload() {
  g_host.remove_observer("Workflow", "RegisterTaskHandlers", nullptr, OnRegister);
  return g_registrations;
}
