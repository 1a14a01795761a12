/*
 * Writes a minidump of another, crashed process, reading it through ptrace, /proc and
 * process_vm_readv. Write holds the threads while it copies their registers and stacks, then lets
 * them go and adds the exception, the modules, the system information and raw /proc files.
 * Everything is gathered in one in-memory Image whose parts refer to each other by file offset.
 * The header's place is reserved first and filled last, when the number of streams and the
 * directory's offset are known. Only the complete image is written to disk.
 */
#include "host/linux/minidump.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace host::minidump {
namespace {

// The on-disk structures, packed as the format defines them (4-byte packing).
#pragma pack(push, 4)
struct Location {
  // Size in bytes and offset from the start of the dump. Parts of the dump refer to each other by
  // such offsets, not by pointers.
  uint32_t dataSize;
  uint32_t rva;
};
struct Header {
  uint32_t signature;
  uint32_t version;
  uint32_t streamCount;
  uint32_t directoryRva;
  uint32_t checksum;
  uint32_t timeDateStamp;
  uint64_t flags;
};
struct Directory {
  uint32_t streamType;
  Location location;
};
struct MemoryDescriptor {
  // An address in the crashed process, while memory tells where the copied bytes lie in the dump.
  uint64_t start;
  Location memory;
};
struct Thread {
  uint32_t threadId;
  uint32_t suspendCount;
  uint32_t priorityClass;
  uint32_t priority;
  // Carries the thread's fs_base here, which is the thread pointer on x86-64 Linux.
  uint64_t teb;
  MemoryDescriptor stack;
  Location context;
};
struct FixedFileInfo {
  uint32_t fields[13];
};
struct Module {
  uint64_t baseOfImage;
  uint32_t sizeOfImage;
  uint32_t checksum;
  uint32_t timeDateStamp;
  uint32_t moduleNameRva;
  FixedFileInfo versionInfo;
  // Names the build id record; stays zero for a module without one.
  Location cvRecord;
  Location miscRecord;
  uint64_t reserved0;
  uint64_t reserved1;
};
struct ExceptionRecord {
  uint32_t code;
  uint32_t flags;
  uint64_t record;
  uint64_t address;
  uint32_t parameterCount;
  uint32_t unused;
  uint64_t information[15];
};
struct ExceptionStream {
  uint32_t threadId;
  uint32_t alignment;
  ExceptionRecord record;
  Location context;
};
struct SystemInfo {
  uint16_t processorArchitecture;
  uint16_t processorLevel;
  uint16_t processorRevision;
  uint8_t processorCount;
  uint8_t productType;
  uint32_t majorVersion;
  uint32_t minorVersion;
  uint32_t buildNumber;
  uint32_t platformId;
  uint32_t csdVersionRva;
  uint16_t suiteMask;
  uint16_t reserved2;
  uint32_t cpu[6];
};
struct ContextAmd64 {
  uint64_t home[6];
  uint32_t contextFlags;
  uint32_t mxcsr;
  uint16_t cs, ds, es, fs, gs, ss;
  uint32_t eflags;
  uint64_t dr[6];
  uint64_t rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi;
  uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
  uint64_t rip;
  uint8_t fltSave[512];
  uint8_t vectorRegister[26 * 16];
  uint64_t vectorControl;
  uint64_t debugControl;
  uint64_t lastBranchToRip;
  uint64_t lastBranchFromRip;
  uint64_t lastExceptionToRip;
  uint64_t lastExceptionFromRip;
};
#pragma pack(pop)
// These sizes hold only with the 4-byte packing. Module adds up to 8 + 16 + 52 + 16 + 16 = 108
// bytes, while natural alignment would pad it to 112 and shift the reserved fields.
static_assert(sizeof(Header) == 32);
static_assert(sizeof(Thread) == 48);
static_assert(sizeof(Module) == 108);
static_assert(sizeof(ExceptionStream) == 168);
static_assert(sizeof(SystemInfo) == 56);
static_assert(sizeof(ContextAmd64) == 1232);
static_assert(offsetof(ContextAmd64, rip) == 248 && offsetof(ContextAmd64, fltSave) == 256);

constexpr uint32_t kSignature = 0x504d444d;  // "MDMP"
constexpr uint32_t kVersion = 0xa793;
constexpr uint32_t kThreadListStream = 3;
constexpr uint32_t kModuleListStream = 4;
constexpr uint32_t kMemoryListStream = 5;
constexpr uint32_t kExceptionStream = 6;
constexpr uint32_t kSystemInfoStream = 7;
constexpr uint32_t kLinuxProcStatus = 0x47670004;
constexpr uint32_t kLinuxAuxv = 0x47670008;
constexpr uint32_t kLinuxMaps = 0x47670009;
constexpr uint16_t kArchitectureAmd64 = 9;
constexpr uint32_t kPlatformLinux = 0x8201;
// Tells a reader which register groups of the context are filled; the debug registers are not
// among them.
constexpr uint32_t kContextAmd64Full = 0x00100000 | 0x1 | 0x2 | 0x8;  // control, integer, floating point
constexpr uint32_t kCvElfBuildId = 0x4270454c;                      // "LEpB"
// Stack bytes kept per thread, from just below the stack pointer (the red
// zone) upwards: enough for a debugger to walk the frames of a crash.
constexpr uint64_t kStackLimit = 256 * 1024;
// The x86-64 System V ABI lets a leaf function keep data in the 128 bytes below the stack pointer
// without moving it, so they belong to the live stack.
constexpr uint64_t kRedZone = 128;

// The dump as one growing buffer. Callers hold offsets, not pointers, because growth may move the
// bytes. Append and Reserve begin at a multiple of 8, so an offset is known only from their return
// value.
class Image {
 public:
  uint32_t Append(const void* data, size_t size) {
    Align();
    const uint32_t rva = static_cast<uint32_t>(bytes_.size());
    const auto* p = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + size);
    return rva;
  }
  template <typename T>
  uint32_t Append(const T& value) {
    return Append(&value, sizeof(T));
  }
  // A length-prefixed UTF-16LE text with a terminating zero unit.
  uint32_t AppendString(std::string_view text) {
    std::vector<uint16_t> units;
    for (size_t i = 0; i < text.size();) {
      // Turns UTF-8 into UTF-16. The bytes f0 9f 98 80 give 0x1f600; less 0x10000 that is 0xf600,
      // whose upper part 0x3d and lower part 0x200 make the pair d83d de00.
      uint32_t c = static_cast<uint8_t>(text[i]);
      size_t n = 1;
      // The index checks keep a sequence that is cut short from reading past the text; a lead byte
      // standing last is kept as a unit of its own.
      if (c >= 0xf0 && i + 3 < text.size()) {
        c = ((c & 7) << 18) | ((text[i + 1] & 0x3f) << 12) | ((text[i + 2] & 0x3f) << 6) | (text[i + 3] & 0x3f);
        n = 4;
      } else if (c >= 0xe0 && i + 2 < text.size()) {
        c = ((c & 15) << 12) | ((text[i + 1] & 0x3f) << 6) | (text[i + 2] & 0x3f);
        n = 3;
      } else if (c >= 0xc0 && i + 1 < text.size()) {
        c = ((c & 31) << 6) | (text[i + 1] & 0x3f);
        n = 2;
      }
      if (c >= 0x10000) {
        c -= 0x10000;
        units.push_back(static_cast<uint16_t>(0xd800 + (c >> 10)));
        units.push_back(static_cast<uint16_t>(0xdc00 + (c & 0x3ff)));
      } else {
        units.push_back(static_cast<uint16_t>(c));
      }
      i += n;
    }
    // The length counts bytes without the terminating zero: "ab" stores 4 and is followed by 6
    // bytes.
    const uint32_t length = static_cast<uint32_t>(units.size() * 2);
    const uint32_t rva = Append(length);
    units.push_back(0);
    // Inserted directly, since Append would align and could put padding between the length and the
    // text.
    bytes_.insert(bytes_.end(), reinterpret_cast<const uint8_t*>(units.data()),
                  reinterpret_cast<const uint8_t*>(units.data()) + units.size() * 2);
    return rva;
  }
  template <typename T>
  void Patch(uint32_t rva, const T& value) {
    // Overwrites in place without growing, so the range must already exist through Reserve or
    // Append.
    std::memcpy(bytes_.data() + rva, &value, sizeof(T));
  }
  uint32_t Reserve(size_t size) {
    Align();
    const uint32_t rva = static_cast<uint32_t>(bytes_.size());
    bytes_.resize(bytes_.size() + size);
    return rva;
  }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

 private:
  void Align() {
    while (bytes_.size() % 8) bytes_.push_back(0);
  }
  std::vector<uint8_t> bytes_;
};

// A stream that is a 32-bit count followed by its entries.
template <typename T>
Location AppendList(Image& image, const std::vector<T>& entries) {
  // Count and entries are joined before the append; appended one by one, the entries would be
  // aligned away from their count. Three memory descriptors of 16 bytes make a list of 52.
  std::vector<uint8_t> list(4 + entries.size() * sizeof(T));
  const uint32_t count = static_cast<uint32_t>(entries.size());
  std::memcpy(list.data(), &count, 4);
  if (!entries.empty()) std::memcpy(list.data() + 4, entries.data(), entries.size() * sizeof(T));
  return {static_cast<uint32_t>(list.size()), image.Append(list.data(), list.size())};
}

// One line of /proc/<pid>/maps; path is empty for an anonymous mapping.
struct Mapping {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t offset = 0;
  uint64_t inode = 0;
  bool readable = false;
  std::string path;
};

// Reads to the end of the stream rather than asking for a size, as /proc files report none. The
// result is empty when the file cannot be opened.
std::string ReadProcFile(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Stops at the first character that is no hex digit; a text without any gives 0.
uint64_t Hex(std::string_view text) {
  uint64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return value;
}

std::vector<Mapping> ParseMaps(const std::string& maps) {
  std::vector<Mapping> result;
  std::istringstream lines(maps);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode;
    // A line such as "7f00a000-7f00c000 r-xp 00002000 08:01 1234 /usr/lib/libx.so" gives the two
    // addresses, offset 0x2000 and inode 1234. The inode is decimal, the other numbers are hex. A
    // line with too few fields is skipped.
    if (!(fields >> range >> perms >> offset >> device >> inode)) continue;
    Mapping m;
    const size_t dash = range.find('-');
    if (dash == std::string::npos) continue;
    m.start = Hex(std::string_view(range).substr(0, dash));
    m.end = Hex(std::string_view(range).substr(dash + 1));
    m.offset = Hex(offset);
    m.readable = !perms.empty() && perms[0] == 'r';
    std::from_chars(inode.data(), inode.data() + inode.size(), m.inode);
    std::string rest;
    // The path is the rest of the line, not one more field, because it may contain spaces.
    std::getline(fields, rest);
    const size_t begin = rest.find_first_not_of(' ');
    if (begin != std::string::npos) m.path = rest.substr(begin);
    result.push_back(std::move(m));
  }
  return result;
}

// A bad address in the other process makes the call fail instead of faulting here. A partial read
// counts as failure too, so on true the whole buffer is filled.
bool ReadRemote(pid_t pid, uint64_t address, void* out, size_t size) {
  iovec local{out, size};
  iovec remote{reinterpret_cast<void*>(address), size};
  return process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

// The GNU build id from the program headers of an image mapped at base.
std::vector<uint8_t> ReadBuildId(pid_t pid, uint64_t base) {
  // The header comes from the crashed process's memory, so its magic, class and entry size are
  // checked, and the limit of 256 bounds the table allocated next.
  Elf64_Ehdr eh;
  if (!ReadRemote(pid, base, &eh, sizeof(eh)) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum > 256)
    return {};
  std::vector<Elf64_Phdr> ph(eh.e_phnum);
  if (!ReadRemote(pid, base + eh.e_phoff, ph.data(), ph.size() * sizeof(Elf64_Phdr))) return {};
  // The lowest loaded page is what sits at base, and the difference is what to add to a p_vaddr.
  // An image linked at 0 has a bias equal to base; one linked and mapped at 0x400000 has a bias of
  // 0.
  uint64_t firstLoad = UINT64_MAX;
  for (const auto& p : ph)
    if (p.p_type == PT_LOAD) firstLoad = std::min(firstLoad, p.p_vaddr & ~uint64_t{0xfff});
  if (firstLoad == UINT64_MAX) return {};
  const uint64_t bias = base - firstLoad;
  for (const auto& p : ph) {
    if (p.p_type != PT_NOTE || p.p_memsz > 65536) continue;
    std::vector<uint8_t> notes(p.p_memsz);
    if (!ReadRemote(pid, bias + p.p_vaddr, notes.data(), notes.size())) continue;
    size_t at = 0;
    while (at + sizeof(Elf64_Nhdr) <= notes.size()) {
      Elf64_Nhdr nh;
      std::memcpy(&nh, notes.data() + at, sizeof(nh));
      const size_t name = at + sizeof(nh);
      // Name and description are each padded to 4 bytes. For a build id note at 0 with a 4-byte
      // name and a 20-byte id, the name is at 12, the id at 16 and the next note at 36.
      const size_t desc = name + ((nh.n_namesz + 3) & ~3u);
      const size_t next = desc + ((nh.n_descsz + 3) & ~3u);
      if (next > notes.size()) break;
      if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4 && std::memcmp(notes.data() + name, "GNU", 4) == 0)
        return {notes.begin() + static_cast<long>(desc), notes.begin() + static_cast<long>(desc + nh.n_descsz)};
      at = next;
    }
  }
  return {};
}

// What was captured from one thread; stopped tells detachAll which threads are still held.
struct ThreadState {
  pid_t tid = 0;
  bool stopped = false;
  user_regs_struct regs{};
  user_fpregs_struct fpregs{};
};

// Without fpstate the floating point area and mxcsr stay zero.
ContextAmd64 ContextFromRegs(const user_regs_struct& r, const void* fpstate) {
  ContextAmd64 c{};
  c.contextFlags = kContextAmd64Full;
  c.cs = static_cast<uint16_t>(r.cs);
  c.ds = static_cast<uint16_t>(r.ds);
  c.es = static_cast<uint16_t>(r.es);
  c.fs = static_cast<uint16_t>(r.fs);
  c.gs = static_cast<uint16_t>(r.gs);
  c.ss = static_cast<uint16_t>(r.ss);
  c.eflags = static_cast<uint32_t>(r.eflags);
  c.rax = r.rax, c.rcx = r.rcx, c.rdx = r.rdx, c.rbx = r.rbx;
  c.rsp = r.rsp, c.rbp = r.rbp, c.rsi = r.rsi, c.rdi = r.rdi;
  c.r8 = r.r8, c.r9 = r.r9, c.r10 = r.r10, c.r11 = r.r11;
  c.r12 = r.r12, c.r13 = r.r13, c.r14 = r.r14, c.r15 = r.r15;
  c.rip = r.rip;
  if (fpstate) {
    std::memcpy(c.fltSave, fpstate, sizeof(c.fltSave));
    // The FXSAVE layout keeps MXCSR at byte 24, and the context wants a second copy in its own
    // field.
    std::memcpy(&c.mxcsr, c.fltSave + 24, sizeof(c.mxcsr));
  }
  return c;
}

// The registers of the fault as the signal handler received them.
user_regs_struct RegsFromContext(const ucontext_t& uc, const user_regs_struct& fallback) {
  const greg_t* g = uc.uc_mcontext.gregs;
  // The signal context has no fs_base, so that and the other fields not set below keep the values
  // ptrace read.
  user_regs_struct r = fallback;
  r.r8 = g[REG_R8], r.r9 = g[REG_R9], r.r10 = g[REG_R10], r.r11 = g[REG_R11];
  r.r12 = g[REG_R12], r.r13 = g[REG_R13], r.r14 = g[REG_R14], r.r15 = g[REG_R15];
  r.rdi = g[REG_RDI], r.rsi = g[REG_RSI], r.rbp = g[REG_RBP], r.rbx = g[REG_RBX];
  r.rdx = g[REG_RDX], r.rax = g[REG_RAX], r.rcx = g[REG_RCX], r.rsp = g[REG_RSP];
  r.rip = g[REG_RIP];
  r.eflags = g[REG_EFL];
  // One slot packs several segment registers; cs is its lowest 16 bits.
  const uint64_t csgsfs = static_cast<uint64_t>(g[REG_CSGSFS]);
  r.cs = csgsfs & 0xffff;
  return r;
}

std::vector<pid_t> ListThreads(pid_t pid) {
  std::vector<pid_t> tids;
  const std::string folder = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(folder.c_str());
  if (!dir) return tids;
  while (dirent* e = readdir(dir)) {
    pid_t tid = 0;
    const std::string_view name = e->d_name;
    // The entries "." and ".." do not parse as numbers and drop out here.
    if (std::from_chars(name.data(), name.data() + name.size(), tid).ec == std::errc() && tid > 0)
      tids.push_back(tid);
  }
  closedir(dir);
  std::sort(tids.begin(), tids.end());
  return tids;
}

bool Stop(ThreadState& t) {
  // Seizing attaches without stopping the thread; the interrupt asks for the stop, and waitpid
  // must report it before the registers can be read. Each failure after the seize detaches again,
  // so the thread is not left traced.
  if (ptrace(PTRACE_SEIZE, t.tid, nullptr, nullptr) != 0) return false;
  if (ptrace(PTRACE_INTERRUPT, t.tid, nullptr, nullptr) != 0) {
    ptrace(PTRACE_DETACH, t.tid, nullptr, nullptr);
    return false;
  }
  int status = 0;
  // __WALL makes the wait cover threads made by clone as well, which a plain wait may pass over.
  while (waitpid(t.tid, &status, __WALL) < 0) {
    if (errno != EINTR) {
      ptrace(PTRACE_DETACH, t.tid, nullptr, nullptr);
      return false;
    }
  }
  t.stopped = true;
  ptrace(PTRACE_GETREGS, t.tid, nullptr, &t.regs);
  ptrace(PTRACE_GETFPREGS, t.tid, nullptr, &t.fpregs);
  return true;
}

// The stack that holds the stack pointer; after an overflow the pointer
// lies in the guard gap just below it.
const Mapping* StackOf(const std::vector<Mapping>& maps, uint64_t sp) {
  // With the pointer at 0x7ffc00001000 and the next readable mapping at 0x7ffc00003000, the gap of
  // 0x2000 is within the limit and that mapping is taken. Of several candidates the lowest wins;
  // with none the result is null and the thread gets no stack.
  constexpr uint64_t kGuardGap = 2 * 1024 * 1024;
  const Mapping* above = nullptr;
  for (const auto& m : maps) {
    if (sp >= m.start && sp < m.end) return &m;
    if (m.start > sp && m.start - sp <= kGuardGap && m.readable && (!above || m.start < above->start)) above = &m;
  }
  return above;
}

}  // namespace

bool Write(const std::string& path, const CrashContext& crash) {
  const std::vector<Mapping> maps = ParseMaps(ReadProcFile(crash.pid, "maps"));

  std::vector<ThreadState> threads;
  for (pid_t tid : ListThreads(crash.pid)) {
    ThreadState t;
    t.tid = tid;
    // A thread that cannot be stopped, perhaps because it has just ended, is left out and the
    // others are still dumped.
    if (Stop(t)) threads.push_back(t);
  }
  auto detachAll = [&threads] {
    for (auto& t : threads)
      if (t.stopped) ptrace(PTRACE_DETACH, t.tid, nullptr, nullptr);
  };
  if (threads.empty()) {
    // Gives the caller a definite error, whatever the failed attempts left in errno.
    errno = ESRCH;
    return false;
  }

  Image image;
  image.Reserve(sizeof(Header));
  std::vector<Directory> directory;

  // Thread contexts and stacks.
  std::vector<Thread> entries;
  std::vector<MemoryDescriptor> memory;
  // 0 stands for "crashed thread not captured"; it cannot be a real offset because the header lies
  // there.
  uint32_t crashContextRva = 0;
  for (auto& t : threads) {
    user_regs_struct regs = t.regs;
    const void* fp = &t.fpregs;
    if (t.tid == crash.tid) {
      // What ptrace sees of this thread is its state after the signal arrived, so the fault's own
      // registers are taken from the saved context.
      regs = RegsFromContext(crash.context, t.regs);
      fp = crash.hasFpstate ? static_cast<const void*>(&crash.fpstate) : nullptr;
    }
    Thread entry{};
    entry.threadId = static_cast<uint32_t>(t.tid);
    entry.teb = regs.fs_base;
    const ContextAmd64 context = ContextFromRegs(regs, fp);
    entry.context = {sizeof(context), image.Append(context)};
    if (t.tid == crash.tid) crashContextRva = entry.context.rva;
    if (const Mapping* stack = StackOf(maps, regs.rsp)) {
      // Goes below the red zone and rounds down to 16: a pointer ending in 0x1238 gives 0x11b8,
      // then 0x11b0. The comparison avoids wrapping below zero.
      const uint64_t low = regs.rsp > kRedZone ? (regs.rsp - kRedZone) & ~uint64_t{15} : 0;
      // The copy never begins before the mapping. After an overflow low lies in the guard gap, so
      // the copy starts at the stack's first byte.
      const uint64_t begin = std::max(stack->start, low);
      const uint64_t end = std::min(stack->end, begin + kStackLimit);
      std::vector<uint8_t> bytes(end - begin);
      // When the stack cannot be read, its descriptor stays zero and the thread is still listed
      // with its registers.
      if (!bytes.empty() && ReadRemote(crash.pid, begin, bytes.data(), bytes.size())) {
        entry.stack.start = begin;
        entry.stack.memory = {static_cast<uint32_t>(bytes.size()), image.Append(bytes.data(), bytes.size())};
        memory.push_back(entry.stack);
      }
    }
    entries.push_back(entry);
  }
  // The threads are let go as soon as their registers and stacks are copied; nothing below needs
  // them held.
  detachAll();
  directory.push_back({kThreadListStream, AppendList(image, entries)});
  directory.push_back({kMemoryListStream, AppendList(image, memory)});

  // The exception: signal number, signal code and fault address.
  if (crashContextRva != 0) {
    ExceptionStream e{};
    e.threadId = static_cast<uint32_t>(crash.tid);
    // The signal number takes the place of an exception code, so a segmentation fault is stored as
    // 11.
    e.record.code = static_cast<uint32_t>(crash.info.si_signo);
    e.record.flags = static_cast<uint32_t>(crash.info.si_code);
    e.record.address = reinterpret_cast<uint64_t>(crash.info.si_addr);
    e.context = {sizeof(ContextAmd64), crashContextRva};
    directory.push_back({kExceptionStream, {sizeof(e), image.Append(e)}});
  }

  // Modules: every file mapped from offset 0 that starts with an ELF header,
  // up to the last mapping of the same file that follows it.
  {
    std::vector<Module> modules;
    for (size_t i = 0; i < maps.size(); ++i) {
      const Mapping& m = maps[i];
      if (m.offset != 0 || m.path.empty() || m.path[0] != '/' || !m.readable) continue;
      char magic[SELFMAG];
      if (!ReadRemote(crash.pid, m.start, magic, sizeof(magic)) || std::memcmp(magic, ELFMAG, SELFMAG) != 0) continue;
      uint64_t end = m.end;
      // A library is usually mapped in several neighbouring pieces, and the size must span them
      // all. The walk ends at the first mapping with another inode or path, such as an anonymous
      // one.
      for (size_t j = i + 1; j < maps.size() && maps[j].inode == m.inode && maps[j].path == m.path; ++j)
        end = maps[j].end;
      Module module{};
      module.baseOfImage = m.start;
      module.sizeOfImage = static_cast<uint32_t>(end - m.start);
      module.moduleNameRva = image.AppendString(m.path);
      const std::vector<uint8_t> id = ReadBuildId(crash.pid, m.start);
      if (!id.empty()) {
        // The record is the 4-byte signature followed by the id, so a 20-byte id takes 24 bytes.
        std::vector<uint8_t> cv(4 + id.size());
        std::memcpy(cv.data(), &kCvElfBuildId, 4);
        std::memcpy(cv.data() + 4, id.data(), id.size());
        module.cvRecord = {static_cast<uint32_t>(cv.size()), image.Append(cv.data(), cv.size())};
      }
      modules.push_back(module);
    }
    directory.push_back({kModuleListStream, AppendList(image, modules)});
  }

  {
    SystemInfo s{};
    s.processorArchitecture = kArchitectureAmd64;
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf answers -1 on failure and may exceed a byte; the clamp keeps the count between 1 and
    // 255.
    s.processorCount = static_cast<uint8_t>(std::clamp(cpus, 1L, 255L));
    s.platformId = kPlatformLinux;
    utsname u{};
    std::string version;
    if (uname(&u) == 0) {
      unsigned major = 0, minor = 0, build = 0;
      // A release of "6.1.0-18-amd64" gives 6, 1 and 0; numbers that do not parse stay 0.
      std::sscanf(u.release, "%u.%u.%u", &major, &minor, &build);
      s.majorVersion = major, s.minorVersion = minor, s.buildNumber = build;
      version = std::string(u.sysname) + " " + u.release + " " + u.version + " " + u.machine;
    }
    s.csdVersionRva = image.AppendString(version);
    directory.push_back({kSystemInfoStream, {sizeof(s), image.Append(s)}});
  }

  for (auto [type, name] : {std::pair{kLinuxMaps, "maps"}, {kLinuxAuxv, "auxv"}, {kLinuxProcStatus, "status"}}) {
    // Stored byte for byte. A file that cannot be read still gets its directory entry, with size
    // 0.
    const std::string text = ReadProcFile(crash.pid, name);
    directory.push_back({type, {static_cast<uint32_t>(text.size()), image.Append(text.data(), text.size())}});
  }

  Header header{};
  header.signature = kSignature;
  header.version = kVersion;
  header.streamCount = static_cast<uint32_t>(directory.size());
  // Appended after the last stream, because a later push_back would not reach the copy in the
  // image.
  header.directoryRva = image.Append(directory.data(), directory.size() * sizeof(Directory));
  header.timeDateStamp = static_cast<uint32_t>(time(nullptr));
  image.Patch(0, header);

  // An existing file or link at the path makes this fail instead of being overwritten. Only the
  // owner may read the dump, which holds raw stack memory.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  const auto& bytes = image.Bytes();
  size_t done = 0;
  while (done < bytes.size()) {
    // A write may take only part of the data, so the loop goes on from done; an interrupted call
    // is simply repeated.
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // close and unlink may change errno, so the write's own error is kept for the caller. The
      // partial file is removed.
      const int error = errno;
      close(fd);
      unlink(path.c_str());
      errno = error;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return close(fd) == 0;
}

}  // namespace host::minidump
