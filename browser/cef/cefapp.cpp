/*
 * Builds the counted object that the Chromium engine calls back into, with browser-process and
 * page-side handlers in the same class. On the browser side, inputs gathered from the process, the
 * configuration and the system become switches in ShapeEngineCommandLine, and child launches get
 * further switches from the host's own policy. On the page side, the extension is registered when
 * WebKit starts, and later messages run a script callback or measure the page, with the answer
 * sent as a message to the browser process. g_mutex guards the object's pointer and additions to
 * its host list, so code holding it must not call AddCrossOriginWhitelist.
 */
#include "browser/cef/cefapp.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "browser/cef/cefscriptinvoker.h"
#include "browser/cef/childswitches.h"
#include "browser/cef/handler/apphandlers.h"
#include "browser/cef/interopwire.h"
#include "browser/cef/scopedcefstring.h"
#include "browser/cef/switchpolicy.h"
#include "core/authenticateflag.h"
#include "core/cmdline.h"
#include "core/dictionary.h"
#include "core/log.h"
#include "core/platform_thread.h"
#include "core/str.h"
#include "core/url.h"
#include "core/webget.h"
#include "core/webproxy.h"
#include "workflow/workflowapp.h"

namespace browser::cef {
namespace {

template <typename T>
using Ref = ScopedRefPtr<T>;

// The page's NativeInterop object: each function calls the native function
// of its name; createInstance adds the window's instance id.
constexpr char kExtensionName[] = "qvx/scriptInvoker";
// The native function lines are V8 extension syntax: each binds a name to the handler given at
// registration. The arrow function keeps those bare names local, so the page reaches them as
// members of NativeInterop. A page calls createInstance with two arguments and the native side
// receives three, window.instanceId first. An existing NativeInterop object is extended, not
// replaced.
constexpr char kExtensionScript[] =
    "var NativeInterop;if(!NativeInterop)NativeInterop={};(()=>{"
    "native function createInstance();NativeInterop.createInstance=function(typeName,instanceId){"
    "return createInstance(window.instanceId,typeName,instanceId);};"
    "native function hasInstance();NativeInterop.hasInstance=function(instanceId){return hasInstance(instanceId);};"
    "native function releaseInstance();NativeInterop.releaseInstance=function(instanceId){"
    "return releaseInstance(instanceId);};"
    "native function invoke();NativeInterop.invoke=function(instanceId,methodBinding){"
    "return invoke(instanceId,methodBinding);};})();";
constexpr char kContentSizeScript[] =
    "[document.documentElement.scrollWidth,document.documentElement.scrollHeight]";

bool SameNoCase(std::string_view a, std::string_view b) {
  return core::CaseStringView(a.data(), a.size()) == core::CaseStringView(b.data(), b.size());
}

// With security on no switch may open the engine's debugging protocol.
bool IsRemoteDebuggingSwitch(std::string_view name) {
  // The prefix has 16 characters, so remote-debugging-port and Remote-Debugging-Pipe both match on
  // their first 16, whatever follows. A shorter name fails the length test. remote-allow-origins
  // does not share the prefix and is compared whole.
  constexpr std::string_view kPrefix = "remote-debugging";
  return (name.size() >= kPrefix.size() && SameNoCase(name.substr(0, kPrefix.size()), kPrefix)) ||
         SameNoCase(name, "remote-allow-origins");
}

// The few operations of the engine's command line used here.
class Line {
 public:
  // Borrows the engine's line: no reference is taken or dropped, so a Line must not outlive the
  // call that was given the pointer.
  explicit Line(cef_command_line_t* line) : line_(line) {}
  bool Has(std::string_view name) const {
    cef_string_t n = ToCefString(name);
    const bool has = line_->has_switch(line_, &n) != 0;
    cef_string_clear(&n);
    return has;
  }
  void Append(std::string_view name, std::string_view value = {}) {
    cef_string_t n = ToCefString(name);
    // An empty value appends the bare switch, so switches taken from Switches() without a value
    // are appended again without one.
    if (value.empty()) {
      line_->append_switch(line_, &n);
    } else {
      cef_string_t v = ToCefString(value);
      line_->append_switch_with_value(line_, &n, &v);
      cef_string_clear(&v);
    }
    cef_string_clear(&n);
  }
  void AppendIfMissing(std::string_view name, std::string_view value = {}) {
    if (!Has(name)) Append(name, value);
  }
  void AppendArgument(std::string_view argument) {
    cef_string_t a = ToCefString(argument);
    line_->append_argument(line_, &a);
    cef_string_clear(&a);
  }
  std::vector<std::pair<std::string, std::string>> Switches() const {
    std::vector<std::pair<std::string, std::string>> out;
    cef_string_map_t map = cef_string_map_alloc();
    if (!map) return out;
    line_->get_switches(line_, map);
    // The map hands out copies of key and value, so both are cleared on every turn, apart from the
    // map itself.
    for (size_t i = 0; i < cef_string_map_size(map); ++i) {
      cef_string_t key{}, value{};
      cef_string_map_key(map, i, &key);
      cef_string_map_value(map, i, &value);
      out.emplace_back(ToUtf8(&key), ToUtf8(&value));
      cef_string_clear(&key);
      cef_string_clear(&value);
    }
    cef_string_map_free(map);
    return out;
  }
  void Reset() { line_->reset(line_); }
  // Adds feature to the one --disable-features list (Chromium reads only
  // the last such switch, so a second one would undo the first).
  void DisableFeature(std::string_view feature) {
    const std::string name = "disable-features";
    if (!Has(name)) {
      Append(name, feature);
      return;
    }
    // The switches are copied out before Reset empties the line, then appended again one by one
    // with just this list changed. With feature C, a value of A,B becomes A,B,C; with feature B it
    // stays A,B; an empty value becomes the feature alone.
    const auto switches = Switches();
    Reset();
    for (const auto& [key, value] : switches) {
      if (key != name) {
        Append(key, value);
        continue;
      }
      bool listed = false;
      for (int i = 0;; ++i) {
        const auto member = String_ListGetMember(value, ',', true, i);
        if (!member) break;
        if (*member == feature) listed = true;
      }
      if (value.empty()) Append(key, feature);
      else Append(key, listed ? value : value + "," + std::string(feature));
    }
  }

 private:
  cef_command_line_t* line_;
};

// A proxy the system's configuration gives URLs of the scheme: the first
// answer that is not a direct connection.
std::string SystemProxyFor(const char* probe) {
  auto resolution = core::ProxyResolver::Resolve(probe);
  if (!resolution) return {};
  for (int waited = 0; !resolution->Done() && waited < 2000; waited += 5) Platform_SleepMS(5);
  if (!resolution->Done()) return {};
  const std::string list = resolution->List();
  for (int i = 0;; ++i) {
    const auto member = String_ListGetMember(list, ',', true, i);
    if (!member) break;
    if (!member->empty() && !member->starts_with("direct://")) return std::string(*member);
  }
  return {};
}

SystemProxies CurrentSystemProxies() {
  SystemProxies system;
  // The probes differ in scheme alone, and .invalid is a reserved domain that names no real host.
  // Each probe can use up its own two seconds, so together they may block for about four.
  system.http = SystemProxyFor("http://proxy-probe.invalid/");
  system.https = SystemProxyFor("https://proxy-probe.invalid/");
  const char* bypass = std::getenv("no_proxy");
  // The lower-case variable wins; the upper-case one is read when the first is unset or empty.
  if (!bypass || !*bypass) bypass = std::getenv("NO_PROXY");
  system.bypass = bypass ? bypass : "";
  return system;
}

// A recorder of what the switch policy appends for one child.
class Recorder : public host::EngineChildCommandLine {
 public:
  void AppendArgument(const std::string& argument) override { arguments.push_back(argument); }
  void AppendSwitch(const std::string& name) override { switches.emplace_back(name, ""); }
  void AppendSwitchWithValue(const std::string& name, const std::string& value) override {
    switches.emplace_back(name, value);
  }
  // The recorder has no view of the engine's line, so the answer is empty whatever that line
  // holds.
  std::string GetSwitchValue(const std::string&) override { return {}; }
  std::vector<std::string> arguments;
  std::vector<std::pair<std::string, std::string>> switches;
};

class CEFAppImpl;
// Guards g_instance and the additions to its host list. It is not recursive: a function that holds
// it must not call another that locks it.
std::mutex g_mutex;
CEFAppImpl* g_instance = nullptr;  // no reference of its own

class CEFAppImpl final : public handler::AppHandler,
                         public handler::BrowserProcessHandler,
                         public handler::RenderProcessHandler {
 public:
  CEFAppImpl() : hosts_(Dictionary_Create()) { Dictionary_SetAllowDuplicates(hosts_, false); }
  ~CEFAppImpl() override {
    {
      std::lock_guard lock(g_mutex);
      // Clearing the pointer lets a later Get make a new object; the test leaves alone a pointer
      // that names another object.
      if (g_instance == this) g_instance = nullptr;
    }
    Dictionary_Release(&hosts_);
  }

  void AddRef() override { count_.fetch_add(1, std::memory_order_relaxed); }
  bool Release() override {
    // fetch_sub returns the old count, so 1 means this was the last reference. The acquire-release
    // order makes writes done under the other references visible to the thread that deletes.
    if (count_.fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
    delete this;
    return true;
  }
  bool HasOneRef() override { return count_.load(std::memory_order_acquire) == 1; }
  bool HasAtLeastOneRef() override { return count_.load(std::memory_order_acquire) >= 1; }

  bool AddHost(std::string_view host) {
    // Looked up before the add, because afterwards the result could no longer tell a new host from
    // a known one. The caller holds g_mutex.
    const bool known = Dictionary_ContainsString(hosts_, std::string(host).c_str());
    Dictionary_AddString(hosts_, nullptr, host, nullptr);
    return !known;
  }

  void OnBeforeCommandLineProcessing(const cef_string_t* processType, Ref<cef_command_line_t> line) override {
    // The inputs are read afresh on every call, which includes the proxy lookup and its wait when
    // this process has no type switch.
    if (line) ShapeEngineCommandLine(processType, line.get(), CurrentCommandLineInputs());
  }
  cef_browser_process_handler_t* GetBrowserProcessHandler() override { return BrowserProcessHandler::cef(); }
  cef_render_process_handler_t* GetRenderProcessHandler() override { return RenderProcessHandler::cef(); }

  void OnContextInitialized() override {}
  void OnBeforeChildProcessLaunch(Ref<cef_command_line_t> line) override {
    if (line) AppendChildSwitches(line.get(), CommandLine_Get());
  }

  // The page side runs in this process under the engine, so the program's
  // file and socket engines are already there: none are started for it.
  void OnWebKitInitialized() override {
    // The engine resolves the script's native functions through the handler, so script and handler
    // are registered together, before any page script runs. A failure is logged and startup goes
    // on, but pages then lack NativeInterop.
    cef_string_t name = ToCefString(kExtensionName);
    cef_string_t script = ToCefString(kExtensionScript);
    cef_v8handler_t* handler = CEFScriptInvoker::GetV8Handler();
    if (!cef_register_extension(&name, &script, handler)) core::LogError("Failed to register cef script invoker");
    cef_string_clear(&name);
    cef_string_clear(&script);
    Platform_SleepMS(100);
  }

  void OnBrowserCreated(Ref<cef_browser_t> browser, Ref<cef_dictionary_value_t>) override {
    // Asks the page just while the program has no user agent on record. Without a frame or a
    // context, this browser sends no report.
    if (!browser || !WebGet_GetUserAgent().empty()) return;
    Ref<cef_frame_t> frame(browser->get_main_frame(browser.get()));
    if (!frame) return;
    Ref<cef_v8context_t> context(frame->get_v8context(frame.get()));
    if (!context) return;
    context->enter(context.get());
    Ref<cef_v8value_t> value = Eval(context, "navigator.userAgent");
    context->exit(context.get());
    if (value && value->is_string(value.get()))
      Send(frame, UserAgentMessage(ScopedCefString(value->get_string_value(value.get())).ToUtf8()));
  }

  bool OnProcessMessageReceived(Ref<cef_browser_t>, Ref<cef_frame_t> frame, cef_process_id_t,
                                Ref<cef_process_message_t> message) override {
    if (!frame || !message) return false;
    // False tells the engine that the message was not handled here. The two readers are tried in
    // turn, and the first that recognises the message decides the result.
    const auto form = FromEngineMessage(message.get());
    if (!form) return false;
    if (const auto task = ReadScriptTaskRun(*form)) return RunScriptTask(frame, *task);
    if (IsContentSizeRequest(*form)) return MeasureContent(frame);
    return false;
  }

 private:
  static Ref<cef_v8value_t> Eval(const Ref<cef_v8context_t>& context, std::string_view code) {
    cef_string_t text = ToCefString(code);
    cef_v8value_t* value = nullptr;
    cef_v8exception_t* exception = nullptr;
    const int ok = context->eval(context.get(), &text, nullptr, 1, &value, &exception);
    cef_string_clear(&text);
    // Both out values arrive with a reference, so they are adopted before ok is looked at;
    // otherwise a script that throws would leak its exception. Callers see a failure as a null
    // result.
    Ref<cef_v8exception_t> dropped(exception);
    Ref<cef_v8value_t> result(value);
    if (!ok) result.reset();
    return result;
  }

  static void Send(const Ref<cef_frame_t>& frame, const ProcessMessageForm& form) {
    // A form that cannot be converted is dropped silently. The engine takes over the message's
    // reference, so nothing is released here.
    if (cef_process_message_t* message = ToEngineMessage(form))
      frame->send_process_message(frame.get(), PID_BROWSER, message);
  }

  // Calls the page's DispatchInteropCallback(name, payload); a string it
  // answers goes back as the payload of the same message.
  static bool RunScriptTask(const Ref<cef_frame_t>& frame, const ScriptTask& task) {
    // The result tells whether the page answered with a string, not whether the function ran: a
    // callback that returns nothing or throws gives false and no reply. Once the context is
    // entered there is no early return, so enter and exit stay paired.
    Ref<cef_v8context_t> context(frame->get_v8context(frame.get()));
    if (!context) return false;
    context->enter(context.get());
    bool handled = false;
    Ref<cef_v8value_t> global(context->get_global(context.get()));
    cef_string_t key = ToCefString("DispatchInteropCallback");
    Ref<cef_v8value_t> function(global ? global->get_value_bykey(global.get(), &key) : nullptr);
    cef_string_clear(&key);
    if (function && function->is_function(function.get())) {
      cef_string_t name = ToCefString(task.name);
      cef_string_t payload = ToCefString(task.payload);
      Ref<cef_v8value_t> args[] = {Ref<cef_v8value_t>(cef_v8value_create_string(&name)),
                                   Ref<cef_v8value_t>(cef_v8value_create_string(&payload))};
      cef_string_clear(&name);
      cef_string_clear(&payload);
      // The engine takes a reference with each value handed in.
      cef_v8value_t* raw[] = {args[0].share(), args[1].share()};
      // The global object is shared as well, since the engine also takes a reference for the
      // object a function is called on. args keeps its own references, which end with this block.
      Ref<cef_v8value_t> result(function->execute_function(function.get(), global.share(), 2, raw));
      if (result && result->is_string(result.get())) {
        handled = true;
        Send(frame, ScriptTaskRunMessage({task.name, ScopedCefString(result->get_string_value(result.get())).ToUtf8()}));
      }
    }
    context->exit(context.get());
    return handled;
  }

  static bool MeasureContent(const Ref<cef_frame_t>& frame) {
    Ref<cef_v8context_t> context(frame->get_v8context(frame.get()));
    if (!context) return false;
    context->enter(context.get());
    Ref<cef_v8value_t> value = Eval(context, kContentSizeScript);
    std::optional<ContentSize> size;
    // Accepts exactly two integers: [1280,720] becomes a ContentSize of 1280 by 720. Anything
    // else, such as a script that throws because the document has no root element, leaves size
    // unset; the request then gets no reply and false is returned.
    if (value && value->is_array(value.get()) && value->get_array_length(value.get()) == 2) {
      Ref<cef_v8value_t> w(value->get_value_byindex(value.get(), 0));
      Ref<cef_v8value_t> h(value->get_value_byindex(value.get(), 1));
      if (w && h && w->is_int(w.get()) && h->is_int(h.get()))
        size = ContentSize{w->get_int_value(w.get()), h->get_int_value(h.get())};
    }
    context->exit(context.get());
    if (!size) return false;
    Send(frame, ContentSizeMessage(*size));
    return true;
  }

  std::atomic<int32_t> count_{1};
  void* hosts_;
};

}  // namespace

CommandLineInputs CurrentCommandLineInputs() {
  CommandLineInputs in;
  in.securityOn = Authenticate_Enabled();
  void* config = WorkflowApp_GetConfigHandle();
  bool offscreen = false;
  if (config) Dictionary_GetBooleanByPath(config, "cef.offscreenRender", &offscreen);
  in.windowless = CommandLine_IsFieldSet(nullptr, "cef-windowless") || offscreen;
  if (config) {
    const auto& cache = Dictionary_GetStringByPath(config, "cef.cachePath");
    in.cachePathSet = cache && !cache->empty();
  }
  in.ownTypeSet = CommandLine_IsFieldSet(nullptr, "type");
  // The optional separates absent from empty: --proxy without a value is stored as an empty
  // string, while a missing switch leaves it unset.
  if (CommandLine_IsFieldSet(nullptr, "proxy")) in.proxy = CommandLine_GetFieldByName(nullptr, "proxy").value_or("");
  // The lookup may block for seconds, so it is skipped for a process with its own type, for which
  // ShapeEngineCommandLine adds no proxy switches.
  if (!in.ownTypeSet) in.system = CurrentSystemProxies();
  return in;
}

void ShapeEngineCommandLine(const cef_string_t* processType, cef_command_line_t* engineLine,
                            const CommandLineInputs& in) {
  if (!engineLine) return;
  Line line(engineLine);
  if (in.securityOn) {
    // Line offers no way to take out a single switch, so the switches are copied, the line is
    // emptied, and all but the debugging ones are appended again.
    const auto switches = line.Switches();
    line.Reset();
    for (const auto& [name, value] : switches)
      if (!IsRemoteDebuggingSwitch(name)) line.Append(name, value);
  }
  const bool browserProcess = !processType || processType->length == 0;
  if (browserProcess) {
    // Chromium's own keychain stand-in is macOS only; this is its Linux form.
    line.AppendIfMissing("password-store", "basic");
    if (in.windowless) {
      line.AppendIfMissing("disable-gpu");
      line.AppendIfMissing("disable-gpu-compositing");
    }
    if (!in.cachePathSet) line.Append("disable-gpu-shader-disk-cache");
    // A skin's pages come from an origin of their own and talk to services
    // on this machine (the game's content server, a development server):
    // Chromium's local-network checks would block every such request.
    line.DisableFeature("LocalNetworkAccessChecks");
  }
  // A bypass list already on the line counts as a proxy choice made elsewhere, and then neither
  // switch is added. Otherwise the two go in together, and just when there is a rule, since a
  // bypass list means nothing without a proxy.
  if (!in.ownTypeSet && !line.Has("proxy-bypass-list")) {
    const std::string rules = ProxyRules(in.proxy, in.system);
    if (!rules.empty()) {
      line.Append("proxy-server", rules);
      line.Append("proxy-bypass-list", ProxyBypassList(in.system));
    }
  }
}

std::string ProxyRules(const std::optional<std::string>& proxy, const SystemProxies& system) {
  std::string rules;
  if (proxy) {
    std::string value = *proxy;
    for (char& c : value)
      if (c == ',') c = ';';
    for (int i = 0;; ++i) {
      const auto member = String_ListGetMember(value, ';', true, i);
      if (!member) break;
      const std::string text(*member);
      // The port stays with the host: a proxy without it is another proxy.
      const std::string host(URL_ParseHost(text.c_str(), false));
      if (host.empty()) {
        // One member without a host voids the whole --proxy value, including rules already built
        // from it. The system proxies are still added below.
        rules.clear();
        break;
      }
      const size_t scheme = text.find("://");
      if (!rules.empty()) rules += ';';
      rules += scheme == std::string::npos ? host : text.substr(0, scheme) + "=" + host;
    }
  }
  const auto add = [&](const char* scheme, const std::string& server) {
    if (server.empty()) return;
    if (!rules.empty()) rules += ';';
    rules += std::string(scheme) + "=" + server;
  };
  add("http", system.http);
  add("https", system.https);
  return rules;
}

std::string ProxyBypassList(const SystemProxies& system) {
  std::string list = system.bypass;
  for (char& c : list)
    if (c == ',') c = ';';
  if (!list.empty() && list.back() != ';') list += ';';
  return list + "localhost;127.0.0.1";
}

void AppendChildSwitches(cef_command_line_t* engineLine, const std::string& own) {
  if (!engineLine) return;
  // The policy's own selection; its numbered id is replaced by the stem
  // that every child completes with its launch number.
  Recorder recorder;
  host::EngineChildLauncher(own).Build(recorder);
  const std::string parent = CommandLine_GetFieldByName(own.c_str(), "debugfileid").value_or("");
  Line line(engineLine);
  // A parent id of 7 gives the prefix followed by 7.cef; without a parent id the prefix is
  // followed by cef alone.
  line.AppendArgument(std::string(childswitches::kLogIdPrefix) + parent + (parent.empty() ? "" : ".") + "cef");
  // The stem stands for the parent's own id, which would name no child.
  for (const auto& [name, value] : recorder.switches)
    if (name != "debugfileid") line.Append(name, value);
}

cef_app_t* CEFApp::Get() {
  std::unique_lock lock(g_mutex);
  // Every call hands its caller one reference: an existing object is counted up under the lock,
  // and a new one starts with a count of one.
  if (g_instance) {
    g_instance->AddRef();
    return g_instance->AppHandler::cef();
  }
  auto* app = new CEFAppImpl;
  g_instance = app;
  // Unlocked before the configuration is read, because AddCrossOriginWhitelist locks g_mutex for
  // each host and would deadlock. g_instance must be set by then, since hosts are recorded in the
  // object it names.
  lock.unlock();
  LoadConfigFromDictionary(WorkflowApp_GetConfigHandle());
  return app->AppHandler::cef();
}

bool CEFApp::LoadConfigFromDictionary(void* configuration) {
  if (!configuration) return false;
  void* list = nullptr;
  // A configuration without the list is a success with nothing to add; false is kept for a null
  // configuration.
  if (!Dictionary_GetListByPath(configuration, "cef.crossOriginWhitelist", &list) || !list) return true;
  Dictionary_EnumerateString(list, [](const std::string& url) {
    CEFApp::AddCrossOriginWhitelist(url.c_str());
    return true;
  });
  return true;
}

bool CEFApp::AddCrossOriginWhitelist(const char* url) {
  if (!url) return false;
  // The result says that url was not null, not that a host was added: without an application
  // object nothing is recorded, and a host already listed is not logged again.
  const std::string host(URL_ParseHost(url, true));
  std::lock_guard lock(g_mutex);
  if (g_instance && g_instance->AddHost(host)) core::LogDebug("Added host to cross origin whitelist (%s)", host.c_str());
  return true;
}

cef_window_info_t* CEFApp::InitWindowInfo(cef_window_handle_t parent, int width, int height, ChildType kind,
                                          const char* windowName) {
  // Chromium cannot be embedded in a native view here.
  if (kind == ChildType::kView) kind = ChildType::kWindowless;
  // The parent goes into the record for windowless rendering alone; a kWindow record carries just
  // size and name, and its position stays zero.
  auto* info = new cef_window_info_t{};
  info->bounds.width = width;
  info->bounds.height = height;
  if (kind == ChildType::kWindowless) {
    info->windowless_rendering_enabled = 1;
    info->hidden = 1;
    info->parent_view = parent;
  }
  info->window_name = ToCefString(windowName ? windowName : "");
  return info;
}

void CEFApp::FreeWindowInfo(cef_window_info_t* info) {
  if (!info) return;
  // The name is a converted string that the record owns, and deleting the record alone would leak
  // it.
  cef_string_clear(&info->window_name);
  delete info;
}

}  // namespace browser::cef
