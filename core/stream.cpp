#include "core/stream.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <string>

#include "core/debug.h"
#include "core/str.h"
#include "core/stream_internal.h"

namespace {

const StreamVptr& Table(Stream* stream) {
  core::CheckPointer(stream);
  core::CheckPointer(stream->vptr);
  return *stream->vptr;
}

// Out count of a typed read: the bytes delivered, 0 on any failure.
bool ReadExactly(Stream* stream, void* value, int32_t size, int32_t* count) {
  core::CheckPointer(value);
  core::CheckPointer(count);
  *count = 0;
  const int32_t got = Stream_Read(stream, value, size);
  if (got > 0) *count = got;
  return got == size;
}

// An empty read is the end of the source unless it, or a stream beneath a
// filter, recorded an error (file handles record theirs and leave 0 at the end).
bool SourceFailed(Stream* source) {
  for (Stream* s = source; s; s = s->baseStream)
    if (Stream_HasError(s)) return true;
  return false;
}

// One pass of a copy: reads up to n bytes and writes what it got. Returns the
// bytes moved, 0 at the end, -1 on failure. Bytes delivered by a read that
// reports failure (a filter's short last block) are still written.
int32_t CopyBlock(Stream* destination, Stream* source, char* buffer, int32_t n) {
  int32_t got = 0;
  const bool ok = Table(source).Read(source->object, buffer, n, &got);
  if (got <= 0) return (!ok && SourceFailed(source)) ? -1 : 0;
  got = std::min(got, n);
  if (!Table(destination).Write) return -1;
  int32_t written = 0;
  if (!destination->vptr->Write(destination->object, buffer, got, &written) || written < got) return -1;
  return got;
}

}  // namespace

bool Stream_Peek(Stream* stream, void* destination, int32_t n, int32_t* count) {
  core::CheckPointer(destination);
  core::CheckPointer(count);
  *count = 0;
  const auto& t = Table(stream);
  return t.Peek && t.Peek(stream->object, destination, n, count);
}

bool Stream_Write(Stream* stream, const void* source, int32_t n, int32_t* count) {
  core::CheckPointer(source);
  core::CheckPointer(count);
  *count = 0;
  const auto& t = Table(stream);
  return t.Write && t.Write(stream->object, source, n, count);
}

int32_t Stream_Read(Stream* stream, void* destination, int32_t n) {
  core::CheckPointer(destination);
  const auto& t = Table(stream);
  if (!t.Read) return -1;
  int32_t count = 0;
  if (!t.Read(stream->object, destination, n, &count)) return -1;
  return count;
}

bool Stream_Seek(Stream* stream, int64_t offset, int32_t origin) {
  const auto& t = Table(stream);
  return t.Seek && t.Seek(stream->object, offset, origin);
}

bool Stream_Flush(Stream* stream) {
  const auto& t = Table(stream);
  return t.Flush && t.Flush(stream->object);
}

bool Stream_Tell(Stream* stream, int64_t* position) {
  core::CheckPointer(position);
  *position = 0;
  const auto& t = Table(stream);
  return t.Tell && t.Tell(stream->object, position);
}

bool Stream_Length(Stream* stream, int64_t* length) {
  core::CheckPointer(length);
  *length = 0;
  const auto& t = Table(stream);
  return t.Length && t.Length(stream->object, length);
}

bool Stream_IsOpen(Stream* stream) {
  const auto& t = Table(stream);
  return t.IsOpen && t.IsOpen(stream->object);
}

bool Stream_Close(Stream* stream) {
  const auto& t = Table(stream);
  return t.Close && t.Close(stream->object);
}

bool Stream_CanPeek(Stream* stream) { return Table(stream).Peek != nullptr; }
bool Stream_CanWrite(Stream* stream) { return Table(stream).Write != nullptr; }
bool Stream_CanRead(Stream* stream) { return Table(stream).Read != nullptr; }
bool Stream_CanSeek(Stream* stream) { return Table(stream).Seek != nullptr; }
bool Stream_CanTell(Stream* stream) { return Table(stream).Tell != nullptr; }

bool Stream_WriteChar(Stream* stream, char c, int32_t* count) { return Stream_Write(stream, &c, 1, count); }

bool Stream_WriteString(Stream* stream, const char* text, int32_t* count) {
  core::CheckPointer(text);
  core::CheckPointer(count);
  *count = 0;
  const size_t length = strlen(text);
  if (length > INT32_MAX) return false;
  return Stream_Write(stream, text, static_cast<int32_t>(length), count);
}

bool Stream_WritePrint(Stream* stream, const char* format, ...) {
  core::CheckPointer(format);
  std::string text;
  va_list args;
  va_start(args, format);
  const bool formatted = String_VPrintFormat(format, text, args);
  va_end(args);
  if (!formatted) return false;
  if (text.size() > INT32_MAX) return false;
  int32_t count = 0;
  const int32_t n = static_cast<int32_t>(text.size());
  // An empty text has nothing to write; several kinds refuse a 0-byte write.
  if (n == 0) return true;
  return Stream_Write(stream, text.data(), n, &count) && count == n;
}

bool Stream_WriteBOM(Stream* stream, uint32_t code, int32_t* count) {
  core::CheckPointer(count);
  *count = 0;
  static constexpr uint8_t kUtf8Mark[] = {0xEF, 0xBB, 0xBF};
  static constexpr uint8_t kLEMark[] = {0xFF, 0xFE};
  static constexpr uint8_t kBEMark[] = {0xFE, 0xFF};
  switch (code) {
    case core::bom::kUtf8:
      return Stream_Write(stream, kUtf8Mark, 3, count);
    case core::bom::kUtf16LE:
      return Stream_Write(stream, kLEMark, 2, count);
    case core::bom::kUtf16BE:
      return Stream_Write(stream, kBEMark, 2, count);
    case core::bom::kLooksUtf16LE:
    case core::bom::kLooksUtf16BE:
      return true;
    default:
      return false;
  }
}

bool Stream_ReadChar(Stream* stream, char* value, int32_t* count) { return ReadExactly(stream, value, 1, count); }
bool Stream_ReadUInt16(Stream* stream, uint16_t* value, int32_t* count) {
  return ReadExactly(stream, value, 2, count);
}
bool Stream_ReadInt32(Stream* stream, int32_t* value, int32_t* count) { return ReadExactly(stream, value, 4, count); }
bool Stream_ReadUInt32(Stream* stream, uint32_t* value, int32_t* count) {
  return ReadExactly(stream, value, 4, count);
}

uint32_t Stream_ReadBOM(Stream* stream) {
  if (!Stream_CanPeek(stream)) return core::bom::kUtf8;
  uint8_t b[4] = {0, 0, 0, 0};
  int32_t count = 0;
  if (!Stream_Peek(stream, b, 4, &count) || count < 2) return core::bom::kUtf8;
  uint8_t skip[3];
  if (count >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
    if (Stream_CanRead(stream)) Stream_Read(stream, skip, 3);
    return core::bom::kUtf8;
  }
  if (b[0] == 0xFE && b[1] == 0xFF) {
    if (Stream_CanRead(stream)) Stream_Read(stream, skip, 2);
    return core::bom::kUtf16BE;
  }
  if (b[0] == 0xFF && b[1] == 0xFE) {
    if (Stream_CanRead(stream)) Stream_Read(stream, skip, 2);
    return core::bom::kUtf16LE;
  }
  if (b[1] == 0) return core::bom::kLooksUtf16LE;
  if (b[0] == 0) return core::bom::kLooksUtf16BE;
  return core::bom::kUtf8;
}

bool Stream_Copy(Stream* destination, Stream* source) {
  Table(destination);
  if (!Table(source).Read) return true;
  char buffer[4096];
  for (;;) {
    const int32_t moved = CopyBlock(destination, source, buffer, sizeof(buffer));
    if (moved < 0) return false;
    if (moved == 0) return true;
  }
}

bool Stream_CopyLength(Stream* destination, Stream* source, int64_t length) {
  Table(destination);
  Table(source);
  if (length < 0) return false;
  if (!source->vptr->Read) return length == 0;
  char buffer[16384];
  int64_t remaining = length;
  while (remaining > 0) {
    const auto want = static_cast<int32_t>(std::min<int64_t>(remaining, sizeof(buffer)));
    const int32_t moved = CopyBlock(destination, source, buffer, want);
    if (moved <= 0) break;
    remaining -= moved;
  }
  return remaining == 0;
}

bool Stream_SetLastError(Stream* stream, int32_t code) {
  core::CheckPointer(stream);
  if (code != 0) {
    int32_t expected = 0;
    return stream->lastError.compare_exchange_strong(expected, code);
  }
  int32_t current = stream->lastError.load();
  return stream->lastError.compare_exchange_strong(current, 0);
}

int32_t Stream_GetLastError(Stream* stream) {
  core::CheckPointer(stream);
  return stream->lastError.load();
}

bool Stream_HasError(Stream* stream) { return Stream_GetLastError(stream) > 0; }

bool Stream_SetBaseStreamHandle(Stream* stream, Stream* base) {
  core::CheckPointer(stream);
  stream->baseStream = base;
  return true;
}

namespace core {

std::streamsize StreamBuf::xsputn(const char* characters, std::streamsize count) {
  CheckPointer(characters);
  if (count <= 0) return 0;
  const auto n = static_cast<int32_t>(std::min<std::streamsize>(count, INT32_MAX));
  int32_t written = 0;
  if (!Stream_Write(stream_, characters, n, &written)) return written > 0 ? written : 0;
  return written;
}

StreamBuf::int_type StreamBuf::overflow(int_type character) {
  if (traits_type::eq_int_type(character, traits_type::eof())) return traits_type::not_eof(character);
  const char c = traits_type::to_char_type(character);
  int32_t written = 0;
  if (!Stream_Write(stream_, &c, 1, &written) || written != 1) return traits_type::eof();
  return character;
}

namespace internal {

bool StreamReadBytes(const uint8_t* data, size_t used, int64_t& position, void* destination, int32_t n,
                     int32_t* count, bool advance) {
  CheckPointer(count);
  *count = 0;
  const size_t want = n > 0 ? static_cast<size_t>(n) : 0;
  const size_t got = std::min(want, used - static_cast<size_t>(position));
  if (data && got > 0) {
    CheckPointer(destination);
    memcpy(destination, data + position, got);
  }
  *count = static_cast<int32_t>(got);
  if (advance) position += static_cast<int64_t>(got);
  return got != 0;
}

bool StreamSeekBytes(int64_t& position, size_t used, int64_t offset, int32_t origin) {
  int64_t target = 0;
  switch (origin) {
    case SEEK_SET:
      target = offset;
      break;
    case SEEK_CUR:
      if (__builtin_add_overflow(position, offset, &target)) return false;
      break;
    case SEEK_END:
      // The end of the data; the offset is not used.
      position = static_cast<int64_t>(used);
      return true;
    default:
      return false;
  }
  if (target < 0 || static_cast<uint64_t>(target) > used) return false;
  position = target;
  return true;
}

}  // namespace internal

}  // namespace core
