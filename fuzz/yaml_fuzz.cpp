// Hostile YAML: any input must load or fail cleanly, and whatever loads must
// be written as text that loads again as the same tree (for UTF-8 input:
// other bytes are written as the characters of their values).

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/dictionary.h"
#include "core/yaml.h"

namespace {

bool ValidUtf8(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    const uint8_t b = p[i];
    size_t more = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : 9;
    if (more == 9 || i + more >= n + (more ? 0 : 1)) return false;
    uint32_t c = more == 0 ? b : more == 1 ? b & 0x1F : more == 2 ? b & 0x0F : b & 0x07;
    for (size_t k = 1; k <= more; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      c = (c << 6) | (p[i + k] & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (c < kMin[more] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += more + 1;
  }
  return true;
}

// Kinds (Int64 read back as Float64), keys, private flags and texts. An
// unnamed member of a mapping (alias copies can merge list entries into one)
// has no form of its own in YAML: it is written with an empty key.
void Dump(void* c, std::string& out, bool mapping = false) {
  void* item = nullptr;
  for (bool ok = Dictionary_ItemGetFirst(c, &item); ok; ok = Dictionary_ItemGetNext(c, item, &item)) {
    int kind = Dictionary_ItemGetType(c, item);
    if (kind == core::dictionary_kind::kInt64) kind = core::dictionary_kind::kFloat64;
    out += static_cast<char>('0' + kind);
    const auto& key = Dictionary_ItemGetKey(c, item);
    if (key)
      out += (Dictionary_ItemIsPrivate(c, item) ? "k." : "k") + std::to_string(key->size()) + ":" + *key;
    else if (mapping)
      out += "k0:";
    void* child = nullptr;
    if (Dictionary_ItemGetDictionaryHandle(c, item, &child)) {
      out += '(';
      Dump(child, out, kind == core::dictionary_kind::kDictionary);
      out += ')';
      continue;
    }
    const char* text = nullptr;
    int length = 0;
    if (Dictionary_ItemGetBufferPtr(c, item, &text, &length))
      out += std::to_string(length) + ":" + std::string(text, static_cast<size_t>(length));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  void* root = Dictionary_Create();
  core::YAML yaml(root);
  if (yaml.Load(data, size)) {
    std::string text(static_cast<size_t>(yaml.SaveBufferEstimate()), '\0');
    const int written = yaml.SaveBuffer(reinterpret_cast<uint8_t*>(text.data()), static_cast<int>(text.size()));
    if (written != static_cast<int>(text.size())) __builtin_trap();
    void* again = Dictionary_Create();
    core::YAML reader(again);
    if (!reader.Load(reinterpret_cast<const uint8_t*>(text.data()), text.size())) __builtin_trap();
    if (ValidUtf8(data, size)) {
      std::string before, after;
      Dump(root, before);
      Dump(again, after);
      if (before != after) __builtin_trap();
    }
    Dictionary_Release(&again);
  }
  Dictionary_Release(&root);
  return 0;
}
