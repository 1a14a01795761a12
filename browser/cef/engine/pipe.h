#pragma once
// The DevTools pipe to a Chromium child: spawning it with the pipe on its
// descriptors 3 (commands in) and 4 (replies and events out), NUL-framed
// JSON messages, command ids matched to replies, and stopping it (closing
// the pipe ends Chromium; a child that lingers is killed with its process
// group). One thread reads the pipe; every reply and event is handled on
// it, in pipe order.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "browser/cef/engine/taskrunner.h"

namespace browser::cef::engine {

// One parsed message. The Dictionary handles point into root, which the
// message owns.
struct Message {
  Message() = default;
  ~Message();
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  void* root = nullptr;
  void* params = nullptr;  // events
  void* result = nullptr;  // replies
  int64_t id = -1;         // replies; -1 for events
  std::string method;      // events
  std::string session;     // "" for the browser's own session
  std::string error;       // replies that failed
};
using MessagePtr = std::shared_ptr<Message>;

// Null when text is not a JSON object.
MessagePtr ParseMessage(std::string_view text);
// A reply that failed before Chromium answered.
MessagePtr ErrorMessage(std::string_view error);
// The command's JSON text: params_json empty means no params.
std::string CommandText(int64_t id, std::string_view session, std::string_view method,
                        std::string_view params_json);

// Readers over any Dictionary (path with '.' and [i]); defaults when
// absent or of another kind.
std::string GetString(void* dictionary, const char* path);
int64_t GetInt(void* dictionary, const char* path, int64_t fallback = 0);
double GetDouble(void* dictionary, const char* path, double fallback = 0);
bool GetBool(void* dictionary, const char* path, bool fallback = false);
bool Has(void* dictionary, const char* path);

class Pipe {
 public:
  struct Options {
    std::string program;
    std::vector<std::string> args;  // without the program
    std::vector<std::string> env;   // "NAME=value", the whole environment
    std::string log_path;           // the child's stdout and stderr ("": /dev/null)
  };
  using ReplyFunction = std::function<void(MessagePtr reply)>;
  using EventFunction = std::function<void(MessagePtr event)>;
  using ClosedFunction = std::function<void()>;

  Pipe() = default;
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Handlers are set before Start; they run on the reader thread.
  void SetEventHandler(EventFunction on_event) { on_event_ = std::move(on_event); }
  void SetClosedHandler(ClosedFunction on_closed) { on_closed_ = std::move(on_closed); }

  bool Start(const Options& options, std::string* error);
  // Closes the pipe, waits up to grace_ms for Chromium to exit, then kills
  // its process group; ends the reader. Pending replies fail.
  void Stop(int grace_ms = 5000);
  bool Open() const { return open_.load(); }
  pid_t Pid() const { return pid_; }

  // -1 when the pipe is closed (on_reply is not called then).
  int64_t Send(std::string_view session, std::string_view method, std::string_view params_json,
               ReplyFunction on_reply = {});
  // Waits for the reply; on the reader thread it fails at once.
  MessagePtr Call(std::string_view session, std::string_view method, std::string_view params_json,
                  int timeout_ms = 10000);

  TaskRunner& Reader() { return reader_; }

 private:
  // Chromium's descendants now: id and start time.
  std::vector<std::pair<pid_t, unsigned long long>> Descendants() const;
  bool OnReadable();
  void Dispatch(std::string_view text);
  void FailPending(const std::string& error);

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::atomic<bool> open_{false};
  std::atomic<int64_t> next_id_{1};
  std::mutex write_mutex_;
  std::mutex pending_mutex_;
  std::map<int64_t, ReplyFunction> pending_;
  std::string buffer_;
  EventFunction on_event_;
  ClosedFunction on_closed_;
  TaskRunner reader_;
};

}  // namespace browser::cef::engine
