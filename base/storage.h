#pragma once
// A storage: one place where the pieces of a content version live (the
// installed tree, a folder of piece objects, a tree or piece objects on an
// HTTP server). The front holds what every kind shares (flags, meter,
// counters, identifier, password, a private pool of 1 to 4 threads, the
// owner's event queue) and forwards to a backend chosen by the configured
// "type" through a table of operations. Get, put, erase, file erase and
// file complete run as chains of steps on the pool; every result reaches
// the caller's callback on the owner's event queue.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/filelist.h"
#include "base/storagerequest.h"
#include "core/class.h"
#include "core/log.h"
#include "core/meter.h"

struct EventQueue;
struct ThreadPoolStruct;

inline constexpr uint32_t kStorageClassId = 0xe9acbc51;
inline constexpr uint32_t kStorageOperationsTag = 0x5a0c7e21;

// Result codes of storage operations.
namespace base::storage_code {
constexpr int kOk = 0;
constexpr int kNotSupported = 501;
constexpr int kSizeLimit = 959;
constexpr int kInflate = 960;
constexpr int kUnderflow = 962;
constexpr int kPlatform = 964;
constexpr int kRangeIgnored = 978;
constexpr int kDigest = 979;
constexpr int kVCDiff = 988;
constexpr int kStorage = 989;
// Extended codes of kStorage.
constexpr int kShutdown = 1;
constexpr int kCancelled = 9;
}  // namespace base::storage_code

// Bit of a Configure status: the storage's folder is missing or empty.
inline constexpr int kStorageStatusEmpty = 1;

namespace base {

class Storage;
struct StorageOperations;
// The chain as a backend or a delta source sees it: exactly one Complete
// per started step.
using StorageOperation = StorageOperations;

// (chain, user, request or null, code, codeEx); the result is ignored.
using StorageCallback = bool (*)(StorageOperations* chain, void* user, void* request, int32_t code,
                                 int32_t codeEx);
// Asked on the owner's thread for the source pieces of a delta; must
// complete the operation later (or at once).
using StorageDeltaSourceCallback = bool (*)(StorageOperations* chain, void* context, void* request,
                                            StorageOperation* operation);

struct StorageInterface {
  const char* name;
  void* (*Create)();
  bool (*Delete)(void** backend);
  bool (*SetLogCallback)(void* backend, void* context, LogPrintFunction function);
  bool (*Configure)(void* backend, Storage* storage, void* appConfig, void* config, int* status);
  bool (*Shutdown)(void* backend, Storage* storage);
  bool (*SetActive)(void* backend, Storage* storage, bool active);
  bool (*Dump)(void* backend, Storage* storage, void* dictionary);
  void (*Get)(void* backend, void* request, StorageRequestMember* member, StorageOperation* operation);
  void (*Put)(void* backend, void* request, StorageRequestMember* member, StorageOperation* operation);
  void (*Erase)(void* backend, void* metafile, int32_t index, StorageOperation* operation);
  void (*FileErase)(void* backend, const FileListMember* file, StorageOperation* operation);
  void (*FileComplete)(void* backend, const FileListMember* file, StorageOperation* operation);
};

extern const StorageInterface kStorageFileInterface;
// Whether the file storage finished the file already (its last write does,
// for a file inside one piece) and has not opened it for writing since.
bool StorageFile_IsFinished(void* backend, const FileListMember& file);
extern const StorageInterface kStorageFilePieceInterface;
extern const StorageInterface kStorageHTTPInterface;
extern const StorageInterface kStorageHTTPPieceInterface;

// The cache a get may read runs from and fill (the offset cache).
struct StorageCache {
  void* context;
  // Copies the run at the stream offset into out (capacity bytes) and
  // gives its length; false when not cached.
  bool (*Lookup)(void* context, int64_t offset, uint8_t* out, int32_t capacity, int32_t* length);
  void (*Insert)(void* context, int64_t offset, const uint8_t* bytes, int32_t length);
};

// One operation in flight: its steps run from the front.
struct StorageOperations {
  using Step = std::function<void(StorageOperations*)>;

  uint32_t tag = kStorageOperationsTag;
  Storage* storage = nullptr;
  void* request = nullptr;
  std::deque<Step> steps;
  void* user = nullptr;
  StorageCallback callback = nullptr;

  // Ends the running step from any thread; a next step runs as a pool job.
  void Complete(int32_t code, int32_t codeEx);
  // Ends the running step from inside it; a next step runs at once.
  void MaybeCompleteChain(int32_t code, int32_t codeEx);

 private:
  friend class Storage;
  void Advance(int32_t code, int32_t codeEx, bool direct);
  void Finish(int32_t code, int32_t codeEx);
};

class Storage {
 public:
  Storage();
  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // Path templates: {targetIndex}, {targetDigest}, {targetInfoHash} (with a
  // metafile), {sourceInfoHash} (with a source); other macros are left to
  // the built-in expanders.
  static std::string Expand(std::string_view format, void* metafile, int32_t index, const char* sourceInfoHash);
  void ResetIOTime();
  bool IsShutdown() const { return shutdown_.load(); }
  std::string GetPassword() const;
  void SetPassword(std::string password);
  void Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  LogPrintFunction LogFunction() const { return identity_.print; }
  void* LogContext() const { return identity_.user; }
  EventQueue* GetEventQueue() const { return event_queue_; }
  void SetEventQueue(EventQueue* queue);
  int GetFlagsValue() const { return flags_.load(); }

  // The chain machinery (storageoperations.cpp).
  void Start(StorageOperations* chain);
  // A chain whose result is known at once: delivered as Start's would be,
  // without a turn on the pool.
  void Resolve(StorageOperations* chain, int32_t code, int32_t codeEx);
  void Enqueue(StorageOperations* chain);
  void AskPassword(StorageOperations* chain);
  void CancelWaiters(int32_t code, int32_t codeEx);
  void RemoveWaiter(void* waiter, bool fail, int32_t code, int32_t codeEx);

  ClassStruct header_;
  ClassPrintStruct identity_{};
  const StorageInterface* interface_ = nullptr;
  void* backend_ = nullptr;
  mutable std::shared_mutex lock_;
  core::MeterRW meter_;
  std::atomic<int> flags_{0};
  std::atomic<int32_t> error_count_{0};
  std::atomic<int32_t> pending_requests_{0};
  std::string identifier_;
  std::string password_;
  void* delta_context_ = nullptr;
  StorageDeltaSourceCallback delta_callback_ = nullptr;
  // Set by every step that succeeds, on any thread: no lock.
  std::atomic<double> last_io_time_{0};
  std::atomic<bool> shutdown_{false};
  std::list<StorageOperations*> operations_;
  std::mutex operations_mutex_;
  std::mutex waiters_mutex_;
  std::list<void*> waiters_;
  ThreadPoolStruct* pool_ = nullptr;
  EventQueue* event_queue_ = nullptr;
};

}  // namespace base

bool Storage_SetInterface(base::Storage* storage, const base::StorageInterface* table);
bool Storage_Configure(base::Storage* storage, void* appConfig, void* config, int* status);
bool Storage_SetLogCallback(base::Storage* storage, void* context, LogPrintFunction function);
bool Storage_SetDeltaSourceCallback(base::Storage* storage, void* context, base::StorageDeltaSourceCallback function);
bool Storage_SetEventQueue(base::Storage* storage, EventQueue* queue);
bool Storage_SetFlags(base::Storage* storage, int flags);
int Storage_GetFlags(base::Storage* storage);
core::MeterRW* Storage_GetMeterRW(base::Storage* storage);
bool Storage_HasInterface(base::Storage* storage);
const base::StorageInterface* Storage_GetInterface(base::Storage* storage);
void* Storage_GetInterfaceHandle(base::Storage* storage);
int32_t Storage_GetErrorCount(base::Storage* storage);
bool Storage_DecrementErrorCount(base::Storage* storage);
int32_t Storage_GetPendingRequests(base::Storage* storage);
double Storage_GetIOTime(base::Storage* storage);
std::string Storage_GetIdentifier(base::Storage* storage);
bool Storage_SetIdentifier(base::Storage* storage, std::string_view identifier);
bool Storage_SetActive(base::Storage* storage, bool active);
bool Storage_Shutdown(base::Storage* storage);
bool Storage_Reset(base::Storage* storage);
bool Storage_Dump(base::Storage* storage, void* dictionary);

// Operation chains; each returns true at once and reports through the
// callback on the storage's event queue.
bool Storage_Get(base::Storage* storage, void* request, const base::StorageCache* cache, void* user,
                 base::StorageCallback callback);
bool Storage_Put(base::Storage* storage, void* request, void* user, base::StorageCallback callback);
bool Storage_Erase(base::Storage* storage, void* metafile, int32_t index, void* user, base::StorageCallback callback);
bool Storage_FileErase(base::Storage* storage, const base::FileListMember* file, void* user,
                       base::StorageCallback callback);
bool Storage_FileComplete(base::Storage* storage, const base::FileListMember* file, void* user,
                          base::StorageCallback callback);
