/*
 * Keeps one text value picked out of a loaded JSON object. Alias_Create hands Build to the
 * document loader, Alias_SetKey chooses the entry and Alias_Load starts the transfer; the loader
 * then calls Build, which copies the text into value or fails the load. The key is read at that
 * moment, so it must be set before loading. The remaining functions reach the handle through Self
 * and mostly pass the call on to the shared document.
 */
#include "base/alias.h"

#include "base/document.h"
#include "core/dictionary.h"
#include "core/memory.h"
#include "core/webget.h"

namespace {

struct AliasStruct {
  AliasStruct() : doc("Alias", "alias") {}
  base::Document doc;  // first: it begins with the class header
  std::string key;
  std::string value;
};

// The default argument is evaluated where Self is called, so a failed check can name the function
// that was given the wrong handle.
AliasStruct* Self(void* handle, const std::source_location& where = std::source_location::current()) {
  core::CheckHandle(handle, kAliasClassId, where);
  return static_cast<AliasStruct*>(handle);
}

bool Build(void*, void* user, int& code, int& codeEx) {
  auto* self = static_cast<AliasStruct*>(user);
  // The loader still counts as running during its build step, when a plain Root() would return
  // null.
  void* root = self->doc.Root(true);
  int kind = 0;
  const char* text = nullptr;
  if (root && Dictionary_GetTypeByKey(root, self->key.c_str(), &kind) && kind == core::dictionary_kind::kString &&
      Dictionary_GetStringPtrByKey(root, self->key.c_str(), &text) && text) {
    self->value = text;
    return true;
  }
  self->doc.Log("Unable to locate alias %s in %s", self->key.c_str(), self->doc.url.c_str());
  code = core::web_error::kInvalidContent;
  codeEx = 0;
  return false;
}

bool Alias_DeleteInt(void** variable) {
  core::DeleteHandle(Self(*variable));
  *variable = nullptr;
  return true;
}

}  // namespace

void* Alias_Create() {
  auto* self = core::NewHandle<AliasStruct>();
  self->doc.header.Init(kAliasClassId, Alias_DeleteInt);
  AsyncHTTP_SetBuildCallback(&self->doc.loader, self, Build);
  AsyncHTTP_SetLimitSize(&self->doc.loader, base::kAliasLimitSize);
  return self;
}

bool Alias_Load(void* handle, const char* url, bool requireSignature) {
  AliasStruct* self = Self(handle);
  // Tested before doc.Load tests it again: a refused call must not clear the value that the
  // running load's Build may be writing.
  if (AsyncHTTP_IsAlive(&self->doc.loader)) return false;
  self->value.clear();
  return self->doc.Load(url, requireSignature);
}

void Alias_SkipLoad(void* handle) { Self(handle)->doc.skipped = true; }

bool Alias_IsAlive(void* handle) { return AsyncHTTP_IsAlive(&Self(handle)->doc.loader); }

bool Alias_IsOk(void* handle) { return Self(handle)->doc.IsOk(); }

bool Alias_IsLoadSkipped(void* handle) { return Self(handle)->doc.skipped; }

bool Alias_IsLoadComplete(void* handle) { return Self(handle)->doc.IsLoadComplete(); }

double Alias_GetResumeTime(void* handle) { return Self(handle)->doc.loader.resume_time; }

void Alias_SetKey(void* handle, const char* key) { Self(handle)->key = key ? key : ""; }

// Points into value, so the text holds until the next accepted load, reset or release.
const char* Alias_GetValue(void* handle) { return Self(handle)->value.c_str(); }

void Alias_Reset(void* handle) {
  AliasStruct* self = Self(handle);
  // The key is kept, so the handle can load again without another Alias_SetKey.
  self->value.clear();
  self->doc.skipped = false;
  self->doc.loader.Reset();
}

void Alias_SetLimitSize(void* handle, int32_t bytes) {
  // 0 or -1 selects 1 << 20, which is 1048576 bytes; 5000 stays 5000.
  AsyncHTTP_SetLimitSize(&Self(handle)->doc.loader, base::DocumentLimitSize(bytes, base::kAliasLimitSize));
}

void Alias_SetEventQueue(void* handle, EventQueue* queue) { Self(handle)->doc.SetEventQueue(queue); }

void Alias_SetErrorCallback(void* handle, void* context, RepositoryDocumentErrorCallback callback) {
  Self(handle)->doc.SetErrorCallback(context, callback);
}

void Alias_SetCertStoreHandle(void* handle, CertStoreInterface* store) {
  AsyncHTTP_SetCertStoreHandle(&Self(handle)->doc.loader, store);
}

void Alias_SetLogCallback(void* handle, void* context, LogPrintFunction function) {
  Self(handle)->doc.SetLogCallback(context, function);
}

core::MeterRW* Alias_GetMeterRW(void* handle) { return AsyncHTTP_GetMeterRW(&Self(handle)->doc.loader); }

bool Alias_Dump(void* handle, void* dictionary) { return Self(handle)->doc.Dump(dictionary); }
