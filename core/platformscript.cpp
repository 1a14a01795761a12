/*
 * Adapts platform calls to the shapes a script binding needs: out-parameters become return values
 * with a fallback of 0 or -1, and a credential lookup becomes three entries in a result
 * dictionary. Most functions forward straight to the platform layer. The two Get methods read
 * named arguments from a dictionary, let the platform fill fixed buffers and write the answer from
 * them. False from a Get method means an argument could not be read; a credential that was not
 * found is told through "returnValue" instead.
 */
#include "core/platformscript.h"

#include <openssl/crypto.h>

#include <array>

#include "core/apigen.h"
#include "core/credentials.h"
#include "core/dictionary.h"
#include "core/platform_process.h"
#include "core/sysinfo.h"
#include "core/time.h"

namespace {

constexpr const char* kClassName = "Platform";
constexpr int kBufferSize = 8192;

bool ValidKind(int32_t kind) { return kind >= core::web_credential::kWeb && kind <= core::web_credential::kHttpsProxy; }

// The found texts go to the page; the buffers are wiped afterwards.
struct Buffers {
  std::array<char, kBufferSize> user{};
  std::array<char, kBufferSize> password{};
  // OPENSSL_cleanse is used because a plain memset on arrays about to die may be optimised away.
  // The full arrays are wiped, not just the length of the texts.
  ~Buffers() {
    OPENSSL_cleanse(user.data(), user.size());
    OPENSSL_cleanse(password.data(), password.size());
  }
};

// Both texts are added even when found is false, so the result has the same three keys either way.
void Answer(void* result, bool found, const Buffers& buffers) {
  Dictionary_AddBoolean(result, "returnValue", found, nullptr);
  Dictionary_AddString(result, "username", buffers.user.data(), nullptr);
  Dictionary_AddString(result, "password", buffers.password.data(), nullptr);
}

}  // namespace

std::string PlatformScript_TimeToRFC1123(double date) {
  std::string text;
  Time_EncodedString(date, core::time_style::kHttp, text);
  return text;
}

int32_t PlatformScript_GetBitness() {
  int bitness = 0;
  return Platform_GetSystemBitness(&bitness) ? bitness : 0;
}

int32_t PlatformScript_FindProcess(const char* path) {
  int pid = -1;
  return Platform_FindProcess(path, &pid) ? pid : -1;
}

bool PlatformScript_FindWindow(const char* caption, const char* className, bool searchOnlyVisible) {
  return Platform_FindWindow(caption, className, searchOnlyVisible, 0) != 0;
}

// A null user name and password ask for removal instead of storing.
bool PlatformScript_RemoveCredential(const char* target) { return Platform_SetCredential(target, nullptr, nullptr); }

bool PlatformScript_SetWebCredential(int32_t accessType, const char* host, const char* realm, const char* username,
                                     const char* password) {
  return ValidKind(accessType) && Platform_SetWebCredential(accessType, host, realm, username, password);
}

bool PlatformScript_RemoveWebCredential(int32_t accessType, const char* host, const char* realm) {
  return ValidKind(accessType) && Platform_SetWebCredential(accessType, host, realm, nullptr, nullptr);
}

bool PlatformScript_GetCredential(void*, void* args, void* result) {
  const char* target = nullptr;
  if (!ApiGen_GetStringPtr(args, kClassName, "getCredential", "target", false, &target)) return false;
  Buffers buffers;
  const bool found =
      Platform_GetCredentialInterop(target, buffers.user.data(), kBufferSize, buffers.password.data(), kBufferSize);
  Answer(result, found, buffers);
  return true;
}

bool PlatformScript_GetWebCredential(void*, void* args, void* result) {
  int32_t kind = 0;
  const char* host = nullptr;
  const char* realm = nullptr;
  if (!ApiGen_GetInt32(args, kClassName, "getWebCredential", "accessType", false, &kind) ||
      !ApiGen_GetStringPtr(args, kClassName, "getWebCredential", "host", false, &host) ||
      !ApiGen_GetStringPtr(args, kClassName, "getWebCredential", "realm", false, &realm))
    return false;
  Buffers buffers;
  // The kind is tested first, so the short circuit keeps a bad one away from the platform call,
  // and the page gets "returnValue" false rather than a failed method.
  const bool found = ValidKind(kind) && Platform_GetWebCredentialInterop(kind, host, realm, buffers.user.data(),
                                                                         kBufferSize, buffers.password.data(),
                                                                         kBufferSize);
  Answer(result, found, buffers);
  return true;
}
