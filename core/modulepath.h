#pragma once
// The module application path: the file the running program's product
// information and embedded data store are read from. At first it is the
// running executable itself; start-up may replace it (with the skin named
// on the command line, when that is itself an executable). The executable
// facade sets it; the facade and the data-store reader read it.

#include <string>

// The current path; the running executable until set.
std::string ModulePath_Get();
// False when the path was already the current one.
bool ModulePath_Set(const char* path);

namespace core::internal {
// The running program's executable file (/proc/self/exe), resolved once.
const std::string& OwnExecutablePath();
}  // namespace core::internal
