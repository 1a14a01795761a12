// Certificates and PKCS#7 signed data from outside. The first byte picks the
// reader: even, a certificate (every item extracted, host matched, issued
// by itself); odd, a signed message verified over the rest of the input
// with a store that trusts nothing.
#include <cstddef>
#include <cstdint>

#include "core/certstore.h"
#include "core/hash.h"
#include "core/pkcs7.h"
#include "core/x509.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const uint8_t* body = data + 1;
  const size_t length = size - 1;
  if ((mode & 1) == 0) {
    void* x = X509_Create();
    if (X509_BuildFromBuffer(x, body, length)) {
      const HashInterface* digest = nullptr;
      X509_GetHashInterface(x, &digest);
      X509_CompareSubjectName(x, "www.example.com");
      X509_IsSelfSigned(x);
      X509_Dump(x);
      if (mode & 2) X509_Shrink(x);
      X509_CompareIssuer(x, x);
    }
    X509_Delete(x);
    return 0;
  }
  void* store = CertStoreNull_Create();
  CertStoreInterface* trust = CertStoreNull_GetInterfaceHandle(store);
  void* p7 = PKCS7_Create();
  if (PKCS7_BuildFromBuffer(p7, body, length)) {
    PKCS7_Verify(p7, trust, body, length);
    uint8_t digest[HASH_MAXSIZE] = {};
    if (const HashInterface* h = PKCS7_GetSignerInfoHashInterface(p7))
      PKCS7_VerifyDigest(p7, trust, digest, static_cast<size_t>(h->kDigestSize));
  }
  PKCS7_Delete(p7);
  CertStoreInterface_Release(&trust);
  CertStoreNull_Release(&store);
  return 0;
}
