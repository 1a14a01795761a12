// Stand-in for the skin application until it exists: no content URL unless a
// test sets one, no development server, the built-in macros only, an empty
// data store unless a test sets one, and the Chromium Embedded Framework off
// (tests may set a development server, the framework switch and the main
// window).

#include <mutex>

#include "core/class.h"
#include "core/dictionary.h"
#include "core/expand.h"
#include "core/url.h"
#include "skin/skinapp.h"

namespace {

struct StandIn {
  std::mutex mutex;
  std::string contentUrl;
  std::vector<uint8_t> dataStore;
  std::string devServer;
  bool cefEnabled = false;
  void* mainWindow = nullptr;
};

StandIn& TheStandIn() {
  static StandIn& standIn = *new StandIn;  // callers may run during exit
  return standIn;
}

// Gives the application an instance id like any tracked object's.
class Application : public core::Trackable {};

}  // namespace

const char* SkinApp_GetContentUrl() {
  StandIn& s = TheStandIn();
  std::lock_guard lock(s.mutex);
  return s.contentUrl.c_str();
}

bool SkinApp_IsContentUrl(const char* url) {
  if (!url) return false;
  const std::string content = SkinApp_GetContentUrl();
  // Without a content URL every host would compare equal to its empty host.
  return !content.empty() && !URL_ParseHost(content.c_str(), false).empty() &&
         URL_CompareHosts(url, content.c_str());
}

std::string SkinApp_GetDevServer() {
  StandIn& s = TheStandIn();
  std::lock_guard lock(s.mutex);
  return s.devServer;
}

std::string SkinApp_ExpandString(std::string_view text) { return String_Expand(text, nullptr, nullptr); }

std::vector<uint8_t> SkinApp_GetDataStore(const char*) {
  StandIn& s = TheStandIn();
  std::lock_guard lock(s.mutex);
  return s.dataStore;
}

const char* SkinApp_GetInstanceId() {
  static const Application& application = *new Application;
  return application.GetInstanceId();
}

bool SkinApp_GetCEFEnabled() {
  StandIn& s = TheStandIn();
  std::lock_guard lock(s.mutex);
  return s.cefEnabled;
}

std::string SkinApp_GetWindowUrl(const char* instanceId, void* config) {
  core::CheckPointer(instanceId);
  const char* url = nullptr;
  if (config) Dictionary_GetStringPtrByKey(config, "url", &url);
  const std::string expanded = SkinApp_ExpandString(url ? url : "");
  return URL_JoinQuery(expanded.c_str(), std::string("window=") + instanceId);
}

bool SkinApp_IsMainWindow(void* window) {
  StandIn& s = TheStandIn();
  std::lock_guard lock(s.mutex);
  return window && window == s.mainWindow;
}

void skin::internal::SkinApp_SetMainWindow(void* window) {
  StandIn& s = TheStandIn();
  std::lock_guard lock(s.mutex);
  s.mainWindow = window;
}

void skin::internal::SkinApp_SetContentUrl(std::string_view url) {
  StandIn& s = TheStandIn();
  std::lock_guard lock(s.mutex);
  s.contentUrl = std::string(url);
}

void skin::internal::SkinApp_SetDataStore(std::vector<uint8_t> bytes) {
  StandIn& s = TheStandIn();
  std::lock_guard lock(s.mutex);
  s.dataStore = std::move(bytes);
}

void skin::internal::SkinApp_SetDevServer(std::string_view url) {
  StandIn& s = TheStandIn();
  std::lock_guard lock(s.mutex);
  s.devServer = std::string(url);
}

void skin::internal::SkinApp_SetCEFEnabled(bool enabled) {
  StandIn& s = TheStandIn();
  std::lock_guard lock(s.mutex);
  s.cefEnabled = enabled;
}
