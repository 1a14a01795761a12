// Hostile JSON: any input must load or fail cleanly; what loads is measured
// and written without reading or writing outside the buffers.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/dictionary.h"
#include "core/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so the sanitizer sees any read past the end.
  const std::vector<uint8_t> input(data, data + size);
  void* root = Dictionary_Create();
  core::JSON json(root);
  if (json.Load(input.data(), input.size())) {
    const int estimate = json.SaveBufferEstimate();
    std::vector<uint8_t> out(static_cast<size_t>(estimate > 0 ? estimate : 1));
    const int written = json.SaveBuffer(out.data(), static_cast<int>(out.size()));
    if (written < 0 || written > static_cast<int>(out.size())) __builtin_trap();
  }
  Dictionary_Release(&root);
  return 0;
}
