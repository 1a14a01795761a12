#pragma once
// Session cookies kept between runs: Chromium drops them at every start,
// so when the engine is asked to persist them its profile gets them in a
// file of its own at shutdown (Storage.getCookies) and back at the next
// start (Storage.setCookies). The file is the profile owner's alone (0600).

#include <string>
#include <string_view>

namespace browser::cef::engine {

inline constexpr char kSessionCookiesFile[] = "Session Cookies.json";

// The cookie parameters (a JSON array) of the session cookies in result, a
// Storage.getCookies result; with all_cookies, of every cookie in a
// document such as the file holds ({"cookies":[...]}). Entries without a
// name, a domain or a path, and cookies bound to an opaque partition, are
// left out.
std::string SessionCookieParams(void* result, bool all_cookies);

// Writes {"cookies": params} to path, readable by the owner only, through a
// temporary file beside it; false (with the reason logged) when it could
// not.
bool SaveSessionCookies(const std::string& path, std::string_view params);
// The Storage.setCookies parameters of the file at path; empty when there
// is none or it holds no cookie.
std::string RestoreSessionCookies(const std::string& path);

}  // namespace browser::cef::engine
