// Hostile delta windows: any input must be refused or decoded within the
// buffers, never read or written outside them.
//
// Input: capacity (2 bytes, big-endian), source length (2 bytes), the source
// bytes, then the window.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/class.h"
#include "core/vcdiff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const int capacity = (data[0] << 8) | data[1];
  size_t sourceLength = (data[2] << 8) | data[3];
  data += 4;
  size -= 4;
  if (sourceLength > size) sourceLength = size;
  // Exact-size copies, so the sanitizer sees any step outside them.
  const std::vector<uint8_t> source(data, data + sourceLength);
  const std::vector<uint8_t> delta(data + sourceLength, data + size);
  std::vector<uint8_t> out(static_cast<size_t>(capacity));

  void* decoder = VCDiffDecoder_Create();
  // Twice with one decoder: the second window starts mid-buffer.
  int position = 0;
  for (int pass = 0; pass < 2; ++pass) {
    VCDiffDecoder_SetDeltaBuffer(decoder, delta.data(), static_cast<uint32_t>(delta.size()));
    if (!VCDiffDecoder_Init(decoder)) break;
    VCDiffDecoder_SetSourceBuffer(decoder, source.data(), static_cast<uint32_t>(source.size()));
    const int before = position;
    if (!VCDiffDecoder_Decode(decoder, out.data(), capacity, &position)) break;
    if (position < before || position > capacity) __builtin_trap();
  }
  Class_Release(&decoder);
  return 0;
}
