#pragma once
// User names and passwords kept for the rest of the system: generic
// credentials under a free-form target name, and web credentials for a host,
// realm and kind. They live in the Secret Service when a session bus
// answers; in command-line mode (debug flag 0x10), or when no bus answers,
// they live in the credential file store instead.
//
// Failures are reported only as false or an absent result.

#include <optional>
#include <string>
#include <string_view>

struct PlatformCredential {
  std::string user;
  std::string password;
};

// Web credential kinds: the first two stand for a pair of the others.
namespace core::web_credential {
constexpr int kWeb = 0;    // HTTP and HTTPS
constexpr int kProxy = 1;  // HTTP proxy and HTTPS proxy
constexpr int kHttp = 2;
constexpr int kHttps = 3;
constexpr int kHttpProxy = 4;
constexpr int kHttpsProxy = 5;
}  // namespace core::web_credential

// In command-line mode sets the file store's directory once (a "/" is
// added); otherwise does nothing.
void Platform_SetCredentialStorage(const char* directory);

// Stores or replaces; with user and password null removes (false when there
// was nothing to remove). A null target aborts.
bool Platform_SetCredential(const char* target, const char* user, const char* password);
std::optional<PlatformCredential> Platform_GetCredential(const char* target);

// host is "name" or "name:port" (port decimal, "0x" hexadecimal or leading-0
// octal; 80 without one). Kinds 0 and 1 store and remove both of their pair
// and succeed when either does; a null user or password removes. A kind
// outside 0 to 5 or a null host aborts. realm may be null or empty (any).
bool Platform_SetWebCredential(int kind, const char* host, const char* realm, const char* user,
                               const char* password);
std::optional<PlatformCredential> Platform_GetWebCredential(int kind, const char* host, const char* realm);

// Copy a found credential into caller buffers (each NUL-terminated and cut
// to its size); true only when it exists and both texts fit.
bool Platform_GetCredentialInterop(const char* target, char* userBuffer, int userSize, char* passwordBuffer,
                                   int passwordSize);
bool Platform_GetWebCredentialInterop(int kind, const char* host, const char* realm, char* userBuffer, int userSize,
                                      char* passwordBuffer, int passwordSize);

namespace core::internal {
struct WebHost {
  std::string host;
  int port = 80;
};
// Splits "name[:port]" ("[v6]:port" too); no value for a bad port.
std::optional<WebHost> SplitWebHost(std::string_view text);
}  // namespace core::internal
