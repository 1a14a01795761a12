#pragma once
// The byte-stream abstraction: a small header embedded in every object that
// can be read or written as bytes, with a table of the operations its kind
// supports. Readers and writers work on a Stream pointer only.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <streambuf>

// Seek origins are the platform's file-offset codes, handed down unchanged.
static_assert(SEEK_SET == 0 && SEEK_CUR == 1 && SEEK_END == 2);

// The operation table; a null slot means the kind does not support it. The
// slot order is fixed: tables built by callers rely on it.
struct StreamVptr {
  bool (*Peek)(void* object, void* destination, int32_t n, int32_t* count);
  bool (*Write)(void* object, const void* source, int32_t n, int32_t* count);
  bool (*Read)(void* object, void* destination, int32_t n, int32_t* count);
  bool (*Seek)(void* object, int64_t offset, int32_t origin);
  bool (*Flush)(void* object);
  bool (*Tell)(void* object, int64_t* position);
  bool (*Length)(void* object, int64_t* length);
  bool (*IsOpen)(void* object);
  bool (*Close)(void* object);
};

// Embedded in its owner; lives as long as the owner. Carries no class id.
struct Stream {
  Stream(void* owner, const StreamVptr* table) : object(owner), vptr(table) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  void* object;
  const StreamVptr* vptr;
  std::atomic<int32_t> lastError{0};
  Stream* baseStream = nullptr;
};

// Byte-order-mark codes (the mark's bytes read as a little-endian number).
namespace core::bom {
constexpr uint32_t kUtf8 = 0xBFBBEF;
constexpr uint32_t kUtf16LE = 0xFEFF;
constexpr uint32_t kUtf16BE = 0xFFFE;
constexpr uint32_t kLooksUtf16LE = 1;
constexpr uint32_t kLooksUtf16BE = 2;
}  // namespace core::bom

// Forwarders to one slot; an empty slot reports false (Stream_Read: -1).
bool Stream_Peek(Stream* stream, void* destination, int32_t n, int32_t* count);
bool Stream_Write(Stream* stream, const void* source, int32_t n, int32_t* count);
// The count delivered, or -1 when the slot is empty or the read fails.
int32_t Stream_Read(Stream* stream, void* destination, int32_t n);
bool Stream_Seek(Stream* stream, int64_t offset, int32_t origin);
bool Stream_Flush(Stream* stream);
bool Stream_Tell(Stream* stream, int64_t* position);
bool Stream_Length(Stream* stream, int64_t* length);
bool Stream_IsOpen(Stream* stream);
bool Stream_Close(Stream* stream);

bool Stream_CanPeek(Stream* stream);
bool Stream_CanWrite(Stream* stream);
bool Stream_CanRead(Stream* stream);
bool Stream_CanSeek(Stream* stream);
bool Stream_CanTell(Stream* stream);

bool Stream_WriteChar(Stream* stream, char c, int32_t* count);
bool Stream_WriteString(Stream* stream, const char* text, int32_t* count);
// True when the text was formatted and written whole.
bool Stream_WritePrint(Stream* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool Stream_WriteBOM(Stream* stream, uint32_t code, int32_t* count);

// Values are taken in host byte order; true only for the full width.
bool Stream_ReadChar(Stream* stream, char* value, int32_t* count);
bool Stream_ReadUInt16(Stream* stream, uint16_t* value, int32_t* count);
bool Stream_ReadInt32(Stream* stream, int32_t* value, int32_t* count);
bool Stream_ReadUInt32(Stream* stream, uint32_t* value, int32_t* count);
// Consumes a UTF-8 or UTF-16 mark when there is one; see core::bom.
uint32_t Stream_ReadBOM(Stream* stream);

// Copies to the end of the source; false when a read or write fails.
bool Stream_Copy(Stream* destination, Stream* source);
// True exactly when length bytes were copied.
bool Stream_CopyLength(Stream* destination, Stream* source, int64_t length);

// Records the first error only; 0 clears it.
bool Stream_SetLastError(Stream* stream, int32_t code);
int32_t Stream_GetLastError(Stream* stream);
bool Stream_HasError(Stream* stream);

bool Stream_SetBaseStreamHandle(Stream* stream, Stream* base);

namespace core {

// Lets a std::ostream write into a Stream; no put area, so every insertion
// goes straight down (put a buffered stream underneath for batching).
class StreamBuf : public std::streambuf {
 public:
  explicit StreamBuf(Stream* stream) : stream_(stream) {}
  ~StreamBuf() override = default;

 protected:
  std::streamsize xsputn(const char* characters, std::streamsize count) override;
  int_type overflow(int_type character) override;

 private:
  Stream* stream_;
};

}  // namespace core
