#pragma once
// A pair of bounded byte queues shared by two threads: bytes received (read
// side) and bytes to send (write side), each behind its own recursive lock.
// Not a Stream and not reference counted: its one owner creates and deletes it.

#include <cstdint>
#include <span>

constexpr uint32_t kDuplexStreamClassId = 0x6d8a9d1f;
// Each queue holds at most this many bytes.
constexpr int32_t kDuplexStreamQueueLimit = 1048576;

void* DuplexStream_Create();
// Clears the caller's pointer, then frees the object.
void DuplexStream_Delete(void** handle);

void DuplexStream_ReadLock(void* handle);
void DuplexStream_ReadUnlock(void* handle);
void DuplexStream_WriteLock(void* handle);
void DuplexStream_WriteUnlock(void* handle);

// Appends all n bytes, or nothing (false) when the queue would pass the limit.
bool DuplexStream_ReadPut(void* handle, const void* bytes, int32_t n);
bool DuplexStream_WritePut(void* handle, const void* bytes, int32_t n);
// Moves up to maximum bytes from the front of the queue; returns the count.
int32_t DuplexStream_ReadGet(void* handle, void* destination, int32_t maximum);
int32_t DuplexStream_WriteGet(void* handle, void* destination, int32_t maximum);
// The queued read bytes in place. Valid only while the caller holds the read
// lock and until the next put or take.
std::span<const uint8_t> DuplexStream_ReadGet(void* handle);
// Removes the first n queued read bytes; n above the queued count aborts.
void DuplexStream_ReadDiscard(void* handle, int32_t n);
// The queued write bytes in place, in order: the count of spans filled (0 to
// 2). They stay where they are, even while more are put behind them, until
// the one taker drops them (a take or a discard).
int DuplexStream_WritePeek(void* handle, std::span<const uint8_t> spans[2]);
// Removes the first n queued write bytes; n above the queued count aborts.
void DuplexStream_WriteDiscard(void* handle, int32_t n);

int32_t DuplexStream_ReadGetBufferUsed(void* handle);
int32_t DuplexStream_WriteGetBufferUsed(void* handle);
int32_t DuplexStream_ReadGetBufferLeft(void* handle);
int32_t DuplexStream_WriteGetBufferLeft(void* handle);
