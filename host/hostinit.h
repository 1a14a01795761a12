#pragma once
// The program's start-up: Host_Init brings up the process for the kind of
// run its command line asks for (a browser-engine sub-process, a crash
// report, the elevated workflow worker, a self-update, or the normal run
// with its windows), chooses the browser, starts the way skin content
// reaches it, and hands a second start's arguments to the running instance.
// It also answers the workflow manager for workflows served by the skin:
// they are put into the "workflow" web cache straight from the package.

#include <cstdint>
#include <optional>
#include <string>

#include "skin/skincontent.h"

struct WebBrowserInterface;

// True when the caller shall run the message pump. A null or empty skin
// path means this executable.
bool Host_Init(const char* skinPath, uint32_t extraDebugFlags);

// Chooses the browser and starts it; false when none starts. Chromium is
// refused when its version is known and below the host's minimum, and
// usable when its program is in the engine folder.
bool WebBrowserInit(bool useChromium, bool nativeFallback, const WebBrowserInterface* nativeTable);
// Starts the skin web server (or, for the Chromium host without external
// paths, only publishes the content URL); false when the server does not
// start.
bool InitContent(bool useChromium, bool hasExternalPaths);

bool ConfigLoadedCallback(void* user, void* config);
bool WebServerListenChangedCallback(void* user, void* server, const unsigned char* address, int port);
// True when the workflow at url was served by the skin and put into the
// "workflow" web cache; only such workflows can be added.
bool WorkflowManagerWillLoadCallback(const char* url, void* user);

namespace host {

// Collects the skin's answer as the header block of a cache entry.
class WorkflowSkinHandler final : public skin::SkinHandler {
 public:
  std::string GetRequestHeader(const char* name) override;
  bool SetResponse(const char* path, int code, int64_t offset, int64_t length) override;
  void SetResponseHeader(const char* name, const std::string& value) override;
  void MoveDataStore(std::vector<uint8_t>&& bytes) override;

  const std::string& Header() const { return header_; }

 private:
  std::string header_;
};

namespace internal {
// The Chromium engine's folder: KL_ENGINE_FOLDER when set, else the
// system's.
inline constexpr char kEngineFolderVariable[] = "KL_ENGINE_FOLDER";
inline constexpr char kDefaultEngineFolder[] = "/usr/lib/chromium";
std::string EngineFolder();
// --devtools: the tools are shown unless the configuration says otherwise.
void ShowDeveloperTools(void* config);
// "BuildEnv" and "StageEnv" from the product information's "Environment"
// (nothing set without one).
void SetEnvironmentMacros(const std::optional<std::string>& environment);
// The schemes the product information registers ("CFBundleURLTypes" /
// "CFBundleURLSchemes").
std::vector<std::string> UrlSchemes();
// Whether the argument is a URL of one of the schemes (without case).
bool IsSchemeUrl(const std::string& argument, const std::vector<std::string>& schemes);
}  // namespace internal

}  // namespace host
