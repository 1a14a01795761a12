#pragma once
// Asynchronous socket engine: non-blocking IPv4 sockets whose accepts, reads
// and writes run as callbacks on the engine's worker threads.

#include <cstdint>

// Opaque handle; a distinct type so that it cannot be swapped with the
// user pointer of a callback.
struct AsyncSocketStruct;

// Callbacks get the socket first, then the user pointer.
using AsyncSocketAcceptCallback = bool (*)(AsyncSocketStruct* socket, void* user, AsyncSocketStruct* accepted);
// How many bytes the owner wants now: 0 pauses reading until
// AsyncSocket_StartReading, negative asks again later.
using AsyncSocketReadSizeCallback = int (*)(AsyncSocketStruct* socket, void* user);
using AsyncSocketReadCallback = bool (*)(AsyncSocketStruct* socket, void* user, const uint8_t* data, int length);
using AsyncSocketWriteSizeCallback = int (*)(AsyncSocketStruct* socket, void* user);
// Copies up to maximum bytes into buffer and answers how many it placed.
using AsyncSocketWriteCallback = int (*)(AsyncSocketStruct* socket, void* user, uint8_t* buffer, int maximum);
using AsyncSocketCloseCallback = bool (*)(AsyncSocketStruct* socket, void* user);

// Bytes the owner keeps where they are while they are sent.
struct AsyncSocketSpan {
  const uint8_t* data;
  int size;
};
// Sends the spans in order, as much as the socket takes now; the count sent.
using AsyncSocketSendFunction = int (*)(void* context, const AsyncSocketSpan* spans, int count);
// In place of a write callback's copy: the owner calls send once with its
// waiting bytes, drops those sent, and answers their count.
using AsyncSocketWriteInPlaceCallback = int (*)(AsyncSocketStruct* socket, void* user, AsyncSocketSendFunction send,
                                                void* context);

bool AsyncSocket_Init();
// Waits until every socket with a dispatcher has been closed.
bool AsyncSocket_Remove();

AsyncSocketStruct* AsyncSocket_Create();
AsyncSocketStruct* AsyncSocket_AddRef(AsyncSocketStruct* socket);
// The last release does not close the socket: close it first.
int32_t AsyncSocket_Release(AsyncSocketStruct** socket);

// A null function clears the slot, waiting for a call in progress.
bool AsyncSocket_SetAcceptCallback(AsyncSocketStruct* socket, void* user, AsyncSocketAcceptCallback function);
bool AsyncSocket_SetReadSizeCallback(AsyncSocketStruct* socket, void* user, AsyncSocketReadSizeCallback function);
bool AsyncSocket_SetReadCallback(AsyncSocketStruct* socket, void* user, AsyncSocketReadCallback function);
bool AsyncSocket_SetWriteSizeCallback(AsyncSocketStruct* socket, void* user,
                                      AsyncSocketWriteSizeCallback function);
bool AsyncSocket_SetWriteCallback(AsyncSocketStruct* socket, void* user, AsyncSocketWriteCallback function);
bool AsyncSocket_SetCloseCallback(AsyncSocketStruct* socket, void* user, AsyncSocketCloseCallback function);
// Used instead of the write callback while set. A send the socket takes only
// in part continues by itself once the socket has room again.
bool AsyncSocket_SetWriteInPlaceCallback(AsyncSocketStruct* socket, void* user,
                                         AsyncSocketWriteInPlaceCallback function);

// Protocols: 1 TCP stream, 2 UDP, 3..6 other datagrams, 10 raw.
bool AsyncSocket_Open(AsyncSocketStruct* socket, int protocol);
// address: 4 bytes in network order; port in host order (0: any).
bool AsyncSocket_Bind(AsyncSocketStruct* socket, const uint8_t address[4], int port);
bool AsyncSocket_Listen(AsyncSocketStruct* socket, int backlog);
bool AsyncSocket_StartAccepting(AsyncSocketStruct* socket);
bool AsyncSocket_StartReading(AsyncSocketStruct* socket);
bool AsyncSocket_StartWriting(AsyncSocketStruct* socket);
// As AsyncSocket_StartWriting, but a start while a step is queued or running
// is kept: one more step runs after that one, on the same worker, instead of
// the start being dropped. For owners that start the next step from inside
// a write callback or from another thread without waiting for the step.
bool AsyncSocket_StartWritingAfterStep(AsyncSocketStruct* socket);
bool AsyncSocket_IsOpen(AsyncSocketStruct* socket);
bool AsyncSocket_IsConnected(AsyncSocketStruct* socket);
bool AsyncSocket_IsWriting(AsyncSocketStruct* socket);
bool AsyncSocket_SetLinger(AsyncSocketStruct* socket, bool on, int seconds);
bool AsyncSocket_SetNagel(AsyncSocketStruct* socket, bool on);
// The bound address (listener) or the peer's (accepted socket).
bool AsyncSocket_GetIP(AsyncSocketStruct* socket, uint8_t address[4], int* port);
bool AsyncSocket_GetLocalIP(AsyncSocketStruct* socket, uint8_t address[4], int* port);
bool AsyncSocket_GetRemoteIP(AsyncSocketStruct* socket, uint8_t address[4], int* port);
// how: 0 receive, 1 send, 2 both.
bool AsyncSocket_Shutdown(AsyncSocketStruct* socket, int how);
bool AsyncSocket_Close(AsyncSocketStruct* socket);
int AsyncSocket_GetLastError(AsyncSocketStruct* socket);
