#include "core/posix/credentialfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/debug.h"
#include "core/encoding.h"
#include "core/fileops.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/platform_thread.h"
#include "core/str.h"

namespace {

constexpr int kAttempts = 20;
constexpr int kRetryPauseMs = 1000;
// Marks a password line written enciphered: the marker, then Base64 of
// nonce, cipher text and tag. Every line that starts like a marker is
// sealed: one that does not open is no password at all.
constexpr std::string_view kSealPrefix = "{aes-256-gcm";
// The target and the user name are bound in as additional data.
constexpr std::string_view kMarker = "{aes-256-gcm:2}";
// Older lines: only the target is bound in. Still read.
constexpr std::string_view kMarkerTargetOnly = "{aes-256-gcm}";
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
using Key = std::array<unsigned char, kKeySize>;

std::mutex g_mutex;
std::string g_directory;
core::internal::CredentialSleep g_sleep = nullptr;

std::string Directory() {
  std::lock_guard lock(g_mutex);
  return g_directory;
}

void Pause(int milliseconds) {
  if (g_sleep)
    g_sleep(milliseconds);
  else
    Platform_SleepMS(milliseconds);
}

std::string KeyPathOf(const std::string& directory) {
  if (directory.empty()) return {};
  return directory.substr(0, directory.size() - 1) + ".key";
}

// Files made by the elevated worker (root) are handed to the owner of the
// credential directory, so that the user's own processes can still read them.
void ShareWithOwner(int fd, const std::string& reference) {
  if (geteuid() != 0) return;
  struct stat info {};
  if (stat(reference.c_str(), &info) != 0 || info.st_uid == 0) return;
  if (fchown(fd, info.st_uid, info.st_gid) != 0) {
    // Still usable by root; the user's processes will miss it.
  }
}

std::string Parent(const std::string& path) {
  const size_t slash = path.find_last_of('/', path.size() > 1 ? path.size() - 2 : 0);
  if (slash == std::string::npos) return {};
  return path.substr(0, slash + 1);
}

// Creates the missing folders of path (ending in "/"), private to their owner.
bool MakeDirectories(const std::string& path) {
  if (path.empty()) return false;
  struct stat info {};
  if (stat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
  const std::string parent = Parent(path);
  if (!parent.empty() && parent != path && !MakeDirectories(parent)) return false;
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    if (!parent.empty()) ShareWithOwner(fd, parent);
    close(fd);
  }
  return true;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool ReadAll(int fd, std::string& out) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buffer, static_cast<size_t>(n));
  }
}

struct Descriptor {
  int fd = -1;
  explicit Descriptor(int value) : fd(value) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

// Who may own a store file: this user, and for root (the elevated worker)
// also the user that files made there are handed to (ShareWithOwner).
bool TrustedOwner(uid_t owner, const std::string& reference) {
  if (owner == geteuid()) return true;
  if (geteuid() != 0) return false;
  struct stat info {};
  return stat(reference.c_str(), &info) == 0 && info.st_uid == owner;
}

// What an entry of the store may be. Anything but a plain file (a FIFO
// would block, a device feed us) is refused, and so is a file that another
// user owns or may write: it could carry their key or their password line.
enum class Entry { kAccepted, kRefused };

Entry CheckEntry(const struct stat& info, const std::string& path, const std::string& reference, const char* what,
                 bool refuseWritableByOthers) {
  if (!S_ISREG(info.st_mode)) {
    core::LogError("%s '%s' is not a regular file; refused", what, path.c_str());
    return Entry::kRefused;
  }
  if (!TrustedOwner(info.st_uid, reference) || (refuseWritableByOthers && (info.st_mode & (S_IWGRP | S_IWOTH)))) {
    core::LogError("%s '%s' is owned by user %u with permissions %04o; refused", what, path.c_str(),
                   static_cast<unsigned>(info.st_uid), static_cast<unsigned>(info.st_mode & 07777));
    return Entry::kRefused;
  }
  return Entry::kAccepted;
}

enum class Open { kOpened, kMissing, kRefused, kFailed };

// Opens a store file for reading without following a link and without
// waiting on a FIFO, and checks what it is: before opening (so that a file
// of another user is refused at once, not retried as unreadable) and again
// on the open descriptor.
Open OpenStoreFile(const std::string& path, const std::string& reference, const char* what, int& fd,
                   struct stat& info) {
  fd = -1;
  if (lstat(path.c_str(), &info) == 0 && CheckEntry(info, path, reference, what, true) != Entry::kAccepted)
    return Open::kRefused;
  fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Open::kMissing;
    if (errno == ELOOP || errno == ENXIO) {
      core::LogError("%s '%s' is not a regular file; refused", what, path.c_str());
      return Open::kRefused;
    }
    return Open::kFailed;
  }
  if (fstat(fd, &info) != 0) {
    const int error = errno;
    close(fd);
    fd = -1;
    errno = error;
    return Open::kFailed;
  }
  if (CheckEntry(info, path, reference, what, true) != Entry::kAccepted) {
    close(fd);
    fd = -1;
    return Open::kRefused;
  }
  return Open::kOpened;
}

// The key, from its file; with create a missing key file is made (published
// with link(2), so two processes racing agree on one key). A key file that
// is not ours alone is never used, nor replaced.
std::optional<Key> LoadKey(const std::string& directory, bool create) {
  const std::string path = KeyPathOf(directory);
  if (path.empty()) return std::nullopt;
  for (int round = 0; round < 2; ++round) {
    int fd = -1;
    struct stat info {};
    const Open opened = OpenStoreFile(path, Parent(path), "Credentials key file", fd, info);
    Descriptor file(fd);
    if (opened == Open::kRefused) return std::nullopt;
    if (opened == Open::kOpened) {
      std::string text;
      if (!ReadAll(file.fd, text)) return std::nullopt;
      const std::vector<uint8_t> bytes = String_ConvertFromHex(StringTrim(std::string_view(text)));
      if (bytes.size() != kKeySize) return std::nullopt;
      Key key;
      std::memcpy(key.data(), bytes.data(), kKeySize);
      OPENSSL_cleanse(text.data(), text.size());
      return key;
    }
    if (opened != Open::kMissing || !create) return std::nullopt;
    if (!MakeDirectories(Parent(path))) return std::nullopt;
    Key key;
    Memory_CryptFill(key.data(), key.size());
    const std::string temporary = path + "." + String_Random(12);
    Descriptor out(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.fd < 0) return std::nullopt;
    fchmod(out.fd, 0600);
    ShareWithOwner(out.fd, Parent(path));
    const bool written = WriteAll(out.fd, String_ConvertToHex(key.data(), key.size(), true) + "\n") &&
                         fsync(out.fd) == 0;
    const bool published = written && link(temporary.c_str(), path.c_str()) == 0;
    unlink(temporary.c_str());
    if (published) return key;
    if (!written) return std::nullopt;
    // Another process published its key first: read that one.
  }
  return std::nullopt;
}

struct CipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

// The additional data of a line: the target, and for current lines the
// user name after a NUL (neither can hold one).
std::string BoundData(std::string_view marker, std::string_view target, std::string_view user) {
  std::string data(target);
  if (marker == kMarker) {
    data += '\0';
    data += user;
  }
  return data;
}

// The password line as written: marker and Base64 of nonce, cipher text and
// tag; target and user name are bound in as additional data, so the line
// neither opens in another target's file nor under another user line.
std::optional<std::string> Protect(const Key& key, std::string_view target, std::string_view user,
                                   std::string_view password) {
  const std::string bound = BoundData(kMarker, target, user);
  std::vector<unsigned char> out(kNonceSize + password.size() + kTagSize);
  Memory_CryptFill(out.data(), kNonceSize);
  CipherContext c;
  int length = 0;
  int final = 0;
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), out.data()) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(bound.data()),
                        static_cast<int>(bound.size())) != 1 ||
      EVP_EncryptUpdate(c.ctx, out.data() + kNonceSize, &length,
                        reinterpret_cast<const unsigned char*>(password.data()),
                        static_cast<int>(password.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, out.data() + kNonceSize + length, &final) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + kNonceSize + password.size()) != 1)
    return std::nullopt;
  return std::string(kMarker) + core::Base64::Encode(out);
}

enum class Line { kPlain, kOpened, kUnreadable };

// A line that starts like a marker is sealed and must open with the key,
// else it is unreadable; anything else is a password in plain form.
Line Unprotect(const std::string& directory, std::string_view target, std::string_view user, std::string_view line,
               std::string& password) {
  if (!line.starts_with(kSealPrefix)) return Line::kPlain;
  std::string_view marker;
  for (std::string_view known : {kMarker, kMarkerTargetOnly})
    if (line.starts_with(known)) marker = known;
  if (marker.empty()) return Line::kUnreadable;
  const std::vector<unsigned char> bytes = core::Base64::Decode(line.substr(marker.size()), false);
  if (bytes.size() < kNonceSize + kTagSize) return Line::kUnreadable;
  const std::optional<Key> key = LoadKey(directory, false);
  if (!key) return Line::kUnreadable;
  const std::string bound = BoundData(marker, target, user);
  const size_t textSize = bytes.size() - kNonceSize - kTagSize;
  std::string plain(textSize, '\0');
  CipherContext c;
  int length = 0;
  int final = 0;
  std::array<unsigned char, kTagSize> tag;
  std::memcpy(tag.data(), bytes.data() + kNonceSize + textSize, kTagSize);
  if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key->data(), bytes.data()) != 1 ||
      EVP_DecryptUpdate(c.ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(bound.data()),
                        static_cast<int>(bound.size())) != 1 ||
      EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &length, bytes.data() + kNonceSize,
                        static_cast<int>(textSize)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + length, &final) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return Line::kUnreadable;
  }
  password = std::move(plain);
  return Line::kOpened;
}

void WarnIfOpen(const struct stat& info, const std::string& path) {
  if ((info.st_mode & 07777) != 0600)
    core::LogWarning(
        "Permissions %04o for '%s' are too open. It is recommended that your credentials are not accessible by "
        "others.",
        static_cast<unsigned>(info.st_mode & 07777), path.c_str());
}

void RetryPause(const char* target, const std::string& path, int error, int attempt) {
  Pause(kRetryPauseMs);
  core::LogDebug("Retrying credential store open (%s) (%s) [Err: %d Try: %d/%d]", target, path.c_str(), error,
                 attempt, kAttempts);
}

// Opens a target's file for reading. -1 when it is missing (at once, no
// log), refused (at once, logged) or cannot be opened after every attempt.
int OpenCredentialFileToRead(const char* target, const std::string& directory, const std::string& path) {
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    int fd = -1;
    struct stat info {};
    const Open opened = OpenStoreFile(path, directory, "Credentials file", fd, info);
    if (opened == Open::kOpened) {
      WarnIfOpen(info, path);
      return fd;
    }
    if (opened != Open::kFailed) return -1;
    if (attempt < kAttempts) RetryPause(target, path, errno, attempt);
  }
  core::LogError("Failed to open credentials file (%s) (%s)", target, path.c_str());
  return -1;
}

// Whether the name of a target's file may be replaced or erased: nothing
// there, or a plain file of ours. Never follows a link.
bool MayReplace(const std::string& path, const std::string& directory) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return true;  // missing, or the attempts will tell
  return CheckEntry(info, path, directory, "Credentials file", false) == Entry::kAccepted;
}

// Writes the file's content to a new file beside it and renames that into
// place: whatever else the old name was linked to stays as it was.
bool WriteCredentialFile(const char* target, const std::string& directory, const std::string& path,
                         std::string_view content) {
  if (!MayReplace(path, directory)) return false;
  struct stat old {};
  if (lstat(path.c_str(), &old) == 0) WarnIfOpen(old, path);
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (access(directory.c_str(), F_OK) != 0) MakeDirectories(directory);
    const std::string temporary = path + "." + String_Random(12);
    Descriptor file(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.fd < 0) {
      if (attempt < kAttempts) RetryPause(target, path, errno, attempt);
      continue;
    }
    if (fchmod(file.fd, 0600) != 0) {
      // Made 0600 already, less the umask.
    }
    ShareWithOwner(file.fd, directory);
    const bool written = WriteAll(file.fd, content) && fsync(file.fd) == 0;
    if (written && rename(temporary.c_str(), path.c_str()) == 0) return true;
    unlink(temporary.c_str());
    return false;
  }
  core::LogError("Failed to open credentials file (%s) (%s)", target, path.c_str());
  return false;
}

std::string TrimLine(std::string_view text) { return std::string(StringTrim(text, "\r\n")); }

std::string WebTarget(const char* host, const char* realm, int kind) {
  std::string target = String_Print("quelm.webget:%s", host);
  if (realm && *realm) target += String_Print(":%s", realm);
  target += String_Print(":%04x", kind);
  return target;
}

// The stored kinds that a kind stands for.
std::vector<int> StoredKinds(int kind, const char* function) {
  using namespace core::web_credential;
  if (kind == kWeb) return {kHttp, kHttps};
  if (kind == kProxy) return {kHttpProxy, kHttpsProxy};
  core::Assert(kind >= kHttp && kind <= kHttpsProxy, "false", "%s: Invalid type parameter", function);
  return {kind};
}

}  // namespace

bool PlatformPosix_SetCredentialStorage(const char* directory) {
  if (!directory || !*directory) return false;
  std::lock_guard lock(g_mutex);
  if (!g_directory.empty()) return false;
  g_directory = directory;
  if (g_directory.back() != '/' && g_directory.back() != '\\') g_directory += '/';
  return true;
}

bool PlatformPosix_SetCredential(const char* target, const char* user, const char* password) {
  core::CheckPointer(target);
  const std::string directory = Directory();
  if (directory.empty()) return false;
  const std::string path = core::internal::CredentialFilePath(target);
  if (!user || !password) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return false;
    if (!MayReplace(path, directory)) return false;
    int error = 0;
    if (!Path_EraseFile(path.c_str(), kAttempts, &error)) {
      core::LogError("Failed to erase credentials file (%s) (%s)", target, path.c_str());
      return false;
    }
    return true;
  }
  // The first line ends the user name; one holding a line break would not
  // read back.
  if (std::strpbrk(user, "\r\n")) return false;
  const std::optional<Key> key = LoadKey(directory, true);
  if (!key) return false;
  const std::optional<std::string> line = Protect(*key, target, user, password);
  if (!line) return false;
  return WriteCredentialFile(target, directory, path, std::string(user) + "\n" + *line + "\n");
}

std::optional<PlatformCredential> PlatformPosix_GetCredential(const char* target) {
  core::CheckPointer(target);
  const std::string directory = Directory();
  if (directory.empty()) return std::nullopt;
  const std::string path = core::internal::CredentialFilePath(target);
  Descriptor file(OpenCredentialFileToRead(target, directory, path));
  if (file.fd < 0) return std::nullopt;
  std::string text;
  if (!ReadAll(file.fd, text)) return std::nullopt;
  const size_t newline = text.find('\n');
  if (newline == std::string::npos) return std::nullopt;
  PlatformCredential found;
  found.user = TrimLine(std::string_view(text).substr(0, newline));
  const std::string line = TrimLine(std::string_view(text).substr(newline + 1));
  switch (Unprotect(directory, target, found.user, line, found.password)) {
    case Line::kPlain:
      found.password = line;
      break;
    case Line::kOpened:
      break;
    case Line::kUnreadable:
      return std::nullopt;
  }
  return found;
}

bool PlatformPosix_SetWebCredential(int kind, const char* host, const char* realm, const char* user,
                                    const char* password) {
  core::CheckPointer(host);
  bool stored = false;
  for (int each : StoredKinds(kind, "PlatformPosix_SetWebCredential"))
    stored |= PlatformPosix_SetCredential(WebTarget(host, realm, each).c_str(), user, password);
  return stored;
}

std::optional<PlatformCredential> PlatformPosix_GetWebCredential(int kind, const char* host, const char* realm) {
  core::CheckPointer(host);
  for (int each : StoredKinds(kind, "PlatformPosix_GetWebCredential"))
    if (auto found = PlatformPosix_GetCredential(WebTarget(host, realm, each).c_str())) return found;
  return std::nullopt;
}

namespace core::internal {

std::string CredentialFilePath(const char* target) {
  core::CheckPointer(target);
  const std::string directory = Directory();
  if (directory.empty()) return {};
  return directory + Hash_QuickString(&kSHA1Interface, target, std::strlen(target)) + ".cred";
}

std::string CredentialKeyPath() { return KeyPathOf(Directory()); }

void ResetCredentialStorage() {
  std::lock_guard lock(g_mutex);
  g_directory.clear();
}

void SetCredentialSleep(CredentialSleep sleep) { g_sleep = sleep; }

}  // namespace core::internal
