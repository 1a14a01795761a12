/*
 * Turns a cookie list in the form of the DevTools protocol into a JSON array of cookies to set,
 * keeps such an array in a file and reads it back. SessionCookieParams serves both ways: it picks
 * the cookies out of a result, and on restoring it runs again over the file's content, so only the
 * fields it knows get through. The object with a "cookies" list that SaveSessionCookies writes is
 * the shape it looks for.
 */
#include "browser/cef/engine/sessioncookies.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "browser/cef/engine/devtools.h"
#include "browser/cef/engine/pipe.h"
#include "core/dictionary.h"
#include "core/log.h"

namespace browser::cef::engine {
namespace {

// Files of the profile are Chromium's size at most; a cookie file is far
// smaller.
constexpr size_t kMaxFile = 16 << 20;

// Only the name is quoted here; json is inserted as it stands, so it must already be valid JSON,
// such as a JsonQuote result, true or a number.
std::string Field(std::string_view name, std::string_view json) { return JsonQuote(name) + ":" + std::string(json); }

}  // namespace

std::string SessionCookieParams(void* result, bool all_cookies) {
  std::string out = "[";
  void* list = nullptr;
  if (!result || !Dictionary_GetListByKey(result, "cookies", &list) || !list) return "[]";
  const int n = Dictionary_ItemGetCount(list);
  for (int i = 0; i < n; ++i) {
    // Fields are addressed by path from the list: the name of the third cookie is "[2].name".
    const std::string at = "[" + std::to_string(i) + "].";
    auto key = [&](const char* name) { return at + name; };
    // The cookies written below carry no "session" field, so restoring has to pass all_cookies or
    // it would drop them all.
    if (!all_cookies && !GetBool(list, key("session").c_str())) continue;
    if (GetBool(list, key("partitionKeyOpaque").c_str())) continue;
    const std::string name = GetString(list, key("name").c_str());
    const std::string domain = GetString(list, key("domain").c_str());
    const std::string path = GetString(list, key("path").c_str());
    // An incomplete cookie is skipped without failing the rest. An empty value is allowed.
    if (name.empty() || domain.empty() || path.empty()) continue;
    std::string cookie = "{" + Field("name", JsonQuote(name)) + "," +
                         Field("value", JsonQuote(GetString(list, key("value").c_str()))) + "," +
                         Field("domain", JsonQuote(domain)) + "," + Field("path", JsonQuote(path)) + "," +
                         Field("secure", GetBool(list, key("secure").c_str()) ? "true" : "false") + "," +
                         Field("httpOnly", GetBool(list, key("httpOnly").c_str()) ? "true" : "false");
    for (const char* text : {"sameSite", "priority", "sourceScheme"})
      if (const std::string value = GetString(list, key(text).c_str()); !value.empty())
        cookie += "," + Field(text, JsonQuote(value));
    if (Has(list, key("sourcePort").c_str()))
      cookie += "," + Field("sourcePort", std::to_string(GetInt(list, key("sourcePort").c_str(), -1)));
    if (const std::string site = GetString(list, key("partitionKey.topLevelSite").c_str()); !site.empty())
      cookie += "," + Field("partitionKey", "{" + Field("topLevelSite", JsonQuote(site)) + "," +
                                                Field("hasCrossSiteAncestor",
                                                      GetBool(list, key("partitionKey.hasCrossSiteAncestor").c_str())
                                                          ? "true"
                                                          : "false") +
                                                "}");
    cookie += "}";
    // A length of 1 means only the opening bracket is there. Testing that instead of i keeps
    // commas right when earlier cookies were skipped.
    if (out.size() > 1) out += ",";
    out += cookie;
  }
  return out + "]";
}

bool SaveSessionCookies(const std::string& path, std::string_view params) {
  const std::string text = "{\"cookies\":" + std::string(params) + "}\n";
  const std::string temporary = path + ".tmp";
  ::unlink(temporary.c_str());
  // O_EXCL insists on creating the file, hence the removal of a leftover just before.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    core::LogError("Chromium engine: unable to keep the session cookies (%s: %s)", temporary.c_str(),
                   std::strerror(errno));
    return false;
  }
  // The mode given to open is reduced by the umask; this sets it exactly.
  bool ok = ::fchmod(fd, 0600) == 0;
  // A write may take only part: of 100 bytes with 60 written, the next round starts at 60. An
  // interrupted call is repeated, and a result of 0 counts as failure.
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // Flushed before the rename, so that after a crash the final name does not stand for data that
  // never reached the disk.
  ok = ok && ::fsync(fd) == 0;
  // close comes first in the expression so that the descriptor is closed even when an earlier step
  // failed.
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) {
    core::LogError("Chromium engine: unable to keep the session cookies (%s: %s)", path.c_str(), std::strerror(errno));
    ::unlink(temporary.c_str());
  }
  return ok;
}

std::string RestoreSessionCookies(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // A file that cannot be opened, as when none was kept yet, gives an empty result without a log
  // entry; one that cannot be parsed is logged.
  if (fd < 0) return {};
  std::string text;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < kMaxFile) text.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  MessagePtr document = ParseMessage(text);
  if (!document) {
    core::LogWarning("Chromium engine: the kept session cookies could not be read (%s)", path.c_str());
    return {};
  }
  const std::string params = SessionCookieParams(Dictionary_SkipRoot(document->root), true);
  // With no usable cookie the result is an empty string, not an object with an empty list.
  return params == "[]" ? std::string() : "{\"cookies\":" + params + "}";
}

}  // namespace browser::cef::engine
