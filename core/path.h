#pragma once
// Path normalisation and directory creation (the parts start-up needs).

#include <cstddef>
#include <string>
#include <string_view>

namespace core::path_flags {
constexpr int kSeparatorMask = 0xFF;   // separator to write; 0 means "/"
constexpr int kDropTrailing = 0x100;   // drop a trailing separator (a root "/" stays)
constexpr int kAddTrailing = 0x200;    // make sure the result ends with a separator
constexpr int kKeepSeparators = 0x800; // write each separator as found
}  // namespace core::path_flags

// Unifies separators, collapses repeats, folds "." and "..", from offset on.
std::string& Path_Fix(std::string& path, int flags, size_t offset = 0);
void Path_FixSlash(std::string& path, bool trailingSlash);
std::string Path_FixSlash(std::string_view path, bool trailingSlash);
// Replaces a leading "~" by the home folder and normalises, keeping the
// presence or absence of a trailing separator.
void Path_Resolve(std::string& path);
std::string Path_Resolve(std::string_view path);
// Up to and including the last "/", "\\" or ":"; empty when there is none.
std::string_view Path_RemoveFilename(std::string_view path);
// The part after the last "/", "\\" or ":".
std::string_view Path_RemoveDirectory(std::string_view path);
bool Path_IsAbsolute(std::string_view path);
// Creates a directory and its missing parents; with isFilePath only the
// directory part of the path. *error gets the last-error number (0 on success).
bool Path_CreateDirectory(std::string_view path, bool isFilePath, int* error = nullptr);
