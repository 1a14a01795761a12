#pragma once
// Signed JSON in the compact JWS form (header.payload.signature, each part
// base64url): JWS_Decode finds a trusted key for a token through a
// certificate store, checks the signature (HMAC, RSA PKCS#1 v1.5 or ECDSA
// with SHA-256/384/512), loads the payload into a JSON reader's dictionary
// and may check its time claims. Also the header helpers the certificate
// stores use: the algorithm table, curve lookup, and the thumbprint and the
// certificate chain of a header's "x5c".
//
// Keys come only from the store: its raw key (an HMAC secret, or a
// SubjectPublicKeyInfo for RS and ES, never one for the other), or the key
// its JWS answer hands out for the header's "kid", "x5t", "x5t#S256" or
// "x5c". A "crit" list naming any other header (an extension not
// understood), empty, or not a list of texts leaves a token unverified.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/memory.h"

struct CertStoreInterface;
struct HashInterface;

namespace core {
class JSON;
class X509Chain;
}  // namespace core

// Values of the "alg" names (matched without case); 0 is any other name.
namespace jws_algorithm {
constexpr int kUnknown = 0;
constexpr int kHS256 = 1;
constexpr int kHS384 = 2;
constexpr int kHS512 = 3;
constexpr int kRS256 = 4;
constexpr int kRS384 = 5;
constexpr int kRS512 = 6;
constexpr int kES256 = 7;
constexpr int kES384 = 8;
constexpr int kES512 = 9;
}  // namespace jws_algorithm

// An "x5c" longer than this, or with a longer entry, is refused.
constexpr size_t kJWSMaxX5CEntries = 32;
constexpr size_t kJWSMaxX5CEntryLength = 64 * 1024;

namespace core {

// Checks run on a verified payload's root object, in the order added.
class JWSClaims : public MemoryTrackable {
 public:
  // true or a text: the claim may be missing; false: it is required.
  using Argument = std::variant<bool, const char*>;
  using Validator = bool (*)(void* payload, const Argument& argument);

  void Add(Validator validator, Argument argument);
  // False at the first check that fails; true for an empty set.
  bool Validate(void* payload) const;

 private:
  struct Check {
    Argument argument;
    Validator validator;
  };
  std::vector<Check> checks_;
};

// Time claims against the wall clock (Time_GetCurrentEncodedGMT), without
// allowance for skew. A claim that is present but not a number fails.
namespace JWSClaim {
// Fails once now >= "exp".
bool Exp(void* payload, const JWSClaims::Argument& argument);
// Fails while now < "nbf".
bool Nbf(void* payload, const JWSClaims::Argument& argument);
}  // namespace JWSClaim

}  // namespace core

// data/length: the token (need not be terminated); claims may be null.
// With verify the signature and then the claims are checked; without, the
// payload is only loaded. On failure json->error is 9 (malformed token, or an
// encrypted one), 10 (not verified, or a claim failed: the document is then
// emptied) or the parser's own code for a payload that is not JSON.
bool JWS_Decode(core::JSON* json, const core::JWSClaims* claims, CertStoreInterface* store, const char* data,
                size_t length, bool verify);

// header: the header's object. True when "alg" names a known algorithm.
bool JWS_HeaderGetAlgorithm(void* header, int* algorithm);
bool JWS_IsRS(int algorithm);
bool JWS_IsES(int algorithm);
// RS256, RS384 or RS512 for the SHA-256, SHA-384 or SHA-512 table; else 0.
int JWS_GetAlgorithmRS(const HashInterface* hashInterface);
// The curve identifier of an ES algorithm; null for the others.
const char* JWS_TranslateAlgorithmOid(int algorithm);
// The base64url digest of the first "x5c" certificate; empty when there is none.
std::string JWS_HeaderBase64ThumbprintFromX5C(void* header, const HashInterface* hashInterface);
// Appends the "x5c" certificates, leaf first. False without an "x5c" list,
// for one over the limits, or at the first entry that is not a certificate
// (those before it stay in the chain); an empty list adds nothing.
bool JWS_HeaderX509ChainHandleFromX5C(void* header, core::X509Chain* chain);
