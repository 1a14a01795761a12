// Hostile metafiles: the reader and the build step take any input to a
// code, never past a buffer; what builds answers its lookups inside the
// lists.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/metafile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static void* metafile = MetaFile_Create();
  // An exact-size copy, so the sanitizer sees any read past the end.
  const std::vector<uint8_t> input(data, data + size);
  int code = 0, codeEx = 0;
  if (!base::internal::MetaFile_ReadDocument(metafile, input.data(), input.size(), &code, &codeEx)) {
    if (code == 0) __builtin_trap();
    return 0;
  }
  const base::FileList& files = MetaFile_GetFileList(metafile);
  const base::PieceList& pieces = MetaFile_GetPieceList(metafile);
  const int64_t stream = files.TotalLength() + files.TotalPadding();
  if (static_cast<int64_t>(pieces.count) * pieces.piece_size < stream) __builtin_trap();
  for (int32_t i = 0; i < pieces.count && i < 4096; ++i) {
    const int32_t length = MetFile_GetUnpaddedPieceLength(metafile, i);
    if (length < 0 || length > pieces.piece_size) __builtin_trap();
    (void)pieces.GetDigestStringByIndex(i);
  }
  for (const base::FileListMember& m : files) {
    if (m.size + m.pad > 0 && files.FindByOffset(m.offset)->offset != m.offset) __builtin_trap();
    if (files.FindByName(m.name) == files.end()) __builtin_trap();
    if (files.FindByNamePrefix(m.name) == files.end()) __builtin_trap();
  }
  return 0;
}
