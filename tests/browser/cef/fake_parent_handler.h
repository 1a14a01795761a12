/*
 * Stands in for the window that owns popups, so that tests can see what a popup client reports to
 * its parent. Creation, closing, redirects and loads are recorded as ids or text, and most other
 * answers are null or false. BeforePopup is the deciding step: it notes the address, then either
 * refuses it by prefix or creates a real PopupClientHandler with this object as parent. Loads may
 * arrive on another thread, so a mutex guards their records.
 */
#pragma once
// A skin window's client handler for popup tests: it records what its
// popups ask of it, makes real popup clients for the popups it allows and
// refuses addresses of one prefix, as the external-address rule does.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "browser/cef/clienthandler.h"
#include "browser/cef/popupclienthandler.h"
#include "tests/browser/cef/cef_fakes.h"

namespace fake_parent {

using browser::cef::ClientHandler;
using browser::cef::PopupClientHandler;
using cef_fakes::Ref;

// A null browser is recorded as -1 instead of being dereferenced.
inline int IdOf(cef_browser_t* browser) { return browser ? browser->get_identifier(browser) : -1; }

class FakeParent final : public ClientHandler {
 public:
  explicit FakeParent(void* skin_window) : skin_window_(skin_window) {}

  void AddRef() override { ++refs; }
  // Reports the last release but deletes nothing, so the object's lifetime stays with the test
  // that made it.
  bool Release() override { return --refs == 0; }
  cef_client_t* GetClient() override { return nullptr; }
  cef_browser_host_t* GetBrowserHost() override { return nullptr; }
  cef_browser_t* GetBrowser() override { return nullptr; }
  void SetBrowser(cef_browser_t*) override {}
  void* GetSkinWindowHandle() override { return skin_window_; }
  bool ExecuteScript(const char*, const char*) override { return false; }

  void PopupCreated(cef_browser_t* browser) override {
    created.push_back(IdOf(browser));
    last_created = Ref<cef_browser_t>(cef_fakes::Give(browser));
  }
  void PopupClosed(cef_browser_t* browser) override { closed.push_back(IdOf(browser)); }
  void ResourceRedirect(cef_browser_t*, cef_frame_t*, cef_request_t*, cef_string_t* newUrl) override {
    redirects.push_back(browser::cef::engine::ToUtf8(newUrl));
  }
  cef_return_value_t BeforeResourceLoad(PopupClientHandler* popup, cef_browser_t* browser, cef_frame_t*,
                                        cef_request_t*, cef_callback_t*) override {
    // Tests that read loads or last_load_popup have to take the same lock.
    std::lock_guard<std::mutex> lock(mutex);
    loads.push_back(IdOf(browser));
    last_load_popup = popup;
    return RV_CONTINUE;
  }
  PopupClientHandler* BeforePopup(cef_browser_t*, cef_frame_t*, const cef_string_t* targetUrl,
                                  cef_window_open_disposition_t, const cef_popup_features_t* features,
                                  cef_window_info_t*) override {
    const std::string url = browser::cef::engine::ToUtf8(targetUrl);
    popups_asked.push_back(url);
    // Matches at the start only, so an address that merely contains the prefix further on is
    // allowed. An empty prefix would refuse every popup.
    if (url.rfind(refused_prefix, 0) == 0) return nullptr;
    return PopupClientHandler::Create(this, features);
  }
  bool GetScreenInfo(cef_browser_t*, cef_screen_info_t* info) override {
    // Writes just the scale and leaves the other fields as the caller set them.
    info->device_scale_factor = static_cast<float>(scaleFactor_);
    return true;
  }

  std::atomic<int> refs{1};
  // Guards loads and last_load_popup (the engine's IO thread writes them).
  std::mutex mutex;
  Ref<cef_browser_t> last_created;
  std::string refused_prefix = "https://external.example/";
  std::vector<int> created, closed, loads;
  std::vector<std::string> redirects, popups_asked;
  PopupClientHandler* last_load_popup = nullptr;

 private:
  void* skin_window_;
};

}  // namespace fake_parent
