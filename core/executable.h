#pragma once
// Information values of an executable ("productName", "fileVersion", ...),
// carried as a flat JSON object in the ELF section ".version.json".

#include <optional>
#include <string>
#include <string_view>

// An empty path means the running program's own executable.
std::optional<std::string> Executable_GetFileVersion(std::string_view path = {});
std::optional<std::string> Executable_GetProductVersion(std::string_view path = {});
std::optional<std::string> Executable_GetProductName(std::string_view path = {});
std::optional<std::string> Executable_GetCompanyName(std::string_view path = {});
// Any key of the information ("legalCopyright", "commandLine", "Environment").
std::optional<std::string> Executable_GetInfoValue(std::string_view path, std::string_view key);

namespace core::internal {
// The running program's executable path (/proc/self/exe), resolved once.
const std::string& OwnExecutablePath();
}  // namespace core::internal
