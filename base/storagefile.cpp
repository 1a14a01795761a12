// The installed tree as a storage: file segments are read and written
// through a ".vemrapartial" name until the file is finished (truncated,
// renamed, given its time and mode, or made a link), and files the new
// version lacks are erased with their empty folders. Every open, rename,
// link and erase goes through the tree's root descriptor (storagetree.h).

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/metafile.h"
#include "base/storage.h"
#include "base/storagetree.h"
#include "core/asyncfile.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/expand.h"
#include "core/json.h"
#include "core/path.h"
#include "core/str.h"

namespace base {

namespace {

constexpr uint32_t kStorageFileClassId = 0x59fc018b;
constexpr int kPlatformErrorBase = 100000;
namespace mode = core::async_file_mode;
namespace code = storage_code;

// Moves errno values into a range of their own while success stays 0: ENOENT, which is 2 on Linux,
// becomes 100002.
int PlatformError(int error) { return error == 0 ? 0 : error + kPlatformErrorBase; }

struct StorageFileStruct;

// One open file, shared by the transfers that use the same name. The table owns it and references
// counts its users. A read entry goes away with its last user, whereas a writable one stays open
// with no users until a final close, so that later pieces need not open the file again.
struct OpenEntry {
  std::string name;
  StorageFileStruct* backend = nullptr;
  std::atomic<int32_t> references{0};
  std::mutex mutex;
  // Differs from the file name while the data sits under the partial name, which is how FinishFile
  // knows that a rename is still due.
  std::string path;  // the working name relative to the root
  TreeFd parent;     // the folder the file was opened through, while open
  AsyncFileStruct* file = nullptr;
  bool writable = false;
  // Lets FinishFile leave out the truncation when a single write made the whole file, as no older,
  // longer content can be behind it.
  bool created = false;  // made by its open
  // The file's meter counts toward the storage's: set at its first
  // transfer through the file engine (a process-wide lock).
  std::once_flag metered;
  // Once set it stays set: if the final close comes while others still use the entry, the last of
  // them to close removes it.
  bool final_close = false;
};

// State of one installed tree. The table mutex guards the table and the ignore set, and is taken
// before an entry's mutex; the completed mutex guards the completed set and may be taken while an
// entry's mutex is held. Taking them in another order can deadlock.
struct StorageFileStruct {
  uint32_t class_id = kStorageFileClassId;
  ClassPrintStruct identity{};
  std::mutex completed_mutex;
  // Names finished since this object was made. Opening a file for writing takes its name out
  // again, so that the next finish does its work.
  std::unordered_set<std::string> completed;
  // Has no value until the first erase loads it. An empty set means that it was loaded and names
  // nothing.
  std::optional<std::unordered_set<std::string>> ignore;
  std::mutex table_mutex;
  size_t page_size = 4096;
  std::string partial_extension;
  std::string output_path;
  std::string ignore_path;
  std::string lock_directory;
  bool self_update = false;
  bool skip_timestamp = false;
  bool skip_attributes = false;
  int32_t extra_file_flags = 0;
  std::unordered_map<std::string, std::unique_ptr<OpenEntry>> table;
  StorageTree tree;
};

StorageFileStruct* Self(void* backend) {
  core::CheckClassId(backend, kStorageFileClassId);
  return static_cast<StorageFileStruct*>(backend);
}

void Log(StorageFileStruct* self, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Log(StorageFileStruct* self, const char* format, ...) {
  core::InitDebugIdentity(self->identity, nullptr, "StorageFile", self);
  va_list args;
  va_start(args, format);
  ClassPrint_VLog(&self->identity, 0, format, args);
  va_end(args);
}

// Compares ASCII letters without regard to case. Open uses it so that a name already carrying the
// partial extension does not get a second one.
bool EndsWithoutCase(std::string_view text, std::string_view suffix) {
  if (suffix.size() > text.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i)
    if (core::AsciiLower(text[text.size() - suffix.size() + i]) != core::AsciiLower(suffix[i])) return false;
  return true;
}

// Keeps the trailing slash, so that folder and leaf can simply be joined: "a/b/c.txt" gives
// "a/b/", and "c.txt" gives an empty string.
std::string Folder(std::string_view name) {
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(name.substr(0, slash + 1));
}

// Looks at the name itself, so a link whose target is gone still counts as present. A failed look
// for whatever reason counts as absent.
bool Exists(int dir, const std::string& leaf, struct stat* info = nullptr) {
  struct stat local;
  return ::fstatat(dir, leaf.c_str(), info ? info : &local, AT_SYMLINK_NOFOLLOW) == 0;
}

// Rounding down keeps the nanoseconds non-negative for times before 1970: -0.25 becomes -1 s and
// 750000000 ns. A fraction that rounds up to a full second is carried, so 1.9999999999 becomes 2 s
// and 0 ns, since the system calls reject 1000000000 ns.
timespec ToTimespec(double seconds) {
  timespec t{};
  double whole = std::floor(seconds);
  long long nanos = std::llround((seconds - whole) * 1e9);
  if (nanos >= 1000000000LL) {
    whole += 1;
    nanos -= 1000000000LL;
  }
  t.tv_sec = static_cast<time_t>(whole);
  t.tv_nsec = static_cast<long>(nanos);
  return t;
}

// The attribute bits Linux holds: 1 read-only (no write bit), 4 executable.
int AttributesOf(mode_t m) {
  // For example 0644 gives 0, 0444 gives 1 and 0755 gives 4. Only the owner's execute bit is
  // looked at, but a write bit of anyone makes the file not read-only.
  int attr = 0;
  if ((m & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) attr |= 1;
  if (m & S_IXUSR) attr |= 4;
  return attr;
}

// Execute permission follows read permission: 0644 with attribute 4 has read bits 0444, which
// shifted by two give 0111 and so 0755. With attribute 1, 0755 loses its write and execute bits
// and becomes 0444. Without attribute 1 just the owner gets write permission back.
mode_t ApplyAttributes(mode_t m, int attr) {
  m &= 07777;
  if (attr & 1)
    m &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
  else
    m |= S_IWUSR;
  if (attr & 4)
    m |= (m & (S_IRUSR | S_IRGRP | S_IROTH)) >> 2;
  else
    m &= ~static_cast<mode_t>(S_IXUSR | S_IXGRP | S_IXOTH);
  return m;
}

// What may sit at a file's place but is never used as it is: a link, a
// FIFO, a socket or a device, or a file of another user in a folder that is
// ours. It is removed (the folder is ours to change) before a write, and is
// not there for a read. A folder at a file's place is an error.
bool Replaceable(int parent, const struct stat& info) {
  if (S_ISDIR(info.st_mode)) return false;
  if (!S_ISREG(info.st_mode)) return true;
  if (info.st_uid == ::geteuid()) return false;
  struct stat folder;
  // If the folder cannot be examined it does not count as ours, and the file is left in place.
  return ::fstat(parent, &folder) == 0 && folder.st_uid == ::geteuid();
}

// ---- Opening and closing -----------------------------------------------------

void Close(OpenEntry* entry, bool final) {
  StorageFileStruct* self = entry->backend;
  std::unique_ptr<OpenEntry> gone;
  {
    // Both locks are held while the count drops and the entry leaves the table. Otherwise Open
    // could find the entry after the count reached zero and use it while it is being destroyed.
    std::lock_guard table(self->table_mutex);
    std::lock_guard lock(entry->mutex);
    if (final) entry->final_close = true;
    // A non-final close of a writable entry leaves it in the table with no users. For two writes
    // in a row the count goes 1, 0, 1, 0 on the same open file, and the final close from
    // FinishFile is what removes it.
    if (entry->references.fetch_sub(1) - 1 == 0 && (!entry->writable || entry->final_close)) {
      auto it = self->table.find(entry->name);
      if (it != self->table.end() && it->second.get() == entry) {
        gone = std::move(it->second);
        self->table.erase(it);
      }
    }
  }
  // The entry was moved out so that it outlives the guard on its own mutex, and so that closing
  // the file does not hold up the table.
  if (!gone) return;
  Log(self, "Close (%s)", gone->name.c_str());
  if (gone->file) {
    AsyncFile_Close(gone->file);
    AsyncFile_Release(&gone->file);
  }
}

// Write: mode 2 (plus 4 for a self update); read: 1.
OpenEntry* Open(StorageFileStruct* self, const FileListMember& file, int openMode, int* result, int* resultEx) {
  *result = *resultEx = 0;
  // An empty name gives null with a result of 0, so callers must test the pointer and not just the
  // code.
  if (file.name.empty()) return nullptr;
  const bool write = openMode & 2;
  OpenEntry* entry = nullptr;
  std::unique_lock table(self->table_mutex);
  // A writer cannot take over an entry opened for reading, so it waits until the last reader's
  // Close removes it. The table is unlocked during the sleep so that this Close can run, and the
  // name is looked up again afterwards because the iterator may be stale. A reader, in contrast,
  // shares a writer's entry at once.
  while (true) {
    auto it = self->table.find(file.name);
    if (it != self->table.end() && write && !it->second->writable) {
      table.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      table.lock();
      continue;
    }
    if (it == self->table.end()) {
      auto created = std::make_unique<OpenEntry>();
      created->name = file.name;
      created->backend = self;
      created->writable = write;
      it = self->table.emplace(file.name, std::move(created)).first;
    } else if (write) {
      it->second->writable = true;
    }
    entry = it->second.get();
    break;
  }
  // Counted while the table is still locked, so that a Close on another thread cannot drop the
  // entry first.
  entry->references.fetch_add(1);
  // The entry is locked before the table is let go. Another caller for the same file then waits
  // here and finds the file open, instead of opening it a second time, and the table is not held
  // during the disk work.
  std::unique_lock lock(entry->mutex);
  table.unlock();
  if (entry->file && AsyncFile_IsOpen(entry->file)) return entry;

  int error = 0;
  std::string leaf;
  std::shared_lock<std::shared_mutex> folders;
  // Folders made for a new file are empty until the file exists in them, so the hold is kept until
  // the open below has succeeded or failed.
  if (write) folders = self->tree.HoldFolders();
  TreeFd parent = self->tree.OpenParent(file.name, write, write, &leaf, &error);
  const auto failCode = [&](int platformCode) {
    // Close takes the table mutex and then this entry's mutex, so calling it with the entry still
    // locked would deadlock.
    lock.unlock();
    if (folders) folders.unlock();
    Close(entry, false);
    *result = code::kPlatform;
    *resultEx = platformCode;
    return nullptr;
  };
  const auto fail = [&](int errnoValue) { return failCode(PlatformError(errnoValue)); };
  if (!parent) return fail(error);
  struct stat info;
  bool complete = Exists(parent.get(), leaf, &info);
  if (complete && Replaceable(parent.get(), info)) {
    // Removed itself, never followed or opened; to a read it is not there.
    if (!write) return fail(ENOENT);
    if (::unlinkat(parent.get(), leaf.c_str(), 0) != 0) return fail(errno);
    complete = false;
  }
  // The finished name is preferred. If "a/b.txt" is there it is opened, otherwise the partial name
  // beside it is used, for reads as well as writes.
  std::string working = complete ? leaf : leaf + self->partial_extension;
  bool there = complete;
  // The partial name is ours as well.
  if (!complete && (there = Exists(parent.get(), working, &info)) && Replaceable(parent.get(), info)) {
    if (!write) return fail(ENOENT);
    if (::unlinkat(parent.get(), working.c_str(), 0) != 0) return fail(errno);
    there = false;
  }
  // A read-only file from an earlier finish would refuse to open for writing, so its owner gets
  // write permission first. A failure here is not reported, as the open that follows shows whether
  // it mattered. FinishFile applies the wanted attributes again unless they are skipped.
  if (write && there && S_ISREG(info.st_mode) && !(info.st_mode & S_IWUSR)) {
    TreeFd fd(::openat(parent.get(), working.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) ::fchmod(fd.get(), (info.st_mode & 07777) | S_IWUSR);
  }
  int asyncMode = write ? (mode::kRead | mode::kWrite | mode::kNoFollow) : (mode::kRead | mode::kShareRead);
  if (!complete) asyncMode |= mode::kQuietMissing;
  Log(self, "Open (%s) (%d)", file.name.c_str(), asyncMode);
  // After a failed open for writing the entry stays in the table with this object unopened, and
  // the next Open of that file uses it to try again.
  if (!entry->file) {
    entry->file = AsyncFile_Create();
    AsyncFile_SetRetries(entry->file, 1);
  }
  const std::string display = self->output_path + Folder(file.name) + working;
  if (!AsyncFile_OpenAt(entry->file, parent.get(), working.c_str(), display.c_str(), asyncMode))
    return failCode(AsyncFile_GetLastError(entry->file));
  if (folders) folders.unlock();
  entry->path = Folder(file.name) + working;
  entry->parent = std::move(parent);
  entry->created = write && !there;
  // An existing file is moved to its partial name before its content changes, so that an
  // interrupted update does not leave a half-written file under the finished name. The open
  // descriptor stays valid across the rename. If the rename fails, writing goes on under the
  // finished name, and FinishFile sees from the path that no rename is due.
  if (write && !self->partial_extension.empty() && !EndsWithoutCase(working, self->partial_extension)) {
    const std::string partial = working + self->partial_extension;
    const int folder = entry->parent.get();
    if (::renameat(folder, working.c_str(), folder, partial.c_str()) == 0) entry->path = Folder(file.name) + partial;
  }
  // The content may now change, so an earlier finish no longer counts. Without this FinishFile
  // would return early and leave the file under its partial name.
  if (write) {
    std::lock_guard done(self->completed_mutex);
    self->completed.erase(file.name);
  }
  return entry;
}

// ---- Finishing a file --------------------------------------------------------

// The folder of a file that is open already (its own descriptor, copied),
// else the walk from the root.
TreeFd ParentFor(StorageFileStruct* self, const std::string& name, std::string* leaf, int* error) {
  {
    std::lock_guard table(self->table_mutex);
    auto it = self->table.find(name);
    std::unique_lock<std::mutex> entry;
    if (it != self->table.end()) entry = std::unique_lock(it->second->mutex);
    if (entry && it->second->parent) {
      // A duplicate is returned because the entry may be closed, along with its own descriptor, as
      // soon as the locks are released.
      TreeFd copy(::fcntl(it->second->parent.get(), F_DUPFD_CLOEXEC, 0));
      if (copy) {
        const size_t slash = name.rfind('/');
        *leaf = slash == std::string::npos ? name : name.substr(slash + 1);
        return copy;
      }
    }
  }
  return self->tree.OpenParent(name, false, false, leaf, error);
}

struct Result {
  int code = 0;
  int code_ex = 0;
};

// The error must already be in the platform range. The entry is closed for good, since a writable
// one would otherwise remain open in the table after the failure.
Result Fail(StorageFileStruct* self, OpenEntry* entry, const char* what, const std::string& path, int error) {
  Log(self, "%s (%s) (%d)", what, path.c_str(), error);
  if (entry) Close(entry, true);
  return {code::kPlatform, error};
}

Result FinishLink(StorageFileStruct* self, const FileListMember& file) {
  std::string target = file.link;
  std::replace(target.begin(), target.end(), '\\', '/');
  int error = 0;
  std::string leaf;
  const auto folders = self->tree.HoldFolders();
  TreeFd parent = self->tree.OpenParent(file.name, true, true, &leaf, &error);
  if (!parent) return Fail(self, nullptr, "Failed to create link", file.name, PlatformError(error));
  struct stat info;
  // A link that already has the wanted target is kept. Anything else at that place, even a folder
  // with content, is removed first, because symlinkat does not replace an existing name.
  if (Exists(parent.get(), leaf, &info)) {
    if (S_ISLNK(info.st_mode)) {
      char buffer[4096];
      // readlinkat does not end the text with a zero byte, so the comparison has to use the
      // returned length.
      const ssize_t n = ::readlinkat(parent.get(), leaf.c_str(), buffer, sizeof(buffer));
      if (n >= 0 && std::string_view(buffer, static_cast<size_t>(n)) == target) return {};
      if (::unlinkat(parent.get(), leaf.c_str(), 0) != 0)
        return Fail(self, nullptr, "Failed to erase link", file.name, PlatformError(errno));
    } else if (const int failure = Tree_RemoveAll(parent.get(), leaf); failure != 0) {
      return Fail(self, nullptr, "Failed to erase", file.name, PlatformError(failure));
    }
  }
  if (::symlinkat(target.c_str(), parent.get(), leaf.c_str()) != 0)
    return Fail(self, nullptr, "Failed to create link", file.name, PlatformError(errno));
  return {};
}

// written: the file's last bytes were just written through its open
// entry, so there is work to do and nothing to look at first.
Result FinishFile(StorageFileStruct* self, const FileListMember& file, bool written = false) {
  if (file.name.empty()) return {};
  {
    // A file finished earlier needs no second look. Small files finished by their own write come
    // through here again when the file completion is requested.
    std::lock_guard done(self->completed_mutex);
    if (self->completed.count(file.name)) return {};
  }
  Result result;
  if (file.has_attr && (file.attr & 8)) {
    result = FinishLink(self, file);
  } else {
    // Keeps the read-only (1) and executable (4) bits, the two that AttributesOf can report, so
    // that the comparison below is like with like.
    const int wanted = file.attr & 5;
    const bool applyAttributes = file.has_attr && !self->skip_attributes;
    // Zero stands for leaving the modified time alone, both in the check and in the finishing.
    const double mtime = self->skip_timestamp ? 0 : file.mtime;
    int error = 0;
    std::string leaf;
    struct stat info;
    bool work = true;
    TreeFd parent = written ? TreeFd() : ParentFor(self, file.name, &leaf, &error);
    const bool complete = parent && Exists(parent.get(), leaf, &info) && S_ISREG(info.st_mode);
    const bool partial = parent && Exists(parent.get(), leaf + self->partial_extension);
    parent = TreeFd();
    if (written) {
      // Just written whole through its entry: the finishing below is due.
    } else if (!complete && !partial) {
      // Nothing is on disk under either name. A file with content is passed over with success but
      // not recorded as completed, while an empty one has no bytes to be written, so it goes on
      // and is created by the open for writing below.
      if (file.size != 0) {
        Log(self, "Skipping File complete (%s)", file.name.c_str());
        return {};
      }
    } else {
      int openCode = 0, openEx = 0;
      OpenEntry* entry = Open(self, file, 1, &openCode, &openEx);
      if (!entry) return {openCode, openEx};
      // A writable entry may have had new bytes, and a path other than the name means the partial
      // file was opened. Both need finishing; otherwise size, attributes and time are compared,
      // and a file that matches is never opened for writing.
      work = entry->writable || entry->path != file.name;
      const int fd = AsyncFile_GetDescriptor(entry->file);
      if (!work) {
        if (::fstat(fd, &info) != 0) return Fail(self, entry, "Failed to get file size", file.name, PlatformError(errno));
        if (info.st_size != file.size) work = true;
        if (!work && applyAttributes && AttributesOf(info.st_mode) != wanted) work = true;
        if (!work && mtime > 0) {
          const timespec t = ToTimespec(mtime);
          if (info.st_mtim.tv_sec != t.tv_sec || info.st_mtim.tv_nsec != t.tv_nsec) work = true;
        }
      }
      // This read reference must be given up before the open for writing, which would wait for a
      // read entry without end. If the entry was a writer's, it stays in the table and is used
      // again.
      Close(entry, !work);
    }
    if (work) {
      int openCode = 0, openEx = 0;
      // Unless an entry is already open for writing, this moves a finished file back to its
      // partial name, and the rename below then restores it.
      OpenEntry* entry = Open(self, file, 2, &openCode, &openEx);
      if (!entry) return {openCode, openEx};
      const int fd = AsyncFile_GetDescriptor(entry->file);
      const std::string path = self->output_path + file.name;
      // A file made by the write that just wrote it whole: nothing to cut.
      if (!(written && entry->created) && !AsyncFile_TruncateAt(entry->file, file.size))
        return Fail(self, entry, "Failed to truncate", path, AsyncFile_GetLastError(entry->file));
      if (entry->path != file.name) {
        // Through the folder the file was opened in.
        const int dir = entry->parent.get();
        // With the path "a/b.txt.vemrapartial" and the folder "a/", this leaves
        // "b.txt.vemrapartial", relative to the folder's descriptor.
        const std::string from = entry->path.substr(Folder(file.name).size());
        leaf = file.name.substr(Folder(file.name).size());
        if (::renameat(dir, from.c_str(), dir, leaf.c_str()) != 0)
          return Fail(self, entry, "Failed to rename file", path, PlatformError(errno));
        entry->path = file.name;
      }
      // Set after the truncation, which would itself change the modified time. The access time is
      // left as it is.
      if (mtime > 0) {
        const timespec times[2] = {{0, UTIME_OMIT}, ToTimespec(mtime)};
        if (::futimens(fd, times) != 0) return Fail(self, entry, "Failed to set modified time", path, PlatformError(errno));
      }
      if (applyAttributes) {
        // Uses the open descriptor, so taking away write permission does not get in the way. The
        // current mode is read first because ApplyAttributes changes just some of its bits.
        if (::fstat(fd, &info) != 0 || ::fchmod(fd, ApplyAttributes(info.st_mode, wanted)) != 0)
          return Fail(self, entry, "Failed to set attributes", path, PlatformError(errno));
      }
      Close(entry, true);
    }
  }
  // Recorded only on success, so that a failed finish can be tried again.
  if (result.code == 0) {
    std::lock_guard done(self->completed_mutex);
    self->completed.insert(file.name);
    Log(self, "File complete (%s)", file.name.c_str());
  }
  return result;
}

// ---- Transfers ---------------------------------------------------------------

struct Transfer {
  StorageFileStruct* self;
  Storage* storage;
  OpenEntry* entry;
  void* request;
  StorageRequestMember* member;
  StorageOperation* operation;
  // Borrowed from the request in StartTransfer and given back by Finished, before the operation is
  // completed.
  uint8_t* pointer;
  bool write;
};

// Tells whether the file, padding included, touches more than one piece. With a piece size of
// 1000, offset 900 and a span of 200 end at byte 1099, so pieces 0 and 1 differ; offset 800 with
// the same span ends at 999 and stays in piece 0. A file within one piece can be finished by its
// last write, while others must wait for the file completion.
bool SpansPieces(const FileListMember& file, int32_t pieceSize) {
  const int64_t span = file.size + file.pad;
  if (span <= 0 || pieceSize <= 0) return false;
  return file.offset / pieceSize != (file.offset + span - 1) / pieceSize;
}

// Direct: on the pool thread of the step, which goes on at once.
void Finished(Transfer* t, int bytes, int error, bool direct = false) {
  // Takes over the transfer and frees it on return, which is after the operation has been
  // completed through it.
  std::unique_ptr<Transfer> own(t);
  const auto complete = [t, direct](int32_t result, int32_t resultEx) {
    if (direct)
      t->operation->MaybeCompleteChain(result, resultEx);
    else
      t->operation->Complete(result, resultEx);
  };
  StorageRequest_ReleasePointer(t->request, &t->pointer);
  // The padding is not read from disk, but it counts as delivered content.
  if (!t->write && bytes > 0) StorageRequest_AddContentLength(t->request, bytes + t->member->pad);
  // A transfer without an error can still be short, for instance 1000 of 4096 bytes at the end of
  // a file. It is reported as an underflow, so that a partly filled buffer does not pass for a
  // full one.
  if (error == 0 && bytes < t->member->length) {
    Close(t->entry, false);
    return complete(code::kUnderflow, 0);
  }
  const int32_t pieceSize = MetaFile_GetPieceList(StorageRequest_GetMetaFileHandle(t->request)).piece_size;
  // On an error, or while more of the file may follow, the close is not final, and a file being
  // written stays open for the next transfer.
  if (error != 0 || SpansPieces(*t->member->file, pieceSize) || !t->member->last_of_file) {
    Close(t->entry, false);
    return complete(error ? code::kPlatform : 0, PlatformError(error));
  }
  // The close is not final, so the writable entry survives and FinishFile picks up the same open
  // file. Its created mark is still set and can save the truncation.
  if (t->write) {
    Close(t->entry, false);
    const Result r = FinishFile(t->self, *t->member->file, true);
    return complete(r.code, r.code_ex);
  }
  Close(t->entry, true);
  complete(0, 0);
}

bool OnTransfer(AsyncFileStruct*, void* user, int64_t, uint8_t*, int bytes, int error) {
  Finished(static_cast<Transfer*>(user), bytes, error);
  return true;
}

void StartTransfer(void* backend, void* request, StorageRequestMember* member, StorageOperation* operation, bool write) {
  StorageFileStruct* self = Self(backend);
  // There is nothing to move, so no file is opened and an absent file is no error here.
  if (member->length == 0) {
    // A run of padding alone still counts its zero bytes.
    if (!write) StorageRequest_AddContentLength(request, member->pad);
    return operation->Complete(0, 0);
  }
  Storage* storage = operation->storage;
  int result = 0, resultEx = 0;
  const int openMode = write ? (2 | (self->self_update ? 4 : 0)) : 1;
  OpenEntry* entry = Open(self, *member->file, openMode, &result, &resultEx);
  // Open gives null with code 0 for an empty name. A platform code takes its place, so that the
  // failure is not completed as a success.
  if (!entry) return operation->Complete(result ? result : code::kPlatform, resultEx);
  auto* t = new Transfer{self, storage, entry, request, member, operation, nullptr, write};
  t->pointer = StorageRequest_GetPointerAt(request, member->padded_position);
  if (!t->pointer) return Finished(t, 0, EINVAL);
  // Small transfers run right here on the calling thread and complete directly, which spares them
  // the trip through the file engine. They bypass the file's meter, so their bytes are reported to
  // the storage's meter by hand.
  if (member->length <= kDirectTransferMax) {
    int done = 0;
    const int error = Tree_TransferAt(AsyncFile_GetDescriptor(entry->file), write, t->pointer, member->length,
                                      member->file_offset, &done);
    if (write)
      Storage_GetMeterRW(storage)->ReportWrite(done);
    else
      Storage_GetMeterRW(storage)->ReportRead(done);
    return Finished(t, done, error, true);
  }
  std::call_once(entry->metered,
                 [&] { AsyncFile_GetMeterRW(entry->file)->SetParent(*Storage_GetMeterRW(storage)); });
  const bool queued = write ? AsyncFile_Write(entry->file, member->file_offset, t->pointer, member->length, t, OnTransfer)
                            : AsyncFile_Read(entry->file, member->file_offset, t->pointer, member->length, t, OnTransfer);
  // The transfer was not accepted, so it is ended here; otherwise it would leak and its operation
  // would never complete.
  if (!queued) Finished(t, 0, EIO);
}

// ---- The ignore file and erasing ---------------------------------------------

// Under the table mutex. False when the file exists but cannot be read.
bool LoadIgnore(StorageFileStruct* self, int* error) {
  if (self->ignore) return true;
  std::unordered_set<std::string> names;
  if (!self->ignore_path.empty()) {
    const int fd = ::open(self->ignore_path.c_str(), O_RDONLY | O_CLOEXEC);
    // No ignore file is the same as an empty one. On other errors the set stays unloaded, so this
    // erase fails and the next one tries again.
    if (fd < 0 && errno != ENOENT) {
      *error = PlatformError(errno);
      return false;
    }
    if (fd >= 0) {
      std::string text;
      char chunk[4096];
      ssize_t n;
      while ((n = ::read(fd, chunk, sizeof(chunk))) > 0) text.append(chunk, static_cast<size_t>(n));
      ::close(fd);
      void* dictionary = Dictionary_Create();
      core::JSON reader(dictionary);
      // A file that does not parse is logged and treated as naming nothing, so it holds no file
      // back from being erased.
      if (!reader.Load(std::string_view(text))) {
        Log(self, "Unable to parse ignore file (%s) (%d)", self->ignore_path.c_str(), reader.error);
      } else {
        void* container = Dictionary_SkipRootContainer(dictionary);
        void* item = nullptr;
        for (bool more = Dictionary_ItemGetFirst(container, &item); more && item;
             more = Dictionary_ItemGetNext(container, item, &item)) {
          if (const auto& text = Dictionary_ItemGetString(container, item);
              text && Dictionary_ItemGetType(container, item) == core::dictionary_kind::kString)
            names.insert(*text);
        }
      }
      Dictionary_Release(&dictionary);
    }
  }
  self->ignore = std::move(names);
  return true;
}

void ReportCollapse(void* context, const std::string& path) {
  Log(static_cast<StorageFileStruct*>(context), "Collapse directory (%s)", path.c_str());
}

// ---- The table slots ---------------------------------------------------------

void* Create() {
  auto* self = new StorageFileStruct;
  self->page_size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  self->table.reserve(512);
  return self;
}

bool Delete(void** backend) {
  StorageFileStruct* self = Self(*backend);
  // Waits until no transfer uses an entry, polling with the table unlocked so that Close can get
  // in. The caller must start no new work meanwhile, because the object is freed right after.
  while (true) {
    std::unique_lock table(self->table_mutex);
    bool busy = false;
    for (auto& [name, entry] : self->table) busy |= entry->references.load() > 0;
    if (!busy) break;
    table.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // What is left are files opened for writing that had no final close. They are closed without
  // being finished and keep their partial names on disk.
  for (auto& [name, entry] : self->table) {
    if (entry->file) {
      AsyncFile_Close(entry->file);
      AsyncFile_Release(&entry->file);
    }
  }
  delete self;
  *backend = nullptr;
  return true;
}

bool SetLogCallback(void* backend, void* context, LogPrintFunction function) {
  StorageFileStruct* self = Self(backend);
  self->identity = ClassPrintStruct{};
  core::InitDebugIdentity(self->identity, nullptr, "StorageFile", self);
  if (function) {
    self->identity.user = context;
    self->identity.print = function;
  }
  return true;
}

// Looks in config first and then in the application's settings; a null key leaves that place out.
// The result points at the value found and is not a copy, so it should be used at once.
const std::optional<std::string>* Text(void* config, void* appConfig, const char* key, const char* appKey) {
  if (config && key) {
    if (const auto& v = Dictionary_GetStringByKey(config, key)) return &v;
  }
  if (appConfig && appKey) {
    if (const auto& v = Dictionary_GetStringByPath(appConfig, appKey)) return &v;
  }
  return nullptr;
}

// The return value says whether the setting was found, and its value goes to out. A setting of
// false is therefore not mistaken for an absent one.
bool Flag(void* config, void* appConfig, const char* key, const char* appKey, bool* out) {
  if (config && Dictionary_GetBooleanByKey(config, key, out)) return true;
  return appConfig && Dictionary_GetBooleanByPath(appConfig, appKey, out);
}

// Settings are stored as they are read, so a failure part of the way keeps the earlier ones. The
// path is taken from config alone, and the ignore file is optional.
bool Configure(void* backend, Storage* storage, void* appConfig, void* config, int* status) {
  StorageFileStruct* self = Self(backend);
  const auto missing = [self](const char* key) {
    Log(self, "Configuration dictionary missing %s", key);
    return false;
  };
  const auto* partial = Text(config, appConfig, "partialExtension", "storage.partialExtension");
  if (!partial) return missing("partialExtension");
  self->partial_extension = **partial;
  const auto* lock = Text(nullptr, appConfig, nullptr, "storage.lockDirectory");
  if (!lock) return missing("lockDirectory");
  self->lock_directory = String_Expand(**lock, nullptr, nullptr);
  Path_FixSlash(self->lock_directory, false);
  if (!Flag(config, appConfig, "skipTimestamp", "storage.skipTimestamp", &self->skip_timestamp))
    return missing("skipTimestamp");
  if (!Flag(config, appConfig, "skipAttributes", "storage.skipAttributes", &self->skip_attributes))
    return missing("skipAttributes");
  if (!Flag(config, appConfig, "selfUpdate", "storage.selfUpdate", &self->self_update)) return missing("selfUpdate");
  const auto* path = Text(config, nullptr, "path", nullptr);
  if (!path) {
    self->output_path.clear();
    return missing("path");
  }
  self->output_path = Path_Resolve(**path);
  // Erasing and collapsing work below this root, so an empty path or the file system's root must
  // not get through. The check also ensures that the path has a last character to look at below.
  if (Tree_IsRefusedRoot(self->output_path)) {
    Log(self, "Configuration path (%s) refused: empty or the root of the file system", (*path)->c_str());
    self->output_path.clear();
    return false;
  }
  // File names are appended to this path without a separator, so it has to end in a slash.
  if (self->output_path.back() != '/') self->output_path += '/';
  self->tree.SetRoot(self->output_path);
  if (status) {
    if (Tree_IsMissingOrEmpty(self->output_path)) *status |= kStorageStatusEmpty;
  }
  const auto* ignore = Text(config, nullptr, "ignore", nullptr);
  self->ignore_path = ignore ? Path_Resolve(**ignore) : std::string();
  Storage_SetIdentifier(storage, self->output_path);
  return true;
}

bool Nothing(void*, Storage*) { return true; }
bool NothingActive(void*, Storage*, bool) { return true; }

bool Dump(void* backend, Storage*, void* dictionary) {
  StorageFileStruct* self = Self(backend);
  Dictionary_SetIntByKey(dictionary, "extraFileFlags", self->extra_file_flags);
  Dictionary_SetStringByKey(dictionary, "lockDirectory", self->lock_directory);
  Dictionary_SetStringByKey(dictionary, "outputPath", self->output_path);
  Dictionary_SetStringByKey(dictionary, "partialExtension", self->partial_extension);
  std::lock_guard table(self->table_mutex);
  Dictionary_SetIntByKey(dictionary, "openFiles", static_cast<int64_t>(self->table.size()));
  return true;
}

void Get(void* backend, void* request, StorageRequestMember* member, StorageOperation* operation) {
  StartTransfer(backend, request, member, operation, false);
}

void Put(void* backend, void* request, StorageRequestMember* member, StorageOperation* operation) {
  StartTransfer(backend, request, member, operation, true);
}

// This storage erases whole files through FileErase and has no way to erase single pieces.
void Erase(void*, void*, int32_t, StorageOperation* operation) { operation->Complete(code::kNotSupported, 0); }

void FileErase(void* backend, const FileListMember* file, StorageOperation* operation) {
  StorageFileStruct* self = Self(backend);
  {
    std::lock_guard table(self->table_mutex);
    int error = 0;
    if (!LoadIgnore(self, &error)) return operation->Complete(code::kPlatform, error);
    // A name in the ignore set is reported as erased but stays on disk.
    if (file->name.empty() || self->ignore->count(file->name)) return operation->Complete(0, 0);
  }
  Log(self, "Erase (%s)", file->name.c_str());
  int error = 0;
  std::string leaf;
  TreeFd parent = self->tree.OpenParent(file->name, false, false, &leaf, &error);
  struct stat info;
  // A file or folder that is already gone is a success, so an erase can be repeated without harm.
  if (!parent || !Exists(parent.get(), leaf, &info)) return operation->Complete(0, 0);
  // Removes a link itself and not its target, and fails on a folder. ENOENT is accepted because
  // the file may have vanished since it was looked up.
  if (::unlinkat(parent.get(), leaf.c_str(), 0) != 0 && errno != ENOENT)
    return operation->Complete(code::kPlatform, PlatformError(errno));
  parent = TreeFd();
  {
    // Holding the table mutex makes the folder collapses of concurrent erases run one after
    // another.
    std::lock_guard table(self->table_mutex);
    self->tree.Collapse(file->name, ReportCollapse, self);
  }
  operation->storage->ResetIOTime();
  operation->Complete(0, 0);
}

// Finishes files that span pieces, which no single write can finish. For one already finished by
// its last write it completes at once.
void FileComplete(void* backend, const FileListMember* file, StorageOperation* operation) {
  const Result r = FinishFile(Self(backend), *file);
  operation->Complete(r.code, r.code_ex);
}

}  // namespace

// Answers from the names recorded in memory and does not look at the disk, so a correct file that
// has not yet been through FinishFile gives false.
bool StorageFile_IsFinished(void* backend, const FileListMember& file) {
  StorageFileStruct* self = Self(backend);
  std::lock_guard done(self->completed_mutex);
  return self->completed.count(file.name) != 0;
}

// The entries are matched by position, so their order must follow the members of StorageInterface.
const StorageInterface kStorageFileInterface = {
    "StorageFile", Create, Delete, SetLogCallback, Configure, Nothing, NothingActive, Dump,
    Get,           Put,    Erase,  FileErase,      FileComplete,
};

}  // namespace base
