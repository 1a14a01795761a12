#pragma once
// Minidump writer for a crashed process on Linux x86_64. It runs in a process
// of its own: it stops every thread of the crashed process with ptrace, reads
// registers and stacks (process_vm_readv) and writes the common minidump
// format (threads, exception, stacks, modules with their ELF build ids,
// system information and the Linux maps, auxv and status streams), which
// debuggers load as a core file.

#include <signal.h>
#include <sys/ucontext.h>
#include <sys/types.h>

#include <string>

namespace host::minidump {

// What the crashing thread knows about itself: the signal and the register
// state at the fault (the thread's own registers, as seen by ptrace, are
// those of the signal handler).
struct CrashContext {
  pid_t pid = 0;
  pid_t tid = 0;
  siginfo_t info{};
  ucontext_t context{};
  struct _libc_fpstate fpstate{};
  bool hasFpstate = false;
};

// Writes the dump of crash.pid to path (created, mode 0600; an existing file
// is not replaced). False with errno set when the file cannot be made or no
// thread could be stopped.
bool Write(const std::string& path, const CrashContext& crash);

}  // namespace host::minidump
