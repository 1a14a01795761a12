/*
 * Turns window offsets into bounded reads: a range is tested against the size measured at
 * construction, then the stream is positioned and read. Digest copies a range into a HashStream,
 * whose Write passes each chunk to the hash handle. Reads seek first, so they can come in any
 * order, but they move the position of the caller's stream.
 */
#include "core/binaryreader.h"

#include <algorithm>
#include <limits>

#include "core/debug.h"
#include "core/file.h"
#include "core/hash.h"

namespace core {

ByteReader::ByteReader(Stream* stream) : stream_(stream) {
  CheckPointer(stream);
  int64_t position = 0;
  int64_t length = 0;
  if (!Stream_Tell(stream, &position) || !Stream_Length(stream, &length) || position < 0 || length < position)
    return;
  base_ = position;
  size_ = static_cast<uint64_t>(length - position);
}

bool ByteReader::SeekTo(uint64_t offset) {
  // Compared by subtraction, so that base_ + offset cannot overflow.
  if (offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - base_)) return false;
  return Stream_Seek(stream_, base_ + static_cast<int64_t>(offset), SEEK_SET);
}

bool ByteReader::Read(uint64_t offset, void* out, size_t length) {
  if (!Contains(offset, length) || !SeekTo(offset)) return false;
  auto* at = static_cast<uint8_t*>(out);
  while (length > 0) {
    // Stream_Read counts in int32_t, so long reads go in pieces of at most 2^30 bytes.
    const auto want = static_cast<int32_t>(std::min<size_t>(length, size_t{1} << 30));
    const int32_t got = Stream_Read(stream_, at, want);
    // Short reads continue the loop; an end or error fails and may leave out partly filled.
    if (got <= 0) return false;
    at += got;
    length -= static_cast<size_t>(got);
  }
  return true;
}

bool ByteReader::ReadBytes(uint64_t offset, uint64_t length, std::vector<uint8_t>& out, uint64_t max) {
  out.clear();
  if (length > max || !Contains(offset, length)) return false;
  out.resize(length);
  if (length > 0 && !Read(offset, out.data(), out.size())) {
    out.clear();
    return false;
  }
  return true;
}

bool ByteReader::Digest(uint64_t offset, uint64_t length, void* hash) {
  if (!Contains(offset, length) || !SeekTo(offset)) return false;
  HashStream sink(hash);
  // The cast fits, since Contains bounds length by a size that came from int64_t values.
  return Stream_CopyLength(sink.stream(), stream_, static_cast<int64_t>(length));
}

const StreamVptr HashStream::kVptr = {nullptr, HashStream::Write, nullptr, nullptr, nullptr,
                                      nullptr, nullptr,           nullptr, nullptr};

HashStream::HashStream(void* hash) : hash_(hash), stream_(this, &kVptr) {}

bool HashStream::Write(void* object, const void* source, int32_t n, int32_t* count) {
  auto* self = static_cast<HashStream*>(object);
  *count = 0;
  // On failure the count stays 0.
  if (n < 0 || !Hash_Process(self->hash_, source, static_cast<uint64_t>(n))) return false;
  *count = n;
  return true;
}

ReadOnlyFile::ReadOnlyFile(const char* path) : file_(File_Create()) {
  CheckPointer(path);
  File_SetRetries(file_, 1);
  open_ = File_Open(file_, path, file_mode::kRead | file_mode::kQuiet);
}

ReadOnlyFile::~ReadOnlyFile() {
  // Only an opened file is closed, but the handle is deleted either way.
  if (open_) File_Close(file_);
  File_Delete(&file_);
}

Stream* ReadOnlyFile::stream() const { return File_GetStreamHandle(file_); }

}  // namespace core
