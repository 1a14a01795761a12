#pragma once
// Pipe handles: one byte channel to another process. An anonymous pipe
// serves a child's standard stream; a named pipe is a FIFO in the private
// pipe folder. A reading pipe is polled by Pipe_Process, which announces
// what arrived (at most 4,096 bytes a step) as "Pipe" "Read" with the bytes
// in Base64 under "buffer".

#include <cstdint>

constexpr uint32_t kPipeClassId = 0xd37c58a8;

void* Pipe_Create();
void* Pipe_AddRef(void* handle);
// Drops one reference and clears *handle; the last one closes the pipe
// (removing a named pipe's FIFO). Returns the references left.
int Pipe_Release(void** handle);
// Non-null and of the pipe class.
bool Pipe_ValidHandle(const void* pointer);
const char* Pipe_GetInstanceId(void* handle);

// A name is one file name inside the pipe folder; a name that would leave
// it ("/", "..") is refused when the pipe is opened.
bool Pipe_SetName(void* handle, const char* name);
const char* Pipe_GetName(void* handle);
// Only sizes above 0 are taken.
bool Pipe_SetBufferSize(void* handle, int size);
int Pipe_GetBufferSize(void* handle);
bool Pipe_SetOpenExisting(void* handle, bool openExisting);
bool Pipe_GetOpenExisting(void* handle);
// in: this process reads from the pipe.
bool Pipe_SetIsIn(void* handle, bool in);
bool Pipe_GetIsIn(void* handle);

bool Pipe_Open(void* handle);
bool Pipe_Start(void* handle);
bool Pipe_IsOpen(void* handle);
// The platform pipe record, or null while closed.
void* Pipe_GetStandardHandle(void* handle);
// -1 on failure; 0 when nothing is waiting. A NUL follows the data when it
// is shorter than size.
int Pipe_Read(void* handle, void* buffer, int size);
// -1 on failure; possibly fewer than size (0 when the pipe is full).
int Pipe_Write(void* handle, const void* data, int size);
int64_t Pipe_GetBytesRead(void* handle);
int64_t Pipe_GetBytesWritten(void* handle);
// One polling step; always true.
bool Pipe_Process(void* handle);

// The QVX.Pipe binding (build/core/_pipe.cpp) and its hand-written write.
bool Pipe_Invoke(void* context, void* args, void* result);
bool PipeScript_Write(void* context, void* args, void* result);
