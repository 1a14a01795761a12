// Hostile XML: any input must load or fail cleanly, in both text modes; what
// loads is written, compact and indented, and the output read again, without
// reading or writing outside the buffers.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/dictionary.h"
#include "core/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so the sanitizer sees any read past the end.
  const std::vector<uint8_t> input(data, data + size);
  void* root = Dictionary_Create();
  void* again = Dictionary_Create();
  for (int mode = 0; mode < 2; ++mode) {
    core::XML xml(root);
    xml.trimText = mode == 0;
    xml.compact = mode == 0;
    if (!xml.Load(input.data(), input.size())) continue;
    const int estimate = xml.SaveBufferEstimate();
    std::vector<char> out(static_cast<size_t>(estimate > 0 ? estimate : 1));
    const int written = xml.SaveBuffer(out.data(), static_cast<int>(out.size()));
    if (written < 0 || written > static_cast<int>(out.size()) || (estimate > 0 && written != estimate))
      __builtin_trap();
    core::XML reader(again);
    reader.trimText = xml.trimText;
    reader.Load(out.data(), static_cast<size_t>(written));
  }
  Dictionary_Release(&again);
  Dictionary_Release(&root);
  return 0;
}
