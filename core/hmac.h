#pragma once
// Keyed digests (HMAC over the digest tables) and PBKDF2-HMAC-SHA1.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

struct HashInterface;

constexpr uint32_t kHMACClassId = 0xdd12155e;

// False for a table without HMAC (CRC) or an output shorter than the digest;
// the output is then left untouched.
bool HMAC_QuickDigest(const HashInterface* hashInterface, const void* data, size_t dataLength, const void* key,
                      size_t keyLength, uint8_t* out, size_t outLength);
// Lower-case hexadecimal; empty on failure.
std::string HMAC_QuickString(const HashInterface* hashInterface, const void* data, size_t dataLength,
                             const void* key, size_t keyLength);
// Finishes the HMAC of a handle made by the one-shot functions.
std::string HMAC_GetString(void* hmac, size_t maxCharacters);

// Macro keys {hmacSHA256:key,text} and {hmac:SHA256,key,text}.
bool HMAC_ExpandKey(const char* key, const char* args, std::ostream& out);

// PBKDF2 with HMAC-SHA1; true when the key was derived.
bool HMACSHA1_DeriveKey(const void* password, size_t passwordLength, const void* salt, size_t saltLength,
                        int iterations, uint8_t* keyOut, uint16_t keyLength);
