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
// path patterns (none configured: refused). Paths are matched after they
// are decoded, expanded and cleaned, as they are served. On top of that,
// "instances/" answers only the skin's own pages: a request must carry an
// Origin of the content URL (or of the development server), or, for HEAD
// and GET without one, a Referer on that origin; anything else is 403, so a
// page of another site loaded by the same browser cannot make native calls.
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

  // The verdict of the last ValidateConnection (the server asks the
  // observer to open the connection right after it).
  ValidateResult GetLastVerdict() const { return last_verdict_; }

 private:
  ValidateResult Decide(const unsigned char (&ip)[4], int port, double time);

  int32_t child_access_depth_;
  void* external_paths_;
  ValidateResult last_verdict_ = kRefused;
};

}  // namespace skin
