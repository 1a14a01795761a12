#pragma once
// Disk images (UDIF): the 512-byte "koly" trailer at the end of the file,
// whose reserved area holds where the embedded data store lies (offset at
// trailer byte 296, length at 304, both big-endian 64-bit).

#include <cstdint>

#include "core/stream.h"

// The last 512 bytes can be read and start with "koly".
bool DMGFile_IsValidStream(Stream* stream);
// The two trailer fields (offsets from the stream's position at the call,
// the file start); false with both 0 when there is no trailer or the range
// they name does not lie inside the file. Zero fields mean no data store.
bool DMGFile_GetDataStoreOffset(Stream* stream, uint64_t* offset, uint32_t* size);
