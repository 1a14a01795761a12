#pragma once
// The embedded HTTP/1.1 server for local clients: the skin's content and
// script server and the notification end point between the user-interface
// process and its elevated worker. It owns the listener, the connections
// and a connection filter; everything an answer holds comes from the
// observer its user hands to the constructor.
//
// The server has no thread of its own. The thread that calls Start owns it
// (the main thread or a core thread, whose event queue it posts to): that
// thread calls Process once per pass of its loop, and the socket engine's
// callbacks hand every accepted connection, every request and every space
// made for a body back to it through its event queue; the engine sends the
// output by itself. Observers and the connection operations run on the
// owner only.
//
// The server listens on 127.0.0.1 unless told otherwise, serves at most
// kWebServerMaxConnections open sockets, and refuses what could confuse a
// kept-alive connection or reach it from a web page: foreign Host names,
// dot-segment paths, ambiguous body lengths, any Transfer-Encoding, control
// bytes anywhere in the request line and methods of more than 16 bytes
// (400), and versions other than HTTP/1.0 and HTTP/1.1 (505).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/log.h"
#include "core/webserverfilter.h"

namespace core {

class WebServerConnection;

inline constexpr const char* kWebServerCoreName = "Vodu-Zed";
inline constexpr int kWebServerMaxConnections = 128;
// A request head (its empty line included) must be shorter than this.
inline constexpr int kWebServerHeaderLimit = 8192;
// A begun request head must be complete within this many seconds, even
// while idle time-outs are off.
inline constexpr double kWebServerHeadTimeout = 10;

class WebServer {
 public:
  // Connections are passed by reference and stand for their request; the
  // callbacks run on the owner thread.
  class Observer {
   public:
    virtual ~Observer() = default;
    // The request head is parsed and the response headers are empty.
    virtual void RequestHeader(WebServerConnection& conn) = 0;
    // available bytes of a POST body wait; read them with
    // WebServer_ConnectionRequestRead. False refuses the body (405).
    virtual bool RequestBody(WebServerConnection& conn, int available);
    // Sets status, length and headers; may write a short body at once.
    // True when more body follows in ResponseBody.
    virtual bool ResponseHeader(WebServerConnection& conn) = 0;
    // space bytes are free for the body; true while more is to come.
    virtual bool ResponseBody(WebServerConnection& conn, int space) = 0;
    // A new connection passed the filter; false closes it.
    virtual bool ConnectionOpen(WebServerConnection& conn) = 0;
    // Called once when the connection closes: free the per-connection state.
    virtual void ConnectionClose(WebServerConnection& conn) = 0;
    // The listener was (re)opened on this address and port.
    virtual void ListenChanged(WebServer& server, const unsigned char* ip, int port) = 0;
  };

  // The observer is not owned. The listener is created closed.
  WebServer(const Printable* parent, Observer* observer);
  // Stops, drops the server's pending events and destroys what is left.
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Takes ownership, deleting the previous filter.
  void set_filter(std::unique_ptr<WebServerFilter>&& filter);
  // Records the owner thread; the next pass opens the listener.
  bool Start();
  // One processing pass; always true.
  bool Process();

  struct Impl;

 private:
  friend struct WebServerAccess;
  uint32_t class_id_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace core

// Configuration (the server as void*; true unless noted).
// Replaces the port list by one port and reopens the listener.
bool WebServer_SetListenPort(void* server, int port);
bool WebServer_AddListenPort(void* server, int port);
// Empties the port list: the next listener takes any free port.
bool WebServer_ResetListenPort(void* server);
// ip: 4 bytes; a first byte of 0 means any address.
bool WebServer_SetListenIP(void* server, const unsigned char* ip);
// Seconds before a new cycle through the port list (30 by default).
bool WebServer_SetListenAttemptWait(void* server, int seconds);
// Idle seconds before a connection is closed (60 by default, 0: never).
bool WebServer_SetTimeout(void* server, int seconds);
bool WebServer_SetPersistentConnections(void* server, bool persistent);
bool WebServer_Start(void* server);
// Inside an observer callback the stop happens at the end of that pass.
bool WebServer_Stop(void* server);
bool WebServer_IsRunning(void* server);
bool WebServer_GetActiveListenIP(void* server, unsigned char* out);
int WebServer_GetActiveListenPort(void* server);
// The reason phrase of a status code; empty for codes without one.
const char* WebServer_TranslateResponseCode(int code);

// Connection operations, from observer callbacks on the owner thread.
std::string WebServer_ConnectionGetRequestHeader(void* server, core::WebServerConnection& conn, const char* name);
bool WebServer_ConnectionGetRequestHeaderPtr(void* server, core::WebServerConnection& conn, const char* name,
                                             const char** value);
const char* WebServer_ConnectionGetMethod(void* server, core::WebServerConnection& conn);
// The full request target.
const char* WebServer_ConnectionGetURL(void* server, core::WebServerConnection& conn);
// The target's path without query and fragment, as sent ("default.htm"
// when it has none).
const char* WebServer_ConnectionGetFilename(void* server, core::WebServerConnection& conn);
int WebServer_ConnectionGetPort(void* server, core::WebServerConnection& conn);
double WebServer_ConnectionGetLastTouch(void* server, core::WebServerConnection& conn);
bool WebServer_ConnectionSetUserHandle(void* server, core::WebServerConnection& conn, void* user);
void* WebServer_ConnectionGetUserHandle(void* server, core::WebServerConnection& conn);
int WebServer_ConnectionGetResponseCode(void* server, core::WebServerConnection& conn);
// Sets (or replaces) a response header to the formatted text; false, and
// logged, when the name or the text would break the header block.
bool WebServer_ConnectionSetResponseHeader(void* server, core::WebServerConnection& conn, const char* name,
                                           const char* format, ...) __attribute__((format(printf, 4, 5)));
// length -1: no length; the connection then closes after the body.
bool WebServer_ConnectionSetResponse(void* server, core::WebServerConnection& conn, int code, int64_t length);
// From RequestHeader or RequestBody: answers code with an empty body and the
// response headers set so far, reads no more of the request body, and
// closes the connection after the answer. False elsewhere.
bool WebServer_ConnectionRefuse(void* server, core::WebServerConnection& conn, int code);
// Takes up to size bytes of the request body.
bool WebServer_ConnectionRequestRead(void* server, core::WebServerConnection& conn, void* buffer, int size,
                                     int* read);
// Sends the head first when it is not sent yet, then as much of the body as
// fits (*written). False when the head cannot be sent or the bytes would
// pass the announced length.
bool WebServer_ConnectionResponseWrite(void* server, core::WebServerConnection& conn, const void* data, int size,
                                       int* written);
// As WebServer_ConnectionResponseWrite, but without a copy: all size bytes
// (as far as the announced length allows) are sent where they are, and
// owner, which keeps them alive and unchanged, is released once they are
// sent or the connection is gone. They take no room in the write buffer.
bool WebServer_ConnectionResponseWriteShared(void* server, core::WebServerConnection& conn,
                                             std::shared_ptr<const void> owner, const void* data, int64_t size);

namespace core::internal {

// Test seam: the server's monotonic clock (seconds) for time-outs, lingering
// and listen waits; null restores Time_GetCurrent.
void WebServer_SetClock(double (*clock)());

// Test seam: called on the owner thread each time it has looked at a
// connection's buffered bytes and found no whole request head, before it
// acts on what it saw; null for none.
void WebServer_SetHeadLookHook(void (*hook)());

// Test seam: runs bytes through a new connection that has no socket, as if a
// client sent them in these pieces and read every answer at once; returns
// the bytes the server wrote. The connection passes the filter and the
// observer's ConnectionOpen like any other, and is closed at the end.
std::string WebServer_RunConnection(void* server, const std::string_view* pieces, int count);

}  // namespace core::internal
