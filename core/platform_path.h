#pragma once
// Where things are: the executable, the user's folders and the log folder.

#include <string>

// 1..27; see Platform_GetSpecialPath. A type outside that range aborts.
using SpecialPathType = int;

std::string Platform_GetSpecialPath(SpecialPathType type);
// Null module: the main executable; otherwise the image of a loaded library.
std::string Platform_GetModuleFilename(void* module);
std::string Platform_GetModuleDirectory(void* module);
// Null module: the application log folder (ends with "/").
std::string Platform_GetModuleLogDirectory(void* module);
std::string Platform_GetUserHome();

using AppLogDirectoryGetter = std::string (*)();
// Installs a replacement getter when given one; returns the getter in place.
AppLogDirectoryGetter Platform_SetAppLogDirectoryOverride(AppLogDirectoryGetter getter);
