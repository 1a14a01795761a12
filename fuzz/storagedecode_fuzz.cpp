// Hostile piece objects through the decode steps of a get: the piece
// header, decryption, inflation, delta decoding and padding must refuse
// or decode any input within the request's buffer.
//
// Input: one byte of flags given to the request when no header sets them,
// one byte of source length (x 4) taken from the end for the delta's
// source, then the object.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/metafile.h"
#include "base/storagerequest.h"

namespace {

// a (10 bytes, pad 6), b (empty), c (5 bytes, pad 11): two pieces of 16.
const char kDoc[] =
    R"({"id":"f","files":[{"name":"a","size":10},{"name":"b","size":0},{"name":"c","size":5}],)"
    R"("pad":[{"offset":10,"size":6},{"offset":21,"size":11}],)"
    R"("pieces":{"size":16,"digests":["AAAAAAAAAAAAAAAAAAAAAAAAAAA=","AAAAAAAAAAAAAAAAAAAAAAAAAAA="]}})";

void* MetaFile() {
  static void* metafile = [] {
    void* m = MetaFile_Create();
    int code = 0, codeEx = 0;
    base::internal::MetaFile_ReadDocument(m, kDoc, sizeof(kDoc) - 1, &code, &codeEx);
    return m;
  }();
  return metafile;
}

void Load(void* request, const uint8_t* data, size_t size) {
  const size_t room = static_cast<size_t>(StorageRequest_AllocSize(request));
  const size_t n = size < room ? size : room;
  std::memcpy(StorageRequest_Data(request), data, n);
  StorageRequest_SetContentLength(request, static_cast<int32_t>(n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int flags = data[0];
  size_t sourceLength = static_cast<size_t>(data[1]) * 4;
  data += 2;
  size -= 2;
  if (sourceLength > size) sourceLength = size;
  const uint8_t* source = data + size - sourceLength;
  size -= sourceLength;

  void* request = StorageRequest_Create();
  StorageRequest_SetMetaFileHandle(request, MetaFile());
  StorageRequest_IndexAdd(request, 0);
  StorageRequest_IndexAdd(request, 1);
  StorageRequest_Alloc(request);
  Load(request, data, size);
  StorageRequest_SetFlags(request, flags);
  StorageRequest_HeaderRemove(request);
  const std::string password = "fuzz";
  if (StorageRequest_AESDecrypt(request, 256, password.data(), static_cast<int>(password.size())) == 0 &&
      StorageRequest_GZipInflate(request) == 0) {
    int first = 0, count = 0;
    void* delta = StorageRequest_InitDeltaRequestHandle(request);
    StorageRequest_SetMetaFileHandle(delta, MetaFile());
    if (StorageRequest_VCDiffLoad(request, first, count)) {
      StorageRequest_IndexAdd(delta, 0);
      StorageRequest_IndexAdd(delta, 1);
      StorageRequest_Alloc(delta);
      Load(delta, source, sourceLength);
      StorageRequest_SetFlags(delta, 0);
      StorageRequest_VCDiffInflate(request);
    }
    if (StorageRequest_GetContentLength(request) > StorageRequest_AllocSize(request)) __builtin_trap();
    StorageRequest_PadDeflate(request);
    StorageRequest_PadInflate(request);
  }
  StorageRequest_Delete(&request);
  return 0;
}
