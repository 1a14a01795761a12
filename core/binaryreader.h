#pragma once
// What the readers of outside binary formats (executables, installer
// packages, disk images) share: a window on a stream in which every read is
// checked against the stream's real length before anything is allocated or
// read, loads of either byte order, overflow-safe offset sums, a stream that
// digests what is written to it, and a file opened once for reading.
//
// Offsets are relative to the stream position at which the window was made;
// for a file opened at its start they are file offsets.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/stream.h"

namespace core {

inline uint16_t LoadBE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t LoadBE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
inline uint64_t LoadBE64(const uint8_t* p) { return static_cast<uint64_t>(LoadBE32(p)) << 32 | LoadBE32(p + 4); }
inline uint16_t LoadLE16(const uint8_t* p) { return static_cast<uint16_t>(p[1] << 8 | p[0]); }
inline uint32_t LoadLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 |
         p[0];
}
inline uint64_t LoadLE64(const uint8_t* p) { return static_cast<uint64_t>(LoadLE32(p + 4)) << 32 | LoadLE32(p); }

// a + b into *sum; false, leaving *sum alone, when it does not fit.
inline bool CheckedAdd(uint64_t a, uint64_t b, uint64_t* sum) {
  if (a > UINT64_MAX - b) return false;
  *sum = a + b;
  return true;
}

class ByteReader {
 public:
  // The window runs from the stream's current position to its end; a
  // stream that cannot tell its position and length gives an empty one.
  explicit ByteReader(Stream* stream);

  Stream* stream() const { return stream_; }
  uint64_t size() const { return size_; }
  // [offset, offset + length) lies inside the window.
  bool Contains(uint64_t offset, uint64_t length) const {
    return offset <= size_ && length <= size_ - offset;
  }
  // Exactly length bytes, or false.
  bool Read(uint64_t offset, void* out, size_t length);
  // The range into out (resized); false when it lies outside the window or
  // is longer than max, before anything is allocated.
  bool ReadBytes(uint64_t offset, uint64_t length, std::vector<uint8_t>& out, uint64_t max = UINT64_MAX);
  // Feeds the range to a hash handle, streamed through a small buffer.
  bool Digest(uint64_t offset, uint64_t length, void* hash);

 private:
  bool SeekTo(uint64_t offset);

  Stream* stream_;
  int64_t base_ = 0;
  uint64_t size_ = 0;
};

// A write-only stream that hands every byte written to it to a hash handle.
class HashStream {
 public:
  explicit HashStream(void* hash);
  HashStream(const HashStream&) = delete;
  HashStream& operator=(const HashStream&) = delete;
  Stream* stream() { return &stream_; }

 private:
  static bool Write(void* object, const void* source, int32_t n, int32_t* count);
  static const StreamVptr kVptr;

  void* hash_;
  Stream stream_;
};

// A file opened for reading with one attempt and no log line when it is
// missing; closed at the end of scope.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const char* path);
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  bool ok() const { return open_; }
  Stream* stream() const;

 private:
  void* file_;
  bool open_ = false;
};

}  // namespace core
