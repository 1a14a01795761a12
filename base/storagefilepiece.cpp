// A folder of piece objects as a storage: one file per piece, named by the
// piece template and the piece's digest, so that equal pieces share one
// object. Pieces are put, got back and erased; content files are not its
// business. Object names are rendered from documents, so every open and
// erase goes through the folder's root descriptor.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <memory>
#include <mutex>

#include "base/metafile.h"
#include "base/storage.h"
#include "base/storagetree.h"
#include "core/asyncfile.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/path.h"

namespace base {

namespace {

constexpr uint32_t kStorageFilePieceClassId = 0xa9570f49;
constexpr int kPlatformErrorBase = 100000;
namespace mode = core::async_file_mode;
namespace code = storage_code;

// Lifts an errno into a range of its own: 22 becomes 100022. Zero stays zero, so a call that ends
// well can pass its result through here too.
int PlatformError(int error) { return error == 0 ? 0 : error + kPlatformErrorBase; }

struct StorageFilePieceStruct {
  uint32_t class_id = kStorageFilePieceClassId;
  ClassPrintStruct identity{};
  // Serializes the Collapse step of erases that run at the same time; the unlink before it needs
  // no lock.
  std::mutex collapse_mutex;
  std::string piece_format;
  // Resolved and ending in '/' once Configure has succeeded, so a name can be appended as it is.
  // Opens don't use the joined path, which is only for display; they go through the tree.
  std::string output_path;
  StorageTree tree;
};

StorageFilePieceStruct* Self(void* backend) {
  core::CheckClassId(backend, kStorageFilePieceClassId);
  return static_cast<StorageFilePieceStruct*>(backend);
}

void Log(StorageFilePieceStruct* self, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Log(StorageFilePieceStruct* self, const char* format, ...) {
  core::InitDebugIdentity(self->identity, nullptr, "StorageFilePiece", self);
  va_list args;
  va_start(args, format);
  ClassPrint_VLog(&self->identity, 0, format, args);
  va_end(args);
}

// Expands the template for one piece and turns backslashes into slashes, so that "ab\cd" and
// "ab/cd" name the same object. Put, Get and Erase must all take their names from here, or they
// would miss each other's objects.
std::string ObjectName(StorageFilePieceStruct* self, void* metafile, int32_t index) {
  std::string name = Storage::Expand(self->piece_format, metafile, index, nullptr);
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

// Passed along as a raw pointer: Get or Put makes it, Move hands it to the file engine or straight
// on, and Finished deletes it. It carries the open file and the borrowed buffer pointer, which
// Finished gives back.
struct Transfer {
  void* request;
  StorageOperation* operation;
  AsyncFileStruct* file;
  uint8_t* pointer;
  bool write;
};

// direct: on the pool thread of the step, which goes on at once.
void Finished(Transfer* raw, int bytes, int error, bool direct) {
  std::unique_ptr<Transfer> t(raw);
  // A read may ask for more than the object holds, so what counts is the number of bytes that
  // arrived. A write adds nothing to the content length.
  if (!t->write && bytes > 0) StorageRequest_AddContentLength(t->request, bytes);
  // Buffer and file are given back before the operation completes, as completion may let the
  // request go on or end. Nothing of the request is used after it.
  StorageRequest_ReleasePointer(t->request, &t->pointer);
  AsyncFile_Close(t->file);
  AsyncFile_Release(&t->file);
  if (direct)
    t->operation->MaybeCompleteChain(error ? code::kPlatform : 0, PlatformError(error));
  else
    t->operation->Complete(error ? code::kPlatform : 0, PlatformError(error));
}

// Ends a transfer that was given to the file engine. Move also calls it by hand when the engine
// doesn't take the transfer, so both cases complete in the same way.
bool OnTransfer(AsyncFileStruct*, void* user, int64_t, uint8_t*, int bytes, int error) {
  Finished(static_cast<Transfer*>(user), bytes, error, false);
  return true;
}

// A small object is moved on this thread; a large one by the file engine.
void Move(Transfer* t, int size) {
  // Without a buffer or a size the operation still has to end and the file to be closed, so this
  // too goes through Finished, with EINVAL.
  if (!t->pointer || size <= 0) return Finished(t, 0, EINVAL, true);
  if (size <= kDirectTransferMax) {
    int done = 0;
    // The offset is 0 because an object holds exactly one piece, wherever that piece lies in the
    // content.
    const int error = Tree_TransferAt(AsyncFile_GetDescriptor(t->file), t->write, t->pointer, size, 0, &done);
    // This path goes around the AsyncFile and so around its meter; the bytes are reported to the
    // storage here. The queued path below links the file's meter to the storage's instead.
    if (t->write)
      Storage_GetMeterRW(t->operation->storage)->ReportWrite(done);
    else
      Storage_GetMeterRW(t->operation->storage)->ReportRead(done);
    return Finished(t, done, error, true);
  }
  AsyncFile_GetMeterRW(t->file)->SetParent(*Storage_GetMeterRW(t->operation->storage));
  // Once queued, the transfer belongs to the callback, which may already have deleted it. Only
  // when queueing fails may it still be touched here.
  const bool queued = t->write ? AsyncFile_Write(t->file, 0, t->pointer, size, t, OnTransfer)
                               : AsyncFile_Read(t->file, 0, t->pointer, size, t, OnTransfer);
  if (!queued) OnTransfer(t->file, t, 0, nullptr, 0, EINVAL);
}

// Opens the piece's object: beneath the root for reading; for writing
// through folders that are made as needed, with links in the way removed.
AsyncFileStruct* OpenObject(StorageFilePieceStruct* self, const std::string& name, bool write, int* error) {
  // Checked before the AsyncFile is created, so this way out has nothing to release.
  if (!FileList_IsSafeName(name)) {
    *error = PlatformError(EINVAL);
    return nullptr;
  }
  AsyncFileStruct* file = AsyncFile_Create();
  AsyncFile_SetRetries(file, 1);
  const std::string display = self->output_path + name;
  bool ok = false;
  // Set by the tree when the root or a folder can't be opened. It stays 0 when the open of the
  // object itself fails, and then the file's own last error is reported.
  int failure = 0;
  if (write) {
    std::string leaf;
    // Stays in scope until the object is open, and so covers the whole span from making its
    // folders to creating the file in them.
    const auto folders = self->tree.HoldFolders();
    TreeFd parent = self->tree.OpenParent(name, true, true, &leaf, &failure);
    if (parent) {
      struct stat info;
      if (::fstatat(parent.get(), leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        // A link, FIFO, socket or device in the object's place goes, never
        // followed or opened.
        if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
          ::unlinkat(parent.get(), leaf.c_str(), 0);
        } else if (S_ISREG(info.st_mode) && !(info.st_mode & S_IWUSR)) {
          // An object without the owner's write bit would refuse the open below, so the bit is
          // added first: 0444 becomes 0644. Going through a descriptor opened with O_NOFOLLOW
          // keeps the change off a link's target.
          TreeFd fd(::openat(parent.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
          if (fd) ::fchmod(fd.get(), (info.st_mode & 07777) | S_IWUSR);
        }
      }
      // Truncated, so that no stale tail of a longer object stays.
      ok = AsyncFile_OpenAt(file, parent.get(), leaf.c_str(), display.c_str(),
                            mode::kRead | mode::kWrite | mode::kTruncate | mode::kNoFollow);
    }
  } else {
    // Reading makes no folders and mends nothing. A missing object is an ordinary answer here,
    // hence the quiet flag.
    TreeFd root = self->tree.OpenRoot(false, &failure);
    if (root)
      ok = AsyncFile_OpenAt(file, root.get(), name.c_str(), display.c_str(),
                            mode::kRead | mode::kShareRead | mode::kQuietMissing);
  }
  if (!ok) {
    *error = failure ? PlatformError(failure) : AsyncFile_GetLastError(file);
    AsyncFile_Release(&file);
    return nullptr;
  }
  return file;
}

void* Create() { return new StorageFilePieceStruct; }

bool Delete(void** backend) {
  delete Self(*backend);
  *backend = nullptr;
  return true;
}

bool SetLogCallback(void* backend, void* context, LogPrintFunction function) {
  StorageFilePieceStruct* self = Self(backend);
  // Starting from a blank identity drops an earlier callback and its context, so a null function
  // simply takes the old one away.
  self->identity = ClassPrintStruct{};
  core::InitDebugIdentity(self->identity, nullptr, "StorageFilePiece", self);
  if (function) {
    self->identity.user = context;
    self->identity.print = function;
  }
  return true;
}

// The template comes from the application's dictionary, the path from the storage's own. Each
// missing value is logged and fails the call.
bool Configure(void* backend, Storage* storage, void* appConfig, void* config, int* status) {
  StorageFilePieceStruct* self = Self(backend);
  const std::optional<std::string>* format = nullptr;
  if (appConfig) format = &Dictionary_GetStringByPath(appConfig, "storage.pieceFormat");
  if (!format || !*format) {
    Log(self, "Configuration dictionary missing %s", "pieceFormat");
    return false;
  }
  self->piece_format = **format;
  const auto& path = Dictionary_GetStringByKey(config, "path");
  if (!path) {
    Log(self, "Configuration dictionary missing %s", "path");
    return false;
  }
  self->output_path = Path_Resolve(*path);
  // Has to come before the slash is added: back() needs a string that isn't empty.
  if (Tree_IsRefusedRoot(self->output_path)) {
    Log(self, "Configuration path (%s) refused: empty or the root of the file system", path->c_str());
    self->output_path.clear();
    return false;
  }
  if (self->output_path.back() != '/') self->output_path += '/';
  self->tree.SetRoot(self->output_path);
  // The flag is or-ed in, so bits already set by the caller stay. The status pointer may be null.
  if (status && Tree_IsMissingOrEmpty(self->output_path)) *status |= kStorageStatusEmpty;
  Storage_SetIdentifier(storage, self->output_path);
  return true;
}

bool Nothing(void*, Storage*) { return true; }
bool NothingActive(void*, Storage*, bool) { return true; }

bool Dump(void* backend, Storage*, void* dictionary) {
  Dictionary_SetStringByKey(dictionary, "outputPath", Self(backend)->output_path);
  return true;
}

void Get(void* backend, void* request, StorageRequestMember* member, StorageOperation* operation) {
  StorageFilePieceStruct* self = Self(backend);
  // A piece can span several members, but its object is read once, for the first of them. The
  // others complete at once without an error.
  if (!member->first_of_piece) return operation->Complete(0, 0);
  void* metafile = StorageRequest_GetMetaFileHandle(request);
  int error = 0;
  AsyncFileStruct* file = OpenObject(self, ObjectName(self, metafile, member->index), false, &error);
  if (!file) return operation->Complete(code::kPlatform, error);
  const int32_t pieceSize = MetaFile_GetPieceList(metafile).piece_size;
  // Asks for the piece plus some slack, but for no more than the buffer has left. With 1000 bytes
  // allocated and the member at 400, at most 600 are read; with nothing left, Move ends with
  // EINVAL.
  const int32_t room = std::min(pieceSize + kStorageRequestSlack, StorageRequest_AllocSize(request) - member->padded_position);
  Move(new Transfer{request, operation, file, StorageRequest_GetPointerAt(request, member->padded_position), false},
       room);
}

void Put(void* backend, void* request, StorageRequestMember* member, StorageOperation* operation) {
  StorageFilePieceStruct* self = Self(backend);
  if (!member->first_of_piece) return operation->Complete(0, 0);
  const bool padded = StorageRequest_HasFlag(request, storage_flag::kPad);
  int32_t size = 0;
  const std::vector<StorageRequestMember>& members = StorageRequest_MembersGet(request);
  // Sums the piece from its first member to its last; member must point into this vector for the
  // index to hold. Lengths 300 and 200 with a pad of 56 on the second give 556 in the padded
  // layout and 500 otherwise.
  for (size_t i = static_cast<size_t>(member - members.data()); i < members.size(); ++i) {
    size += members[i].length + (padded ? members[i].pad : 0);
    if (members[i].last_of_piece) break;
  }
  int error = 0;
  void* metafile = StorageRequest_GetMetaFileHandle(request);
  AsyncFileStruct* file = OpenObject(self, ObjectName(self, metafile, member->index), true, &error);
  if (!file) return operation->Complete(code::kPlatform, error);
  // The piece starts at its first member's place in the layout in use.
  const int32_t position = padded ? member->padded_position : member->unpadded_position;
  Move(new Transfer{request, operation, file, StorageRequest_GetPointerAt(request, position), true}, size);
}

// Called out of Collapse, so with collapse_mutex held: it must not take that lock itself.
void ReportCollapse(void* context, const std::string& path) {
  auto* self = static_cast<StorageFilePieceStruct*>(context);
  core::InitDebugIdentity(self->identity, nullptr, "StorageFilePiece", self);
  if (ClassPrint_IsVerboseLevel(&self->identity, 1)) Log(self, "Collapse Directory (%s)", path.c_str());
}

void Erase(void* backend, void* metafile, int32_t index, StorageOperation* operation) {
  StorageFilePieceStruct* self = Self(backend);
  const PieceList& pieces = MetaFile_GetPieceList(metafile);
  // An index out of range, like a piece without a digest, names no object, and the erase ends as
  // done.
  const std::string digest = index >= 0 && index < pieces.count ? pieces.GetDigestStringByIndex(index) : std::string();
  if (digest.empty()) return operation->Complete(0, 0);
  core::InitDebugIdentity(self->identity, nullptr, "StorageFilePiece", self);
  if (ClassPrint_IsVerboseLevel(&self->identity, 1)) Log(self, "Erase (%s)", digest.c_str());
  const std::string name = ObjectName(self, metafile, index);
  int error = 0;
  std::string leaf;
  TreeFd parent = self->tree.OpenParent(name, false, false, &leaf, &error);
  struct stat info;
  // An object that isn't there counts as erased, so a second erase of the same piece succeeds too.
  if (!parent || ::fstatat(parent.get(), leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
    return operation->Complete(0, 0);
  // ENOENT means that another erase got there between the check and the unlink, which is the
  // wanted result as well.
  if (::unlinkat(parent.get(), leaf.c_str(), 0) != 0 && errno != ENOENT)
    return operation->Complete(code::kPlatform, PlatformError(errno));
  // Closes the folder, so that no descriptor to it is held while Collapse works on the same path.
  parent = TreeFd();
  {
    // The inner block ends the lock before Complete, which may start further work.
    std::lock_guard lock(self->collapse_mutex);
    self->tree.Collapse(name, ReportCollapse, self);
  }
  operation->storage->ResetIOTime();
  operation->Complete(0, 0);
}

void FileErase(void*, const FileListMember*, StorageOperation* operation) {
  operation->Complete(code::kNotSupported, 0);
}

// Nothing is left to do for a finished file, as each piece is complete with its own Put.
void FileComplete(void*, const FileListMember*, StorageOperation* operation) { operation->Complete(0, 0); }

}  // namespace

const StorageInterface kStorageFilePieceInterface = {
    "StorageFilePiece", Create, Delete, SetLogCallback, Configure, Nothing, NothingActive, Dump,
    Get,                Put,    Erase,  FileErase,      FileComplete,
};

}  // namespace base
