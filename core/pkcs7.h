#pragma once
// PKCS #7 / CMS SignedData (DER or BER), verified by its first signer: the
// signer's certificate is found among the message's certificates by issuer
// and serial number, must be meant for code signing, and its chain is judged
// by a certificate store; the signature over the signed attributes is
// checked with the certificate's key, and the signed content digest (the
// messageDigest attribute, or the digest inside Authenticode indirect data)
// is compared with the caller's. It only verifies; it never signs.
//
// While the chain is judged the system trust store has no say
// (core::internal::CodeSignatureScope): it vouches for servers, not signers.

#include <cstddef>
#include <cstdint>

struct CertStoreInterface;
struct HashInterface;

constexpr uint32_t kPKCS7ClassId = 0x28edb31f;

void* PKCS7_Create();
void PKCS7_Delete(void* handle);
// Copies and decodes the bytes. False for no bytes, bad encoding or a
// structure that is not SignedData with a usable signer.
bool PKCS7_BuildFromBuffer(void* handle, const uint8_t* bytes, size_t length);
// The signer's digest algorithm; null before a successful build.
const HashInterface* PKCS7_GetSignerInfoHashInterface(void* handle);
// Verifies the signer over the caller's data (digested here).
bool PKCS7_Verify(void* handle, CertStoreInterface* store, const uint8_t* data, size_t length);
// Verifies the signer against a digest the caller made with the signer's
// algorithm; length must be that algorithm's digest size.
bool PKCS7_VerifyDigest(void* handle, CertStoreInterface* store, const uint8_t* digest, size_t length);
bool PKCS7_Log(void* handle, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool PKCS7_LogInternal(void* context, const char* format, ...) __attribute__((format(printf, 2, 3)));
