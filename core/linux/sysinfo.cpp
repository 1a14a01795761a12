/*
 * Answers questions about the Linux machine, its processes, sockets and windows by reading kernel
 * text files and by asking X11, netlink, D-Bus and EGL. Most file lookups pass through Root and
 * ReadFile, then Lines, Trimmed and ToInteger, so a test can redirect them with SetSystemRoot.
 * Socket lookups turn an address into inodes and match those with the links in descriptor folders.
 * g_mutex guards the root prefix and the cached version, while the descriptor memo and the parent
 * table each have a mutex of their own. Platform_Init runs once before Platform_Remove.
 */
#include "core/sysinfo.h"
#include "core/platform_process.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <charconv>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/debug.h"
#include "core/log.h"
#include "core/platform_library.h"
#include "core/platform_path.h"
#include "core/shell.h"
#include "core/str.h"

namespace {

// Shortens the "not found" checks below: string and string_view share the same npos value, so one
// constant serves both.
constexpr size_t npos = std::string_view::npos;

// Fixed id of this application for deriving its machine id: the same
// machine gives every application a different one.
constexpr uint8_t kMachineIdAppKey[16] = {0xfa, 0x57, 0xab, 0xf6, 0x0a, 0x93, 0x48, 0xbb,
                                          0x98, 0x55, 0x66, 0x06, 0xef, 0x2d, 0x39, 0xe0};

// Guards g_root and g_version. It is not recursive and Root takes it, so no function may read a
// system file while holding it.
std::mutex g_mutex;
std::string g_root;     // test seam
// Empty means not yet computed. SetSystemRoot empties it again, because a version read under the
// old root says nothing about the new one.
std::string g_version;  // cached
bool g_initialized = false;

// Puts the test prefix in front of an absolute path. With a root of "/tmp/r", "/proc/net/tcp"
// becomes "/tmp/r/proc/net/tcp"; with none, the path stays as it is. The result is a copy, so it
// remains valid if the root changes afterwards.
std::string Root(std::string_view path) {
  std::lock_guard lock(g_mutex);
  return g_root + std::string(path);
}

// Reads to end of file instead of asking for the size first, since files under /proc report a size
// of 0. The answer is all or nothing: a read error drops what was gathered and gives nullopt,
// whereas an empty file gives an empty string.
std::optional<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal interrupted the read before any data came; nothing is lost by trying again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      if (n < 0) return std::nullopt;
      return text;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
}

std::optional<std::string> ReadSystemFile(std::string_view path) { return ReadFile(Root(path)); }

std::string_view Trimmed(std::string_view text) { return StringTrim(text); }

// The lines of a text as they are (leading tabs matter in pci.ids).
std::vector<std::string_view> Lines(std::string_view text) {
  // The views point into the caller's text, which must outlive them. "a\n\nb\n" gives "a", "" and
  // "b": empty lines in the middle are kept, but the final newline adds no line after it.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Parses the leading number and ignores what follows it, so "2400 x" gives 2400. Surrounding
// blanks are trimmed first. A "0x" prefix is dropped for base 16 only, because from_chars does not
// accept one. No digits, or a value beyond int64_t, gives nullopt.
std::optional<int64_t> ToInteger(std::string_view text, int base = 10) {
  text = Trimmed(text);
  if (base == 16 && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

// The value of "key : value" lines (/proc/cpuinfo), first occurrence.
std::optional<std::string> CpuInfoValue(std::string_view key) {
  const auto text = ReadSystemFile("/proc/cpuinfo");
  if (!text) return std::nullopt;
  for (const std::string_view line : Lines(*text)) {
    const size_t colon = line.find(':');
    // Keys are padded with tabs before the colon, hence the trim before comparing. Only the first
    // colon splits the line, so a value may contain more of them.
    if (colon == npos || Trimmed(line.substr(0, colon)) != key) continue;
    return std::string(Trimmed(line.substr(colon + 1)));
  }
  return std::nullopt;
}

struct PciDevice {
  std::string path;  // its folder under /sys/bus/pci/devices
};

// Display adapters in the order of their PCI addresses.
std::vector<PciDevice> DisplayDevices() {
  std::vector<PciDevice> devices;
  const std::string folder = Root("/sys/bus/pci/devices");
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return devices;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  ::closedir(dir);
  // readdir promises no order. The names are fixed-width hexadecimal addresses such as
  // "0000:01:00.0", so sorting them as text gives address order, and an adapter index means the
  // same device on each call while the hardware is unchanged.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    const auto cls = ReadFile(path + "/class");
    // The top byte of a PCI class code is the base class, and 0x03 is display controllers;
    // "0x030000" and "0x030200" both pass.
    if (cls && StringLower(Trimmed(*cls)).starts_with("0x03")) devices.push_back({path});
  }
  return devices;
}

// Looks the pair up in the PCI id list. Both ids must be four lower-case hexadecimal digits
// without "0x", as PciId returns them, because the list's digits are lowered before comparing. The
// second path is tried only if the first is unreadable or does not know the vendor. An unknown
// device gives "Vendor 1234:abcd", an unknown vendor just "1234:abcd".
std::string PciName(const std::string& vendor, const std::string& device) {
  for (const char* ids : {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"}) {
    const auto text = ReadSystemFile(ids);
    if (!text) continue;
    std::string vendorName;
    for (const std::string_view line : Lines(*text)) {
      if (line.empty() || line[0] == '#') continue;
      // Indentation carries the structure: no tab is a vendor, one tab a device of the vendor
      // above, two tabs a subsystem. The check of line[1] below skips subsystems, whose first four
      // digits are not a device id.
      if (line[0] != '\t') {
        if (!vendorName.empty()) break;  // past the vendor's devices
        if (line.size() > 6 && StringLower(line.substr(0, 4)) == vendor) vendorName = Trimmed(line.substr(4));
      } else if (!vendorName.empty() && line.size() > 7 && line[1] != '\t' &&
                 StringLower(line.substr(1, 4)) == device) {
        return vendorName + " " + std::string(Trimmed(line.substr(5)));
      }
    }
    if (!vendorName.empty()) return vendorName + " " + vendor + ":" + device;
  }
  return vendor + ":" + device;
}

// Normalises an id file for PciName: "0x12AB\n" becomes "12ab". An unreadable file gives an empty
// string, which the caller takes as an unknown adapter.
std::string PciId(const std::string& path, const char* file) {
  const auto text = ReadFile(path + "/" + file);
  if (!text) return {};
  std::string id = StringLower(Trimmed(*text));
  if (id.starts_with("0x")) id.erase(0, 2);
  return id;
}

// The memory values of one adapter: its VRAM size when the driver reports
// it, else the size of every memory region of its PCI resources.
std::vector<int64_t> DeviceMemory(const std::string& path) {
  // A positive size from the driver is the whole answer and the PCI regions are not looked at. A
  // missing file, an unparsable text or a 0 falls through to them.
  if (const auto vram = ReadFile(path + "/mem_info_vram_total"))
    if (const auto bytes = ToInteger(*vram); bytes && *bytes > 0) return {*bytes};
  std::vector<int64_t> values;
  const auto resources = ReadFile(path + "/resource");
  if (!resources) return values;
  constexpr uint64_t kMemoryResource = 0x200;
  for (const std::string_view line : Lines(*resources)) {
    const auto f = StringSplit(Trimmed(line), ' ');
    if (f.size() < 3) continue;
    const auto start = ToInteger(f[0], 16);
    const auto end = ToInteger(f[1], 16);
    const auto flags = ToInteger(f[2], 16);
    // Each line holds start, end and flags, with the end inclusive. 0xe0000000 to 0xefffffff gives
    // 0x10000000 bytes, or 256 MiB. Unused entries are all zeros and fail the end > start test;
    // I/O port regions lack the memory flag.
    if (!start || !end || !flags || *end <= *start || !(static_cast<uint64_t>(*flags) & kMemoryResource)) continue;
    values.push_back(*end - *start + 1);
  }
  return values;
}

std::string Machine() {
  utsname name{};
  return ::uname(&name) == 0 ? name.machine : "";
}

// Finds the locale by the usual precedence: LC_ALL overrides LC_MESSAGES, which overrides LANG.
// The configuration files are consulted only when none of the three is set, as can happen for a
// process started outside a login session. The first LANG line found decides, with one matching
// pair of quotes removed.
std::string LocaleName() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const std::string value = Platform_GetEnvironmentVariable(variable);
    if (!value.empty()) return value;
  }
  for (const char* file : {"/etc/locale.conf", "/etc/default/locale"}) {
    const auto text = ReadSystemFile(file);
    if (!text) continue;
    for (const std::string_view line : Lines(*text)) {
      const std::string_view t = Trimmed(line);
      if (!t.starts_with("LANG=")) continue;
      std::string_view value = t.substr(5);
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return {};
}

// Ignores X errors of windows that vanish while they are examined.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

// Holds an X connection for the length of one call. Without a DISPLAY value or a reachable server,
// display stays null, and callers must test it before any other X call. Xlib has one error handler
// for the whole process, so the previous one is saved here and put back by the destructor;
// sessions that overlap must end in reverse order. Copying is forbidden because the connection
// would be closed twice.
struct XSession {
  Display* display = nullptr;
  int (*previous)(Display*, XErrorEvent*) = nullptr;
  XSession() {
    if (Platform_GetEnvironmentVariable("DISPLAY").empty()) return;
    display = XOpenDisplay(nullptr);
    if (display) previous = XSetErrorHandler(IgnoreXError);
  }
  ~XSession() {
    if (!display) return;
    XSetErrorHandler(previous);
    XCloseDisplay(display);
  }
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;
};

std::optional<std::vector<unsigned char>> WindowProperty(Display* d, Window w, const char* name, Atom type) {
  // True asks only for an existing atom. If no client ever interned the name, no window can carry
  // the property, and the server is not made to keep a new atom.
  const Atom property = XInternAtom(d, name, True);
  if (property == None) return std::nullopt;
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // The length is counted in 32-bit units, so this limit asks for the whole property in one call
  // and the remainder count needs no loop.
  if (XGetWindowProperty(d, w, property, 0, LONG_MAX / 4, False, type, &actualType, &format, &count, &after,
                         &data) != Success ||
      !data) {
    return std::nullopt;
  }
  // 32-bit items come as longs.
  const size_t size = format == 32 ? count * sizeof(long) : count * static_cast<size_t>(format / 8);
  std::vector<unsigned char> bytes(data, data + size);
  XFree(data);
  if (actualType == None) return std::nullopt;
  return bytes;
}

// Prefers the window manager's list because it names the applications' own windows. The children
// of the root, used when that list is missing or empty, may be frames that a window manager put
// around them.
std::vector<Window> ClientWindows(Display* d) {
  const Window root = DefaultRootWindow(d);
  std::vector<Window> windows;
  if (const auto list = WindowProperty(d, root, "_NET_CLIENT_LIST", XA_WINDOW); list && !list->empty()) {
    const auto* items = reinterpret_cast<const long*>(list->data());
    for (size_t i = 0; i < list->size() / sizeof(long); ++i) windows.push_back(static_cast<Window>(items[i]));
    return windows;
  }
  // No window manager: the top-level windows.
  Window rootReturn = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(d, root, &rootReturn, &parent, &children, &count) && children) {
    windows.assign(children, children + count);
    XFree(children);
  }
  return windows;
}

// The UTF-8 title comes first. XFetchName reads the older WM_NAME property, which many toolkits
// fill only for compatibility and which cannot carry every character.
std::string WindowTitle(Display* d, Window w) {
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  if (const auto name = WindowProperty(d, w, "_NET_WM_NAME", utf8)) return std::string(name->begin(), name->end());
  char* name = nullptr;
  std::string title;
  if (XFetchName(d, w, &name) && name) {
    title = name;
    XFree(name);
  }
  return title;
}

std::string WindowClass(Display* d, Window w) {
  XClassHint hint{};
  std::string name;
  if (XGetClassHint(d, w, &hint)) {
    if (hint.res_class) name = hint.res_class;
    // XGetClassHint allocates the two strings separately, so each is freed on its own, the unused
    // instance name included.
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  return name;
}

// The process id is what the client itself wrote on its window. Clients need not set it, so
// nullopt is an ordinary answer, and a property shorter than one long is refused before it is
// read.
std::optional<int> WindowPid(Display* d, Window w) {
  const auto pid = WindowProperty(d, w, "_NET_WM_PID", XA_CARDINAL);
  if (!pid || pid->size() < sizeof(long)) return std::nullopt;
  return static_cast<int>(*reinterpret_cast<const long*>(pid->data()));
}

struct TcpEntry {
  uint32_t local_address = 0;  // as the kernel prints it: the word in memory order
  int64_t local_port = 0;
  uint32_t remote_address = 0;
  int64_t remote_port = 0;
  uint64_t inode = 0;
};

// Reads the kernel's IPv4 TCP table, with addresses and ports in hexadecimal and the inode in
// decimal. nullopt means the table was unreadable; an empty vector means it had no usable row.
// Callers treat the two differently.
std::optional<std::vector<TcpEntry>> TcpTable() {
  const auto table = ReadSystemFile("/proc/net/tcp");
  if (!table) return std::nullopt;
  std::vector<TcpEntry> entries;
  bool header = true;
  for (const std::string_view line : Lines(*table)) {
    if (header) {
      header = false;
      continue;
    }
    std::vector<std::string_view> f;
    for (const std::string_view field : StringSplit(Trimmed(line), ' '))
      if (!field.empty()) f.push_back(field);
    // Columns are padded with runs of blanks, so empty pieces were dropped above to keep the
    // positions fixed: 1 is the local address, 2 the remote one and 9 the inode.
    if (f.size() < 10) continue;
    const size_t colon = f[1].find(':');
    const size_t remoteColon = f[2].find(':');
    if (colon == npos || remoteColon == npos) continue;
    const auto address = ToInteger(f[1].substr(0, colon), 16);
    const auto localPort = ToInteger(f[1].substr(colon + 1), 16);
    const auto remote = ToInteger(f[2].substr(0, remoteColon), 16);
    const auto remotePort = ToInteger(f[2].substr(remoteColon + 1), 16);
    const auto inode = ToInteger(f[9]);
    // Inode 0 marks a socket that no descriptor refers to, such as one in TIME_WAIT. No process
    // could be found for it.
    if (!address || !localPort || !remote || !remotePort || !inode || *inode == 0) continue;
    entries.push_back({static_cast<uint32_t>(*address), *localPort, static_cast<uint32_t>(*remote), *remotePort,
                       static_cast<uint64_t>(*inode)});
  }
  return entries;
}

// Collects the socket inodes behind the descriptors in one folder. An unreadable folder gives an
// empty set, which makes SocketInodes fall back to all its candidates.
std::set<uint64_t> OwnSocketInodes(const std::string& fdFolder) {
  std::set<uint64_t> inodes;
  DIR* dir = ::opendir(fdFolder.c_str());
  if (!dir) return inodes;
  char link[64];
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const ssize_t n = ::readlink((fdFolder + "/" + entry->d_name).c_str(), link, sizeof link - 1);
    if (n <= 0) continue;
    const std::string_view target(link, static_cast<size_t>(n));
    if (!target.starts_with("socket:[") || !target.ends_with(']')) continue;
    // "socket:[12345]" is 14 characters: skipping the 8 of the prefix and leaving out the bracket
    // leaves 14 - 9 = 5 digits.
    if (const auto inode = ToInteger(target.substr(8, target.size() - 9))) inodes.insert(static_cast<uint64_t>(*inode));
  }
  ::closedir(dir);
  return inodes;
}

// The inodes of the TCP/IPv4 sockets bound locally to ip:port. A port is
// unique only with its peer: on a busy machine a listener elsewhere on the
// same number, or its connections, share it. When some of them are
// connected to a socket of this process, those are the ones asked about.
std::optional<std::vector<uint64_t>> SocketInodes(const uint8_t ip[4], int port) {
  const auto table = TcpTable();
  if (!table) return std::nullopt;
  uint32_t word = 0;
  std::memcpy(&word, ip, sizeof word);
  std::vector<const TcpEntry*> candidates;
  for (const TcpEntry& e : *table)
    if (e.local_port == port && e.local_address == word) candidates.push_back(&e);
  std::vector<uint64_t> inodes;
  // A single candidate needs no second opinion, so the walk through our own descriptors is saved.
  // With several, a candidate is kept if the table also holds its mirror image, with local and
  // remote ends swapped, on a socket this process has open.
  if (candidates.size() > 1) {
    const std::set<uint64_t> own = OwnSocketInodes(Root("/proc") + "/self/fd");
    for (const TcpEntry* c : candidates) {
      const bool peerIsOurs = std::any_of(table->begin(), table->end(), [&](const TcpEntry& e) {
        return e.local_address == c->remote_address && e.local_port == c->remote_port && e.remote_address == word &&
               e.remote_port == port && own.count(e.inode);
      });
      if (peerIsOurs) inodes.push_back(c->inode);
    }
  }
  // No candidate is connected to us, or there was just one: all of them are returned and the
  // caller searches for any of these inodes.
  if (inodes.empty())
    for (const TcpEntry* c : candidates) inodes.push_back(c->inode);
  return inodes;
}

// At most this many descriptors of one process, and processes of this user,
// are looked at when a socket's owner is looked for among descendants.
constexpr int kMaxDescriptorsLooked = 16384;
// Counts only processes whose parent has to be read anew; those already in the table do not use up
// the allowance.
constexpr int kMaxProcessesLooked = 4096;

// What the last look through a process's descriptors read, by number: a
// socket asked about next is most often on a number that was not open then,
// or on one whose link changed lately (a connection closed and its number
// taken again), rarely on one that stays (the process's pipes, files and
// channels). Those are read first; the memo only orders the reads, every
// answer comes from a link read now.
struct DescriptorMemo {
  // What is remembered of one descriptor number. The three look numbers come from the counter
  // below, which is raised before use, so 0 can stand for "not yet".
  struct Seen {
    std::string link;
    uint64_t first = 0;    // the look that saw it first
    uint64_t changed = 0;  // the look that found it changed
    uint64_t read = 0;     // the look that read it last
  };
  // Held for a whole look, directory reads included, so lookups from several threads run one after
  // another and cannot disturb each other's look number.
  std::mutex mutex;
  // By folder, a few processes' worth: the browser's network process and
  // the others asked about beside it.
  std::unordered_map<std::string, std::unordered_map<int, Seen>> folders;
  uint64_t looks = 0;
  int last_reads = 0;
  bool last_listed = false;
};

// When a folder beyond this number turns up, the whole memo is emptied. That costs some extra
// reads on the next looks but cannot change an answer.
constexpr size_t kDescriptorMemoFolders = 16;

// Numbers read before the folder is listed: those whose link changed since
// they were first seen, latest first. A process that opens a socket for
// nearly every request keeps a few numbers turning over, and listing the
// folder costs more than reading them.
constexpr size_t kTurningNumbers = 8;
// Limits the guesses at free numbers. In a table full of gaps, trying them all could cost more
// than listing the folder.
constexpr size_t kHoleNumbers = 4;

DescriptorMemo& Memo() {
  static DescriptorMemo memo;
  return memo;
}

// Tells whether a process has the socket open, in two stages: a few likely numbers are read first,
// and the folder is listed only if none of them matches. A folder that cannot be opened, because
// the process ended or belongs to someone else, counts as not holding it.
bool FolderHoldsSocket(const std::string& fdFolder, uint64_t inode) {
  const int folder = ::open(fdFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return false;
  DescriptorMemo& memo = Memo();
  std::lock_guard lock(memo.mutex);
  // The clearing must come before the reference below is taken, since it would destroy the map
  // that reference points to. A folder already known never triggers it.
  if (memo.folders.size() >= kDescriptorMemoFolders && !memo.folders.count(fdFolder)) memo.folders.clear();
  std::unordered_map<int, DescriptorMemo::Seen>& memory = memo.folders[fdFolder];
  const uint64_t look = ++memo.looks;
  const std::string target = "socket:[" + std::to_string(inode) + "]";
  memo.last_reads = 0;
  memo.last_listed = false;
  // Reads one number now: whether it holds the socket.
  const auto holds = [&](int number) {
    ++memo.last_reads;
    // A socket link has at most 29 characters: 8 of prefix, 20 digits and the bracket. It always
    // fits whole. A longer file path is cut, which cannot make it equal to a socket's link.
    char link[64];
    const ssize_t n = ::readlinkat(folder, std::to_string(number).c_str(), link, sizeof link - 1);
    if (n < 0) {
      // The number is closed now, so it is forgotten and counts as a hole on the next look.
      memory.erase(number);
      return false;
    }
    const std::string_view text(link, static_cast<size_t>(n));
    DescriptorMemo::Seen& seen = memory[number];
    seen.read = look;
    if (seen.first == 0) seen.first = look;
    // A first sighting sets first and changed to the same look. Only a later change makes changed
    // the greater of the two, which is how numbers that turn over are told from those that merely
    // appeared once.
    if (seen.changed == 0 || seen.link != text) {
      seen.link.assign(text);
      seen.changed = look;
    }
    return text == target;
  };

  // The kernel gives a new descriptor the lowest free number: the holes
  // the last look left, the number past the highest, then the numbers that
  // turned over lately.
  std::vector<int> likely;
  // With 0, 1, 2 and 5 remembered, the guesses are 3, 4 and 6. An empty memo gives no guesses, and
  // the look goes straight to the listing.
  if (!memory.empty()) {
    int highest = 0;
    for (const auto& item : memory) highest = std::max(highest, item.first);
    for (int number = 0; number <= highest + 1 && likely.size() < kHoleNumbers; ++number)
      if (!memory.count(number)) likely.push_back(number);
  }
  std::vector<std::pair<uint64_t, int>> turning;
  for (const auto& [number, seen] : memory)
    if (seen.changed > seen.first) turning.emplace_back(seen.changed, number);
  const size_t latest = std::min(turning.size(), kTurningNumbers);
  // Only the newest few are put in order; the rest of the list is not used. The pairs start with
  // the look of the change, so greater-than places the latest first.
  std::partial_sort(turning.begin(), turning.begin() + static_cast<std::ptrdiff_t>(latest), turning.end(),
                    std::greater<>());
  for (size_t i = 0; i < latest; ++i) likely.push_back(turning[i].second);
  // The guesses were gathered before any read because holds inserts into and erases from the map,
  // which must not happen while it is being iterated.
  for (size_t i = 0; i < likely.size(); ++i) {
    if (holds(likely[i])) {
      ::close(folder);
      return true;
    }
  }

  // From here the DIR owns the descriptor and closedir closes it. It stays open during the reads
  // below because holds resolves its numbers relative to it. If fdopendir fails, ownership has not
  // passed and the descriptor is closed by hand.
  DIR* dir = ::fdopendir(folder);
  if (!dir) {
    ::close(folder);
    return false;
  }
  memo.last_listed = true;
  std::vector<int> numbers;
  while (const dirent* entry = ::readdir(dir)) {
    int number = 0;
    const char* end = entry->d_name + std::strlen(entry->d_name);
    const auto [ptr, error] = std::from_chars(entry->d_name, end, number);
    // Drops "." and "..", and any other name that is not a number from start to end.
    if (error != std::errc() || ptr != end) continue;
    if (static_cast<int>(numbers.size()) >= kMaxDescriptorsLooked) break;
    // Read already in this look.
    if (const auto it = memory.find(number); it != memory.end() && it->second.read == look) continue;
    numbers.push_back(number);
  }
  // Unseen numbers first, then by how lately each changed.
  const auto changed = [&](int number) {
    const auto it = memory.find(number);
    return it == memory.end() ? UINT64_MAX : it->second.changed;
  };
  // Descriptors unknown to the memo rank as UINT64_MAX and so come first. The stable sort leaves
  // equals in the order the folder listed them.
  std::stable_sort(numbers.begin(), numbers.end(), [&](int a, int b) { return changed(a) > changed(b); });
  bool found = false;
  for (const int number : numbers) {
    if (holds(number)) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  // A look that read them all forgets the numbers gone since.
  if (!found) std::erase_if(memory, [&](const auto& item) { return item.second.read != look; });
  return found;
}

// The pid the kernel handed out last ("/proc/loadavg"), 0 when unknown: no
// process has been made while it stays the same.
int64_t LastCreatedPid() {
  const auto text = ReadSystemFile("/proc/loadavg");
  if (!text) return 0;
  const std::string_view t = Trimmed(*text);
  // The pid is the last field: "0.10 0.20 0.30 1/200 4321" gives 4321.
  const size_t blank = t.rfind(' ');
  if (blank == npos) return 0;
  return ToInteger(t.substr(blank + 1)).value_or(0);
}

// The parent in a /proc/PID/stat text, 0 when unreadable.
int ParentInStat(const std::string& stat) {
  // The name in parentheses may itself hold ") ".
  const size_t close = stat.rfind(')');
  if (close == npos) return 0;
  // The text after the name starts with a blank, so the first piece is empty: " S 7 ..." splits
  // into "", "S" and "7", and the parent is piece 2, not 1.
  const auto fields = StringSplit(std::string_view(stat).substr(close + 1), ' ');
  if (fields.size() <= 2) return 0;
  const auto parent = ToInteger(fields[2]);
  return parent && *parent > 0 ? static_cast<int>(*parent) : 0;
}

// Every process's parent, for this user's processes (-1 for those of
// others), kept between looks: a look lists /proc and reads only the
// processes it has not seen, and none at all while the kernel has made no
// process since. A number reused meanwhile can keep a stale parent: whoever
// finds a socket through the table confirms the parents afresh.
std::map<int, std::vector<int>> OwnChildren() {
  static std::mutex mutex;
  static int64_t lookedAt = -1;
  static std::map<int, int> parents;
  // Read before /proc is listed. A process made during the listing then leaves a different number
  // behind, and the next call looks again instead of trusting a table that may lack it.
  const int64_t last = LastCreatedPid();
  std::lock_guard lock(mutex);
  if (last == 0 || last != lookedAt) {
    std::map<int, int> next;
    const std::string proc = Root("/proc");
    if (DIR* dir = ::opendir(proc.c_str())) {
      const uid_t me = ::getuid();
      int read = 0;
      while (const dirent* entry = ::readdir(dir)) {
        int pid = 0;
        const char* end = entry->d_name + std::strlen(entry->d_name);
        const auto [ptr, error] = std::from_chars(entry->d_name, end, pid);
        if (error != std::errc() || ptr != end || pid <= 0) continue;
        // Copying known entries into a new map also drops the processes that have ended, since
        // only listed pids are carried over.
        if (const auto known = parents.find(pid); known != parents.end()) {
          next[pid] = known->second;
          continue;
        }
        if (++read > kMaxProcessesLooked) continue;
        struct stat status {};
        if (::fstatat(::dirfd(dir), entry->d_name, &status, 0) != 0) continue;
        if (status.st_uid != me) {
          // Remembering the foreign owner as -1 saves asking again on the next look. The filter on
          // positive parents below keeps these out of the result.
          next[pid] = -1;
          continue;
        }
        if (const auto stat = ReadFile(proc + "/" + entry->d_name + "/stat")) next[pid] = ParentInStat(*stat);
      }
      ::closedir(dir);
    }
    parents.swap(next);
    lookedAt = last;
  }
  std::map<int, std::vector<int>> children;
  // Turns child-to-parent into parent-to-children, the direction in which the descendant search
  // walks.
  for (const auto& [pid, parent] : parents)
    if (parent > 0) children[parent].push_back(pid);
  return children;
}

// Looks for any of several sockets in one pass over a folder, without a memo. FindSocketPID calls
// it for one process after another, mostly ones it will not ask about again soon. A link that
// cannot be read is skipped, since descriptors may close while the folder is listed.
bool ProcessHoldsSocket(const std::string& fdFolder, const std::vector<std::string>& targets) {
  DIR* dir = ::opendir(fdFolder.c_str());
  if (!dir) return false;
  bool found = false;
  char link[64];
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string path = fdFolder + "/" + entry->d_name;
    const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
    if (n <= 0) continue;
    const std::string_view target(link, static_cast<size_t>(n));
    if (std::find(targets.begin(), targets.end(), target) != targets.end()) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// The file in /etc takes precedence; the one under /usr/lib is the vendor's copy for systems that
// have none in /etc.
std::optional<std::string> OsReleaseText() {
  if (auto text = ReadSystemFile("/etc/os-release")) return text;
  return ReadSystemFile("/usr/lib/os-release");
}

}  // namespace

namespace core::internal {

// Tells how many links the latest FolderHoldsSocket call read, so the effect of the memo can be
// measured. The count covers all folders' looks, not one folder's, and is replaced by the next
// look.
int DescriptorLinksLastRead() {
  std::lock_guard lock(Memo().mutex);
  return Memo().last_reads;
}

bool DescriptorFolderLastListed() {
  std::lock_guard lock(Memo().mutex);
  return Memo().last_listed;
}

// Changes the root and drops the cached version in one locked step, so no caller can get the old
// root's version after the switch.
void SetSystemRoot(const std::string& root) {
  std::lock_guard lock(g_mutex);
  g_root = root;
  g_version.clear();
}

// Picks the name and version out of KEY=value lines; if a key appears twice, the later line wins.
// Missing keys leave their field empty, and the callers then use a fallback.
OsRelease ParseOsRelease(const std::string& text) {
  OsRelease release;
  for (const std::string_view line : Lines(text)) {
    const std::string_view t = Trimmed(line);
    const size_t equals = t.find('=');
    if (t.empty() || t[0] == '#' || equals == npos) continue;
    const std::string_view key = t.substr(0, equals);
    std::string_view raw = t.substr(equals + 1);
    std::string value;
    // The length test keeps a lone quote character from counting as both the opening and the
    // closing one.
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
      const bool escapes = raw.front() == '"';
      raw = raw.substr(1, raw.size() - 2);
      for (size_t i = 0; i < raw.size(); ++i) {
        // Inside double quotes a backslash makes the next character literal, so "a\"b" reads a"b.
        // Single quotes have no escapes, as in a shell.
        if (escapes && raw[i] == '\\' && i + 1 < raw.size()) ++i;
        value += raw[i];
      }
    } else {
      value = raw;
    }
    if (key == "NAME") release.name = value;
    if (key == "VERSION_ID") release.version = value;
  }
  return release;
}

// Splits a locale name after cutting the encoding and modifier: "de_AT.UTF-8@euro" gives "de" and
// "AT". "C.UTF-8" and an empty name count as US English. A bare language such as "fr" serves as
// its own country.
LocaleCodes ParseLocale(const std::string& locale) {
  std::string_view name(locale);
  name = name.substr(0, name.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return {"en", "US"};
  const size_t underscore = name.find('_');
  if (underscore == npos) return {std::string(name), std::string(name)};
  return {std::string(name.substr(0, underscore)), std::string(name.substr(underscore + 1))};
}

}  // namespace core::internal

// Derives a stable id for this application on this machine. The first file holding exactly 32
// hexadecimal digits is used; a missing or malformed one moves on to the next. With neither, or if
// the HMAC fails, the result is empty. Changing the application's key bytes would change the id on
// every machine.
std::string Platform_GetMachineId() {
  for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    const auto text = ReadSystemFile(file);
    if (!text) continue;
    const std::string hex(Trimmed(*text));
    if (hex.size() != 32 || hex.find_first_not_of("0123456789abcdefABCDEF") != npos) continue;
    const std::vector<uint8_t> id = String_ConvertFromHex(hex);
    if (id.size() != 16) continue;
    // HMAC-SHA256 keyed with the machine id over the application's id, made
    // a version 4 UUID: the raw id stays private to the machine.
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), id.data(), static_cast<int>(id.size()), kMachineIdAppKey, sizeof kMachineIdAppKey,
              digest, &length) ||
        length < 16) {
      return {};
    }
    digest[6] = static_cast<uint8_t>((digest[6] & 0x0F) | 0x40);
    digest[8] = static_cast<uint8_t>((digest[8] & 0x3F) | 0x80);
    const std::string h = String_ConvertToHex(digest, 16, false);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
           h.substr(20, 12);
  }
  return {};
}

// Gives the distribution's version, or the kernel release when os-release has none. The lock is
// released before reading because Root takes it too, and holding it would deadlock. Two threads
// may therefore both compute the value on first use.
std::string Platform_GetVersion() {
  {
    std::lock_guard lock(g_mutex);
    if (!g_version.empty()) return g_version;
  }
  std::string version;
  if (const auto text = OsReleaseText()) version = core::internal::ParseOsRelease(*text).version;
  if (version.empty()) {
    utsname name{};
    if (::uname(&name) == 0) version = name.release;
  }
  std::lock_guard lock(g_mutex);
  g_version = version;
  return version;
}

std::string Platform_GetName() {
  if (const auto text = OsReleaseText()) {
    std::string name = core::internal::ParseOsRelease(*text).name;
    if (!name.empty()) return name;
  }
  return "Linux";
}

std::string Platform_GetShortName() { return "linux"; }

std::string Platform_GetModuleDistribution() { return "linux64"; }

bool Platform_GetSystemBitness(int* bitness) {
  core::CheckPointer(bitness);
  utsname name{};
  if (::uname(&name) != 0) return false;
  const core::StringCaseEqualTo eq;
  *bitness = eq(name.machine, "x86_64") || eq(name.machine, "arm64") || eq(name.machine, "aarch64") ? 64 : 32;
  return true;
}

std::string Platform_GetDirectXVersion() { return {}; }

// Builds a random version 4 GUID. getrandom may deliver fewer bytes than asked, so the loop
// continues from where it stopped. Without random bytes the process aborts rather than hand out an
// id that might repeat.
std::array<uint8_t, 16> Platform_CreateGuid() {
  std::array<uint8_t, 16> bytes{};
  size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Debug_AbortInt(__FILE__, __LINE__, "No random bytes for a GUID (errno %d)", errno);
    filled += static_cast<size_t>(n);
  }
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  return bytes;
}

std::string Platform_GetCPUDescription() { return CpuInfoValue("model name").value_or(""); }

// Takes the first word of the model name, ended by a blank or a parenthesis: "Acme(R) Chip 9"
// gives "Acme". A name with neither gives an empty string.
std::string Platform_GetCPUVendor() {
  std::string brand = Platform_GetCPUDescription();
  if (brand.size() > 1023) brand.resize(1023);
  const size_t end = brand.find_first_of(" (");
  return end == npos ? std::string() : brand.substr(0, end);
}

bool Platform_GetCPUCount(int* count) {
  core::CheckPointer(count);
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (n <= 0) return false;
  *count = static_cast<int>(n);
  return true;
}

// Prefers the rated maximum, given in kHz: 3600000 becomes 3600. The other source is the current
// clock, where "2400.123" is cut at the point to 2400. If neither can be read, the result is true
// with 0 MHz.
bool Platform_GetCPUSpeed(int* megahertz) {
  core::CheckPointer(megahertz);
  *megahertz = 0;
  if (const auto text = ReadSystemFile("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq")) {
    if (const auto khz = ToInteger(*text); khz && *khz > 0) {
      *megahertz = static_cast<int>(*khz / 1000);
      return true;
    }
  }
  if (const auto mhz = CpuInfoValue("cpu MHz"))
    if (const auto whole = ToInteger(std::string_view(*mhz).substr(0, mhz->find('.')))) *megahertz = static_cast<int>(*whole);
  return true;
}

bool Platform_GetSystemMemory(int64_t* bytes) {
  core::CheckPointer(bytes);
  struct sysinfo info {};
  // The kernel counts memory in units of mem_unit bytes, so the total alone is not a byte count.
  // Both factors are widened before multiplying.
  if (::sysinfo(&info) != 0) return false;
  *bytes = static_cast<int64_t>(info.totalram) * static_cast<int64_t>(info.mem_unit);
  return true;
}

int Platform_GetPageSize() { return static_cast<int>(::sysconf(_SC_PAGESIZE)); }

// Here index counts adapters in PCI address order. An index out of range, or an adapter whose ids
// cannot be read, gives an empty string.
std::string Platform_GetVideoCardType(int index) {
  const auto devices = DisplayDevices();
  if (index < 0 || static_cast<size_t>(index) >= devices.size()) return {};
  const std::string& path = devices[static_cast<size_t>(index)].path;
  const std::string vendor = PciId(path, "vendor");
  const std::string device = PciId(path, "device");
  if (vendor.empty() || device.empty()) return {};
  return PciName(vendor, device);
}

bool Platform_GetVideoCardMemory(int index, int64_t* bytes) {
  core::CheckPointer(bytes);
  *bytes = 0;
  if (index < 0) return false;
  int seen = 0;
  for (const PciDevice& device : DisplayDevices()) {
    for (const int64_t value : DeviceMemory(device.path)) {
      // index counts memory values over all adapters, not adapters. If the first has two regions
      // and the second one, indexes 0 and 1 belong to the first and 2 to the second.
      if (seen++ == index) {
        *bytes = value;
        return true;
      }
    }
  }
  return false;
}

// Reports the version of the EGL client library as "major.minor", so "1.5 extra" gives "1.5". A
// missing library or function gives an empty string. The text belongs to the library and is parsed
// into a string of our own before the library is released.
std::string Platform_GetOpenGLVersion() {
  void* library = Platform_LoadLibrary("libEGL.so.1", true);
  using QueryString = const char* (*)(void* display, int name);
  const auto query = library ? reinterpret_cast<QueryString>(Platform_GetProcAddress(library, "eglQueryString"))
                             : nullptr;
  std::string version;
  if (query) {
    constexpr int kEglVersion = 0x3054;
    // The client library's own version; no display is opened.
    if (const char* text = query(nullptr, kEglVersion)) {
      int major = 0;
      int minor = 0;
      const std::string_view t(text);
      const size_t dot = t.find('.');
      const auto a = std::from_chars(t.data(), t.data() + t.size(), major);
      if (dot != npos && a.ec == std::errc() &&
          std::from_chars(t.data() + dot + 1, t.data() + t.size(), minor).ec == std::errc()) {
        version = std::to_string(major) + "." + std::to_string(minor);
      }
    }
  } else {
    Log_PrintInt(core::log_level::kDebug, __FILE__, __LINE__, 0, "%s: No OpenGL functions", "Platform_GetOpenGLVersion");
  }
  if (library) Platform_FreeLibrary(library);
  return version;
}

std::string Platform_GetUserName() {
  struct passwd entry {};
  struct passwd* result = nullptr;
  std::vector<char> buffer(16384);
  // Looks up the effective user, not the one who started the program. The name in the result
  // points into the local buffer, so it is copied out by the return. An entry too big for the
  // buffer, or no entry at all, gives an empty name.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result) return {};
  return result->pw_name;
}

std::string Platform_GetUserLang() { return core::internal::ParseLocale(LocaleName()).language; }

std::string Platform_GetUserCountry() { return core::internal::ParseLocale(LocaleName()).country; }

std::string Platform_GetSystemTheme() {
  // The desktop portal's colour scheme: 1 prefers dark, anything else light.
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return "light";
  // In microseconds, so half a second per call: a portal that hangs delays the caller only
  // briefly, and the answer is then "light".
  sd_bus_set_method_call_timeout(bus, 500000);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  uint32_t scheme = 0;
  bool read = false;
  // ReadOne is the newer method; Read is tried for portals without it. The error is freed and
  // reset after a failure so that the second call starts with an empty one.
  for (const char* method : {"ReadOne", "Read"}) {
    if (sd_bus_call_method(bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                           "org.freedesktop.portal.Settings", method, &error, &reply, "ss", "org.freedesktop.appearance",
                           "color-scheme") < 0) {
      sd_bus_error_free(&error);
      error = SD_BUS_ERROR_NULL;
      continue;
    }
    // Read wraps the value in one more variant than ReadOne.
    for (int depth = 0; depth < 2 && sd_bus_message_enter_container(reply, 'v', nullptr) > 0; ++depth) {
      char type = 0;
      // ReadOne's reply shows the number after one variant is opened. Read's shows another variant
      // first, so the loop goes one level deeper and finds it there.
      if (sd_bus_message_peek_type(reply, &type, nullptr) > 0 && type == 'u') {
        read = sd_bus_message_read(reply, "u", &scheme) > 0;
        break;
      }
    }
    sd_bus_message_unref(reply);
    reply = nullptr;
    if (read) break;
  }
  sd_bus_flush_close_unref(bus);
  return read && scheme == 1 ? "dark" : "light";
}

bool Platform_IsElevated() {
  // A registered provider decides alone; the user ids are only asked when there is none.
  if (core::internal::HasElevatedProvider()) return core::internal::IsElevated();
  return ::getuid() == 0 || ::geteuid() == 0;
}

bool Platform_IsDebuggerPresent() {
  const auto status = ReadSystemFile("/proc/self/status");
  if (!status) return false;
  for (const std::string_view line : Lines(*status)) {
    if (!line.starts_with("TracerPid:")) continue;
    // The kernel writes the tracing process's id here, or 0 when nobody traces us.
    const auto pid = ToInteger(line.substr(10));
    return pid && *pid != 0;
  }
  return false;
}

bool Platform_GetDebugFlagsFromKey(int* flags) {
  core::CheckPointer(flags);
  XSession x;
  if (!x.display) return false;
  Window root = 0;
  Window child = 0;
  int rootX = 0, rootY = 0, winX = 0, winY = 0;
  unsigned int mask = 0;
  // The pointer query is used for its modifier mask, which tells the keys held at this moment
  // without needing a window or keyboard focus.
  if (!XQueryPointer(x.display, DefaultRootWindow(x.display), &root, &child, &rootX, &rootY, &winX, &winY, &mask))
    return false;
  if (!(mask & (ControlMask | Mod4Mask))) return false;
  *flags |= 0x40004;
  return true;
}

int Platform_GetCurrentProcessId() { return static_cast<int>(::getpid()); }

// Returns the parent, with 1 for a process adopted by init and 0 when its stat file cannot be
// read. Platform_GetResponsibleProcessId gives back the same pid on this platform, so the lookup
// in between leaves both cases as they are.
int Platform_GetParentProcessId(int pid) {
  const auto stat = ReadSystemFile("/proc/" + std::to_string(pid) + "/stat");
  std::optional<int64_t> parent;
  if (stat) {
    // The name in parentheses may itself hold ") ".
    const size_t close = stat->rfind(')');
    if (close != npos) {
      const auto fields = StringSplit(std::string_view(*stat).substr(close + 1), ' ');
      if (fields.size() > 2) parent = ToInteger(fields[2]);
    }
  }
  if (parent && *parent != 1) return static_cast<int>(*parent);
  const int responsible = Platform_GetResponsibleProcessId(pid);
  if (responsible != pid) return responsible;
  return parent ? 1 : 0;
}

// Linux holds no other process responsible for one.
int Platform_GetResponsibleProcessId(int pid) { return pid; }

namespace {

// One pass over the socket table and the processes' descriptors: 1 found,
// 0 not found, -1 the tables could not be read.
int FindSocketPID(const uint8_t ip[4], int port, int* pid) {
  const auto inodes = SocketInodes(ip, port);
  if (!inodes) {
    core::LogDebug("Error getting pid info list: %d", errno);
    return -1;
  }
  if (inodes->empty()) return 0;
  std::vector<std::string> targets;
  for (const uint64_t inode : *inodes) targets.push_back("socket:[" + std::to_string(inode) + "]");

  const std::string proc = Root("/proc");
  DIR* dir = ::opendir(proc.c_str());
  if (!dir) {
    core::LogDebug("Error getting proc list: %d", errno);
    return -1;
  }
  std::vector<int> pids;
  while (const dirent* entry = ::readdir(dir)) {
    int value = 0;
    const char* end = entry->d_name + std::strlen(entry->d_name);
    const auto [ptr, error] = std::from_chars(entry->d_name, end, value);
    if (error == std::errc() && ptr == end && value > 0) pids.push_back(value);
  }
  ::closedir(dir);
  // Makes the choice repeatable: when several processes share the socket, as after a fork, the
  // lowest pid is returned.
  std::sort(pids.begin(), pids.end());
  for (const int candidate : pids) {
    if (ProcessHoldsSocket(proc + "/" + std::to_string(candidate) + "/fd", targets)) {
      *pid = candidate;
      return 1;
    }
  }
  return 0;
}

}  // namespace

bool Platform_GetSocketPID(const uint8_t ip[4], int port, int* pid) {
  core::CheckPointer(ip);
  core::CheckPointer(pid);
  *pid = 0;
  // The kernel prints the socket table bucket by bucket across reads, so a
  // table that changes meanwhile (a busy machine) can skip a live socket:
  // look again before calling the peer unknown.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const int found = FindSocketPID(ip, port, pid);
    // Only "not found" is worth another attempt. Unreadable tables (-1) end the search at once and
    // count as failure.
    if (found != 0) return found > 0;
  }
  return false;
}

// Asks the kernel directly for the owner of one connection, which avoids reading the whole socket
// table. The first address and port are the sought socket's own, the remote ones its peer's. On
// failure both outputs stay 0; since 0 is also root's user id, callers must go by the return
// value.
bool Platform_GetSocketOwner(const uint8_t ip[4], int port, const uint8_t remoteIp[4], int remotePort, uint32_t* uid,
                             uint64_t* inode) {
  core::CheckPointer(ip);
  core::CheckPointer(remoteIp);
  core::CheckPointer(uid);
  core::CheckPointer(inode);
  *uid = 0;
  *inode = 0;
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  // The kernel answers at once; the time-out only guards against a kernel
  // that never does.
  const timeval wait{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  // Accepts a socket in any TCP state, so a connection that is just closing is still reported.
  message.request.idiag_states = ~0u;
  // One socket by its address pair, as seen from its own side.
  message.request.id.idiag_sport = htons(static_cast<uint16_t>(port));
  message.request.id.idiag_dport = htons(static_cast<uint16_t>(remotePort));
  std::memcpy(message.request.id.idiag_src, ip, 4);
  std::memcpy(message.request.id.idiag_dst, remoteIp, 4);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool found = false;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof message)) {
    alignas(nlmsghdr) char answer[8192];
    ssize_t n;
    do {
      n = ::recv(fd, answer, sizeof answer, 0);
    } while (n < 0 && errno == EINTR);
    for (auto* h = reinterpret_cast<nlmsghdr*>(answer); n > 0 && NLMSG_OK(h, static_cast<unsigned>(n));
         h = NLMSG_NEXT(h, n)) {
      // An error reply has a different type and ends the search here. The length is checked before
      // the payload is read as a socket record.
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
      const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // Without a connection of that pair the kernel offers a listener on
      // the local address instead: only the pair itself counts.
      const bool pair = socket->id.idiag_sport == message.request.id.idiag_sport &&
                        socket->id.idiag_dport == message.request.id.idiag_dport &&
                        std::memcmp(socket->id.idiag_src, ip, 4) == 0 &&
                        std::memcmp(socket->id.idiag_dst, remoteIp, 4) == 0;
      if (pair && socket->idiag_inode != 0) {
        *uid = socket->idiag_uid;
        *inode = socket->idiag_inode;
        found = true;
      }
      break;
    }
  }
  ::close(fd);
  return found;
}

bool Platform_ProcessHoldsSocket(int pid, uint64_t inode) {
  // Inode 0 names no socket, and a pid of 0 or less is no folder under /proc; both are refused
  // before anything is opened.
  if (pid <= 0 || inode == 0) return false;
  return FolderHoldsSocket(Root("/proc") + "/" + std::to_string(pid) + "/fd", inode);
}

// Searches this process first, then its descendants one generation at a time: depth 0 means only
// ourselves, 1 adds the children, 2 the grandchildren. The parent table is built only when it is
// needed. Since the table leaves out other users' processes, nothing below one of those is
// reached.
bool Platform_FindSocketInDescendants(uint64_t inode, int depth, int* pid) {
  core::CheckPointer(pid);
  *pid = 0;
  const int self = Platform_GetCurrentProcessId();
  if (Platform_ProcessHoldsSocket(self, inode)) {
    *pid = self;
    return true;
  }
  if (depth <= 0) return false;
  const std::map<int, std::vector<int>> children = OwnChildren();
  std::vector<int> generation = {self};
  for (int step = 0; step < depth && !generation.empty(); ++step) {
    std::vector<int> next;
    for (const int parent : generation) {
      const auto it = children.find(parent);
      if (it == children.end()) continue;
      for (const int child : it->second) {
        if (Platform_ProcessHoldsSocket(child, inode)) {
          // The table may be older than a reused number: the parents now.
          int ancestor = child;
          // Climbs one parent more than step, so a grandchild found at step 1 climbs twice and
          // must arrive at this process. If it does not, the holder is not our descendant and the
          // search ends with false.
          for (int up = 0; up <= step && ancestor > 0; ++up) ancestor = Platform_GetParentProcessId(ancestor);
          if (ancestor != self) return false;
          *pid = child;
          return true;
        }
        next.push_back(child);
      }
    }
    generation.swap(next);
  }
  return false;
}

// Returns the first window that passes every filter given, or 0. A null or empty title or
// ownerName and a pid of 0 switch their filter off. ownerName is matched against the window's
// class, and both texts may hold wildcards. Each test can cost a trip to the X server, so a failed
// one skips the rest.
int Platform_FindWindow(const char* title, const char* ownerName, bool onScreenOnly, int pid) {
  XSession x;
  if (!x.display) return 0;
  const std::string_view wantedTitle = title ? title : "";
  const std::string_view wantedOwner = ownerName ? ownerName : "";
  for (const Window w : ClientWindows(x.display)) {
    if (onScreenOnly) {
      XWindowAttributes attributes{};
      if (!XGetWindowAttributes(x.display, w, &attributes) || attributes.map_state != IsViewable) continue;
    }
    if (pid != 0) {
      const auto owner = WindowPid(x.display, w);
      if (!owner || *owner != pid) continue;
    }
    if (!wantedOwner.empty() && !String_CompareWildcard(WindowClass(x.display, w), ownerName)) continue;
    if (!wantedTitle.empty() && !String_CompareWildcard(WindowTitle(x.display, w), title)) continue;
    // X ids use at most 29 bits, so the conversion to int keeps the value and
    // Platform_ActivateWindow can turn it back.
    return static_cast<int>(w);
  }
  return 0;
}

// Asks the window manager to bring a window to the front. True means the request was sent, not
// that the window got the focus, which remains the window manager's decision.
bool Platform_ActivateWindow(int window) {
  XSession x;
  if (!x.display || window == 0) return false;
  const Window target = static_cast<Window>(window);
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(x.display, target, &attributes)) return false;
  const Window root = DefaultRootWindow(x.display);
  const Atom active = XInternAtom(x.display, "_NET_ACTIVE_WINDOW", False);
  // Only a window manager that lists the request acts on it.
  bool supported = false;
  if (const auto atoms = WindowProperty(x.display, root, "_NET_SUPPORTED", XA_ATOM)) {
    const auto* items = reinterpret_cast<const long*>(atoms->data());
    for (size_t i = 0; i < atoms->size() / sizeof(long) && !supported; ++i)
      supported = static_cast<Atom>(items[i]) == active;
  }
  if (!supported) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = target;
  event.xclient.message_type = active;
  event.xclient.format = 32;
  // Source 2: the user asked for it (by starting the program again), so no
  // focus-stealing rule holds it back.
  event.xclient.data.l[0] = 2;
  event.xclient.data.l[1] = CurrentTime;
  // The request goes to the root window, not to the target, because the window manager listens
  // there with these two event masks.
  const bool sent = XSendEvent(x.display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event) != 0;
  XFlush(x.display);
  return sent;
}

// For a file on a mounted disk image, finds the image's own path through the loop device beneath
// it. Any other kind of device has no backing_file entry and gives an empty string.
std::string Platform_GetDiskImageFromPath(const char* path) {
  core::CheckPointer(path);
  struct stat status {};
  if (::stat(path, &status) != 0) return {};
  std::string block =
      Root("/sys/dev/block/" + std::to_string(major(status.st_dev)) + ":" + std::to_string(minor(status.st_dev)));
  char resolved[PATH_MAX];
  // The device-number entry is a symbolic link. Resolving it gives the real folder, such as
  // ".../loop0/loop0p1", so that cutting the last part reaches the parent ".../loop0".
  if (!::realpath(block.c_str(), resolved)) return {};
  block = resolved;
  // A partition of a loop device: the loop settings sit on its parent.
  if (::access((block + "/partition").c_str(), F_OK) == 0) block = block.substr(0, block.rfind('/'));
  const auto backing = ReadFile(block + "/loop/backing_file");
  if (!backing) return {};
  return std::string(Trimmed(*backing));
}

bool Platform_Init() {
  core::Assert(!g_initialized, "!g_platform.initialized", "Platform already initialized");
  g_initialized = true;
  // The soft limit is the one that counts; raising the hard limit needs a
  // privilege and changes nothing by itself.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 10000) {
    // Raises the limit on open files as far as the hard limit allows: a hard limit of 4096 gives
    // 4096, one of 1048576 gives 10000. A soft limit already at 10000 or more is not lowered.
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 10000);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  core::LogInfo("System: %s %s %s", Platform_GetName().c_str(), Platform_GetVersion().c_str(), Machine().c_str());
  core::LogInfo("Elevated: %s", Platform_IsElevated() ? "true" : "false");
  core::LogInfo("Process Id: %d", Platform_GetCurrentProcessId());
  core::LogInfo("Current Directory: %s", Platform_GetCurrentDirectory().c_str());
  return true;
}

// Counterpart of Platform_Init, which may run again afterwards. The raised descriptor limit stays
// in force.
bool Platform_Remove() {
  core::Assert(g_initialized, "g_platform.initialized", "Platform not initialized");
  core::internal::PowerRemove();
  g_initialized = false;
  return true;
}
