#pragma once
// The notification end point of this process: the channel over which a
// user-interface process and its elevated workflow worker hand each other
// notifications. The workflow application owns one per process.
//
// An end point is a small HTTP server on the loopback address that streams
// every notification of this process, RC4-enciphered, to each peer that
// came with a one-time key it handed out; and a client of each peer's
// server, firing what that peer streams. A peer counts as connected while
// both directions stand. An end point made in an elevated process lets only
// a short list of notifications in; a worker's server admits connections
// only from processes it trusts. Main thread only.

#include <cstddef>
#include <map>
#include <set>
#include <string>

#include "core/webserverfilter.h"

struct NotificationEndPoint;

NotificationEndPoint* NotificationEndPoint_Create();
// Clears *endPoint; a null end point is ignored.
bool NotificationEndPoint_Delete(NotificationEndPoint** endPoint);
// The sender of the end point's notifications and its "EndPoint-ID".
const char* NotificationEndPoint_GetInstanceId(NotificationEndPoint* endPoint);
// "Running" follows once the server listens.
bool NotificationEndPoint_Start(NotificationEndPoint* endPoint);
bool NotificationEndPoint_Stop(NotificationEndPoint* endPoint);
bool NotificationEndPoint_IsRunning(NotificationEndPoint* endPoint);
// Running and serving at least one stream.
bool NotificationEndPoint_IsConnected(NotificationEndPoint* endPoint);
// A new URL with a one-time key; empty while the server has no port.
std::string NotificationEndPoint_GetWebServerURL(NotificationEndPoint* endPoint);
// Withdraws the key of a URL; false when it has no '/'.
bool NotificationEndPoint_RemoveWebServerURL(NotificationEndPoint* endPoint, const char* url);
// Lets a process through the worker's connection filter.
bool NotificationEndPoint_TrustPid(NotificationEndPoint* endPoint, int pid);
// Connects to a peer's end point URL (loopback hosts only); nothing new
// when a remote to that host and port exists.
bool NotificationEndPoint_AddEndPoint(NotificationEndPoint* endPoint, const char* url);
bool NotificationEndPoint_RemoveEndPoint(NotificationEndPoint* endPoint, const char* url);
// One pass; true when the end point is not running, else whether a peer exists.
bool NotificationEndPoint_Process(NotificationEndPoint* endPoint);

namespace workflow {

// A served stream whose peer stopped reading is closed past this much
// unsent output.
inline constexpr size_t kEndPointOutputLimit = size_t{64} << 20;
// Seconds a peer's stream may stay silent before it counts as lost.
inline constexpr double kEndPointKeepAliveTimeout = 16;
// Seconds an untrusted process is held before it is refused.
inline constexpr double kEndPointHoldSeconds = 1;

// The worker's connection filter: loopback peers whose socket belongs to a
// trusted process; any other process is held a second, then refused.
class NotificationEndPointFilter : public core::WebServerFilter {
 public:
  NotificationEndPointFilter() : core::WebServerFilter(false) {}
  ValidateResult ValidateConnection(const unsigned char (&ip)[4], int port, double time) override;
  void TrustPid(int pid);

 private:
  std::set<int> trusted_;
  std::map<int, double> waiting_;
};

}  // namespace workflow

namespace workflow::internal {
// Test seam: the owner of a loopback socket (Platform_GetSocketPID by default).
using SocketOwnerFunction = bool (*)(const unsigned char* ip, int port, int* pid);
void SetSocketOwnerFunction(SocketOwnerFunction function);
}  // namespace workflow::internal
