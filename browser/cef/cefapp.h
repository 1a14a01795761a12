#pragma once
// The application object handed to the Chromium engine: it shapes the
// engine's command line (security, GPU, proxies), hands the program's
// switches on to the engine's children, and on the page side installs the
// NativeInterop extension and answers the browser side's messages
// ("CEFScriptTask::Run", "ContentSize") and reports the page's user agent.
// It also fills the engine's window-creation record for the browser host.

#include <optional>
#include <string>

#include "browser/cef/engine/cef.h"

namespace browser::cef {

// The kind of window InitWindowInfo prepares. The engine renders windowless
// only, so a view inside the parent becomes windowless too.
enum class ChildType { kWindow = 0, kWindowless = 1, kView = 2 };

class CEFApp {
 public:
  // A counted reference to the process's application object; the first
  // call makes it and loads its configuration.
  static cef_app_t* Get();
  static bool LoadConfigFromDictionary(void* configuration);
  static bool AddCrossOriginWhitelist(const char* url);
  // A new, zeroed record owned by the caller; free it with FreeWindowInfo.
  static cef_window_info_t* InitWindowInfo(cef_window_handle_t parent, int width, int height, ChildType kind,
                                           const char* windowName);
  static void FreeWindowInfo(cef_window_info_t* info);
};

// What shapes the engine's command line, read from the process, the
// configuration and the system; tests fill it in.
struct SystemProxies {
  std::string http;    // a proxy URL, empty for none
  std::string https;
  std::string bypass;  // "," or ";" separated
};
struct CommandLineInputs {
  bool securityOn = true;
  bool windowless = false;      // --cef-windowless, or "cef.offscreenRender"
  bool cachePathSet = false;    // "cef.cachePath" present and not empty
  bool ownTypeSet = false;      // this process has --type
  std::optional<std::string> proxy;  // this process's --proxy value
  SystemProxies system;
};
CommandLineInputs CurrentCommandLineInputs();

// processType null or empty: the browser process.
void ShapeEngineCommandLine(const cef_string_t* processType, cef_command_line_t* line,
                            const CommandLineInputs& inputs);

// The --proxy-server rules of a --proxy value and the system proxies;
// empty for none.
std::string ProxyRules(const std::optional<std::string>& proxy, const SystemProxies& system);
std::string ProxyBypassList(const SystemProxies& system);

// Appends the switches that travel to every engine child, and the stem of
// their log-file id, to line (own: this process's command line).
void AppendChildSwitches(cef_command_line_t* line, const std::string& own);

}  // namespace browser::cef
