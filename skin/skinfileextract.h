#pragma once
// QVX.SkinFileExtract: copies one entry of the skin package to a file, or
// into memory for the page to read back in Base64, 16 KiB a step. Steps run
// from the interop core's per-tick process entry and from main-queue
// entries the object posts for itself, so a large entry never holds the
// main thread. The page hears "SkinFileExtract" "Start" and "Complete"
// {successful}. Paths are used as the page gives them.
//
// The same extractor serves workflows as the task type "SkinFileExtract"
// (arguments "path", the entry, and "outputPath", a file or an existing
// folder). Main thread only.

#include <cstdint>
#include <string>

struct ITask;

inline constexpr uint32_t kSkinFileExtractClassId = 0xfdb9e694;
inline constexpr uint32_t kSkinFileExtractTaskClassId = 0x390c2da7;
inline constexpr int kSkinFileExtractChunk = 16384;

// A tracked object with one reference; the last release drops its pending
// steps.
void* SkinFileExtract_Create();
int SkinFileExtract_Release(void** handle);
const char* SkinFileExtract_GetInstanceId(void* handle);
// Kept to 1024 characters.
bool SkinFileExtract_SetFilename(void* handle, const char* entry);
std::string SkinFileExtract_GetFilename(void* handle);
// Empty: the entry is extracted into memory.
bool SkinFileExtract_SetOutputFilename(void* handle, const char* path);
std::string SkinFileExtract_GetOutputFilename(void* handle);
bool SkinFileExtract_Start(void* handle);
// One step; false while nothing is started.
bool SkinFileExtract_Process(void* handle);
bool SkinFileExtract_IsDone(void* handle);
bool SkinFileExtract_IsSuccessful(void* handle);
// Frees the buffer, closes the entry and the output file, empties the output
// file name and sets started.
bool SkinFileExtract_Reset(void* handle);
// The bytes extracted into memory (0 when the entry went to a file).
int32_t SkinFileExtract_GetBufferSize(void* handle);

// The record of the task type "SkinFileExtract".
const ITask* SkinFileExtract_GetTaskRecord();

// The QVX.SkinFileExtract binding (generated into build/skin/_skinfileextract.cpp)
// and its hand-written getBuffer.
bool SkinFileExtract_Invoke(void* context, void* args, void* result);
bool SkinFileExtract_GetBufferInterop(void* context, void* args, void* result);
