#include "core/webproxy.h"

#include <proxy.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "core/log.h"
#include "core/platform_thread.h"
#include "core/str.h"

namespace core {

namespace {

std::atomic<internal::ProxyResolveFunction> g_resolve_function{nullptr};
std::mutex g_override_mutex;
std::string& Override() {
  static std::string& text = *new std::string;
  return text;
}
// Set at exit: a lookup that ends after it tells nobody.
std::atomic<bool> g_exiting{false};

// The resolver thread's state; the thread keeps it alive, so a thread still
// inside the resolver at exit can be let go.
struct ResolverState {
  std::mutex mutex;
  std::condition_variable signal;
  std::deque<std::shared_ptr<ProxyResolution>> queue;
  bool stop = false;
  bool busy = false;
};

class ResolverThread {
 public:
  ~ResolverThread() {
    g_exiting = true;
    std::unique_lock lock(mutex_);
    if (!state_) return;
    bool busy = false;
    {
      std::lock_guard stateLock(state_->mutex);
      state_->stop = true;
      busy = state_->busy;
    }
    state_->signal.notify_all();
    if (busy)
      thread_.detach();  // blocked in a lookup that may take long: not waited for
    else
      thread_.join();
  }

  std::shared_ptr<ResolverState> State() {
    std::lock_guard lock(mutex_);
    if (!state_) {
      state_ = std::make_shared<ResolverState>();
      thread_ = std::thread(Run, state_);
    }
    return state_;
  }

 private:
  static void Run(std::shared_ptr<ResolverState> state) {
    Platform_ThreadSelfSetDescription("ProxyResolve");
    pxProxyFactory* factory = nullptr;
    std::unique_lock lock(state->mutex);
    for (;;) {
      state->signal.wait(lock, [&] { return state->stop || !state->queue.empty(); });
      if (state->stop) break;
      std::shared_ptr<ProxyResolution> job = std::move(state->queue.front());
      state->queue.pop_front();
      state->busy = true;
      lock.unlock();
      std::string list;
      int error = 0;
      if (std::string forced = ProxyResolver::GetOverride(); !forced.empty()) {
        list = std::move(forced);
      } else if (const internal::ProxyResolveFunction function = g_resolve_function.load()) {
        list = function(job->Url(), &error);
      } else {
        if (!factory) factory = px_proxy_factory_new();
        char** answers = factory ? px_proxy_factory_get_proxies(factory, job->Url().c_str()) : nullptr;
        if (answers) {
          list = ProxyResolver::JoinAnswers(answers);
          px_proxy_factory_free_proxies(answers);
        } else {
          error = 1;
        }
      }
      job->Finish(std::move(list), error);
      lock.lock();
      state->busy = false;
    }
    lock.unlock();
    if (factory) px_proxy_factory_free(factory);
  }

  std::mutex mutex_;
  std::shared_ptr<ResolverState> state_;
  std::thread thread_;
};

ResolverThread& Resolver() {
  static ResolverThread resolver;
  return resolver;
}

}  // namespace

std::string ProxyResolution::List() const {
  std::lock_guard lock(mutex_);
  return list_;
}

int ProxyResolution::Error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

void ProxyResolution::Finish(std::string list, int error) {
  {
    std::lock_guard lock(mutex_);
    list_ = std::move(list);
    error_ = error;
  }
  done_.store(true, std::memory_order_release);
  if (done_function_ && !g_exiting.load()) done_function_();
}

std::shared_ptr<ProxyResolution> ProxyResolver::Resolve(std::string_view url, void (*done)()) {
  if (url.empty()) return nullptr;
  auto job = std::make_shared<ProxyResolution>(std::string(url), done);
  const std::shared_ptr<ResolverState> state = Resolver().State();
  {
    std::lock_guard lock(state->mutex);
    if (state->stop) return nullptr;
    state->queue.push_back(job);
  }
  state->signal.notify_one();
  return job;
}

void ProxyResolver::SetOverride(std::string_view proxy) {
  std::string text(StringTrim(proxy));
  if (!text.empty() && text.find("://") == std::string::npos) text = "http://" + text;
  std::lock_guard lock(g_override_mutex);
  Override() = std::move(text);
}

std::string ProxyResolver::GetOverride() {
  std::lock_guard lock(g_override_mutex);
  return Override();
}

std::string ProxyResolver::JoinAnswers(char** answers) {
  std::string list;
  for (char** p = answers; p && *p; ++p) {
    std::string entry(StringTrim(std::string_view(*p)));
    if (entry.empty()) continue;
    // libcurl's "socks" is version 4; the resolver means version 5.
    if (entry.size() >= 8 && StringCaseEqualTo()(std::string_view(entry).substr(0, 8), "socks://"))
      entry = "socks5://" + entry.substr(8);
    if (!list.empty()) list += ',';
    list += entry;
  }
  return list;
}

namespace internal {

void ProxyResolver_SetResolveFunction(ProxyResolveFunction function) { g_resolve_function.store(function); }

}  // namespace internal

}  // namespace core
