#include "core/datastore.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "core/binaryreader.h"
#include "core/dmg.h"
#include "core/elf.h"
#include "core/fileops.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/modulepath.h"
#include "core/pe.h"
#include "core/str.h"
#include "core/sysinfo.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr char kDataStoreV1Signature[] = "QVXDATASTORE";
constexpr char kDataStoreV2Signature[] = "QVXDS";
constexpr size_t kV1Length = sizeof(kDataStoreV1Signature) - 1;
constexpr size_t kV2Length = sizeof(kDataStoreV2Signature) - 1;
constexpr size_t kMaxText = 4096;

const uint8_t* Find(const uint8_t* area, size_t size, const char* magic, size_t length) {
  const void* at = nullptr;
  Memory_FindPattern(area, static_cast<int32_t>(size), magic, static_cast<int32_t>(length), &at);
  return static_cast<const uint8_t*>(at);
}

// Exactly `declared` bytes out of one zlib or gzip stream, or nothing.
Bytes Inflate(const uint8_t* payload, uint32_t length, uint32_t declared) {
  if (declared > core::DataStore::kMaxInflated) {
    core::LogDebug("Data store uncompressed size greater than allowed (%u > %u)", declared,
                   core::DataStore::kMaxInflated);
    return {};
  }
  Bytes out(declared);
  z_stream z{};
  z.next_in = const_cast<Bytef*>(payload);
  z.avail_in = length;
  z.next_out = out.data();
  z.avail_out = declared;
  // 15 window bits plus 32: a zlib or a gzip header.
  int status = inflateInit2(&z, 47);
  if (status == Z_OK) {
    status = inflate(&z, Z_SYNC_FLUSH);
    // A stream that ends short of the declared length is as bad as one that
    // does not end: neither may pass for the payload.
    if (status == Z_STREAM_END && z.total_out != declared) status = Z_DATA_ERROR;
    const int ended = inflateEnd(&z);
    if (status == Z_STREAM_END && ended != Z_OK) status = ended;
  }
  if (status != Z_STREAM_END) {
    core::LogDebug("Data store uncompress error (%d)", status);
    return {};
  }
  return out;
}

// A "QVXDS" block at `at`, which lies in the area [area, end).
Bytes ReadBlock(const uint8_t* at, const uint8_t* end) {
  const size_t available = static_cast<size_t>(end - at);
  if (available < kV2Length + 1) return {};
  const uint8_t version = at[kV2Length];
  if (version != '1' && version != '2' && version != '3') return {};
  size_t position = kV2Length + 1;
  if (available - position < 6) return {};
  const uint32_t areaKiB = core::LoadBE16(at + position);
  const uint32_t payloadLength = core::LoadBE32(at + position + 2);
  position += 6;
  const uint64_t areaSize = uint64_t{areaKiB} * 1024;
  if (payloadLength > areaSize) {
    core::LogDebug("Data store size greater than allowed (%u > %u)", payloadLength, areaKiB);
    return {};
  }
  uint32_t inflated = 0;
  if (version == '3') {
    if (available - position < 4) return {};
    inflated = core::LoadBE32(at + position);
    position += 4;
  }
  const size_t crcAt = position;
  if (available - position < 4) return {};
  position += 4;
  if (available - position < areaSize) return {};
  const uint8_t* payload = at + position;

  const uint32_t stored = core::LoadBE32(at + crcAt);
  const uint8_t zero[4] = {};
  uint32_t crc = CRC_Update(0, at, crcAt);
  crc = CRC_Update(crc, zero, sizeof(zero));
  crc = CRC_Update(crc, payload, static_cast<size_t>(areaSize));
  if (crc != stored) {
    core::LogDebug("Data store crc hash invalid (0x%08x != 0x%08x)", stored, crc);
    return {};
  }
  if (version == '3' && inflated != 0) return Inflate(payload, payloadLength, inflated);
  return Bytes(payload, payload + payloadLength);
}

// The file whose data store a null path means.
std::string RunningApplication() {
  std::string path = ModulePath_Get();
  const std::string image = path.empty() ? std::string() : Platform_GetDiskImageFromPath(path.c_str());
  const core::StringCaseEqualTo equal;
  if (image.size() >= 4 && equal(std::string_view(image).substr(image.size() - 4), ".dmg")) return image;
  return path;
}

// Where the area lies by the file's format.
bool Locate(Stream* stream, uint64_t* offset, uint32_t* size) {
  const auto rewound = [stream] { return Stream_Seek(stream, 0, SEEK_SET); };
  if (rewound() && PEFile_IsValidStream(stream)) return rewound() && PEFile_GetDataStoreOffset(stream, offset, size);
  if (rewound() && DMGFile_IsValidStream(stream)) return rewound() && DMGFile_GetDataStoreOffset(stream, offset, size);
  if (rewound() && ELFFile_IsValidStream(stream)) return rewound() && ELFFile_GetDataStoreOffset(stream, offset, size);
  return false;
}

}  // namespace

std::vector<uint8_t> core::internal::DataStoreFromArea(const uint8_t* area, size_t size) {
  if (!area || size == 0) return {};
  // Searches take 32-bit lengths; areas are read up to kMaxArea.
  size = std::min<size_t>(size, DataStore::kMaxArea);
  const uint8_t* end = area + size;
  if (const uint8_t* text = Find(area, size, kDataStoreV1Signature, kV1Length)) {
    const uint8_t* begin = text + kV1Length;
    const uint8_t* limit = begin + std::min<size_t>(kMaxText, static_cast<size_t>(end - begin));
    return Bytes(begin, std::find(begin, limit, uint8_t{0}));
  }
  const uint8_t* block = Find(area, size, kDataStoreV2Signature, kV2Length);
  return block ? ReadBlock(block, end) : Bytes();
}

std::vector<uint8_t> core::DataStore::Get(const char* path) {
  const std::string file = path ? std::string(path) : RunningApplication();
  if (file.empty()) return {};
  // Only a regular file: opening a FIFO a caller names would block.
  struct stat status {};
  if (!Path_Stat(file.c_str(), true, &status) || !S_ISREG(status.st_mode)) return {};
  core::ReadOnlyFile opened(file.c_str());
  if (!opened.ok()) return {};
  Stream* stream = opened.stream();
  uint64_t offset = 0;
  uint32_t size = 0;
  if (!Locate(stream, &offset, &size) || size == 0 || !Stream_Seek(stream, 0, SEEK_SET)) return {};
  ByteReader reader(stream);
  Bytes area;
  if (!reader.ReadBytes(offset, std::min<uint64_t>(size, kMaxArea), area)) return {};
  return internal::DataStoreFromArea(area.data(), area.size());
}
