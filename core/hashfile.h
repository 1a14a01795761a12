#pragma once
// File digests computed in slices: the owner starts a hasher and then calls
// HashFile_Process until the file is hashed, at most 64 KiB a call. The end
// is reported once, to the completion callback or, for script instances
// (QVX.HashFile), as the notifications "HashFile" "Start" and "Complete".

#include <cstdint>
#include <string>

struct HashInterface;

constexpr uint32_t kHashFileClassId = 0xf8af52b7;

using HashFileCompleteCallback = void (*)(void* handle, void* user, bool success);

void* HashFile_Create();
// A tracked hasher for a page; its instance id is the notification sender.
void* HashFile_CreateInterop();
// Drops one reference and clears *handle; returns the references left.
int HashFile_Release(void** handle);
const char* HashFile_GetInstanceId(void* handle);

bool HashFile_SetInterface(void* handle, const HashInterface* hashInterface);
// "CRC", "MD5", "SHA1", "SHA256", "SHA384" or "SHA512", without case.
bool HashFile_SetInterfaceInterop(void* handle, const char* name);
bool HashFile_SetPath(void* handle, const char* path);
std::string HashFile_GetPath(void* handle);
bool HashFile_SetCompleteCallback(void* handle, void* user, HashFileCompleteCallback callback);

// Opens the file. True while running or after an empty path (which
// completes with failure); false when the file cannot be opened (also
// completed with failure). The digest is not reset here: see HashFile_Reset.
bool HashFile_Start(void* handle);
// Hashes the next slice; false when no file is open. A file that ends
// before the size it had at Start completes with failure.
bool HashFile_Process(void* handle);
// Closes an open file, resets the digest and clears the path.
bool HashFile_Reset(void* handle);
// Lower-case hexadecimal digest of the last completed file; empty while
// running, after a failure and without an algorithm.
std::string HashFile_GetString(void* handle);
int64_t HashFile_GetFileSize(void* handle);
int64_t HashFile_GetBytesLeft(void* handle);
int64_t HashFile_GetBytesRead(void* handle);
int HashFile_GetLastError(void* handle);

// The QVX.HashFile binding (generated into build/core/_hashfile.cpp).
bool HashFile_Invoke(void* context, void* args, void* result);
