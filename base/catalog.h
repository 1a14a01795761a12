#pragma once
// The catalog document of one remote version: its "id", where its
// "metafile" is, and the "config" items merged into the sync configuration.
// The handle loads it through the document loader into a dictionary; the
// caller's build callback sees it first (to expand macros), then a
// document without a text "id" and "metafile" fails with 976.

#include <cstdint>

#include "base/repositoryerror.h"
#include "core/log.h"

struct CertStoreInterface;
struct EventQueue;

namespace core {
class MeterRW;
}

inline constexpr uint32_t kCatalogClassId = 0x3d6b14c8;

// (handle, context, the loaded dictionary) before the document is checked.
using CatalogBuildCallback = bool (*)(void* handle, void* context, void* dictionary);

// Released through Class_Release.
void* Catalog_Create();
bool Catalog_Load(void* handle, const char* url, bool requireSignature);
void Catalog_SkipLoad(void* handle);
bool Catalog_IsAlive(void* handle);
bool Catalog_IsOk(void* handle);
bool Catalog_IsLoadSkipped(void* handle);
bool Catalog_IsLoadComplete(void* handle);
double Catalog_GetResumeTime(void* handle);
// Null while a load runs or when the item is missing.
const char* Catalog_GetId(void* handle);
const char* Catalog_GetMetaFile(void* handle);
void* Catalog_GetConfigHandle(void* handle);
bool Catalog_IsUpdatePath(void* handle);
void Catalog_SetUpdatePath(void* handle, bool on);
void Catalog_SetReportError(void* handle, bool report);
void Catalog_SetBuildCallback(void* handle, void* context, CatalogBuildCallback callback);
// Update path back on, skipped off, loader reset.
void Catalog_Reset(void* handle);
// The largest document (after content decoding); 0 or less: the own limit
// of document.h.
void Catalog_SetLimitSize(void* handle, int32_t bytes);
void Catalog_SetEventQueue(void* handle, EventQueue* queue);
void Catalog_SetErrorCallback(void* handle, void* context, RepositoryDocumentErrorCallback callback);
void Catalog_SetCertStoreHandle(void* handle, CertStoreInterface* store);
void Catalog_SetLogCallback(void* handle, void* context, LogPrintFunction function);
core::MeterRW* Catalog_GetMeterRW(void* handle);
// The loader's keys and "updatePath".
bool Catalog_Dump(void* handle, void* dictionary);
