#pragma once
// What the alias and catalog handles share: the class header and log
// identity, the document loader bound to a web cache store, the event
// queue, the skipped flag, the URL of the last load and the error
// callback, which is handed the owning handle.

#include <string>

#include "base/repositoryerror.h"
#include "core/callback.h"
#include "core/class.h"
#include "core/documentloader.h"
#include "core/log.h"

struct EventQueue;

namespace base {

// The largest documents accepted, counted after any content encoding is
// undone, when the configuration sets no limit of its own. A metafile lists
// every file (about 200 bytes each) and piece (about 32): a million files
// take some 200 MB. Aliases and catalogs are a few keys.
inline constexpr int32_t kAliasLimitSize = 1 << 20;
inline constexpr int32_t kCatalogLimitSize = 8 << 20;
inline constexpr int32_t kMetaFileLimitSize = 256 << 20;

// The configured limit when it is one (above 0), else the document's own.
inline int32_t DocumentLimitSize(int32_t configured, int32_t own) { return configured > 0 ? configured : own; }

// One reference to an event queue. Owners declare it before their loader,
// so that the loader, which may still have events on the queue, goes first.
struct EventQueueRef {
  EventQueueRef() = default;
  ~EventQueueRef();
  EventQueueRef(const EventQueueRef&) = delete;
  EventQueueRef& operator=(const EventQueueRef&) = delete;
  void Set(EventQueue* queue);
  EventQueue* queue = nullptr;
};

struct Document {
  Document(const char* className, const char* cacheStore);
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void SetLogCallback(void* context, LogPrintFunction function);
  void SetEventQueue(EventQueue* queue);
  void SetErrorCallback(void* context, RepositoryDocumentErrorCallback callback);
  bool Load(const char* url, bool requireSignature);
  bool IsOk();
  bool IsLoadComplete() { return skipped || loader.load_complete.load(); }
  // The root object of the loaded document; null while a load runs, unless
  // asked from the load's own build step.
  void* Root(bool building = false);
  bool Dump(void* dictionary);

  ClassStruct header;  // first: the handle is the struct
  ClassPrintStruct identity{};
  const char* class_name;
  EventQueueRef event_queue;
  core::AsyncHTTPStruct loader;
  std::string url;
  bool skipped = false;
  CallbackBase error_callback{};
};

}  // namespace base
