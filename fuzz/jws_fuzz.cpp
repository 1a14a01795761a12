// Compact JWS tokens from outside. The first byte picks what JWS_Decode is
// given: bit 0 verify, bits 1-2 the store (an HMAC key store, a public-key
// store, a JWK set, or a list of the HMAC store and the set), bit 3 the exp
// and nbf claims; the rest is the token. The seeds are signed with the keys
// below.
#include <cstddef>
#include <cstdint>

#include "core/certstore.h"
#include "core/certstorejwks.h"
#include "core/class.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/jws.h"

namespace {

const char kJwks[] =
    "{\"keys\":[{\"alg\":\"RS256\",\"e\":\"AQAB\",\"kid\":\"rsa\",\"kty\":\"RSA\",\"n\":\"5cvTbDHHnC-FzyyloaM5QNo3E0_7ifZG"
    "pduEWAhxAdtBGVSPtV3bwAYRoDHMvYjUEwUP0O29LmyboPd-NHsA1wiLKmXhIFl8F4Ax4Tac9-o5MYpS8g2bycu1BkCy8hwV"
    "C0VRwFbSGLhr72aHEuoLsP_Pvz6aTB5FxP0H76DwYpCza7i2vTU6uu2vxCoIY0U8uSLMwqeVVZNfI75M-LYyTfSwofW3Pjev"
    "FgbyeAy3ntffnC5k6WUWKiHLSCp_8JUGVQ3I9PSXABM5XE-O0-bIDSfx7Hxrkpz0VfK7YriS_KAljYrhBwaRsaIQ0uHpzpS9"
    "aADAthGejwWNe-azG8ZBsQ\",\"use\":\"sig\"},{\"alg\":\"ES256\",\"crv\":\"P-256\",\"kid\":\"ec\",\"kty\":\"EC\",\"use\":\"s"
    "ig\",\"x\":\"kIKi72_2-f_8uuheJ-v52d99mZsH2qAYKPM-5dBmM0o\",\"x5t\":\"P-pqrLOKLRxcVxEQcDg97pOJ1pw\",\"x5t#S"
    "256\":\"KOiUEWbV-MnQMrRPaRyn7Y8pA4CRRM335YBZWTunRKs\",\"y\":\"F62lcJdVsvZnebSX936tIc-4gKFIOXC-EUaOtrP2"
    "LR8\"}]}";

const char kPublicKey[] =
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA5cvTbDHHnC+FzyyloaM5QNo3E0/7ifZGpduEWAhxAdtBGVSPtV3b"
    "wAYRoDHMvYjUEwUP0O29LmyboPd+NHsA1wiLKmXhIFl8F4Ax4Tac9+o5MYpS8g2bycu1BkCy8hwVC0VRwFbSGLhr72aHEuoL"
    "sP/Pvz6aTB5FxP0H76DwYpCza7i2vTU6uu2vxCoIY0U8uSLMwqeVVZNfI75M+LYyTfSwofW3PjevFgbyeAy3ntffnC5k6WUW"
    "KiHLSCp/8JUGVQ3I9PSXABM5XE+O0+bIDSfx7Hxrkpz0VfK7YriS/KAljYrhBwaRsaIQ0uHpzpS9aADAthGejwWNe+azG8ZB"
    "sQIDAQAB";

const char kSecret[] = "ZnV6emluZyBzZWNyZXQgb2YgdGhpcnR5LXR3byBieS4=";

struct Stores {
  CertStoreInterface* stores[4];
  core::JWSClaims claims;

  Stores() {
    void* secret = CertStoreKey_Create();
    CertStoreKey_Decode(secret, kSecret);
    void* publicKey = CertStoreKey_Create();
    CertStoreKey_Decode(publicKey, kPublicKey);
    void* set = Dictionary_Create();
    core::JSON(set).Load(std::string_view(kJwks));
    void* jwks = CertStoreJWKS_Create();
    CertStoreJWKS_SetJWKSHandle(jwks, set);
    Dictionary_Release(&set);
    void* list = CertStoreList_Create();
    stores[0] = CertStoreKey_GetInterfaceHandle(secret);
    stores[1] = CertStoreKey_GetInterfaceHandle(publicKey);
    stores[2] = CertStoreJWKS_GetInterfaceHandle(jwks);
    CertStoreList_Add(list, stores[0]);
    CertStoreList_Add(list, stores[2]);
    stores[3] = CertStoreList_GetInterfaceHandle(list);
    Class_Release(&secret);
    Class_Release(&publicKey);
    CertStoreJWKS_Release(&jwks);
    CertStoreList_Release(&list);
    claims.Add(core::JWSClaim::Exp, true);
    claims.Add(core::JWSClaim::Nbf, true);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Stores* stores = new Stores();
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  void* document = Dictionary_Create();
  core::JSON json(document);
  JWS_Decode(&json, mode & 8 ? &stores->claims : nullptr, stores->stores[(mode >> 1) & 3],
             reinterpret_cast<const char*>(data + 1), size - 1, mode & 1);
  Dictionary_Release(&document);
  return 0;
}
