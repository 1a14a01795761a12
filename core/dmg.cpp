#include "core/dmg.h"

#include <cstring>

#include "core/binaryreader.h"
#include "core/debug.h"

namespace {

constexpr uint64_t kTrailerSize = 512;

bool ReadTrailer(core::ByteReader& reader, uint8_t* trailer) {
  return reader.size() >= kTrailerSize && reader.Read(reader.size() - kTrailerSize, trailer, kTrailerSize) &&
         std::memcmp(trailer, "koly", 4) == 0;
}

}  // namespace

bool DMGFile_IsValidStream(Stream* stream) {
  core::ByteReader reader(stream);
  uint8_t trailer[kTrailerSize];
  return ReadTrailer(reader, trailer);
}

bool DMGFile_GetDataStoreOffset(Stream* stream, uint64_t* offset, uint32_t* size) {
  core::CheckPointer(offset);
  core::CheckPointer(size);
  *offset = 0;
  *size = 0;
  core::ByteReader reader(stream);
  uint8_t trailer[kTrailerSize];
  if (!ReadTrailer(reader, trailer)) return false;
  const uint64_t at = core::LoadBE64(trailer + 296);
  const uint64_t length = core::LoadBE64(trailer + 304);
  if (length > UINT32_MAX || !reader.Contains(at, length)) return false;
  *offset = at;
  *size = static_cast<uint32_t>(length);
  return true;
}
