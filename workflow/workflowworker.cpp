/*
 * Starts a worker process and drives it to its end. WorkflowWorker_Run first lets
 * WorkflowWorker_TakeKey check the end point and read the key, and sets up the application and the
 * manager only when that returns 0. It then processes both in turn until the application is
 * disconnected, and takes them down in reverse order.
 */
#include "workflow/workflowworker.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "core/cmdline.h"
#include "core/log.h"
#include "core/time.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowmanager.h"

namespace workflow::worker {

std::optional<std::string> ReadKey(int fd, double timeout) {
  constexpr size_t kKeyLength = 32;
  std::string line;
  // One deadline for the whole line, so slow single bytes do not extend it.
  const double deadline = Time_GetCurrent() + timeout;
  for (;;) {
    const double left = deadline - Time_GetCurrent();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // Rounded up, so the last fraction of a millisecond does not become a zero wait.
    const int ready = poll(&p, 1, static_cast<int>(left * 1000) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char c = 0;
    const ssize_t got = read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    if (c == '\n') break;
    // Allows 33 characters, the key and a carriage return; a 34th ends the attempt.
    if (line.size() > kKeyLength) return std::nullopt;
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() != kKeyLength) return std::nullopt;
  for (char c : line)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return line;
}

bool EndPointIsBare(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return false;
  const size_t slash = url.find('/', scheme + 3);
  return slash == std::string::npos || slash + 1 == url.size();
}

}  // namespace workflow::worker

namespace {

void ToDevNull(int fd) {
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  // If fd was closed, open may return that very number, which must then stay open.
  if (null != fd) {
    dup2(null, fd);
    close(null);
  }
}

}  // namespace

int WorkflowWorker_TakeKey(const char* commandLine) {
  const std::string text = commandLine ? commandLine : CommandLine_Get();
  std::string url = CommandLine_GetFieldByName(text.c_str(), "wfendpoint").value_or("");
  if (url.empty() || !workflow::worker::EndPointIsBare(url)) {
    core::LogError("Workflow worker refused: the end point must be given without a path");
    return workflow::worker::kExitBadEndPoint;
  }
  const std::optional<std::string> key = workflow::worker::ReadKey(0, workflow::worker::kKeyTimeout);
  // The socket to the launcher is not needed past the key.
  ToDevNull(0);
  ToDevNull(1);
  if (!key) {
    core::LogError("Workflow worker has no key on its standard input");
    return workflow::worker::kExitNoKey;
  }
  WorkflowApp_SetEndPointKey(key->c_str());
  return 0;
}

int WorkflowWorker_Run(const char* commandLine) {
  if (const int code = WorkflowWorker_TakeKey(commandLine); code != 0) return code;
  WorkflowApp_InitMinimal(commandLine);
  WorkflowManager_Init();
  while (!WorkflowApp_IsDisconnected()) {
    WorkflowApp_Process();
    WorkflowManager_Process();
    WorkflowApp_Wait(1);
  }
  // Read before the application is taken down.
  const int code = WorkflowApp_GetExitCode();
  WorkflowManager_Remove();
  WorkflowApp_RemoveMinimal();
  WorkflowApp_SetEndPointKey(nullptr);
  core::LogInfo("Workflow worker done - %d", code);
  return code;
}
