/*
 * Declares one constant ITask record for each built-in task type, so that other modules can refer
 * to a type without seeing its handler. A const at namespace scope is private to its module by
 * default in C++, so the extern is what makes a record visible elsewhere, provided the defining
 * module includes this header. A record that is used needs exactly one definition: two clash at
 * link time, and none leaves the symbol unresolved.
 */
#pragma once
// The records of the built-in task types. Each is defined by the module of
// its handler; a type whose handler is not part of this build is defined in
// placeholdertask.cpp, so that its module takes the record over by defining
// it and dropping the placeholder's line.

#include "workflow/tasktype.h"

// Records whose initializers run at startup have no fixed order between modules, so the static
// initializer of another module must not rely on reading one.
extern const ITask kInteropLoadTaskType;
extern const ITask kInteropUnloadTaskType;
extern const ITask kCertStoreLoadTaskType;
extern const ITask kQueueTaskType;
extern const ITask kAggregateTaskType;
extern const ITask kEndTaskType;
extern const ITask kErrorTaskType;
extern const ITask kShutdownTaskType;
extern const ITask kImplodeTaskType;
extern const ITask kSleepTaskType;
extern const ITask kLogTaskType;
extern const ITask kNotificationTaskType;
extern const ITask kStatusTaskType;
extern const ITask kStringContainsTaskType;
extern const ITask kStringCompareTaskType;
extern const ITask kNumberCompareTaskType;
extern const ITask kVersionCompareTaskType;
extern const ITask kSingletonTaskType;
extern const ITask kEnvironmentTaskType;
extern const ITask kEnvironmentGetTaskType;
extern const ITask kEnvironmentSetTaskType;
extern const ITask kEnvironmentUnsetTaskType;
extern const ITask kMacroTaskType;
// This record and the PlistRead, XML and JSON ones are defined at the end of
// workflow/datafiletasks.cpp, each made by Record from its handler struct.
extern const ITask kPlistWriteTaskType;
extern const ITask kPlistReadTaskType;
extern const ITask kFileCompareTaskType;
extern const ITask kFileCopyTaskType;
extern const ITask kFileMoveTaskType;
extern const ITask kFileDeleteTaskType;
extern const ITask kFileExistsTaskType;
extern const ITask kFileTruncateTaskType;
extern const ITask kFileHashTaskType;
extern const ITask kFileAuthenticateTaskType;
extern const ITask kDirectoryCreateTaskType;
extern const ITask kDirectoryCopyTaskType;
extern const ITask kDirectoryMoveTaskType;
extern const ITask kDirectoryDeleteTaskType;
extern const ITask kDirectoryExistsTaskType;
extern const ITask kDirectoryListTaskType;
extern const ITask kDirectoryIsEmptyTaskType;
extern const ITask kDirectoryIsWritableTaskType;
extern const ITask kDiskSpaceCheckTaskType;
extern const ITask kLaunchTaskType;
extern const ITask kRepositoryCheckTaskType;
extern const ITask kRepositoryFileCheckTaskType;
extern const ITask kRepositorySyncTaskType;
extern const ITask kRepositoryEraseTaskType;
extern const ITask kOpenTaskType;
extern const ITask kProgramOpenTaskType;
extern const ITask kProcessOpenTaskType;
extern const ITask kProgramIsOpenTaskType;
extern const ITask kProcessIsOpenTaskType;
extern const ITask kProgramCloseTaskType;
extern const ITask kProcessCloseTaskType;
extern const ITask kProcessListTaskType;
extern const ITask kDMGMountTaskType;
extern const ITask kDMGUnmountTaskType;
extern const ITask kPKGTaskType;
extern const ITask kShortcutCreateTaskType;
extern const ITask kShortcutDeleteTaskType;
extern const ITask kURLRedirectTaskType;
extern const ITask kURLRedirectMacroTaskType;
extern const ITask kUnzipTaskType;
extern const ITask kDownloadTaskType;
extern const ITask kIniReadTaskType;
extern const ITask kIniWriteTaskType;
extern const ITask kXMLReadTaskType;
extern const ITask kXMLWriteTaskType;
// A new type needs its declaration here as well as a definition in its handler's module, under the
// same name and type.
extern const ITask kJSONReadTaskType;
extern const ITask kJSONWriteTaskType;
extern const ITask kAnalyticsTaskType;
extern const ITask kProgressTaskType;
extern const ITask kWorkflowRunTaskType;
