#pragma once
// The piece table of one content version: the stream is cut into pieces of
// one size, each with a digest; the digests are held in one buffer, digest
// i at i x digestLength. Also the offset and index arithmetic over pieces.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct HashInterface;

namespace base {

inline constexpr int32_t kDefaultPieceSize = 4194304;
// Pieces larger than this are refused: decoders add headroom to a piece
// and multiply it, which must stay well inside 32 bits.
inline constexpr int32_t kMaxPieceSize = 64 * 1024 * 1024;
inline constexpr size_t kMaxAlgorithmLength = 319;

class PieceList {
 public:
  PieceList() { Reset(); }

  void Reset();
  // Appends a digest; false when it is empty or not the length of the
  // first one (or the table is full).
  bool AddDigest(const unsigned char* digest, size_t length);

  int64_t GetStartOffset(int32_t index) const { return static_cast<int64_t>(index) * piece_size; }
  // Inclusive.
  int64_t GetEndOffset(int32_t index) const { return (static_cast<int64_t>(index) + 1) * piece_size - 1; }
  // (offset / pieceSize, (offset + length) / pieceSize); with clamp each is
  // kept inside 0 .. count - 1.
  std::pair<int64_t, int64_t> GetIndexRangeByOffset(int64_t offset, int64_t length, bool clamp) const;
  static int64_t GetIndexByOffset(int64_t offset, int32_t pieceSize) {
    return pieceSize <= 0 ? 0 : offset / pieceSize;
  }

  // Abort outside 0 .. count - 1.
  void GetDigestByIndex(int32_t index, unsigned char* out, size_t outSize) const;
  std::string GetDigestStringByIndex(int32_t index) const;
  bool CompareByIndex(int32_t index, const unsigned char* digest, size_t length) const;
  // The first index with this digest (digestLength bytes), -1 for none.
  int32_t GetIndexByDigest(const unsigned char* digest) const;
  // Null when the algorithm is unknown.
  const HashInterface* GetAlgorithm() const;

  const unsigned char* Digests() const { return digests.data(); }

  std::vector<unsigned char> digests;
  int32_t count = 0;
  int32_t piece_size = kDefaultPieceSize;
  int32_t digest_length = 0;
  std::string algorithm;
  bool hash_padding = true;
};

}  // namespace base
