// Public keys and signatures from outside: SubjectPublicKeyInfo, RSA key
// encodings, EC points and ECDSA signatures.
#include <cstddef>
#include <cstdint>

#include "core/asn1.h"
#include "core/asymmetric.h"
#include "core/ecc.h"
#include "core/rsa.h"

namespace {

const char* const kCurves[] = {"1.3.132.0.31", "1.2.840.10045.3.1.1", "1.3.132.0.32", "1.3.132.0.33",
                               "1.3.132.0.10", "1.2.840.10045.3.1.7", "1.3.132.0.34", "1.3.132.0.35"};

// The P-256 base point as a public key.
const uint8_t kP256Point[] = {
    0x04, 0x6B, 0x17, 0xD1, 0xF2, 0xE1, 0x2C, 0x42, 0x47, 0xF8, 0xBC, 0xE6, 0xE5, 0x63, 0xA4, 0x40, 0xF2,
    0x77, 0x03, 0x7D, 0x81, 0x2D, 0xEB, 0x33, 0xA0, 0xF4, 0xA1, 0x39, 0x45, 0xD8, 0x98, 0xC2, 0x96,
    0x4F, 0xE3, 0x42, 0xE2, 0xFE, 0x1A, 0x7F, 0x9B, 0x8E, 0xE7, 0xEB, 0x4A, 0x7C, 0x0F, 0x9E, 0x16,
    0x2B, 0xCE, 0x33, 0x57, 0x6B, 0x31, 0x5E, 0xCE, 0xCB, 0xB6, 0x40, 0x68, 0x37, 0xBF, 0x51, 0xF5};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const uint8_t* body = data + 1;
  const size_t length = size - 1;
  const uint8_t digest[32] = {1, 2, 3, 4};

  switch (mode % 5) {
    case 0: {  // SubjectPublicKeyInfo, then a signature over a fixed digest
      ASN1* root = nullptr;
      ASN1_Create(&root);
      if (ASN1_Decode(root, body, length)) {
        void* key = CryptAsymmetric_Create();
        ASN1* spki = ASN1_GetElement(root, 0);
        if (CryptAsymmetric_SetPublicKeyFromASN1(key, spki)) {
          const int32_t used = ASN1_GetNodeSize(spki);
          CryptAsymmetric_Verify(key, digest, sizeof(digest), body + used, length - static_cast<size_t>(used), 2);
        }
        CryptAsymmetric_Release(&key);
      }
      ASN1_Delete(root);
      break;
    }
    case 1: {  // RSA public and private key encodings
      void* rsa = RSA_Create();
      if (RSA_SetPublicKey(rsa, body, length)) RSA_Verify(rsa, digest, sizeof(digest), body, length, mode & 0x80 ? 1 : 2);
      RSA_SetPrivateKey(rsa, body, length);
      RSA_Delete(&rsa);
      break;
    }
    case 2: {  // an ECDSA signature under a fixed key
      void* ecdsa = ECDSA_Create();
      ECDSA_InitParams(ecdsa, kCurves[5]);
      ECDSA_SetPublicKey(ecdsa, kP256Point, sizeof(kP256Point));
      ECDSA_Verify(ecdsa, digest, sizeof(digest), body, length, 2);
      ECDSA_Delete(&ecdsa);
      break;
    }
    case 3: {  // an encoded point on any curve
      EC* ec = EC_Create();
      EC_InitParams(ec, kCurves[(mode >> 3) % 8]);
      ECPoint point;
      ECPoint_ImportBinary(&point, ec, body, length);
      EC_Delete(&ec);
      break;
    }
    case 4: {  // an EC private key
      void* ecdsa = ECDSA_Create();
      ECDSA_InitParams(ecdsa, kCurves[(mode >> 3) % 8]);
      ECDSA_SetPrivateKey(ecdsa, body, length);
      ECDSA_Delete(&ecdsa);
      break;
    }
  }
  return 0;
}
