#pragma once
// The skin package: the read-only store of the skin's files, attached once
// per process. It is a directory on disk, or a zip archive held in memory
// that was deciphered out of a skin store container (skin/skinstore.h); a
// plain zip file is not a package.
//
// A SkinFile handle reads one entry at a time through its stream. A
// deflated zip entry can be read "raw": the stored deflate data wrapped as
// one gzip member (header, data, trailer), so that a browser can be served
// it with "Content-Encoding: gzip" without inflating it.
//
// Entry names are relative to the package root, "/" or "\\" separated;
// empty and "." segments are dropped and ".." is resolved. A name that
// climbs above the root is never found, and a directory package opens its
// files only beneath its folder (links that lead out are refused).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include "core/stream.h"

inline constexpr uint32_t kSkinFileClassId = 0xe5e0fcce;

// The gzip member header of a raw entry and its trailer (CRC-32, size).
inline constexpr int kSkinFileGzipHeaderSize = 10;
inline constexpr int kSkinFileGzipTrailerSize = 8;

// The package.
bool SkinFile_Init();
// Frees the package; nothing is attached afterwards.
bool SkinFile_Remove();
// A directory, or a file holding a skin store container; a link is followed.
// False when a package is already attached or the path is neither.
bool SkinFile_Attach(const char* path);
// Why the last SkinFile_Attach failed ("missing", "not a directory and no
// skin store container in the file", ...); empty after one that worked.
std::string SkinFile_GetAttachError();
bool SkinFile_IsAttached();
// The attached path (a directory with a trailing separator); empty when none.
std::string SkinFile_GetPackagePath();
bool SkinFile_ContentExists(const char* name);

// The entry a name stands for: separators unified to "/", no leading one,
// empty and "." segments dropped, ".." folded. Nothing when it climbs above
// the root or holds a NUL byte. No percent-decoding is done here.
std::optional<std::string> SkinFile_CleanName(std::string_view name);

// Readers.
void* SkinFile_Create();
// Releases the reference and clears *handle; the last one closes the entry.
bool SkinFile_Delete(void** handle);
// Raw reading for the next open (zip packages, deflated entries only).
bool SkinFile_SetReadRaw(void* handle, bool raw);
// Aborts when the handle is already open.
bool SkinFile_Open(void* handle, const char* name);
bool SkinFile_IsOpen(void* handle);
bool SkinFile_IsOpenedRaw(void* handle);
// Fills the buffer as far as the entry goes. True while bytes were placed
// (*count > 0); false once the entry is complete and nothing more was
// placed, or on a failure.
bool SkinFile_Read(void* handle, void* buffer, int32_t size, int32_t* count);
// origin 0 begin, 1 current, 2 end. A zip entry only moves forward from its
// current position and only with origin 0, by reading; a seek below the
// position, or past the end, fails.
bool SkinFile_Seek(void* handle, int64_t offset, int32_t origin);
// The bytes a reader receives: the file or entry size, or for a raw entry
// the whole gzip member (header, deflate data and trailer).
int64_t SkinFile_GetFilesize(void* handle);
// Seconds since 1970 (whole seconds); 0 when unknown.
double SkinFile_GetModifiedDate(void* handle);
// Zip entries only: the stored size (for a raw entry, of the whole gzip
// member) and the inflated size.
bool SkinFile_GetCompressedSize(void* handle, int64_t* size);
bool SkinFile_GetUncompressedSize(void* handle, int64_t* size);
// The name opened: the file's path, or the zip entry's stored name.
const char* SkinFile_GetName(void* handle);
Stream* SkinFile_GetStreamHandle(void* handle);
bool SkinFile_Close(void* handle);
bool SkinFile_Reset(void* handle);

namespace skin::internal {
// Fuzzing seam: attaches deciphered archive bytes as the package, as an
// attached container would; false when a package is attached or the bytes
// are no zip archive.
bool SkinFile_AttachArchive(std::vector<uint8_t> bytes);
}  // namespace skin::internal
