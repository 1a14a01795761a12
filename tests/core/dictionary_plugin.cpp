// A stand-alone library that works on the host's dictionaries only through
// the function table stored in every container; it links nothing of the host.

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// The handle header as the host lays it out; the table pointer follows it.
struct Header {
  char instance_id[36];
  uint32_t class_id;
  int32_t ref_count;
  void* delete_callback;
};

void* const* Table(void* container) {
  return *reinterpret_cast<void* const* const*>(static_cast<char*>(container) + sizeof(Header));
}

template <typename F>
F Slot(void* container, int index) {
  return reinterpret_cast<F>(Table(container)[index]);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int DictionaryPlugin_Run(void* root, char* report, int size) {
  using GetStringPtrByKey = bool (*)(void*, const char*, const char**);
  using SetIntByKey = bool (*)(void*, const char*, int64_t);
  using GetInt32ByKey = bool (*)(void*, const char*, int32_t*);
  using AddDictionary = bool (*)(void*, const char*, void**, void**);
  using SetStringByKey = bool (*)(void*, const char*, const char*);
  using GetStringByKeyCopy = bool (*)(void*, const char*, char*, int);
  using ItemGetCount = int (*)(void*);

  const char* greeting = nullptr;
  if (!Slot<GetStringPtrByKey>(root, 24)(root, "greeting", &greeting)) return 1;
  Slot<SetIntByKey>(root, 26)(root, "count", 2);
  int32_t count = 0;
  if (!Slot<GetInt32ByKey>(root, 27)(root, "count", &count)) return 2;
  void* child = nullptr;
  void* item = nullptr;
  Slot<AddDictionary>(root, 8)(root, "made", &child, &item);
  if (!child || !item) return 3;
  // A child container reaches the same table as its root.
  if (Table(child) != Table(root)) return 4;
  Slot<SetStringByKey>(child, 21)(child, "inner", "abcdef");
  char copy[4];
  if (!Slot<GetStringByKeyCopy>(child, 22)(child, "inner", copy, sizeof(copy))) return 5;
  const int members = Slot<ItemGetCount>(child, 72)(child);
  std::snprintf(report, static_cast<size_t>(size), "%s|%d|%s|%d", greeting, count, copy, members);
  return 0;
}
