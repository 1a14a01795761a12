// Hostile JSON: any input must load or fail cleanly; what loads is measured
// and written without reading or writing outside the buffers. A block in
// memory is read in one pass as far as it is plain JSON; a stream goes
// through the scanner: both must give the same answer, the same tree and
// the same reports to an observer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/dictionary.h"
#include "core/json.h"
#include "core/memorystream.h"

namespace {

// Measured, then written into a buffer of that size.
void Save(core::JSON& json) {
  const int estimate = json.SaveBufferEstimate();
  std::vector<uint8_t> out(static_cast<size_t>(estimate > 0 ? estimate : 1));
  const int written = json.SaveBuffer(out.data(), static_cast<int>(out.size()));
  if (written < 0 || written > static_cast<int>(out.size())) __builtin_trap();
}

// Kinds, keys (a private one with its mark), texts and nesting.
void Dump(void* c, std::string& out) {
  void* item = nullptr;
  for (bool ok = Dictionary_ItemGetFirst(c, &item); ok; ok = Dictionary_ItemGetNext(c, item, &item)) {
    out += static_cast<char>('0' + Dictionary_ItemGetType(c, item));
    const auto& key = Dictionary_ItemGetKey(c, item);
    if (key) out += (Dictionary_ItemIsPrivate(c, item) ? "k." : "k") + std::to_string(key->size()) + ":" + *key;
    const char* text = nullptr;
    int length = 0;
    if (Dictionary_ItemGetBufferPtr(c, item, &text, &length))
      out += "t" + std::to_string(length) + ":" + std::string(text, static_cast<size_t>(length));
    void* child = nullptr;
    if (Dictionary_ItemGetDictionaryHandle(c, item, &child)) {
      out += '(';
      Dump(child, out);
      out += ')';
    }
    out += ';';
  }
}

std::string Dump(void* root) {
  std::string out;
  Dump(root, out);
  return out;
}

// Every value reported, with its path, kind and position.
struct Recorder : core::JSON::Observer {
  bool OnValue(core::JSON&, const std::string& path, core::JSON::Type type, const std::string& value,
               unsigned long position, unsigned long size, unsigned long, int&) override {
    seen += path + '|' + std::to_string(type) + '|' + value + '|' + std::to_string(position) + '|' +
            std::to_string(size) + '\n';
    return true;
  }
  std::string seen;
};

struct Outcome {
  bool ok;
  int error;
  std::string tree;
  std::string seen;
  bool operator==(const Outcome&) const = default;
};

// From the block in memory, or from a stream over it; into a tree, to an
// observer, or both.
Outcome Load(const std::vector<uint8_t>& input, bool stream, bool tree, bool observe) {
  void* root = tree ? Dictionary_Create() : nullptr;
  core::JSON json(root);
  Recorder recorder;
  if (observe) json.observer = &recorder;
  bool ok;
  if (stream) {
    void* memory = MemoryStream_Create();
    MemoryStream_SetAutoGrow(memory, true);
    Stream* handle = MemoryStream_GetStreamHandle(memory);
    int32_t count = 0;
    if (!input.empty()) Stream_Write(handle, input.data(), static_cast<int32_t>(input.size()), &count);
    Stream_Seek(handle, 0, SEEK_SET);
    ok = json.LoadStream(handle);
    MemoryStream_Delete(&memory);
  } else {
    ok = json.Load(input.data(), input.size());
    if (ok && tree) Save(json);
  }
  Outcome outcome{ok, json.error, root ? Dump(root) : std::string(), recorder.seen};
  if (root) Dictionary_Release(&root);
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so the sanitizer sees any read past the end.
  const std::vector<uint8_t> input(data, data + size);
  for (const auto& [tree, observe] : {std::pair{true, false}, {false, true}, {true, true}})
    if (!(Load(input, false, tree, observe) == Load(input, true, tree, observe))) __builtin_trap();
  return 0;
}
