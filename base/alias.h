#pragma once
// The alias document: a JSON object mapping repository names to remote
// version ids. The handle loads it through the document loader and keeps
// the id under its key; a document without that key (or with something
// other than text there) fails the load with 976.

#include <cstdint>

#include "base/repositoryerror.h"
#include "core/log.h"

struct CertStoreInterface;
struct EventQueue;

namespace core {
class MeterRW;
}

inline constexpr uint32_t kAliasClassId = 0x8a67bdea;

// Released through Class_Release.
void* Alias_Create();
// Clears skipped and starts the load; false while one runs.
bool Alias_Load(void* handle, const char* url, bool requireSignature);
// The document counts as loaded and ok without a transfer.
void Alias_SkipLoad(void* handle);
bool Alias_IsAlive(void* handle);
bool Alias_IsOk(void* handle);
bool Alias_IsLoadSkipped(void* handle);
bool Alias_IsLoadComplete(void* handle);
double Alias_GetResumeTime(void* handle);
void Alias_SetKey(void* handle, const char* key);
// Empty before a successful load.
const char* Alias_GetValue(void* handle);
void Alias_Reset(void* handle);
// The largest document (after content decoding); 0 or less: the own limit
// of document.h.
void Alias_SetLimitSize(void* handle, int32_t bytes);
void Alias_SetEventQueue(void* handle, EventQueue* queue);
void Alias_SetErrorCallback(void* handle, void* context, RepositoryDocumentErrorCallback callback);
void Alias_SetCertStoreHandle(void* handle, CertStoreInterface* store);
void Alias_SetLogCallback(void* handle, void* context, LogPrintFunction function);
core::MeterRW* Alias_GetMeterRW(void* handle);
bool Alias_Dump(void* handle, void* dictionary);
