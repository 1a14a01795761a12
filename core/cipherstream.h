#pragma once
// A stream filter that enciphers everything written to, and deciphers
// everything read from, the stream beneath it with one symmetric cipher.

#include <cstddef>
#include <cstdint>

#include "core/stream.h"

struct CryptSymmetricInterface;

constexpr uint32_t kCryptStreamClassId = 0x6473f75b;

extern const StreamVptr kCryptStreamVptr;

// Owns its cipher, never the base stream.
void* CryptStream_Create();
bool CryptStream_Delete(void** stream);
bool CryptStream_Reset(void* stream, const CryptSymmetricInterface* cipher);
bool CryptStream_SetEncryptKey(void* stream, const uint8_t* key, size_t keyLength, const uint8_t* iv,
                               int32_t ivLength);
bool CryptStream_SetDecryptKey(void* stream, const uint8_t* key, size_t keyLength, const uint8_t* iv,
                               int32_t ivLength);
Stream* CryptStream_GetStreamHandle(void* stream);
bool CryptStream_SetBaseStreamHandle(void* stream, Stream* base);

// Table slots. A write that the base takes only in part leaves the key
// stream out of step with the peer: it fails and the stream refuses every
// later read and write until it is reset or keyed again. A seek does not
// move the key stream.
bool CryptStream_Read(void* stream, void* buffer, int32_t length, int32_t* read);
bool CryptStream_Write(void* stream, const void* data, int32_t length, int32_t* written);
bool CryptStream_Seek(void* stream, int64_t offset, int32_t origin);
bool CryptStream_Flush(void* stream);
bool CryptStream_Tell(void* stream, int64_t* position);
bool CryptStream_Length(void* stream, int64_t* length);
bool CryptStream_IsOpen(void* stream);
bool CryptStream_Close(void* stream);
