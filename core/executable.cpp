#include "core/executable.h"

#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/appbundle.h"
#include "core/certstore.h"
#include "core/class.h"
#include "core/datastore.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/elf.h"
#include "core/encoding.h"
#include "core/expand.h"
#include "core/fileops.h"
#include "core/macho.h"
#include "core/modulepath.h"
#include "core/path.h"
#include "core/pe.h"
#include "core/pkg.h"
#include "core/str.h"

namespace {

using InfoMap = std::map<std::string, std::string, core::StringCaseLess>;

// Every key of the format's information whose value reads as text.
InfoMap BuildInfo(const std::string& path) {
  InfoMap info;
  if (path.empty()) return info;
  void* dictionary = Dictionary_Create();
  const char* p = path.c_str();
  if (AppBundle_IsValid(p)) {
    AppBundle_GetInfoDictionary(p, dictionary);
  } else if (Path_DirectoryExists(p) || MachOFile_IsValid(p)) {
    // Other folders have none; a Mach-O file's lives in its bundle.
  } else if (PEFile_IsValid(p)) {
    PEFile_GetInfoDictionary(p, dictionary);
  } else if (ELFFile_IsValid(p)) {
    ELFFile_GetInfoDictionary(p, dictionary);
  }
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(dictionary, &item); more;
       more = Dictionary_ItemGetNext(dictionary, item, &item)) {
    const char* key = nullptr;
    const char* text = nullptr;
    int length = 0;
    if (Dictionary_ItemGetKeyPtr(dictionary, item, &key) &&
        Dictionary_ItemGetBufferPtr(dictionary, item, &text, &length) && text && length >= 0)
      info.insert_or_assign(key, std::string(text, static_cast<size_t>(length)));
  }
  Dictionary_Release(&dictionary);
  return info;
}

// The information of the module application path, built on first use.
// The lock only makes that first use safe from any thread.
struct Module {
  std::mutex lock;
  bool ready = false;
  std::string path;
  InfoMap info;

  void Prepare() {
    if (ready) return;
    path = ModulePath_Get();
    info = BuildInfo(path);
    ready = true;
  }
};

Module& TheModule() {
  static Module* module = new Module();
  return *module;
}

std::optional<std::string> Find(const InfoMap& info, std::string_view key) {
  const auto it = info.find(key);
  if (it == info.end()) return std::nullopt;
  return it->second;
}

// The key for a path: the cache for the module, else a map built now.
std::optional<std::string> InfoValue(const char* path, std::string_view key) {
  core::CheckPointer(path);
  std::string resolved;
  if (*path) resolved = Path_FixSlash(Path_Resolve(std::string_view(path)), false);
  {
    Module& module = TheModule();
    std::lock_guard guard(module.lock);
    module.Prepare();
    if (resolved.empty() || resolved == module.path) return Find(module.info, key);
  }
  return Find(BuildInfo(resolved), key);
}

std::string Base64Of(const std::vector<uint8_t>& bytes) { return core::Base64::Encode(bytes); }

void WriteData(std::ostream& out, const std::vector<uint8_t>& bytes) {
  // Bytes from a file are data, never macro text.
  String_ExpandMarkData(out);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

bool Executable_IsValid(const char* path) {
  core::CheckPointer(path);
  return Path_Exists(path) &&
         (PEFile_IsValid(path) || MachOFile_IsValid(path) || PKGFile_IsValid(path) || ELFFile_IsValid(path));
}

bool Executable_HasCertificate(const char* path) {
  core::CheckPointer(path);
  return PEFile_HasCertificate(path) || MachOFile_HasCertificate(path);
}

bool Executable_Authenticate(CertStoreInterface* store, const char* path) {
  core::CheckClassId(store, kCertStoreInterfaceTag);
  core::CheckPointer(path);
  if (!Path_Exists(path)) return false;
  if (PEFile_IsValid(path)) return PEFile_Verify(store, path);
  if (MachOFile_IsValid(path)) return MachOFile_Verify(store, path);
  if (PKGFile_IsValid(path)) return PKGFile_Verify(store, path);
  return false;
}

std::string Executable_GetCurrentModuleAppPath() { return ModulePath_Get(); }

void Executable_SetCurrentModuleAppPath(const char* path) {
  core::CheckPointer(path);
  Module& module = TheModule();
  std::lock_guard guard(module.lock);
  if (module.ready && module.path == path) return;
  ModulePath_Set(path);
  module.path = path;
  module.info = BuildInfo(module.path);
  module.ready = true;
}

std::optional<std::string> Executable_GetInfoValue(const char* key) {
  core::CheckPointer(key);
  return InfoValue("", key);
}

std::optional<std::string> Executable_GetFileVersion(const char* path) { return InfoValue(path, "fileVersion"); }
std::optional<std::string> Executable_GetProductVersion(const char* path) {
  return InfoValue(path, "productVersion");
}
std::optional<std::string> Executable_GetProductName(const char* path) { return InfoValue(path, "productName"); }
std::optional<std::string> Executable_GetCompanyName(const char* path) { return InfoValue(path, "companyName"); }
std::optional<std::string> Executable_GetCommandLine(const char* path) { return InfoValue(path, "commandLine"); }

std::string Executable_GetDataStore() { return Base64Of(core::DataStore::Get(nullptr)); }

std::string Executable_GetFileDataStore(const char* path) {
  core::CheckPointer(path);
  return Base64Of(core::DataStore::Get(path));
}

bool Executable_ExpandKey(const char* key, const char* args, std::ostream& out) {
  if (!key) return false;
  const core::StringCaseEqualTo equal;
  const std::string_view k = key;
  const char* path = args ? args : "";
  const char* infoKey = nullptr;
  for (const char* name : {"productVersion", "fileVersion", "companyName", "productName"})
    if (equal(k, name)) infoKey = name;
  if (!infoKey && k.size() >= 9 && equal(k.substr(0, 9), "copyright")) infoKey = "legalCopyright";
  if (infoKey) {
    const std::optional<std::string> value = InfoValue(path, infoKey);
    if (!value) return false;
    // Text read from a file the macro names is data.
    if (*path) String_ExpandMarkData(out);
    out << *value;
    return true;
  }
  if (equal(k, "fileDataStore")) {
    if (*path) WriteData(out, core::DataStore::Get(path));
    return true;
  }
  if (equal(k, "dataStore")) {
    WriteData(out, core::DataStore::Get(*path ? path : nullptr));
    return true;
  }
  return false;
}
