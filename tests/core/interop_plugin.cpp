// A test plug-in for the interop registry. It links nothing of the host:
// host functions arrive by name, dictionaries are reached through their
// function table. Built three ways: full, factory only, and without factory.

#include <cstdint>
#include <cstdio>
#include <cstring>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct PluginState {
  int loads;
  int unloads;
  int creates;
  int invokes;
  int overrides;
  int options;
  char override_names[2048];
  char option_text[1024];
  void* dictionary_delete;
  void* dictionary_release;
  bool (*generate_id)(char* buffer, int size);
};

PluginState g_state;

struct Header {
  char instance_id[36];
  uint32_t class_id;
  int32_t ref_count;
  void* delete_callback;
};

void* const* Table(void* container) {
  return *reinterpret_cast<void* const* const*>(static_cast<char*>(container) + sizeof(Header));
}

[[maybe_unused]] void Append(char* buffer, size_t size, const char* text) {
  const size_t used = std::strlen(buffer);
  std::snprintf(buffer + used, size - used, "%s", text);
}

[[maybe_unused]] bool Invoke(void*, void*, void* result) {
  ++g_state.invokes;
  using SetIntByKey = bool (*)(void*, const char*, int64_t);
  reinterpret_cast<SetIntByKey>(Table(result)[26])(result, "returnValue", g_state.invokes);
  return true;
}

[[maybe_unused]] int Release(void** context) {
  *context = nullptr;
  return 0;
}

}  // namespace

EXPORT PluginState* InteropPlugin_State() { return &g_state; }

#ifndef KL_PLUGIN_NO_FACTORY
EXPORT bool Interop_CreateInstance(const char* className, char* id, int idSize, void*, void*, void** invoke,
                                   void** release, void**, void** context) {
  if (std::strcmp(className, "Plugin.Echo") != 0) return false;
  ++g_state.creates;
  *invoke = reinterpret_cast<void*>(&Invoke);
  *release = reinterpret_cast<void*>(&Release);
  *context = &g_state;
  if (g_state.generate_id) g_state.generate_id(id, idSize);
  return true;
}
#endif

#ifndef KL_PLUGIN_FACTORY_ONLY
EXPORT bool Interop_SetOverride(const char* name, void* function) {
  ++g_state.overrides;
  Append(g_state.override_names, sizeof(g_state.override_names), name);
  Append(g_state.override_names, sizeof(g_state.override_names), ";");
  if (std::strcmp(name, "Dictionary_Delete") == 0) g_state.dictionary_delete = function;
  if (std::strcmp(name, "Dictionary_Release") == 0) g_state.dictionary_release = function;
  if (std::strcmp(name, "Interop_GenerateInstanceId") == 0)
    g_state.generate_id = reinterpret_cast<bool (*)(char*, int)>(function);
  return true;
}

EXPORT bool Interop_SetOption(const char* path, void* value) {
  ++g_state.options;
  Append(g_state.option_text, sizeof(g_state.option_text), path);
  Append(g_state.option_text, sizeof(g_state.option_text), "=");
  Append(g_state.option_text, sizeof(g_state.option_text), static_cast<const char*>(value));
  Append(g_state.option_text, sizeof(g_state.option_text), ";");
  return true;
}

EXPORT bool Interop_Load() {
  ++g_state.loads;
  return true;
}

EXPORT bool Interop_Unload() {
  ++g_state.unloads;
  return true;
}
#endif
