#include <curl/curl.h>

#include <optional>
#include <string>

#include "core/asyncfile.h"
#include "core/asyncsocket.h"
#include "core/cmdline.h"
#include "core/debug.h"
#include "core/eventqueue.h"
#include "core/executable.h"
#include "core/notification.h"
#include "core/thread.h"
#include "core/webget.h"
#include "core/webpool.h"
#include "host/crashreport.h"
#include "workflow/workflowworker.h"

namespace {

// The elevated workflow worker: the process's engines, then the worker.
int RunWorkflowWorker() {
  Thread_Init();
  EventQueue_Init();
  NotificationCenter_Init();
  AsyncFile_Init();
  AsyncSocket_Init();
  curl_global_init(CURL_GLOBAL_ALL);
  WebGet_Init();
  const int code = WorkflowWorker_Run(nullptr);
  WebGet_Remove();
  core::WebPool::Get().Shutdown();
  AsyncSocket_Remove();
  AsyncFile_Remove();
  EventQueue_Remove();
  NotificationCenter_Remove();
  Thread_Remove();
  curl_global_cleanup();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  // A crashing copy of this program starts it again to write the dump.
  if (const std::optional<int> writer = host::CrashReport::RunWriterIfAsked(argc, argv)) return *writer;
  CommandLine_Init(argc, argv);
  // The start-up banner always goes to the log file.
  const uint32_t flags = Debug_BuildInitFlags(nullptr) | core::debug_flags::kDebug;
  const std::optional<std::string> version = Executable_GetProductVersion();
  Debug_Init("host.developer.log", version ? version->c_str() : nullptr, flags);
  int exitCode = 0;
  if (CommandLine_IsFieldSet(nullptr, "wfworker")) exitCode = RunWorkflowWorker();
  const int debugCode = Debug_Remove();
  CommandLine_Remove();
  return exitCode != 0 ? exitCode : debugCode;
}
