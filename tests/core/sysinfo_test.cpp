/*
 * Checks what the Platform_ functions report about the system, hardware, locale, processes,
 * sockets and disk images. Tests on the FixtureRoot class write small /proc, /sys and /etc files
 * below a temporary folder, point the code under test at it through SetSystemRoot, and compare
 * answers with values known in advance. The plain tests read the running machine instead and
 * compare with what python3, getconf, awk, id or ss print, fetched through Shell. The tests of
 * sockets and of the debugger fork real children, which report back through pipes or their exit
 * status.
 */
#include "core/sysinfo.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "core/shell.h"
#include "core/str.h"

namespace fs = std::filesystem;

namespace {

// Runs a command and returns its standard output without trailing line ends; line ends further in
// stay. The exit status is dropped, and a failed popen gives the same empty string as a command
// that printed nothing, so the tests below take an empty result as a sign that a tool or value is
// absent.
std::string Shell(const std::string& command) {
  std::string output;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, p)) output += buffer;
  pclose(p);
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  return output;
}

// A fake system root: files written below a temporary folder, read through
// the sysinfo seam.
class FixtureRoot : public testing::Test {
 protected:
  void SetUp() override {
    // The pid in the name keeps test processes running at the same time out of each other's
    // folders. A folder left behind by an earlier process with the same pid is removed next, so
    // every test starts with an empty root.
    root_ = fs::path(testing::TempDir()) / ("sysinfo-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    core::internal::SetSystemRoot(root_.string());
  }
  void TearDown() override {
    // The root is a setting of the process, not of this object, so it has to be replaced here;
    // otherwise later tests in the same process would look in a deleted folder.
    core::internal::SetSystemRoot("");
    fs::remove_all(root_);
  }
  void Write(const std::string& path, const std::string& text) {
    // The leading slash must go: joining root_ with an absolute path would yield that path alone
    // and write to the real system. Callers therefore pass paths that start with a slash.
    const fs::path file = root_ / path.substr(1);
    fs::create_directories(file.parent_path());
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the next call reads it. Writing the same path again replaces the old text, which
    // tests use to change a value midway.
    std::ofstream(file) << text;
  }
  void Link(const std::string& path, const std::string& target) {
    const fs::path file = root_ / path.substr(1);
    fs::create_directories(file.parent_path());
    // The target need not exist. That allows dangling links such as socket:[6262], the form /proc
    // uses for descriptors. Unlike Write, this throws if the link is already there, so a test that
    // changes one removes it first.
    fs::create_symlink(target, file);
  }
  fs::path root_;
};

using SysinfoFixture = FixtureRoot;

TEST(Sysinfo, OsReleaseParsing) {
  // The input mixes what a parser may trip over: a comment line, PRETTY_NAME whose ending looks
  // like NAME, escaped quotes within double quotes, a value in single quotes and one in none. A
  // key that is absent, as VERSION_ID is in the second input, leaves its field empty.
  const auto r = core::internal::ParseOsRelease(
      "# comment\nPRETTY_NAME=\"Fancy OS 3\"\nNAME=\"Fancy \\\"OS\\\"\"\nVERSION_ID='3.1'\nID=fancy\n");
  EXPECT_EQ(r.name, "Fancy \"OS\"");
  EXPECT_EQ(r.version, "3.1");
  const auto bare = core::internal::ParseOsRelease("NAME=Arch\n");
  EXPECT_EQ(bare.name, "Arch");
  EXPECT_EQ(bare.version, "");
}

TEST_F(SysinfoFixture, OperatingSystemFromOsRelease) {
  Write("/etc/os-release", "NAME=\"Fixture Linux\"\nVERSION_ID=\"42.1\"\n");
  EXPECT_EQ(Platform_GetName(), "Fixture Linux");
  EXPECT_EQ(Platform_GetVersion(), "42.1");
  // The version is kept once read.
  Write("/etc/os-release", "NAME=Other\nVERSION_ID=1\n");
  EXPECT_EQ(Platform_GetVersion(), "42.1");
  // The name, in contrast to the version, follows the rewritten file.
  EXPECT_EQ(Platform_GetName(), "Other");
}

TEST_F(SysinfoFixture, OperatingSystemWithoutOsRelease) {
  // With an empty root there is no os-release to read, so the name falls back to a fixed word and
  // the version to the kernel release.
  EXPECT_EQ(Platform_GetName(), "Linux");
  EXPECT_EQ(Platform_GetVersion(), Shell("uname -r"));
}

TEST(Sysinfo, OperatingSystemAgreesWithPython) {
  const std::string name = Shell("/usr/bin/python3 -c \"import platform;print(platform.freedesktop_os_release().get('NAME',''))\"");
  const std::string version =
      Shell("/usr/bin/python3 -c \"import platform;print(platform.freedesktop_os_release().get('VERSION_ID',''))\"");
  // The name is also empty when python3 is missing or fails, since Shell returns nothing then; the
  // test is skipped in that case too.
  if (name.empty()) GTEST_SKIP() << "no os-release on this machine";
  EXPECT_EQ(Platform_GetName(), name);
  // Some distributions set no VERSION_ID. Python then prints an empty string and there is no value
  // to compare with.
  if (!version.empty()) {
    EXPECT_EQ(Platform_GetVersion(), version);
  }
  EXPECT_EQ(Platform_GetShortName(), "linux");
  EXPECT_EQ(Platform_GetModuleDistribution(), "linux64");
  EXPECT_EQ(Platform_GetDirectXVersion(), "");
}

// The id is HMAC-SHA256 of the application id under the machine id, made a
// version 4 UUID; python's hmac computes the same.
TEST_F(SysinfoFixture, MachineIdIsDerivedNotCopied) {
  const std::string raw = "0123456789abcdef0123456789abcdef";
  Write("/etc/machine-id", raw + "\n");
  const std::string id = Platform_GetMachineId();
  // Python takes the first 16 bytes of the digest and overwrites the version and variant bits. For
  // example a byte 6 of 0xAB becomes 0x0B and then 0x4B, and a byte 8 of 0xFF becomes 0x3F and
  // then 0xBF, which gives the digit 4 and one of 8, 9, A or B in those places.
  const std::string expected = Shell(
      "/usr/bin/python3 -c \"import hmac,hashlib,uuid;"
      "d=bytearray(hmac.new(bytes.fromhex('" + raw + "'),bytes.fromhex('fa57abf60a9348bb98556606ef2d39e0'),"
      "hashlib.sha256).digest()[:16]);d[6]=d[6]&15|64;d[8]=d[8]&63|128;print(str(uuid.UUID(bytes=bytes(d))).upper())\"");
  EXPECT_EQ(id, expected);
  // The first eight digits of the raw id must not show up in the result, which would mean that the
  // machine id itself had leaked into it.
  EXPECT_EQ(id.find(StringUpper(std::string_view(raw).substr(0, 8))), std::string::npos);

  // Text that is not an id gives an empty result rather than a hash of the bad text. Once the
  // D-Bus file exists it is used instead, although the bad file is still there, and the missing
  // line end makes no difference to the id.
  Write("/etc/machine-id", "not an id\n");
  EXPECT_EQ(Platform_GetMachineId(), "");
  Write("/var/lib/dbus/machine-id", raw);
  EXPECT_EQ(Platform_GetMachineId(), expected);
}

TEST(Sysinfo, MachineIdOfThisMachine) {
  if (!fs::exists("/etc/machine-id")) GTEST_SKIP() << "no /etc/machine-id";
  const std::string id = Platform_GetMachineId();
  // The 4 opening the third group and the 8, 9, A or B opening the fourth are the version and
  // variant marks of a random UUID. The second call checks that the id is stable, as a fresh
  // random UUID would pass the pattern as well.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << id;
  EXPECT_EQ(Platform_GetMachineId(), id);
}

TEST_F(SysinfoFixture, ProcessorFromCpuInfo) {
  // The second processor has another model name, so the test fails if a later entry replaces the
  // first. The speed of 2399.998 MHz is cut to 2399, not rounded to 2400.
  Write("/proc/cpuinfo",
        "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz\n"
        "cpu MHz\t\t: 2399.998\n\nprocessor\t: 1\nmodel name\t: other\n");
  EXPECT_EQ(Platform_GetCPUDescription(), "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz");
  EXPECT_EQ(Platform_GetCPUVendor(), "Intel");
  int speed = -1;
  EXPECT_TRUE(Platform_GetCPUSpeed(&speed));
  EXPECT_EQ(speed, 2399);
  // The cpufreq value is in kHz and wins over the current clock in cpuinfo: 4600000 / 1000 = 4600
  // MHz.
  Write("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "4600000\n");
  EXPECT_TRUE(Platform_GetCPUSpeed(&speed));
  EXPECT_EQ(speed, 4600);

  // This text has no vendor_id line, so the vendor has to come from the model name. A model that
  // names neither known maker gives an empty vendor.
  Write("/proc/cpuinfo", "model name\t: AMD EPYC 7B13\n");
  EXPECT_EQ(Platform_GetCPUVendor(), "AMD");
  Write("/proc/cpuinfo", "model name\t: Neoverse\n");
  EXPECT_EQ(Platform_GetCPUVendor(), "");
  // The cpufreq file has to go first, or it would still supply 4600. With no source left the call
  // succeeds all the same and reports 0, so callers have to treat 0 as unknown.
  fs::remove_all(root_ / "sys");
  Write("/proc/cpuinfo", "processor\t: 0\n");
  EXPECT_TRUE(Platform_GetCPUSpeed(&speed));
  EXPECT_EQ(speed, 0);
}

TEST_F(SysinfoFixture, VideoCardsFromSysfs) {
  const std::string intel = "/sys/bus/pci/devices/0000:00:02.0";
  Write(intel + "/class", "0x030000\n");
  Write(intel + "/vendor", "0x8086\n");
  Write(intel + "/device", "0x3e92\n");
  // Each line holds start, end and flags of a region, with the end included: 0xa0ffffff -
  // 0xa0000000 + 1 is 16 MiB, and the third line gives 256 MiB in the same way. The empty second
  // line and the I/O port range in the last one must not count as memory.
  Write(intel + "/resource",
        "0x00000000a0000000 0x00000000a0ffffff 0x0000000000140204\n"
        "0x0000000000000000 0x0000000000000000 0x0000000000000000\n"
        "0x0000000090000000 0x000000009fffffff 0x000000000014220c\n"
        "0x0000000000004000 0x000000000000403f 0x0000000000040101\n");
  // This device is a bridge, not a display controller. It lies between the two cards in address
  // order, so card 1 below would come out wrong if it were counted.
  Write("/sys/bus/pci/devices/0000:00:1f.0/class", "0x060100\n");
  const std::string amd = "/sys/bus/pci/devices/0000:01:00.0";
  Write(amd + "/class", "0x030000\n");
  Write(amd + "/vendor", "0x1002\n");
  Write(amd + "/device", "0x67df\n");
  Write(amd + "/mem_info_vram_total", "8589934592\n");
  Write(amd + "/resource", "0x00000000c0000000 0x00000000cfffffff 0x000000000014220c\n");
  // The ids file nests by tabs: vendor, device, subsystem. The subsystem line begins with 1002 as
  // well, and 3e91 stands before 3e92, so a lookup that ignored the indentation or stopped at the
  // first device would return a wrong name.
  Write("/usr/share/misc/pci.ids",
        "# ids\n1002  Advanced Micro Devices, Inc. [AMD/ATI]\n\t67df  Ellesmere [Radeon RX 580]\n"
        "\t\t1002 0b31  subsystem\n8086  Intel Corporation\n\t3e91  Other\n\t3e92  CoffeeLake-S GT2 [UHD Graphics 630]\n");

  EXPECT_EQ(Platform_GetVideoCardType(0), "Intel Corporation CoffeeLake-S GT2 [UHD Graphics 630]");
  EXPECT_EQ(Platform_GetVideoCardType(1), "Advanced Micro Devices, Inc. [AMD/ATI] Ellesmere [Radeon RX 580]");
  EXPECT_EQ(Platform_GetVideoCardType(2), "");
  EXPECT_EQ(Platform_GetVideoCardType(-1), "");

  // The memory index counts regions over all cards, not cards: the first card supplies entries 0
  // and 1, and the second supplies entry 2. For that one the 8 GiB from mem_info_vram_total is
  // reported, not the 256 MiB range in its resource file.
  const int64_t expected[] = {16 << 20, 256 << 20, int64_t{8} << 30};
  for (int i = 0; i < 3; ++i) {
    int64_t bytes = -1;
    EXPECT_TRUE(Platform_GetVideoCardMemory(i, &bytes)) << i;
    EXPECT_EQ(bytes, expected[i]) << i;
  }
  // Starting from -1 shows that a failed call writes 0 to the result instead of leaving it alone.
  int64_t bytes = -1;
  EXPECT_FALSE(Platform_GetVideoCardMemory(3, &bytes));
  EXPECT_EQ(bytes, 0);

  // Without the ids file the card is still named, by its vendor and device numbers in hex without
  // the 0x.
  fs::remove(root_ / "usr/share/misc/pci.ids");
  EXPECT_EQ(Platform_GetVideoCardType(1), "1002:67df");
}

TEST(Sysinfo, HardwareAgreesWithTheMachine) {
  int count = 0;
  ASSERT_TRUE(Platform_GetCPUCount(&count));
  // The online count, not nproc: under taskset or a container CPU limit the
  // allowed set is smaller than what the system has.
  EXPECT_EQ(std::to_string(count), Shell("getconf _NPROCESSORS_ONLN"));
  EXPECT_EQ(std::to_string(Platform_GetPageSize()), Shell("getconf PAGESIZE"));
  int64_t memory = 0;
  ASSERT_TRUE(Platform_GetSystemMemory(&memory));
  // MemTotal is given in units of 1024 bytes, hence the division before the two are compared.
  EXPECT_EQ(std::to_string(memory / 1024), Shell("awk '/^MemTotal:/ {print $2}' /proc/meminfo"));
  int bitness = 0;
  ASSERT_TRUE(Platform_GetSystemBitness(&bitness));
  EXPECT_EQ(bitness, sizeof(void*) * 8);
  EXPECT_EQ(Platform_GetCPUDescription(), Shell("awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo"));
  int speed = -1;
  EXPECT_TRUE(Platform_GetCPUSpeed(&speed));
  EXPECT_GE(speed, 0);
  const std::string gl = Platform_GetOpenGLVersion();
  EXPECT_TRUE(gl.empty() || std::regex_match(gl, std::regex("[0-9]+\\.[0-9]+"))) << gl;
}

TEST(Sysinfo, Guids) {
  const auto a = Platform_CreateGuid();
  const auto b = Platform_CreateGuid();
  EXPECT_NE(a, b);
  // The high half of byte 6 holds the UUID version, 4 for random, and the top two bits of byte 8
  // hold the variant, binary 10. The low six bits of byte 8 are random, so they are masked out.
  EXPECT_EQ(a[6] >> 4, 4);
  EXPECT_EQ(a[8] & 0xC0, 0x80);
}

TEST(Sysinfo, LocaleNames) {
  // Columns are input, language and country. Encoding and modifier are cut off, so
  // en_GB.UTF-8@euro is read as en_GB. A language without a country is repeated as the country, in
  // lower case, and the neutral locales become US English.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"de", "de", "de"},       {"en_GB", "en", "GB"}, {"en_GB.UTF-8@euro", "en", "GB"}, {"sr_RS@latin", "sr", "RS"},
      {"", "en", "US"},         {"C", "en", "US"},     {"C.UTF-8", "en", "US"},          {"POSIX", "en", "US"},
  };
  for (const auto& [locale, language, country] : cases) {
    const auto codes = core::internal::ParseLocale(locale);
    EXPECT_EQ(codes.language, language) << locale;
    EXPECT_EQ(codes.country, country) << locale;
  }
}

TEST_F(SysinfoFixture, UserLocaleFromTheEnvironment) {
  const std::string saved[] = {Platform_GetEnvironmentVariable("LC_ALL"), Platform_GetEnvironmentVariable("LC_MESSAGES"),
                               Platform_GetEnvironmentVariable("LANG")};
  // LC_ALL and LC_MESSAGES would take precedence over LANG, so values from the developer's shell
  // must be out of the way. The steps then go from LANG to LC_ALL, which overrides it, and finally
  // to the system's default file when none of the variables is set.
  Platform_UnsetEnvironmentVariable("LC_ALL");
  Platform_UnsetEnvironmentVariable("LC_MESSAGES");
  Platform_SetEnvironmentVariable("LANG", "pt_BR.UTF-8");
  EXPECT_EQ(Platform_GetUserLang(), "pt");
  EXPECT_EQ(Platform_GetUserCountry(), "BR");
  Platform_SetEnvironmentVariable("LC_ALL", "fr_CA.UTF-8");
  EXPECT_EQ(Platform_GetUserLang(), "fr");
  EXPECT_EQ(Platform_GetUserCountry(), "CA");
  Platform_UnsetEnvironmentVariable("LC_ALL");
  Platform_UnsetEnvironmentVariable("LANG");
  Write("/etc/default/locale", "LANG=\"nl_BE.UTF-8\"\n");
  EXPECT_EQ(Platform_GetUserLang(), "nl");
  EXPECT_EQ(Platform_GetUserCountry(), "BE");
  // All three variables are unset by now, so putting back those that had a value is enough.
  const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  for (int i = 0; i < 3; ++i)
    if (!saved[i].empty()) Platform_SetEnvironmentVariable(names[i], saved[i].c_str());
}

TEST(Sysinfo, UserAndElevation) {
  EXPECT_EQ(Platform_GetUserName(), Shell("id -un"));
  EXPECT_EQ(Platform_IsElevated(), geteuid() == 0);
  EXPECT_EQ(Platform_GetCurrentProcessId(), getpid());
  // Without a desktop session bus there is no dark preference to read.
  const std::string theme = Platform_GetSystemTheme();
  EXPECT_TRUE(theme == "light" || theme == "dark") << theme;
}

TEST(Sysinfo, DebuggerIsSeenByATracedChild) {
  EXPECT_FALSE(Platform_IsDebuggerPresent());
  // The child asks to be traced by its parent, which makes it see a tracer without a real
  // debugger. It reports through its exit code: 1 for seen, 0 for not seen, 2 if ptrace was
  // refused. It leaves with _exit so that it does not go on to run the rest of the test program.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(2);
    _exit(Platform_IsDebuggerPresent() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "ptrace is not permitted here";
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST_F(SysinfoFixture, DebuggerFromStatus) {
  Write("/proc/self/status", "Name:\tx\nTracerPid:\t812\n");
  EXPECT_TRUE(Platform_IsDebuggerPresent());
  Write("/proc/self/status", "Name:\tx\nTracerPid:\t0\n");
  EXPECT_FALSE(Platform_IsDebuggerPresent());
}

TEST(Sysinfo, ParentProcess) {
  if (getppid() != 1) {
    EXPECT_EQ(Platform_GetParentProcessId(getpid()), getppid());
  }
  // This number is above the highest pid Linux can hand out, so no process can have it; an unknown
  // pid gives parent 0.
  EXPECT_EQ(Platform_GetParentProcessId(0x3fffffff), 0);
  EXPECT_EQ(Platform_GetResponsibleProcessId(1234), 1234);
}

TEST_F(SysinfoFixture, ParentProcessWithAnOddName) {
  // The process name stands in parentheses and may itself contain spaces and closing parentheses.
  // Here the name is "a) b", so the fields have to be counted from the last parenthesis: state S,
  // then parent 55. Counting from the first one would take S for the parent.
  Write("/proc/77/stat", "77 (a) b) S 55 77 77 0 -1\n");
  Write("/proc/78/stat", "78 (init child) S 1 78 78 0 -1\n");
  EXPECT_EQ(Platform_GetParentProcessId(77), 55);
  EXPECT_EQ(Platform_GetParentProcessId(78), 1);
  EXPECT_EQ(Platform_GetParentProcessId(79), 0);
}

TEST_F(SysinfoFixture, SocketOwnerFromTables) {
  Write("/proc/net/tcp",
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 5151 1 0\n"
        "   1: 0100007F:D431 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 6262 1 0\n"
        "   2: 0100007F:D432 0100007F:1F90 06 00000000:00000000 03:00000000 00000000     0        0 0 3 0\n"
        "   3: 0200007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 7373 1 0\n");
  Link("/proc/300/fd/0", "/dev/null");
  Link("/proc/300/fd/5", "socket:[6262]");
  Link("/proc/120/fd/3", "socket:[6262]");
  Link("/proc/400/fd/7", "socket:[5151]");
  Link("/proc/500/fd/7", "socket:[7373]");
  const uint8_t loopback[4] = {127, 0, 0, 1};
  int pid = -1;
  EXPECT_TRUE(Platform_GetSocketPID(loopback, 8080, &pid));
  EXPECT_EQ(pid, 400);
  // A socket shared after fork belongs to the lowest pid holding it.
  EXPECT_TRUE(Platform_GetSocketPID(loopback, 0xD431, &pid));
  EXPECT_EQ(pid, 120);
  // A closed socket (no inode) has no owner.
  EXPECT_FALSE(Platform_GetSocketPID(loopback, 0xD432, &pid));
  EXPECT_EQ(pid, 0);
  const uint8_t other[4] = {127, 0, 0, 2};
  EXPECT_TRUE(Platform_GetSocketPID(other, 8080, &pid));
  EXPECT_EQ(pid, 500);
  EXPECT_FALSE(Platform_GetSocketPID(loopback, 9, &pid));
  fs::remove(root_ / "proc/net/tcp");
  EXPECT_FALSE(Platform_GetSocketPID(loopback, 8080, &pid));
}

// A listener elsewhere on the peer's port number: the peer is the socket
// connected to one of ours, not the lowest pid on that number.
TEST_F(SysinfoFixture, SocketOwnerIsTheOneConnectedToUs) {
  // Port C000 has two sockets, a listener held by pid 110 and a connected one held by pid 600. The
  // third row is the other end of that connection. Only when this process holds that end, through
  // the link added under /proc/self below, does the answer move from 110 to 600.
  Write("/proc/net/tcp",
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:C000 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 8181 1 0\n"
        "   1: 0100007F:C000 0100007F:1F91 01 00000000:00000000 00:00000000 00000000     0        0 8282 1 0\n"
        "   2: 0100007F:1F91 0100007F:C000 01 00000000:00000000 00:00000000 00000000     0        0 8383 1 0\n");
  Link("/proc/110/fd/3", "socket:[8181]");
  Link("/proc/600/fd/4", "socket:[8282]");
  const uint8_t loopback[4] = {127, 0, 0, 1};
  int pid = -1;
  EXPECT_TRUE(Platform_GetSocketPID(loopback, 0xC000, &pid));
  EXPECT_EQ(pid, 110);  // nothing of ours is connected to it: the lowest pid
  Link("/proc/self/fd/9", "socket:[8383]");
  EXPECT_TRUE(Platform_GetSocketPID(loopback, 0xC000, &pid));
  EXPECT_EQ(pid, 600);
}

// A listener on a free port of 127.0.0.1; its address in *address.
int LoopbackListener(sockaddr_in* address) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  *address = {};
  // The port stays zero after the reset above, so bind picks a free one and getsockname writes it
  // back into the same struct, which callers then pass to connect. The caller closes the returned
  // descriptor; -1 means that one of the steps failed.
  address->sin_family = AF_INET;
  address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof *address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(address), sizeof *address) != 0 ||
      listen(listener, 16) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(address), &length) != 0)
    return -1;
  return listener;
}

// ss from iproute2 names the owner of each socket; ours must agree.
// A browser's network process holds many descriptors and opens a socket
// for nearly every request: its holder is found by reading first, without
// listing the folder, the free numbers the last look left (the kernel hands
// out the lowest) and the numbers whose link turned over lately, then the
// new and changed ones of the listing; every answer is a link read now,
// whatever the last look saw.
TEST_F(SysinfoFixture, SocketHolderReadsNewAndChangedNumbersFirst) {
  const std::string fd = "/proc/77/fd/";
  for (int n = 0; n < 40; ++n) Link(fd + std::to_string(n), n % 2 ? "pipe:[" + std::to_string(n) + "]" : "/dev/null");
  Link(fd + "40", "socket:[1000]");
  EXPECT_TRUE(Platform_ProcessHoldsSocket(77, 1000));
  // A negative answer requires every link to have been read: numbers 0 to 39 plus the socket on 40
  // make the 41 expected next.
  EXPECT_FALSE(Platform_ProcessHoldsSocket(77, 999));
  EXPECT_EQ(core::internal::DescriptorLinksLastRead(), 41);

  // One change to the descriptor folder and the lookup that follows it. The count of reads is an
  // upper limit, while the result and whether the folder was listed must match exactly.
  struct Step {
    const char* what;
    int number;
    const char* link;  // nullptr: the number is closed
    uint64_t asked;
    bool held;
    int most_reads;
    bool listed;
  };
  // The steps depend on their order, as each starts from what the previous lookup remembered. For
  // example number 7 changes from 1003 to 1004 while 1003 is asked for: the remembered link would
  // say yes, the link on disk says no.
  const Step steps[] = {
      // The lowest free number, as the kernel hands out: read before listing.
      {"a new number", 41, "socket:[1001]", 1001, true, 1, false},
      {"a closed socket's number taken again", 41, "socket:[1002]", 1002, true, 2, true},
      {"the socket closed since the last look", 41, nullptr, 1002, false, 43, true},
      {"a settled number reused by a socket", 7, "socket:[1003]", 1003, true, 43, true},
      {"the one before it, its number reused", 7, "socket:[1004]", 1003, false, 43, true},
      // Two free numbers, then the turning one.
      {"and then the reuse asked for", 7, "socket:[1004]", 1004, true, 3, false},
      {"the turning number taken again", 7, "socket:[1005]", 1005, true, 3, false},
      {"a socket on a settled number beside it", 9, "socket:[1006]", 1006, true, 43, true},
      {"the turning numbers, latest first", 9, "socket:[1007]", 1007, true, 3, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const fs::path file = root_ / (fd.substr(1) + std::to_string(step.number));
    // Removing and recreating the link stands for a number that is closed and handed out again.
    // For a number not in use yet the removal does nothing.
    fs::remove(file);
    if (step.link) fs::create_symlink(step.link, file);
    EXPECT_EQ(Platform_ProcessHoldsSocket(77, step.asked), step.held);
    EXPECT_LE(core::internal::DescriptorLinksLastRead(), step.most_reads);
    EXPECT_EQ(core::internal::DescriptorFolderLastListed(), step.listed);
  }
  // Another process is read for itself; the first one's order outlives it.
  Link("/proc/78/fd/0", "socket:[1004]");
  EXPECT_FALSE(Platform_ProcessHoldsSocket(78, 1003));
  EXPECT_TRUE(Platform_ProcessHoldsSocket(78, 1004));
  Link(fd + "41", "socket:[1008]");
  EXPECT_TRUE(Platform_ProcessHoldsSocket(77, 1008));
  // The lowest free number first.
  EXPECT_EQ(core::internal::DescriptorLinksLastRead(), 1);
  EXPECT_FALSE(core::internal::DescriptorFolderLastListed());
}

TEST(Sysinfo, SocketOwnerAgreesWithSs) {
  if (Shell("command -v ss").empty()) GTEST_SKIP() << "ss (iproute2) is not installed";
  sockaddr_in address{};
  const int listener = LoopbackListener(&address);
  ASSERT_GE(listener, 0);
  const int serverPort = ntohs(address.sin_port);

  int ready[2];  // child to parent
  int done[2];   // parent to child
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The socket is created after the fork, so the child is its sole holder and the expected owner
    // is unambiguous. Nobody needs to accept: the kernel completes the connection from the
    // listener's queue.
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) _exit(1);
    getsockname(s, reinterpret_cast<sockaddr*>(&local), &size);
    const uint16_t port = ntohs(local.sin_port);
    (void)!write(ready[1], &port, sizeof port);
    char c;
    // The child's own copy of the write end has to be closed, or its read would not see the end of
    // the pipe when the parent closes the other copy.
    close(done[1]);
    (void)!read(done[0], &c, 1);  // until the parent closes its end
    _exit(0);
  }
  close(listener);  // the child holds the listener too; only the parent keeps the client's peer
  uint16_t clientPort = 0;
  ASSERT_EQ(read(ready[0], &clientPort, sizeof clientPort), static_cast<ssize_t>(sizeof clientPort));

  const uint8_t loopback[4] = {127, 0, 0, 1};
  // Returns the first pid that ss prints for the local port, or 0 if it names none.
  const auto owner = [](int port) {
    const std::string line = Shell("ss -tnpH state all src 127.0.0.1:" + std::to_string(port));
    std::smatch m;
    return std::regex_search(line, m, std::regex("pid=([0-9]+)")) ? std::stoi(m[1]) : 0;
  };
  int pid = 0;
  EXPECT_TRUE(Platform_GetSocketPID(loopback, clientPort, &pid));
  EXPECT_EQ(pid, child);
  EXPECT_EQ(pid, owner(clientPort));
  // The listener now belongs to the child alone.
  EXPECT_TRUE(Platform_GetSocketPID(loopback, serverPort, &pid));
  EXPECT_EQ(pid, child);

  close(ready[1]);
  close(ready[0]);
  close(done[1]);
  close(done[0]);
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
}

// The kernel names a connection's owner by its address pair, as ss does;
// the holder is looked for among this process's descendants only, as deep
// as asked.
TEST(Sysinfo, SocketOwnerFromTheKernelAndItsHolderAmongDescendants) {
  sockaddr_in address{};
  const int listener = LoopbackListener(&address);
  ASSERT_GE(listener, 0);
  const int serverPort = ntohs(address.sin_port);
  const uint8_t loopback[4] = {127, 0, 0, 1};

  // A client socket: its port and inode.
  struct Client {
    uint16_t port = 0;
    uint64_t inode = 0;
  };
  const auto connectOne = [&](int* fd) {
    Client c;
    *fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(*fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return c;
    sockaddr_in local{};
    socklen_t size = sizeof local;
    getsockname(*fd, reinterpret_cast<sockaddr*>(&local), &size);
    struct stat st {};
    // For a socket, fstat gives the same inode number that the kernel's socket table and the /proc
    // descriptor links show, so it serves as the expected value below.
    fstat(*fd, &st);
    c.port = ntohs(local.sin_port);
    c.inode = st.st_ino;
    return c;
  };
  int ownFd = -1;
  const Client own = connectOne(&ownFd);

  // A child, and its child (as another user where this process may switch).
  const bool switchUser = geteuid() == 0;
  int ready[2];
  int done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(done[1]);
    // The fork copied this descriptor. Unless the child drops it, the later check that the child
    // does not hold the parent's socket would fail.
    close(ownFd);
    int fd = -1;
    const Client mine = connectOne(&fd);
    (void)!write(ready[1], &mine, sizeof mine);
    // The child has written its record before this fork, so the pipe delivers the child's record
    // first and the grandchild's second, the order in which the parent reads them.
    const pid_t grandchild = fork();
    if (grandchild == 0) {
      // The group has to change first, since after setuid the process no longer has the right to
      // do it. The socket is made after the switch so that the kernel records the new user as its
      // owner.
      if (switchUser && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(1);
      int other = -1;
      const Client theirs = connectOne(&other);
      (void)!write(ready[1], &theirs, sizeof theirs);
      char c;
      (void)!read(done[0], &c, 1);
      _exit(0);
    }
    char c;
    (void)!read(done[0], &c, 1);
    waitpid(grandchild, nullptr, 0);
    _exit(0);
  }
  // While the parent kept its own write end, its reads could not report the end of the pipe even
  // after both children were gone.
  close(ready[1]);
  Client mine, theirs;
  ASSERT_EQ(read(ready[0], &mine, sizeof mine), static_cast<ssize_t>(sizeof mine));
  ASSERT_EQ(read(ready[0], &theirs, sizeof theirs), static_cast<ssize_t>(sizeof theirs));

  uint32_t uid = 1;
  uint64_t inode = 0;
  EXPECT_TRUE(Platform_GetSocketOwner(loopback, own.port, loopback, serverPort, &uid, &inode));
  EXPECT_EQ(uid, getuid());
  EXPECT_EQ(inode, own.inode);
  EXPECT_TRUE(Platform_GetSocketOwner(loopback, theirs.port, loopback, serverPort, &uid, &inode));
  EXPECT_EQ(uid, switchUser ? 65534u : getuid());
  EXPECT_EQ(inode, theirs.inode);
  // ss reads the same: "uid:N ino:M".
  if (!Shell("command -v ss").empty()) {
    const std::string line = Shell("ss -tneH state all src 127.0.0.1:" + std::to_string(theirs.port));
    EXPECT_NE(line.find("uid:" + std::to_string(uid) + " ino:" + std::to_string(inode)), std::string::npos) << line;
  }
  // A pair nobody has, not the listener on its local end.
  EXPECT_FALSE(Platform_GetSocketOwner(loopback, serverPort, loopback, 9, &uid, &inode));
  EXPECT_EQ(inode, 0u);

  int pid = -1;
  // The second argument is the depth: 0 looks at this process alone, 1 adds its children, 2 their
  // children. So the child's socket is missed at 0 and found at 1, and the grandchild's is still
  // missed at 1.
  EXPECT_TRUE(Platform_FindSocketInDescendants(own.inode, 0, &pid));
  EXPECT_EQ(pid, getpid());
  EXPECT_FALSE(Platform_FindSocketInDescendants(mine.inode, 0, &pid));
  EXPECT_TRUE(Platform_FindSocketInDescendants(mine.inode, 1, &pid));
  EXPECT_EQ(pid, child);
  EXPECT_TRUE(Platform_ProcessHoldsSocket(child, mine.inode));
  EXPECT_FALSE(Platform_ProcessHoldsSocket(child, own.inode));
  EXPECT_FALSE(Platform_FindSocketInDescendants(theirs.inode, 1, &pid));
  // Only processes of this user are looked through.
  EXPECT_EQ(Platform_FindSocketInDescendants(theirs.inode, 2, &pid), !switchUser);

  // Closing the write end is what releases both waiting processes, so it must come before waitpid;
  // the child in turn waits for the grandchild before it exits.
  close(done[1]);
  close(done[0]);
  close(ready[0]);
  waitpid(child, nullptr, 0);
  close(ownFd);
  close(listener);
}

TEST(Sysinfo, WindowsAndKeysNeedADisplay) {
  const std::string display = Platform_GetEnvironmentVariable("DISPLAY");
  Platform_UnsetEnvironmentVariable("DISPLAY");
  EXPECT_EQ(Platform_FindWindow("*", "", false, 0), 0);
  // A nonzero start value shows that the failed call leaves the caller's flags untouched.
  int flags = 0x1;
  EXPECT_FALSE(Platform_GetDebugFlagsFromKey(&flags));
  EXPECT_EQ(flags, 0x1);
  if (!display.empty()) Platform_SetEnvironmentVariable("DISPLAY", display.c_str());
}

TEST_F(SysinfoFixture, DiskImageOfALoopDevice) {
  struct stat status {};
  ASSERT_EQ(stat(root_.c_str(), &status), 0);
  // The key is the device number of the file system that really holds the temporary folder,
  // because the path itself is looked up on the real system while the block device entries come
  // from the fixture.
  const std::string device = std::to_string(major(status.st_dev)) + ":" + std::to_string(minor(status.st_dev));
  EXPECT_EQ(Platform_GetDiskImageFromPath(root_.c_str()), "");
  Write("/sys/devices/virtual/block/loop3/loop/backing_file", "/home/u/Game.img\n");
  Write("/sys/devices/virtual/block/loop3/loop3p1/partition", "1\n");
  // The link leads to the partition, which has no backing_file of its own; that file lies with the
  // parent device loop3, so the search has to go up one level. The target is relative to
  // /sys/dev/block, as in the real sysfs.
  Link("/sys/dev/block/" + device, "../../devices/virtual/block/loop3/loop3p1");
  EXPECT_EQ(Platform_GetDiskImageFromPath(root_.c_str()), "/home/u/Game.img");
  EXPECT_EQ(Platform_GetDiskImageFromPath("/no/such/file"), "");
}

TEST(Sysinfo, DiskImageOfAnOrdinaryVolume) { EXPECT_EQ(Platform_GetDiskImageFromPath("/"), ""); }

TEST(Sysinfo, InitRaisesTheSoftDescriptorLimit) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  // Starts from a low soft limit so that a raise is visible. With a hard limit of 4096 the
  // expected result is 4096, with 1048576 it is 10000. The hard limit is left as it was, since an
  // ordinary user could not raise it again afterwards.
  lowered.rlim_cur = std::min<rlim_t>(before.rlim_max, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  ASSERT_TRUE(Platform_Init());
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, std::min<rlim_t>(before.rlim_max, 10000));
  EXPECT_EQ(after.rlim_max, before.rlim_max);
  EXPECT_TRUE(Platform_Remove());
  setrlimit(RLIMIT_NOFILE, &before);
}

TEST(SysinfoDeathTest, LifecycleAndNullPointers) {
  // Each statement runs in a child process, so the Init calls here leave this process
  // uninitialised, which the Remove check after them relies on. The expected text is a regular
  // expression, hence the escaped parentheses.
  EXPECT_DEATH(
      {
        Platform_Init();
        Platform_Init();
      },
      "Assertion failed \\(!g_platform.initialized\\) Platform already initialized");
  EXPECT_DEATH(Platform_Remove(), "Assertion failed \\(g_platform.initialized\\) Platform not initialized");
  EXPECT_DEATH(Platform_GetDiskImageFromPath(nullptr), "Pointer is NULL");
  EXPECT_DEATH(Platform_GetDebugFlagsFromKey(nullptr), "Pointer is NULL");
  EXPECT_DEATH(Platform_GetCPUCount(nullptr), "Pointer is NULL");
}

}  // namespace
