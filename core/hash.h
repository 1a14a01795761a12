#pragma once
// Digests behind one table of operations per algorithm: CRC-32, MD5 and the
// SHA family, a handle that forwards to a table, one-shot helpers and
// lookups by name, object identifier and digest size.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

struct HashInterface {
  const char* name;
  uint64_t kDigestSize;
  void* (*Create)();
  bool (*Delete)(void** context);
  bool (*SetHashSize)(void* context, uint64_t digestSize);  // may be null
  bool (*Reset)(void* context);
  bool (*Process)(void* context, const void* data, uint64_t length);
  bool (*GetDigest)(void* context, uint8_t* out, uint64_t outLength);
};

extern const HashInterface kCRCInterface;
extern const HashInterface kMD5Interface;
extern const HashInterface kSHA1Interface;
extern const HashInterface kSHA256Interface;
extern const HashInterface kSHA384Interface;
extern const HashInterface kSHA512Interface;

// SHA1, SHA256, SHA384, SHA512, in that order.
extern const HashInterface* const kKnownHashInterfaces[4];

// The largest digest; fixed digest buffers are this size.
constexpr size_t HASH_MAXSIZE = 64;

constexpr uint32_t kHashClassId = 0xb3855d8f;

void* Hash_Create();
bool Hash_SetInterface(void* hash, const HashInterface* hashInterface);
bool Hash_GetInterface(void* hash, const HashInterface** hashInterface);
uint64_t Hash_GetDigestSize(void* hash);
bool Hash_Reset(void* hash);
bool Hash_Process(void* hash, const void* data, uint64_t length);
bool Hash_GetDigest(void* hash, uint8_t* out, uint64_t outLength);
std::string Hash_GetString(void* hash);
// True when this released the last reference.
bool Hash_Delete(void** hash);

bool Hash_QuickDigest(const HashInterface* hashInterface, const void* data, uint64_t length, uint8_t* out,
                      uint64_t outLength);
// Lower-case hexadecimal digest cut to maxCharacters; empty on failure.
std::string Hash_QuickString(const HashInterface* hashInterface, const void* data, uint64_t length,
                             size_t maxCharacters = SIZE_MAX);
uint32_t CRC_Update(uint32_t crc, const void* data, size_t length);

const HashInterface* Hash_InterfaceFromName(std::string_view name);
const HashInterface* Hash_InterfaceFromOid(std::string_view oid);
const HashInterface* Hash_InterfaceFromDigestSize(size_t size);

// Macro keys {sha256:text}, {hash:SHA1,text}.
bool Hash_ExpandKey(const char* key, const char* args, std::ostream& out);
