/*
 * Fills and searches a table of equally long digests stored back to back in one buffer, and turns
 * byte ranges into piece indices. The first AddDigest after a Reset fixes the digest length; the
 * accessors multiply an index by it to find a digest. The getters abort on a bad index, while the
 * comparison just answers false.
 */
#include "base/piecelist.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/debug.h"
#include "core/hash.h"
#include "core/str.h"

namespace base {

namespace {

constexpr size_t kGrowDigests = 100;

void CheckIndex(int32_t index, int32_t count,
                const std::source_location& where = std::source_location::current()) {
  if (index < 0 || index >= count) [[unlikely]]
    core::AbortAssertion(where, "index >= 0 && index < count", "index out of bounds");
}

}  // namespace

void PieceList::Reset() {
  digests.clear();
  digests.shrink_to_fit();
  count = 0;
  piece_size = kDefaultPieceSize;
  digest_length = 0;
  algorithm = "SHA1";
  hash_padding = true;
}

bool PieceList::AddDigest(const unsigned char* digest, size_t length) {
  if (length == 0 || length > 64) return false;
  // Zero means no digest has been added yet, so this one sets the length the rest must match.
  if (digest_length == 0) digest_length = static_cast<int32_t>(length);
  if (length != static_cast<size_t>(digest_length) || count == std::numeric_limits<int32_t>::max()) return false;
  // Room grows by a fixed 100 digests: with 20-byte digests, 2000 bytes at a time.
  if (digests.size() == digests.capacity()) digests.reserve(digests.size() + kGrowDigests * length);
  digests.insert(digests.end(), digest, digest + length);
  ++count;
  return true;
}

std::pair<int64_t, int64_t> PieceList::GetIndexRangeByOffset(int64_t offset, int64_t length, bool clamp) const {
  if (piece_size <= 0) {
    // With clamp and an empty table the answer is (-1, -1), otherwise (0, 0).
    if (!clamp || count > 0) return {0, 0};
    return {count - 1, count - 1};
  }
  int64_t first = offset / piece_size;
  // The end is exclusive, so a range ending on a boundary names the next piece: offset 0, length
  // 4194304 gives (0, 1) at the default size; clamping with one piece makes it (0, 0).
  int64_t last = (offset + length) / piece_size;
  if (clamp) {
    first = std::clamp<int64_t>(first, 0, std::max(count - 1, 0));
    last = std::clamp<int64_t>(last, 0, std::max(count - 1, 0));
  }
  return {first, last};
}

void PieceList::GetDigestByIndex(int32_t index, unsigned char* out, size_t outSize) const {
  CheckIndex(index, count);
  // A short buffer receives a prefix; a longer one keeps its tail unchanged.
  std::memcpy(out, digests.data() + static_cast<size_t>(index) * digest_length,
              std::min(static_cast<size_t>(digest_length), outSize));
}

std::string PieceList::GetDigestStringByIndex(int32_t index) const {
  CheckIndex(index, count);
  const unsigned char* digest = digests.data() + static_cast<size_t>(index) * digest_length;
  return String_ConvertToHex(digest, std::min(digest_length, 64), true);
}

bool PieceList::CompareByIndex(int32_t index, const unsigned char* digest, size_t length) const {
  if (index < 0 || index >= count || length != static_cast<size_t>(digest_length)) return false;
  return std::memcmp(digests.data() + static_cast<size_t>(index) * digest_length, digest, length) == 0;
}

int32_t PieceList::GetIndexByDigest(const unsigned char* digest) const {
  for (int32_t i = 0; i < count; ++i)
    if (std::memcmp(digests.data() + static_cast<size_t>(i) * digest_length, digest, digest_length) == 0) return i;
  return -1;
}

const HashInterface* PieceList::GetAlgorithm() const { return Hash_InterfaceFromName(algorithm); }

}  // namespace base
