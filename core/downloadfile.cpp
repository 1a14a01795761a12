/*
 * Turns a stream of pushed bytes into positioned asynchronous writes. The first Push opens the
 * file, so the name, the headers and the resume flags must be settled before it; later pushes only
 * fill the block and send it off. Flush hands over a partial block, and Join waits for the writes
 * and closes the file. The driving thread owns the block and the offsets, while completions share
 * just the atomic counters and the observer with it.
 */
#include "core/downloadfile.h"

#include <algorithm>

#include "core/asyncfile.h"
#include "core/fileops.h"
#include "core/platform_thread.h"
#include "core/time.h"
#include "core/webget.h"
#include "core/webheader.h"

namespace core {

namespace webget {

// Both separators count on every platform: "a\..\b.txt" gives "b.txt", while "dir/" leaves an
// empty name and is refused.
std::optional<std::string> SafeFileName(std::string_view name) {
  if (const size_t slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  for (const char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  return std::string(name);
}

}  // namespace webget

namespace {

bool EndsWithSeparator(std::string_view name) { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }

}  // namespace

WebRequestAsyncFile::WebRequestAsyncFile(Observer& observer) : observer_(observer) {}

// Join returns early when the file is not open, for instance after a failed open, so a handle left
// over is released here.
WebRequestAsyncFile::~WebRequestAsyncFile() {
  Join();
  if (file_) AsyncFile_Release(&file_);
}

void WebRequestAsyncFile::SetFileName(std::string_view name) {
  file_name_ = std::string(name);
  // The start position of an open file is still in use, so a rename leaves it alone.
  if (!file_ || !AsyncFile_IsOpen(file_)) start_position_ = -1;
}

void WebRequestAsyncFile::InspectHeaders(std::string_view responseHeaders) {
  if (file_name_.empty() || EndsWithSeparator(file_name_)) {
    if (const auto disposition = webget::HeaderGetValue(responseHeaders, "Content-Disposition")) {
      if (const auto name = webget::HeaderParamGet(*disposition, "filename", ';')) {
        // The name is appended to the folder, so it no longer ends in a separator and a second
        // call keeps it. With no name at all, the result is relative to the current directory.
        if (const std::optional<std::string> safe = webget::SafeFileName(*name))
          file_name_ += *safe;
        else
          log_.LogWarning("Unusable file name in Content-Disposition [{}]", std::string(*name));
      }
    }
  }
  // A date that cannot be parsed becomes 0, which Join takes as no timestamp to set.
  if (const auto modified = webget::HeaderGetValue(responseHeaders, "Last-Modified"))
    last_modified_ = Time_ParseStringEncoded(std::string(*modified).c_str()).value_or(0);
}

bool WebRequestAsyncFile::Open() {
  namespace mode = core::async_file_mode;
  if (!file_) file_ = AsyncFile_Create();
  if (AsyncFile_IsOpen(file_)) return true;
  AsyncFile_GetMeterRW(file_)->SetParent(meter_);
  meter_.ResetCounters();
  bytes_written_ = 0;
  start_position_ = 0;
  int openMode = mode::kWrite | mode::kNoCache | mode::kNoFollow;
  // Resuming needs both the owner's permission and a server that supports ranges. An existing file
  // of 5000 bytes then gives start position 5000, and the first block is written there; an empty
  // or absent file starts at 0.
  if (allow_resume_ && range_supported_) {
    const int64_t size = Path_GetFileSize(file_name_.c_str());
    if (size > 0) {
      start_position_ = size;
      log_.LogDebug("Existing file being resumed [{}][{}]", file_name_, size);
      openMode = mode::kRead | mode::kWrite | mode::kExisting | mode::kNoCache | mode::kNoFollow;
    }
  }
  if (start_position_ == 0) log_.LogDebug("New file being created [{}][{}]", file_name_, start_position_);
  write_offset_ = start_position_;
  log_.LogInfo("Start file [{}] [S:{}k] [E:{}k] [P:{}k]", file_name_, start_position_ / 1024, start_position_ / 1024,
               start_position_ / 1024);
  if (!AsyncFile_Open(file_, file_name_.c_str(), openMode)) {
    log_.LogError("Unable to open file [{}]", file_name_);
    // Back to -1, so GetStartPosition reports nothing for a file that never opened.
    start_position_ = -1;
    observer_.OnFileError(web_error::kOS, AsyncFile_GetLastError(file_));
    return false;
  }
  return true;
}

void WebRequestAsyncFile::WriteBlock() {
  if (block_.empty()) return;
  // Counted before the call, because the completion may run on another thread before
  // AsyncFile_Write returns; a refused write takes the count back.
  ++blocks_queued_;
  if (!AsyncFile_Write(file_, write_offset_, block_.data(), static_cast<int>(block_.size()), this, WriteDone))
    --blocks_queued_;
  write_offset_ += static_cast<int64_t>(block_.size());
  block_.clear();
}

bool WebRequestAsyncFile::Push(std::span<const uint8_t> data) {
  if (!Open()) return false;
  if (block_.capacity() < kBlockSize) block_.reserve(kBlockSize);
  // Whole blocks go out as soon as they are full, however large the push.
  while (!data.empty()) {
    // With 100000 bytes gathered, a push of 200000 first takes 31072 to fill a block, then a whole
    // block of 131072, and leaves 37856 gathered.
    const size_t room = kBlockSize - block_.size();
    const size_t take = std::min(room, data.size());
    block_.insert(block_.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(take));
    data = data.subspan(take);
    if (block_.size() == kBlockSize) WriteBlock();
  }
  return true;
}

void WebRequestAsyncFile::Flush() {
  if (file_ && AsyncFile_IsOpen(file_)) WriteBlock();
}

void WebRequestAsyncFile::Join() {
  if (!file_ || !AsyncFile_IsOpen(file_)) return;
  // The order matters: the last partial block goes out, all writes finish, and only then is the
  // time set, since a later write would change it again.
  WriteBlock();
  while (AsyncFile_HasPendingWrites(file_)) Platform_Yield();
  if (!skip_timestamp_ && last_modified_ > 0 && !AsyncFile_SetModifiedTime(file_, last_modified_))
    observer_.OnFileError(web_error::kOS, AsyncFile_GetLastError(file_));
  AsyncFile_Close(file_);
  AsyncFile_Release(&file_);
}

bool WebRequestAsyncFile::WriteDone(AsyncFileStruct*, void* user, int64_t, uint8_t*, int bytes, int error) {
  auto* self = static_cast<WebRequestAsyncFile*>(user);
  if (error != 0)
    self->observer_.OnFileError(web_error::kOS, error);
  else
    self->bytes_written_.fetch_add(bytes);
  // A failed block counts as done too, otherwise the pending count would never return to zero.
  ++self->blocks_done_;
  self->observer_.OnFileWritten();
  return true;
}

bool WebRequestAsyncFile::IsPendingWrite() const { return file_ && AsyncFile_HasPendingWrites(file_); }

int WebRequestAsyncFile::GetPendingWrites() const {
  // The two counters are not read as one step, so the difference can briefly be negative and is
  // held at 0.
  return file_ ? std::max(blocks_queued_.load() - blocks_done_.load(), 0) : 0;
}

std::optional<int64_t> WebRequestAsyncFile::GetStartPosition() const {
  if (start_position_ < 0) return std::nullopt;
  return start_position_;
}

}  // namespace core
