/*
 * Opens files and runs their reads and writes on one shared dispatch queue, reporting each result
 * through a callback. AsyncFile_Read and AsyncFile_Write build an Operation, Issue queues it,
 * RunOperation does the transfer, and Complete stores the error, calls back and frees the record.
 * A queued operation holds a reference to its file and its own copy of the descriptor number, so
 * it runs on while a close waits for it. AsyncFile_Init must come before an open for transfers to
 * work. The other calls on a file run on the caller's thread, and several assert that no transfer
 * is pending.
 */
#include "core/asyncfile.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "core/class.h"
#include "core/debug.h"
#include "core/linux/dispatch.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/meter.h"
#include "core/path.h"
#include "core/platform_thread.h"
#include "core/time.h"

namespace {

namespace mode_bits = core::async_file_mode;
constexpr uint32_t kAsyncFileClassId = 0x36bbe9ba;
// Added to errno so that system errors have a range of their own: ENOENT, which is 2, is stored as
// 100002.
constexpr int kLastErrorBase = 100000;
// The operation kinds double as indexes into pending; they are not the open mode bits of the same
// names in mode_bits.
constexpr int kRead = 0;
constexpr int kWrite = 1;

// channels counts the open files that may queue work. The queue may be deleted only once it is
// zero, which AsyncFile_Remove waits for.
struct Engine {
  std::atomic<int32_t> channels{0};
  std::atomic<core::dispatch::Queue*> queue{nullptr};
  bool initialized = false;
};
Engine g_async_file;

}  // namespace

struct AsyncFileStruct {
  ClassStruct header;
  std::atomic<int32_t> handle{-1};
  core::MeterRW meter;
  std::recursive_mutex mutex;
  // Operations per kind, raised before Issue and lowered in Complete after the callback has
  // returned, so a running callback still sees its own operation counted.
  std::atomic<int32_t> pending[2] = {0, 0};
  // The furthest end of the writes requested so far, raised when a write is issued and not when it
  // lands. known_size is the size last read from the system or set by a truncation.
  std::atomic<int64_t> size_{0};
  std::atomic<int64_t> known_size{0};
  std::string path;
  int32_t attempts = 20;
  int32_t mode = 0;
  std::atomic<int32_t> last_error{0};
  bool channel = false;  // guarded by mutex
  // Entered in Issue and left when the transfer is over, before the callback. Once it is empty, no
  // queued operation uses the descriptor.
  core::dispatch::Group group;
  // Operations whose completion callback has not returned yet.
  core::dispatch::Group completions;
  int64_t base_offset = 0;
  // A close waits for its operations outside the mutex; others wait for it.
  bool closing = false;
  // The _any variant is needed because the mutex is recursive; std::condition_variable accepts a
  // plain std::mutex only.
  std::condition_variable_any closed;

  bool HasPendingOperations() const;
  bool HasPendingWrites() const;
};

namespace {

// The completion this thread is running: the one operation that the
// restriction checks do not count, for this handle only.
struct InCallback {
  const AsyncFileStruct* file = nullptr;
  int kind = -1;
};
thread_local InCallback t_in_callback;

// Lets a callback use calls that need an idle file: with three writes pending, one write's
// callback gets 2 here, while other threads get 3.
int PendingExcludingCurrent(const AsyncFileStruct* file, int kind) {
  int count = file->pending[kind].load();
  if (t_in_callback.file == file && t_in_callback.kind == kind) --count;
  return count;
}

int LastOsError() { return errno + kLastErrorBase; }

// One allocation holds the record and, for a write, a copy of the bytes right behind it, which
// data() returns. A read uses the caller's buffer directly and has nothing behind the record.
struct Operation {
  AsyncFileStruct* file;
  int64_t offset;
  int32_t size;
  int32_t done;
  uint8_t* buffer;  // the caller's pointer, handed back to the callback
  uint8_t kind;
  int fd;
  void* user;
  AsyncFileCallback callback;
  uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
};

Operation* NewOperation(size_t extra) {
  // Only the record is cleared: the data behind it is overwritten at once.
  void* block = Memory_AllocInt(sizeof(Operation) + extra, 0, __FILE__, __LINE__, nullptr);
  return new (block) Operation{};
}

// Ends an operation, queued or refused, and frees it; the caller must not touch op afterwards. A
// null callback is allowed, and the error is then found in last_error alone.
void Complete(AsyncFileStruct* file, Operation* op, int error) {
  file->last_error.store(error);
  if (op->callback) {
    // Saved and restored because completions nest: a callback that issues an operation on a file
    // without a channel gets that one completed inside its own call.
    const InCallback saved = t_in_callback;
    t_in_callback = {file, op->kind};
    op->callback(file, op->user, op->offset, op->buffer, op->done, error);
    t_in_callback = saved;
  }
  // Lowered after the callback, so a thread that sees zero pending operations knows that the
  // callbacks have returned as well.
  file->pending[op->kind].fetch_sub(1);
  Memory_FreeInt(op, __FILE__, __LINE__);
}

void ReportProgress(void* context, size_t bytes) {
  auto* op = static_cast<Operation*>(context);
  if (op->kind == kRead)
    op->file->meter.ReportRead(static_cast<int>(bytes));
  else
    op->file->meter.ReportWrite(static_cast<int>(bytes));
}

// In seconds; zero or less turns the delay off. It applies to the writes of every file and is read
// when a write runs, so it also affects writes already queued.
std::atomic<double> g_write_delay{0};
std::mutex g_slow_disk_mutex;

void RunOperation(void* context) {
  auto* op = static_cast<Operation*>(context);
  AsyncFileStruct* file = op->file;
  int error = 0;
  size_t done = 0;
  if (const double delay = g_write_delay.load(); delay > 0 && op->kind == kWrite) {
    // The sleep happens with the mutex held, so delayed writes queue up behind each other: three
    // writes with a delay of 0.5 take at least 1.5 seconds, even on parallel workers. The transfer
    // itself runs after the lock is released.
    std::lock_guard slow(g_slow_disk_mutex);
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
  }
  // A negative size is let through by the issuing calls and turned into an error here, so the
  // caller learns of it through the callback.
  if (op->size < 0) {
    error = EINVAL;
  } else if (op->kind == kRead) {
    error = core::dispatch::ReadAt(op->fd, op->buffer, static_cast<size_t>(op->size), op->offset, &done,
                                   ReportProgress, op);
  } else {
    error = core::dispatch::WriteAt(op->fd, op->data(), static_cast<size_t>(op->size), op->offset, &done,
                                    ReportProgress, op);
  }
  op->done = static_cast<int32_t>(done);
  if (done > 0 && (file->mode & mode_bits::kNoCache))
    posix_fadvise(op->fd, op->offset, static_cast<off_t>(done), POSIX_FADV_DONTNEED);
  // Left before the callback, so that the callback may close its own file.
  file->group.Leave();
  // This frees op, hence the local copy of the file pointer. The reference taken in Issue keeps
  // the file alive even if the callback releases the caller's own.
  Complete(file, op, error);
  file->completions.Leave();
  // Comes after leaving completions: this may be the last reference, and deleting the file closes
  // it, which waits for completions to empty. In the other order the thread would wait for itself.
  AsyncFile_Release(&file);
}

// Takes over op, whose pending count the caller has already raised. The result is true even for a
// refused operation; the failure arrives through the callback and last_error.
bool Issue(AsyncFileStruct* file, Operation* op) {
  std::unique_lock lock(file->mutex);
  core::Assert(file->handle.load() != -1 || file->closing, "self->handle != -1",
               "Attempted to use an invalid handle");
  core::dispatch::Queue* queue = g_async_file.queue.load();
  if (!file->channel || !queue) {
    // The refused operation's callback runs here on the caller's thread, without the mutex, so a
    // slow callback does not hold up other users of the file.
    lock.unlock();
    op->done = 0;
    Complete(file, op, EBADF);
    return true;
  }
  // The descriptor is copied and both groups are entered under the mutex that AsyncFile_Close
  // takes to clear channel. An operation is therefore either counted before the close starts
  // waiting or refused above; none can slip in between and use a closed descriptor.
  op->fd = file->handle.load();
  AsyncFile_AddRef(file);
  file->group.Enter();
  file->completions.Enter();
  queue->Async(RunOperation, op);
  return true;
}

// Last step of an open: from here on Issue accepts operations. Without a queue the file stays open
// but has no channel, so its reads and writes complete with EBADF.
void ChannelCreate(AsyncFileStruct* file) {
  core::Assert(!file->channel, "!self->channel", "File channel already created");
  std::lock_guard lock(file->mutex);
  int64_t position = 0;
  AsyncFile_Tell(file, &position);
  file->base_offset = position;
  if (!g_async_file.queue.load()) return;
  file->channel = true;
  g_async_file.channels.fetch_add(1);
}

// Run for the last reference. Queued operations hold references, so none is left by now and the
// waits inside the close end at once.
bool DeleteAsyncFile(void** handleVariable) {
  auto* file = static_cast<AsyncFileStruct*>(*handleVariable);
  AsyncFile_Close(file);
  core::DeleteHandle(file);
  return true;
}

AsyncFileStruct* Check(AsyncFileStruct* file) {
  core::CheckHandle(file, kAsyncFileClassId);
  return file;
}

// Write alone creates and empties the file. Read with write keeps the contents and creates the
// file unless kExisting is set; emptying is then left to kTruncate in Adopt. A mode with neither
// bit aborts.
int BuildFlags(int mode) {
  const bool read = mode & mode_bits::kRead;
  const bool write = mode & mode_bits::kWrite;
  if (read && write) return (mode & mode_bits::kExisting) ? O_RDWR : (O_RDWR | O_CREAT);
  if (write) return O_WRONLY | O_CREAT | O_TRUNC;
  if (read) return O_RDONLY;
  Debug_AbortInt(__FILE__, __LINE__, "Unknown mode [%d]", mode);
}

bool IsMissing(int error) {
  return error == ENOENT + kLastErrorBase || error == ENOTDIR + kLastErrorBase;
}

}  // namespace

namespace {
bool Adopt(AsyncFileStruct* file, int fd, bool existed, int mode, const struct stat* known = nullptr);
}  // namespace

bool AsyncFileStruct::HasPendingOperations() const {
  return PendingExcludingCurrent(this, kRead) > 0 || PendingExcludingCurrent(this, kWrite) > 0;
}

bool AsyncFileStruct::HasPendingWrites() const { return PendingExcludingCurrent(this, kWrite) > 0; }

bool AsyncFile_Init() {
  core::Assert(!g_async_file.initialized, "!g_async_file.initialized", "AsyncFile already initialized");
  g_async_file.queue.store(new core::dispatch::Queue("kethralauncher.asyncfile"));
  g_async_file.initialized = true;
  return true;
}

// Blocks, yielding in a loop, until each file with a channel has been closed; a file that stays
// open keeps it here. Does nothing when not initialized.
bool AsyncFile_Remove() {
  if (!g_async_file.initialized) return true;
  while (g_async_file.channels.load() > 0) Platform_Yield();
  delete g_async_file.queue.exchange(nullptr);
  g_async_file.initialized = false;
  return true;
}

AsyncFileStruct* AsyncFile_Create() {
  auto* file = core::NewHandle<AsyncFileStruct>();
  file->header.Init(kAsyncFileClassId, DeleteAsyncFile);
  return file;
}

AsyncFileStruct* AsyncFile_AddRef(AsyncFileStruct* file) {
  return static_cast<AsyncFileStruct*>(Class_AddRef(Check(file)));
}

int32_t AsyncFile_Release(AsyncFileStruct** file) {
  core::CheckPointer(file);
  if (*file) Check(*file);
  return Class_Release(reinterpret_cast<void**>(file));
}

// The count is of tries, not of repeats: 1 means a single try without a pause. With the default of
// 20, a file that exists but cannot be opened delays AsyncFile_Open by about two seconds.
bool AsyncFile_SetRetries(AsyncFileStruct* file, int count) {
  Check(file)->attempts = count;
  return true;
}

// Retries only while the file exists but will not open. A missing file is created at most once,
// together with its parent folders, and then only if the mode allows creation.
bool AsyncFile_Open(AsyncFileStruct* file, const char* path, int mode) {
  Check(file);
  core::CheckPointer(path);
  {
    // A close still waiting for its operations finishes first.
    std::unique_lock lock(file->mutex);
    file->closed.wait(lock, [file] { return !file->closing; });
  }
  core::Assert(file->handle.load() == -1, "self->handle == -1",
               "Previous file [%s] must be closed before opening [%s]", file->path.c_str(), path);
  file->last_error.store(0);
  const int flags = BuildFlags(mode) | ((mode & mode_bits::kNoFollow) ? O_NOFOLLOW : 0);
  file->mode = mode;
  std::string resolved = Path_Resolve(path);
  Path_FixSlash(resolved, false);
  file->path = resolved;

  int fd = -1;
  bool existed = false;
  int error = 0;
  int directory_error = 0;
  for (int attempt = 0; attempt < file->attempts; ++attempt) {
    struct stat info;
    // Tells an existing file from a missing one before opening, because Adopt seeks or truncates
    // only a file that was there already.
    if (stat(resolved.c_str(), &info) == 0) {
      fd = open(resolved.c_str(), flags | O_CLOEXEC, 0666);
      if (fd >= 0) {
        existed = true;
        break;
      }
      error = LastOsError();
      // A refused link stays refused: no point in waiting for it.
      if (error == ELOOP + kLastErrorBase) break;
      if (file->attempts >= 2) Platform_SleepMS(100);
      continue;
    }
    error = LastOsError();
    // Nothing may be created in this mode, so the error from stat is the final answer and waiting
    // would not help.
    if (!(mode & mode_bits::kWrite) || (flags & O_CREAT) == 0) break;
    if (attempt == 0) {
      const std::string_view parent = Path_RemoveFilename(std::string_view(resolved));
      if (!parent.empty() && !Path_CreateDirectory(parent, false, &directory_error)) break;
      // Cleared so that a failure of the open below is reported with its own error; a directory
      // error takes precedence further down.
      directory_error = 0;
    }
    fd = open(resolved.c_str(), flags | O_CLOEXEC, 0666);
    if (fd < 0) error = LastOsError();
    break;
  }

  if (fd < 0) {
    const int failure = directory_error ? directory_error : error;
    file->last_error.store(failure);
    // The caller expects that the file may be absent: nothing is logged, but last_error is still
    // set.
    if ((mode & mode_bits::kQuietMissing) && IsMissing(failure)) return false;
    Log_PrintInt(core::log_level::kDebug, __FILE__, __LINE__, 0, "Unable to open file [%s][%.8X](%d : %.8X)",
                 resolved.c_str(), static_cast<unsigned>(flags), failure, static_cast<unsigned>(failure));
    return false;
  }

  return Adopt(file, fd, existed, mode);
}

// Opens relative to a directory descriptor, with one try and without creating parent folders.
// displayPath is more than a label: later calls such as AsyncFile_GetFilesizeBytes and
// AsyncFile_Rename use it to reach the file by name.
bool AsyncFile_OpenAt(AsyncFileStruct* file, int directory, const char* relative, const char* displayPath, int mode) {
  Check(file);
  core::CheckPointer(relative);
  core::CheckPointer(displayPath);
  {
    std::unique_lock lock(file->mutex);
    file->closed.wait(lock, [file] { return !file->closing; });
  }
  core::Assert(file->handle.load() == -1, "self->handle == -1",
               "Previous file [%s] must be closed before opening [%s]", file->path.c_str(), displayPath);
  file->last_error.store(0);
  const int flags = BuildFlags(mode) | ((mode & mode_bits::kNoFollow) ? O_NOFOLLOW : 0);
  file->mode = mode;
  file->path = displayPath;
  struct open_how how {};
  // The kernel refuses a path that leaves the directory, whether through "..", an absolute path or
  // a symbolic link, and also refuses magic links such as those under /proc.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // Whether the file was there decides the truncate and append options.
  // Without waiting: a FIFO would hold the open until a writer came.
  how.flags = static_cast<uint64_t>((flags & ~(O_CREAT | O_TRUNC)) | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  int fd = static_cast<int>(::syscall(SYS_openat2, directory, relative, &how, sizeof(how)));
  bool existed = fd >= 0;
  if (fd < 0 && errno == ENOENT && (flags & O_CREAT)) {
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    // Set for the creating try only, since openat2 rejects a nonzero mode when O_CREAT is absent.
    how.mode = 0666;
    fd = static_cast<int>(::syscall(SYS_openat2, directory, relative, &how, sizeof(how)));
  }
  // Only a regular file is used; a FIFO, device, socket or folder is refused.
  struct stat info;
  if (fd >= 0) {
    int refused = 0;
    if (::fstat(fd, &info) != 0)
      refused = errno;
    else if (S_ISDIR(info.st_mode))
      refused = EISDIR;
    else if (!S_ISREG(info.st_mode))
      refused = ENXIO;
    else if (::fcntl(fd, F_SETFL, flags & (O_APPEND | O_DIRECT | O_NOATIME)) != 0)  // O_NONBLOCK off again
      refused = errno;
    if (refused != 0) {
      ::close(fd);
      fd = -1;
      // Closing may overwrite errno, and LastOsError reads it just below.
      errno = refused;
    }
  }
  if (fd < 0) {
    const int failure = LastOsError();
    file->last_error.store(failure);
    if ((mode & mode_bits::kQuietMissing) && IsMissing(failure)) return false;
    Log_PrintInt(core::log_level::kDebug, __FILE__, __LINE__, 0, "Unable to open file [%s][%.8X](%d : %.8X)",
                 displayPath, static_cast<unsigned>(flags), failure, static_cast<unsigned>(failure));
    return false;
  }
  // Truncation was held back from the first open, so that contents are dropped only after the
  // checks above have accepted the file.
  if (existed && (flags & O_TRUNC) && ftruncate(fd, 0) != 0) file->last_error.store(LastOsError());
  // After a truncation the status in info is stale: a file of 4096 bytes would still be listed
  // with 4096. Passing null makes Adopt ask again.
  return Adopt(file, fd, existed, mode, existed && (flags & O_TRUNC) ? nullptr : &info);
}

// The descriptor stays owned by the file and must not be closed by the caller; -1 when the file is
// not open.
int AsyncFile_GetDescriptor(AsyncFileStruct* file) { return Check(file)->handle.load(); }

namespace {

// known: the descriptor's status when the caller has it already.
bool Adopt(AsyncFileStruct* file, int fd, bool existed, int mode, const struct stat* known) {
  // Stored first, because the truncation and the position query below reach the file through its
  // handle.
  file->handle.store(fd);
  if (mode & mode_bits::kNoCache) {
    // Advisory: dropped again after each transfer.
    if (const int advice = posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); advice != 0)
      file->last_error.store(advice + kLastErrorBase);
  }
  struct stat info;
  if (known)
    file->known_size.store(known->st_size);
  else if (fstat(fd, &info) == 0)
    file->known_size.store(info.st_size);
  if (existed) {
    // Moves only the descriptor's own position, which AsyncFile_Tell reports. Reads and writes
    // carry an explicit offset.
    if (mode & mode_bits::kExisting) lseek(fd, 0, SEEK_END);
    if (mode & mode_bits::kTruncate) AsyncFile_TruncateAt(file, 0);
  }
  ChannelCreate(file);
  return true;
}

}  // namespace

// The buffer is filled in place on a queue thread, so it must stay valid until the callback has
// run or a close has returned.
bool AsyncFile_Read(AsyncFileStruct* file, int64_t offset, uint8_t* buffer, int size, void* user,
                    AsyncFileCallback callback) {
  Check(file);
  core::CheckPointer(buffer);
  Operation* op = NewOperation(0);
  *op = {file, offset, size, 0, buffer, kRead, -1, user, callback};
  file->pending[kRead].fetch_add(1);
  return Issue(file, op);
}

// The bytes are copied before this returns, so the caller may reuse or free its data at once. The
// callback still receives the original pointer, as an identifier.
bool AsyncFile_Write(AsyncFileStruct* file, int64_t offset, const uint8_t* data, int size, void* user,
                     AsyncFileCallback callback) {
  Check(file);
  core::CheckPointer(data);
  const size_t bytes = size > 0 ? static_cast<size_t>(size) : 0;
  Operation* op = NewOperation(bytes);
  *op = {file, offset, size, 0, const_cast<uint8_t*>(data), kWrite, -1, user, callback};
  if (bytes) std::memcpy(op->data(), data, bytes);
  file->pending[kWrite].fetch_add(1);
  const int64_t end = offset + static_cast<int64_t>(bytes);
  int64_t seen = file->size_.load();
  // Raises size_ without a lock and without lowering it: after a write ending at 300, one ending
  // at 200 leaves it at 300. A failed exchange reloads seen, and the comparison is made again.
  while (end > seen && !file->size_.compare_exchange_weak(seen, end)) {
  }
  return Issue(file, op);
}

// Works in three steps: claim the close under the mutex, wait without it, then finish under it.
// Waiting with the mutex held would deadlock with callbacks that issue further operations, as
// Issue needs it.
bool AsyncFile_Close(AsyncFileStruct* file) {
  Check(file);
  int fd;
  bool had_channel;
  {
    std::unique_lock lock(file->mutex);
    // A second close waits for the first, and never closes the number again.
    // From inside one of this file's callbacks it must not wait: the close
    // in progress is waiting for that very callback.
    const bool in_callback = t_in_callback.file == file;
    file->closed.wait(lock, [file, in_callback] { return !file->closing || in_callback; });
    // With a close in progress, only a callback of this file gets here; true then means that the
    // close is under way, not that it has finished.
    if (file->closing) return true;
    fd = file->handle.load();
    if (fd == -1) return true;
    had_channel = file->channel;
    file->channel = false;
    file->closing = true;
    // The file counts as closed from now on, while operations already queued go on with the number
    // in their record.
    file->handle.store(-1);
  }
  if (had_channel) {
    // The descriptor must outlive the transfers: once closed, the system may give its number to
    // another file, and a late write would land there.
    file->group.Wait();
    // Callers may free what their callbacks use once close returns; a
    // callback that closes its own file waits only for the others.
    file->completions.WaitAtMost(t_in_callback.file == file ? 1 : 0);
  }
  close(fd);
  // Comes after the waits, since a count of zero lets AsyncFile_Remove delete the queue.
  if (had_channel) g_async_file.channels.fetch_sub(1);
  std::lock_guard lock(file->mutex);
  file->closing = false;
  file->closed.notify_all();
  return true;
}

bool AsyncFile_IsOpen(AsyncFileStruct* file) { return Check(file)->handle.load() != -1; }

const char* AsyncFile_GetPath(AsyncFileStruct* file) { return Check(file)->path.c_str(); }

int AsyncFile_GetOpenFlags(AsyncFileStruct* file) { return Check(file)->mode; }

int AsyncFile_GetLastError(AsyncFileStruct* file) { return Check(file)->last_error.load(); }

core::MeterRW* AsyncFile_GetMeterRW(AsyncFileStruct* file) { return &Check(file)->meter; }

// Unlike the member of the same name, this also counts the write whose callback is asking, so it
// is true inside a write's callback.
bool AsyncFile_HasPendingWrites(AsyncFileStruct* file) { return Check(file)->pending[kWrite].load() > 0; }

int AsyncFile_GetPendingWrites(AsyncFileStruct* file) { return Check(file)->pending[kWrite].load(); }

namespace {
constexpr const char* kBusy = "Not allowed while asynchronous read/write operations are active.";
}

bool AsyncFile_Seek(AsyncFileStruct* file, int64_t offset, int whence) {
  Check(file);
  core::Assert(!file->HasPendingOperations(), "!self->HasPendingOperations()", kBusy);
  file->last_error.store(0);
  if (lseek(file->handle.load(), offset, whence) < 0) {
    file->last_error.store(LastOsError());
    return false;
  }
  return true;
}

bool AsyncFile_Tell(AsyncFileStruct* file, int64_t* position) {
  Check(file);
  core::CheckPointer(position);
  file->last_error.store(0);
  const off_t at = lseek(file->handle.load(), 0, SEEK_CUR);
  if (at < 0) {
    *position = 0;
    file->last_error.store(LastOsError());
    return false;
  }
  *position = at;
  return true;
}

// With other operations pending, a length at or beyond the furthest requested write is still
// allowed, as it cuts nothing off: with writes up to 1000 pending, 4096 passes and 500 asserts.
bool AsyncFile_TruncateAt(AsyncFileStruct* file, int64_t length) {
  Check(file);
  const int64_t position = length;
  core::Assert(!file->HasPendingOperations() || position >= file->size_.load(std::memory_order::relaxed),
               "!self->HasPendingOperations() || position >= self->size_.load(std::memory_order::relaxed)",
               kBusy);
  file->last_error.store(0);
  if (ftruncate(file->handle.load(), length) != 0) {
    const int error = LastOsError();
    file->last_error.store(error);
    Log_PrintInt(core::log_level::kDebug, __FILE__, __LINE__, 0, "Unable to truncate file [%s] [%d:%.8X]",
                 file->path.c_str(), error, static_cast<unsigned>(error));
    return false;
  }
  file->known_size.store(length);
  return true;
}

bool AsyncFile_GetFilesizeBytes(AsyncFileStruct* file, int64_t* size) {
  Check(file);
  core::CheckPointer(size);
  file->last_error.store(0);
  // Pending writes may not have reached the file, so the size is predicted: a known size of 1000
  // and a pending write of 200 bytes at 900 give 1100. A write inside a larger file leaves the
  // known size.
  if (file->HasPendingWrites()) {
    *size = std::max(file->size_.load(), file->known_size.load());
    return true;
  }
  struct stat info;
  if (stat(file->path.c_str(), &info) == 0) {
    file->known_size.store(info.st_size);
    *size = info.st_size;
    return true;
  }
  *size = 0;
  file->last_error.store(LastOsError());
  return false;
}

bool AsyncFile_GetModifiedTime(AsyncFileStruct* file, double* time) {
  Check(file);
  core::CheckPointer(time);
  core::Assert(!file->HasPendingWrites(), "!self->HasPendingWrites()", kBusy);
  file->last_error.store(0);
  struct stat info;
  if (stat(file->path.c_str(), &info) != 0) {
    *time = 0;
    file->last_error.store(LastOsError());
    return false;
  }
  *time = static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
  // Zero stands for no time, so a file stamped exactly at the epoch is reported as a failure.
  if (*time == 0) {
    file->last_error.store(EINVAL);
    return false;
  }
  return true;
}

bool AsyncFile_SetModifiedTime(AsyncFileStruct* file, double time) {
  Check(file);
  core::Assert(!file->HasPendingWrites(), "!self->HasPendingWrites()", kBusy);
  file->last_error.store(0);
  struct tm fields;
  if (!Time_ConvertEncodedToGMTTm(time, &fields)) {
    file->last_error.store(EINVAL);
    return false;
  }
  // The first entry leaves the access time as it is; the second sets the modification time in
  // whole seconds.
  const timespec times[2] = {{0, UTIME_OMIT},
                             {static_cast<time_t>(Time_ConvertGMTTmToEncoded(&fields)), 0}};
  if (utimensat(AT_FDCWD, file->path.c_str(), times, 0) != 0) {
    file->last_error.store(LastOsError());
    return false;
  }
  return true;
}

bool AsyncFile_GetAttributes(AsyncFileStruct* file, int* attributes) {
  Check(file);
  core::CheckPointer(attributes);
  file->last_error.store(0);
  *attributes = 0;
  struct stat info;
  // Does not follow links, so a symbolic link is described itself; otherwise bit 0x20 could not be
  // set.
  if (lstat(file->path.c_str(), &info) != 0) {
    file->last_error.store(LastOsError());
    return false;
  }
  // The bits mean: 0x01 nobody may write, 0x02 the name starts with a dot, 0x08 the owner may
  // execute, 0x10 a folder, 0x20 a symbolic link. A regular file with mode 0555 and a plain name
  // gives 0x09.
  if ((info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) *attributes |= 0x01;
  if (Path_RemoveDirectory(std::string_view(file->path)).starts_with('.')) *attributes |= 0x02;
  if (info.st_mode & S_IXUSR) *attributes |= 0x08;
  if (S_ISDIR(info.st_mode)) *attributes |= 0x10;
  if (S_ISLNK(info.st_mode)) *attributes |= 0x20;
  return true;
}

// Works on the descriptor while the file is open and on the path otherwise. Bits only take write
// permission away or add execute permission; leaving a bit out does not undo it.
bool AsyncFile_SetAttributes(AsyncFileStruct* file, int attributes) {
  Check(file);
  core::Assert(!file->HasPendingOperations(), "!self->HasPendingOperations()", kBusy);
  file->last_error.store(0);
  struct stat info;
  const int fd = file->handle.load();
  if ((fd >= 0 ? fstat(fd, &info) : stat(file->path.c_str(), &info)) != 0) {
    file->last_error.store(LastOsError());
    return false;
  }
  // Example: 0640 with attribute 0x08 has the read bits 0440, which shifted by two give 0110, so
  // the new mode is 0750. With 0x01 as well, it is 0550.
  mode_t mode = info.st_mode & 07777;
  if (attributes & 0x01) mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
  // Execute wherever read is allowed.
  if (attributes & 0x08) mode |= (mode & (S_IRUSR | S_IRGRP | S_IROTH)) >> 2;
  if (attributes & 0x02) core::LogDebug("Hidden is the leading dot of the name [%s]", file->path.c_str());
  if (mode == (info.st_mode & 07777)) return true;
  if ((fd >= 0 ? fchmod(fd, mode) : chmod(file->path.c_str(), mode)) != 0) {
    file->last_error.store(LastOsError());
    return false;
  }
  return true;
}

bool AsyncFile_Rename(AsyncFileStruct* file, const char* newPath) {
  Check(file);
  core::CheckPointer(newPath);
  core::Assert(!file->HasPendingOperations(), "!self->HasPendingOperations()", kBusy);
  file->last_error.store(0);
  std::string destination = Path_Resolve(newPath);
  Path_FixSlash(destination, false);
  const int fd = file->handle.load();
  // Contents go to disk before the name changes, so a crash does not leave the new name on a file
  // with missing data. An existing destination is replaced.
  if (fd >= 0) fsync(fd);
  if (rename(file->path.c_str(), destination.c_str()) != 0) {
    file->last_error.store(LastOsError());
    return false;
  }
  // The new name is on disk only once its directory is.
  std::string directory(Path_RemoveFilename(std::string_view(destination)));
  if (directory.empty()) directory = ".";
  // Failing to open or sync the directory is not an error here, as the rename has already taken
  // effect.
  if (const int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    fsync(dir);
    close(dir);
  }
  file->path = newPath;
  return true;
}

namespace core::internal {

void AsyncFile_SetWriteDelay(double seconds) { g_write_delay.store(seconds); }

}  // namespace core::internal
