#pragma once
// The skin web server: a local HTTP server on 127.0.0.1 that serves the
// skin's content to a browser that cannot use the in-process carriers,
// serves configured paths to other local callers, and offers pages the
// script interface "instances/" (create, call and release script instances
// as a small REST interface). It is the observer of a core::WebServer that
// the skin application pumps from the main thread; everything here runs on
// that thread.
//
// Who may ask what: the connection filter gives full access to this process
// and its close relatives (the responsible process, and parents up to the
// child-access depth), and limits every other local caller to the external
// path patterns (none configured: refused). The peer is found from the
// kernel's socket diagnostics: another user is a stranger on its user id
// alone, and only this process and its descendants are looked through for
// the socket. No one peer holds more than kSkinWebServerPeerConnections
// connections. Paths are matched after they are decoded, expanded and
// cleaned, as they are served.
//
// On top of that, "instances/" answers only the skin's own pages, and
// decides on a request's head, before any of its body is kept: it must
// carry the bridge header kSkinWebServerBridgeHeader, which no beacon, form
// or link can send (from anywhere else it takes a preflight that is never
// granted), and an Origin of the content URL (or of the development
// server), or, for HEAD and GET without one, a Referer on that origin;
// anything else is 403 and a close, so a page of another site, or a
// sandboxed frame, cannot make native calls. A script call's body is at most
// kSkinWebServerScriptBodyLimit bytes, a posted form's (the query of a
// content path, as an OAuth answer) kSkinWebServerFormBodyLimit; more is 413
// and a close. Methods other than GET, HEAD, POST, DELETE and OPTIONS are
// 501.
//
// A content answer of 400 or more counts against the client port of a
// caller limited to external paths (a missing favicon or ".map" does not);
// full-access callers share kept-alive connections and are never blocked.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/webserverfilter.h"

inline constexpr uint32_t kSkinWebServerClassId = 0x5eb5e7e1;
inline constexpr const char* kSkinWebServerBridgeHeader = "X-QVX-Bridge";
inline constexpr int64_t kSkinWebServerScriptBodyLimit = 1 << 20;
inline constexpr int64_t kSkinWebServerFormBodyLimit = 64 << 10;
inline constexpr int kSkinWebServerPeerConnections = 32;

// Called when the server (re)opens its listener: address (4 bytes), port.
using SkinWebServerListenChanged = bool (*)(void* user, void* server, const unsigned char* ip, int port);

// The stopped server: 127.0.0.1, any free port, persistent connections.
void* SkinWebServer_Create();
// Stops and frees the server; clears *server.
bool SkinWebServer_Delete(void** server);
// Starts the core server and installs a new filter with the current depth
// and external paths.
bool SkinWebServer_Start(void* server);
// One pass of the core server.
bool SkinWebServer_Process(void* server);
bool SkinWebServer_IsRunning(void* server);
bool SkinWebServer_AddListenPort(void* server, int port);
bool SkinWebServer_ResetListenPort(void* server);
// "http://127.0.0.1:PORT/" once listening, else empty.
std::string SkinWebServer_GetAddressPath(void* server);
bool SkinWebServer_SetListenChangedCallback(void* server, void* user, SkinWebServerListenChanged function);
// A dictionary of path patterns (not owned; read by the next start), or null.
bool SkinWebServer_SetExternallyAccessiblePaths(void* server, void* list);
// How many parent steps a peer may be below this process (read by the next
// start); the host sets 1.
bool SkinWebServer_SetEnableChildAccess(void* server, int depth);
// The body of a creation request: true when it is a JSON object with the
// strings "typename" and "window"; "instanceId" is optional.
bool SkinWebServer_ParseCreateInstance(void* server, std::string_view body, std::string& typeName,
                                       std::string& window, std::string& instanceId);

namespace skin {

// The name a request path stands for, as it is served and checked: decoded
// once, macros expanded, cleaned ("/" + the entry name); nothing when it
// climbs above the root or holds a NUL byte.
std::optional<std::string> SkinWebServer_RequestPath(std::string_view filename);

class SkinWebServerFilter : public core::WebServerFilter {
 public:
  // externalPaths: a dictionary of patterns (not owned), or null.
  SkinWebServerFilter(bool locked, int childAccessDepth, void* externalPaths);

  ValidateResult ValidateConnection(const unsigned char (&ip)[4], int port, double time) override;
  bool ValidatePath(const char* path, ValidateResult verdict) override;

  // The server's own address, the other end of every connection.
  void SetListenAddress(const unsigned char* ip, int port);

  // The verdict of the last ValidateConnection (the server asks the
  // observer to open the connection right after it), and who the peer was:
  // its process id when it is this process or a descendant, minus one less
  // its user id when only that is known, 0 when nothing is.
  ValidateResult GetLastVerdict() const { return last_verdict_; }
  int64_t GetLastPeer() const { return last_peer_; }

 private:
  ValidateResult Decide(const unsigned char (&ip)[4], int port, double time);

  int32_t child_access_depth_;
  void* external_paths_;
  unsigned char listen_ip_[4] = {127, 0, 0, 1};
  int listen_port_ = 0;
  ValidateResult last_verdict_ = kRefused;
  int64_t last_peer_ = 0;
  int last_holder_ = 0;  // the descendant that held the last peer's socket
};

}  // namespace skin
