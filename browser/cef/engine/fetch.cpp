// The request routing of the running engine: one router per page session,
// fed by the layer's event hooks.

#include "browser/cef/engine/fetch.h"

#include <map>
#include <memory>
#include <mutex>

#include "browser/cef/engine/devtools.h"
#include "browser/cef/engine/fetchrouter.h"
#include "browser/cef/engine/refobject.h"
#include "core/dictionary.h"

namespace browser::cef::engine {

namespace {

// Ties a router to one page session by its id alone. Browser, frame and client are looked up anew
// on each call, so a router that outlives its browser gets null or an empty origin rather than a
// stale pointer.
class EngineSession final : public FetchSession {
 public:
  explicit EngineSession(std::string id) : id_(std::move(id)) {}

  void Send(const std::string& method, const std::string& params, ReplyFunction reply) override {
    // The original is moved into SendCommand, so a copy stays behind. When the command is refused,
    // the copy answers with a null result, and a router waiting on that reply can still finish its
    // request.
    ReplyFunction kept = reply;
    if (!SendCommand(id_, method, params, std::move(reply)) && kept) kept(nullptr, "engine not running");
  }
  cef_browser_t* GetBrowser() override { return BrowserForSession(id_); }
  cef_frame_t* GetFrame(const std::string& frameId) override {
    cef_browser_t* browser = BrowserForSession(id_);
    return browser ? FrameForId(browser, frameId) : nullptr;
  }
  // Walks from browser to host to client to handler and gives null as soon as one is missing. The
  // caller owns the returned reference.
  cef_request_handler_t* GetRequestHandler() override {
    Ref<cef_browser_t> browser(BrowserForSession(id_));
    if (!browser || !browser->get_host) return nullptr;
    Ref<cef_browser_host_t> host(browser->get_host(browser.get()));
    if (!host || !host->get_client) return nullptr;
    Ref<cef_client_t> client(host->get_client(host.get()));
    if (!client || !client->get_request_handler) return nullptr;
    return client->get_request_handler(client.get());
  }
  bool IsMainFrame(const std::string& frameId) override {
    Ref<cef_frame_t> frame(GetFrame(frameId));
    return frame && frame->is_main && frame->is_main(frame.get());
  }
  std::string FrameOrigin(const std::string& frameId) override {
    cef_browser_t* browser = BrowserForSession(id_);
    return browser ? FrameOriginOf(browser, frameId) : std::string();
  }

 private:
  std::string id_;
};

struct Routing {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<FetchRouter>, std::less<>> routers;
  std::vector<int> hooks;
  bool started = false;
};

Routing& State() {
  // Not deleted at exit, so a hook that still runs during static destruction finds a live mutex
  // and map.
  static auto* state = new Routing;
  return *state;
}

std::shared_ptr<FetchRouter> RouterOf(std::string_view session) {
  Routing& r = State();
  std::lock_guard lock(r.mutex);
  auto it = r.routers.find(session);
  // Shared ownership leaves the lock with the caller: a detach that erases the map entry meanwhile
  // cannot destroy the router in mid-event.
  return it == r.routers.end() ? nullptr : it->second;
}

}  // namespace

void StartFetchRouting() {
  Routing& r = State();
  // Routers of an engine that has gone (its hooks went with it) end now.
  std::map<std::string, std::shared_ptr<FetchRouter>, std::less<>> old;
  {
    std::lock_guard lock(r.mutex);
    old.swap(r.routers);
    r.hooks.clear();
    r.started = true;
  }
  // Closed after the lock is dropped, because Close calls client handlers and the hooks need the
  // same mutex to find their router.
  for (auto& [id, router] : old) router->Close();
  SetSessionSetupHook([](std::string_view session, cef_browser_t*) {
    auto router = std::make_shared<FetchRouter>(std::make_shared<EngineSession>(std::string(session)));
    {
      Routing& state = State();
      std::lock_guard lock(state.mutex);
      state.routers[std::string(session)] = router;
    }
    // Enabled only once it is in the map, so the first paused request finds its router.
    router->Enable();
  });
  std::vector<int> hooks;
  hooks.push_back(AddEventHook("Fetch.", [](std::string_view session, std::string_view method, void* params) {
    auto router = RouterOf(session);
    return router && router->OnEvent(method, params);
  }));
  hooks.push_back(AddEventHook("Network.", [](std::string_view session, std::string_view method, void* params) {
    if (auto router = RouterOf(session)) router->OnEvent(method, params);
    // False whatever the router says: it only observes Network events, while the Fetch hook above
    // passes the router's own answer on.
    return false;
  }));
  hooks.push_back(AddEventHook("Target.detachedFromTarget", [](std::string_view, std::string_view, void* params) {
    // The ended session is named in the parameters, not by the hook's session argument.
    const auto& session = Dictionary_GetStringByKey(params, "sessionId");
    if (!session) return false;
    std::shared_ptr<FetchRouter> gone;
    {
      Routing& state = State();
      std::lock_guard lock(state.mutex);
      auto it = state.routers.find(*session);
      if (it == state.routers.end()) return false;
      gone = it->second;
      state.routers.erase(it);
    }
    gone->Close();
    return false;
  }));
  std::lock_guard lock(r.mutex);
  r.hooks = std::move(hooks);
}

void StopFetchRouting() {
  Routing& r = State();
  std::vector<int> hooks;
  std::map<std::string, std::shared_ptr<FetchRouter>, std::less<>> routers;
  {
    std::lock_guard lock(r.mutex);
    if (!r.started) return;
    r.started = false;
    hooks.swap(r.hooks);
    routers.swap(r.routers);
  }
  // No new router can be set up from here on; then the event hooks go, and the routers taken out
  // above are closed last.
  SetSessionSetupHook({});
  for (int id : hooks) RemoveEventHook(id);
  for (auto& [id, router] : routers) router->Close();
}

}  // namespace browser::cef::engine
