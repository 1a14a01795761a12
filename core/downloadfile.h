#pragma once
// The writer behind a web request's output file: body bytes are gathered in
// 128 KiB blocks and each full block goes to the asynchronous file engine at
// its file position, so the driving thread never waits for the disk. It
// resumes an existing partial file when the server supports byte ranges,
// takes the file name from Content-Disposition when the owner gave a folder,
// and stamps the file with Last-Modified once every write is done.
//
// Names from the server are reduced to a plain base name, and the file is
// never opened through a symbolic link. Write completions run on the file
// engine's threads and touch only the byte count and the observer's error.

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "core/meter.h"

struct AsyncFileStruct;

namespace core {

class WebRequestAsyncFile {
 public:
  static constexpr size_t kBlockSize = 131072;

  class Observer {
   public:
    // Disk failures: 964 with the file engine's error; any thread.
    virtual void OnFileError(int code, int extendedCode) = 0;
    // A block reached the disk; any thread.
    virtual void OnFileWritten() {}

   protected:
    ~Observer() = default;
  };

  explicit WebRequestAsyncFile(Observer& observer);
  ~WebRequestAsyncFile();
  WebRequestAsyncFile(const WebRequestAsyncFile&) = delete;
  WebRequestAsyncFile& operator=(const WebRequestAsyncFile&) = delete;

  void SetFileName(std::string_view name);
  const std::string& GetFileName() const { return file_name_; }
  // Content-Disposition's file name (for a folder name) and Last-Modified.
  void InspectHeaders(std::string_view responseHeaders);
  // False when the file cannot be opened; an empty span only opens it.
  bool Push(std::span<const uint8_t> data);
  // Hands the partial block to the file engine without waiting.
  void Flush();
  // Finishes every write, sets the modified time and closes the file.
  void Join();

  bool IsPendingWrite() const;
  int GetPendingWrites() const;
  std::optional<int64_t> GetStartPosition() const;
  int64_t GetBytesWritten() const { return bytes_written_.load(); }

  MeterRW& Meter() { return meter_; }
  Printable& GetLog() { return log_; }

  bool range_supported_ = false;
  bool allow_resume_ = false;
  bool skip_timestamp_ = false;

 private:
  bool Open();
  void WriteBlock();
  static bool WriteDone(AsyncFileStruct* file, void* user, int64_t offset, uint8_t* buffer, int bytes, int error);

  Printable log_{"WebRequestAsyncFile"};
  Observer& observer_;
  std::string file_name_;
  std::vector<uint8_t> block_;
  AsyncFileStruct* file_ = nullptr;
  MeterRW meter_;
  double last_modified_ = 0;
  int64_t write_offset_ = 0;
  int64_t start_position_ = -1;
  std::atomic<int64_t> bytes_written_{0};
  // Blocks handed to the engine and blocks it finished: counted here so that
  // a completion's own report already sees its block done.
  std::atomic<int> blocks_queued_{0};
  std::atomic<int> blocks_done_{0};
};

namespace webget {

// The last component of a name from outside (a URL or a server header),
// or nothing when it cannot name a file in a folder: empty, "." or "..",
// or holding control characters.
std::optional<std::string> SafeFileName(std::string_view name);

}  // namespace webget

}  // namespace core
