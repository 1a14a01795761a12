#include "core/vcdiffcache.h"

#include <cstring>

#include "core/class.h"
#include "core/debug.h"
#include "core/memory.h"

namespace {

struct AddressCacheObject {
  ClassStruct header;
  int64_t near[kAddressCacheNearSize];
  int64_t same[kAddressCacheSameSize * 256];
  uint16_t next_near;
  const uint8_t* section;
  uint32_t length;
  uint32_t position;
};

bool AddressCache_DeleteInt(void** variable) {
  auto* self = static_cast<AddressCacheObject*>(*variable);
  core::CheckHandle(self, kAddressCacheClassId);
  core::DeleteHandle(self);
  *variable = nullptr;
  return true;
}

}  // namespace

void* AddressCache_Create() {
  auto* self = core::NewHandle<AddressCacheObject>();
  self->header.Init(kAddressCacheClassId, AddressCache_DeleteInt);
  return self;
}

uint16_t AddressCache_DefaultLastMode() { return 2 + kAddressCacheNearSize + kAddressCacheSameSize - 1; }

bool AddressCache_Init(void* cache, const uint8_t* section, uint32_t length) {
  core::CheckHandle(cache, kAddressCacheClassId);
  auto* self = static_cast<AddressCacheObject*>(cache);
  std::memset(self->near, 0, sizeof self->near);
  std::memset(self->same, 0, sizeof self->same);
  self->next_near = 0;
  self->section = section;
  self->length = section ? length : 0;
  self->position = 0;
  return true;
}

bool AddressCache_DecodeAddress(void* cache, int64_t here, uint16_t mode, int64_t* address) {
  core::CheckHandle(cache, kAddressCacheClassId);
  core::CheckPointer(address);
  auto* self = static_cast<AddressCacheObject*>(cache);
  int64_t a;
  if (mode >= 2 + kAddressCacheNearSize) {
    // Same modes: one byte picks a slot in that mode's block of 256.
    const uint32_t block = mode - (2 + kAddressCacheNearSize);
    if (block >= kAddressCacheSameSize || self->position >= self->length) return false;
    a = self->same[block * 256 + self->section[self->position++]];
  } else {
    int64_t v;
    if (!core::vcdiff::ReadInt64(self->section, self->length, self->position, v)) return false;
    if (mode == 0) {
      a = v;
    } else if (mode == 1) {
      a = here - v;  // both are non-negative, so this cannot overflow
    } else if (__builtin_add_overflow(self->near[mode - 2], v, &a)) {
      return false;
    }
  }
  if (a < 0 || a >= here) return false;
  self->near[self->next_near] = a;
  self->next_near = static_cast<uint16_t>((self->next_near + 1) % kAddressCacheNearSize);
  self->same[a % (kAddressCacheSameSize * 256)] = a;
  *address = a;
  return true;
}
