#pragma once
// Starting the engine layer against the system's Chromium for a test: a
// temporary HOME and profile, a GLib loop run until a condition holds or a
// time-out, and a check that no Chromium process of the profile is left.

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "browser/cef/engine/cef.h"
#include "browser/cef/engine/devtools.h"
#include "browser/cef/engine/object.h"
#include "browser/cef/engine/pipe.h"
#include "core/dictionary.h"
#include "tests/core/test_util.h"

namespace engine_test {

inline bool HaveChromium() { return access("/usr/lib/chromium/chromium", X_OK) == 0; }

// A /proc file's bytes; empty when the process went away meanwhile.
inline std::string ReadProcFile(const std::string& path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  close(fd);
  return out;
}

// Processes whose command line mentions text (the profile folder).
inline int CountProcessesWith(const std::string& text) {
  int count = 0;
  DIR* dir = opendir("/proc");
  if (!dir) return 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string cmdline = ReadProcFile(std::string("/proc/") + entry->d_name + "/cmdline");
    if (cmdline.find(text) != std::string::npos) ++count;
  }
  closedir(dir);
  return count;
}

// The command line and environment of the processes whose command line
// mentions text (the first found).
inline bool ProcessWith(const std::string& text, std::string* cmdline, std::string* environ_text) {
  DIR* dir = opendir("/proc");
  if (!dir) return false;
  bool found = false;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string base = std::string("/proc/") + entry->d_name;
    const std::string line = ReadProcFile(base + "/cmdline");
    if (line.find(text) == std::string::npos || line.find("--type=") != std::string::npos) continue;
    *environ_text = ReadProcFile(base + "/environ");
    *cmdline = line;
    found = true;
    break;
  }
  closedir(dir);
  return found;
}

// Runs the default main context until done() or the time-out; true when
// done() held.
inline bool RunUntil(const std::function<bool()>& done, int timeout_ms = 20000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

// The page's answer to expression on an engine session, its value as text
// (strings bare); "<error: …>" when the command fails, "<exception: …>"
// when the page threw. Not on the thread that must run the page's work.
inline std::string Evaluate(const std::string& session, const std::string& expression, bool await_promise = false,
                            int timeout_ms = 10000) {
  using namespace browser::cef::engine;
  void* result = nullptr;
  std::string error;
  const std::string params = "{\"expression\":" + JsonQuote(expression) + ",\"returnByValue\":true" +
                             (await_promise ? ",\"awaitPromise\":true}" : "}");
  if (!SendCommandSync(session, "Runtime.evaluate", params, &result, &error, timeout_ms))
    return "<error: " + error + ">";
  std::string value = GetString(result, "result.value");
  if (value.empty()) {
    const std::string thrown = GetString(result, "exceptionDetails.text");
    if (!thrown.empty()) value = "<exception: " + thrown + ">";
  }
  Dictionary_Release(&result);
  return value;
}

// A started engine with a temporary HOME and profile; stopped (and checked
// for leftovers) at the end of scope.
class Engine {
 public:
  // profile: a folder of the caller's that outlives the engine (else one
  // of the fixture's own).
  explicit Engine(cef_app_t* app = nullptr, std::vector<std::string> extra_args = {}, std::string profile = "",
                  bool persist_session_cookies = false) {
    home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", dir_.path().c_str(), 1);
    profile_ = profile.empty() ? dir_.Path("profile") : profile;
    cef_settings_t settings{};
    settings.size = sizeof settings;
    settings.windowless_rendering_enabled = 1;
    settings.log_severity = LOGSEVERITY_DISABLE;
    settings.persist_session_cookies = persist_session_cookies ? 1 : 0;
    cef_string_from_utf8(profile_.data(), profile_.size(), &settings.cache_path);
    std::vector<std::string> words{"engine_test"};
    words.insert(words.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    cef_main_args_t args{static_cast<int>(words.size()), argv.data()};
    started_ = cef_initialize(&args, &settings, app, nullptr) == 1;
    cef_string_clear(&settings.cache_path);
  }
  ~Engine() { Stop(); }
  void Stop() {
    if (started_) cef_shutdown();
    started_ = false;
    if (!home_.empty()) setenv("HOME", home_.c_str(), 1);
    EXPECT_EQ(CountProcessesWith(profile_), 0) << "a Chromium process outlived the engine";
  }
  bool started() const { return started_; }
  const std::string& profile() const { return profile_; }

 private:
  test_util::TempDir dir_{"kl_engine"};
  std::string home_;
  std::string profile_;
  bool started_ = false;
};

// A fixture whose tests share one engine, started once for the suite;
// engine_ is null without Chromium.
template <typename Base>
class WithSharedEngine : public Base {
 protected:
  static void SetUpTestSuite() {
    if (HaveChromium()) engine_ = new Engine();
  }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }
  static bool EngineRuns() { return engine_ && engine_->started(); }
  static inline Engine* engine_ = nullptr;
};

// A task of a std::function.
class FunctionTask : public browser::cef::engine::RefCounted {
 public:
  static cef_task_t* New(std::function<void()> fn) {
    auto* t = new FunctionTask(std::move(fn));
    return &t->face_.s;
  }

 private:
  explicit FunctionTask(std::function<void()> fn) : fn_(std::move(fn)) {
    browser::cef::engine::InitFace(face_, this);
    face_.s.execute = [](cef_task_t* self) {
      browser::cef::engine::OwnerOf<FunctionTask>(self)->fn_();
    };
  }
  browser::cef::engine::Face<cef_task_t> face_;
  std::function<void()> fn_;
};

}  // namespace engine_test
