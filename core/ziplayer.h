#pragma once
// The zip layer: archives read and written with libzip through the core file
// handle (its open retries and parent folders), and the extraction that
// writes entries, folders, modes, dates and symbolic links without ever
// leaving its output folder.

#include <zip.h>

#include <cstdint>
#include <string>

// Error numbers seen by callers of this layer.
namespace core::zip_error {
constexpr int kOk = 0;
constexpr int kEndOfList = -100;  // no entry matched
constexpr int kParam = -102;
constexpr int kInternal = -104;
constexpr int kExist = -107;  // also: an entry or link that leads outside the output folder
constexpr int kOpen = -111;
constexpr int kSeek = -113;
constexpr int kTell = -114;
constexpr int kRead = -115;
constexpr int kWrite = -116;
constexpr int kFormat = -103;    // not a zip archive
constexpr int kCrc = -105;       // an entry's data does not match its checksum
constexpr int kPassword = -108;  // missing or wrong password
}  // namespace core::zip_error

// Open modes: read, or write with append (the file must exist; writing
// starts at its end) or create (made when missing, emptied when present).
namespace core::zip_mode {
constexpr int kRead = 0x01;
constexpr int kWrite = 0x02;
constexpr int kAppend = 0x04;
constexpr int kCreate = 0x08;
}  // namespace core::zip_mode

// One file through the core file handle, answering the error numbers above;
// Error() is the core last-error number of the last failure.
class ZipFileStream {
 public:
  ZipFileStream() = default;
  ~ZipFileStream();
  ZipFileStream(const ZipFileStream&) = delete;
  ZipFileStream& operator=(const ZipFileStream&) = delete;

  int Open(const char* path, int mode);
  int IsOpen() const;
  // The count read (0 at the end) or written, or an error number.
  int64_t Read(void* buffer, int64_t size);
  int64_t Write(const void* buffer, int64_t size);
  int64_t Tell();
  // origin 0 start, 1 current, 2 end.
  int Seek(int64_t offset, int origin);
  int Close();
  int Error() const { return error_; }

 private:
  void* file_ = nullptr;
  int error_ = 0;
};

// Opens the archive at path with zip_mode kRead, kWrite|kCreate or
// kWrite|kAppend. Written archives go to a file beside the archive that
// replaces it when zip_close commits. Null on failure, with *error a number
// above and *lastError (when given) the core last error.
zip_t* ZipArchive_Open(const char* path, int mode, int* error, int* lastError = nullptr);

// "*" matches any run, "/" and "\\" match each other. 0 on a match, else
// kExist.
int ZipPath_CompareWildcard(const char* path, const char* wildcard, bool ignoreCase);

// 0 when no component of path (below base) is a symbolic link leading out
// of base, kExist when one is, kParam for null or empty arguments. Links are
// resolved by the kernel, every hop, not as text.
int ZipPath_HasUnsafeSymLink(const char* path, const char* base);

// Opens relative (open(2) flags; close-on-exec is added) inside the folder
// base, following links only while they stay beneath it, as the extraction
// does. A descriptor, or -1 with errno set (EXDEV when the name or a link
// leads out of base).
int ZipPath_OpenBeneath(const char* base, const char* relative, int flags);

struct ZipEntryInfo {
  uint64_t index = 0;
  std::string name;  // UTF-8: flagged names, valid UTF-8 names as they are, others from CP437
  int64_t compressedSize = 0;
  int64_t size = 0;
};

struct ZipExtractOptions {
  const char* pattern = nullptr;  // null or "*": every entry
  bool ignoreCase = true;
  const char* password = nullptr;
  void* user = nullptr;
  // Before an entry is written, with the path it goes to.
  void (*entry)(void* user, const ZipEntryInfo& info, const char* outputPath) = nullptr;
  // Uncompressed bytes written so far, at the start, after each block and at
  // the end of an entry (a link's text counts as its data; a folder has the
  // start only); a non-zero answer stops the extraction with it.
  int (*progress)(void* user, const ZipEntryInfo& info, int64_t position) = nullptr;
};

// Extracts the matching entries under base (created when missing), keeping
// their paths. Existing files are replaced, also read-only ones; each file
// appears complete or not at all. Unix modes (permission bits only) and
// dates are applied, folders' after their contents. An entry whose name or
// link leads outside base stops the extraction with kExist and nothing is
// written outside base. kEndOfList when no entry matched.
int ZipArchive_ExtractAll(zip_t* archive, const char* base, const ZipExtractOptions& options);

namespace core::internal {
// Test seam: take the component-by-component walk used where the kernel
// lacks openat2.
void ZipLayer_ForceWalk(bool on);
}  // namespace core::internal
