// Hostile INI text in any encoding: it must load or fail cleanly, and what
// loads must be written and read back without failing.
//
// Input: one flag byte (bit 0: escapes), then the file's bytes.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/dictionary.h"
#include "core/ini.h"
#include "core/memorystream.h"
#include "core/streamview.h"

namespace {

bool LoadBytes(core::Ini& ini, const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  void* view = StreamView_Create();
  StreamView_SetPointer(view, bytes.data(), bytes.size(), bytes.size());
  const bool ok = ini.LoadStream(StreamView_GetStreamHandle(view));
  StreamView_Delete(&view);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool escapes = data[0] & 1;
  void* root = Dictionary_Create();
  core::Ini ini(root, escapes);
  // Escaping on writing can make a line up to half as long again; short
  // inputs stay within the reader's line limit when read back. UTF-16
  // without a mark is only guessed from the first character, so its output
  // may be guessed otherwise.
  const bool loaded = LoadBytes(ini, data + 1, size - 1);
  const uint32_t encoding = ini.GetEncoding();
  if (loaded && size < 4000 && encoding != core::bom::kLooksUtf16LE && encoding != core::bom::kLooksUtf16BE) {
    void* memory = MemoryStream_Create();
    MemoryStream_SetAutoGrow(memory, true);
    if (!ini.SaveStream(MemoryStream_GetStreamHandle(memory))) __builtin_trap();
    const size_t used = MemoryStream_GetUsed(memory);
    uint8_t* p = MemoryStream_GetPointer(memory);
    std::vector<uint8_t> text(p, p + used);
    if (p) MemoryStream_ReleasePointer(memory, &p);
    MemoryStream_Delete(&memory);
    void* again = Dictionary_Create();
    core::Ini reader(again, escapes);
    if (!LoadBytes(reader, text.data(), text.size())) __builtin_trap();
    Dictionary_Release(&again);
  }
  Dictionary_Release(&root);
  return 0;
}
