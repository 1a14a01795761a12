#pragma once
// The executable facade: one set of free functions over the executable and
// package formats the system knows (PE, Mach-O, flat installer packages,
// application bundles, disk images and ELF files). It answers whether a
// path is an executable, whether it carries a code-signing certificate,
// whether its signature is intact and trusted by a certificate store, its
// product information and its embedded data store.
//
// Product information is the version resource of a PE file, the
// ".version.json" section of an ELF file or a bundle's Info.plist, with
// keys compared without case ("fileVersion", "productVersion",
// "productName", "companyName", "commandLine", "legalCopyright",
// "Environment", ...). The running program's own comes from the module
// application path, at first the running executable itself, and is read
// once and cached; the path is set during start-up, on the main thread.
//
// All paths are UTF-8; a null path aborts. Failures are false, an absent
// value or empty text, and nothing logs.

#include <optional>
#include <ostream>
#include <string>

struct CertStoreInterface;

// The path exists and is a PE, Mach-O, installer package or ELF file.
bool Executable_IsValid(const char* path);
// A PE or Mach-O file with a code-signing certificate; packages and ELF
// files never report one.
bool Executable_HasCertificate(const char* path);
// True only when the file's signature is intact and its signer trusted by
// the store: PE, Mach-O and installer packages. Any other file, an ELF file
// included, has no signature format and fails.
bool Executable_Authenticate(CertStoreInterface* store, const char* path);

std::string Executable_GetCurrentModuleAppPath();
// Nothing when unchanged; otherwise the cache is rebuilt from the new path
// (the skin named on the command line, when it is itself an executable).
void Executable_SetCurrentModuleAppPath(const char* path);

// The key in the running program's cached information.
std::optional<std::string> Executable_GetInfoValue(const char* key);
// The value for a path ("~" resolved); an empty path, or one equal to the
// module application path, answers from the cache.
std::optional<std::string> Executable_GetFileVersion(const char* path = "");
std::optional<std::string> Executable_GetProductVersion(const char* path = "");
std::optional<std::string> Executable_GetProductName(const char* path = "");
std::optional<std::string> Executable_GetCompanyName(const char* path = "");
std::optional<std::string> Executable_GetCommandLine(const char* path = "");

// The data store of the running application, or of a file, as Base64
// without line breaks; empty when there is none.
std::string Executable_GetDataStore();
std::string Executable_GetFileDataStore(const char* path);

// Macro keys {productVersion:path}, {fileVersion:path}, {companyName:path},
// {productName:path}, {copyright...:path} ("legalCopyright"),
// {fileDataStore:path} and {dataStore[:path]} (the raw bytes); an empty
// path is the running program. False for other keys.
bool Executable_ExpandKey(const char* key, const char* args, std::ostream& out);
