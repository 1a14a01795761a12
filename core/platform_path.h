#pragma once
// Where things are: the executable and its install folder, the special
// folders of the user and the machine, the temporary and pipe folders, the
// working directory, the console user's home and the log folder.
//
// Directories end with "/", file paths do not; "" means not available.

#include <sys/types.h>

#include <optional>
#include <string>

// 1..27; a type outside that range aborts.
using SpecialPathType = int;

namespace core::special_path {
constexpr SpecialPathType kUserStartMenu = 1;
constexpr SpecialPathType kCommonStartMenu = 2;
constexpr SpecialPathType kProgramFiles = 3;
constexpr SpecialPathType kProgramFiles32 = 4;
constexpr SpecialPathType kProgramFiles64 = 5;
constexpr SpecialPathType kUserHome = 6;  // the console user's home
constexpr SpecialPathType kUserDocuments = 7;
constexpr SpecialPathType kUserDesktop = 8;
constexpr SpecialPathType kCommonDesktop = 9;
constexpr SpecialPathType kUserAppData = 10;
constexpr SpecialPathType kUserAppDataRoaming = 11;
constexpr SpecialPathType kCommonAppData = 12;
constexpr SpecialPathType kTemp = 13;
constexpr SpecialPathType kAdminTemp = 14;
constexpr SpecialPathType kSystemDirectory = 15;
constexpr SpecialPathType kSystemDirectory64 = 16;
constexpr SpecialPathType kSystemDrive = 17;
constexpr SpecialPathType kModulePath = 18;
constexpr SpecialPathType kModuleDirectory = 19;
constexpr SpecialPathType kModuleAppPath = 20;
constexpr SpecialPathType kModuleAppDirectory = 21;
constexpr SpecialPathType kModuleDllPath = 22;
constexpr SpecialPathType kModuleDllDirectory = 23;
constexpr SpecialPathType kPipePath = 24;
constexpr SpecialPathType kWorkingDirectory = 25;
constexpr SpecialPathType kUserDownloads = 26;
constexpr SpecialPathType kUserAppDataLow = 27;
}  // namespace core::special_path

std::string Platform_GetSpecialPath(SpecialPathType type);
// Null module: the main executable. The program's own handle (dlopen of
// null): the image holding this code, as the loader spells it. Another
// handle: the path of that loaded library; "" when no image has it.
std::string Platform_GetModuleFilename(void* module);
std::string Platform_GetModuleDirectory(void* module);
// Null module: the application log folder; otherwise the library's own.
std::string Platform_GetModuleLogDirectory(void* module);
// $TMPDIR with a trailing "/", else "/tmp/".
std::string Platform_GetTempDirectory();
// A private folder for pipes and locks (mode 0700, owned by this user), made
// on first use; "" when an existing one is not private.
std::string Platform_GetPipeDirectory();
// "" when the working directory is longer than 1,024 bytes.
std::string Platform_GetCurrentDirectory();
// The console user's home; never empty while this user has a home.
std::string Platform_GetUserHome();

using AppLogDirectoryGetter = std::string (*)();
// Installs a replacement getter when given one; returns the getter in place.
AppLogDirectoryGetter Platform_SetAppLogDirectoryOverride(AppLogDirectoryGetter getter);

namespace core::internal {

// Who sits at the console. The default asks, in this order, the login
// records (utmpx) for a local console or display session of a live process,
// then PKEXEC_UID and SUDO_UID, then takes the effective user; a process that
// is not root always answers its effective user, since it could not use
// another's home. A session manager query can come first once one is linked.
using ConsoleUserProvider = std::optional<uid_t> (*)();
// A null provider restores the default; returns the one in place.
ConsoleUserProvider SetConsoleUserProvider(ConsoleUserProvider provider);
std::optional<uid_t> DefaultConsoleUser();
// The console user named by a login-records file.
std::optional<uid_t> ConsoleUserFromLoginRecords(const char* file);

}  // namespace core::internal
