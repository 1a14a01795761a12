// Hostile property lists: any input must load or fail cleanly as a binary
// and as an XML property list; what loads is converted for saving and
// written to memory (no files), without reading or writing outside the
// buffers.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/dictionary.h"
#include "core/plist.h"
#include "core/streamview.h"
#include "core/xml.h"

namespace {

void SaveToMemory(void* root) {
  void* document = Dictionary_Create();
  void* item = nullptr;
  void* plist = nullptr;
  core::XML::EnsureElement(document, "plist", &item, &plist);
  core::PlistXML writer(root);
  if (writer.SaveDictionary(root, plist)) {
    core::XML xml(document);
    xml.compact = false;
    const int estimate = xml.SaveBufferEstimate();
    std::vector<char> out(static_cast<size_t>(estimate > 0 ? estimate : 1));
    const int written = xml.SaveBuffer(out.data(), static_cast<int>(out.size()));
    if (written < 0 || written > static_cast<int>(out.size())) __builtin_trap();
  }
  Dictionary_Release(&document);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so the sanitizer sees any read past the end.
  std::vector<uint8_t> input(data, data + size);
  void* view = StreamView_Create();
  void* root = Dictionary_Create();
  for (int format = 0; format < 2; ++format) {
    StreamView_SetPointer(view, input.data(), input.size(), input.size());
    Stream* stream = StreamView_GetStreamHandle(view);
    bool loaded;
    if (format == 0) {
      core::PlistBinary reader(root);
      loaded = reader.LoadStream(stream);
    } else {
      core::PlistXML reader(root);
      loaded = reader.LoadStream(stream);
    }
    if (loaded) SaveToMemory(root);
  }
  Dictionary_Release(&root);
  StreamView_Delete(&view);
  return 0;
}
