#include "core/socket.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>

#include "core/debug.h"
#include "core/log.h"
#include "core/str.h"

namespace {

using core::internal::SocketAdapter;

std::atomic<core::internal::SocketAdapterProvider> g_adapter_provider{nullptr};
std::atomic<int> g_tls_min{4};

bool HasAddress(const uint8_t ip[4]) { return ip[0] || ip[1] || ip[2] || ip[3]; }

// Per interface: whether it has a default route through a gateway, that
// gateway, and the route's metric.
struct Route {
  uint8_t gateway[4] = {};
  unsigned long metric = ULONG_MAX;
};

std::map<std::string, Route> DefaultRoutes() {
  std::map<std::string, Route> routes;
  std::ifstream table("/proc/net/route");
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string name, destination, gateway;
    unsigned long flags = 0, refs = 0, use = 0, metric = 0;
    if (!(fields >> name >> destination >> gateway >> std::hex >> flags >> std::dec >> refs >> use >> metric))
      continue;
    if (destination != "00000000" || !(flags & RTF_UP) || !(flags & RTF_GATEWAY)) continue;
    Route& route = routes[name];
    if (metric >= route.metric) continue;
    route.metric = metric;
    const uint32_t address = static_cast<uint32_t>(std::stoul(gateway, nullptr, 16));
    std::memcpy(route.gateway, &address, 4);  // the table holds it in network order
  }
  return routes;
}

std::vector<SocketAdapter> SystemAdapters() {
  const std::map<std::string, Route> routes = DefaultRoutes();
  std::string primary;
  unsigned long best = ULONG_MAX;
  for (const auto& [name, route] : routes)
    if (route.metric < best) {
      best = route.metric;
      primary = name;
    }
  struct Entry {
    SocketAdapter adapter;
    int order = 0;
  };
  std::map<std::string, Entry> entries;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  int order = 0;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_name || !i->ifa_addr) continue;
    auto [it, added] = entries.try_emplace(i->ifa_name);
    Entry& entry = it->second;
    if (added) entry.order = order++;
    entry.adapter.connected = entry.adapter.connected || (i->ifa_flags & IFF_RUNNING);
    if (i->ifa_addr->sa_family == AF_PACKET) {
      const auto* link = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
      if (link->sll_halen == 6) std::memcpy(entry.adapter.mac, link->sll_addr, 6);
    } else if (i->ifa_addr->sa_family == AF_INET && !HasAddress(entry.adapter.ipv4)) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      std::memcpy(entry.adapter.ipv4, &in->sin_addr.s_addr, 4);
    }
  }
  freeifaddrs(list);
  std::vector<std::pair<int, SocketAdapter>> ordered;
  for (auto& [name, entry] : entries) {
    if (const auto route = routes.find(name); route != routes.end())
      std::memcpy(entry.adapter.gateway, route->second.gateway, 4);
    entry.adapter.primary = !primary.empty() && name == primary;
    ordered.emplace_back(entry.order, entry.adapter);
  }
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<SocketAdapter> adapters;
  for (auto& [index, adapter] : ordered) adapters.push_back(adapter);
  return adapters;
}

// The first connected adapter with an address and a gateway, unless one of
// them is the primary adapter, which wins.
SocketAdapter PrimaryAdapter() {
  const core::internal::SocketAdapterProvider provider = g_adapter_provider.load();
  const std::vector<SocketAdapter> adapters = provider ? provider() : SystemAdapters();
  SocketAdapter chosen;
  bool found = false;
  for (const SocketAdapter& adapter : adapters) {
    if (!HasAddress(adapter.ipv4) || adapter.ipv4[0] == 127 || !HasAddress(adapter.gateway) || !adapter.connected)
      continue;
    if (!found || adapter.primary) {
      chosen = adapter;
      found = true;
    }
    if (adapter.primary) break;
  }
  return chosen;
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

namespace core {

namespace internal {
void Socket_SetAdapterProvider(SocketAdapterProvider provider) { g_adapter_provider = provider; }
}  // namespace internal

bool Socket::CreateSocketPair(ScopedSocket* first, ScopedSocket* second) {
  CheckPointer(first);
  CheckPointer(second);
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  first->reset(fds[0]);
  second->reset(fds[1]);
  return true;
}

}  // namespace core

bool Socket_Init() {
  core::LogInfo("Intranet IP: %s", FormatIPv4(PrimaryAdapter().ipv4).c_str());
  core::LogInfo("Machine Name: %s", Socket_GetLocalMachineName().c_str());
  return true;
}

bool Socket_Remove() { return true; }

int TLS1_VersionTranslate(const char* text) {
  if (!text) return 0;
  const std::string_view version(text);
  if (version == "1.0") return 4;
  if (version == "1.1") return 5;
  if (version == "1.2") return 6;
  return 0;
}

bool TLS_VersionSetMin(int version) {
  g_tls_min = std::clamp(version, 4, 6);
  return true;
}

bool TLS_VersionGetMin(int* version) {
  core::CheckPointer(version);
  *version = g_tls_min.load();
  return true;
}
