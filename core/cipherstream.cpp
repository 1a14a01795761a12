#include "core/cipherstream.h"

#include <algorithm>
#include <vector>

#include "core/cipher.h"
#include "core/class.h"
#include "core/debug.h"
#include "core/log.h"
#include "core/memory.h"

const StreamVptr kCryptStreamVptr = {nullptr,           CryptStream_Write, CryptStream_Read,
                                     CryptStream_Seek,  CryptStream_Flush, CryptStream_Tell,
                                     CryptStream_Length, CryptStream_IsOpen, CryptStream_Close};

namespace {

struct CryptStreamObject {
  ClassStruct header;
  Stream stream{this, &kCryptStreamVptr};
  std::vector<uint8_t> buffer;  // reused for every write
  void* cipher = nullptr;
  bool broken = false;          // a short write put the key stream out of step
};

CryptStreamObject* Check(void* stream, const std::source_location& where = std::source_location::current()) {
  core::CheckHandle(stream, kCryptStreamClassId, where);
  return static_cast<CryptStreamObject*>(stream);
}

Stream* Base(CryptStreamObject* self) { return self->stream.baseStream; }

}  // namespace

void* CryptStream_Create() {
  auto* self = core::NewHandle<CryptStreamObject>();
  self->header.Init(kCryptStreamClassId, nullptr);
  self->cipher = CryptSymmetric_Create();
  return self;
}

bool CryptStream_Delete(void** stream) {
  core::CheckPointer(stream);
  CryptStreamObject* self = Check(*stream);
  *stream = nullptr;
  Class_Release(&self->cipher);
  core::DeleteHandle(self);
  return true;
}

bool CryptStream_Reset(void* stream, const CryptSymmetricInterface* cipher) {
  CryptStreamObject* self = Check(stream);
  self->broken = false;
  return CryptSymmetric_Reset(self->cipher, cipher);
}

bool CryptStream_SetEncryptKey(void* stream, const uint8_t* key, size_t keyLength, const uint8_t* iv,
                               int32_t ivLength) {
  CryptStreamObject* self = Check(stream);
  if (!CryptSymmetric_SetEncryptKey(self->cipher, key, keyLength, iv, ivLength)) return false;
  self->broken = false;
  return true;
}

bool CryptStream_SetDecryptKey(void* stream, const uint8_t* key, size_t keyLength, const uint8_t* iv,
                               int32_t ivLength) {
  CryptStreamObject* self = Check(stream);
  if (!CryptSymmetric_SetDecryptKey(self->cipher, key, keyLength, iv, ivLength)) return false;
  self->broken = false;
  return true;
}

Stream* CryptStream_GetStreamHandle(void* stream) { return &Check(stream)->stream; }

bool CryptStream_SetBaseStreamHandle(void* stream, Stream* base) {
  return Stream_SetBaseStreamHandle(&Check(stream)->stream, base);
}

bool CryptStream_Read(void* stream, void* buffer, int32_t length, int32_t* read) {
  CryptStreamObject* self = Check(stream);
  core::CheckPointer(read);
  *read = 0;
  Stream* base = Base(self);
  if (self->broken || !base || !Stream_CanRead(base)) return false;
  core::CheckPointer(buffer);
  // The slot itself, so that bytes a base delivers with a failure are still
  // deciphered and the key stream stays in step.
  int32_t count = 0;
  const bool ok = base->vptr->Read(base->object, buffer, length, &count);
  if (count < 1) return false;
  count = std::min(count, length);
  *read = count;
  return CryptSymmetric_Decrypt(self->cipher, nullptr, 0, static_cast<uint8_t*>(buffer), count) && ok;
}

bool CryptStream_Write(void* stream, const void* data, int32_t length, int32_t* written) {
  CryptStreamObject* self = Check(stream);
  core::CheckPointer(written);
  *written = 0;
  Stream* base = Base(self);
  if (self->broken || !base || !Stream_CanWrite(base) || length < 0) return false;
  if (length > 0) core::CheckPointer(data);
  const auto* bytes = static_cast<const uint8_t*>(data);
  self->buffer.assign(bytes, bytes + length);
  static uint8_t empty;
  uint8_t* cipherText = self->buffer.empty() ? &empty : self->buffer.data();
  if (!CryptSymmetric_Encrypt(self->cipher, nullptr, 0, cipherText, length)) return false;
  const bool ok = Stream_Write(base, cipherText, length, written);
  if (*written != length) {
    self->broken = true;
    core::LogError("Cipher stream write incomplete (%d of %d bytes); stream unusable", *written, length);
    return false;
  }
  return ok;
}

bool CryptStream_Seek(void* stream, int64_t offset, int32_t origin) {
  Stream* base = Base(Check(stream));
  if (!base || !Stream_CanSeek(base)) return false;
  return Stream_Seek(base, offset, origin);
}

bool CryptStream_Flush(void* stream) {
  Stream* base = Base(Check(stream));
  if (!base || !Stream_CanWrite(base)) return false;
  return Stream_Flush(base);
}

bool CryptStream_Tell(void* stream, int64_t* position) {
  CryptStreamObject* self = Check(stream);
  core::CheckPointer(position);
  *position = 0;
  Stream* base = Base(self);
  if (!base || !Stream_CanTell(base)) return false;
  return Stream_Tell(base, position);
}

bool CryptStream_Length(void* stream, int64_t* length) {
  CryptStreamObject* self = Check(stream);
  core::CheckPointer(length);
  *length = 0;
  Stream* base = Base(self);
  return base && Stream_Length(base, length);
}

bool CryptStream_IsOpen(void* stream) {
  Stream* base = Base(Check(stream));
  return base && Stream_IsOpen(base);
}

bool CryptStream_Close(void* stream) {
  Stream* base = Base(Check(stream));
  return base && Stream_Close(base);
}
