#pragma once
// Routing of a page's network requests. Every request of a page session
// pauses in the engine (its "Fetch" domain, pattern "*", request stage); the
// router builds a request object from it and asks, in order, the client's
// request handler (OnBeforeResourceLoad: cancel, or change URL and
// headers; then its own resource handler), then the registered
// scheme-handler factories. When none answers, the request continues to the
// network; a resource handler answers the request (Open, GetResponseHeaders, Skip, Read), and its
// answer fulfils it. A URL request made over the paused request continues it
// and stops at its response, which the URL request's client receives before
// the handler answers. Credential challenges go to the client's
// GetAuthCredentials, or the URL request client's, and are answered through
// their callback.
//
// The router runs on the thread that delivers the session's events; work
// that resumes from a callback (on any thread) runs in order, one item at a
// time, on the thread that resumes it, never nested in a handler call.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "browser/cef/engine/cef.h"
#include "browser/cef/engine/devtools.h"
#include "browser/cef/engine/request.h"

namespace browser::cef::engine {

// What the router needs of one page session.
class FetchSession {
 public:
  virtual ~FetchSession() = default;
  // Sends a command of this session; params is a JSON object's text. The
  // reply (which may be empty) comes on the session's event thread: with
  // the result, or null and the error; also when the command could not go.
  virtual void Send(const std::string& method, const std::string& params, ReplyFunction reply) = 0;
  // New references, or null.
  virtual cef_browser_t* GetBrowser() = 0;
  virtual cef_frame_t* GetFrame(const std::string& frameId) = 0;
  virtual cef_request_handler_t* GetRequestHandler() = 0;
  virtual bool IsMainFrame(const std::string& frameId) = 0;
  // The origin of the frame's document as the session last told it ("":
  // unknown); kept in the order of the session's events.
  virtual std::string FrameOrigin(const std::string& frameId) = 0;

};

class FetchRouter {
 public:
  explicit FetchRouter(std::shared_ptr<FetchSession> session);
  ~FetchRouter();
  FetchRouter(const FetchRouter&) = delete;
  FetchRouter& operator=(const FetchRouter&) = delete;

  // The command that makes the session pause its requests; sent before the
  // page's first navigation.
  static const char* EnableMethod() { return "Fetch.enable"; }
  static std::string EnableParams();
  void Enable();

  // One event of the session ("Fetch.requestPaused", "Fetch.authRequired",
  // and the "Network" load events); params is a Dictionary. Answers false
  // for events that are not the router's.
  bool OnEvent(std::string_view method, void* params);

  // The session ends: handlers still answering are cancelled and URL
  // requests end as cancelled; later callbacks do nothing.
  void Close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Routing for every page session of the running engine: each new session
// gets a router (and pauses its requests), its events reach it, and it goes
// when the session detaches. Started by each engine start (which also ends
// the routers of an engine before it); StopFetchRouting ends it earlier.
void StartFetchRouting();
void StopFetchRouting();

// create_urlrequest (fetch.h) works over the request the router is routing
// on this thread for that frame (inside a factory's create or the request
// handler's get_resource_handler); elsewhere it answers null.

// Entries added to the cross-origin whitelist, as "source -> scheme://domain"
// with "(subdomains)" when asked; for logs and tests.
std::vector<std::string> CrossOriginWhitelist();

}  // namespace browser::cef::engine
