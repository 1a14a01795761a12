#pragma once
// The engine's cef_callback_t that acts once. One released unanswered
// counts as cancelled, so that a handler that forgets its request never
// leaves the page waiting.

#include <atomic>
#include <functional>
#include <utility>

#include "browser/cef/engine/cef.h"
#include "browser/cef/engine/refobject.h"

namespace browser::cef::engine {

class OnceCallback : public RefObject<cef_callback_t, OnceCallback> {
 public:
  OnceCallback(std::function<void()> onCont, std::function<void()> onCancel)
      : on_cont_(std::move(onCont)), on_cancel_(std::move(onCancel)) {
    table_.cont = [](cef_callback_t* self) { From(self)->Fire(true); };
    table_.cancel = [](cef_callback_t* self) { From(self)->Fire(false); };
  }
  ~OnceCallback() { Fire(false); }
  // The answer came another way (a return value).
  void Disarm() { done_ = true; }

 private:
  void Fire(bool go) {
    if (done_.exchange(true)) return;
    auto& f = go ? on_cont_ : on_cancel_;
    if (f) f();
    on_cont_ = nullptr;
    on_cancel_ = nullptr;
  }
  std::atomic<bool> done_{false};
  std::function<void()> on_cont_, on_cancel_;
};

}  // namespace browser::cef::engine
