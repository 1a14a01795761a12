#include "core/socket.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>

#include "core/str.h"

namespace {

struct Adapter {
  uint8_t ipv4[4] = {};
  uint8_t mac[6] = {};
  bool found = false;
};

// The interface of the default route with the lowest metric; empty when
// there is no default route.
std::string DefaultRouteInterface() {
  std::ifstream routes("/proc/net/route");
  std::string line, best;
  unsigned long bestMetric = ULONG_MAX;
  std::getline(routes, line);  // header
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string name, destination, gateway;
    unsigned long flags = 0, refs = 0, use = 0, metric = 0;
    if (!(fields >> name >> destination >> gateway >> std::hex >> flags >> std::dec >> refs >> use >> metric))
      continue;
    if (destination != "00000000" || !(flags & RTF_UP)) continue;
    if (metric < bestMetric) {
      best = name;
      bestMetric = metric;
    }
  }
  return best;
}

// The default route's interface when it has an IPv4 address, else the first
// interface that is up, not loopback and has one.
Adapter PrimaryAdapter() {
  struct Entry {
    Adapter adapter;
    bool usable = false;
    int order = 0;
  };
  std::map<std::string, Entry> entries;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  int order = 0;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_name || !i->ifa_addr) continue;
    Entry& entry = entries.try_emplace(i->ifa_name, Entry{{}, false, order++}).first->second;
    if (i->ifa_addr->sa_family == AF_PACKET) {
      const auto* link = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
      if (link->sll_halen == 6) std::memcpy(entry.adapter.mac, link->sll_addr, 6);
    } else if (i->ifa_addr->sa_family == AF_INET && !entry.adapter.found) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      uint8_t ip[4];
      std::memcpy(ip, &in->sin_addr.s_addr, 4);
      if (ip[0] == 127 || (i->ifa_flags & IFF_LOOPBACK) || !(i->ifa_flags & IFF_UP)) continue;
      std::memcpy(entry.adapter.ipv4, ip, 4);
      entry.adapter.found = true;
      entry.usable = true;
    }
  }
  freeifaddrs(list);

  const auto route = entries.find(DefaultRouteInterface());
  if (route != entries.end() && route->second.usable) return route->second.adapter;
  const Entry* first = nullptr;
  for (const auto& [name, entry] : entries)
    if (entry.usable && (!first || entry.order < first->order)) first = &entry;
  return first ? first->adapter : Adapter{};
}

std::string FormatIPv4(const uint8_t ip[4]) {
  char text[16];
  std::snprintf(text, sizeof(text), "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
  return text;
}

std::string FormatMAC(const uint8_t mac[6]) {
  char text[18];
  std::snprintf(text, sizeof(text), "%.2X:%.2X:%.2X:%.2X:%.2X:%.2X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

}  // namespace

std::string Socket_GetLocalMachineName() {
  char name[256];
  if (gethostname(name, sizeof(name)) != 0) return {};
  name[sizeof(name) - 1] = 0;
  return name;
}

std::string Socket_GetMACAddress() { return FormatMAC(PrimaryAdapter().mac); }

bool Socket_ExpandKey(const char* key, const char*, std::ostream& out) {
  if (!key) return false;
  const core::StringCaseEqualTo eq;
  if (eq(key, "machineName")) {
    out << Socket_GetLocalMachineName();
  } else if (eq(key, "macAddress")) {
    out << Socket_GetMACAddress();
  } else if (eq(key, "intranetIP")) {
    out << FormatIPv4(PrimaryAdapter().ipv4);
  } else {
    return false;
  }
  return true;
}
