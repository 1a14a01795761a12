// Commands, events and hooks of the inner seam, and the tables between the
// DevTools protocol's names and the engine's codes.

#include "browser/cef/engine/devtools.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "browser/cef/engine/engine.h"
#include "core/dictionary.h"
#include "core/strw.h"

namespace browser::cef::engine {

// Wraps on_reply so that it sees the protocol's result or an error text, not the pipe's message
// type. Without on_reply an empty function goes to the pipe.
bool SendCommand(std::string_view session_id, std::string_view method, std::string_view params_json,
                 ReplyFunction on_reply) {
  Engine* engine = Current();
  if (!engine) return false;
  Pipe::ReplyFunction reply;
  if (on_reply) {
    reply = [on_reply = std::move(on_reply)](MessagePtr message) {
      // A reply with an error passes null as the result, so the handler can test either argument.
      on_reply(message->error.empty() ? message->result : nullptr, message->error);
    };
  }
  return engine->pipe.Send(session_id, method, params_json, std::move(reply)) >= 0;
}

bool SendCommandSync(std::string_view session_id, std::string_view method, std::string_view params_json,
                     void** result, std::string* error, int timeout_ms) {
  // Cleared first, so the caller finds null after any failure.
  if (result) *result = nullptr;
  Engine* engine = Current();
  if (!engine) {
    if (error) *error = "engine not running";
    return false;
  }
  // The reply is delivered by TID_IO, so a call from that thread would block the very thread it
  // waits for.
  MessagePtr reply = engine->pipe.Call(session_id, method, params_json, timeout_ms);
  if (!reply->error.empty()) {
    if (error) *error = reply->error;
    return false;
  }
  if (result) {
    *result = Dictionary_Create();
    // Merged into a new Dictionary because the reply's own tree belongs to the layer. A success
    // without a result object leaves this one empty, not null.
    if (reply->result) Dictionary_Merge(*result, reply->result, 0);
  }
  return true;
}

// Returns the id that RemoveEventHook needs, or 0 when nothing was added, either because no engine
// runs or because the hook is empty. Hooks are kept in the engine itself.
int AddEventHook(std::string_view method_prefix, EventHook hook) {
  Engine* engine = Current();
  if (!engine || !hook) return 0;
  std::lock_guard<std::mutex> lock(engine->mutex);
  int id = engine->next_hook++;
  // The prefix is copied, since the caller's view may not outlive this call.
  engine->hooks.push_back({id, std::string(method_prefix), std::move(hook)});
  return id;
}

void RemoveEventHook(int id) {
  Engine* engine = Current();
  if (!engine) return;
  std::lock_guard<std::mutex> lock(engine->mutex);
  auto& hooks = engine->hooks;
  // Ids come from a running counter, so at most one hook goes; an id that is not found changes
  // nothing.
  hooks.erase(std::remove_if(hooks.begin(), hooks.end(), [id](const Engine::Hook& h) { return h.id == id; }),
              hooks.end());
}

void SetSessionSetupHook(SessionSetupHook hook) {
  Engine* engine = Current();
  if (!engine) return;
  std::lock_guard<std::mutex> lock(engine->mutex);
  // Replaces the previous hook under the same mutex that guards the event hooks.
  engine->setup_hook = std::move(hook);
}

// Adds the quotes itself, so callers must not add their own: a"b becomes "a\"b".
std::string JsonQuote(std::string_view text) {
  std::string out = "\"";
  core::JsonEscapeAppend(out, text);
  out += '"';
  return out;
}

namespace {

// One row ties a code to both of its spellings, so the same table serves lookups in either
// direction.
struct ErrorName {
  cef_errorcode_t code;
  const char* net;     // Chromium's net error name, without "net::ERR_"
  const char* reason;  // Fetch.failRequest's reason, or null
};

// A null reason means Fetch.failRequest has no matching word: ErrorFromText then compares the net
// name only, and FailReasonOf falls back to "Failed". Both searches stop at the first match, so
// the order matters if a code or name is ever repeated.
constexpr ErrorName kErrors[] = {
    {ERR_FAILED, "FAILED", "Failed"},
    {ERR_ABORTED, "ABORTED", "Aborted"},
    {ERR_TIMED_OUT, "TIMED_OUT", "TimedOut"},
    {ERR_ACCESS_DENIED, "ACCESS_DENIED", "AccessDenied"},
    {ERR_CONNECTION_CLOSED, "CONNECTION_CLOSED", "ConnectionClosed"},
    {ERR_CONNECTION_RESET, "CONNECTION_RESET", "ConnectionReset"},
    {ERR_CONNECTION_REFUSED, "CONNECTION_REFUSED", "ConnectionRefused"},
    {ERR_CONNECTION_ABORTED, "CONNECTION_ABORTED", "ConnectionAborted"},
    {ERR_CONNECTION_FAILED, "CONNECTION_FAILED", "ConnectionFailed"},
    {ERR_NAME_NOT_RESOLVED, "NAME_NOT_RESOLVED", "NameNotResolved"},
    {ERR_INTERNET_DISCONNECTED, "INTERNET_DISCONNECTED", "InternetDisconnected"},
    {ERR_ADDRESS_UNREACHABLE, "ADDRESS_UNREACHABLE", "AddressUnreachable"},
    {ERR_BLOCKED_BY_CLIENT, "BLOCKED_BY_CLIENT", "BlockedByClient"},
    {ERR_BLOCKED_BY_RESPONSE, "BLOCKED_BY_RESPONSE", "BlockedByResponse"},
    {ERR_INVALID_ARGUMENT, "INVALID_ARGUMENT", nullptr},
    {ERR_INVALID_HANDLE, "INVALID_HANDLE", nullptr},
    {ERR_FILE_NOT_FOUND, "FILE_NOT_FOUND", nullptr},
    {ERR_FILE_TOO_BIG, "FILE_TOO_BIG", nullptr},
    {ERR_UNEXPECTED, "UNEXPECTED", nullptr},
    {ERR_NOT_IMPLEMENTED, "NOT_IMPLEMENTED", nullptr},
    {ERR_INSUFFICIENT_RESOURCES, "INSUFFICIENT_RESOURCES", nullptr},
    {ERR_OUT_OF_MEMORY, "OUT_OF_MEMORY", nullptr},
    {ERR_SSL_PROTOCOL_ERROR, "SSL_PROTOCOL_ERROR", nullptr},
    {ERR_ADDRESS_INVALID, "ADDRESS_INVALID", nullptr},
    {ERR_SSL_CLIENT_AUTH_CERT_NEEDED, "SSL_CLIENT_AUTH_CERT_NEEDED", nullptr},
    {ERR_TUNNEL_CONNECTION_FAILED, "TUNNEL_CONNECTION_FAILED", nullptr},
    {ERR_NO_SSL_VERSIONS_ENABLED, "NO_SSL_VERSIONS_ENABLED", nullptr},
    {ERR_SSL_VERSION_OR_CIPHER_MISMATCH, "SSL_VERSION_OR_CIPHER_MISMATCH", nullptr},
    {ERR_SSL_RENEGOTIATION_REQUESTED, "SSL_RENEGOTIATION_REQUESTED", nullptr},
    {ERR_PROXY_CONNECTION_FAILED, "PROXY_CONNECTION_FAILED", nullptr},
    {ERR_CERT_COMMON_NAME_INVALID, "CERT_COMMON_NAME_INVALID", nullptr},
    {ERR_CERT_DATE_INVALID, "CERT_DATE_INVALID", nullptr},
    {ERR_CERT_AUTHORITY_INVALID, "CERT_AUTHORITY_INVALID", nullptr},
    {ERR_CERT_CONTAINS_ERRORS, "CERT_CONTAINS_ERRORS", nullptr},
    {ERR_CERT_NO_REVOCATION_MECHANISM, "CERT_NO_REVOCATION_MECHANISM", nullptr},
    {ERR_CERT_UNABLE_TO_CHECK_REVOCATION, "CERT_UNABLE_TO_CHECK_REVOCATION", nullptr},
    {ERR_CERT_REVOKED, "CERT_REVOKED", nullptr},
    {ERR_CERT_INVALID, "CERT_INVALID", nullptr},
    {ERR_CERT_WEAK_SIGNATURE_ALGORITHM, "CERT_WEAK_SIGNATURE_ALGORITHM", nullptr},
    {ERR_CERT_NON_UNIQUE_NAME, "CERT_NON_UNIQUE_NAME", nullptr},
    {ERR_CERT_WEAK_KEY, "CERT_WEAK_KEY", nullptr},
    {ERR_CERT_NAME_CONSTRAINT_VIOLATION, "CERT_NAME_CONSTRAINT_VIOLATION", nullptr},
    {ERR_CERT_VALIDITY_TOO_LONG, "CERT_VALIDITY_TOO_LONG", nullptr},
    {ERR_INVALID_URL, "INVALID_URL", nullptr},
    {ERR_DISALLOWED_URL_SCHEME, "DISALLOWED_URL_SCHEME", nullptr},
    {ERR_UNKNOWN_URL_SCHEME, "UNKNOWN_URL_SCHEME", nullptr},
    {ERR_INVALID_REDIRECT, "INVALID_REDIRECT", nullptr},
    {ERR_TOO_MANY_REDIRECTS, "TOO_MANY_REDIRECTS", nullptr},
    {ERR_UNSAFE_REDIRECT, "UNSAFE_REDIRECT", nullptr},
    {ERR_UNSAFE_PORT, "UNSAFE_PORT", nullptr},
    {ERR_INVALID_RESPONSE, "INVALID_RESPONSE", nullptr},
    {ERR_INVALID_CHUNKED_ENCODING, "INVALID_CHUNKED_ENCODING", nullptr},
    {ERR_METHOD_NOT_SUPPORTED, "METHOD_NOT_SUPPORTED", nullptr},
    {ERR_UNEXPECTED_PROXY_AUTH, "UNEXPECTED_PROXY_AUTH", nullptr},
    {ERR_EMPTY_RESPONSE, "EMPTY_RESPONSE", nullptr},
    {ERR_RESPONSE_HEADERS_TOO_BIG, "RESPONSE_HEADERS_TOO_BIG", nullptr},
    {ERR_REQUEST_RANGE_NOT_SATISFIABLE, "REQUEST_RANGE_NOT_SATISFIABLE", nullptr},
    {ERR_CACHE_MISS, "CACHE_MISS", nullptr},
    {ERR_INSECURE_RESPONSE, "INSECURE_RESPONSE", nullptr},
};

}  // namespace

cef_errorcode_t ErrorFromText(std::string_view text) {
  std::string_view name = text;
  // The two prefixes are removed independently: "net::ERR_ABORTED" and "ERR_ABORTED" both become
  // "ABORTED", while "Aborted" passes unchanged and matches the reason column. Case counts. substr
  // clamps its length, so short or empty text does no harm.
  if (name.substr(0, 5) == "net::") name.remove_prefix(5);
  if (name.substr(0, 4) == "ERR_") name.remove_prefix(4);
  for (const auto& e : kErrors) {
    if (name == e.net) return e.code;
    // The null test must come first, as comparing a string_view with a null pointer is undefined.
    if (e.reason && name == e.reason) return e.code;
  }
  return ERR_FAILED;
}

// ERR_TIMED_OUT gives "TimedOut", while ERR_CERT_REVOKED has no reason and gives "Failed". The
// view points at a string literal, so it stays valid after the call.
std::string_view FailReasonOf(cef_errorcode_t error) {
  for (const auto& e : kErrors)
    if (e.code == error && e.reason) return e.reason;
  return "Failed";
}

cef_resource_type_t ResourceTypeOf(std::string_view type, bool main_frame) {
  struct Entry {
    const char* name;
    cef_resource_type_t type;
  };
  // Several names share a code: "XHR" and "Fetch" are both RT_XHR, and "TextTrack" counts as
  // media. The rows with RT_SUB_RESOURCE give the same answer as the fallback below.
  static constexpr Entry kTypes[] = {
      {"Stylesheet", RT_STYLESHEET}, {"Script", RT_SCRIPT},     {"Image", RT_IMAGE},
      {"Font", RT_FONT_RESOURCE},    {"Media", RT_MEDIA},       {"XHR", RT_XHR},
      {"Fetch", RT_XHR},             {"Ping", RT_PING},         {"CSPViolationReport", RT_CSP_REPORT},
      {"Prefetch", RT_PREFETCH},     {"TextTrack", RT_MEDIA},   {"Manifest", RT_SUB_RESOURCE},
      {"EventSource", RT_SUB_RESOURCE}, {"WebSocket", RT_SUB_RESOURCE}, {"Other", RT_SUB_RESOURCE},
  };
  // Handled outside the table because the name alone does not decide it: the same "Document" is a
  // main or a sub frame depending on the caller's flag.
  if (type == "Document") return main_frame ? RT_MAIN_FRAME : RT_SUB_FRAME;
  for (const auto& e : kTypes)
    if (type == e.name) return e.type;
  return RT_SUB_RESOURCE;
}

}  // namespace browser::cef::engine
