#include "browser/cef/engine/profile.h"

#include <glib.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/dictionary.h"
#include "core/fileops.h"
#include "core/json.h"
#include "core/log.h"

namespace browser::cef::engine {
namespace {

// Chromium's cookie controls: 0 blocks nothing for third parties.
constexpr const char* kCookieControls = "cookie_controls_mode";
constexpr int64_t kAllowThirdParties = 0;

struct OwnedDictionary {
  void* root = Dictionary_Create();
  ~OwnedDictionary() { Dictionary_Release(&root); }
};

bool SaveJSON(void* document, const char* temporary) { return core::JSON(document).SaveFile(temporary); }

}  // namespace

bool AllowCrossSiteFrames(const std::string& profile_folder, const std::string& profile_name) {
  const std::string name = profile_name.empty() ? "Default" : profile_name;
  if (profile_folder.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    core::LogError("Chromium engine: no profile folder for the frame settings (%s/%s)", profile_folder.c_str(),
                   name.c_str());
    return false;
  }
  const std::string folder = profile_folder + "/" + name;
  const std::string path = folder + "/Preferences";

  OwnedDictionary document;
  Dictionary_SetCaseSensitive(document.root, true);
  core::JSON json(document.root);
  if (g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
    if (!json.LoadFile(path.c_str())) {
      core::LogError("Chromium engine: the profile's settings could not be read (%s); frames keep the engine's "
                     "defaults", path.c_str());
      return false;
    }
  } else if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
    core::LogError("Chromium engine: unable to make the profile folder %s (%s)", folder.c_str(), std::strerror(errno));
    return false;
  } else {
    json.Load(std::string_view("{}"));
  }

  void* first = nullptr;
  void* item = nullptr;
  void* profile = nullptr;
  int kind = core::dictionary_kind::kDictionary;
  int32_t current = -1;
  const bool object = Dictionary_ItemGetFirst(document.root, &first) && first &&
                      Dictionary_ItemGetType(document.root, first) == core::dictionary_kind::kDictionary;
  void* top = object ? Dictionary_SkipRootContainer(document.root) : nullptr;
  if (top && Dictionary_GetTypeByKey(top, "profile", &kind) && kind != core::dictionary_kind::kDictionary) top = nullptr;
  if (!top || !Dictionary_EnsureDictionary(top, "profile", &item, &profile) || !profile) {
    core::LogError("Chromium engine: the profile's settings are not in the expected form (%s); frames keep the "
                   "engine's defaults", path.c_str());
    return false;
  }
  if (Dictionary_GetInt32ByKey(profile, kCookieControls, &current) && current == kAllowThirdParties) return true;
  if (!Dictionary_SetIntByKey(profile, kCookieControls, kAllowThirdParties) || !Path_SaveBeside(path.c_str(), SaveJSON, document.root)) {
    core::LogError("Chromium engine: unable to write the profile's settings (%s)", path.c_str());
    return false;
  }
  return true;
}

}  // namespace browser::cef::engine
