#pragma once
// Natives of the QVX.Platform script class that adapt platform calls to the
// forms of its generated binding (build/core/_platform). Pages reach them
// only through that binding's Platform_Invoke.

#include <cstdint>
#include <string>

std::string PlatformScript_TimeToRFC1123(double date);
// 0 when unknown.
int32_t PlatformScript_GetBitness();
// The id of the first process matching a name or pattern; -1 when none.
int32_t PlatformScript_FindProcess(const char* path);
// A window of any process with that title and class name.
bool PlatformScript_FindWindow(const char* caption, const char* className, bool searchOnlyVisible);

// Credentials. A kind outside 0 to 5 answers false here (the platform layer
// would abort on it).
bool PlatformScript_RemoveCredential(const char* target);
bool PlatformScript_SetWebCredential(int32_t accessType, const char* host, const char* realm, const char* username,
                                     const char* password);
bool PlatformScript_RemoveWebCredential(int32_t accessType, const char* host, const char* realm);
// Hand-written methods: "returnValue", "username" and "password".
bool PlatformScript_GetCredential(void* context, void* args, void* result);
bool PlatformScript_GetWebCredential(void* context, void* args, void* result);
