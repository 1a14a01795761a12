#include "core/socket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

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
  for (int c; p && (c = std::fgetc(p)) != EOF;) listing.push_back(static_cast<char>(c));
  if (p) pclose(p);
  if (ip != "0.0.0.0" && !listing.empty()) {
    EXPECT_THAT(listing, testing::HasSubstr("inet " + ip + "/"));
  }
}

TEST(SocketTest, OtherKeysDecline) {
  for (const char* key : {"mac", "machine", "intranetIPs", "ip", "hostName", ""}) {
    bool answered = true;
    EXPECT_EQ(Expand(key, &answered), "") << key;
    EXPECT_FALSE(answered) << key;
  }
}

}  // namespace
