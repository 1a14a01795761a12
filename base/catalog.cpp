/*
 * Loads a JSON document and serves its id, metafile and config straight from the loader's
 * dictionary. Catalog_Create registers Build with the loader; after a transfer Build first lets
 * the caller's callback change the dictionary, then accepts it or fails the load. The getters look
 * the items up anew at each call and give null while a load runs or when the load was skipped. A
 * build callback has to be set before the load whose document it should see.
 */
#include "base/catalog.h"

#include "base/document.h"
#include "core/dictionary.h"
#include "core/memory.h"
#include "core/webget.h"

namespace {

struct CatalogStruct {
  CatalogStruct() : doc("Catalog", "catalog") {}
  base::Document doc;  // first: it begins with the class header
  bool update_path = true;
  CallbackBase build_callback{};
};

CatalogStruct* Self(void* handle, const std::source_location& where = std::source_location::current()) {
  core::CheckHandle(handle, kCatalogClassId, where);
  return static_cast<CatalogStruct*>(handle);
}

// Accepts a null root, which simply has no text. Only the type is tested: a number or an object
// under the key fails, an empty string passes.
bool HasText(void* root, const char* key) {
  int kind = 0;
  return root && Dictionary_GetTypeByKey(root, key, &kind) && kind == core::dictionary_kind::kString;
}

bool Build(void* loader, void* user, int& code, int& codeEx) {
  auto* self = static_cast<CatalogStruct*>(user);
  void* context = nullptr;
  void* function = nullptr;
  // The callback gets the same dictionary that is checked below, so an id it adds or rewrites
  // counts. Its return value is not used; the check alone decides the result.
  if (CallbackBase_GetReal(&self->build_callback, &context, &function))
    reinterpret_cast<CatalogBuildCallback>(function)(self, context, AsyncHTTP_GetDictionaryHandle(loader));
  void* root = self->doc.Root(true);
  if (HasText(root, "id") && HasText(root, "metafile")) return true;
  self->doc.Log("Catalog missing id or metafile in %s", self->doc.url.c_str());
  code = core::web_error::kInvalidContent;
  codeEx = 0;
  return false;
}

// The text is not copied here: the pointer comes from the loader's dictionary, so take a copy if
// it must outlive the next load or reset.
const char* Text(CatalogStruct* self, const char* key) {
  // The loader may still hold the document of an earlier load, which must not show through once
  // loading is skipped.
  if (self->doc.skipped) return nullptr;
  void* root = self->doc.Root();
  const char* text = nullptr;
  if (!HasText(root, key) || !Dictionary_GetStringPtrByKey(root, key, &text)) return nullptr;
  return text;
}

bool Catalog_DeleteInt(void** variable) {
  CatalogStruct* self = Self(*variable);
  // Cleared while the loader still exists, since doc's destructor resets it only later. A Build
  // that starts in between then finds no callback to call with a dying handle.
  CallbackBase_Clear(&self->build_callback);
  core::DeleteHandle(self);
  *variable = nullptr;
  return true;
}

}  // namespace

void* Catalog_Create() {
  auto* self = core::NewHandle<CatalogStruct>();
  self->doc.header.Init(kCatalogClassId, Catalog_DeleteInt);
  AsyncHTTP_SetBuildCallback(&self->doc.loader, self, Build);
  AsyncHTTP_SetLimitSize(&self->doc.loader, base::kCatalogLimitSize);
  return self;
}

bool Catalog_Load(void* handle, const char* url, bool requireSignature) {
  // Nothing is cleared first, unlike an alias: no item is copied into the handle, so there is no
  // old copy to drop.
  return Self(handle)->doc.Load(url, requireSignature);
}

void Catalog_SkipLoad(void* handle) { Self(handle)->doc.skipped = true; }

bool Catalog_IsAlive(void* handle) { return AsyncHTTP_IsAlive(&Self(handle)->doc.loader); }

bool Catalog_IsOk(void* handle) { return Self(handle)->doc.IsOk(); }

bool Catalog_IsLoadSkipped(void* handle) { return Self(handle)->doc.skipped; }

bool Catalog_IsLoadComplete(void* handle) { return Self(handle)->doc.IsLoadComplete(); }

double Catalog_GetResumeTime(void* handle) { return Self(handle)->doc.loader.resume_time; }

const char* Catalog_GetId(void* handle) { return Text(Self(handle), "id"); }

const char* Catalog_GetMetaFile(void* handle) { return Text(Self(handle), "metafile"); }

void* Catalog_GetConfigHandle(void* handle) {
  CatalogStruct* self = Self(handle);
  if (self->doc.skipped) return nullptr;
  void* root = self->doc.Root();
  int kind = 0;
  void* config = nullptr;
  // The type is tested first, so a config that is text or a number gives null, just like a missing
  // one.
  if (!root || !Dictionary_GetTypeByKey(root, "config", &kind) || kind != core::dictionary_kind::kDictionary ||
      !Dictionary_GetDictionaryByKey(root, "config", &config))
    return nullptr;
  return config;
}

bool Catalog_IsUpdatePath(void* handle) { return Self(handle)->update_path; }

void Catalog_SetUpdatePath(void* handle, bool on) { Self(handle)->update_path = on; }

void Catalog_SetReportError(void* handle, bool report) { AsyncHTTP_SetReportError(&Self(handle)->doc.loader, report); }

void Catalog_SetBuildCallback(void* handle, void* context, CatalogBuildCallback callback) {
  CatalogStruct* self = Self(handle);
  // The old callback goes first in either case, so passing null removes it.
  CallbackBase_Clear(&self->build_callback);
  if (callback) CallbackBase_SetReal(&self->build_callback, false, context, reinterpret_cast<void*>(callback));
}

void Catalog_Reset(void* handle) {
  CatalogStruct* self = Self(handle);
  // The build callback is left in place and also serves the loads that follow.
  self->update_path = true;
  self->doc.skipped = false;
  self->doc.loader.Reset();
}

void Catalog_SetLimitSize(void* handle, int32_t bytes) {
  // 0 selects 8 << 20, which is 8388608 bytes; any positive value is used as it is.
  AsyncHTTP_SetLimitSize(&Self(handle)->doc.loader, base::DocumentLimitSize(bytes, base::kCatalogLimitSize));
}

void Catalog_SetEventQueue(void* handle, EventQueue* queue) { Self(handle)->doc.SetEventQueue(queue); }

void Catalog_SetErrorCallback(void* handle, void* context, RepositoryDocumentErrorCallback callback) {
  Self(handle)->doc.SetErrorCallback(context, callback);
}

void Catalog_SetCertStoreHandle(void* handle, CertStoreInterface* store) {
  AsyncHTTP_SetCertStoreHandle(&Self(handle)->doc.loader, store);
}

void Catalog_SetLogCallback(void* handle, void* context, LogPrintFunction function) {
  Self(handle)->doc.SetLogCallback(context, function);
}

core::MeterRW* Catalog_GetMeterRW(void* handle) { return AsyncHTTP_GetMeterRW(&Self(handle)->doc.loader); }

bool Catalog_Dump(void* handle, void* dictionary) {
  CatalogStruct* self = Self(handle);
  // Runs first because it also checks the dictionary pointer, before the flag is written through
  // it.
  self->doc.Dump(dictionary);
  Dictionary_SetBooleanByKey(dictionary, "updatePath", self->update_path);
  return true;
}
