/*
 * Checks the socket helpers against the running machine and against adapters the test makes up.
 * Expand drives the key lookup, and the host name, address and MAC it yields are compared with
 * what the system reports and with the direct getters. The adapter test replaces the source of
 * adapters through a hook fed from g_adapters, and clears the hook before it ends. The rest covers
 * TLS version numbers, a connected socket pair and the calls that abort.
 */
#include "core/socket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <vector>
#include <sstream>

namespace {

// A declined key comes back as empty text with answered set to false.
std::string Expand(const char* key, bool* answered) {
  std::ostringstream out;
  *answered = Socket_ExpandKey(key, "", out);
  return out.str();
}

std::string FirstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

TEST(SocketTest, MachineNameIsTheHostName) {
  bool answered = false;
  const std::string name = Expand("machineName", &answered);
  EXPECT_TRUE(answered);
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(name, FirstLine("/proc/sys/kernel/hostname"));
  EXPECT_EQ(name, Socket_GetLocalMachineName());
  EXPECT_EQ(Expand("MACHINENAME", &answered), name);
}

TEST(SocketTest, AddressesHaveTheirShapes) {
  bool answered = false;
  const std::string ip = Expand("intranetIP", &answered);
  EXPECT_TRUE(answered);
  EXPECT_THAT(ip, testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+"));
  EXPECT_FALSE(ip.starts_with("127.")) << ip;
  const std::string mac = Expand("MacAddress", &answered);
  EXPECT_TRUE(answered);
  EXPECT_THAT(mac, testing::MatchesRegex("([0-9A-F][0-9A-F]:){5}[0-9A-F][0-9A-F]"));
  EXPECT_EQ(mac, Socket_GetMACAddress());

  // When the machine has an address, it is one that `ip` lists.
  FILE* p = popen("ip -o -4 addr show 2>/dev/null", "r");
  std::string listing;
  // c is an int so that EOF stays distinct from a 0xFF byte. A failed popen leaves the listing
  // empty, which skips the check below.
  for (int c; p && (c = std::fgetc(p)) != EOF;) listing.push_back(static_cast<char>(c));
  if (p) pclose(p);
  if (ip != "0.0.0.0" && !listing.empty()) {
    EXPECT_THAT(listing, testing::HasSubstr("inet " + ip + "/"));
  }
}

TEST(SocketTest, OtherKeysDecline) {
  for (const char* key : {"mac", "machine", "intranetIPs", "ip", "hostName", ""}) {
    // Starts as true, so a call that left the answer unwritten would fail the check.
    bool answered = true;
    EXPECT_EQ(Expand(key, &answered), "") << key;
    EXPECT_FALSE(answered) << key;
  }
}

}  // namespace

namespace {

using core::internal::SocketAdapter;

// Kept at namespace scope because the provider lambda captures nothing; changing the contents is
// enough to change what it returns.
std::vector<SocketAdapter> g_adapters;

SocketAdapter Adapter(uint8_t last, bool gateway, bool connected, bool primary, uint8_t first = 10) {
  SocketAdapter a;
  a.ipv4[0] = first;
  a.ipv4[3] = last;
  if (gateway) a.gateway[0] = first, a.gateway[3] = 1;
  for (int i = 0; i < 6; ++i) a.mac[i] = static_cast<uint8_t>(last + i);
  a.connected = connected;
  a.primary = primary;
  return a;
}

TEST(SocketTest, PrimaryAdapterChoice) {
  core::internal::Socket_SetAdapterProvider([] { return g_adapters; });
  struct Case {
    std::vector<SocketAdapter> adapters;
    const char* ip;
  } cases[] = {
      {{}, "0.0.0.0"},
      {{Adapter(5, false, true, false)}, "0.0.0.0"},         // no gateway
      {{Adapter(5, true, false, false)}, "0.0.0.0"},         // not connected
      {{Adapter(5, true, true, true, 127)}, "0.0.0.0"},      // loopback
      {{Adapter(5, true, true, false), Adapter(6, true, true, false)}, "10.0.0.5"},  // the first
      {{Adapter(5, true, true, false), Adapter(6, true, true, true), Adapter(7, true, true, true)}, "10.0.0.6"},
      {{Adapter(5, false, true, true), Adapter(6, true, true, false)}, "10.0.0.6"},  // primary but unusable
  };
  for (const Case& c : cases) {
    g_adapters = c.adapters;
    bool answered = false;
    EXPECT_EQ(Expand("intranetIP", &answered), c.ip);
    const std::string mac = Socket_GetMACAddress();
    if (std::string(c.ip) == "0.0.0.0") {
      EXPECT_EQ(mac, "00:00:00:00:00:00");
    }
  }
  g_adapters = {Adapter(6, true, true, false)};
  EXPECT_EQ(Socket_GetMACAddress(), "06:07:08:09:0A:0B");
  // The provider outlasts the test body, so leaving it installed would feed made-up adapters to
  // tests that run later.
  core::internal::Socket_SetAdapterProvider(nullptr);
}

TEST(SocketTest, MinimumTlsVersion) {
  EXPECT_EQ(TLS1_VersionTranslate("1.0"), 4);
  EXPECT_EQ(TLS1_VersionTranslate("1.1"), 5);
  EXPECT_EQ(TLS1_VersionTranslate("1.2"), 6);
  EXPECT_EQ(TLS1_VersionTranslate("1.3"), 0);
  EXPECT_EQ(TLS1_VersionTranslate(" 1.2"), 0);
  int version = 0;
  // Values outside 4 to 6 are clamped, not refused: 7 is stored as 6, and both 0 and -3 as 4.
  for (const auto& [set, stored] : {std::pair{7, 6}, {0, 4}, {5, 5}, {-3, 4}}) {
    EXPECT_TRUE(TLS_VersionSetMin(set));
    EXPECT_TRUE(TLS_VersionGetMin(&version));
    EXPECT_EQ(version, stored) << set;
  }
  TLS_VersionSetMin(4);
}

TEST(SocketTest, SocketPairCarriesBytes) {
  core::ScopedSocket a, b;
  ASSERT_TRUE(core::Socket::CreateSocketPair(&a, &b));
  ASSERT_TRUE(a.is_valid() && b.is_valid());
  ASSERT_EQ(write(a.get(), "x", 1), 1);
  char c = 0;
  ASSERT_EQ(read(b.get(), &c, 1), 1);
  EXPECT_EQ(c, 'x');
  EXPECT_TRUE(fcntl(a.get(), F_GETFD) & FD_CLOEXEC);
  // The number is saved before reset gives it up. Nothing opens a descriptor in between, so fcntl
  // cannot hit a reused number.
  const int old = a.get();
  a.reset();
  EXPECT_EQ(fcntl(old, F_GETFD), -1);  // closed
  EXPECT_TRUE(Socket_Init());
  EXPECT_TRUE(Socket_Remove());
}

TEST(SocketDeathTest, SelfResetAndNullAbort) {
  // EXPECT_DEATH runs this in a child process, so the abort leaves the test run alive.
  const auto selfReset = [] {
    core::ScopedSocket a;
    core::ScopedSocket b;
    core::Socket::CreateSocketPair(&a, &b);
    a.reset(a.get());
  };
  EXPECT_DEATH(selfReset(), "Self-reset is not allowed");
  EXPECT_DEATH(TLS_VersionGetMin(nullptr), "Pointer is NULL");
}

}  // namespace
