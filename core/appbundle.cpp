#include "core/appbundle.h"

#include <string>
#include <string_view>

#include "core/class.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/fileops.h"
#include "core/path.h"
#include "core/plist.h"
#include "core/str.h"

namespace {

// The bundle's property list, or empty when the path names no bundle.
std::string InfoPlistPath(const char* path) {
  const std::string bundle = Path_FixSlash(path, false);
  const std::string_view extension = Path_ParseExtension(bundle, false);
  const core::StringCaseEqualTo equal;
  if (equal(extension, "app")) return bundle + "/Contents/Info.plist";
  if (equal(extension, "framework")) return bundle + "/Resources/Info.plist";
  return {};
}

struct Mapping {
  const char* target;
  const char* sources[2];
};

constexpr Mapping kMappings[] = {
    {"FileVersion", {"CFBundleVersion", nullptr}},
    {"ProductVersion", {"CFBundleShortVersionString", "CFBundleVersion"}},
    {"ProductName", {"CFBundleName", "CFBundleExecutable"}},
    {"LegalCopyright", {"NSHumanReadableCopyright", "CFBundleGetInfoString"}},
    {"CompanyName", {"CFBundleCompanyName", nullptr}},
};

}  // namespace

bool AppBundle_IsValid(const char* path) {
  core::CheckPointer(path);
  const std::string plist = InfoPlistPath(path);
  return !plist.empty() && Path_Exists(plist.c_str());
}

bool AppBundle_GetInfoDictionary(const char* path, void* dictionary) {
  core::CheckPointer(path);
  core::CheckHandle(dictionary, kDictionaryClassId);
  if (!AppBundle_IsValid(path)) return false;
  const std::string plist = InfoPlistPath(path);
  void* document = Dictionary_Create();
  const bool loaded = core::Plist(document).Load(plist.c_str());
  if (loaded) {
    void* info = Dictionary_SkipRoot(document);
    for (const Mapping& m : kMappings) {
      for (const char* source : m.sources) {
        const char* text = nullptr;
        int length = 0;
        if (!source || !Dictionary_GetBufferPtrByKey(info, source, &text, &length)) continue;
        Dictionary_SetStringByKey(dictionary, m.target, std::string_view(text, static_cast<size_t>(length)));
        break;
      }
    }
    Dictionary_Merge(dictionary, info, core::merge_flags::kOverwrite);
  }
  Dictionary_Release(&document);
  return loaded;
}
