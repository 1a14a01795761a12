#pragma once
// Small network services around the HTTP client: a connected pair of local
// sockets, machine identity for macros and the start-up log (host name, and
// the IPv4 and MAC addresses of the primary network adapter), and the
// process-wide minimum TLS version every web request asks for.

#include <unistd.h>

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "core/scopedgeneric.h"

namespace core {
namespace internal {

struct ScopedSocketTraits {
  static int InvalidValue() { return -1; }
  static void Free(int fd) { close(fd); }
};

// One network adapter as the primary-adapter choice sees it.
struct SocketAdapter {
  uint8_t ipv4[4] = {};
  uint8_t gateway[4] = {};
  uint8_t mac[6] = {};
  bool connected = false;
  bool primary = false;  // the interface of the default route
};

// Test seam: replaces the adapter list; null restores the system's.
using SocketAdapterProvider = std::vector<SocketAdapter> (*)();
void Socket_SetAdapterProvider(SocketAdapterProvider provider);

}  // namespace internal

using ScopedSocket = ScopedGeneric<internal::ScopedSocketTraits>;

namespace Socket {
// Two connected local stream sockets; on failure the holders are unchanged.
bool CreateSocketPair(ScopedSocket* first, ScopedSocket* second);
}  // namespace Socket

}  // namespace core

bool Socket_Init();
bool Socket_Remove();
// The host name; empty when it cannot be read.
std::string Socket_GetLocalMachineName();
// "%.2X:%.2X:%.2X:%.2X:%.2X:%.2X" of the primary adapter; all zeros when none.
std::string Socket_GetMACAddress();
// Macro keys machineName, macAddress and intranetIP.
bool Socket_ExpandKey(const char* key, const char* args, std::ostream& out);

// "1.0", "1.1" and "1.2" to libcurl's TLS version numbers 4, 5 and 6; 0 for
// anything else.
int TLS1_VersionTranslate(const char* text);
// Keeps the version within 4..6.
bool TLS_VersionSetMin(int version);
bool TLS_VersionGetMin(int* version);
