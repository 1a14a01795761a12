#include "core/dirlist.h"

#include <limits>
#include <source_location>
#include <string_view>

#include "core/class.h"
#include "core/debug.h"
#include "core/path.h"
#include "core/str.h"
#include "core/time.h"

namespace {

constexpr int kNoVerboseLevel = -2;

DirectoryList* Check(DirectoryList* list, const std::source_location& where = std::source_location::current()) {
  core::CheckPointer(list, where);
  if (list->class_id != kDirectoryListClassId) [[unlikely]]
    core::AbortClassMismatch(list, kDirectoryListClassId, list->class_id, where);
  return list;
}

int VerboseLevel(const DirectoryList* list) {
  return list->verboseOverride ? *list->verboseOverride : list->GetVerboseLevel();
}

bool IsDots(const std::string& name) { return name == "." || name == ".."; }

bool WalkDirectory(DirectoryList* walker, const std::string& dir, int depth, const char* pattern) {
  if (walker->maxDepth != -1 && depth > walker->maxDepth) return true;
  void* user = nullptr;
  void* function = nullptr;
  CallbackBase_GetReal(&walker->walkCallback, &user, &function);
  const auto callback = reinterpret_cast<DirectoryWalkCallback>(function);

  DirectoryList level;
  bool result = true;
  if (DirectoryList_Start(&level, false, dir.c_str())) {
    do {
      const std::string& name = level.current.name;
      using namespace core::file_attributes;
      if (IsDots(name) || (level.current.attributes & (kDirectory | kSymLink)) != kDirectory) continue;
      const std::string child = Path_FixSlash(std::string_view(dir + name), true);
      const int order = walker->walkOrder;
      bool walked = false;
      bool childResult = false;
      if (order == core::walk::kOrderAfter) {
        childResult = WalkDirectory(walker, child, depth + 1, pattern);
        walked = true;
      }
      if (walker->walkFlags & core::walk::kDirectories) {
        if (VerboseLevel(&level) > 0) level.LogDebug("Directory - {}", child);
        // A refused directory is done: not entered, and the pass goes on.
        if (callback && !callback(&level, user, depth, child.c_str())) continue;
      }
      if (order == core::walk::kOrderBefore) {
        childResult = WalkDirectory(walker, child, depth + 1, pattern);
        walked = true;
      }
      // Another order walks nothing and ends the pass as failed.
      if (!walked || !childResult) {
        result = false;
        break;
      }
    } while (DirectoryList_GetNext(&level));
  }
  DirectoryList_Stop(&level);
  if (!result) return false;

  if (!(walker->walkFlags & core::walk::kFiles)) return true;
  if (DirectoryList_Start(&level, false, dir.c_str())) {
    do {
      const std::string& name = level.current.name;
      // Links are examined unfollowed, so a link to a directory is a file here.
      if (IsDots(name) || (level.current.attributes & core::file_attributes::kDirectory)) continue;
      const std::string child = Path_FixSlash(std::string_view(dir + name), false);
      if (VerboseLevel(&level) > 0) level.LogDebug("File - {}", child);
      if (pattern && !String_CompareWildcardListWithoutCase(name.c_str(), pattern)) continue;
      if (callback && !callback(&level, user, depth, child.c_str())) result = false;
    } while (DirectoryList_GetNext(&level));
  }
  DirectoryList_Stop(&level);
  return result;
}

}  // namespace

DirectoryList::DirectoryList()
    : core::Printable("DirectoryList"),
      findFirst(Platform_FindFirstFile),
      findNext(Platform_FindNextFile),
      findClose(Platform_FindClose) {}

DirectoryList::~DirectoryList() {
  DirectoryList_Stop(this);
  CallbackBase_Clear(&walkCallback);
}

bool DirectoryList_Start(DirectoryList* list, bool isPattern, const char* path) {
  Check(list);
  core::CheckPointer(path);
  DirectoryList_Stop(list);
  const std::string resolved = Path_Resolve(std::string_view(path));
  const std::string directory(Path_RemoveFilename(resolved));
  const std::string pattern = isPattern ? resolved : directory + "*";
  list->directory = isPattern ? directory : resolved;
  if (!list->findFirst(pattern.c_str(), &list->current, &list->search)) {
    list->search = nullptr;
    list->directory.clear();
    return false;
  }
  return true;
}

bool DirectoryList_GetNext(DirectoryList* list) {
  Check(list);
  return list->search && list->findNext(list->search, &list->current);
}

bool DirectoryList_Stop(DirectoryList* list) {
  Check(list);
  if (list->directory.empty() && !list->search) return true;
  list->directory.clear();
  return list->findClose(&list->search);
}

const char* DirectoryList_GetName(DirectoryList* list) { return Check(list)->current.name.c_str(); }
int64_t DirectoryList_GetSize(DirectoryList* list) { return Check(list)->current.size; }
double DirectoryList_GetCreationTime(DirectoryList* list) {
  return Time_ConvertGMTTmToEncoded(&Check(list)->current.creationTime);
}
double DirectoryList_GetModifiedTime(DirectoryList* list) {
  return Time_ConvertGMTTmToEncoded(&Check(list)->current.modificationTime);
}
bool DirectoryList_IsDirectory(DirectoryList* list) {
  return Check(list)->current.attributes & core::file_attributes::kDirectory;
}
bool DirectoryList_IsSymLink(DirectoryList* list) {
  return Check(list)->current.attributes & core::file_attributes::kSymLink;
}
bool DirectoryList_IsReadOnly(DirectoryList* list) {
  return Check(list)->current.attributes & core::file_attributes::kReadOnly;
}
bool DirectoryList_IsHidden(DirectoryList* list) {
  return Check(list)->current.attributes & core::file_attributes::kHidden;
}
bool DirectoryList_IsDots(DirectoryList* list) { return IsDots(Check(list)->current.name); }

bool DirectoryList_SetWalkFlags(DirectoryList* list, int flags) {
  Check(list)->walkFlags = flags;
  return true;
}
bool DirectoryList_SetWalkOrder(DirectoryList* list, int order) {
  Check(list)->walkOrder = order;
  return true;
}
bool DirectoryList_SetMaxDepth(DirectoryList* list, int depth) {
  Check(list)->maxDepth = depth;
  return true;
}
bool DirectoryList_SetWalkCallback(DirectoryList* list, void* user, DirectoryWalkCallback function) {
  Check(list);
  CallbackBase_Clear(&list->walkCallback);
  return CallbackBase_SetReal(&list->walkCallback, false, user, reinterpret_cast<void*>(function));
}
bool DirectoryList_SetVerbose(DirectoryList* list, bool on) {
  Check(list)->verboseOverride = on ? std::numeric_limits<int>::max() : kNoVerboseLevel;
  return true;
}

bool DirectoryList_Walk(DirectoryList* list, const char* root, const char* pattern) {
  Check(list);
  core::CheckPointer(root);
  std::string dir = Path_Resolve(std::string_view(root));
  Path_FixSlash(dir, true);
  if (VerboseLevel(list) > 0) list->LogDebug("Root - {}", dir);
  return WalkDirectory(list, dir, 0, pattern);
}
