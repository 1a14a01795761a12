#include "host/breakpad.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "core/log.h"
#include "core/platform_path.h"
#include "core/sysinfo.h"
#include "host/linux/minidump.h"

extern char** environ;

namespace host::Breakpad {
namespace {

constexpr char kWriterSwitch[] = "--crashdumpwriter";
constexpr uint32_t kMagic = 0x4b4c4352;
constexpr std::array<int, 7> kSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
constexpr size_t kAltStackSize = 256 * 1024;

// What the handler sends the writer, followed by the directory, the id and
// the context text.
struct WireMessage {
  uint32_t magic;
  uint32_t hasFpstate;
  int32_t pid;
  int32_t tid;
  siginfo_t info;
  ucontext_t context;
  struct _libc_fpstate fpstate;
  uint32_t directoryLength;
  uint32_t idLength;
  uint64_t contextLength;
};

// Everything the handler reads, made before it can run.
struct Prepared {
  std::string directory;
  std::string id;
  std::string program;
  std::vector<char*> argv;
};

std::atomic<Prepared*> g_prepared{nullptr};
std::atomic<std::string*> g_context{nullptr};
std::atomic<pid_t> g_handler_tid{0};
std::atomic<bool> g_installed{false};
std::atomic<int> g_writer_timeout{60};
std::array<struct sigaction, kSignals.size()> g_previous{};
void* g_altstack = nullptr;
stack_t g_previous_altstack{};
WireMessage g_message;  // static: the alternate stack need not hold it

// --- async-signal-safe helpers ---------------------------------------------

bool SendAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void RestorePrevious() {
  for (size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
}

void RunWriter(int signal, siginfo_t* info, void* context) {
  Prepared* prepared = g_prepared.load();
  if (!prepared) return;
  const std::string* text = g_context.load();

  std::memset(&g_message, 0, sizeof(g_message));
  g_message.magic = kMagic;
  g_message.pid = static_cast<int32_t>(getpid());
  g_message.tid = static_cast<int32_t>(syscall(SYS_gettid));
  if (info) {
    std::memcpy(&g_message.info, info, sizeof(siginfo_t));
  } else {
    g_message.info.si_signo = signal;
  }
  if (context) {
    const auto* uc = static_cast<const ucontext_t*>(context);
    std::memcpy(&g_message.context, uc, sizeof(ucontext_t));
    if (uc->uc_mcontext.fpregs) {
      std::memcpy(&g_message.fpstate, uc->uc_mcontext.fpregs, sizeof(g_message.fpstate));
      g_message.hasFpstate = 1;
    }
  }
  g_message.directoryLength = static_cast<uint32_t>(prepared->directory.size());
  g_message.idLength = static_cast<uint32_t>(prepared->id.size());
  g_message.contextLength = text ? text->size() : 0;

  // A socket rather than a pipe: a writer that dies early must not end this
  // process with SIGPIPE instead of its own signal.
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  // No fork handlers: they may take locks this thread or another holds.
  const pid_t child = _Fork();
  if (child == 0) {
    if (fds[0] == 0) {
      fcntl(0, F_SETFD, 0);
    } else {
      dup2(fds[0], 0);
    }
    syscall(SYS_close_range, 3U, ~0U, 0U);
    execve("/proc/self/exe", prepared->argv.data(), environ);
    _exit(127);
  }
  close(fds[0]);
  if (child < 0) {
    close(fds[1]);
    return;
  }
  // Lets the writer trace us where only ancestors may (Yama).
  prctl(PR_SET_PTRACER, child, 0, 0, 0);
  const bool sent = SendAll(fds[1], &g_message, sizeof(g_message)) &&
                    SendAll(fds[1], prepared->directory.data(), prepared->directory.size()) &&
                    SendAll(fds[1], prepared->id.data(), prepared->id.size()) &&
                    (!text || SendAll(fds[1], text->data(), text->size()));
  close(fds[1]);
  const double deadline = Now() + (sent ? g_writer_timeout.load() : 5);
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child || (done < 0 && errno != EINTR)) break;
    if (Now() > deadline) {
      kill(child, SIGKILL);
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    const timespec pause{0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

void OnSignal(int signal, siginfo_t* info, void* context) {
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  pid_t expected = 0;
  if (!g_handler_tid.compare_exchange_strong(expected, self)) {
    if (expected != self) {
      // Another thread is writing the dump; the process ends with it.
      for (;;) pause();
    }
    // A fault inside the handler itself: give up on the dump.
    RestorePrevious();
    return;
  }
  RunWriter(signal, info, context);
  RestorePrevious();
  // A fault repeats when the instruction runs again; a signal that was sent
  // (abort, kill) must be sent again.
  if (!info || info->si_code <= 0) syscall(SYS_tgkill, getpid(), self, signal);
}

// --- set-up ----------------------------------------------------------------

// Puts back the alternate stack found by Init. The stack is only unmapped
// when it was this thread's: another thread may still have it registered.
void ReleaseAltStack() {
  if (!g_altstack) return;
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == g_altstack) {
    stack_t previous = g_previous_altstack;
    if (!previous.ss_sp) {
      previous = stack_t{};
      previous.ss_flags = SS_DISABLE;
    }
    if (sigaltstack(&previous, nullptr) == 0) munmap(g_altstack, kAltStackSize);
  }
  g_altstack = nullptr;
}

void Uninstall() {
  if (!g_installed.exchange(false)) return;
  RestorePrevious();
  ReleaseAltStack();
}

// Frees what a crash can no longer be reading.
template <typename T>
void Retire(T* old) {
  if (g_handler_tid.load() == 0) delete old;
}

std::string NewMinidumpId() {
  const std::array<uint8_t, 16> b = Platform_CreateGuid();
  char text[37];
  std::snprintf(text, sizeof(text), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

bool ReadAll(int fd, void* data, size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool Init(std::string_view context, const char* dumpDirectory, Callback callback) {
  if (!dumpDirectory || !*dumpDirectory || !callback) return false;
  Uninstall();

  auto* prepared = new Prepared;
  prepared->directory = dumpDirectory;
  if (prepared->directory.back() != '/') prepared->directory += '/';
  prepared->id = NewMinidumpId();
  prepared->program = Platform_GetModuleFilename(nullptr);
  if (prepared->program.empty()) prepared->program = "/proc/self/exe";
  prepared->argv = {prepared->program.data(), const_cast<char*>(kWriterSwitch), nullptr};
  Retire(g_prepared.exchange(prepared));
  SetContext(context);

  g_altstack = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (g_altstack == MAP_FAILED) {
    g_altstack = nullptr;
  } else {
    stack_t stack{};
    stack.ss_sp = g_altstack;
    stack.ss_size = kAltStackSize;
    sigaltstack(&stack, &g_previous_altstack);
  }

  struct sigaction action{};
  action.sa_sigaction = OnSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int s : kSignals) sigaddset(&action.sa_mask, s);
  for (size_t i = 0; i < kSignals.size(); ++i) {
    if (sigaction(kSignals[i], &action, &g_previous[i]) != 0) {
      for (size_t j = 0; j < i; ++j) sigaction(kSignals[j], &g_previous[j], nullptr);
      ReleaseAltStack();
      return false;
    }
  }
  g_installed = true;
  return true;
}

void Remove() { Uninstall(); }

bool IsInstalled() { return g_installed.load(); }

void SetContext(std::string_view context) { Retire(g_context.exchange(new std::string(context))); }

std::string GetMinidumpId() {
  const Prepared* prepared = g_prepared.load();
  return g_installed.load() && prepared ? prepared->id : std::string();
}

bool IsMinidumpId(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::optional<int> RunWriterIfAsked(int argc, char** argv, Callback callback) {
  if (argc != 2 || !argv || !argv[1] || std::string_view(argv[1]) != kWriterSwitch) return std::nullopt;
  auto message = std::make_unique<WireMessage>();
  if (!ReadAll(0, message.get(), sizeof(WireMessage)) || message->magic != kMagic ||
      message->directoryLength > 4096 || message->idLength > 64 || message->contextLength > (256u << 20)) {
    std::fprintf(stderr, "crash dump writer: no crash message\n");
    return 2;
  }
  std::string directory(message->directoryLength, '\0');
  std::string id(message->idLength, '\0');
  std::string context(message->contextLength, '\0');
  if (!ReadAll(0, directory.data(), directory.size()) || !ReadAll(0, id.data(), id.size()) ||
      !ReadAll(0, context.data(), context.size())) {
    std::fprintf(stderr, "crash dump writer: short crash message\n");
    return 2;
  }
  // Only the process that started us may be dumped, only as a dump id and
  // only below an absolute folder.
  if (message->pid != getppid() || !IsMinidumpId(id) || directory.empty() || directory[0] != '/' ||
      directory.back() != '/') {
    std::fprintf(stderr, "crash dump writer: crash message refused\n");
    return 2;
  }
  minidump::CrashContext crash;
  crash.pid = message->pid;
  crash.tid = message->tid;
  crash.info = message->info;
  crash.context = message->context;
  crash.fpstate = message->fpstate;
  crash.hasFpstate = message->hasFpstate != 0;
  const std::string path = directory + id + ".dmp";
  if (!minidump::Write(path, crash))
    std::fprintf(stderr, "crash dump writer: %s: %s\n", path.c_str(), std::strerror(errno));
  // The callback decides about a dump that could not be written.
  return callback && callback(context, directory.c_str(), id.c_str()) ? 0 : 1;
}

namespace internal {
pid_t HandlerThread() { return g_handler_tid.load(); }
void SetWriterTimeout(int seconds) { g_writer_timeout = seconds > 0 ? seconds : 60; }
}  // namespace internal

}  // namespace host::Breakpad
