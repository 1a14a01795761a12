/*
 * Keeps the buffer for one or more pieces together with a map of the file ranges in it, and undoes
 * the encodings of the stored bytes in place. A metafile is set first, then IndexAdd lays out
 * members and Alloc sizes the buffer from them. Once bytes have arrived, HeaderRemove,
 * GZipInflate, VCDiffInflate and the two padding functions each work on the same data. They are
 * tied together by the flags, which say what encodings the bytes still carry, and by the content
 * length. A count of borrowed pointers guards the buffer against being reset or replaced while in
 * use.
 */
#include "base/storagerequest.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <limits>

#include "base/metafile.h"
#include "core/class.h"
#include "core/debug.h"
#include "core/memory.h"
#include "core/time.h"
#include "core/vcdiff.h"

namespace flag = base::storage_flag;

struct StorageRequestStruct {
  ClassStruct header;
  ClassPrintStruct identity{};
  // In the order the pieces were added. Adding a piece may move the elements, so a pointer to a
  // member does not survive IndexAdd.
  std::vector<StorageRequestMember> members;
  void* decoder = nullptr;
  // Borrowed: deleting the request does not release it. Members point into its file list, so it
  // must outlive them.
  void* metafile = nullptr;
  base::Storage* storage = nullptr;
  // Owned. A second request that holds the source bytes for decoding this one, deleted together
  // with it.
  StorageRequestStruct* delta = nullptr;
  double start_time = 0;
  int32_t error_count = 0;
  int32_t state = 0;
  // Describes the bytes in data as they are now. A decoding function clears its flag on success,
  // which makes a second call do nothing.
  int flags = flag::kPad;
  // Pointers handed out by GetPointerAt and not yet released.
  std::atomic<int32_t> references{0};
  int32_t content_length = 0;
  // Grows by a full piece size per piece, even for a shorter last one, so it is an upper bound for
  // the content.
  int32_t piece_bytes = 0;
  // Usable bytes counted from data, without the two extra pages in buffer.
  int32_t alloc_size = 0;
  int32_t index_start = -1;
  z_stream inflate_stream{};
  std::vector<uint8_t> buffer;
  // First page boundary inside buffer, not an allocation of its own.
  uint8_t* data = nullptr;
  // Holds the encoded input while the decoded output is written over data.
  std::vector<uint8_t> scratch;
  bool complete = false;
  bool allow_vcdiff = true;
};

namespace {

StorageRequestStruct* Self(void* handle, const std::source_location& where = std::source_location::current()) {
  core::CheckHandle(handle, kStorageRequestClassId, where);
  return static_cast<StorageRequestStruct*>(handle);
}

size_t PageSize() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// The largest pieceBytes a request may reach: the buffer adds its slack and
// two pages, and all positions are 32-bit.
int64_t MaxPieceBytes() {
  return int64_t{std::numeric_limits<int32_t>::max()} - kStorageRequestSlack - 2 * static_cast<int64_t>(PageSize());
}

// Runs before the buffer is cleared, replaced or freed, since a borrowed pointer would otherwise
// see its bytes change or vanish.
void CheckReferences(StorageRequestStruct* self) {
  const int32_t count = self->references.load();
  core::Assert(count == 0, "count == 0", "Reference to buffer not released before being reset [%d]", count);
}

// Registered in the class header as the release function and also called directly by
// StorageRequest_Delete. The delta request goes the same way, so its own pointers must have been
// released too.
bool DeleteRequest(void** handle) {
  auto* self = static_cast<StorageRequestStruct*>(*handle);
  CheckReferences(self);
  const int result = inflateEnd(&self->inflate_stream);
  core::Assert(result == Z_OK, "compress_error == Z_OK", "StorageRequest failed finalize zlib stream (%d)", result);
  if (self->delta) {
    void* delta = self->delta;
    StorageRequest_Delete(&delta);
  }
  if (self->decoder) Class_Release(&self->decoder);
  core::DeleteHandle(self);
  *handle = nullptr;
  return true;
}

void Log(StorageRequestStruct* self, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Log(StorageRequestStruct* self, const char* format, ...) {
  core::InitDebugIdentity(self->identity, self->header.instance_id, "StorageRequest", self);
  va_list args;
  va_start(args, format);
  ClassPrint_VLog(&self->identity, 0, format, args);
  va_end(args);
}

// A stretch of data bytes followed directly by padding. The length is 0 when the window opens
// inside padding. The file offset counts file bytes only and skips padding.
struct Run {
  int64_t stream_offset;  // first data byte
  int64_t file_offset;
  int32_t length;
  int32_t pad;
};

// Cuts the part of one file inside the window [first, last] into runs:
// the file's bytes, each followed by the padding ranges that interrupt or
// follow them. ranges: the padding inside the file's padded span.
void CutFile(const base::FileListMember& file, int64_t first, int64_t last,
             const std::vector<base::PaddingMember>& ranges, std::vector<Run>& out) {
  // The span includes the file's padding. Example: a file at offset 0 with size 100 and pad 28,
  // padding range {100, 28}, window 64 to 127. Then lo is 64, hi is 127, and one run results:
  // stream offset 64, file offset 64, length 36, pad 28.
  const int64_t spanEnd = file.offset + file.size + file.pad - 1;
  const int64_t lo = std::max(first, file.offset);
  const int64_t hi = std::min(last, spanEnd);
  if (hi < lo) return;
  // File bytes before the window: the span before lo less its padding.
  int64_t before = lo - file.offset;
  // Padding before the window takes up stream positions but no file bytes. With 100 file bytes
  // broken by 10 of padding at offset 40, a window from 64 starts at file byte 54, not 64.
  for (const base::PaddingMember& r : ranges) {
    const int64_t rlo = std::max<int64_t>(r.offset, file.offset), rhi = std::min<int64_t>(r.offset + r.size - 1, lo - 1);
    if (rhi >= rlo) before -= rhi - rlo + 1;
  }
  int64_t fileOffset = before;
  int64_t cur = lo;
  // Relies on ranges in ascending order, because cur only moves forward. A range reaching beyond
  // the window is cut at both ends.
  for (const base::PaddingMember& r : ranges) {
    const int64_t rlo = std::max<int64_t>(r.offset, cur), rhi = std::min<int64_t>(r.offset + r.size - 1, hi);
    if (rhi < rlo) continue;
    out.push_back({cur, fileOffset, static_cast<int32_t>(rlo - cur), static_cast<int32_t>(rhi - rlo + 1)});
    fileOffset += rlo - cur;
    cur = rhi + 1;
  }
  // Data left after the last padding range, or the whole window if there was none.
  if (cur <= hi) out.push_back({cur, fileOffset, static_cast<int32_t>(hi - cur + 1), 0});
}

}  // namespace

// The header must be initialised before Reset, which checks the handle's class.
void* StorageRequest_Create() {
  auto* self = core::NewHandle<StorageRequestStruct>();
  self->header.Init(kStorageRequestClassId, DeleteRequest);
  self->decoder = VCDiffDecoder_Create();
  // For zlib, 47 is 15 plus 32: the largest window, with automatic detection of a zlib or gzip
  // header.
  const int result = inflateInit2(&self->inflate_stream, 47);
  core::Assert(result == Z_OK, "compress_error == Z_OK", "StorageRequest failed initialize zlib stream (%d)", result);
  StorageRequest_Reset(self);
  return self;
}

// A null handle behind the pointer is accepted and ignored; a non-null one has its class checked
// before anything is torn down.
void StorageRequest_Delete(void** handle) {
  core::CheckPointer(handle);
  if (!*handle) return;
  Self(*handle);
  DeleteRequest(handle);
}

// Returns the request to an empty layout for reuse. The metafile, the delta request, the error
// count and the allocated buffer are kept, so a following Alloc can often do without a new
// allocation.
bool StorageRequest_Reset(void* handle) {
  StorageRequestStruct* self = Self(handle);
  CheckReferences(self);
  self->members.clear();
  self->complete = false;
  self->allow_vcdiff = true;
  self->start_time = Time_GetCurrent();
  self->storage = nullptr;
  self->state = 0;
  self->flags = flag::kPad;
  self->content_length = 0;
  self->piece_bytes = 0;
  self->index_start = -1;
  std::fill(self->buffer.begin(), self->buffer.end(), 0);
  return true;
}

// Works out the members of one piece and appends them. A piece already present counts as success
// and changes nothing. New members are gathered in a separate list first, so a return of false
// leaves the request as it was.
bool StorageRequest_IndexAdd(void* handle, int32_t index) {
  StorageRequestStruct* self = Self(handle);
  for (const StorageRequestMember& m : self->members)
    if (m.index == index) return true;
  CheckReferences(self);
  core::Assert(index >= 0, "index >= 0", "Invalid index %d", index);
  core::CheckPointer(self->metafile);
  const base::FileList& files = MetaFile_GetFileList(self->metafile);
  const base::Padding& padding = MetaFile_GetPadding(self->metafile);
  const base::PieceList& pieces = MetaFile_GetPieceList(self->metafile);
  const int32_t pieceSize = pieces.piece_size;
  if (pieceSize <= 0 || index >= pieces.count) return false;
  // Computed in 64 bits, so that the sum cannot overflow before it is compared.
  if (int64_t{self->piece_bytes} + pieceSize > MaxPieceBytes()) {
    Log(self, "Request too large for piece %d", index);
    return false;
  }
  const int64_t first = pieces.GetStartOffset(index);
  const int64_t last = pieces.GetEndOffset(index);
  auto start = files.FindByOffset(first);
  if (start == files.end()) return false;
  // Empty files at the very end of the stream lie past the last byte of the last piece. No later
  // piece could pick them up, so the last piece takes them.
  const bool lastPiece = index == pieces.count - 1;

  std::vector<StorageRequestMember> added;
  std::vector<Run> runs;
  std::vector<base::PaddingMember> ranges;
  for (auto it = start; it != files.end(); ++it) {
    const base::FileListMember& file = *it;
    if (file.size == 0) {
      if (file.offset > last && !lastPiece) break;
      // An empty file before the window belongs to an earlier piece.
      if (file.offset < first) continue;
      core::Assert(file.pad >= 0 && file.pad <= std::numeric_limits<int32_t>::max(),
                   "file_padding >= 0 && file_padding <= INT32_MAX", "Invalid file padding (%lli)",
                   static_cast<long long>(file.pad));
      const int64_t padEnd = std::min(last, file.offset + file.pad - 1);
      const int32_t pad = padEnd >= file.offset ? static_cast<int32_t>(padEnd - file.offset + 1) : 0;
      StorageRequestMember m;
      m.file = &file;
      m.stream_offset = file.offset;
      m.pad = pad;
      m.index = index;
      added.push_back(m);
      continue;
    }
    if (file.offset > last) break;
    ranges.clear();
    // Padding comes from the metafile's table if it has one. Otherwise the file's own pad is
    // treated as a single range right after its data.
    if (!padding.empty()) {
      base::PaddingIntersect_Collect(padding, file.offset, file.offset + file.size + file.pad - 1, &ranges);
    } else if (file.pad > 0) {
      ranges.push_back({file.offset + file.size, static_cast<int32_t>(std::min<int64_t>(
                                                     file.pad, std::numeric_limits<int32_t>::max()))});
    }
    runs.clear();
    CutFile(file, first, last, ranges, runs);
    for (const Run& r : runs) {
      StorageRequestMember m;
      m.file = &file;
      m.stream_offset = r.stream_offset;
      m.file_offset = r.file_offset;
      m.length = r.length;
      m.pad = r.pad;
      m.index = index;
      added.push_back(m);
    }
  }
  if (added.empty()) return false;

  self->index_start = self->index_start < 0 ? index : std::min(self->index_start, index);
  self->piece_bytes += pieceSize;
  int32_t unpadded = 0, padded = 0;
  // Positions go on from the last member, so pieces lie in the buffer in the order they were
  // added, not by index. After a member with 36 bytes and 28 of padding at the start, the next
  // gets unpadded position 36 and padded position 64.
  if (!self->members.empty()) {
    const StorageRequestMember& back = self->members.back();
    unpadded = back.unpadded_position + back.length;
    padded = back.padded_position + back.length + back.pad;
  }
  for (StorageRequestMember& m : added) {
    StorageRequestMember* previous = self->members.empty() ? nullptr : &self->members.back();
    if (previous) {
      // The marks of the previous member can be set only once its successor is known. This also
      // corrects the last member of an earlier call, which had both marks set below: if the same
      // file continues in this piece, it is no longer the last of its file.
      previous->last_of_file = previous->file != m.file;
      previous->last_of_piece = previous->index != index;
    }
    m.first_of_piece = !previous || previous->index != index;
    m.unpadded_position = unpadded;
    m.padded_position = padded;
    unpadded += m.length;
    padded += m.length + m.pad;
    self->members.push_back(m);
  }
  // Holds until another piece is added.
  self->members.back().last_of_file = true;
  self->members.back().last_of_piece = true;
  return true;
}

// Call after the pieces have been added, as the size comes from piece_bytes. A buffer that is
// large enough is kept and cleared, and alloc_size then stays at its earlier, larger value.
bool StorageRequest_Alloc(void* handle) {
  StorageRequestStruct* self = Self(handle);
  const size_t page = PageSize();
  const size_t needed = static_cast<size_t>(self->piece_bytes) + kStorageRequestSlack;
  if (self->buffer.size() < needed + 2 * page) {
    CheckReferences(self);
    self->buffer.assign(needed + 2 * page, 0);
    self->alloc_size = static_cast<int32_t>(needed);
    const auto address = reinterpret_cast<uintptr_t>(self->buffer.data());
    // Moves up to the next page boundary. With pages of 4096 and an address 16 past a boundary,
    // the shift is 4080; the outer remainder turns a full page into 0 for an aligned address. The
    // shift is less than one page, so the two extra pages cover it.
    self->data = self->buffer.data() + ((page - address % page) % page);
  } else {
    std::fill(self->buffer.begin(), self->buffer.end(), 0);
  }
  return true;
}

// Swapping with an empty vector gives the memory back, which clear would not do. The layout stays,
// so Alloc can be called again.
bool StorageRequest_Free(void* handle) {
  StorageRequestStruct* self = Self(handle);
  CheckReferences(self);
  std::vector<uint8_t>().swap(self->buffer);
  self->data = nullptr;
  self->alloc_size = 0;
  return true;
}

std::vector<StorageRequestMember>& StorageRequest_MembersGet(void* handle) { return Self(handle)->members; }

// Counts a reference only when it returns a pointer. A position equal to alloc_size is accepted
// and gives the end of the buffer, which must not be read.
uint8_t* StorageRequest_GetPointerAt(void* handle, int32_t position) {
  StorageRequestStruct* self = Self(handle);
  if (!self->data || position < 0 || position > self->alloc_size) return nullptr;
  self->references.fetch_add(1);
  return self->data + position;
}

// Must be given the same handle the pointer came from, as the count is kept per request. Setting
// the caller's pointer to null makes a repeated release through the same variable harmless to the
// count.
bool StorageRequest_ReleasePointer(void* handle, uint8_t** pointer) {
  StorageRequestStruct* self = Self(handle);
  core::CheckPointer(pointer);
  if (*pointer) {
    *pointer = nullptr;
    self->references.fetch_sub(1);
  }
  return true;
}

// Not counted as a reference, so the caller must not keep it across Free or an Alloc that grows
// the buffer.
uint8_t* StorageRequest_Data(void* handle) { return Self(handle)->data; }

// Equal means the same file ranges under the same file names in the same order. Piece indexes,
// flags and contents are not compared, so requests from different metafiles can match. Two empty
// requests do not.
bool StorageRequest_Compare(void* handle, void* other) {
  StorageRequestStruct* a = Self(handle);
  StorageRequestStruct* b = Self(other);
  if (a->members.empty() || a->members.size() != b->members.size()) return false;
  for (size_t i = 0; i < a->members.size(); ++i) {
    const StorageRequestMember& x = a->members[i];
    const StorageRequestMember& y = b->members[i];
    if (x.file_offset != y.file_offset || x.length != y.length || !x.file || !y.file) return false;
    if (x.file->name.empty() || x.file->name != y.file->name) return false;
  }
  return true;
}

bool StorageRequest_HeaderRemove(void* handle) {
  StorageRequestStruct* self = Self(handle);
  // Judged by the bytes received: an object shorter than its header has none.
  const int32_t length = std::min(self->content_length, self->alloc_size);
  if (!self->data || length < 6) return false;
  const uint8_t* p = self->data;
  // The tag is read with its lowest byte first, while the source index further down has its
  // highest byte first.
  const uint32_t tag = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
  if (tag != kStoragePieceHeaderTag) return false;
  const int flags = p[5];
  int32_t headerLength = 6;
  // A delta adds five bytes: four for the source index and one for the piece count. The bytes 0,
  // 0, 1, 2, 3 give index 258 and count 3. The decoder keeps both until VCDiffLoad reads them.
  if (flags & flag::kVCDiff) {
    if (length < 11) return false;
    headerLength = 11;
    const uint32_t sourceIndex = (static_cast<uint32_t>(p[6]) << 24) | (p[7] << 16) | (p[8] << 8) | p[9];
    VCDiffDecoder_SetSourceWindowPieceIndex(self->decoder, static_cast<int>(sourceIndex));
    VCDiffDecoder_SetSourceWindowPieceCount(self->decoder, p[10]);
  }
  // Nothing was changed before the length checks passed, so after a return of false the data and
  // flags are intact and the caller can choose other flags.
  self->flags = flags;
  std::memmove(self->data, self->data + headerLength, static_cast<size_t>(length - headerLength));
  self->content_length -= headerLength;
  return true;
}

// Returns 0 on success or if the data is not compressed, otherwise a zlib code. On failure the
// flag stays set, and data may already be partly overwritten.
int StorageRequest_GZipInflate(void* handle) {
  StorageRequestStruct* self = Self(handle);
  if (!(self->flags & flag::kGzip)) return 0;
  if (const int result = inflateReset(&self->inflate_stream); result != Z_OK) return result;
  const int32_t input = std::clamp(self->content_length, 0, self->alloc_size);
  if (self->scratch.size() < std::max<size_t>(1024, static_cast<size_t>(input))) {
    self->scratch.resize(std::max<size_t>(1024, static_cast<size_t>(input)));
  }
  // The output overwrites data from its start, so the compressed input has to be moved out of the
  // way.
  std::memcpy(self->scratch.data(), self->data, static_cast<size_t>(input));
  z_stream& z = self->inflate_stream;
  z.next_in = self->scratch.data();
  z.avail_in = static_cast<uInt>(input);
  z.next_out = self->data;
  // Limits the output to what the added pieces can need plus the slack, even if a reused buffer is
  // larger.
  z.avail_out = static_cast<uInt>(std::min(self->alloc_size, self->piece_bytes + kStorageRequestSlack));
  const int result = inflate(&z, Z_FINISH);
  // The whole stream must end in this one call. Z_OK would mean that it did not, and as it equals
  // 0 it would read as success, so it is replaced.
  if (result != Z_STREAM_END) return result == Z_OK ? Z_BUF_ERROR : result;
  core::Assert(z.total_out <= static_cast<uLong>(std::numeric_limits<int32_t>::max()),
               "self->inflate_stream.total_out <= INT32_MAX", "The value is too big (%lu)", z.total_out);
  self->content_length = static_cast<int32_t>(z.total_out);
  self->flags &= ~flag::kGzip;
  return 0;
}

int StorageRequest_GZipDeflate(void* handle) {
  StorageRequestStruct* self = Self(handle);
  // Compression is not provided: only an already compressed request passes.
  return (self->flags & flag::kGzip) ? 0 : Z_STREAM_ERROR;
}

int StorageRequest_PadInflate(void* handle) {
  StorageRequestStruct* self = Self(handle);
  if (self->flags & flag::kPad) return 0;
  self->content_length = 0;
  // Goes from the last member to the first because data moves towards higher positions. Take 36
  // bytes with 28 of padding, then 64 bytes: the second member moves from 36 to 64 first, and then
  // 36 to 63 is cleared. In forward order the clearing would wipe the start of the second member.
  for (auto it = self->members.rbegin(); it != self->members.rend(); ++it) {
    if (self->data) {
      std::memmove(self->data + it->padded_position, self->data + it->unpadded_position,
                   static_cast<size_t>(it->length));
      std::memset(self->data + it->padded_position + it->length, 0, static_cast<size_t>(it->pad));
    }
    self->content_length += it->length + it->pad;
  }
  self->flags |= flag::kPad;
  return 0;
}

int StorageRequest_PadDeflate(void* handle) {
  StorageRequestStruct* self = Self(handle);
  if (!(self->flags & flag::kPad)) return 0;
  self->content_length = 0;
  int64_t pads = 0;
  // Goes forward because data moves towards lower positions. The same two members end with the
  // second at 36 and a content length of 100, and the 28 bytes behind it are cleared below.
  for (const StorageRequestMember& m : self->members) {
    if (self->data)
      std::memmove(self->data + m.unpadded_position, self->data + m.padded_position, static_cast<size_t>(m.length));
    self->content_length += m.length;
    pads += m.pad;
  }
  if (self->data) std::memset(self->data + self->content_length, 0, static_cast<size_t>(pads));
  self->flags &= ~flag::kPad;
  return 0;
}

// Prepares the decoder and reports which pieces it needs as source. Must run before VCDiffInflate,
// which supplies the source but not the delta itself. If the data is no delta it returns true and
// leaves both output arguments untouched.
bool StorageRequest_VCDiffLoad(void* handle, int& sourceIndex, int& sourceCount) {
  StorageRequestStruct* self = Self(handle);
  if (!(self->flags & flag::kVCDiff)) return true;
  const int32_t input = std::clamp(self->content_length, 0, self->alloc_size);
  if (self->scratch.size() < std::max<size_t>(1024, static_cast<size_t>(input)))
    self->scratch.resize(std::max<size_t>(1024, static_cast<size_t>(input)));
  std::memcpy(self->scratch.data(), self->data, static_cast<size_t>(input));
  // The decoder is given a pointer into scratch, so scratch must not be resized or refilled until
  // VCDiffInflate is done.
  VCDiffDecoder_SetDeltaBuffer(self->decoder, self->scratch.data(), static_cast<uint32_t>(input));
  if (!VCDiffDecoder_Init(self->decoder)) return false;
  sourceIndex = VCDiffDecoder_GetSourceWindowPieceIndex(self->decoder);
  sourceCount = VCDiffDecoder_GetSourceWindowPieceCount(self->decoder);
  StorageRequest_VerboseLog(self, 0, "VCDiff DestIndex(%d) SourceIndex(%d) Count(%d)", self->index_start,
                            sourceIndex, sourceCount);
  return true;
}

// Rebuilds the content from the delta request's bytes, which must already be decoded. On failure
// the flag stays set.
bool StorageRequest_VCDiffInflate(void* handle) {
  StorageRequestStruct* self = Self(handle);
  if (!(self->flags & flag::kVCDiff)) return true;
  core::CheckPointer(self->delta);
  StorageRequestStruct* delta = self->delta;
  uint8_t* source = StorageRequest_GetPointerAt(delta, 0);
  const int32_t sourceLength = std::clamp(delta->content_length, 0, delta->alloc_size);
  // If the delta request has no buffer, the source is passed as length 0 with a stand-by pointer
  // into scratch.
  VCDiffDecoder_SetSourceBuffer(self->decoder, source ? source : self->scratch.data(),
                                static_cast<uint32_t>(source ? sourceLength : 0));
  int position = 0;
  const bool ok = self->data &&
                  VCDiffDecoder_Decode(self->decoder, self->data, std::min(self->piece_bytes, self->alloc_size), &position);
  // Released before the result is checked, so a failed decode does not leave a reference that
  // would block a later reset.
  StorageRequest_ReleasePointer(delta, &source);
  if (!ok) return false;
  self->content_length = position;
  self->flags &= ~flag::kVCDiff;
  return true;
}

int StorageRequest_AESEncrypt(void* handle, int, const char*, int) {
  StorageRequestStruct* self = Self(handle);
  // Encryption is not provided: only an already encrypted request passes.
  return (self->flags & flag::kAES256) ? 0 : base::storage_aes::kMalformed;
}

// Replaces an earlier delta request, whose handle becomes invalid. The new one has no metafile or
// pieces yet. Call it before the operation is started, because the delta steps are queued only if
// the handle exists then.
void* StorageRequest_InitDeltaRequestHandle(void* handle) {
  StorageRequestStruct* self = Self(handle);
  if (self->delta) {
    void* old = self->delta;
    StorageRequest_Delete(&old);
  }
  self->delta = static_cast<StorageRequestStruct*>(StorageRequest_Create());
  return self->delta;
}

void* StorageRequest_GetDeltaRequestHandle(void* handle) { return Self(handle)->delta; }
// With several bits given, one match is enough.
bool StorageRequest_HasFlag(void* handle, int flags) { return (Self(handle)->flags & flags) != 0; }
int StorageRequest_GetFlags(void* handle) { return Self(handle)->flags; }
// Keeps eight bits, the width of the flags byte in a piece header.
void StorageRequest_SetFlags(void* handle, int flags) { Self(handle)->flags = flags & 0xff; }
int32_t StorageRequest_GetContentLength(void* handle) { return Self(handle)->content_length; }
void StorageRequest_SetContentLength(void* handle, int32_t length) { Self(handle)->content_length = length; }
void StorageRequest_AddContentLength(void* handle, int32_t length) { Self(handle)->content_length += length; }
int32_t StorageRequest_AllocSize(void* handle) { return Self(handle)->alloc_size; }
int32_t StorageRequest_GetPieceBytes(void* handle) { return Self(handle)->piece_bytes; }
int32_t StorageRequest_GetIndexStart(void* handle) { return Self(handle)->index_start; }
void StorageRequest_SetIndexStart(void* handle, int32_t index) { Self(handle)->index_start = index; }
void* StorageRequest_GetMetaFileHandle(void* handle) { return Self(handle)->metafile; }
void StorageRequest_SetMetaFileHandle(void* handle, void* metafile) { Self(handle)->metafile = metafile; }
base::Storage* StorageRequest_GetStorageHandle(void* handle) { return Self(handle)->storage; }
void StorageRequest_SetStorageHandle(void* handle, base::Storage* storage) { Self(handle)->storage = storage; }
bool StorageRequest_GetAllowVCDiff(void* handle) { return Self(handle)->allow_vcdiff; }
void StorageRequest_SetAllowVCDiff(void* handle, bool allow) { Self(handle)->allow_vcdiff = allow; }
bool StorageRequest_GetComplete(void* handle) { return Self(handle)->complete; }
void StorageRequest_SetComplete(void* handle, bool complete) { Self(handle)->complete = complete; }
int32_t StorageRequest_GetState(void* handle) { return Self(handle)->state; }
void StorageRequest_SetState(void* handle, int32_t state) { Self(handle)->state = state; }
double StorageRequest_GetStartTime(void* handle) { return Self(handle)->start_time; }
int32_t StorageRequest_GetErrorCount(void* handle) { return Self(handle)->error_count; }
void StorageRequest_SetErrorCount(void* handle, int32_t count) { Self(handle)->error_count = count; }
void StorageRequest_IncrementErrorCount(void* handle) { ++Self(handle)->error_count; }

// Starting from a blank identity removes an earlier callback, so passing a null function goes back
// to the default output.
bool StorageRequest_SetLogCallback(void* handle, void* context, LogPrintFunction function) {
  StorageRequestStruct* self = Self(handle);
  self->identity = ClassPrintStruct{};
  core::InitDebugIdentity(self->identity, self->header.instance_id, "StorageRequest", self);
  if (function) {
    self->identity.user = context;
    self->identity.print = function;
  }
  return true;
}

bool StorageRequest_VerboseLog(void* handle, int level, const char* format, ...) {
  StorageRequestStruct* self = Self(handle);
  core::InitDebugIdentity(self->identity, self->header.instance_id, "StorageRequest", self);
  // The level is checked before the arguments are formatted; false means that nothing was printed.
  if (!ClassPrint_IsVerboseLevel(&self->identity, level)) return false;
  va_list args;
  va_start(args, format);
  ClassPrint_VLog(&self->identity, 0, format, args);
  va_end(args);
  return true;
}
