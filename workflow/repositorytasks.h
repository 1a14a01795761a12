#pragma once
// The repository task types. "RepositoryCheck", "RepositorySync" and
// "RepositoryErase" share one handler that owns a repository and drives it
// from its own worker thread: it configures the repository from the task's
// arguments, refreshes, then syncs or erases, turns the repository's state
// flags into outcomes ("install", "update", "upToDate" for a check), stall
// errors and status reports. "RepositoryFileCheck" compares installed files
// with the sizes and times a metafile lists, without any server. Their
// records are in workflow/defaulttasks.h.
//
// The stall analytics event carries the task's arguments with the userinfo
// and the query of every URL removed: storage URLs may carry tokens.

#include <cstdint>
#include <string>

struct TaskStruct;

inline constexpr uint32_t kRepositoryTaskClassId = 0x4b7d21e3;
inline constexpr uint32_t kRepositoryFileCheckClassId = 0x4b7d21e4;

void* RepositoryTask_Create(TaskStruct* task);
void RepositoryTask_AddRef(void* handle);
void RepositoryTask_Release(void** handle);
void* RepositoryFileCheck_Create(TaskStruct* task);
void RepositoryFileCheck_AddRef(void* handle);
void RepositoryFileCheck_Release(void** handle);

namespace workflow {

// The text without the userinfo and the query of a URL ("scheme://...");
// other text comes back unchanged.
std::string RepositoryScrubUrl(const std::string& text);
// Applies RepositoryScrubUrl to every string of the dictionary tree.
void RepositoryScrubUrls(void* dictionary);

}  // namespace workflow
