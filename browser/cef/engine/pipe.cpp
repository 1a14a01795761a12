/*
 * Speaks NUL-framed JSON with a Chromium child over two pipes. Start spawns the child and hands
 * the read end to reader_, which runs OnReadable; that cuts the byte stream into messages, and
 * Dispatch gives each one to the waiting reply handler or to on_event_. Send registers its handler
 * in pending_ and then writes; Call is Send plus a wait. write_mutex_ guards the writing
 * descriptor and keeps commands whole, pending_mutex_ guards the handler map; where both are held,
 * write_mutex_ is taken first. Stop closes the command end, waits, kills what remains and fails
 * the unanswered replies.
 */
#include "browser/cef/engine/pipe.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>

#include "core/dictionary.h"
#include "core/json.h"
#include "core/log.h"
#include "core/strw.h"

namespace browser::cef::engine {

namespace kind = core::dictionary_kind;

// root is null in messages made by ErrorMessage, which parse nothing.
Message::~Message() {
  if (root) Dictionary_Release(&root);
}

// The presence of "id" decides the kind: with it the message is a reply, without it an event. On a
// null return the dropped message releases the root it had created.
MessagePtr ParseMessage(std::string_view text) {
  auto message = std::make_shared<Message>();
  message->root = Dictionary_Create();
  {
    core::JSON reader(message->root);
    if (!reader.Load(text)) return nullptr;
  }
  // The document's object is the root's single item.
  void* root = Dictionary_SkipRoot(message->root);
  if (root == message->root) return nullptr;
  int type = 0;
  if (Dictionary_GetTypeByKey(root, "id", &type)) {
    message->id = GetInt(root, "id", -1);
    if (!Dictionary_GetDictionaryByKey(root, "result", &message->result)) message->result = nullptr;
    if (Has(root, "error")) {
      message->error = GetString(root, "error.message");
      // An error without readable text still gets a non-empty string, because an empty error means
      // success.
      if (message->error.empty()) message->error = "error";
    }
  } else {
    message->method = GetString(root, "method");
    if (!Dictionary_GetDictionaryByKey(root, "params", &message->params)) message->params = nullptr;
  }
  message->session = GetString(root, "sessionId");
  return message;
}

MessagePtr ErrorMessage(std::string_view error) {
  auto message = std::make_shared<Message>();
  message->error = std::string(error);
  return message;
}

// Id 7 with method Page.enable and no session or params gives {"id":7,"method":"Page.enable"}.
// Method and session are escaped here; params_json is pasted in as it is, so it must already be
// valid JSON.
std::string CommandText(int64_t id, std::string_view session, std::string_view method,
                        std::string_view params_json) {
  std::string text = "{\"id\":" + std::to_string(id) + ",\"method\":\"";
  core::JsonEscapeAppend(text, method);
  text += '"';
  if (!session.empty()) {
    text += ",\"sessionId\":\"";
    core::JsonEscapeAppend(text, session);
    text += '"';
  }
  if (!params_json.empty()) {
    text += ",\"params\":";
    text += params_json;
  }
  text += '}';
  return text;
}

// Scalars of other kinds are turned into text: the integer 42 gives "42", true gives "true".
// Lists, dictionaries and null give the empty string, the same as a missing path.
std::string GetString(void* dictionary, const char* path) {
  if (!dictionary) return {};
  void* container = nullptr;
  void* item = nullptr;
  if (!Dictionary_ItemFindByPath(dictionary, path, &container, &item) || !item) return {};
  int type = Dictionary_ItemGetType(container, item);
  if (type == kind::kList || type == kind::kDictionary || type == kind::kNull) return {};
  if (type == kind::kInt64) {
    int64_t value = 0;
    Dictionary_ItemGetInt64(container, item, &value);
    return std::to_string(value);
  }
  if (type == kind::kFloat64) {
    double value = 0;
    Dictionary_ItemGetFloat(container, item, &value);
    char buffer[40];
    // 17 significant digits bring a double back unchanged when it is read again; the longest such
    // text, about 24 characters, fits the buffer.
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    return buffer;
  }
  if (type == kind::kBoolean) {
    bool value = false;
    Dictionary_ItemGetBoolean(container, item, &value);
    return value ? "true" : "false";
  }
  const auto& text = Dictionary_ItemGetString(container, item);
  return text ? *text : std::string();
}

// A null dictionary gives the fallback, so the params or result of a message that has none can be
// read without a check.
int64_t GetInt(void* dictionary, const char* path, int64_t fallback) {
  int64_t value = 0;
  if (dictionary && Dictionary_GetInt64ByPath(dictionary, path, &value)) return value;
  return fallback;
}

double GetDouble(void* dictionary, const char* path, double fallback) {
  double value = 0;
  if (dictionary && Dictionary_GetFloatByPath(dictionary, path, &value)) return value;
  return fallback;
}

bool GetBool(void* dictionary, const char* path, bool fallback) {
  bool value = false;
  if (dictionary && Dictionary_GetBooleanByPath(dictionary, path, &value)) return value;
  return fallback;
}

bool Has(void* dictionary, const char* path) { return dictionary && Dictionary_ContainsPath(dictionary, path); }

// No grace here: a child that is still running is killed at once. Callers that want an orderly
// exit call Stop with a grace time first.
Pipe::~Pipe() { Stop(0); }

namespace {

// A Chromium that went away must fail the write, not end this process: the
// thread holds SIGPIPE back and takes the one the write raised.
ssize_t WriteWithoutSigpipe(int fd, const void* data, size_t length) {
  sigset_t pipeSet, previous, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigemptyset(&pending);
  sigpending(&pending);
  // A SIGPIPE that was pending before the write belongs to someone else and must not be swallowed
  // below.
  const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &previous);
  const ssize_t written = write(fd, data, length);
  // Send decides by errno whether to retry, so it is kept across the signal calls that follow.
  const int error = errno;
  if (written < 0 && error == EPIPE && !alreadyPending) {
    const timespec zero{0, 0};
    // The zero timeout only collects the signal already raised. It has to be gone before the old
    // mask returns, or it would be delivered then.
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return written;
}

// The start time of a process (field 22 of its stat), 0 when it is gone.
unsigned long long StartTime(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char buffer[1024];
  size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
  std::fclose(f);
  buffer[n] = 0;
  // The name in parentheses may itself hold spaces and parentheses, so counting starts at the last
  // ')'.
  const char* p = std::strrchr(buffer, ')');
  // A zombie has ended; only its reaping is left.
  if (!p || p[1] == 0 || p[2] == 'Z') return 0;
  unsigned long long start = 0;
  // After the name: state (3) ... starttime (22).
  int field = 2;
  // The space right after ')' makes field 3, the state; the space that makes field 22 stands just
  // before the start time.
  for (const char* q = p + 1; *q; ++q) {
    if (*q == ' ' && ++field == 22) {
      start = std::strtoull(q + 1, nullptr, 10);
      break;
    }
  }
  return start;
}

// Field 4 of stat, right after the state letter; -1 when the process is gone or its line cannot be
// read.
pid_t ParentOf(const char* pid) {
  FILE* f = std::fopen((std::string("/proc/") + pid + "/stat").c_str(), "r");
  if (!f) return -1;
  char buffer[1024];
  size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
  std::fclose(f);
  buffer[n] = 0;
  const char* p = std::strrchr(buffer, ')');
  int parent = -1;
  if (p && std::sscanf(p + 1, " %*c %d", &parent) != 1) parent = -1;
  return parent;
}

}  // namespace

// Builds a parent-to-children map from one pass over /proc, then walks it from pid_, which is
// itself not in the result. Processes without a readable parent land under -1, where the walk does
// not come. The start time tells a process from a later one with the same id.
std::vector<std::pair<pid_t, unsigned long long>> Pipe::Descendants() const {
  std::vector<std::pair<pid_t, unsigned long long>> found;
  if (pid_ <= 0) return found;
  std::map<pid_t, std::vector<pid_t>> children;
  if (DIR* dir = opendir("/proc")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      children[ParentOf(entry->d_name)].push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
    }
    closedir(dir);
  }
  std::vector<pid_t> todo{pid_};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    for (pid_t c : children[p]) {
      found.emplace_back(c, StartTime(c));
      todo.push_back(c);
    }
  }
  return found;
}

namespace {

// Moves a descriptor above the child's 3 and 4, so that dup2 onto them
// never meets itself.
int Lift(int fd) {
  // Takes the lowest free descriptor from 10 up, with close-on-exec set.
  int lifted = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  close(fd);
  return lifted;
}

}  // namespace

bool Pipe::Start(const Options& options, std::string* error) {
  int in[2], out[2];  // in: to Chromium; out: from it
  // Close-on-exec keeps these ends out of other children; a stray copy of the command end would
  // keep Chromium from seeing the pipe close. The dup2 copies on 3 and 4 do not carry the flag and
  // survive the exec.
  if (pipe2(in, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  if (pipe2(out, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    close(in[0]);
    close(in[1]);
    return false;
  }
  for (int* fd : {&in[0], &in[1], &out[0], &out[1]}) *fd = Lift(*fd);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string log = options.log_path.empty() ? "/dev/null" : options.log_path;
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_adddup2(&actions, in[0], 3);
  posix_spawn_file_actions_adddup2(&actions, out[1], 4);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own process group, so that a child that outlives the pipe can be
  // ended with everything it started.
  posix_spawnattr_setpgroup(&attributes, 0);
  // The signal mask and ignored signals pass through exec, so the child gets an empty mask and
  // default actions whatever the calling thread had set.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(options.program.c_str()));
  for (const auto& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : options.env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  // The program is a path, as PATH is not searched. Errors come back as the return value, not in
  // errno.
  int rc = posix_spawn(&pid_, options.program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The child has its own copies now. Keeping out[1] open here would hide the end of file when
  // Chromium exits.
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    *error = options.program + ": " + std::strerror(rc);
    pid_ = -1;
    close(in[1]);
    close(out[0]);
    return false;
  }
  to_child_ = in[1];
  from_child_ = out[0];
  // Set before the reader starts: it may meet the end of the pipe at once and clear the flag,
  // which must then stay cleared.
  open_ = true;
  if (!reader_.Start("engine-io", from_child_, [this] { return OnReadable(); })) {
    *error = "reader thread";
    Stop(0);
    return false;
  }
  return true;
}

void Pipe::Stop(int grace_ms) {
  {
    // Under the lock no Send can be in the middle of a write to the descriptor being closed, or
    // write to a reused number afterwards.
    std::lock_guard<std::mutex> lock(write_mutex_);
    open_ = false;
    if (to_child_ >= 0) close(to_child_);
    to_child_ = -1;
  }
  // Chromium's helpers (zygotes) may leave its process group; they are
  // followed by id and start time, so that none outlives the engine.
  const auto family = Descendants();
  if (pid_ > 0) {
    // Watched without reaping: while the leader is a zombie its group id
    // stays reserved, so the kill below reaches only what it left behind.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
    bool exited = false;
    for (;;) {
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        exited = true;  // already reaped elsewhere
        break;
      }
      if (info.si_pid == pid_) {
        exited = true;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!exited) core::LogWarning("Chromium engine: the engine did not stop in time; killed");
    // The group id equals pid_ since the child was spawned as a group leader. This runs after a
    // clean exit too, for members left behind.
    kill(-pid_, SIGKILL);
    int status = 0;
    // Reaping frees the id, so pid_ is cleared and a second Stop skips this whole block.
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  // With Chromium gone its helpers have nothing left to do.
  for (const auto& [child, start] : family)
    if (start && StartTime(child) == start) kill(child, SIGKILL);
  // Waits at most 200 times 5 ms, one second, for each descendant; StartTime gives 0 for a zombie,
  // which ends the wait.
  for (const auto& [child, start] : family)
    for (int i = 0; i < 200 && start && StartTime(child) == start; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!reader_.IsCurrent()) reader_.Stop();
  if (from_child_ >= 0) close(from_child_);
  from_child_ = -1;
  // Handlers still pending run here, on the thread that called Stop.
  FailPending("pipe closed");
}

int64_t Pipe::Send(std::string_view session, std::string_view method, std::string_view params_json,
                   ReplyFunction on_reply) {
  const int64_t id = next_id_++;
  std::string text = CommandText(id, session, method, params_json);
  text.push_back('\0');
  {
    // Registered before the write, as the reply can reach the reader before write returns. The
    // lock is released again before write_mutex_ is taken, which keeps the lock order.
    std::lock_guard<std::mutex> lock(pending_mutex_);
    pending_.emplace(id, std::move(on_reply));
  }
  std::lock_guard<std::mutex> lock(write_mutex_);
  if (!open_.load() || to_child_ < 0) {
    std::lock_guard<std::mutex> pending(pending_mutex_);
    pending_.erase(id);
    return -1;
  }
  size_t done = 0;
  // A pipe may take only part of a long command. write_mutex_ stays held through the loop, so no
  // other command can land in between.
  while (done < text.size()) {
    ssize_t n = WriteWithoutSigpipe(to_child_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::lock_guard<std::mutex> pending(pending_mutex_);
      pending_.erase(id);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return id;
}

MessagePtr Pipe::Call(std::string_view session, std::string_view method, std::string_view params_json,
                      int timeout_ms) {
  // Waiting here would block the very thread that has to deliver the reply.
  if (reader_.IsCurrent()) return ErrorMessage("a reply cannot be awaited on the pipe's reader");
  // Shared with the handler, so a reply that comes after the timeout still has a promise to fill.
  // If the pipe closes during the wait, FailPending fills it and the wait ends early.
  auto promise = std::make_shared<std::promise<MessagePtr>>();
  auto future = promise->get_future();
  if (Send(session, method, params_json, [promise](MessagePtr reply) { promise->set_value(std::move(reply)); }) < 0)
    return ErrorMessage("pipe closed");
  if (future.wait_for(std::chrono::milliseconds(timeout_ms)) != std::future_status::ready)
    return ErrorMessage(std::string(method) + ": no reply in time");
  return future.get();
}

bool Pipe::OnReadable() {
  char chunk[65536];
  ssize_t n = read(from_child_, chunk, sizeof chunk);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) {
    // End of file or a read error: pending replies fail before the closed handler hears of it.
    open_ = false;
    FailPending("pipe closed");
    if (on_closed_) on_closed_();
    return false;
  }
  buffer_.append(chunk, static_cast<size_t>(n));
  size_t start = 0;
  // With "a", NUL, "b", NUL, "c" in the buffer, a and b are dispatched and c waits for its rest.
  // The buffer is trimmed only after the loop, so the views passed to Dispatch stay valid.
  for (;;) {
    size_t end = buffer_.find('\0', start);
    if (end == std::string::npos) break;
    Dispatch(std::string_view(buffer_).substr(start, end - start));
    start = end + 1;
  }
  buffer_.erase(0, start);
  return true;
}

void Pipe::Dispatch(std::string_view text) {
  MessagePtr message = ParseMessage(text);
  if (!message) {
    core::LogWarning("Chromium engine: unreadable message (%zu bytes)", text.size());
    return;
  }
  if (message->id >= 0) {
    ReplyFunction on_reply;
    {
      std::lock_guard<std::mutex> lock(pending_mutex_);
      auto it = pending_.find(message->id);
      // No handler waits under this id, so the reply is dropped.
      if (it == pending_.end()) return;
      on_reply = std::move(it->second);
      pending_.erase(it);
    }
    // Called without the lock, so the handler may itself call Send.
    if (on_reply) on_reply(std::move(message));
    return;
  }
  if (on_event_) on_event_(std::move(message));
}

// Swapping the map out runs each handler once even if this is called again, and lets handlers Send
// without meeting a held lock.
void Pipe::FailPending(const std::string& error) {
  std::map<int64_t, ReplyFunction> pending;
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    pending.swap(pending_);
  }
  for (auto& [id, on_reply] : pending)
    if (on_reply) on_reply(ErrorMessage(error));
}

}  // namespace browser::cef::engine
