#pragma once
// The process-wide configuration of the HTTP client: the User-Agent, the
// default certificate store for server checks, connection reuse, the tables
// that name web error codes, HTTP statuses and request types, the URL
// redirect rules (PCRE2 rewrites with macros in braces) that every web
// request and browser resource request passes through, and the rate filter
// of error analytics. Pages manage the rules through QVX.WebGet; the
// elevated worker receives them through "WebGet" "RedirectChanged".
//
// Rules and macros are read under a shared lock from any thread and changed
// under the exclusive one. Patterns run with a match and depth limit, so a
// pathological rule fails its substitution instead of stalling the caller.

#include <cstdint>
#include <string>
#include <string_view>

struct CertStoreInterface;

inline constexpr uint32_t kWebGetClassId = 0x189f2056;

// Web error codes (with an extended code from libcurl, the system or a parser).
namespace core::web_error {
constexpr int kConnect = 950;
constexpr int kBadByteRange = 954;
constexpr int kUserAbort = 956;
constexpr int kSizeLimit = 959;
constexpr int kCompression = 960;
constexpr int kUnderflow = 962;
constexpr int kValidation = 963;
constexpr int kOS = 964;
constexpr int kAuthRequestCancel = 972;
constexpr int kInvalidContent = 976;
constexpr int kRangeNotSupported = 978;
constexpr int kHashFailure = 979;
constexpr int kAuthHeaderNotFound = 981;
constexpr int kAuthNotSupported = 982;
constexpr int kRedirectLimit = 985;
constexpr int kHeaderCorrupt = 986;
constexpr int kJSON = 987;
constexpr int kVCDiff = 988;
constexpr int kStorage = 989;
constexpr int kXML = 992;
constexpr int kYAML = 993;
constexpr int kNetwork = 994;
}  // namespace core::web_error

// Rule flags.
namespace core::redirect_flags {
constexpr int kExpand = 1;    // expand macros around the substitution
constexpr int kResource = 2;  // a rule of browser resource URLs, not web requests
}  // namespace core::redirect_flags

// A second init aborts; so does a remove without init.
bool WebGet_Init();
bool WebGet_Remove();
// The instance id of QVX.WebGet; aborts without init.
const char* WebGet_GetInstanceId();

void WebGet_SetUserAgent(std::string_view agent);
std::string WebGet_GetUserAgent();
// Keeps a reference to store (null: none); ignored before init.
void WebGet_CertStoreSetDefaultHandle(void* store);
bool WebGet_GetConnectionReuse();

const char* WebGet_TranslateError(int code);
const char* WebGet_TranslateRequestType(int type);
// Exact name without case; 0 for anything else.
int WebGet_TranslateRequestTypeString(const char* text);
const char* WebGet_TranslateHTTPCode(int code);

// Adds or replaces (keeping its place) the rule of that name and announces
// the change. False for an immutable rule or a pattern that does not compile.
bool WebGet_RedirectAdd(std::string_view name, int flags, bool isMutable, std::string_view pattern,
                        std::string_view replacement, int64_t compileOptions, int64_t substituteOptions);
// Items named by rule: "pattern", "replacement", optional "mutable", and
// "flags", "compileOptions", "substituteOptions" as name lists.
bool WebGet_RedirectAddFromDictionary(void* dictionary);
bool WebGet_RedirectRemove(const char* name);
// Every rule, immutable ones too, and every macro.
bool WebGet_RedirectClearAll();
bool WebGet_RedirectAddMacro(const char* key, std::string_view value);
bool WebGet_RedirectAddMacrosFromDictionary(void* dictionary);
bool WebGet_RedirectRemoveMacro(const char* key);
// Fires "WebGet" "RedirectChanged" with the current rules and macros.
bool WebGet_RaiseRedirectConfig();
// Rewrites url with the rules of the flags' kind; true when it changed.
bool WebGet_Redirect(int flags, std::string& url);
std::string WebGet_Redirect(int flags, const char* url);

int64_t WebGet_RedirectFlagsFromStringList(const char* list);
int64_t WebGet_RedirectCompileOptionsFromStringList(const char* list);
int64_t WebGet_RedirectSubstituteOptionsFromStringList(const char* list);

// True at most once an hour for each server address and port.
bool WebGet_ErrorFilter(const uint8_t ip[4], int port);

// QVX.WebGet natives with script argument shapes (masks arrive as numbers).
bool WebGet_RedirectAddInterop(const char* name, int32_t flags, bool isMutable, const char* pattern,
                               const char* replacement, int64_t compileOptions, int64_t substituteOptions);
std::string WebGet_RedirectInterop(int32_t flags, const char* url);

namespace core::webget {

bool IsInitialized();
// A new reference to the default store: the one set, else the trust
// context's "app" store (also before init).
CertStoreInterface* CertStoreGetDefault();

}  // namespace core::webget
