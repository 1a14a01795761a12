// Credentials in the Secret Service (libsecret over the session bus), with
// the credential file store in command-line mode and where no bus answers.

#include "core/credentials.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/debug.h"
#include "core/posix/credentialfile.h"
#include "core/str.h"
#include "core/url.h"

namespace {

using core::internal::WebHost;

// Stores, finds and deletes login credentials as Secret Service items, handing each request to the
// PlatformPosix functions when Keyring returns null. Generic credentials are keyed by a target
// string, web ones by protocol, host, port and an optional realm. A call checks its arguments,
// asks Keyring for the service, builds an attribute table and passes it to Search, Store or Clear.
// Lookups end in ReadFirst, which copies the result into plain strings, and the interop variants
// copy those on into caller buffers. The unique_ptr aliases own the GLib references, so early
// returns release them.
struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct TableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
// Frees the list nodes and drops the reference held on each item, so an item pointer taken from
// the list must not be used once its Items is gone.
struct ListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using Service = std::unique_ptr<SecretService, ObjectUnref>;
using Attributes = std::unique_ptr<GHashTable, TableUnref>;
using Value = std::unique_ptr<SecretValue, ValueUnref>;
using Items = std::unique_ptr<GList, ListFree>;

// Holds the GError a GLib call may allocate and frees it on scope exit. It starts null because
// GLib requires an unset error to be passed in. The wrappers here don't pass the error on: callers
// see just null or false.
struct Error {
  GError* error = nullptr;
  ~Error() {
    if (error) g_error_free(error);
  }
};

// Generic items: service = target, account = user name.
const SecretSchema* GenericSchema() {
  // Built once, on first use, and kept for the life of the process, so the returned pointer stays
  // valid. Zero-initialising the struct leaves a null name after the two attributes, which is how
  // libsecret finds the end of the array.
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.kethralauncher.Credential";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

const SecretSchema* NetworkSchema() { return SECRET_SCHEMA_COMPAT_NETWORK; }

// The Secret Service, or null when credentials go to the file store: in
// command-line mode, or when no session bus answers.
Service Keyring() {
  // Tested before the bus is contacted, so command-line mode doesn't depend on a running session.
  if (Debug_Flags() & core::debug_flags::kCmdline) return nullptr;
  Error e;
  return Service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &e.error));
}

// The table owns its keys and values and frees both with g_free, so whatever is inserted must be a
// GLib allocation; Put sees to that with g_strdup.
Attributes NewAttributes() { return Attributes(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free)); }

void Put(const Attributes& attributes, const char* key, const std::string& value) {
  g_hash_table_insert(attributes.get(), g_strdup(key), g_strdup(value.c_str()));
}

// Returns null both when nothing matches and when the call fails. Items are unlocked and their
// secrets loaded up front, since ReadFirst reads the secret straight from the item. Without all,
// the service returns at most one match.
Items Search(const Service& service, const SecretSchema* schema, const Attributes& attributes, bool all) {
  Error e;
  const int flags = SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS | (all ? SECRET_SEARCH_ALL : 0);
  return Items(secret_service_search_sync(service.get(), schema, attributes.get(),
                                          static_cast<SecretSearchFlags>(flags), nullptr, &e.error));
}

bool Store(const Service& service, const SecretSchema* schema, const Attributes& attributes, const char* label,
           const char* password) {
  Error e;
  // A length of -1 makes libsecret measure the password up to its terminating zero.
  Value value(secret_value_new(password, -1, "text/plain"));
  return secret_service_store_sync(service.get(), schema, attributes.get(), SECRET_COLLECTION_DEFAULT, label,
                                   value.get(), nullptr, &e.error);
}

bool Clear(const Service& service, const SecretSchema* schema, const Attributes& attributes) {
  Error e;
  return secret_service_clear_sync(service.get(), schema, attributes.get(), nullptr, &e.error);
}

bool Delete(SecretItem* item) {
  Error e;
  return secret_item_delete_sync(item, nullptr, &e.error);
}

// Gives an empty string for a missing attribute. The text belongs to the table, which is released
// on return, hence the copy.
std::string AttributeOf(SecretItem* item, const char* key) {
  Attributes attributes(secret_item_get_attributes(item));
  const auto* text = attributes ? static_cast<const char*>(g_hash_table_lookup(attributes.get(), key)) : nullptr;
  return text ? text : "";
}

// The first item's account attribute and secret; absent when either is missing.
std::optional<PlatformCredential> ReadFirst(const Items& items, const char* accountKey) {
  if (!items) return std::nullopt;
  auto* item = static_cast<SecretItem*>(items->data);
  Attributes attributes(secret_item_get_attributes(item));
  // Borrowed from the table, so attributes must outlive the copy made in the return statement.
  const auto* user = attributes ? static_cast<const char*>(g_hash_table_lookup(attributes.get(), accountKey)) : nullptr;
  Value secret(secret_item_get_secret(item));
  if (!user || !secret) return std::nullopt;
  gsize length = 0;
  // The length comes from the secret itself, so a stored value containing zero bytes is kept
  // whole.
  const gchar* bytes = secret_value_get(secret.get(), &length);
  return PlatformCredential{user, std::string(bytes ? bytes : "", bytes ? length : 0)};
}

// Stored web kinds and their protocol attribute.
const char* Protocol(int kind) {
  using namespace core::web_credential;
  switch (kind) {
    case kHttp:
      return "http";
    case kHttps:
      return "https";
    case kHttpProxy:
      return "http-proxy";
    case kHttpsProxy:
      return "https-proxy";
    default:
      return nullptr;
  }
}

// Builds the attributes that identify a web item, without the user, so that a match finds the
// entry for any account. The kind must be one Protocol knows, since a null protocol can't become a
// string.
Attributes WebMatch(int kind, const WebHost& where, const char* realm) {
  Attributes attributes = NewAttributes();
  Put(attributes, "protocol", Protocol(kind));
  Put(attributes, "server", where.host);
  Put(attributes, "port", std::to_string(where.port));
  // With a null or empty realm no domain is set, and the match then accepts items whatever their
  // domain.
  if (realm && *realm) Put(attributes, "domain", realm);
  return attributes;
}

bool SetWeb(const Service& service, int kind, const WebHost& where, const char* realm, const char* user,
            const char* password) {
  // A missing user or password means removal: the first match is deleted, and the result is false
  // if there was none.
  if (!user || !password) {
    Items items = Search(service, NetworkSchema(), WebMatch(kind, where, realm), false);
    return items && Delete(static_cast<SecretItem*>(items->data));
  }
  // The user is one of the stored attributes, so storing a second account would add an item beside
  // the first. Clearing by the match without the user removes the old entry first. The result is
  // ignored because there may be nothing to clear.
  Clear(service, NetworkSchema(), WebMatch(kind, where, realm));
  Attributes attributes = WebMatch(kind, where, realm);
  Put(attributes, "user", user);
  Put(attributes, "authtype", "default");
  const std::string label = where.host + ":" + std::to_string(where.port);
  return Store(service, NetworkSchema(), attributes, label.c_str(), password);
}

bool CopyOut(const std::optional<PlatformCredential>& found, char* userBuffer, int userSize, char* passwordBuffer,
             int passwordSize) {
  // Emptied first, so that a failed lookup leaves empty strings rather than old contents.
  if (userBuffer && userSize > 0) userBuffer[0] = 0;
  if (passwordBuffer && passwordSize > 0) passwordBuffer[0] = 0;
  if (!found) return false;
  if (userBuffer && userSize > 0) String_CopyLength(userBuffer, found->user.c_str(), static_cast<size_t>(userSize));
  if (passwordBuffer && passwordSize > 0)
    String_CopyLength(passwordBuffer, found->password.c_str(), static_cast<size_t>(passwordSize));
  // True only if both buffers exist and both values fit with their terminator: an 8-character
  // password needs a size of at least 9. The max turns a negative size into 0 before the cast,
  // which would otherwise make it huge.
  return userBuffer && passwordBuffer && found->user.size() < static_cast<size_t>(std::max(userSize, 0)) &&
         found->password.size() < static_cast<size_t>(std::max(passwordSize, 0));
}

}  // namespace

namespace core::internal {

// Splits a host with an optional port. "example.org:8080" gives example.org and 8080, "[::1]:8080"
// gives ::1 and 8080, and "::1" is taken whole as the host. Without a port, where.port keeps its
// default. An unclosed bracket, text other than a port after the bracket, an empty host or an
// unparsable port gives no result.
std::optional<WebHost> SplitWebHost(std::string_view text) {
  WebHost where;
  std::string_view port;
  bool hasPort = false;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    where.host = std::string(text.substr(1, close - 1));
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      port = rest.substr(1);
      hasPort = true;
    }
  } else {
    const size_t colon = text.find(':');
    // More than one colon: a bare IPv6 address without a port.
    if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
      where.host = std::string(text.substr(0, colon));
      port = text.substr(colon + 1);
      hasPort = true;
    } else {
      where.host = std::string(text);
    }
  }
  if (where.host.empty()) return std::nullopt;
  if (hasPort) {
    const std::optional<int> number = URL_ParsePortNumber(port, true);
    if (!number) return std::nullopt;
    where.port = *number;
  }
  return where;
}

}  // namespace core::internal

void Platform_SetCredentialStorage(const char* directory) {
  // The file store also serves where no session bus answers, so the folder
  // is kept whatever the mode; it is only used by the file store.
  if (directory) PlatformPosix_SetCredentialStorage(directory);
}

bool Platform_SetCredential(const char* target, const char* user, const char* password) {
  core::CheckPointer(target);
  const Service service = Keyring();
  if (!service) return PlatformPosix_SetCredential(target, user, password);
  Attributes match = NewAttributes();
  Put(match, "service", target);
  // Matches on the target alone, so the entries of every account under it are cleared.
  if (!user || !password) return Clear(service, GenericSchema(), match);
  Attributes attributes = NewAttributes();
  Put(attributes, "service", target);
  Put(attributes, "account", user);
  // Stored before the others are deleted, so a failed store leaves the earlier credential in
  // place.
  if (!Store(service, GenericSchema(), attributes, target, password)) return false;
  // One item per target: the new one replaces those of other accounts.
  Items items = Search(service, GenericSchema(), match, true);
  // With alice stored and bob now set, both items match the target and alice's is deleted.
  // Deleting acts on the service, not on this list, so walking on is fine.
  for (GList* each = items.get(); each; each = each->next) {
    auto* item = static_cast<SecretItem*>(each->data);
    if (AttributeOf(item, "account") != user) Delete(item);
  }
  return true;
}

std::optional<PlatformCredential> Platform_GetCredential(const char* target) {
  core::CheckPointer(target);
  const Service service = Keyring();
  if (!service) return PlatformPosix_GetCredential(target);
  Attributes match = NewAttributes();
  Put(match, "service", target);
  return ReadFirst(Search(service, GenericSchema(), match, false), "account");
}

bool Platform_SetWebCredential(int kind, const char* host, const char* realm, const char* user,
                               const char* password) {
  using namespace core::web_credential;
  core::CheckPointer(host);
  std::vector<int> kinds{kind};
  if (kind == kWeb) kinds = {kHttp, kHttps};
  if (kind == kProxy) kinds = {kHttpProxy, kHttpsProxy};
  // Checking the front is enough: a combined kind has been expanded to two valid ones, and any
  // other kind is alone in the list.
  core::Assert(Protocol(kinds.front()) != nullptr, "false", "%s: Invalid type parameter",
               "Platform_SetWebCredential");
  const Service service = Keyring();
  // The file store gets the original kind, not the expanded list.
  if (!service) return PlatformPosix_SetWebCredential(kind, host, realm, user, password);
  const std::optional<WebHost> where = core::internal::SplitWebHost(host);
  if (!where) return false;
  bool done = false;
  // The |= has no short circuit, so both protocols are processed even after the first succeeds;
  // one success makes the result true.
  for (int each : kinds) done |= SetWeb(service, each, *where, realm, user, password);
  return done;
}

std::optional<PlatformCredential> Platform_GetWebCredential(int kind, const char* host, const char* realm) {
  using namespace core::web_credential;
  core::CheckPointer(host);
  // Setting a combined kind writes an entry for both protocols, so reading looks up just the plain
  // http or http-proxy one.
  const int lookup = kind == kWeb ? kHttp : kind == kProxy ? kHttpProxy : kind;
  core::Assert(Protocol(lookup) != nullptr, "false", "%s: Invalid type parameter", "FindWebCredential");
  const Service service = Keyring();
  if (!service) return PlatformPosix_GetWebCredential(kind, host, realm);
  const std::optional<WebHost> where = core::internal::SplitWebHost(host);
  if (!where) return std::nullopt;
  return ReadFirst(Search(service, NetworkSchema(), WebMatch(lookup, *where, realm), false), "user");
}

bool Platform_GetCredentialInterop(const char* target, char* userBuffer, int userSize, char* passwordBuffer,
                                   int passwordSize) {
  return CopyOut(Platform_GetCredential(target), userBuffer, userSize, passwordBuffer, passwordSize);
}

bool Platform_GetWebCredentialInterop(int kind, const char* host, const char* realm, char* userBuffer, int userSize,
                                      char* passwordBuffer, int passwordSize) {
  return CopyOut(Platform_GetWebCredential(kind, host, realm), userBuffer, userSize, passwordBuffer, passwordSize);
}
