#pragma once
// Platform pipes: one byte channel to another process, either an anonymous
// pipe whose far end is meant for a child's standard stream, or a named pipe
// (a FIFO) opened read-write by this process.
//
// Records are plain (not reference counted) and led by their class id.
// Failures answer false (or -1) and leave errno for Platform_GetLastError.

#include <cstdint>

constexpr uint32_t kPlatformPipeClassId = 0x309a40cd;

namespace core::pipe_flags {
constexpr int kOpenExisting = 0x1;  // open a FIFO another process made
constexpr int kBlocking = 0x2;      // keep the descriptors blocking
constexpr int kIn = 0x4;            // this process reads, the child writes
}  // namespace core::pipe_flags

// A non-empty path makes a named pipe (mode 0600); a path of 320 bytes or
// more is refused (ENAMETOOLONG) before anything is made. An existing FIFO
// of this user at the path is replaced unless kOpenExisting; anything else
// there is left alone and the open fails. mode is kept as given.
bool Platform_PipeOpen(void** pipe, const char* path, int mode, int flags);
// A would-block condition answers true with 0 bytes.
bool Platform_PipeRead(void* pipe, void* buffer, int size, int* read);
// Never raises SIGPIPE: a pipe without a reader fails with EPIPE.
bool Platform_PipeWrite(void* pipe, const void* data, int length, int* written);
// Closes both ends (a named pipe's FIFO is removed), frees the record and
// clears the pointer.
bool Platform_PipeClose(void** pipe);
// Replaces the pipe's descriptors by a duplicate of descriptor; answers the
// duplicate or -1.
int Platform_PipeDup(void* pipe, int descriptor);
// Turns the pipe into a FIFO at path (refused as by Platform_PipeOpen when
// too long); owner -1 keeps the owner.
bool Platform_PipeEnsureIsFifo(void* pipe, const char* path, int owner);
// The child's end: the write side with kIn, else the read side.
int Platform_PipeGetSecondNativeHandle(void* pipe);
// After a child got the child's end of an anonymous pipe the parent closes
// its copy, so the reader sees the end of the stream when the child exits.
// A named pipe keeps its one descriptor.
bool Platform_PipeCloseSecondNativeHandle(void* pipe);
// The FIFO path; "" for an anonymous pipe.
const char* Platform_PipeGetPath(void* pipe);
