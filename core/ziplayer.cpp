#include "core/ziplayer.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <deque>
#include <string_view>
#include <vector>

#include "core/debug.h"
#include "core/file.h"
#include "core/fileops.h"
#include "core/log.h"
#include "core/path.h"
#include "core/platform_file.h"
#include "core/posix/pendingfile.h"
#include "core/str.h"

namespace {

constexpr int kErrorBase = 100000;
constexpr int kOpenAttempts = 20;
constexpr int kMaxLinkHops = 40;
constexpr size_t kMaxLinkText = 4096;
constexpr zip_uint64_t kBlock = 64 * 1024;

std::atomic<bool> g_force_walk{false};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      const int saved = errno;
      ::close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }

 private:
  int fd_;
};

// ---- The file stream -------------------------------------------------------

int FileModeFor(int mode) {
  using namespace core::zip_mode;
  if ((mode & (kRead | kWrite)) == kRead) return 0x21;  // read, shared read
  if (mode & kAppend) return 0x33;                      // read, write, append: must exist
  if (mode & kCreate) return 0x2b;                      // read, write, truncate: made when missing
  return 0;
}

// ---- The libzip source over the stream ---------------------------------------

struct SourceContext {
  std::string path;
  int mode = 0;
  ZipFileStream reader;
  ZipFileStream writer;
  std::string temporary;  // while a write is in progress
  zip_error_t error;
  int lastError = 0;
};

zip_int64_t Fail(SourceContext* context, int zipError, int lastError) {
  context->lastError = lastError;
  zip_error_set(&context->error, zipError, lastError > kErrorBase ? lastError - kErrorBase : 0);
  return -1;
}

zip_int64_t SeekStream(SourceContext* context, ZipFileStream& stream, void* data, zip_uint64_t length) {
  auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, length, &context->error);
  if (!args) return -1;
  if (stream.Seek(args->offset, args->whence) != 0) return Fail(context, ZIP_ER_SEEK, stream.Error());
  return 0;
}

zip_int64_t SourceCallback(void* user, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto* context = static_cast<SourceContext*>(user);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      if (context->reader.Open(context->path.c_str(), core::zip_mode::kRead) != 0)
        return Fail(context, ZIP_ER_OPEN, context->reader.Error());
      return 0;
    case ZIP_SOURCE_READ: {
      const int64_t n = context->reader.Read(data, static_cast<int64_t>(std::min<zip_uint64_t>(length, 1u << 30)));
      if (n < 0) return Fail(context, ZIP_ER_READ, context->reader.Error());
      return n;
    }
    case ZIP_SOURCE_CLOSE:
      context->reader.Close();
      return 0;
    case ZIP_SOURCE_SEEK:
      return SeekStream(context, context->reader, data, length);
    case ZIP_SOURCE_TELL: {
      const int64_t at = context->reader.Tell();
      if (at < 0) return Fail(context, ZIP_ER_TELL, context->reader.Error());
      return at;
    }
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &context->error);
      if (!st) return -1;
      struct stat status;
      if (!Path_Stat(context->path.c_str(), true, &status)) {
        // A read error with ENOENT is how libzip learns that there is no file yet.
        return Fail(context, ZIP_ER_READ, Platform_GetLastError());
      }
      zip_stat_init(st);
      st->size = static_cast<zip_uint64_t>(status.st_size);
      st->mtime = status.st_mtim.tv_sec;
      st->valid = ZIP_STAT_SIZE | ZIP_STAT_MTIME;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&context->error, data, length);
    case ZIP_SOURCE_FREE:
      if (!context->temporary.empty()) Path_EraseFile(context->temporary.c_str(), 1, nullptr);
      delete context;
      return 0;
    case ZIP_SOURCE_BEGIN_WRITE: {
      // The archive is replaced by a rename at commit, which clears what
      // would block it; the old file is never written through.
      context->temporary = context->path + "." + String_Random(8) + ".part";
      if (context->writer.Open(context->temporary.c_str(), core::zip_mode::kWrite | core::zip_mode::kCreate) != 0) {
        context->temporary.clear();
        return Fail(context, ZIP_ER_TMPOPEN, context->writer.Error());
      }
      return 0;
    }
    case ZIP_SOURCE_WRITE: {
      const int64_t n = context->writer.Write(data, static_cast<int64_t>(std::min<zip_uint64_t>(length, 1u << 30)));
      if (n < 0) return Fail(context, ZIP_ER_WRITE, context->writer.Error());
      return n;
    }
    case ZIP_SOURCE_SEEK_WRITE:
      return SeekStream(context, context->writer, data, length);
    case ZIP_SOURCE_TELL_WRITE: {
      const int64_t at = context->writer.Tell();
      if (at < 0) return Fail(context, ZIP_ER_TELL, context->writer.Error());
      return at;
    }
    case ZIP_SOURCE_COMMIT_WRITE: {
      context->writer.Close();
      int error = 0;
      if (!Path_MoveFile(context->temporary.c_str(), context->path.c_str(), true, kOpenAttempts, &error, nullptr,
                         nullptr))
        return Fail(context, ZIP_ER_RENAME, error);
      context->temporary.clear();
      return 0;
    }
    case ZIP_SOURCE_ROLLBACK_WRITE:
      context->writer.Close();
      if (!context->temporary.empty()) Path_EraseFile(context->temporary.c_str(), 1, nullptr);
      context->temporary.clear();
      return 0;
    case ZIP_SOURCE_REMOVE: {
      int error = 0;
      if (!Path_EraseFile(context->path.c_str(), 1, &error)) return Fail(context, ZIP_ER_REMOVE, error);
      return 0;
    }
    case ZIP_SOURCE_SUPPORTS:
      if (context->mode & core::zip_mode::kWrite) return ZIP_SOURCE_SUPPORTS_WRITABLE;
      return ZIP_SOURCE_SUPPORTS_SEEKABLE;
    default:
      zip_error_set(&context->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// ---- Resolution beneath the output folder ------------------------------------

long OpenAt2(int dirfd, const char* path, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH;
  return ::syscall(SYS_openat2, dirfd, path, &how, sizeof(how));
}

std::vector<std::string> SplitComponents(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = path.find('/', start);
    const std::string_view part =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!part.empty()) out.emplace_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// The same rule as RESOLVE_BENEATH, one component at a time with a descriptor
// per level: an absolute link, or ".." above the base, fails with EXDEV.
int WalkBeneath(int basefd, std::string_view relative, int flags) {
  if (!relative.empty() && relative[0] == '/') {
    errno = EXDEV;
    return -1;
  }
  std::vector<Fd> levels;
  levels.emplace_back(::fcntl(basefd, F_DUPFD_CLOEXEC, 0));
  if (!levels.back()) return -1;
  std::deque<std::string> queue;
  for (auto& part : SplitComponents(relative)) queue.push_back(std::move(part));
  int hops = 0;
  while (!queue.empty()) {
    const std::string part = std::move(queue.front());
    queue.pop_front();
    const bool last = queue.empty();
    if (part == ".") {
      if (last) return ::openat(levels.back().get(), ".", flags | O_CLOEXEC);
      continue;
    }
    if (part == "..") {
      if (levels.size() == 1) {
        errno = EXDEV;
        return -1;
      }
      levels.pop_back();
      if (last) return ::openat(levels.back().get(), ".", flags | O_CLOEXEC);
      continue;
    }
    Fd entry(::openat(levels.back().get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry) {
      if (last && errno == ENOENT && (flags & O_CREAT))
        return ::openat(levels.back().get(), part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0666);
      return -1;
    }
    struct stat status;
    if (::fstat(entry.get(), &status) != 0) return -1;
    if (S_ISLNK(status.st_mode)) {
      if (++hops > kMaxLinkHops) {
        errno = ELOOP;
        return -1;
      }
      char text[kMaxLinkText];
      const ssize_t n = ::readlinkat(levels.back().get(), part.c_str(), text, sizeof(text));
      if (n <= 0 || static_cast<size_t>(n) >= sizeof(text)) {
        errno = n == 0 ? ENOENT : ENAMETOOLONG;
        return -1;
      }
      const std::string_view target(text, static_cast<size_t>(n));
      if (target[0] == '/') {
        errno = EXDEV;
        return -1;
      }
      auto parts = SplitComponents(target);
      queue.insert(queue.begin(), parts.begin(), parts.end());
      if (parts.empty() && last) return ::openat(levels.back().get(), ".", flags | O_CLOEXEC);
      continue;
    }
    if (last) return ::openat(levels.back().get(), part.c_str(), (flags & ~O_CREAT) | O_NOFOLLOW | O_CLOEXEC);
    if (!S_ISDIR(status.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
    Fd level(::openat(levels.back().get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!level) return -1;
    levels.push_back(std::move(level));
  }
  return ::openat(levels.back().get(), ".", flags | O_CLOEXEC);
}

// Opens relative (links followed) only when it stays beneath basefd.
Fd OpenBeneath(int basefd, std::string_view relative, int flags) {
  const std::string path = relative.empty() ? std::string(".") : std::string(relative);
  if (!g_force_walk.load()) {
    const long fd = OpenAt2(basefd, path.c_str(), flags, 0666);
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return Fd(static_cast<int>(fd));
  }
  return Fd(WalkBeneath(basefd, path, flags));
}

// Creates the folders of relative beneath basefd; the last one's descriptor.
Fd MakeDirectoriesBeneath(int basefd, const std::vector<std::string>& parts) {
  Fd current(::fcntl(basefd, F_DUPFD_CLOEXEC, 0));
  std::string prefix;
  for (const std::string& part : parts) {
    prefix += part;
    Fd next = OpenBeneath(basefd, prefix, O_PATH | O_DIRECTORY);
    if (!next && errno == ENOENT) {
      if (::mkdirat(current.get(), part.c_str(), 0777) != 0 && errno != EEXIST) return Fd();
      next = OpenBeneath(basefd, prefix, O_PATH | O_DIRECTORY);
    }
    if (!next) return Fd();
    current = std::move(next);
    prefix += '/';
  }
  return current;
}

bool EscapesBeneath(int basefd, std::string_view relative) {
  Fd fd = OpenBeneath(basefd, relative, O_PATH);
  return !fd && (errno == EXDEV || errno == ELOOP);
}

// Folds a link's text against its folder, as text; false when it climbs out.
bool LexicallyInside(const std::vector<std::string>& linkFolder, std::string_view target) {
  if (target.empty() || target[0] == '/') return false;
  std::vector<std::string> stack = linkFolder;
  for (const std::string& part : SplitComponents(target)) {
    if (part == ".") continue;
    if (part == "..") {
      if (stack.empty()) return false;
      stack.pop_back();
      continue;
    }
    stack.push_back(part);
  }
  return true;
}

std::string Join(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count && i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// ---- Extraction ----------------------------------------------------------

struct Extraction {
  zip_t* archive;
  const ZipExtractOptions& options;
  std::string base;  // resolved, without a trailing separator
  Fd basefd;
  struct Folder {
    std::string relative;
    size_t depth;
    int mode;  // -1: leave as made
    time_t modified;
  };
  std::vector<Folder> folders;
  std::vector<std::string> links;
};

int ZipErrorFrom(const zip_error_t* error) {
  switch (zip_error_code_zip(error)) {
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
      return core::zip_error::kPassword;
    case ZIP_ER_CRC:
      return core::zip_error::kCrc;
    case ZIP_ER_NOZIP:
    case ZIP_ER_INCONS:
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
      return core::zip_error::kFormat;
    default:
      return core::zip_error::kRead;
  }
}

zip_file_t* OpenEntry(Extraction& x, zip_uint64_t index) {
  const char* password = x.options.password && *x.options.password ? x.options.password : nullptr;
  return password ? zip_fopen_index_encrypted(x.archive, index, 0, password) : zip_fopen_index(x.archive, index, 0);
}

int Refuse(const ZipEntryInfo& info, const char* why) {
  core::LogError("Refusing zip entry %s: %s", info.name.c_str(), why);
  return core::zip_error::kExist;
}

int ExtractFile(Extraction& x, const ZipEntryInfo& info, const std::vector<std::string>& parts, int mode,
                bool dosReadOnly, time_t modified) {
  Fd folder = MakeDirectoriesBeneath(x.basefd.get(), std::vector<std::string>(parts.begin(), parts.end() - 1));
  if (!folder)
    return errno == EXDEV || errno == ELOOP ? Refuse(info, "its folder leads outside") : core::zip_error::kInternal;
  const std::string& leaf = parts.back();
  struct stat status;
  if (::fstatat(folder.get(), leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(status.st_mode)) return core::zip_error::kExist;
    // An immutable file could not be replaced. Its mode needs no change (it
    // is replaced, not written), and it is reached through the folder's
    // descriptor, never by its path again.
    if (S_ISREG(status.st_mode)) Platform_EnsureMutableAt(folder.get(), leaf.c_str(), false);
  }
  // Written as a file that takes its name only when complete, renamed over
  // the name: complete or not at all, and a link or a hard link already at
  // the name is replaced, never followed or written through.
  core::posix::PendingFile out;
  if (!out.Open(folder.get(), leaf, 0666)) return core::zip_error::kOpen;
  const auto discard = [&](int result) {
    out.Discard();
    return result;
  };
  zip_file_t* entry = OpenEntry(x, info.index);
  if (!entry) return discard(ZipErrorFrom(zip_get_error(x.archive)));
  std::vector<char> buffer(kBlock);
  int64_t position = 0;
  int result = x.options.progress ? x.options.progress(x.options.user, info, 0) : 0;
  while (result == 0) {
    const zip_int64_t n = zip_fread(entry, buffer.data(), kBlock);
    if (n < 0) {
      result = ZipErrorFrom(zip_file_get_error(entry));
      break;
    }
    if (n == 0) break;
    for (zip_int64_t done = 0; done < n;) {
      const ssize_t w = ::write(out.fd(), buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        result = core::zip_error::kWrite;
        break;
      }
      done += w;
    }
    position += n;
    if (result == 0 && x.options.progress) result = x.options.progress(x.options.user, info, position);
  }
  zip_fclose(entry);
  if (result != 0) return discard(result);
  if (mode >= 0) {
    ::fchmod(out.fd(), static_cast<mode_t>(mode));
  } else if (dosReadOnly && ::fstat(out.fd(), &status) == 0) {
    ::fchmod(out.fd(), status.st_mode & 0555);
  }
  const struct timespec times[2] = {{modified, 0}, {modified, 0}};
  ::futimens(out.fd(), times);
  if (!out.Commit(true)) return core::zip_error::kWrite;
  return 0;
}

int ExtractLink(Extraction& x, const ZipEntryInfo& info, const std::vector<std::string>& parts, time_t modified) {
  if (x.options.progress) {
    if (const int stop = x.options.progress(x.options.user, info, 0)) return stop;
  }
  zip_file_t* entry = OpenEntry(x, info.index);
  if (!entry) return ZipErrorFrom(zip_get_error(x.archive));
  std::string target(kMaxLinkText, '\0');
  zip_int64_t total = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(entry, target.data() + total, kMaxLinkText - static_cast<size_t>(total));
    if (n < 0) {
      const int result = ZipErrorFrom(zip_file_get_error(entry));
      zip_fclose(entry);
      return result;
    }
    if (n == 0) break;
    total += n;
    if (static_cast<size_t>(total) >= kMaxLinkText) break;
  }
  zip_fclose(entry);
  if (total == 0 || static_cast<size_t>(total) >= kMaxLinkText) return core::zip_error::kInternal;
  target.resize(static_cast<size_t>(total));
  const std::vector<std::string> folderParts(parts.begin(), parts.end() - 1);
  if (!LexicallyInside(folderParts, target)) return Refuse(info, "its link leads outside");
  Fd folder = MakeDirectoriesBeneath(x.basefd.get(), folderParts);
  if (!folder)
    return errno == EXDEV || errno == ELOOP ? Refuse(info, "its folder leads outside") : core::zip_error::kInternal;
  const std::string& leaf = parts.back();
  struct stat status;
  if (::fstatat(folder.get(), leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode))
    return core::zip_error::kExist;
  const std::string temporary = "." + leaf.substr(0, 200) + "." + String_Random(8);
  if (::symlinkat(target.c_str(), folder.get(), temporary.c_str()) != 0) return core::zip_error::kInternal;
  if (::renameat(folder.get(), temporary.c_str(), folder.get(), leaf.c_str()) != 0) {
    ::unlinkat(folder.get(), temporary.c_str(), 0);
    return core::zip_error::kInternal;
  }
  // The text stays inside; now the kernel follows every hop of the chain.
  const std::string relative = Join(parts, parts.size());
  if (EscapesBeneath(x.basefd.get(), relative)) {
    ::unlinkat(folder.get(), leaf.c_str(), 0);
    return Refuse(info, "its link chain leads outside");
  }
  const struct timespec times[2] = {{modified, 0}, {modified, 0}};
  ::utimensat(folder.get(), leaf.c_str(), times, AT_SYMLINK_NOFOLLOW);
  x.links.push_back(relative);
  // A link's text counts as its written bytes, as a file's data does.
  return x.options.progress ? x.options.progress(x.options.user, info, total) : 0;
}

int ExtractEntry(Extraction& x, zip_uint64_t index, bool* matched) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(x.archive, index, ZIP_FL_ENC_GUESS, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
    return ZipErrorFrom(zip_get_error(x.archive));
  ZipEntryInfo info;
  info.index = index;
  info.name = st.name;
  info.size = (st.valid & ZIP_STAT_SIZE) ? static_cast<int64_t>(st.size) : 0;
  info.compressedSize = (st.valid & ZIP_STAT_COMP_SIZE) ? static_cast<int64_t>(st.comp_size) : 0;
  const char* pattern = x.options.pattern && *x.options.pattern ? x.options.pattern : "*";
  if (ZipPath_CompareWildcard(info.name.c_str(), pattern, x.options.ignoreCase) != 0) return 0;
  *matched = true;

  std::string name = info.name;
  std::replace(name.begin(), name.end(), '\\', '/');
  if (!name.empty() && name[0] == '/') return Refuse(info, "its name is absolute");
  std::vector<std::string> parts;
  for (auto& part : SplitComponents(name)) {
    if (part == "..") return Refuse(info, "its name climbs out");
    if (part != ".") parts.push_back(std::move(part));
  }
  if (parts.empty()) return 0;

  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  zip_file_get_external_attributes(x.archive, index, 0, &system, &attributes);
  const mode_t unixMode = system == ZIP_OPSYS_UNIX ? static_cast<mode_t>(attributes >> 16) : 0;
  const bool isLink = S_ISLNK(unixMode);
  const bool isDirectory = name.back() == '/' || S_ISDIR(unixMode) || (system != ZIP_OPSYS_UNIX && (attributes & 0x10));
  // Permission bits only: an archive never hands out set-id bits.
  const int mode = (unixMode & 0777) ? static_cast<int>(unixMode & 0777) : -1;
  const time_t modified = (st.valid & ZIP_STAT_MTIME) ? st.mtime : 0;

  const std::string outputPath = x.base + "/" + Join(parts, parts.size()) + (isDirectory ? "/" : "");
  if (x.options.entry) x.options.entry(x.options.user, info, outputPath.c_str());

  if (isDirectory) {
    Fd made = MakeDirectoriesBeneath(x.basefd.get(), parts);
    if (!made)
      return errno == EXDEV || errno == ELOOP ? Refuse(info, "its folder leads outside") : core::zip_error::kInternal;
    x.folders.push_back({Join(parts, parts.size()), parts.size(), mode, modified});
    return x.options.progress ? x.options.progress(x.options.user, info, 0) : 0;
  }
  if (isLink) return ExtractLink(x, info, parts, modified);
  const bool dosReadOnly = system != ZIP_OPSYS_UNIX && (attributes & 0x01);
  return ExtractFile(x, info, parts, mode, dosReadOnly, modified);
}

// Folder times and modes, deepest first, once nothing more is written in them.
void FinishFolders(Extraction& x) {
  std::stable_sort(x.folders.begin(), x.folders.end(),
                   [](const Extraction::Folder& a, const Extraction::Folder& b) { return a.depth > b.depth; });
  for (const Extraction::Folder& folder : x.folders) {
    Fd fd = OpenBeneath(x.basefd.get(), folder.relative, O_RDONLY | O_DIRECTORY);
    if (!fd) continue;
    const struct timespec times[2] = {{folder.modified, 0}, {folder.modified, 0}};
    if (folder.modified) ::futimens(fd.get(), times);
    if (folder.mode >= 0) ::fchmod(fd.get(), static_cast<mode_t>(folder.mode));
  }
}

bool MatchWildcard(const char* text, const char* pattern, bool ignoreCase) {
  const auto same = [ignoreCase](char a, char b) {
    const bool separators = (a == '/' || a == '\\') && (b == '/' || b == '\\');
    if (separators) return true;
    if (ignoreCase) return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    return a == b;
  };
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*text) {
    if (*pattern == '*') {
      star = pattern++;
      resume = text;
    } else if (*pattern && same(*text, *pattern)) {
      ++text;
      ++pattern;
    } else if (star) {
      pattern = star + 1;
      text = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == 0;
}

}  // namespace

// ---- ZipFileStream -----------------------------------------------------------

ZipFileStream::~ZipFileStream() { Close(); }

int ZipFileStream::Open(const char* path, int mode) {
  if (!path) return core::zip_error::kParam;
  const int fileMode = FileModeFor(mode);
  if (fileMode == 0) return core::zip_error::kParam;
  Close();
  if (mode & (core::zip_mode::kAppend | core::zip_mode::kCreate)) Path_EnsureWritable(path);
  file_ = File_Create();
  File_SetRetries(file_, kOpenAttempts);
  if (File_Open(file_, path, fileMode)) return 0;
  error_ = File_GetLastError(file_);
  File_Delete(&file_);
  return core::zip_error::kOpen;
}

int ZipFileStream::IsOpen() const { return file_ ? 0 : core::zip_error::kOpen; }

int64_t ZipFileStream::Read(void* buffer, int64_t size) {
  if (!file_) return core::zip_error::kOpen;
  int32_t count = 0;
  const int32_t n = static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(size, 0), INT32_MAX));
  if (File_Read(file_, buffer, n, &count)) return count;
  const int error = File_GetLastError(file_);
  if (error == 0) return 0;
  error_ = error;
  return core::zip_error::kRead;
}

int64_t ZipFileStream::Write(const void* buffer, int64_t size) {
  if (!file_) return core::zip_error::kOpen;
  int32_t count = 0;
  const int32_t n = static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(size, 0), INT32_MAX));
  if (File_Write(file_, buffer, n, &count) && count == n) return count;
  error_ = File_GetLastError(file_);
  return core::zip_error::kWrite;
}

int64_t ZipFileStream::Tell() {
  int64_t position = 0;
  if (file_ && File_Tell(file_, &position)) return position;
  error_ = file_ ? File_GetLastError(file_) : 0;
  return core::zip_error::kTell;
}

int ZipFileStream::Seek(int64_t offset, int origin) {
  if (origin < 0 || origin > 2) return core::zip_error::kSeek;
  if (file_ && File_Seek(file_, offset, origin)) return 0;
  error_ = file_ ? File_GetLastError(file_) : 0;
  return core::zip_error::kSeek;
}

int ZipFileStream::Close() {
  if (file_) File_Delete(&file_);
  return 0;
}

// ---- Archives ------------------------------------------------------------------

zip_t* ZipArchive_Open(const char* path, int mode, int* error, int* lastError) {
  core::CheckPointer(error);
  *error = 0;
  if (lastError) *lastError = 0;
  if (!path || FileModeFor(mode) == 0) {
    *error = core::zip_error::kParam;
    return nullptr;
  }
  auto* context = new SourceContext;
  context->path = Path_FixSlash(Path_Resolve(std::string_view(path)), false);
  context->mode = mode;
  zip_error_init(&context->error);
  zip_error_t failure;
  zip_error_init(&failure);
  zip_source_t* source = zip_source_function_create(SourceCallback, context, &failure);
  if (!source) {
    delete context;
    zip_error_fini(&failure);
    *error = core::zip_error::kInternal;
    return nullptr;
  }
  int flags = ZIP_RDONLY;
  if (mode & core::zip_mode::kWrite) flags = (mode & core::zip_mode::kAppend) ? 0 : ZIP_CREATE | ZIP_TRUNCATE;
  zip_t* archive = zip_open_from_source(source, flags, &failure);
  if (!archive) {
    const int code = zip_error_code_zip(&failure);
    *error = (code == ZIP_ER_NOZIP || code == ZIP_ER_INCONS) ? core::zip_error::kFormat : core::zip_error::kOpen;
    if (lastError) *lastError = context->lastError;
    zip_source_free(source);  // a failed open leaves the source to us; this frees the context
  }
  zip_error_fini(&failure);
  return archive;
}

int ZipPath_CompareWildcard(const char* path, const char* wildcard, bool ignoreCase) {
  core::CheckPointer(path);
  core::CheckPointer(wildcard);
  return MatchWildcard(path, wildcard, ignoreCase) ? 0 : core::zip_error::kExist;
}

int ZipPath_OpenBeneath(const char* base, const char* relative, int flags) {
  core::CheckPointer(base);
  core::CheckPointer(relative);
  Fd basefd(::open(base, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!basefd) return -1;
  return OpenBeneath(basefd.get(), relative, flags).release();
}

int ZipPath_HasUnsafeSymLink(const char* path, const char* base) {
  if (!path || !base || !*path || !*base) return core::zip_error::kParam;
  const std::string root = Path_FixSlash(Path_Resolve(std::string_view(base)), false);
  const std::string full = Path_FixSlash(Path_Resolve(std::string_view(path)), false);
  if (full.compare(0, root.size(), root) != 0 || (full.size() > root.size() && full[root.size()] != '/'))
    return core::zip_error::kExist;
  Fd basefd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!basefd) return 0;  // nothing there yet, so no link either
  const std::vector<std::string> parts = SplitComponents(std::string_view(full).substr(root.size()));
  for (size_t count = 1; count <= parts.size(); ++count) {
    const std::string prefix = Join(parts, count);
    struct stat status;
    if (::fstatat(basefd.get(), prefix.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) break;
    if (!S_ISLNK(status.st_mode)) continue;
    if (EscapesBeneath(basefd.get(), prefix)) return core::zip_error::kExist;
    // A dangling link is judged by its text.
    char text[kMaxLinkText];
    const ssize_t n = ::readlinkat(basefd.get(), prefix.c_str(), text, sizeof(text) - 1);
    if (n <= 0) return core::zip_error::kExist;
    if (!LexicallyInside(std::vector<std::string>(parts.begin(), parts.begin() + static_cast<long>(count) - 1),
                         std::string_view(text, static_cast<size_t>(n))))
      return core::zip_error::kExist;
  }
  return 0;
}

int ZipArchive_ExtractAll(zip_t* archive, const char* base, const ZipExtractOptions& options) {
  core::CheckPointer(archive);
  core::CheckPointer(base);
  Extraction x{archive, options, Path_FixSlash(Path_Resolve(std::string_view(base)), false), Fd(), {}, {}};
  int error = 0;
  if (!Path_CreateDirectory(x.base, false, &error)) {
    core::LogError("Unable to create directory (%s) [LE: %d:%.8X]", x.base.c_str(), error,
                   static_cast<unsigned>(error));
    return core::zip_error::kInternal;
  }
  x.basefd.reset(::open(x.base.empty() ? "/" : x.base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!x.basefd) return core::zip_error::kOpen;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  bool matched = false;
  int result = 0;
  for (zip_int64_t index = 0; index < count && result == 0; ++index)
    result = ExtractEntry(x, static_cast<zip_uint64_t>(index), &matched);
  FinishFolders(x);
  // A later entry may have turned an earlier link into a way out.
  for (const std::string& link : x.links) {
    if (!EscapesBeneath(x.basefd.get(), link)) continue;
    ::unlinkat(x.basefd.get(), link.c_str(), 0);
    core::LogError("Refusing zip link %s: its link chain leads outside", link.c_str());
    if (result == 0) result = core::zip_error::kExist;
  }
  if (result == 0 && !matched) return core::zip_error::kEndOfList;
  return result;
}

void core::internal::ZipLayer_ForceWalk(bool on) { g_force_walk.store(on); }
