#pragma once
// Lists one directory (or one wildcard pattern) and walks trees: the
// subdirectories of each directory before its files, a directory reported
// before or after its contents, a depth limit, file-name patterns and a
// callback that can stop the walk. Entries come in the system's order.

#include <cstdint>
#include <optional>
#include <string>

#include "core/callback.h"
#include "core/log.h"
#include "core/platform_file.h"

namespace core::walk {
constexpr int kFiles = 0x1;
constexpr int kDirectories = 0x2;
constexpr int kOrderBefore = 1;  // a directory is reported before its contents
constexpr int kOrderAfter = 2;   // and here after them
}  // namespace core::walk

inline constexpr uint32_t kDirectoryListClassId = 0x146f58ae;

// list is the per-level enumerator standing on the entry; false stops (see
// DirectoryList_Walk).
using DirectoryWalkCallback = bool (*)(void* list, void* user, int depth, const char* path);

class DirectoryList : public core::Printable {
 public:
  DirectoryList();
  ~DirectoryList() override;

  uint32_t class_id = kDirectoryListClassId;
  void* search = nullptr;
  PlatformFind current;
  std::string directory;  // of the search in progress; empty when none
  int32_t walkFlags = 0xf;
  int32_t walkOrder = core::walk::kOrderBefore;
  int32_t maxDepth = -1;  // -1: unlimited; 0: only the root's entries
  CallbackBase walkCallback{};
  bool (*findFirst)(const char* pattern, PlatformFind* find, void** handle);
  bool (*findNext)(void* handle, PlatformFind* find);
  bool (*findClose)(void** handle);
  std::optional<int> verboseOverride;  // set by DirectoryList_SetVerbose
};

// Without isPattern a directory is named with its trailing "/" (a path
// without one lists the directory that contains it).
bool DirectoryList_Start(DirectoryList* list, bool isPattern, const char* path);
bool DirectoryList_GetNext(DirectoryList* list);
bool DirectoryList_Stop(DirectoryList* list);

const char* DirectoryList_GetName(DirectoryList* list);
int64_t DirectoryList_GetSize(DirectoryList* list);
double DirectoryList_GetCreationTime(DirectoryList* list);
double DirectoryList_GetModifiedTime(DirectoryList* list);
bool DirectoryList_IsDirectory(DirectoryList* list);
bool DirectoryList_IsSymLink(DirectoryList* list);
bool DirectoryList_IsReadOnly(DirectoryList* list);
bool DirectoryList_IsHidden(DirectoryList* list);
bool DirectoryList_IsDots(DirectoryList* list);

bool DirectoryList_SetWalkFlags(DirectoryList* list, int flags);
bool DirectoryList_SetWalkOrder(DirectoryList* list, int order);
bool DirectoryList_SetMaxDepth(DirectoryList* list, int depth);
bool DirectoryList_SetWalkCallback(DirectoryList* list, void* user, DirectoryWalkCallback function);
bool DirectoryList_SetVerbose(DirectoryList* list, bool on);
// pattern: null, or file-name wildcards separated by ";" (without case).
// A directory that cannot be listed counts as empty.
bool DirectoryList_Walk(DirectoryList* list, const char* root, const char* pattern);
