// The engine's process model: starting Chromium with the command line the
// application object shapes, the threads (TID_UI on the caller's GLib main
// context, TID_IO the pipe's reader, TID_RENDERER the page side, one file
// thread), tasks, the message loop, and stopping everything again.

#include <fcntl.h>
#include <ftw.h>
#include <glib.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "browser/cef/childprocess.h"
#include "browser/cef/engine/cef.h"
#include "browser/cef/engine/engine.h"
#include "browser/cef/engine/fetchrouter.h"
#include "browser/cef/engine/profile.h"
#include "browser/cef/engine/sessioncookies.h"
#include "browser/cef/engine/values.h"
#include "core/authenticateflag.h"
#include "core/cmdline.h"
#include "core/developerbuild.h"
#include "core/log.h"
#include "core/strw.h"

// Turns the flat C calls into work on one Engine object, published in g_engine under g_mutex.
// cef_initialize builds the Chromium command line and child environment, starts the worker threads
// and the pipe, publishes the engine, then prepares pages and cookies before calling the
// application's handlers. Posting, thread checks and the message loop reach the engine through
// g_engine, so they fail or do nothing while it is null. cef_shutdown must run on the thread that
// called cef_initialize; it closes browsers, saves cookies, clears g_engine and only then tears
// the engine down.
extern char** environ;

namespace browser::cef::engine {

namespace {

constexpr const char* kDefaultEngine = "/usr/lib/chromium/chromium";

// Held for changes to g_engine, g_engine_path and the version fields. It is not recursive: code
// that holds it must not call Current, IsUiThread or PostUi, which lock it themselves.
std::mutex g_mutex;
// Null until cef_initialize has started the pipe, and null again before Teardown deletes the
// object, so a lookup made after that point finds nothing.
Engine* g_engine = nullptr;
std::string g_engine_path;  // from cef_load_library
// A major number of 0 means "not known yet" and makes cef_version_info probe the program.
int g_version[4] = {0, 0, 0, 0};
std::string g_version_product;

bool IsExecutable(const std::string& path) {
  // The regular-file test matters because access with X_OK also succeeds for folders that can be
  // searched.
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The settings win over the path from cef_load_library, which wins over the default. The result is
// not checked here; cef_initialize passes it to IsExecutable.
std::string EnginePath(const cef_settings_t* settings) {
  std::string path = settings ? ToUtf8(&settings->engine_path) : std::string();
  if (path.empty()) path = g_engine_path;
  if (path.empty()) path = kDefaultEngine;
  return path;
}

// "HeadlessChrome/156.0.8078.159" or "Chromium 156.0.8078.159".
void ParseVersion(std::string_view text, int out[4]) {
  // Skips any product name before the number. "HeadlessChrome/156.0.8078.159" gives 156, 0, 8078,
  // 159; "Chromium 156" gives 156, 0, 0, 0. Without a digit the position is past the end and all
  // four stay 0.
  size_t i = text.find_first_of("0123456789");
  for (int k = 0; k < 4; ++k) out[k] = 0;
  for (int k = 0; k < 4 && i < text.size(); ++k) {
    int value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') value = value * 10 + (text[i++] - '0');
    out[k] = value;
    if (i >= text.size() || text[i] != '.') break;
    ++i;
  }
}

// Asks the engine program for its version without starting a browser.
void ProbeVersion(const std::string& program) {
  // The result goes into g_version, so the caller holds g_mutex. If the pipe cannot be made, the
  // old numbers stay; if the program does not start, the empty output sets them to 0.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both pipe ends are close-on-exec. The duplicate made as descriptor 1 is not, so the child
  // keeps only its standard output.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {program.c_str(), "--version", nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end has to go before reading; while it is open, read would
  // never report the end of the output.
  close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buffer[256];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0 && out.size() < 4096) out.append(buffer, n);
    int status = 0;
    // Collects the exited child, which would otherwise remain as a zombie.
    waitpid(pid, &status, 0);
  }
  close(fds[0]);
  ParseVersion(out, g_version);
}

// Passes on the result of remove: a nonzero value makes nftw stop the walk.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

void RemoveTree(const std::string& path) {
  // FTW_DEPTH visits a folder after its contents, so it is empty when removed. FTW_PHYS removes
  // symbolic links themselves instead of following them out of the tree.
  if (!path.empty()) nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// Switches that would open the pipe's protocol to others.
constexpr const char* kRemoteSwitches[] = {"remote-debugging-port", "remote-debugging-address",
                                           "remote-allow-origins", "remote-debugging-targets"};

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts to unsigned char are needed because tolower is undefined for negative char values.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

void RemoveSwitch(CommandLineData& data, std::string_view name) {
  // Removes every occurrence, not just the first. erase returns the next element, so the iterator
  // is advanced only when nothing was erased.
  auto& s = data.switches;
  for (auto it = s.begin(); it != s.end();)
    it = EqualsNoCase(it->first, name) ? s.erase(it) : it + 1;
}

void AddIfMissing(CommandLineData& data, std::string_view name, std::string_view value = "") {
  // A switch that is already there keeps its value, so the caller's arguments and the application
  // object take precedence over the engine's defaults.
  if (!FindSwitch(data, name)) AppendSwitch(data, name, value);
}

struct GTask {
  std::function<void()> task;
  // The engine the task was posted for. The GLib context can outlive an engine, so a task may
  // still be queued when the next one starts.
  uint64_t generation;
};

gboolean RunGTask(gpointer data) {
  auto* t = static_cast<GTask*>(data);
  // A task left from generation 1 that runs while generation 2 is current is dropped, as it may
  // hold pointers into the deleted engine. The lock is released before the task runs because tasks
  // may post again or call Current, which take the same mutex.
  std::unique_lock<std::mutex> lock(g_mutex);
  const bool live = g_engine && g_engine->generation == t->generation;
  lock.unlock();
  if (live) t->task();
  return G_SOURCE_REMOVE;
}

// GLib calls this when the source is destroyed, whether or not the task ran, so whatever the task
// holds is released either way.
void FreeGTask(gpointer data) { delete static_cast<GTask*>(data); }

// Counts up for each cef_initialize that gets as far as creating an engine and is never reset, so
// two engines of one process do not share a number.
std::atomic<uint64_t> g_generation{0};

}  // namespace

Engine* Current() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_engine;
}

bool IsUiThread() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_engine && std::this_thread::get_id() == g_engine->ui_thread;
}

bool PostUi(std::function<void()> task, int64_t delay_ms) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_engine || !g_engine->ui_context) return false;
  // From g_source_set_callback on, the source owns this object and frees it through FreeGTask.
  auto* t = new GTask{std::move(task), g_engine->generation};
  GSource* source = delay_ms > 0 ? g_timeout_source_new(static_cast<guint>(delay_ms)) : g_idle_source_new();
  // Idle sources start at a lower priority than timeouts. Setting both to the default keeps
  // undelayed tasks from being held back by other default-priority work on the loop.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, RunGTask, t, FreeGTask);
  g_source_attach(source, g_engine->ui_context);
  // The context took its own reference in g_source_attach; dropping ours lets the source be freed
  // once it has run.
  g_source_unref(source);
  return true;
}

namespace {

bool PostTo(cef_thread_id_t thread, std::function<void()> task, int64_t delay_ms) {
  // The UI thread is not a worker with a queue of its own; its tasks go through the GLib context.
  if (thread == TID_UI) return PostUi(std::move(task), delay_ms);
  Engine* engine = Current();
  if (!engine) return false;
  switch (thread) {
    case TID_IO:
      return engine->pipe.Reader().Post(std::move(task), delay_ms);
    case TID_RENDERER:
      return engine->renderer.Post(std::move(task), delay_ms);
    // These four ids share one worker, so a task that blocks delays those posted under the other
    // three ids.
    case TID_FILE_BACKGROUND:
    case TID_FILE_USER_VISIBLE:
    case TID_FILE_USER_BLOCKING:
    case TID_PROCESS_LAUNCHER:
      return engine->file.Post(std::move(task), delay_ms);
    default:
      return false;
  }
}

// Builds Chromium's command line: the process's switches, shaped by the
// application object, then what the engine needs.
CommandLineData BuildCommandLine(const cef_main_args_t* args, const cef_settings_t* settings, Engine& engine,
                                 const std::string& program) {
  CommandLineData data = args ? ParseArgv(args->argc, args->argv) : CommandLineData{};
  data.program = program;
  if (!data.arguments.empty()) {
    core::LogDebug("Chromium engine: %zu command-line arguments not passed to the engine", data.arguments.size());
    // Chromium takes bare arguments as pages to open, and these were meant for the host program.
    data.arguments.clear();
  }
  if (engine.app && engine.app->on_before_command_line_processing) {
    cef_command_line_t* line = NewCommandLine(data, false);
    cef_string_t empty{};
    // The callback is handed a reference of its own. The one kept here holds the command line
    // alive until its changed content has been read back below.
    line->base.add_ref(&line->base);
    engine.app->on_before_command_line_processing(engine.app.get(), &empty, line);
    data = CommandLineOf(line);
    // Set again because the application object could have changed the program in the command line.
    data.program = program;
    line->base.release(&line->base);
  }
  // The pipe is the only way in: no port, no other origins, no second pipe.
  RemoveSwitch(data, "remote-debugging-pipe");
  if (Authenticate_Enabled())
    for (const char* name : kRemoteSwitches) RemoveSwitch(data, name);
  if (FindSwitch(data, "use-mock-keychain")) {
    RemoveSwitch(data, "use-mock-keychain");
    // Chooses the basic password store instead, unless the command line already names one.
    AddIfMissing(data, "password-store", "basic");
  }
  // With a process type Chromium would start as a child process instead of as the browser.
  RemoveSwitch(data, "type");
  AddIfMissing(data, "headless", "new");
  AddIfMissing(data, "disable-gpu");
  AddIfMissing(data, "no-first-run");
  AddIfMissing(data, "disable-background-networking");
  AddIfMissing(data, "disable-component-update");
  AddIfMissing(data, "disable-sync");
  // Chromium refuses to run as root with its sandbox on, so root gets this switch whatever the
  // settings say.
  if (geteuid() == 0 || (settings && settings->no_sandbox)) AddIfMissing(data, "no-sandbox");
  if (settings) {
    std::string ua = ToUtf8(&settings->user_agent);
    if (!ua.empty()) AddIfMissing(data, "user-agent", ua);
    std::string locale = ToUtf8(&settings->locale);
    if (!locale.empty()) AddIfMissing(data, "lang", locale);
    std::string languages = ToUtf8(&settings->accept_language_list);
    if (!languages.empty()) AddIfMissing(data, "accept-lang", languages);
    std::string helper = ToUtf8(&settings->browser_subprocess_path);
    if (!helper.empty()) AddIfMissing(data, "browser-subprocess-path", helper);
    // Without the zygote every child starts through the helper; Chromium
    // allows that only unsandboxed.
    if (!helper.empty() && FindSwitch(data, "no-sandbox")) AddIfMissing(data, "no-zygote");
    if (settings->remote_debugging_port)
      core::LogInfo("Chromium engine: remote debugging port ignored; the engine uses a private pipe");
  }
  // The profile: the switch, else the cache paths, else a temporary folder.
  if (const auto* dir = FindSwitch(data, "user-data-dir"); dir && !dir->second.empty()) {
    engine.profile_dir = dir->second;
  } else {
    std::string cache = settings ? ToUtf8(&settings->cache_path) : std::string();
    // root_cache_path is used only when cache_path is empty.
    if (cache.empty() && settings) cache = ToUtf8(&settings->root_cache_path);
    if (cache.empty()) {
      const char* tmp = std::getenv("TMPDIR");
      std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kl-engine-XXXXXX";
      // mkdtemp rewrites the X characters in place, so it needs a writable, zero-terminated
      // buffer.
      std::vector<char> buffer(pattern.begin(), pattern.end());
      buffer.push_back('\0');
      if (mkdtemp(buffer.data())) {
        cache = buffer.data();
        // Set only for a folder created just now, so Teardown never deletes a profile the caller
        // named.
        engine.remove_profile = true;
      }
    } else {
      g_mkdir_with_parents(cache.c_str(), 0700);
    }
    engine.profile_dir = cache;
    // A user-data-dir switch with an empty value also ends up here; it is taken out so that the
    // appended one is the only one.
    RemoveSwitch(data, "user-data-dir");
    AppendSwitch(data, "user-data-dir", cache);
  }
  // Any pipe switch from outside was removed above, so this one appears exactly once.
  AppendSwitch(data, "remote-debugging-pipe", "");
  return data;
}

// The child switches the browser-process handler adds, for the helper.
std::vector<std::string> ChildEnvironment(Engine& engine, const CommandLineData& parent) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    // Values inherited from an outer run are dropped. Otherwise the child could see the variable
    // twice, or find a list that belongs to another engine.
    if (entry.rfind(std::string(kChildSwitchesEnv) + "=", 0) == 0) continue;
    if (entry.rfind(std::string(kChildCounterEnv) + "=", 0) == 0) continue;
    env.emplace_back(entry);
  }
  // Without a handler there are no switches to hand over, and both variables stay unset.
  if (!engine.browser_handler || !engine.browser_handler->on_before_child_process_launch) return env;
  // Starts with the program name alone, so that what is read back afterwards are the handler's
  // additions.
  CommandLineData child;
  child.program = parent.program;
  cef_command_line_t* line = NewCommandLine(child, false);
  line->base.add_ref(&line->base);
  engine.browser_handler->on_before_child_process_launch(engine.browser_handler.get(), line);
  CommandLineData added = CommandLineOf(line);
  line->base.release(&line->base);
  std::string json = "[";
  // Builds a JSON array of ready-made arguments: a switch foo without value and bar with value 1
  // give ["--foo","--bar=1"]. A size above 1 means that something follows the opening bracket, so
  // a comma is due.
  for (const auto& [name, value] : added.switches) {
    if (json.size() > 1) json += ',';
    json += JsonQuote(value.empty() ? "--" + name : "--" + name + "=" + value);
  }
  for (const auto& argument : added.arguments) {
    if (json.size() > 1) json += ',';
    json += JsonQuote(argument);
  }
  json += ']';
  env.push_back(std::string(kChildSwitchesEnv) + "=" + json);
  // Chromium starts its children with an environment of its own: the helper
  // also finds the hand-over in the profile folder their --user-data-dir
  // names.
  const std::string switches = engine.profile_dir + "/child-switches.json";
  // O_TRUNC discards the list of an earlier run in the same profile, and O_NOFOLLOW makes the open
  // fail if the name is a symbolic link. Mode 0600 keeps a newly created file private to the user.
  if (const int fd = ::open(switches.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0) {
    if (::write(fd, json.data(), json.size()) != static_cast<ssize_t>(json.size()))
      core::LogError("Chromium engine: unable to write the children's switches");
    ::close(fd);
  }
  std::string counter = engine.profile_dir + "/child-launches";
  if (FILE* f = std::fopen(counter.c_str(), "wb")) {
    // Each start of the engine begins with a 32-bit zero. The variable is exported only if the
    // file could be opened.
    const uint32_t zero = 0;
    std::fwrite(&zero, sizeof zero, 1, f);
    std::fclose(f);
    env.push_back(std::string(kChildCounterEnv) + "=" + counter);
  }
  return env;
}

void Teardown(Engine* engine) {
  // The pipe stops first, so its events no longer arrive while the threads they hand work to are
  // stopped. Also used when cef_initialize fails part way, so it must cope with parts that never
  // started. g_engine must not point to this engine any more.
  engine->pipe.Stop(5000);
  engine->renderer.Stop();
  engine->file.Stop();
  engine->frames.Stop();
  if (engine->loop) g_main_loop_unref(engine->loop);
  if (engine->ui_context) g_main_context_unref(engine->ui_context);
  // Comes after the pipe has stopped, since Chromium uses the folder while it runs.
  if (engine->remove_profile) RemoveTree(engine->profile_dir);
  delete engine;
}

}  // namespace

}  // namespace browser::cef::engine

using namespace browser::cef::engine;

extern "C" {

int cef_post_task(cef_thread_id_t threadId, cef_task_t* task) { return cef_post_delayed_task(threadId, task, 0); }

int cef_post_delayed_task(cef_thread_id_t threadId, cef_task_t* task, int64_t delay_ms) {
  if (!task) return 0;
  // Ref takes over the caller's reference. Sharing one Ref lets std::function copy the lambda
  // without touching the task's count; the task is released when the last copy goes, also when
  // PostTo refuses it.
  auto held = std::make_shared<Ref<cef_task_t>>(task);
  return PostTo(
             threadId, [held] { (*held)->execute(held->get()); }, delay_ms)
             ? 1
             : 0;
}

int cef_currently_on(cef_thread_id_t threadId) {
  if (threadId == TID_UI) return IsUiThread() ? 1 : 0;
  Engine* engine = Current();
  if (!engine) return 0;
  switch (threadId) {
    case TID_IO:
      return engine->pipe.Reader().IsCurrent() ? 1 : 0;
    case TID_RENDERER:
      return engine->renderer.IsCurrent() ? 1 : 0;
    case TID_FILE_BACKGROUND:
    case TID_FILE_USER_VISIBLE:
    case TID_FILE_USER_BLOCKING:
    case TID_PROCESS_LAUNCHER:
      return engine->file.IsCurrent() ? 1 : 0;
    default:
      return 0;
  }
}

int cef_execute_process(const cef_main_args_t* args, cef_app_t* application, void*) {
  // The reference is given to this call, and neither outcome uses the object, so it is released at
  // once.
  if (application) application->base.release(&application->base);
  std::string kind;
  for (int i = 1; args && i < args->argc; ++i)
    if (CommandLine_GetFieldName(args->argv[i]) == "type") kind = CommandLine_GetFieldValue(args->argv[i]);
  // Without a type, or with an empty one, the caller carries on as the browser process. If the
  // type is given several times, the last one counts.
  if (kind.empty()) return -1;
  // A child Chromium started through this program: it becomes Chromium's
  // own child, with the switches every child is handed.
  std::string program;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    program = g_engine_path.empty() ? kDefaultEngine : g_engine_path;
  }
  const std::vector<std::string> argv = browser::cef::childprocess::ChildArguments(args->argc, args->argv);
  return browser::cef::childprocess::ExecEngine(program.c_str(), argv,
                                                browser::cef::childprocess::InheritedDescriptors());
}

int cef_initialize(const cef_main_args_t* args, const cef_settings_t* settings, cef_app_t* application, void*) {
  // Takes over the caller's reference, so each early return below releases it.
  Ref<cef_app_t> app(application);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_engine) {
      core::LogError("Chromium engine: already initialized");
      return 0;
    }
  }
  if (settings && settings->multi_threaded_message_loop)
    core::LogWarning("Chromium engine: multi-threaded message loop not available; the caller's loop is used");
  if (settings && !settings->windowless_rendering_enabled)
    core::LogDebug("Chromium engine: browsers are always windowless");

  auto* engine = new Engine;
  engine->generation = ++g_generation;
  // Takes a reference to the calling thread's default context, or to the global one if the thread
  // has none; Teardown drops it.
  engine->ui_context = g_main_context_ref_thread_default();
  engine->ui_thread = std::this_thread::get_id();
  engine->app = app;
  if (app && app->get_browser_process_handler)
    engine->browser_handler = Ref<cef_browser_process_handler_t>(app->get_browser_process_handler(app.get()));
  if (app && app->get_render_process_handler)
    engine->render_handler = Ref<cef_render_process_handler_t>(app->get_render_process_handler(app.get()));

  const std::string program = EnginePath(settings);
  if (!IsExecutable(program)) {
    core::LogError("Chromium engine: engine program not found (%s)", program.c_str());
    // The engine was never published, so it can be torn down directly.
    Teardown(engine);
    return 0;
  }
  // Also sets profile_dir and remove_profile, which the steps below rely on; it has to come before
  // them.
  CommandLineData line = BuildCommandLine(args, settings, *engine, program);
  const auto* profile_name = FindSwitch(line, "profile-directory");
  AllowCrossSiteFrames(engine->profile_dir, profile_name ? profile_name->second : std::string());
  if (DeveloperBuild_Enabled()) UndockDeveloperTools(engine->profile_dir, profile_name ? profile_name->second : std::string());
  // Session cookies outlive a run only in a profile that does, when asked;
  // otherwise those an earlier run kept are gone with this one.
  engine->keep_session_cookies = settings && settings->persist_session_cookies && !engine->remove_profile;
  if (!engine->keep_session_cookies) ::unlink((engine->profile_dir + "/" + kSessionCookiesFile).c_str());
  // Records the process's own arguments, not the command line shaped for Chromium.
  SetGlobalCommandLine(args ? ParseArgv(args->argc, args->argv) : CommandLineData{});

  Pipe::Options options;
  options.program = program;
  std::vector<std::string> argv = ToArgv(line);
  // Skips the first element, the program name, which is passed separately in options.program.
  options.args.assign(argv.begin() + 1, argv.end());
  options.env = ChildEnvironment(*engine, line);
  const cef_log_severity_t severity = settings ? settings->log_severity : LOGSEVERITY_DEFAULT;
  std::string log_file = settings ? ToUtf8(&settings->log_file) : std::string();
  // A log file named in the settings is used even when the severity is LOGSEVERITY_DISABLE; that
  // value only prevents the default file in the profile.
  if (!log_file.empty())
    options.log_path = log_file;
  else if (severity != LOGSEVERITY_DISABLE)
    options.log_path = engine->profile_dir + "/engine.log";

  // Both handlers are set before the pipe starts, so no early event is missed. They hold a plain
  // pointer, which is why Teardown stops the pipe before it deletes the engine.
  engine->pipe.SetEventHandler([engine](MessagePtr event) { OnPipeEvent(*engine, std::move(event)); });
  engine->pipe.SetClosedHandler([engine] { OnPipeClosed(*engine); });
  std::string error;
  if (!engine->renderer.Start("engine-page") || !engine->file.Start("engine-file") ||
      !engine->frames.Start("engine-frames") ||
      !engine->pipe.Start(options, &error)) {
    core::LogError("Chromium engine: could not start the engine (%s)", error.c_str());
    Teardown(engine);
    return 0;
  }
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Published before the first call, so that code handling early events can already post tasks
    // and find the engine.
    g_engine = engine;
  }
  // The first start of a profile can be slow on a busy machine.
  MessagePtr version = engine->pipe.Call("", "Browser.getVersion", "", 60000);
  if (!version->error.empty()) {
    core::LogError("Chromium engine: the engine did not answer (%s)", version->error.c_str());
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      // Cleared before Teardown, so that other threads no longer pick up an engine that is about
      // to be deleted.
      g_engine = nullptr;
    }
    Teardown(engine);
    return 0;
  }
  engine->product = GetString(version->result, "product");
  engine->user_agent = GetString(version->result, "userAgent");
  ParseVersion(engine->product, engine->version);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Replaces a probed version with the one the running engine reported.
    std::memcpy(g_version, engine->version, sizeof g_version);
    g_version_product = engine->product;
  }
  engine->pipe.Call("", "Target.setDiscoverTargets", "{\"discover\":true}");
  // New targets now attach by themselves and stay paused until told to run. This must come before
  // the blank page is created, which is then attached the same way. With flatten, the sessions
  // share this one connection and are told apart by session id.
  engine->pipe.Call("", "Target.setAutoAttach", "{\"autoAttach\":true,\"waitForDebuggerOnStart\":true,\"flatten\":true}");
  // One blank page stays open while the engine runs: when Chromium's last
  // page closes, its session ends and the session cookies go with it, as
  // a skin that swaps one window for another would see.
  MessagePtr keeper = engine->pipe.Call("", "Target.createTarget", "{\"url\":\"about:blank\"}");
  const std::string keeper_target = keeper->error.empty() ? GetString(keeper->result, "targetId") : std::string();
  if (keeper_target.empty()) core::LogWarning("Chromium engine: no blank page (%s)", keeper->error.c_str());
  // The other pages attached so far are Chromium's own start-up tabs: no
  // browser of ours shows them.
  {
    std::map<std::string, AttachedPage> startup;
    {
      std::unique_lock<std::mutex> lock(engine->mutex);
      if (!keeper_target.empty())
        engine->attached_cv.wait_for(lock, std::chrono::seconds(20),
                                     [&] { return engine->attached.count(keeper_target) > 0; });
      // Takes the pages out and leaves the map empty, so those attached later are not mixed up
      // with these. The commands below are then sent without holding the mutex.
      startup.swap(engine->attached);
    }
    for (const auto& [target, page] : startup) {
      if (target == keeper_target)
        engine->pipe.Send(page.session, "Runtime.runIfWaitingForDebugger", "");
      else
        engine->pipe.Send("", "Target.closeTarget", "{\"targetId\":" + JsonQuote(target) + "}");
    }
  }
  if (engine->keep_session_cookies) {
    // Done once the blank page has been set up and before on_context_initialized, so a browser
    // created there already finds its cookies.
    const std::string cookies = RestoreSessionCookies(engine->profile_dir + "/" + kSessionCookiesFile);
    if (!cookies.empty()) {
      MessagePtr restored = engine->pipe.Call("", "Storage.setCookies", cookies);
      if (!restored->error.empty())
        core::LogWarning("Chromium engine: the kept session cookies were not restored (%s)", restored->error.c_str());
    }
  }
  core::LogInfo("Chromium engine: %s started (pid %d)", engine->product.c_str(), static_cast<int>(engine->pipe.Pid()));
  StartFetchRouting();

  // The page side starts before any browser, as a render process would.
  if (engine->render_handler && engine->render_handler->on_web_kit_initialized) {
    // A promise cannot be copied but std::function needs a copyable lambda, so it is shared. The
    // handler must not wait for a TID_UI task: this thread is blocked until it returns.
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    Ref<cef_render_process_handler_t> handler = engine->render_handler;
    if (engine->renderer.Post([handler, done] {
          handler->on_web_kit_initialized(handler.get());
          done->set_value();
        }))
      future.wait();
  }
  if (engine->browser_handler && engine->browser_handler->on_context_initialized)
    engine->browser_handler->on_context_initialized(engine->browser_handler.get());
  return 1;
}

void cef_shutdown(void) {
  Engine* engine = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    engine = g_engine;
    // A call from another thread, or a second call, does nothing. The thread is compared here
    // directly because IsUiThread would lock g_mutex again.
    if (!engine || std::this_thread::get_id() != engine->ui_thread) return;
  }
  CloseAllBrowsers(*engine);
  if (engine->keep_session_cookies) {
    // Has to happen while Chromium still answers, before Teardown stops the pipe.
    MessagePtr cookies = engine->pipe.Call("", "Storage.getCookies", "", 5000);
    if (cookies->error.empty())
      SaveSessionCookies(engine->profile_dir + "/" + kSessionCookiesFile, SessionCookieParams(cookies->result, false));
    else
      core::LogWarning("Chromium engine: the session cookies were not kept (%s)", cookies->error.c_str());
  }
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // From here new posts are refused, and UI tasks still queued are dropped by RunGTask.
    g_engine = nullptr;
  }
  Teardown(engine);
  core::LogInfo("Chromium engine: stopped");
}

void cef_run_message_loop(void) {
  Engine* engine = Current();
  if (!engine || !IsUiThread()) return;
  // A quit that came before the loop ran ends this run at once. The request is used up, so the
  // next call runs normally.
  if (engine->quit_requested) {
    engine->quit_requested = false;
    return;
  }
  if (!engine->loop) engine->loop = g_main_loop_new(engine->ui_context, FALSE);
  // Makes GLib operations started from within the loop report back to this context, and not to the
  // global one.
  g_main_context_push_thread_default(engine->ui_context);
  g_main_loop_run(engine->loop);
  g_main_context_pop_thread_default(engine->ui_context);
}

void cef_quit_message_loop(void) {
  // The loop object exists only after the first run. If it is missing or not running, the request
  // is remembered for the next cef_run_message_loop.
  Engine* engine = Current();
  if (!engine) return;
  if (engine->loop && g_main_loop_is_running(engine->loop))
    g_main_loop_quit(engine->loop);
  else
    engine->quit_requested = true;
}

void cef_do_message_loop_work(void) {
  Engine* engine = Current();
  // FALSE means it does not block: sources that are ready are dispatched, and with none ready it
  // returns immediately.
  if (engine && IsUiThread()) g_main_context_iteration(engine->ui_context, FALSE);
}

int cef_version_info(int entry) {
  if (entry < 0 || entry > 3) return 0;
  std::lock_guard<std::mutex> lock(g_mutex);
  // Runs the program only while the major number is 0, so a failed probe is tried again on the
  // next call. The mutex stays held meanwhile, and other callers wait.
  if (!g_version[0]) ProbeVersion(g_engine_path.empty() ? kDefaultEngine : g_engine_path);
  return g_version[entry];
}

const char* cef_api_hash(int entry) {
  // This layer's interface, not a framework build's.
  switch (entry) {
    case 0:
      return "kl-engine-devtools-pipe-1";
    case 1:
      return "linux-x86_64";
    default:
      return "";
  }
}

int cef_load_library(const char* path) {
  std::string program = path && *path ? path : kDefaultEngine;
  struct stat st {};
  // A folder stands for the program inside it: "/usr/lib/chromium" becomes
  // "/usr/lib/chromium/chromium".
  if (stat(program.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) program += "/chromium";
  if (!IsExecutable(program)) {
    core::LogError("Chromium engine: no engine program at %s", program.c_str());
    return 0;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  // Another program has a version of its own.
  if (program != g_engine_path && !g_engine) std::fill(std::begin(g_version), std::end(g_version), 0);
  // Stored only after the check, so a failed call leaves the earlier path in use. While an engine
  // runs, the cached version is kept because it describes that engine; the new path affects later
  // starts.
  g_engine_path = program;
  return 1;
}

// Nothing was loaded into this process, so there is nothing to undo; the recorded path stays.
int cef_unload_library(void) { return 1; }

}  // extern "C"
