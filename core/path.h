#pragma once
// Path algebra: "~" resolution, separator normalisation, splitting,
// comparison, "file:" URLs and the path macro keys.
//
// "/" and "\\" are separators everywhere; the splitting functions also treat
// ":" as one (so "D:file.txt" has the name "file.txt").

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

namespace core::path_flags {
constexpr int kSeparatorMask = 0xFF;   // separator to write; 0 means "/"
constexpr int kDropTrailing = 0x100;   // drop a trailing separator (a root "/" stays)
constexpr int kAddTrailing = 0x200;    // make sure the result ends with a separator
constexpr int kKeepSeparators = 0x800; // write each separator as found
}  // namespace core::path_flags

// Unifies separators, collapses repeats, folds "." and "..", from offset on
// (the text before offset is left alone).
std::string& Path_Fix(std::string& path, int flags, size_t offset = 0);
void Path_FixSlash(std::string& path, bool trailingSlash);
std::string Path_FixSlash(std::string_view path, bool trailingSlash);
// Replaces a leading "~" (alone or before a separator) by the home folder and
// normalises, keeping the presence or absence of a trailing separator.
void Path_Resolve(std::string& path);
std::string Path_Resolve(std::string_view path);

// Equality as the file system sees it: separators alike, trailing separators
// ignored, "~" expanded, letter case optionally ignored.
bool Path_Compare(std::string_view a, std::string_view b, bool ignoreCase);

// The part after the last separator; with removeExtension without its
// extension (".profile" gives "", "file." stays "file.").
std::string_view Path_ParseFilename(std::string_view path, bool removeExtension);
// The text after the last "." of the last component; empty when there is none
// or the path ends with ".".
std::string_view Path_ParseExtension(std::string_view path, bool includeDot);
std::string_view Path_RemoveExtension(std::string_view path);
void Path_RemoveExtension(std::string& path);
// Up to and including the last separator; empty when there is none.
std::string_view Path_RemoveFilename(std::string_view path);
void Path_RemoveFilename(std::string& path);
// The part after the last separator.
std::string_view Path_RemoveDirectory(std::string_view path);
bool Path_IsAbsolute(std::string_view path);

// "file:" URLs; no percent-encoding either way. A relative path is taken
// from the working directory. A URL of another scheme gives "".
std::string Path_ConvertToURL(std::string_view path);
std::string Path_ConvertFromURL(std::string_view url);

// Built-in macro keys: {pathSlash}, {pathParse:part,path}, {PathToUrl:path},
// {PathFromUrl:url}, {pathJoin:a,b,...}, {pathFix:path[,trailing]}.
bool Path_ExpandKey(const char* key, const char* args, std::ostream& out);

// Creates a directory and its missing parents; with isFilePath only the
// directory part of the path. *error gets the last-error number (0 on
// success). New directories follow the group rule of Platform_CreateDirectory.
bool Path_CreateDirectory(std::string_view path, bool isFilePath, int* error = nullptr);
