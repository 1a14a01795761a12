/*
 * Decodes a signed JSON token (header.payload.signature) into a JSON object and checks its
 * signature and time claims. JWS_Decode drives it: Split takes the token apart, Verified chooses a
 * way to check the signature from the header, and only then is the payload loaded and handed to
 * the claim validators. The parts travel in one Segments object, whose header pointer and signing
 * text borrow from the parsed document and from the caller's token. The functions at the end work
 * on a parsed header alone and turn its "x5c" list into a thumbprint or a certificate chain.
 */
#include "core/jws.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <span>
#include <string_view>

#include "core/asn1.h"
#include "core/asymmetric.h"
#include "core/authenticateflag.h"
#include "core/bigint.h"
#include "core/certstore.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/ecc.h"
#include "core/encoding.h"
#include "core/hash.h"
#include "core/hmac.h"
#include "core/json.h"
#include "core/log.h"
#include "core/str.h"
#include "core/time.h"
#include "core/x509.h"
#include "core/x509chain.h"

namespace {

namespace alg = jws_algorithm;

// Maps the "alg" text of a header to an algorithm. A new row needs more than its name: DigestOf
// must know the value, and the range tests IsHS, JWS_IsRS and JWS_IsES must place it in its
// family.
constexpr StringTableItem kAlgorithms[] = {
    {alg::kUnknown, "Unknown"}, {alg::kHS256, "HS256"}, {alg::kHS384, "HS384"}, {alg::kHS512, "HS512"},
    {alg::kRS256, "RS256"},     {alg::kRS384, "RS384"}, {alg::kRS512, "RS512"}, {alg::kES256, "ES256"},
    {alg::kES384, "ES384"},     {alg::kES512, "ES512"},
};

// The header members that decoding reads.
constexpr std::string_view kProcessedHeaders[] = {"alg", "kid", "x5c", "x5t", "x5t#S256"};

// The encoding bound of one rebuilt ECDSA signature element.
constexpr size_t kSignatureBuffer = 320;

// The number in an algorithm's name picks the digest, whatever the family: HS384, RS384 and ES384
// all give SHA-384. The result is null for kUnknown, so a caller that has not ruled that out must
// test it.
const HashInterface* DigestOf(int algorithm) {
  switch (algorithm) {
    case alg::kHS256:
    case alg::kRS256:
    case alg::kES256:
      return &kSHA256Interface;
    case alg::kHS384:
    case alg::kRS384:
    case alg::kES384:
      return &kSHA384Interface;
    case alg::kHS512:
    case alg::kRS512:
    case alg::kES512:
      return &kSHA512Interface;
    default:
      return nullptr;
  }
}

// Like JWS_IsRS and JWS_IsES, a range test: it holds only while the constants of a family are
// numbered in a row.
bool IsHS(int algorithm) { return algorithm >= alg::kHS256 && algorithm <= alg::kHS512; }

// Owns a dictionary for the length of a scope. Copying is off because two owners of one handle
// would release it twice.
struct ScopedDictionary {
  ScopedDictionary() : handle(Dictionary_Create()) {}
  ~ScopedDictionary() { Dictionary_Release(&handle); }
  ScopedDictionary(const ScopedDictionary&) = delete;
  ScopedDictionary& operator=(const ScopedDictionary&) = delete;
  void* handle;
};

// Owns a key handle, which may be null: some callers wrap an out parameter that was perhaps never
// filled.
struct ScopedKey {
  explicit ScopedKey(void* key = nullptr) : handle(key) {}
  ~ScopedKey() {
    if (handle) CryptAsymmetric_Release(&handle);
  }
  ScopedKey(const ScopedKey&) = delete;
  ScopedKey& operator=(const ScopedKey&) = delete;
  void* handle;
};

using Bytes = std::vector<unsigned char>;

// The decoded parts of one token.
struct Segments {
  // Owns the parsed header; the pointer below leads into it and must not outlive it.
  ScopedDictionary document;
  void* header = nullptr;  // the header's object inside document
  Bytes payload;
  Bytes signature;
  // The encoded text up to the last point, as received, because the signature covers those exact
  // characters and not the decoded bytes. It is a view into the caller's token, which must outlive
  // this object.
  std::string_view signing_input;
};

Bytes UrlDecode(std::string_view text) { return core::Base64::UrlDecode(std::string(text)); }

// Fills s from the token, or answers false with s perhaps partly filled. The header is parsed
// before the rest is decoded, so an encrypted token is turned away early. An empty header, payload
// or signature fails too.
bool Split(std::string_view token, Segments& s) {
  const size_t first = token.find('.');
  if (first == std::string_view::npos) return false;
  const Bytes header = UrlDecode(token.substr(0, first));
  if (header.empty()) return false;
  core::JSON parser(s.document.handle);
  if (!parser.Load(header.data(), header.size())) return false;
  s.header = Dictionary_SkipRoot(s.document.handle);
  // The encrypted form is not decoded here.
  if (Dictionary_ContainsKey(s.header, "enc")) return false;
  // Searching from the back finds the point before the signature. In "a.b.c" first is 1 and last
  // is 3, so the payload is the one character at 2 and the signing text is "a.b"; in "a.b" both
  // searches meet the same point and the token is refused.
  const size_t last = token.rfind('.');
  if (last == first) return false;
  s.payload = UrlDecode(token.substr(first + 1, last - first - 1));
  s.signature = UrlDecode(token.substr(last + 1));
  if (s.payload.empty() || s.signature.empty()) return false;
  s.signing_input = token.substr(0, last);
  return true;
}

// SEQUENCE { SEQUENCE { OID, ... }, BIT STRING }.
bool IsSubjectPublicKeyInfo(const ASN1* info) {
  // The count is settled before any element is fetched, so the two fetches below ask for elements
  // that exist.
  int count = 0;
  if (ASN1_GetType(info) != asn1_type::kSequence || !ASN1_GetElementCount(info, &count) || count != 2) return false;
  ASN1* algorithm = ASN1_GetElement(const_cast<ASN1*>(info), 0);
  return ASN1_GetType(algorithm) == asn1_type::kSequence &&
         ASN1_GetType(ASN1_GetElement(algorithm, 0)) == asn1_type::kObjectIdentifier &&
         ASN1_GetType(ASN1_GetElement(const_cast<ASN1*>(info), 1)) == asn1_type::kBitString;
}

// Whether raw key bytes are really an encoded public key. HmacPath uses this to refuse such bytes
// as a shared secret.
bool KeyIsSubjectPublicKeyInfo(const uint8_t* key, size_t length) {
  ASN1 root;
  return ASN1_Decode(&root, key, length) && IsSubjectPublicKeyInfo(ASN1_GetElement(&root, 0));
}

// One half of R||S as a DER INTEGER: the fewest bytes of the magnitude,
// after a zero byte when the first has its top bit set. The verifier takes
// strict DER only, and the ASN.1 encoder writes magnitudes without a sign.
bool EncodeInteger(std::span<const unsigned char> bytes, uint8_t* out) {
  while (bytes.size() > 1 && bytes.front() == 0) bytes = bytes.subspan(1);
  // For the half 00 9A 01 the loop leaves 9A 01; 9A has its top bit set, so pad is 1, length is 3
  // and the output is 02 03 00 9A 01. A half of nothing but zeros keeps one of them and becomes 02
  // 01 00.
  const size_t pad = !bytes.empty() && (bytes.front() & 0x80) != 0 ? 1 : 0;
  const size_t length = pad + bytes.size();
  // Up to 127 the DER length fits in one byte, which is all that out[1] provides for. The limit
  // also keeps the output at 129 bytes or fewer, well inside kSignatureBuffer.
  if (bytes.empty() || length > 127) return false;  // halves are far shorter
  out[0] = 0x02;
  out[1] = static_cast<uint8_t>(length);
  // Serves as the pad byte; without padding the copy below starts here and overwrites it.
  out[2] = 0;
  std::memcpy(out + 2 + pad, bytes.data(), bytes.size());
  return true;
}

// Checks a signature by public key over the encoded signing text. The algorithm comes from the
// token and the key from elsewhere, so the two must agree in kind, RSA or the named curve, before
// anything is verified. HMAC algorithms are refused here, having no public key.
bool SignatureVerify(void* key, int algorithm, std::string_view input, const Bytes& signature) {
  const HashInterface* hash = DigestOf(algorithm);
  if (!hash || IsHS(algorithm)) return false;
  uint8_t digest[HASH_MAXSIZE] = {};
  if (!Hash_QuickDigest(hash, input.data(), input.size(), digest, sizeof(digest))) return false;
  const size_t digestLength = static_cast<size_t>(hash->kDigestSize);
  if (JWS_IsRS(algorithm)) {
    if (CryptAsymmetric_GetInterface(key) != &kRSAInterface) return false;
    return CryptAsymmetric_Verify(key, digest, digestLength, signature.data(), signature.size(), 2);
  }
  // R then S, each exactly as long as the order of the curve that the
  // algorithm names.
  const EC* curve = CryptAsymmetric_GetCurve(key);
  // Unknown, HMAC and RSA algorithms have left by now, so the algorithm is an ES one and its OID
  // is not null, as strcmp requires.
  if (!curve || std::strcmp(curve->curve, JWS_TranslateAlgorithmOid(algorithm)) != 0) return false;
  // The order of P-256 takes 32 bytes, so an ES256 signature must have 64; that of P-521 takes 66,
  // so ES512 needs 132.
  const size_t half = static_cast<size_t>(BigInt_ByteCount(EC_GetN(curve)));
  if (half == 0 || signature.size() != 2 * half) return false;
  uint8_t r[kSignatureBuffer], s[kSignatureBuffer], sequence[kSignatureBuffer] = {};
  const std::span<const unsigned char> bytes(signature);
  size_t length = 0;
  // The verifier wants a DER sequence where the token carries bare R||S, so the halves are encoded
  // and appended in that order. The sizes given for r and s are those of the buffers, not of the
  // integers in them.
  if (!EncodeInteger(bytes.first(half), r) || !EncodeInteger(bytes.last(half), s) ||
      !ASN1_EncodeSequenceAddNode(nullptr, sequence, sizeof(sequence), r, sizeof(r), &length) ||
      !ASN1_EncodeSequenceAddNode(nullptr, sequence, sizeof(sequence), s, sizeof(s), &length)) {
    return false;
  }
  return CryptAsymmetric_Verify(key, digest, digestLength, sequence, length, 2);
}

// Any one of these members sends the token to CertificatePath, whatever its algorithm.
bool NamesCertificate(void* header) {
  for (const char* member : {"x5c", "kid", "x5t", "x5t#S256"})
    if (Dictionary_ContainsKey(header, member)) return true;
  return false;
}

// Lets the store find and judge the certificate that the header names, then checks the signature
// with the key it hands out. An HMAC algorithm gets no further than SignatureVerify, which refuses
// it.
bool CertificatePath(const Segments& s, int algorithm, CertStoreInterface* store) {
  void* key = nullptr;
  bool distrusted = false;
  const bool trusted = CertStoreInterface_X509IsTrustedJWS(store, s.header, &key, &distrusted);
  // Takes ownership before the verdict is looked at, so a key handed out along with a refusal is
  // released as well.
  ScopedKey owned(key);
  if (!trusted || distrusted) return false;
  // Only the security-off answer trusts without handing out a key.
  if (!key) return !Authenticate_Enabled();
  return SignatureVerify(key, algorithm, s.signing_input, s.signature);
}

// Recomputes the MAC over the signing text with the store's key and compares. Verified calls this
// for HS algorithms alone, which is why the digest is used without a null test.
bool HmacPath(const Segments& s, int algorithm, CertStoreInterface* store) {
  const uint8_t* key = nullptr;
  int32_t keyLength = 0;
  if (!CertStoreInterface_GetKey(store, &key, &keyLength) || keyLength <= 0) return false;
  const size_t length = static_cast<size_t>(keyLength);
  // A published key must not double as the secret.
  if (KeyIsSubjectPublicKeyInfo(key, length)) return false;
  const HashInterface* hash = DigestOf(algorithm);
  // Demands the full digest, 32 bytes for HS256. The comparison below runs over the signature's
  // length, so a shorter one would otherwise be matched on its first bytes only.
  if (s.signature.size() != hash->kDigestSize) return false;
  uint8_t mac[HASH_MAXSIZE];
  if (!HMAC_QuickDigest(hash, s.signing_input.data(), s.signing_input.size(), key, length, mac, sizeof(mac)))
    return false;
  // Takes the same time wherever the first difference lies, unlike memcmp.
  return CRYPTO_memcmp(mac, s.signature.data(), s.signature.size()) == 0;
}

// For a header that names no certificate: the store's key must itself be an encoded public key,
// and the signature is checked with it directly. info points into root, so root has to stay until
// the key is built.
bool RawKeyPath(const Segments& s, int algorithm, CertStoreInterface* store) {
  const uint8_t* bytes = nullptr;
  int32_t keyLength = 0;
  if (!CertStoreInterface_GetKey(store, &bytes, &keyLength) || keyLength <= 0) return false;
  ASN1 root;
  if (!ASN1_Decode(&root, bytes, static_cast<size_t>(keyLength))) return false;
  ASN1* info = ASN1_GetElement(&root, 0);
  if (!IsSubjectPublicKeyInfo(info)) return false;
  ScopedKey key(CryptAsymmetric_Create());
  if (!CryptAsymmetric_SetPublicKeyFromASN1(key.handle, info)) return false;
  return SignatureVerify(key.handle, algorithm, s.signing_input, s.signature);
}

// A "crit" list may name only headers this system processes: an extension
// that a recipient does not understand makes the token invalid (RFC 7515,
// 4.1.11). The list must hold texts and must not be empty.
bool CriticalHeadersUnderstood(void* header) {
  if (!Dictionary_ContainsKey(header, "crit")) return true;
  void* list = nullptr;
  if (!Dictionary_GetListByKey(header, "crit", &list)) return false;
  void* item = nullptr;
  bool any = false;
  for (bool more = Dictionary_ItemGetFirst(list, &item); more; more = Dictionary_ItemGetNext(list, item, &item)) {
    const char* value = nullptr;
    int length = 0;
    if (Dictionary_ItemGetType(list, item) != core::dictionary_kind::kString ||
        !Dictionary_ItemGetBufferPtr(list, item, &value, &length) || length < 0) {
      return false;
    }
    const std::string_view name(value, static_cast<size_t>(length));
    if (std::find(std::begin(kProcessedHeaders), std::end(kProcessedHeaders), name) == std::end(kProcessedHeaders))
      return false;
    any = true;
  }
  // Still false after an empty list, which is thereby refused. ["x5t"] passes, while ["exp"] has
  // already failed in the loop.
  return any;
}

// Picks the way to check a signature. The order matters: critical headers first, then a known
// algorithm, then a named certificate ahead of the algorithm's family, so an HS256 token with a
// "kid" never reaches HmacPath.
bool Verified(const Segments& s, CertStoreInterface* store) {
  if (!CriticalHeadersUnderstood(s.header)) return false;
  int algorithm = alg::kUnknown;
  // The result can be ignored: the function sets kUnknown before it looks, and the next line tests
  // for that.
  JWS_HeaderGetAlgorithm(s.header, &algorithm);
  if (algorithm == alg::kUnknown) return false;
  if (NamesCertificate(s.header)) return CertificatePath(s, algorithm, store);
  if (IsHS(algorithm)) return HmacPath(s, algorithm, store);
  return RawKeyPath(s, algorithm, store);
}

// The "x5c" list, when it is within the limits.
void* X5CList(void* header) {
  void* list = nullptr;
  if (!Dictionary_GetListByKey(header, "x5c", &list)) return nullptr;
  // The cast also turns a negative count into a huge one, which the limit then refuses.
  if (static_cast<size_t>(Dictionary_ItemGetCount(list)) > kJWSMaxX5CEntries) return nullptr;
  return list;
}

// The text of one "x5c" entry; false when it is no text or too long.
bool X5CEntry(void* list, void* item, std::string_view* text) {
  // The text handed out is a view of the item's own characters, so it is good only while the
  // header's dictionary is. The sign of length is tested before the casts, which would make a
  // negative one huge.
  const char* value = nullptr;
  int length = 0;
  if (Dictionary_ItemGetType(list, item) != core::dictionary_kind::kString ||
      !Dictionary_ItemGetBufferPtr(list, item, &value, &length) || length < 0 ||
      static_cast<size_t>(length) > kJWSMaxX5CEntryLength) {
    return false;
  }
  *text = std::string_view(value, static_cast<size_t>(length));
  return true;
}

// The outline of a Certificate: SEQUENCE {tbsCertificate SEQUENCE, algorithm, signature}.
bool LooksLikeCertificate(ASN1* element) {
  // A quick look at the shape, made before X509_Build is given the element.
  int count = 0;
  return ASN1_GetType(element) == asn1_type::kSequence && ASN1_GetElementCount(element, &count) && count == 3 &&
         ASN1_GetType(ASN1_GetElement(element, 0)) == asn1_type::kSequence;
}

// One time claim: a number compared with now, or a missing claim that the
// argument allows.
bool TimeClaim(void* payload, const core::JWSClaims::Argument& argument, const char* name, bool expiry) {
  core::CheckPointer(payload);
  int kind = 0;
  if (!Dictionary_GetTypeByKey(payload, name, &kind)) {
    // A bool argument says whether the claim may be missing: true accepts, false refuses. An
    // argument of another type accepts a missing claim too.
    if (const bool* optional = std::get_if<bool>(&argument)) return *optional;
    return true;
  }
  double value = 0;
  // A time written as text, such as "1000", fails here rather than being converted.
  if ((kind != core::dictionary_kind::kInt64 && kind != core::dictionary_kind::kFloat64) ||
      !Dictionary_GetFloatByKey(payload, name, &value)) {
    core::LogDebug("JWS claim %s is not a number", name);
    return false;
  }
  // There is no leeway, and the limits differ at equality: at time 1000 an "exp" of 1000 has
  // already failed, while an "nbf" of 1000 passes.
  const double now = Time_GetCurrentEncodedGMT();
  if (expiry && now >= value) {
    core::LogDebug("JWS claim exp failed validation (%.0f >= %.0f)", now, value);
    return false;
  }
  if (!expiry && now < value) {
    core::LogDebug("JWS claim nbf failed validation (%.0f < %.0f)", now, value);
    return false;
  }
  return true;
}

}  // namespace

namespace core {

void JWSClaims::Add(Validator validator, Argument argument) {
  core::CheckPointer(reinterpret_cast<const void*>(validator));
  checks_.push_back({argument, validator});
}

// Runs the checks in the order they were added and stops at the first that fails; with none added
// the payload passes.
bool JWSClaims::Validate(void* payload) const {
  for (const Check& check : checks_)
    if (!check.validator(payload, check.argument)) return false;
  return true;
}

namespace JWSClaim {

bool Exp(void* payload, const JWSClaims::Argument& argument) { return TimeClaim(payload, argument, "exp", true); }

bool Nbf(void* payload, const JWSClaims::Argument& argument) { return TimeClaim(payload, argument, "nbf", false); }

}  // namespace JWSClaim
}  // namespace core

// Loads the token's payload into json and answers whether it may be used. With verify off, neither
// the signature nor the claims are looked at, even when claims are given.
bool JWS_Decode(core::JSON* json, const core::JWSClaims* claims, CertStoreInterface* store, const char* data,
                size_t length, bool verify) {
  core::CheckPointer(json);
  core::CheckPointer(store);
  if (length > 0) core::CheckPointer(data);
  Segments s;
  if (!Split(std::string_view(data ? data : "", length), s)) {
    json->error = core::JSON::kErrorDecodeSignature;
    return false;
  }
  // Comes before the payload is parsed, so with verify on json never receives content whose
  // signature check failed.
  if (verify && !Verified(s, store)) {
    json->error = core::JSON::kErrorAuthenticate;
    return false;
  }
  if (!json->Load(s.payload.data(), s.payload.size())) return false;
  if (verify && claims) {
    void* target = json->GetTarget();
    if (!target || !claims->Validate(Dictionary_SkipRoot(target))) {
      // The claims can be read only after loading, so a refused payload is already in json and has
      // to be cleared. The error is set after the reset, so that the reset cannot disturb it.
      json->Reset();
      json->error = core::JSON::kErrorAuthenticate;
      return false;
    }
  }
  return true;
}

// Answers false, with kUnknown stored, when "alg" is missing, is no text or is not recognised;
// *algorithm is therefore set on every return.
bool JWS_HeaderGetAlgorithm(void* header, int* algorithm) {
  core::CheckPointer(algorithm);
  *algorithm = alg::kUnknown;
  const char* name = nullptr;
  if (!Dictionary_GetStringPtrByKey(header, "alg", &name)) return false;
  *algorithm = String_ValueFromTable(kAlgorithms, name);
  return *algorithm != alg::kUnknown;
}

bool JWS_IsRS(int algorithm) { return algorithm >= alg::kRS256 && algorithm <= alg::kRS512; }

bool JWS_IsES(int algorithm) { return algorithm >= alg::kES256 && algorithm <= alg::kES512; }

// DigestOf in reverse for the RSA family. Interfaces are told apart by address, so a copy of one
// would not be recognised.
int JWS_GetAlgorithmRS(const HashInterface* hashInterface) {
  if (hashInterface == &kSHA256Interface) return alg::kRS256;
  if (hashInterface == &kSHA384Interface) return alg::kRS384;
  if (hashInterface == &kSHA512Interface) return alg::kRS512;
  return alg::kUnknown;
}

// The OID of the curve that goes with an ES algorithm, in the form SignatureVerify compares with
// the key's curve. The number in the name is the digest's, not always the curve's: ES512 goes with
// P-521. Other algorithms give null.
const char* JWS_TranslateAlgorithmOid(int algorithm) {
  switch (algorithm) {
    case alg::kES256:
      return "1.2.840.10045.3.1.7";
    case alg::kES384:
      return "1.3.132.0.34";
    case alg::kES512:
      return "1.3.132.0.35";
    default:
      return nullptr;
  }
}

// Hashes the DER bytes of the first "x5c" entry, the signer's own certificate, and encodes the
// digest for use in URLs. Every failure, from a missing list to text that does not decode, gives
// an empty string.
std::string JWS_HeaderBase64ThumbprintFromX5C(void* header, const HashInterface* hashInterface) {
  core::CheckPointer(hashInterface);
  void* list = X5CList(header);
  void* item = nullptr;
  std::string_view text;
  if (!list || !Dictionary_ItemGetFirst(list, &item) || !X5CEntry(list, item, &text)) return {};
  const Bytes der = core::Base64::Decode(text, true);
  uint8_t digest[HASH_MAXSIZE] = {};
  if (der.empty() || hashInterface->kDigestSize > sizeof(digest) ||
      !Hash_QuickDigest(hashInterface, der.data(), der.size(), digest, sizeof(digest))) {
    return {};
  }
  return core::Base64::UrlEncode(std::span<const unsigned char>(digest, hashInterface->kDigestSize));
}

// Adds the "x5c" certificates to chain in list order and stops at the first bad entry. Those added
// before it stay in the chain, so after false the caller should not use what chain holds.
bool JWS_HeaderX509ChainHandleFromX5C(void* header, core::X509Chain* chain) {
  core::CheckPointer(chain);
  void* list = X5CList(header);
  if (!list) return false;
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(list, &item); more; more = Dictionary_ItemGetNext(list, item, &item)) {
    std::string_view text;
    if (!X5CEntry(list, item, &text)) return false;
    const Bytes der = core::Base64::Decode(text, false);
    if (der.empty()) return false;
    ASN1 root;
    if (!ASN1_Decode(&root, der.data(), der.size())) return false;
    ASN1* element = ASN1_GetElement(&root, 0);
    core::ScopedX509 certificate(X509_Create());
    // The outline is checked first, then the certificate is built, and only a finished one is
    // moved into the chain.
    if (!LooksLikeCertificate(element) || !X509_Build(certificate.get(), element) ||
        !chain->Add(std::move(certificate))) {
      return false;
    }
  }
  return true;
}
