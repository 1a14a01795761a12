// Hostile JSON: any input must load or fail cleanly; what loads is measured
// and written without reading or writing outside the buffers. A block in
// memory may be loaded in one pass; a stream goes through the scanner: both
// must give the same answer and the same tree.

#include <cstddef>
#include <cstdint>
#include <string>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so the sanitizer sees any read past the end.
  const std::vector<uint8_t> input(data, data + size);
  void* root = Dictionary_Create();
  core::JSON json(root);
  const bool loaded = json.Load(input.data(), input.size());
  if (loaded) Save(json);

  void* scannedRoot = Dictionary_Create();
  core::JSON scanned(scannedRoot);
  void* memory = MemoryStream_Create();
  MemoryStream_SetAutoGrow(memory, true);
  Stream* stream = MemoryStream_GetStreamHandle(memory);
  int32_t count = 0;
  if (size) Stream_Write(stream, input.data(), static_cast<int32_t>(size), &count);
  Stream_Seek(stream, 0, SEEK_SET);
  const bool streamed = scanned.LoadStream(stream);
  MemoryStream_Delete(&memory);
  if (streamed != loaded || scanned.error != json.error || Dump(scannedRoot) != Dump(root)) __builtin_trap();

  Dictionary_Release(&scannedRoot);
  Dictionary_Release(&root);
  return 0;
}
