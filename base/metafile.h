#pragma once
// The metafile: the document that describes one content version (its id,
// its files, the padding between them and the piece table). The handle
// loads it through the document loader from a file or web URL, optionally
// checking a digest or a signature, reads it value by value without
// building a dictionary, and lays the lists out on its event queue's
// thread. It can write the fetched bytes back unchanged and dump its
// loader's state.
//
// A document that does not describe a stream the piece table covers, or
// whose names could leave the install root, fails the load with 976 ("the
// content is invalid"); a digest of the wrong length stops the read with
// 987 and extended code 11.

#include <cstdint>

#include "base/filelist.h"
#include "base/piecelist.h"
#include "base/repositoryerror.h"
#include "core/log.h"

struct CertStoreInterface;
struct EventQueue;

namespace core {
class MeterRW;
}

inline constexpr uint32_t kMetaFileClassId = 0xb3608146;
inline constexpr size_t kMetaFileMaxIdLength = 133;
// Codes of the reader and the build step.
inline constexpr int kMetaFileErrorDigest = 11;

void* MetaFile_Create();
void MetaFile_Delete(void** handle);
void MetaFile_Reset(void* handle);
// Any thread; false while a load or save runs.
bool MetaFile_Load(void* handle, const char* url, bool requireSignature);
bool MetaFile_Save(void* handle, const char* path);
bool MetaFile_IsLoadComplete(void* handle);
bool MetaFile_IsSaveComplete(void* handle);
bool MetaFile_IsAlive(void* handle);
double MetaFile_GetResumeTime(void* handle);
// Null when the document had none.
const char* MetaFile_GetId(void* handle);
const base::FileList& MetaFile_GetFileList(void* handle);
const base::Padding& MetaFile_GetPadding(void* handle);
const base::PieceList& MetaFile_GetPieceList(void* handle);
// pieceSize less the padding bytes inside the piece; aborts outside
// 0 .. count - 1.
int32_t MetFile_GetUnpaddedPieceLength(void* handle, int32_t index);
bool MetaFile_SetDigest(void* handle, const char* hexDigest);
bool MetaFile_SetHashAlgorithm(void* handle, const char* name);
void MetaFile_SetKeepOriginal(void* handle, bool keep);
// The largest document (after content decoding); 0 or less: the own limit
// of document.h.
void MetaFile_SetLimitSize(void* handle, int32_t bytes);
void MetaFile_SetReportError(void* handle, bool report);
// Keeps a reference; the load completes and the lists are built on the
// queue's thread.
void MetaFile_SetEventQueue(void* handle, EventQueue* queue);
void MetaFile_SetCertStoreHandle(void* handle, CertStoreInterface* store);
// The callback gets this handle. Without one a failure counts as complete.
void MetaFile_SetErrorCallback(void* handle, void* context, RepositoryDocumentErrorCallback callback);
// Null restores the core log (debug level, tag "MetaFile").
void MetaFile_SetLogCallback(void* handle, void* context, LogPrintFunction function);
core::MeterRW* MetaFile_GetMeterRW(void* handle);
// "errorCount", "errorCode", "errorCodeEx", "resumeTime", "digest" (when
// known), "totalLength", "totalPadding".
bool MetaFile_Dump(void* handle, void* dictionary);

namespace base::internal {
// Test seam: reads a document from memory and builds the lists at once, as
// a load does after the transfer. False with the load's codes on failure.
bool MetaFile_ReadDocument(void* handle, const void* bytes, size_t length, int* code, int* codeEx);
}  // namespace base::internal
