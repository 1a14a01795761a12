#include "core/platform_pipe.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/class.h"
#include "core/debug.h"
#include "core/memory.h"
#include "core/str.h"
#include "core/posix/errno_keeper.h"

namespace {

constexpr size_t kPathSize = 320;

struct PlatformPipeStruct {
  uint32_t class_id;
  char path[kPathSize];
  int32_t mode;
  int32_t flags;
  int32_t fd[2];  // [0] this process reads, [1] this process writes
};

PlatformPipeStruct* Self(void* pipe, const std::source_location& where = std::source_location::current()) {
  core::CheckClassId(pipe, kPlatformPipeClassId, where);
  return static_cast<PlatformPipeStruct*>(pipe);
}

using core::posix::ErrnoKeeper;

bool SetNonBlocking(int fd) {
  const int current = fcntl(fd, F_GETFL);
  return current >= 0 && fcntl(fd, F_SETFL, current | O_NONBLOCK) == 0;
}

bool IsNamed(const PlatformPipeStruct* self) { return self->path[0] != 0; }

// Closing removes the FIFO by the stored path: a path the record cannot
// hold whole is refused before anything is made, never stored cut.
bool FitsRecord(const char* path) {
  if (std::strlen(path) < kPathSize) return true;
  errno = ENAMETOOLONG;
  return false;
}

// Only a FIFO of this user is ever removed: the path may have been replaced
// by something else since it was made.
bool RemoveOwnFifo(const char* path) {
  struct stat status {};
  if (lstat(path, &status) != 0) return false;
  if (!S_ISFIFO(status.st_mode) || status.st_uid != geteuid()) {
    errno = EEXIST;
    return false;
  }
  return unlink(path) == 0;
}

bool MakeFifo(const char* path, bool replace) {
  if (mkfifo(path, 0600) == 0) return true;
  if (errno != EEXIST || !replace) return false;
  if (!RemoveOwnFifo(path)) return false;
  return mkfifo(path, 0600) == 0;
}

// Opens a FIFO read-write (which never waits for a peer) and refuses
// anything that is not one.
int OpenFifo(const char* path) {
  const int fd = open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISFIFO(status.st_mode)) {
    ErrnoKeeper keep;
    close(fd);
    if (errno == 0) errno = EINVAL;
    return -1;
  }
  return fd;
}

void CloseDescriptors(PlatformPipeStruct* self) {
  ErrnoKeeper keep;
  if (self->fd[1] >= 0) {
    close(self->fd[1]);
    if (IsNamed(self)) {
      RemoveOwnFifo(self->path);
      self->fd[0] = -1;
    }
    self->fd[1] = -1;
  }
  if (self->fd[0] >= 0) {
    close(self->fd[0]);
    if (IsNamed(self)) RemoveOwnFifo(self->path);
    self->fd[0] = -1;
  }
}

// Writing to a pipe whose reader is gone must fail, not end the process:
// SIGPIPE is held back for this thread and a pending one is taken.
ssize_t WriteWithoutSigpipe(int fd, const void* data, size_t length) {
  sigset_t pipeSet;
  sigset_t previous;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &previous);
  ssize_t written;
  do {
    written = write(fd, data, length);
  } while (written < 0 && errno == EINTR);
  if (written < 0 && errno == EPIPE && !alreadyPending) {
    ErrnoKeeper keep;
    const timespec zero{0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  {
    ErrnoKeeper keep;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  return written;
}

}  // namespace

bool Platform_PipeOpen(void** pipe, const char* path, int mode, int flags) {
  core::CheckPointer(pipe);
  core::CheckPointer(path);
  *pipe = nullptr;
  int fds[2] = {-1, -1};
  if (path[0] != 0) {
    if (!FitsRecord(path)) return false;
    if (!(flags & core::pipe_flags::kOpenExisting) && !MakeFifo(path, true)) return false;
    const int fd = OpenFifo(path);
    if (fd < 0) {
      if (!(flags & core::pipe_flags::kOpenExisting)) {
        ErrnoKeeper keep;
        RemoveOwnFifo(path);
      }
      return false;
    }
    fds[0] = fds[1] = fd;
  } else {
    // Both ends close on exec; a child gets its end by dup2 alone, so no
    // other child inherits it.
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
  }
  // Only this process's own end polls: the child's end of an anonymous
  // pipe shares the mode and must stay blocking.
  const int own = (path[0] != 0 || (flags & core::pipe_flags::kIn)) ? fds[0] : fds[1];
  if (!(flags & core::pipe_flags::kBlocking)) {
    if (!SetNonBlocking(own)) {
      ErrnoKeeper keep;
      close(fds[0]);
      if (fds[1] != fds[0]) close(fds[1]);
      if (path[0] != 0) RemoveOwnFifo(path);
      return false;
    }
  } else if (path[0] != 0) {
    const int current = fcntl(fds[0], F_GETFL);
    if (current >= 0) fcntl(fds[0], F_SETFL, current & ~O_NONBLOCK);
  }
  auto* self = static_cast<PlatformPipeStruct*>(core::Alloc(sizeof(PlatformPipeStruct)));
  self->class_id = kPlatformPipeClassId;
  String_CopyLength(self->path, path, kPathSize);
  self->mode = mode;
  self->flags = flags;
  self->fd[0] = fds[0];
  self->fd[1] = fds[1];
  *pipe = self;
  return true;
}

bool Platform_PipeRead(void* pipe, void* buffer, int size, int* read) {
  PlatformPipeStruct* self = Self(pipe);
  core::CheckPointer(read);
  *read = 0;
  if (self->fd[0] < 0) {
    errno = EBADF;
    return false;
  }
  if (size <= 0) return true;
  core::CheckPointer(buffer);
  ssize_t count;
  do {
    count = ::read(self->fd[0], buffer, static_cast<size_t>(size));
  } while (count < 0 && errno == EINTR);
  if (count < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  *read = static_cast<int>(count);
  return true;
}

bool Platform_PipeWrite(void* pipe, const void* data, int length, int* written) {
  PlatformPipeStruct* self = Self(pipe);
  core::CheckPointer(written);
  *written = 0;
  if (self->fd[1] < 0) {
    errno = EBADF;
    return false;
  }
  if (length <= 0) return true;
  core::CheckPointer(data);
  const ssize_t count = WriteWithoutSigpipe(self->fd[1], data, static_cast<size_t>(length));
  if (count < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  *written = static_cast<int>(count);
  return true;
}

bool Platform_PipeClose(void** pipe) {
  core::CheckPointer(pipe);
  PlatformPipeStruct* self = Self(*pipe);
  CloseDescriptors(self);
  self->class_id = 0;
  core::Free(self);
  *pipe = nullptr;
  return true;
}

int Platform_PipeDup(void* pipe, int descriptor) {
  PlatformPipeStruct* self = Self(pipe);
  const int duplicate = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) return -1;
  CloseDescriptors(self);
  self->path[0] = 0;
  if (self->flags & core::pipe_flags::kIn) {
    self->fd[0] = duplicate;
    if (!(self->flags & core::pipe_flags::kBlocking)) SetNonBlocking(duplicate);
  } else {
    self->fd[1] = duplicate;
  }
  return duplicate;
}

bool Platform_PipeEnsureIsFifo(void* pipe, const char* path, int owner) {
  PlatformPipeStruct* self = Self(pipe);
  core::CheckPointer(path);
  if (IsNamed(self)) {
    if (owner != -1 && fchown(self->fd[0] >= 0 ? self->fd[0] : self->fd[1], static_cast<uid_t>(owner), -1) != 0)
      return false;
    return true;
  }
  if (!FitsRecord(path) || !MakeFifo(path, false)) return false;
  const int fd = OpenFifo(path);
  if (fd < 0) {
    ErrnoKeeper keep;
    unlink(path);
    return false;
  }
  if (!(self->flags & core::pipe_flags::kBlocking)) {
    SetNonBlocking(fd);
  } else {
    const int current = fcntl(fd, F_GETFL);
    if (current >= 0) fcntl(fd, F_SETFL, current & ~O_NONBLOCK);
  }
  CloseDescriptors(self);
  self->fd[0] = self->fd[1] = fd;
  String_CopyLength(self->path, path, kPathSize);
  if (owner != -1 && fchown(fd, static_cast<uid_t>(owner), -1) != 0) return false;
  return true;
}

int Platform_PipeGetSecondNativeHandle(void* pipe) {
  PlatformPipeStruct* self = Self(pipe);
  return (self->flags & core::pipe_flags::kIn) ? self->fd[1] : self->fd[0];
}

bool Platform_PipeCloseSecondNativeHandle(void* pipe) {
  PlatformPipeStruct* self = Self(pipe);
  if (IsNamed(self)) return true;
  const int index = (self->flags & core::pipe_flags::kIn) ? 1 : 0;
  if (self->fd[index] >= 0) {
    ErrnoKeeper keep;
    close(self->fd[index]);
    self->fd[index] = -1;
  }
  return true;
}

const char* Platform_PipeGetPath(void* pipe) { return Self(pipe)->path; }
