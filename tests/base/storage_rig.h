/*
 * Turns asynchronous storage calls into blocking ones for tests. Storage passes the address of a
 * local Result as the chain's user pointer, Collect fills that Result when the chain ends, and
 * Wait pumps the main queue until its done mark is set. Handles from the C-style interfaces sit in
 * structs that create them in the constructor and delete them in the destructor, with copying
 * disabled where a second delete would follow. Constructors record failures in fields instead of
 * asserting, so a test can expect a bad document or configuration.
 */
#pragma once
// The storage tests' rig: metafiles read from documents, a storage driven
// from the main queue (its completions are pumped there) with the results
// of its chains collected, the application configuration's storage keys,
// and small byte helpers.

#include <string>
#include <vector>

#include "base/metafile.h"
#include "base/storage.h"
#include "base/storagerequest.h"
#include "core/dictionary.h"
#include "core/encoding.h"
#include "core/hash.h"
#include "core/json.h"
#include "tests/base/content_rig.h"

namespace storage_rig {

// A parse failure does not throw or assert: it stays in code and code_ex, and a test that depends
// on the document checks code against 0 first.
struct MetaFile {
  explicit MetaFile(const std::string& doc) : handle(MetaFile_Create()) {
    base::internal::MetaFile_ReadDocument(handle, doc.data(), doc.size(), &code, &code_ex);
  }
  ~MetaFile() { MetaFile_Delete(&handle); }
  MetaFile(const MetaFile&) = delete;
  MetaFile& operator=(const MetaFile&) = delete;
  void* handle;
  int code = -1;
  int code_ex = -1;
};

inline std::string B64(const std::string& bytes) {
  return core::Base64::Encode(std::vector<unsigned char>(bytes.begin(), bytes.end()));
}

// Gives the 20 raw digest bytes, not hex. The length is passed to the string explicitly because a
// digest may contain zero bytes. B64 turns the result into the form the documents use.
inline std::string Sha1(const std::string& bytes) {
  uint8_t digest[20];
  Hash_QuickDigest(&kSHA1Interface, bytes.data(), bytes.size(), digest, sizeof(digest));
  return std::string(reinterpret_cast<char*>(digest), sizeof(digest));
}

// A dictionary from JSON text; released at the end of scope.
struct Json {
  // root is looked up after the load, since the top container exists only once the text has been
  // read. It belongs to handle and must not be used after this object is gone.
  explicit Json(const std::string& text) : handle(Dictionary_Create()) {
    core::JSON reader(handle);
    reader.Load(std::string_view(text));
    root = Dictionary_SkipRootContainer(handle);
  }
  ~Json() { Dictionary_Release(&handle); }
  Json(const Json&) = delete;
  Json& operator=(const Json&) = delete;
  void* handle;
  void* root = nullptr;  // the document's top container
};

// Digests pick the piece path: one starting with the bytes ab cd expands to pieces/ab/abcd and so
// on, because subString takes the first two hex digits as the directory.
inline const std::string kAppConfig =
    R"({"storage":{"partialExtension":".vemrapartial","lockDirectory":"/tmp/kl_lock/","skipTimestamp":false,)"
    R"("skipAttributes":false,"selfUpdate":false,"deltaCacheSize":33554432,)"
    R"("pieceFormat":"pieces/{subString:0,2,{targetDigest}}/{targetDigest}.vemrapiece",)"
    R"("deltaFormat":"delta/{targetInfoHash}/{sourceInfoHash}/{targetDigest}.vemradelta"}})";

// The codes start at -1 so that a chain that never reported cannot be mistaken for success, which
// is 0.
struct Result {
  int code = -1;
  int code_ex = -1;
  bool done = false;
};

// Must match the callback type of the storage calls; user is the Result given when the chain was
// started. That Result has to outlive the chain, as this writes through the pointer.
inline bool Collect(base::StorageOperations*, void* user, void*, int32_t code, int32_t codeEx) {
  auto* r = static_cast<Result*>(user);
  r->code = code;
  r->code_ex = codeEx;
  r->done = true;
  return true;
}

// Pumping is what lets the completion run at all on the main queue; a plain sleep here would wait
// for the whole timeout.
inline bool Wait(const Result& r, double seconds = 60) {
  return web_rig::PumpUntil([&] { return r.done; }, seconds);
}

// A request for the given pieces with its buffer.
struct Request {
  // Order matters: pieces are looked up in the metafile, and the buffer is allocated last, when
  // the set of pieces is final.
  Request(void* metafile, const std::vector<int>& pieces) : handle(StorageRequest_Create()) {
    StorageRequest_SetMetaFileHandle(handle, metafile);
    for (int i : pieces) added &= StorageRequest_IndexAdd(handle, i);
    StorageRequest_Alloc(handle);
  }
  ~Request() { StorageRequest_Delete(&handle); }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  // A negative content length reads as empty; cast directly to size_t it would become a huge size.
  std::string Bytes() const {
    return std::string(reinterpret_cast<const char*>(StorageRequest_Data(handle)),
                       static_cast<size_t>(std::max(0, StorageRequest_GetContentLength(handle))));
  }
  // bytes must fit the buffer allocated by the constructor. flags describe the form of the bytes
  // handed in: 0 for unpadded content, the pad flag for content that already carries its padding.
  void Fill(const std::string& bytes, int flags) {
    std::memcpy(StorageRequest_Data(handle), bytes.data(), bytes.size());
    StorageRequest_SetContentLength(handle, static_cast<int32_t>(bytes.size()));
    StorageRequest_SetFlags(handle, flags);
  }
  void* handle;
  bool added = true;
};

// A storage on the main queue, configured from JSON.
struct Storage {
  // The null queue selects the main queue, which Wait pumps. The outcome goes to configured and
  // status so that tests can also check rejected configurations.
  explicit Storage(const std::string& config, const std::string& app = kAppConfig) {
    Storage_SetEventQueue(&storage, nullptr);
    Json c(config), a(app);
    configured = Storage_Configure(&storage, a.root, c.root, &status);
  }
  // Transfers handed to the main thread at shutdown are deleted there.
  ~Storage() {
    // Shutdown comes before the flush because it may queue deletions; flushed first, they would
    // still be pending when the storage member is destroyed.
    Storage_Shutdown(&storage);
    EventQueue_Flush(nullptr);
  }
  // Blocks until the chain ends. If the wait times out, the returned Result has done false and
  // code -1.
  Result Get(void* request, const base::StorageCache* cache = nullptr) {
    Result r;
    Storage_Get(&storage, request, cache, &r, Collect);
    Wait(r);
    return r;
  }
  Result Put(void* request) {
    Result r;
    Storage_Put(&storage, request, &r, Collect);
    Wait(r);
    return r;
  }
  Result FileComplete(const base::FileListMember& file) {
    Result r;
    Storage_FileComplete(&storage, &file, &r, Collect);
    Wait(r);
    return r;
  }
  Result FileErase(const base::FileListMember& file) {
    Result r;
    Storage_FileErase(&storage, &file, &r, Collect);
    Wait(r);
    return r;
  }
  Result Erase(void* metafile, int index) {
    Result r;
    Storage_Erase(&storage, metafile, index, &r, Collect);
    Wait(r);
    return r;
  }
  base::Storage storage;
  bool configured = false;
  int status = 0;
};

// Log lines captured from a sink.
struct Lines {
  // The lock allows logging from several threads. A line longer than 2047 characters is cut by
  // vsnprintf, so a searched phrase must fall before that point.
  static bool Print(void* user, const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    char buffer[2048];
    vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    auto* self = static_cast<Lines*>(user);
    std::lock_guard lock(self->mutex);
    self->text += buffer;
    self->text += '\n';
    return true;
  }
  bool Has(const std::string& part) {
    std::lock_guard lock(mutex);
    return text.find(part) != std::string::npos;
  }
  std::mutex mutex;
  std::string text;
};

}  // namespace storage_rig
