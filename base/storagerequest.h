#pragma once
// The buffer in which pieces travel between storages: the map that cuts
// each piece into runs of file bytes (members), and the transforms that
// change how the bytes in the buffer are encoded (the piece header, gzip,
// padding, delta decoding and decryption). A request is used by one thread
// at a time; backends that fill the buffer asynchronously hold positions
// through counted pointers.

#include <cstdint>
#include <vector>

#include "base/filelist.h"
#include "core/log.h"

inline constexpr uint32_t kStorageRequestClassId = 0x1ff7d3a3;

// How the bytes of a storage or a request are represented.
namespace base::storage_flag {
constexpr int kPad = 1;
constexpr int kGzip = 2;
constexpr int kVCDiff = 4;
constexpr int kAES256 = 8;
}  // namespace base::storage_flag

// The tag that may open a stored piece or delta object.
inline constexpr uint32_t kStoragePieceHeaderTag = 0x613B2B6E;
// Room past the pieces in every buffer (inflation and delta output).
inline constexpr int32_t kStorageRequestSlack = 8192;

// Results of decryption.
namespace base::storage_aes {
constexpr int kMalformed = 6;
constexpr int kTampered = 7;
constexpr int kWrongPassword = 8;
// Key derivation of encrypted objects: PBKDF2-HMAC-SHA1 over the password
// with an empty salt gives a 32-byte key and a 16-byte IV.
constexpr int kIterations = 10000;
constexpr int kMaxCheckLength = 320;
}  // namespace base::storage_aes

namespace base {
class Storage;
}

struct StorageRequestMember {
  const base::FileListMember* file = nullptr;
  int64_t stream_offset = 0;
  int64_t file_offset = 0;
  int32_t index = 0;
  int32_t unpadded_position = 0;
  int32_t padded_position = 0;
  int32_t length = 0;
  int32_t pad = 0;
  bool cached = false;
  bool last_of_file = false;
  bool first_of_piece = false;
  bool last_of_piece = false;
};

void* StorageRequest_Create();
void StorageRequest_Delete(void** handle);
bool StorageRequest_Reset(void* handle);
// False when the piece lies outside the stream, or when the request would
// outgrow what a 32-bit buffer can hold.
bool StorageRequest_IndexAdd(void* handle, int32_t index);
bool StorageRequest_Alloc(void* handle);
bool StorageRequest_Free(void* handle);
std::vector<StorageRequestMember>& StorageRequest_MembersGet(void* handle);
// Null without a buffer or outside it; counted until released.
uint8_t* StorageRequest_GetPointerAt(void* handle, int32_t position);
bool StorageRequest_ReleasePointer(void* handle, uint8_t** pointer);
bool StorageRequest_Compare(void* handle, void* other);
bool StorageRequest_HeaderRemove(void* handle);
int StorageRequest_GZipInflate(void* handle);
int StorageRequest_GZipDeflate(void* handle);
int StorageRequest_PadInflate(void* handle);
int StorageRequest_PadDeflate(void* handle);
bool StorageRequest_VCDiffLoad(void* handle, int& sourceIndex, int& sourceCount);
bool StorageRequest_VCDiffInflate(void* handle);
int StorageRequest_AESDecrypt(void* handle, int bits, const char* password, int length);
int StorageRequest_AESEncrypt(void* handle, int bits, const char* key, int length);
void* StorageRequest_InitDeltaRequestHandle(void* handle);
void* StorageRequest_GetDeltaRequestHandle(void* handle);
bool StorageRequest_HasFlag(void* handle, int flags);
int StorageRequest_GetFlags(void* handle);
void StorageRequest_SetFlags(void* handle, int flags);
int32_t StorageRequest_GetContentLength(void* handle);
void StorageRequest_SetContentLength(void* handle, int32_t length);
void StorageRequest_AddContentLength(void* handle, int32_t length);
int32_t StorageRequest_AllocSize(void* handle);
int32_t StorageRequest_GetPieceBytes(void* handle);
int32_t StorageRequest_GetIndexStart(void* handle);
void StorageRequest_SetIndexStart(void* handle, int32_t index);
void* StorageRequest_GetMetaFileHandle(void* handle);
void StorageRequest_SetMetaFileHandle(void* handle, void* metafile);
base::Storage* StorageRequest_GetStorageHandle(void* handle);
void StorageRequest_SetStorageHandle(void* handle, base::Storage* storage);
bool StorageRequest_GetAllowVCDiff(void* handle);
void StorageRequest_SetAllowVCDiff(void* handle, bool allow);
bool StorageRequest_GetComplete(void* handle);
void StorageRequest_SetComplete(void* handle, bool complete);
int32_t StorageRequest_GetState(void* handle);
void StorageRequest_SetState(void* handle, int32_t state);
double StorageRequest_GetStartTime(void* handle);
int32_t StorageRequest_GetErrorCount(void* handle);
void StorageRequest_SetErrorCount(void* handle, int32_t count);
void StorageRequest_IncrementErrorCount(void* handle);
bool StorageRequest_SetLogCallback(void* handle, void* context, LogPrintFunction function);
bool StorageRequest_VerboseLog(void* handle, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The start of the buffer (no reference taken); for the owner's own steps.
uint8_t* StorageRequest_Data(void* handle);
