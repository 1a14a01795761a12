/*
 * Brings chosen settings in a browser profile's JSON Preferences file to given values. The two
 * public functions only describe a setting as a path of objects, a key and a value; one shared
 * routine checks the folder, loads or starts the document, walks to each setting and compares it.
 * All changes are made in memory and saved once at the end, so a failure at any setting leaves the
 * file on disk as it was.
 */
#include "browser/cef/engine/profile.h"

#include <glib.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <variant>
#include <vector>

#include "core/dictionary.h"
#include "core/fileops.h"
#include "core/json.h"
#include "core/log.h"

namespace browser::cef::engine {
namespace {

// Chromium's cookie controls: 0 blocks nothing for third parties.
constexpr const char* kCookieControls = "cookie_controls_mode";
constexpr int64_t kAllowThirdParties = 0;

// Ties the dictionary to the scope of one call, so that each early return in EnsureSettings
// releases it. The JSON wrapper and the save callback work on the same bare root pointer.
struct OwnedDictionary {
  void* root = Dictionary_Create();
  ~OwnedDictionary() { Dictionary_Release(&root); }
};

bool SaveJSON(void* document, const char* temporary) { return core::JSON(document).SaveFile(temporary); }

}  // namespace

namespace {

// One setting of a profile's Preferences: a number or a text, in nested
// objects.
struct Setting {
  // Keys from the outermost object inward: {"devtools", "preferences"} leads to the object that
  // holds the key. An empty list would put the key at the top level.
  std::vector<const char*> objects;
  const char* key;
  std::variant<int64_t, const char*> value;
};

// The settings made or merged into profile_name's Preferences (Chromium's
// "Default" when empty) under profile_folder; its other settings are kept
// as they are. False, with the reason and what follows from it logged,
// when it could not be.
bool EnsureSettings(const std::string& profile_folder, const std::string& profile_name,
                    const std::vector<Setting>& settings, const char* otherwise) {
  const std::string name = profile_name.empty() ? "Default" : profile_name;
  // The name must be a single path component, since it is joined to the folder as it stands:
  // "../x" would otherwise lead outside profile_folder, and "." would mean the folder itself.
  if (profile_folder.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    core::LogError("Chromium engine: no profile folder for the profile's settings (%s/%s); %s", profile_folder.c_str(),
                   name.c_str(), otherwise);
    return false;
  }
  const std::string folder = profile_folder + "/" + name;
  const std::string path = folder + "/Preferences";

  OwnedDictionary document;
  // Set before anything is loaded, because JSON keys that differ only in case are different keys.
  Dictionary_SetCaseSensitive(document.root, true);
  core::JSON json(document.root);
  // An existing file that does not parse ends the work instead of being replaced, which would lose
  // its other settings. Only a missing file is started from an empty object.
  if (g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
    if (!json.LoadFile(path.c_str())) {
      core::LogError("Chromium engine: the profile's settings could not be read (%s); %s", path.c_str(), otherwise);
      return false;
    }
  } else if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
    core::LogError("Chromium engine: unable to make the profile folder %s (%s); %s", folder.c_str(),
                   std::strerror(errno), otherwise);
    return false;
  } else {
    json.Load(std::string_view("{}"));
  }

  // Valid JSON may have an array or a number at its root; top then stays null and the first
  // setting reports the wrong form.
  void* first = nullptr;
  const bool object = Dictionary_ItemGetFirst(document.root, &first) && first &&
                      Dictionary_ItemGetType(document.root, first) == core::dictionary_kind::kDictionary;
  void* top = object ? Dictionary_SkipRootContainer(document.root) : nullptr;
  bool changed = false;
  for (const Setting& setting : settings) {
    void* at = top;
    for (const char* key : setting.objects) {
      void* item = nullptr;
      void* child = nullptr;
      int kind = core::dictionary_kind::kDictionary;
      // A missing key passes, as the lookup fails, and the object is created next. A key that
      // holds another kind, say "profile": 5, is not overwritten: at becomes null and stays so for
      // the rest of the path.
      if (at && Dictionary_GetTypeByKey(at, key, &kind) && kind != core::dictionary_kind::kDictionary) at = nullptr;
      at = at && Dictionary_EnsureDictionary(at, key, &item, &child) ? child : nullptr;
    }
    if (!at) {
      core::LogError("Chromium engine: the profile's settings are not in the expected form (%s); %s", path.c_str(),
                     otherwise);
      return false;
    }
    if (const auto* number = std::get_if<int64_t>(&setting.value)) {
      int64_t current = -1;
      // Equal values are skipped, so a later run with the same settings does not write the file at
      // all.
      if (Dictionary_GetInt64ByKey(at, setting.key, &current) && current == *number) continue;
      Dictionary_SetIntByKey(at, setting.key, *number);
    } else {
      const char* text = std::get<const char*>(setting.value);
      const auto& current = Dictionary_GetStringByKey(at, setting.key);
      if (current && *current == text) continue;
      Dictionary_SetStringByKey(at, setting.key, text);
    }
    changed = true;
  }
  if (!changed) return true;
  if (!Path_SaveBeside(path.c_str(), SaveJSON, document.root)) {
    core::LogError("Chromium engine: unable to write the profile's settings (%s); %s", path.c_str(), otherwise);
    return false;
  }
  return true;
}

}  // namespace

bool AllowCrossSiteFrames(const std::string& profile_folder, const std::string& profile_name) {
  return EnsureSettings(profile_folder, profile_name, {{{"profile"}, kCookieControls, kAllowThirdParties}},
                        "frames keep the engine's defaults");
}

// The stored text includes its own quotation marks, ten characters in all for "undocked", so that
// parsing it as JSON gives a string.
bool UndockDeveloperTools(const std::string& profile_folder, const std::string& profile_name) {
  // The front end keeps its settings as JSON texts.
  return EnsureSettings(profile_folder, profile_name, {{{"devtools", "preferences"}, "currentDockState", "\"undocked\""}},
                        "the developer tools keep their own layout");
}

}  // namespace browser::cef::engine
