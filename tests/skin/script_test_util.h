#pragma once
// Helpers of the skin script-class tests: the interop core with the skin's
// provider, a tracked requester standing for a window, instances made and
// called through the interop dispatcher, a recorder of the notifications an
// instance sends, and a pump of the main queue, the notification centre and
// the interop ticks.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/asyncsocket.h"
#include "core/class.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/notification.h"
#include "skin/skininterop.h"
#include "tests/core/test_util.h"

namespace script_test {

class SkinInteropEnvironment : public test_util::CentreEnvironment {
 public:
  void SetUp() override {
    test_util::CentreEnvironment::SetUp();
    Interop_Init();
    Interop_Add("skin", SkinInterop_Init, SkinInterop_Remove, SkinInterop_CreateInstance, nullptr, nullptr);
  }
  void TearDown() override {
    Interop_Remove();
    test_util::CentreEnvironment::TearDown();
  }
};

// The same with the socket engine up, for tests that serve or connect.
class SocketSkinInteropEnvironment : public SkinInteropEnvironment {
 public:
  void SetUp() override {
    SkinInteropEnvironment::SetUp();
    AsyncSocket_Init();
  }
  void TearDown() override {
    AsyncSocket_Remove();
    SkinInteropEnvironment::TearDown();
  }
};

// One pass of everything the main thread runs.
inline void Pass() {
  EventQueue_Flush(nullptr);
  NotificationCenter_Process();
  Interop_Process();
}

// Pumps until done() holds or the time is up (generous: machines are loaded).
inline bool PumpUntil(const std::function<bool()>& done, double seconds = 60) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    Pass();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs a few passes, for checking that nothing more happens.
inline void Settle(int passes = 20) {
  for (int i = 0; i < passes; ++i) {
    Pass();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A tracked object standing for a window.
struct Requester {
  Requester() : handle(Dictionary_Create()) { Class_TrackInstance(handle); }
  ~Requester() {
    Interop_RemoveInstancesActiveInRequester(handle);
    Settle(3);
    Class_UntrackInstance(handle);
    Dictionary_Release(&handle);
  }
  Requester(const Requester&) = delete;
  Requester& operator=(const Requester&) = delete;
  void* handle;
};

// A parsed answer of one call.
struct Answer {
  bool ok = false;
  test_util::Root dictionary;
  std::optional<std::string> String() const { return Dictionary_GetStringByKey(dictionary, "returnValue"); }
  int64_t Int() const {
    int64_t value = -999999;
    Dictionary_GetInt64ByKey(dictionary, "returnValue", &value);
    return value;
  }
  std::optional<bool> Bool() const { return Dictionary_GetBooleanByKey(dictionary, "returnValue"); }
  bool IsNull() const {
    int kind = -1;
    return Dictionary_GetTypeByKey(dictionary, "returnValue", &kind) && kind == core::dictionary_kind::kNull;
  }
};

// One script instance of the skin provider, released at the end of scope.
class Instance {
 public:
  Instance(Requester& requester, const char* className) {
    char buffer[kInteropIdSize] = {};
    made_ = Interop_DispatchCreateInstance(className, buffer, requester.handle, requester.handle, nullptr);
    id_ = buffer;
  }
  ~Instance() {
    if (made_) Interop_DispatchReleaseInstance(id_.c_str());
    Settle(3);
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  bool made() const { return made_; }
  const std::string& id() const { return id_; }
  const char* sender() const { return id_.c_str(); }

  // method and the JSON members of its arguments ("" for none).
  std::unique_ptr<Answer> Call(const std::string& method, const std::string& members = "") {
    auto answer = std::make_unique<Answer>();
    const std::string json = "{\"method\":\"" + method + "\"" + (members.empty() ? "" : "," + members) + "}";
    std::ostringstream out;
    answer->ok = Interop_DispatchInvokeJSON(id_.c_str(), json.c_str(), out);
    if (answer->ok) {
      test_util::Root parsed;
      EXPECT_TRUE(core::JSON(parsed.d).Load(std::string_view(out.str()))) << out.str();
      Dictionary_Merge(answer->dictionary, Dictionary_SkipRoot(parsed.d), core::merge_flags::kOverwrite);
    }
    return answer;
  }

 private:
  bool made_ = false;
  std::string id_;
};

// JSON text of one string value.
inline std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The notifications of one type that one sender sends, in order, with a
// copy of each info.
class Recorder {
 public:
  struct Event {
    std::string name;
    std::unique_ptr<test_util::Root> info = std::make_unique<test_util::Root>();
    int64_t Int(const char* key) const {
      int64_t value = -999999;
      Dictionary_GetInt64ByKey(*info, key, &value);
      return value;
    }
    std::optional<bool> Bool(const char* key) const { return Dictionary_GetBooleanByKey(*info, key); }
    std::string Text(const char* key) const { return Dictionary_GetStringByKey(*info, key).value_or("<none>"); }
  };

  Recorder(const char* type, const std::string& sender) : type_(type), sender_(sender) {
    NotificationCenter_AddObserver(nullptr, nullptr, this, On);
  }
  ~Recorder() { NotificationCenter_RemoveObserver(nullptr, nullptr, this, On); }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  std::vector<Event> events;
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const Event& e : events) names.push_back(e.name);
    return names;
  }
  int Count(const std::string& name) const {
    int n = 0;
    for (const Event& e : events) n += e.name == name;
    return n;
  }
  const Event* Last(const std::string& name) const {
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (it->name == name) return &*it;
    return nullptr;
  }
  bool WaitFor(const std::string& name, int count = 1, double seconds = 60) {
    return PumpUntil([&] { return Count(name) >= count; }, seconds);
  }

 private:
  static bool On(void* user, const char* type, const char* notification, const char* sender, void* info) {
    auto* self = static_cast<Recorder*>(user);
    if (self->type_ != type || self->sender_ != sender) return true;
    Event event;
    event.name = notification;
    if (info) Dictionary_Merge(*event.info, info, 0);
    self->events.push_back(std::move(event));
    return true;
  }
  std::string type_;
  std::string sender_;
};

}  // namespace script_test
