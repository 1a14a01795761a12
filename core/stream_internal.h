#pragma once
// Pieces the stream kinds share: reads and seeks over bytes kept in memory
// (memory stream, stream view) and the deletion steps of handle streams.

#include <cstddef>
#include <cstdint>

#include "core/class.h"
#include "core/debug.h"
#include "core/memory.h"

namespace core::internal {

// Up to n of the bytes data[position, used) into destination; advance moves
// position past them. True when at least one byte was delivered.
bool StreamReadBytes(const uint8_t* data, size_t used, int64_t& position, void* destination, int32_t n,
                     int32_t* count, bool advance);

// A seek within [0, used]; SEEK_END goes to used whatever the offset.
bool StreamSeekBytes(int64_t& position, size_t used, int64_t offset, int32_t origin);

// The last steps of a stream kind's delete callback.
template <typename Object>
bool FreeStreamObject(Object* self, void** variable) {
  if (self->header.instance_id[0]) Class_UntrackInstance(self);
  DeleteHandle(self);
  *variable = nullptr;
  return true;
}

// A stream kind's public delete: check aborts on a handle of another kind.
// True when the last reference went.
inline bool ReleaseStreamHandle(void** handle, void (*check)(void* handle)) {
  CheckPointer(handle);
  if (!*handle) return false;
  check(*handle);
  return Class_Release(handle) == 0;
}

}  // namespace core::internal
