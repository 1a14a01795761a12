#pragma once
// In-process content requests. Every web request of the process is made as
// a skin::SkinRequest (the creator is replaced during static
// initialisation). A request addressed to the skin's content URL is not
// sent to the network: it is queued in skin::SkinRequestPool, which answers
// it on the main thread through the skin content handler and feeds its body
// from the skin package in chunks, so that its observers see the same
// header, body and done events as for a network transfer.
//
// The pool serves at most ten requests and one chunk of each per pass of
// the main event queue, so content delivery never holds the main thread for
// long. Queuing a content request, dequeuing it and the pump run on the
// main thread only; anything else ends the process.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/webrequest.h"
#include "skin/skincontent.h"

namespace skin {

class SkinRequestPool;

class SkinRequest : public core::WebRequest, public SkinHandler {
 public:
  SkinRequest(const char* name, Observer* observer, core::Printable* parent);
  ~SkinRequest() override;

  // A request to the content URL's host (and port) goes to the pool;
  // anything else, and everything while there is no content URL, to the
  // network.
  bool Enqueue() override;
  void Dequeue() override;

  std::string GetRequestHeader(const char* name) override;
  bool SetResponse(const char* path, int code, int64_t offset, int64_t length) override;
  void SetResponseHeader(const char* name, const std::string& value) override;
  void MoveDataStore(std::vector<uint8_t>&& bytes) override;

  // Makes the process creator one of skin requests; true.
  static bool InitCreator();
  static const bool kInit;

 private:
  friend class SkinRequestPool;
  // The answer is complete (an error status, a "HEAD", a data store); the
  // pool finishes the request on its pass.
  bool answered_ = false;
  bool in_pool_ = false;
};

class SkinRequestPool {
 public:
  static constexpr int kRequestsPerPass = 10;
  static constexpr int kChunkSize = 15360;

  static SkinRequestPool& Get();
  ~SkinRequestPool();

  // Main thread only. Appends the request and posts the pump.
  void Add(SkinRequest* request);
  // Main thread only. Empties the request's item (closing its file); the
  // list is compacted on the next pass. False when it is not queued.
  bool Delete(SkinRequest* request);
  // Removes the emptied items, keeping the order of the others.
  void Clear();
  // One pass; true while items remain.
  bool Process();

  // The number of items, emptied ones included (for tests).
  size_t GetItemCount() const { return items_.size(); }

 private:
  struct Item {
    SkinRequest* request = nullptr;
    void* file = nullptr;
  };

  SkinRequestPool() = default;
  static bool PumpEvent(void* pool);
  void Post();
  void Finish(size_t index);

  std::vector<Item> items_;
  bool dirty_ = false;
  bool posted_ = false;
};

}  // namespace skin
