// A test program that drives one repository headless, as a repository task
// would: refresh, then sync (or erase), on a worker thread, with the loop
// the web pool needs on the main thread. The tests run it and may kill it.
//
//   sync_driver --config SYNC.json|JSON [--app APP.json|JSON] [--erase] [--refresh-only]
//               [--stall SECONDS] [--no-delta] [--no-mask] [--kill-in-apply N] [--status] [--quiet]
//
// Every state-flag change and the final dump go to stdout as JSON lines
// {"event": ..., "dump": {...}}, with --status also a "status" dump each
// second (the meters run as in the program); the repository's log goes to
// stderr, unless --quiet (as a benchmark runs it). Exit
// 0 when the work ended without a configuration error, 2 with one, 3 on a
// stall, 4 when a failure that waiting cannot mend ended it, 1 on bad
// arguments.

#include <curl/curl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/repository.h"
#include "core/asyncfile.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/json.h"
#include "core/meter.h"
#include "core/notification.h"
#include "core/thread.h"
#include "core/time.h"
#include "core/webpool.h"

namespace {

std::mutex g_out;

struct Options {
  std::string config_path, app_path;
  bool erase = false, refresh_only = false, use_delta = true, use_mask = true, status = false, quiet = false;
  double stall = 30;
  int kill_in_apply = -1;  // die once the apply engine wrote this many pieces
};

struct Run {
  Options options;
  void* app = nullptr;     // root container
  void* config = nullptr;  // root container
  std::atomic<bool> done{false};
  int result = 0;
};

std::string ToJson(void* dictionary) {
  core::JSON writer(dictionary, true);
  std::vector<unsigned char> buffer(static_cast<size_t>(writer.SaveBufferEstimate()) + 64);
  const int n = writer.SaveBuffer(buffer.data(), static_cast<int>(buffer.size()));
  return std::string(reinterpret_cast<char*>(buffer.data()), static_cast<size_t>(std::max(0, n)));
}

void Emit(void* repository, const char* event) {
  // The writer leaves the top level's braces out: it writes "dump":{...}.
  void* doc = Dictionary_Create();
  void* dump = Dictionary_AddDictionary(doc, "dump", nullptr);
  Repository_Dump(repository, dump);
  const std::string json = ToJson(doc);
  Dictionary_Release(&doc);
  std::lock_guard lock(g_out);
  std::printf("{\"event\":\"%s\",%s}\n", event, json.c_str());
  std::fflush(stdout);
}

bool LogLine(void*, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool LogLine(void*, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::lock_guard lock(g_out);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
  return true;
}

bool Quiet(void*, const char*, ...) { return true; }

bool NoSignature(void*, void*, const char*) { return false; }

bool OnStateChange(void* repository, void*, uint32_t, uint32_t) {
  Emit(repository, "state");
  return true;
}

void* Worker(void* data) {
  auto* run = static_cast<Run*>(data);
  void* r = Repository_Create();
  Repository_SetLogCallback(r, nullptr, run->options.quiet ? Quiet : LogLine);
  Repository_SetAuthenticateCallback(r, nullptr, NoSignature);
  Repository_SetStateFlagChangeCallback(r, nullptr, OnStateChange);
  Repository_SetConfigHandle(r, run->app);
  if (!Repository_SetConfigDictionaryHandle(r, run->config)) {
    run->result = 2;
  } else {
    EventQueue* queue = Thread_GetEventQueue(Thread_GetCurrentId());
    Repository_SetThreadId(r, Thread_GetCurrentId());
    Repository_SetEventQueue(r, queue);
    Repository_Reset(r);
    Repository_SetUseDelta(r, run->options.use_delta);
    Repository_SetUseMask(r, run->options.use_mask);
    Repository_SetStallTime(r, run->options.stall);
    Repository_SetActive(r, true);
    if (run->options.erase) Repository_SetErase(r, true); else Repository_SetRefresh(r, true);
    bool synced = false;
    double nextStatus = Time_GetCurrent() + 1;
    using namespace base::repository_state;
    while (true) {
      Repository_Process(r);
      Thread_Tick();
      if (run->options.status && Time_GetCurrent() >= nextStatus) {
        Emit(r, "status");
        nextStatus += 1;
      }
      const uint32_t state = Repository_GetStateFlags(r);
      int source = 0;
      Repository_GetLastError(r, &source, nullptr, nullptr, nullptr, nullptr);
      if (source == 9) {
        run->result = 2;
        break;
      }
      if (Repository_HasGivenUp(r)) {
        run->result = 4;
        break;
      }
      if (state & kStalled) {
        run->result = 3;
        break;
      }
      if (run->options.kill_in_apply >= 0 && (state & kApplyAlive)) {
        void* dump = Dictionary_Create();
        Repository_Dump(r, dump);
        int64_t written = 0;
        Dictionary_GetInt64ByPath(dump, "apply.piecesWritten", &written);
        Dictionary_Release(&dump);
        if (written >= run->options.kill_in_apply) {
          std::fflush(nullptr);
          kill(getpid(), SIGKILL);
        }
      }
      const uint32_t work = Repository_GetActionFlags(r) & 0x13;
      if (!work && !(state & kBusy)) {
        if (!run->options.erase && !run->options.refresh_only && !synced && (state & kCatalogLoaded)) {
          synced = true;
          Emit(r, "refreshed");
          Repository_SetSync(r, true);
          continue;
        }
        break;
      }
      Thread_Wait(1);
    }
    Emit(r, "end");
    Repository_Shutdown(r);
    while (!Repository_IsShutdown(r)) {
      Repository_Process(r);
      Thread_Tick();
      Thread_Wait(1);
    }
    Repository_SetEventQueue(r, nullptr);
    EventQueue_Release(&queue);
  }
  Repository_Release(&r);
  run->done = true;
  Thread_Signal(Thread_GetMainId());
  return nullptr;
}

void* LoadJson(const std::string& path, void** handle) {
  *handle = Dictionary_Create();
  Dictionary_SetCaseSensitive(*handle, false);
  if (path.empty()) {
    core::JSON reader(*handle);
    reader.Load(std::string_view("{}"));
  } else {
    std::string text = path;
    // A value that opens with "{" is the JSON itself (for benchmark commands).
    if (path[0] != '{') {
      std::ifstream in(path);
      std::stringstream file;
      file << in.rdbuf();
      text = file.str();
    }
    core::JSON reader(*handle);
    if (!reader.Load(std::string_view(text))) return nullptr;
  }
  return Dictionary_SkipRootContainer(*handle);
}

// The application defaults a repository task sees.
void PutDefaults(void* app) {
  const auto ensureInt = [&](const char* path, int64_t value) {
    if (!Dictionary_ContainsPath(app, path)) Dictionary_SetIntByPath(app, path, value);
  };
  const auto ensureString = [&](const char* path, const char* value) {
    if (!Dictionary_ContainsPath(app, path)) Dictionary_SetStringByPath(app, path, value);
  };
  const auto ensureBool = [&](const char* path, bool value) {
    if (!Dictionary_ContainsPath(app, path)) Dictionary_SetBooleanByPath(app, path, value);
  };
  ensureInt("alias.limitSize", 0);
  ensureInt("catalog.limitSize", 0);
  ensureInt("metafile.limitSize", 0);
  ensureInt("storage.requests", 12);
  ensureInt("storage.fileCompletes", 10);
  ensureString("storage.deltaFormat", "delta/{targetInfoHash}/{sourceInfoHash}/{targetDigest}.vemradelta");
  ensureString("storage.pieceFormat", "pieces/{subString:0,2,{targetDigest}}/{targetDigest}.vemrapiece");
  ensureString("storage.partialExtension", ".vemrapartial");
  ensureString("storage.lockDirectory", "/tmp/kl_sync_driver_lock/");
  ensureInt("storage.deltaCacheSize", 0x2000000);
  ensureBool("storage.skipTimestamp", false);
  ensureBool("storage.skipAttributes", false);
  ensureBool("storage.selfUpdate", false);
}

}  // namespace

int main(int argc, char** argv) {
  Run run;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--config" && more) run.options.config_path = argv[++i];
    else if (a == "--app" && more) run.options.app_path = argv[++i];
    else if (a == "--stall" && more) run.options.stall = std::atof(argv[++i]);
    else if (a == "--kill-in-apply" && more) run.options.kill_in_apply = std::atoi(argv[++i]);
    else if (a == "--erase") run.options.erase = true;
    else if (a == "--refresh-only") run.options.refresh_only = true;
    else if (a == "--no-delta") run.options.use_delta = false;
    else if (a == "--no-mask") run.options.use_mask = false;
    else if (a == "--status") run.options.status = true;
    else if (a == "--quiet") run.options.quiet = true;
    else {
      std::fprintf(stderr, "sync_driver: unknown argument %s\n", a.c_str());
      return 1;
    }
  }
  if (run.options.config_path.empty()) {
    std::fprintf(stderr, "sync_driver: --config is required\n");
    return 1;
  }
  Thread_Init();
  EventQueue_Init();
  NotificationCenter_Init();
  AsyncFile_Init();
  core::Meter::Init();
  curl_global_init(CURL_GLOBAL_ALL);
  void* appHandle = nullptr;
  void* configHandle = nullptr;
  run.app = LoadJson(run.options.app_path, &appHandle);
  run.config = LoadJson(run.options.config_path, &configHandle);
  if (!run.app || !run.config) {
    std::fprintf(stderr, "sync_driver: unreadable JSON\n");
    return 1;
  }
  PutDefaults(run.app);
  // The web pool's limits, as the program takes them from its configuration.
  int32_t limit = 0;
  if (Dictionary_GetInt32ByPath(run.app, "webGetPool.maxHosts", &limit)) core::WebPool::Get().SetMaxHosts(limit);
  if (Dictionary_GetInt32ByPath(run.app, "webGetPool.maxHostConnections", &limit))
    core::WebPool::Get().SetMaxConnectionsPerHost(limit);
  Thread* worker = nullptr;
  Thread_Begin(&worker, &run, Worker);
  while (!run.done) {
    EventQueue_Flush(nullptr);
    NotificationCenter_Process();
    core::Meter::Process();
    Thread_Wait(5);
  }
  Thread_Join(-1, &worker);
  EventQueue_Flush(nullptr);
  Dictionary_Release(&configHandle);
  Dictionary_Release(&appHandle);
  core::WebPool::Get().Shutdown();
  AsyncFile_Remove();
  core::Meter::Remove();
  EventQueue_Remove();
  NotificationCenter_Remove();
  Thread_Remove();
  curl_global_cleanup();
  return run.result;
}
