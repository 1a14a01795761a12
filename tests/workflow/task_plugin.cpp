// A stand-alone library that works on a host task only through the function
// table stored in the task; it links nothing of the host.

#include <cstdint>
#include <cstdio>

namespace {

// The handle header as the host lays it out; the table pointer follows it.
struct Header {
  char instance_id[36];
  uint32_t class_id;
  int32_t ref_count;
  void* delete_callback;
};

template <typename F>
F Slot(void* task, int index) {
  void* const* table = *reinterpret_cast<void* const* const*>(static_cast<char*>(task) + sizeof(Header));
  return reinterpret_cast<F>(table[index]);
}

}  // namespace

// Runs the sequence the test also runs natively; the report holds what the
// task answered.
extern "C" __attribute__((visibility("default"))) int TaskPlugin_Run(void* task, char* report, int size) {
  using GetText = const char* (*)(void*);
  using GetBuffer = bool (*)(void*, const char*, char*, int);
  using GetBoolean = bool (*)(void*, const char*, bool*);
  using GetNumber = bool (*)(void*, const char*, double*);
  using SetText = bool (*)(void*, const char*);
  using SetNumber = bool (*)(void*, const char*, double);
  using SetProgress = bool (*)(void*, double);
  using HasText = bool (*)(void*, const char*);
  using Count = int (*)(void*);
  using Expand = bool (*)(void*, char*, int);
  using Complete = bool (*)(void*, void*);
  using IsDone = bool (*)(void*);

  const char* name = Slot<GetText>(task, 6)(task);
  const char* type = Slot<GetText>(task, 4)(task);
  char url[64] = {};
  if (!Slot<GetBuffer>(task, 10)(task, "url", url, sizeof(url))) return 1;
  char command[64] = {};
  if (!Slot<GetBuffer>(task, 11)(task, "arguments", command, sizeof(command))) return 2;
  bool flag = false;
  if (!Slot<GetBoolean>(task, 12)(task, "flag", &flag)) return 3;
  double n = 0;
  if (!Slot<GetNumber>(task, 13)(task, "n", &n)) return 4;
  Slot<SetText>(task, 14)(task, url);
  Slot<SetProgress>(task, 18)(task, 0.5);
  Slot<SetNumber>(task, 16)(task, "files", 3);
  Slot<SetText>(task, 33)(task, "Plugin_Error_{lower:X}");
  Slot<SetText>(task, 36)(task, "Plugin_Warning");
  const bool has = Slot<HasText>(task, 29)(task, "Plugin_Error_x");
  const int errors = Slot<Count>(task, 31)(task);
  char expanded[32] = "{this.name}!";
  if (!Slot<Expand>(task, 27)(task, expanded, sizeof(expanded))) return 5;
  Slot<Complete>(task, 22)(task, nullptr);
  const bool done = Slot<IsDone>(task, 2)(task);
  std::snprintf(report, static_cast<size_t>(size), "%s|%s|%s|%s|%d|%g|%d|%d|%s|%d", name, type, url, command, flag,
                n, has, errors, expanded, done);
  return 0;
}
