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
// nonce, cipher text and tag.
constexpr std::string_view kMarker = "{aes-256-gcm}";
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

// The key, from its file; with create a missing key file is made (published
// with link(2), so two processes racing agree on one key).
std::optional<Key> LoadKey(const std::string& directory, bool create) {
  const std::string path = KeyPathOf(directory);
  if (path.empty()) return std::nullopt;
  for (int round = 0; round < 2; ++round) {
    Descriptor file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.fd >= 0) {
      std::string text;
      if (!ReadAll(file.fd, text)) return std::nullopt;
      const std::vector<uint8_t> bytes = String_ConvertFromHex(StringTrim(std::string_view(text)));
      if (bytes.size() != kKeySize) return std::nullopt;
      Key key;
      std::memcpy(key.data(), bytes.data(), kKeySize);
      OPENSSL_cleanse(text.data(), text.size());
      return key;
    }
    if (errno != ENOENT || !create) return std::nullopt;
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

// The password line as written: marker and Base64 of nonce, cipher text and
// tag; the target is bound in as additional data.
std::optional<std::string> Protect(const Key& key, std::string_view target, std::string_view password) {
  std::vector<unsigned char> out(kNonceSize + password.size() + kTagSize);
  Memory_CryptFill(out.data(), kNonceSize);
  CipherContext c;
  int length = 0;
  int final = 0;
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), out.data()) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(target.data()),
                        static_cast<int>(target.size())) != 1 ||
      EVP_EncryptUpdate(c.ctx, out.data() + kNonceSize, &length,
                        reinterpret_cast<const unsigned char*>(password.data()),
                        static_cast<int>(password.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, out.data() + kNonceSize + length, &final) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + kNonceSize + password.size()) != 1)
    return std::nullopt;
  return std::string(kMarker) + core::Base64::Encode(out);
}

enum class Line { kPlain, kOpened, kUnreadable };

// A marked line of the right shape must open with the key; anything else is
// a password in plain form.
Line Unprotect(const std::string& directory, std::string_view target, std::string_view line, std::string& password) {
  if (line.substr(0, kMarker.size()) != kMarker) return Line::kPlain;
  const std::vector<unsigned char> bytes = core::Base64::Decode(line.substr(kMarker.size()), false);
  if (bytes.size() < kNonceSize + kTagSize) return Line::kPlain;
  const std::optional<Key> key = LoadKey(directory, false);
  if (!key) return Line::kUnreadable;
  const size_t textSize = bytes.size() - kNonceSize - kTagSize;
  std::string plain(textSize, '\0');
  CipherContext c;
  int length = 0;
  int final = 0;
  std::array<unsigned char, kTagSize> tag;
  std::memcpy(tag.data(), bytes.data() + kNonceSize + textSize, kTagSize);
  if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key->data(), bytes.data()) != 1 ||
      EVP_DecryptUpdate(c.ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(target.data()),
                        static_cast<int>(target.size())) != 1 ||
      EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &length, bytes.data() + kNonceSize,
                        static_cast<int>(textSize)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + length, &final) != 1)
    return Line::kUnreadable;
  password = std::move(plain);
  return Line::kOpened;
}

// Opens a target's file: for writing created or truncated with mode 0600,
// for reading as it is. -1 on failure, at once for a missing file to read.
int OpenCredentialFile(const char* target, const std::string& directory, const std::string& path, bool write) {
  struct stat info {};
  if (stat(path.c_str(), &info) == 0 && (info.st_mode & 07777) != 0600)
    core::LogWarning(
        "Permissions %04o for '%s' are too open. It is recommended that your credentials are not accessible by "
        "others.",
        static_cast<unsigned>(info.st_mode & 07777), path.c_str());
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    int fd = -1;
    if (write) {
      if (access(path.c_str(), F_OK) != 0) MakeDirectories(directory);
      // Never through a link: the worker writes as root into the user's folder.
      fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        if (fchmod(fd, 0600) != 0) {
          // The file is ours and was made 0600; an old one keeps its mode.
        }
        ShareWithOwner(fd, directory);
      }
    } else {
      fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) return -1;
    }
    if (fd >= 0) return fd;
    const int error = errno;
    if (attempt == kAttempts) break;
    Pause(kRetryPauseMs);
    core::LogDebug("Retrying credential store open (%s) (%s) [Err: %d Try: %d/%d]", target, path.c_str(), error,
                   attempt, kAttempts);
  }
  core::LogError("Failed to open credentials file (%s) (%s)", target, path.c_str());
  return -1;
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
    if (access(path.c_str(), F_OK) != 0) return false;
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
  const std::optional<std::string> line = Protect(*key, target, password);
  if (!line) return false;
  Descriptor file(OpenCredentialFile(target, directory, path, true));
  if (file.fd < 0) return false;
  return WriteAll(file.fd, std::string(user) + "\n" + *line + "\n");
}

std::optional<PlatformCredential> PlatformPosix_GetCredential(const char* target) {
  core::CheckPointer(target);
  const std::string directory = Directory();
  if (directory.empty()) return std::nullopt;
  const std::string path = core::internal::CredentialFilePath(target);
  Descriptor file(OpenCredentialFile(target, directory, path, false));
  if (file.fd < 0) return std::nullopt;
  std::string text;
  if (!ReadAll(file.fd, text)) return std::nullopt;
  const size_t newline = text.find('\n');
  if (newline == std::string::npos) return std::nullopt;
  PlatformCredential found;
  found.user = TrimLine(std::string_view(text).substr(0, newline));
  const std::string line = TrimLine(std::string_view(text).substr(newline + 1));
  switch (Unprotect(directory, target, line, found.password)) {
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
