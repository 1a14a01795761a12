#pragma once
// QVX.TextFileReader and QVX.TextFileWriter: text files for pages. The
// reader hands a file to the page chunk by chunk, one main-queue entry a
// chunk, as the notifications "TextFileReader" "Start", "Read" {text} and
// "Complete" {successful}; the writer writes text at its position and, when
// closed, cuts the file there, so that it holds exactly what was written
// since it was opened. Paths are used as the page gives them. Main thread.

#include <cstdint>
#include <string>

inline constexpr uint32_t kTextFileReaderClassId = 0xd5bb582b;
inline constexpr uint32_t kTextFileWriterClassId = 0x75c2fcf6;
inline constexpr int kTextFileNameMax = 1024;

// Reader: a tracked object with one reference; the last release drops its
// pending read step and closes the file.
void* TextFileReader_Create();
int TextFileReader_Release(void** handle);
const char* TextFileReader_GetInstanceId(void* handle);
// Kept to kTextFileNameMax characters.
bool TextFileReader_SetFileName(void* handle, const char* name);
std::string TextFileReader_GetFileName(void* handle);
// False (and ignored) below 1. A step reads size - 1 bytes, and at least 1.
bool TextFileReader_SetBufferSize(void* handle, int32_t size);
int32_t TextFileReader_GetBufferSize(void* handle);
int64_t TextFileReader_GetFileSize(void* handle);
int64_t TextFileReader_GetBytesLeft(void* handle);
bool TextFileReader_Start(void* handle);

// Writer: a tracked object with one reference.
void* TextFileWriter_Create();
int TextFileWriter_Release(void** handle);
const char* TextFileWriter_GetInstanceId(void* handle);
// Opens for writing without emptying; a missing file is created with its
// folders. An open file is closed (and cut) first.
bool TextFileWriter_Open(void* handle, const char* path);
// The number of UTF-8 characters in the bytes written.
int32_t TextFileWriter_Write(void* handle, const char* value);
bool TextFileWriter_Close(void* handle);

// The bindings (generated into build/skin/).
bool TextFileReader_Invoke(void* context, void* args, void* result);
bool TextFileWriter_Invoke(void* context, void* args, void* result);
