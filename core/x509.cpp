/*
 * Keeps a certificate as raw DER and decodes it only when an item is first asked for. Building
 * stores the bytes after Reset has dropped everything derived from older ones. Read then makes the
 * ASN.1 tree and locates the fields, and small helpers copy single items into the handle, where
 * serial, signature and key stay cached. Signature checks hash the TBSCertificate bytes inside der
 * and pass the digest to the issuer's key. Host matching works on a separate copy of the
 * alternative names, which is filled when the subject is read.
 */
#include "core/x509.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstring>
#include <vector>

#include "core/asn1.h"
#include "core/asymmetric.h"
#include "core/bigint.h"
#include "core/class.h"
#include "core/debug.h"
#include "core/encoding.h"
#include "core/hash.h"
#include "core/memory.h"

namespace {

// Object identifiers are dotted text because they are compared directly with the strings
// ASN1_ParseOid returns.
constexpr const char* kSubjectAltName = "2.5.29.17";
constexpr const char* kExtendedKeyUsage = "2.5.29.37";
constexpr const char* kCodeSigning = "1.3.6.1.5.5.7.3.3";
constexpr const char* kCommonName = "2.5.4.3";
constexpr const char* kOrganization = "2.5.4.10";
constexpr const char* kOrganizationalUnit = "2.5.4.11";
// Whole tag bytes, class bits included: 0xA0 and 0xA3 are the constructed context tags [0] and [3]
// of TBSCertificate, 0x82 and 0x87 the primitive tags [2] and [7] of a GeneralName.
constexpr uint8_t kExplicitVersion = 0xA0;
constexpr uint8_t kExtensionsTag = 0xA3;
constexpr uint8_t kDnsNameTag = 0x82;
constexpr uint8_t kIpAddressTag = 0x87;
// Serial numbers are at most 20 bytes; far longer ones are refused before
// any arithmetic sees them.
constexpr int32_t kMaxSerialBytes = 64;

struct X509Struct {
  ClassStruct header;
  ClassPrintStruct log{};
  // Tree nodes point into these bytes (Read subtracts der.data() from a node pointer), so they may
  // change only once the tree is gone.
  std::vector<uint8_t> der;
  // The TBSCertificate inside der, as an offset (set when the tree is first read).
  size_t signed_offset = 0;
  size_t signed_size = 0;
  // The content of the subjectAltName OCTET STRING, still encoded. It does not depend on the tree,
  // so host matching works after X509_Shrink if the subject was read before.
  std::vector<uint8_t> alt_names;
  // The encoded number, one less than the usual name: 2 means v3, and a missing version field
  // gives 0 (v1).
  int32_t version = 0;
  // Zero doubles as "not read yet", so a serial that really is zero is parsed again on each
  // request.
  BigInt serial;
  core::X500 issuer;
  core::X500 subject;
  const HashInterface* signature_digest = nullptr;
  std::vector<uint8_t> signature;
  // The certificate's own reference, which ends in Reset.
  void* key = nullptr;
  // Null until first decoded; empty (but present) after X509_Shrink.
  ASN1* tree = nullptr;
};

// The default argument is evaluated at the call site, so the check receives the caller's location
// instead of this one.
X509Struct* Self(void* handle, const std::source_location& where = std::source_location::current()) {
  core::CheckHandle(handle, kX509ClassId, where);
  return static_cast<X509Struct*>(handle);
}

// Fills the log identity on first use; a null class_name marks it as still blank. It stores self
// as a raw pointer, so the struct must stay at its address.
ClassPrintStruct* Identity(X509Struct* self) {
  if (!self->log.class_name) {
    self->log.instance_id = self->header.instance_id;
    self->log.class_name = "X509";
    self->log.sub_name = nullptr;
    self->log.verbose_level = -1;
    self->log.user = self;
    self->log.print = X509_LogInternal;
  }
  return &self->log;
}

// Needed before new bytes are stored: the readers return a cached serial, signature or key without
// looking at der, so old values would otherwise answer for the new certificate.
void Reset(X509Struct* self) {
  if (self->tree) ASN1_Delete(self->tree);
  self->tree = nullptr;
  self->der.clear();
  self->signed_offset = self->signed_size = 0;
  self->alt_names.clear();
  self->version = 0;
  BigInt_Reset(&self->serial);
  self->issuer = {};
  self->subject = {};
  self->signature_digest = nullptr;
  self->signature.clear();
  if (self->key) CryptAsymmetric_Release(&self->key);
}

// The parts of the decoded tree that every item is read from.
struct Fields {
  ASN1* certificate = nullptr;
  ASN1* tbs = nullptr;
  int g = 0;  // index of serialNumber in tbs

  // Offsets count from serialNumber: 1 is the signature algorithm, 2 the issuer, 4 the subject, 5
  // the public key. With an explicit version g is 1, so the subject is tbs[5]; without one it is
  // tbs[4].
  ASN1* At(int offset) const { return ASN1_GetElement(tbs, g + offset); }
  // Optional unique identifiers may stand before the extensions, so these are looked for at the
  // end. The result is the SEQUENCE inside the [3] wrapper.
  ASN1* Extensions() const {
    int count = 0;
    ASN1_GetElementCount(tbs, &count);
    ASN1* last = ASN1_GetElement(tbs, count - 1);
    // Indexes up to g + 5 belong to the fixed fields. With g = 1 and 7 elements the last one is
    // the public key and fails the tag test; an eighth with tag 0xA3 passes.
    if (count <= g + 5 || !last || ASN1_GetTag(last) != kExtensionsTag) return nullptr;
    return ASN1_GetElement(last, 0);
  }
};

// Decodes the DER when there is no tree yet, and finds the fields. The
// field index comes from tbs[0] on every pass, so an explicit version 0
// reads the same each time.
bool Read(X509Struct* self, Fields* f) {
  // A tree that exists but is empty, after X509_Shrink or a failed decode, is not decoded again;
  // the lookup of the first field below then finds nothing and Read fails.
  if (!self->tree) {
    if (self->der.empty()) return false;
    ASN1_Create(&self->tree);
    if (!ASN1_Decode(self->tree, self->der.data(), self->der.size())) {
      ASN1_Reset(self->tree);
      return false;
    }
    ASN1* tbs = ASN1_GetElement(ASN1_GetElement(self->tree, 0), 0);
    if (tbs) {
      // An offset stays usable once the tree is emptied, which lets X509_VerifyIssued find the
      // signed bytes without a tree.
      self->signed_offset = static_cast<size_t>(ASN1_GetNodePtr(tbs) - self->der.data());
      self->signed_size = static_cast<size_t>(ASN1_GetNodeSize(tbs));
    }
  }
  f->certificate = ASN1_GetElement(self->tree, 0);
  f->tbs = ASN1_GetElement(f->certificate, 0);
  ASN1* first = ASN1_GetElement(f->tbs, 0);
  if (!first) return false;
  if (ASN1_GetTag(first) == kExplicitVersion) {
    uint32_t version = 0;
    // The [0] element is only a wrapper; the INTEGER is its first child.
    if (!ASN1_ParseInt32(ASN1_GetElement(first, 0), &version)) return false;
    self->version = static_cast<int32_t>(version);
    f->g = 1;
  } else {
    self->version = 0;
    f->g = 0;
  }
  return true;
}

bool ReadSerial(X509Struct* self) {
  if (!BigInt_IsZero(&self->serial)) return true;
  Fields f;
  if (!Read(self, &f)) return false;
  ASN1* node = f.At(0);
  if (ASN1_GetValueSize(node) > kMaxSerialBytes) return false;
  return ASN1_ParseBigInt(node, &self->serial);
}

// Accepts ECDSA with SHA-2, the PKCS #1 RSA family, and the older SHA-1 forms of ECDSA and RSA.
// The RSA prefix also covers MD5 with RSA (1.2.840.113549.1.1.4), which is why the digest is
// tested first.
bool IsSupportedSignature(const std::string& algorithm, const HashInterface* digest) {
  // MD5 and CRC carry no signature: collisions are practical.
  if (digest == &kMD5Interface || digest == &kCRCInterface) return false;
  return algorithm.starts_with("1.2.840.10045.4.3.") || algorithm.starts_with("1.2.840.113549.1.1.") ||
         algorithm == "1.2.840.10045.4.1" || algorithm == "1.3.14.3.2.29";
}

// Stores digest and value only after all checks have passed, so a failed call leaves both as they
// were.
bool ReadSignature(X509Struct* self) {
  if (!self->signature.empty()) return true;
  Fields f;
  if (!Read(self, &f)) return false;
  const std::string algorithm = ASN1_ParseOid(ASN1_GetElement(f.At(1), 0));
  if (algorithm.empty()) return false;
  // The algorithm is stated twice, inside the signed part and beside the signature. Only the inner
  // one is covered by the signature, so that one is used and the outer must agree with it.
  const std::string outer = ASN1_ParseOid(ASN1_GetElement(ASN1_GetElement(f.certificate, 1), 0));
  if (outer.size() != algorithm.size() || !std::equal(outer.begin(), outer.end(), algorithm.begin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
      }))
    return false;
  const HashInterface* digest = Hash_InterfaceFromOid(algorithm);
  if (!digest) return false;
  if (!IsSupportedSignature(algorithm, digest)) {
    X509_VerboseLog(self, 0, "Unsupported crypto algorithm %s", algorithm.c_str());
    return false;
  }
  ASN1* bits = ASN1_GetElement(f.certificate, 2);
  // The unused-bits byte must be there.
  if (ASN1_GetType(bits) != asn1_type::kBitString || ASN1_GetValueSize(bits) < 1) return false;
  self->signature_digest = digest;
  const uint8_t* value = ASN1_GetValuePtr(bits);
  // The first content byte of a BIT STRING counts its unused bits and is skipped: 257 content
  // bytes give a 256-byte signature.
  self->signature.assign(value + 1, value + ASN1_GetValueSize(bits));
  return true;
}

// Built from the tree on each call, with no cached shortcut. It also fails when the name has no
// organization, unit or common name text, so two such names do not count as equal in
// X509_CompareIssuer.
bool ReadIssuer(X509Struct* self) {
  Fields f;
  if (!Read(self, &f)) return false;
  return self->issuer.Build(f.At(2));
}

// The Extension with that identifier among the extensions, and its value:
// the element after the identifier and the optional critical flag.
ASN1* FindExtension(const Fields& f, const char* oid, bool* found) {
  *found = false;
  ASN1* extensions = f.Extensions();
  for (int i = 0; ASN1* extension = ASN1_GetElement(extensions, i); ++i) {
    // The first match wins; a repeated extension further on is not looked at.
    if (ASN1_ParseOid(ASN1_GetElement(extension, 0)) != oid) continue;
    *found = true;
    ASN1* value = ASN1_GetElement(extension, 1);
    // DER leaves out a critical flag that is FALSE, so element 1 is either the BOOLEAN or already
    // the value.
    if (ASN1_GetType(value) == asn1_type::kBoolean) value = ASN1_GetElement(extension, 2);
    return value;
  }
  return nullptr;
}

bool ReadAltNames(X509Struct* self, const Fields& f) {
  bool found = false;
  ASN1* value = FindExtension(f, kSubjectAltName, &found);
  // An absent extension is fine, but one without an OCTET STRING makes the read fail. The node
  // alone could not tell the two apart, since it may be null in both cases.
  if (!found) return true;
  if (ASN1_GetType(value) != asn1_type::kOctetString) return false;
  const uint8_t* bytes = ASN1_GetValuePtr(value);
  self->alt_names.assign(bytes, bytes + ASN1_GetValueSize(value));
  return true;
}

// The alternative names are read whatever the subject holds: a server may
// be named there alone, under an empty subject.
bool ReadSubject(X509Struct* self) {
  Fields f;
  if (!Read(self, &f)) return false;
  // Kept as two statements: joining the calls with && would skip ReadAltNames whenever the subject
  // gives no text.
  const bool named = self->subject.Build(f.At(4));
  // Extensions belong to v3 (encoded as 2), so lower versions pass without a look at them.
  const bool alternatives = self->version <= 1 || ReadAltNames(self, f);
  return named && alternatives;
}

// Loads the public key on first use. A failed load caches nothing, so the next call tries again.
void* ReadKey(X509Struct* self) {
  if (self->key) return self->key;
  Fields f;
  if (!Read(self, &f)) return nullptr;
  void* key = CryptAsymmetric_Create();
  // The key logs through the certificate, with self as its callback context, so it depends on the
  // certificate staying alive.
  CryptAsymmetric_SetLogCallback(key, self, X509_Log);
  if (!CryptAsymmetric_SetPublicKeyFromASN1(key, f.At(5))) {
    CryptAsymmetric_Release(&key);
    return nullptr;
  }
  self->key = key;
  return key;
}

// Folds ASCII letters only, whatever the locale; other bytes must be equal. Testing a alone for
// NUL is enough, since a NUL in b differs from any other byte in a.
bool CaseEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char l = static_cast<unsigned char>(a[i]);
    unsigned char r = static_cast<unsigned char>(b[i]);
    if (l == 0) return false;  // a name with a NUL never matches
    if (l >= 'A' && l <= 'Z') l = static_cast<unsigned char>(l - 'A' + 'a');
    if (r >= 'A' && r <= 'Z') r = static_cast<unsigned char>(r - 'A' + 'a');
    if (l != r) return false;
  }
  return true;
}

bool IsAlnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool StartsIdna(std::string_view text) { return text.size() >= 4 && CaseEqual(text.substr(0, 4), "xn--"); }

// The position of the pattern's wildcard when it is a valid one: the whole
// first label of a name with at least two labels after it, not an
// internationalised label. npos otherwise (the pattern is then literal).
size_t ValidStar(std::string_view p) {
  // "*.example.com" gives star 0 and two dots, so 0 is returned. "*.com" has one dot only,
  // "w*.example.com" meets the star with labelStart already false, and "a.*.example.com" meets it
  // after a dot; these three return npos.
  size_t star = std::string_view::npos;
  // labelStart holds until a label has its first character, and hyphen while the last character
  // was a hyphen. Together they reject empty labels and labels that begin or end with a hyphen.
  bool labelStart = true;
  bool hyphen = false;
  bool idna = false;
  int dots = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '*') {
      const bool atEnd = i + 1 == p.size() || p[i + 1] == '.';
      if (star != std::string_view::npos || idna || dots > 0 || !labelStart || !atEnd)
        return std::string_view::npos;
      star = i;
      labelStart = false;
    } else if (IsAlnum(c)) {
      if (labelStart && StartsIdna(p.substr(i))) idna = true;
      labelStart = false;
      hyphen = false;
    } else if (c == '.') {
      if (labelStart || hyphen) return std::string_view::npos;
      labelStart = true;
      idna = false;
      ++dots;
    } else if (c == '-') {
      if (labelStart) return std::string_view::npos;
      hyphen = true;
    } else {
      return std::string_view::npos;
    }
  }
  // The end of the text closes the last label, so the tests made at a dot are repeated here; a
  // trailing dot fails because labelStart is still true.
  if (labelStart || hyphen || dots < 2) return std::string_view::npos;
  return star;
}

bool WildcardMatch(std::string_view pattern, size_t star, std::string_view host) {
  const std::string_view suffix = pattern.substr(star + 1);  // begins with '.'
  // This also keeps the unsigned subtractions below from wrapping around.
  if (host.size() < suffix.size() + 1) return false;         // the label matches one character at least
  if (!CaseEqual(host.substr(host.size() - suffix.size()), suffix)) return false;
  const std::string_view label = host.substr(0, host.size() - suffix.size());
  if (label == "*") return true;
  return std::all_of(label.begin(), label.end(),
                     [](char c) { return IsAlnum(static_cast<unsigned char>(c)) || c == '-'; });
}

// A star in the wrong place is an ordinary character: "w*.example.com" matches only that same
// text.
bool DnsNameMatches(std::string_view pattern, std::string_view host) {
  const size_t star = ValidStar(pattern);
  if (star == std::string_view::npos) return CaseEqual(pattern, host);
  return WildcardMatch(pattern, star, host);
}

// Calls fn with each alternative name of that tag (dNSName, iPAddress)
// until it answers true.
template <typename F>
bool ForEachAltName(X509Struct* self, uint8_t tag, F fn) {
  // Also empty when the subject has not been read yet, so callers run ReadSubject first.
  if (self->alt_names.empty()) return false;
  ASN1* tree = nullptr;
  // A temporary tree over the copied names. It is deleted before returning, so fn must not keep
  // the view it receives.
  ASN1_Create(&tree);
  bool found = false;
  if (ASN1_Decode(tree, self->alt_names.data(), self->alt_names.size())) {
    ASN1* names = ASN1_GetElement(tree, 0);
    for (int i = 0; ASN1* name = ASN1_GetElement(names, i); ++i) {
      if (ASN1_GetTag(name) != tag) continue;
      const auto* value = reinterpret_cast<const char*>(ASN1_GetValuePtr(name));
      if (fn(std::string_view(value ? value : "", static_cast<size_t>(ASN1_GetValueSize(name))))) {
        found = true;
        break;
      }
    }
  }
  ASN1_Delete(tree);
  return found;
}

template <typename F>
bool ForEachDnsName(X509Struct* self, F fn) {
  return ForEachAltName(self, kDnsNameTag, fn);
}

// The address bytes of an IPv4 or IPv6 literal (without brackets); empty
// for a host name.
std::string AddressBytes(std::string_view host) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(host);
  unsigned char bytes[sizeof(in6_addr)];
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) return std::string(reinterpret_cast<char*>(bytes), 4);
  if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) return std::string(reinterpret_cast<char*>(bytes), 16);
  return {};
}

std::string HexOf(const uint8_t* data, size_t length) {
  return core::Hex::Encode(std::span<const unsigned char>(data, length), true);
}

}  // namespace

namespace core {

bool X500::Build(ASN1* node) {
  if (!node) return false;
  bool set = false;
  for (int i = 0; ASN1* rdn = ASN1_GetElement(node, i); ++i) {
    ASN1* attribute = ASN1_GetElement(rdn, 0);
    const std::string type = ASN1_ParseOid(ASN1_GetElement(attribute, 0));
    std::string* target = type == kCommonName           ? &common_name
                          : type == kOrganization       ? &organization
                          : type == kOrganizationalUnit ? &organizational_unit
                                                        : nullptr;
    // Other attribute types do not count towards the result, so a name holding just a country
    // returns false.
    if (!target) continue;
    *target = ASN1_ParseString(ASN1_GetElement(attribute, 1));
    if (!target->empty()) set = true;
  }
  return set;
}

bool X500::Empty() const { return organization.empty() && organizational_unit.empty() && common_name.empty(); }

namespace internal {

// Copies the name out, so the result does not depend on the certificate's lifetime. On failure
// name is left untouched.
bool X509GetIssuer(void* x, X500* name) {
  X509Struct* self = Self(x);
  core::CheckPointer(name);
  if (!ReadIssuer(self)) return false;
  *name = self->issuer;
  return true;
}

bool X509GetSubject(void* x, X500* name) {
  X509Struct* self = Self(x);
  core::CheckPointer(name);
  if (!ReadSubject(self)) return false;
  *name = self->subject;
  return true;
}

ASN1* X509FindExtension(void* x, const char* oid) {
  X509Struct* self = Self(x);
  core::CheckPointer(oid);
  Fields f;
  if (!Read(self, &f)) return nullptr;
  bool found = false;
  ASN1* value = FindExtension(f, oid, &found);
  return ASN1_GetType(value) == asn1_type::kOctetString ? value : nullptr;
}

bool X509AllowsCodeSigning(void* x) {
  ASN1* value = X509FindExtension(x, kExtendedKeyUsage);
  // The decoded content of the extension hangs below its OCTET STRING node, so the list of
  // purposes is element 0. Without the extension the answer is false: code signing has to be named
  // explicitly.
  ASN1* purposes = ASN1_GetElement(value, 0);
  if (ASN1_GetType(purposes) != asn1_type::kSequence) return false;
  for (int i = 0; ASN1* purpose = ASN1_GetElement(purposes, i); ++i)
    if (ASN1_ParseOid(purpose) == kCodeSigning) return true;
  return false;
}

}  // namespace internal
}  // namespace core

void* X509_Create() {
  auto* self = core::NewHandle<X509Struct>();
  self->header.Init(kX509ClassId, nullptr);
  return self;
}

void X509_Delete(void* x) {
  X509Struct* self = Self(x);
  // Needed before the handle goes: tree and key are raw pointers that the struct's destructor
  // would not release.
  Reset(self);
  core::DeleteHandle(self);
}

bool X509_SetBase64(void* x, const char* text, size_t length) {
  X509Struct* self = Self(x);
  if (length > 0) core::CheckPointer(text);
  std::string_view rest(text ? text : "", length);
  // sizeof counts the terminating NUL, hence the - 1. The header line is recognised only at the
  // very start of the text.
  if (rest.starts_with(kBeginCertificate)) rest.remove_prefix(sizeof(kBeginCertificate) - 1);
  if (const size_t end = rest.find(kEndCertificate); end != std::string_view::npos) rest = rest.substr(0, end);
  std::string kept;
  kept.reserve(rest.size());
  for (char c : rest)
    if (static_cast<unsigned char>(c) >= 33 && static_cast<unsigned char>(c) <= 126) kept.push_back(c);
  std::vector<unsigned char> bytes = core::Base64::Decode(kept, true);
  // Runs whether or not anything was decoded, so a failed call leaves the certificate empty,
  // unlike X509_BuildFromBase64.
  Reset(self);
  self->der.assign(bytes.begin(), bytes.end());
  return !self->der.empty();
}

bool X509_BuildFromBase64(void* x, const char* text, size_t length) {
  // Called for its handle check alone, so that a bad handle is caught before any decoding.
  Self(x);
  if (length > 0) core::CheckPointer(text);
  std::string_view rest(text ? text : "", length);
  if (rest.starts_with(kBeginCertificate)) rest.remove_prefix(sizeof(kBeginCertificate) - 1);
  std::string kept;
  kept.reserve(rest.size());
  for (char c : rest)
    if (c != '\r' && c != '\n') kept.push_back(c);
  const std::vector<unsigned char> bytes = core::Base64::Decode(kept, false);
  // Returns before X509_BuildFromBuffer is reached, whose Reset would drop the present content.
  if (bytes.empty()) return false;
  return X509_BuildFromBuffer(x, bytes.data(), bytes.size());
}

// True means only that bytes were stored; malformed DER shows at the first read. The bytes must
// not point into this certificate's own DER, which Reset clears before the copy.
bool X509_BuildFromBuffer(void* x, const uint8_t* bytes, size_t length) {
  X509Struct* self = Self(x);
  Reset(self);
  if (length == 0) return false;
  core::CheckPointer(bytes);
  self->der.assign(bytes, bytes + length);
  return true;
}

// node must not come from this certificate's own tree, because Reset deletes that before node is
// read.
bool X509_Build(void* x, ASN1* node) {
  X509Struct* self = Self(x);
  Reset(self);
  const int32_t size = ASN1_GetNodeSize(node);
  if (size <= 0) return false;
  const uint8_t* start = ASN1_GetNodePtr(node);
  self->der.assign(start, start + size);
  return true;
}

bool X509_Shrink(void* x) {
  X509Struct* self = Self(x);
  // Emptied but not deleted: with a null pointer Read would decode der again and bring the tree
  // back.
  if (self->tree) ASN1_Reset(self->tree);
  return true;
}

// The pointer refers to the certificate's own storage and holds until it is rebuilt or deleted.
// With nothing built the length is 0 and the call still succeeds.
bool X509_GetASN1(void* x, const uint8_t** bytes, size_t* length) {
  X509Struct* self = Self(x);
  core::CheckPointer(bytes);
  core::CheckPointer(length);
  *bytes = self->der.data();
  *length = self->der.size();
  return true;
}

// Hashes all stored bytes, signature included, and needs no tree, so it also works after
// X509_Shrink.
bool X509_Thumbprint(void* x, const HashInterface* hashInterface, uint8_t* out, size_t outSize) {
  X509Struct* self = Self(x);
  core::CheckPointer(hashInterface);
  core::CheckPointer(out);
  if (self->der.empty()) return false;
  return Hash_QuickDigest(hashInterface, self->der.data(), self->der.size(), out, outSize);
}

bool X509_GetHashInterface(void* x, const HashInterface** hashInterface) {
  X509Struct* self = Self(x);
  core::CheckPointer(hashInterface);
  *hashInterface = nullptr;
  if (!ReadSignature(self)) return false;
  *hashInterface = self->signature_digest;
  return true;
}

void* X509_GetCryptAsymmetricHandle(void* x) { return ReadKey(Self(x)); }

bool X509_VerifyDigest(void* x, const uint8_t* digest, size_t length, const uint8_t* signature,
                       size_t signatureLength, int form, bool logFailure) {
  X509Struct* self = Self(x);
  void* key = ReadKey(self);
  if (!key) return false;
  if (CryptAsymmetric_Verify(key, digest, length, signature, signatureLength, form)) return true;
  if (logFailure) X509_VerboseLog(self, 0, "Verify signature failed");
  return false;
}

bool X509_VerifyIssued(void* issuer, void* certificate) {
  X509Struct* by = Self(issuer);
  X509Struct* self = Self(certificate);
  // The result can be ignored, because signature_digest below tells whether there is a digest to
  // use.
  ReadSignature(self);
  uint8_t digest[HASH_MAXSIZE] = {};
  void* hash = Hash_Create();
  bool processed = false;
  if (self->signature_digest && self->signed_size > 0) {
    Hash_SetInterface(hash, self->signature_digest);
    // The original encoded bytes are hashed, since the signature covers exactly these.
    processed = Hash_Process(hash, self->der.data() + self->signed_offset, self->signed_size);
  }
  if (!processed) {
    Hash_Delete(&hash);
    X509_VerboseLog(by, 0, "Hash process failed");
    return false;
  }
  const size_t size = static_cast<size_t>(Hash_GetDigestSize(hash));
  const bool got = Hash_GetDigest(hash, digest, sizeof(digest));
  Hash_Delete(&hash);
  if (!got) {
    X509_VerboseLog(by, 0, "Failed to get digest");
    return false;
  }
  // Silent when both handles are the same: X509_IsSelfSigned puts this question to ordinary
  // certificates too, where failure is the normal answer.
  return X509_VerifyDigest(issuer, digest, size, self->signature.data(), self->signature.size(), 2,
                           issuer != certificate);
}

// Decided by the signature, not by names: equal issuer and subject names do not make a certificate
// self-signed if another key signed it.
bool X509_IsSelfSigned(void* x) { return X509_VerifyIssued(x, x); }

// Compares names only, which does not show that the candidate's key made the signature;
// X509_VerifyIssued does that.
bool X509_CompareIssuer(void* x, void* candidate) {
  X509Struct* self = Self(x);
  X509Struct* other = Self(candidate);
  if (!ReadIssuer(self) || !ReadSubject(other)) return false;
  return self->issuer == other->subject;
}

bool X509_CompareByIssuerAndSerialNumber(void* x, const core::X500& name, const void* serial) {
  X509Struct* self = Self(x);
  core::CheckPointer(serial);
  if (!ReadIssuer(self) || !ReadSerial(self)) return false;
  return self->issuer == name && BigInt_Equal(&self->serial, serial);
}

bool X509_CompareSubjectName(void* x, std::string_view host) {
  X509Struct* self = Self(x);
  // Loads the alternative names along with the subject. The result is ignored, because a
  // certificate with an empty subject reports failure even when its alternatives were read.
  if (self->subject.Empty()) ReadSubject(self);
  // A NUL never matches; a leading dot is no host name.
  if (host.empty() || host[0] == '.' || host.find('\0') != std::string_view::npos) return false;
  // An address matches the same address bytes only, never a name.
  if (const std::string address = AddressBytes(host); !address.empty())
    return ForEachAltName(self, kIpAddressTag, [&](std::string_view bytes) { return bytes == address; });
  // Set by the first dNSName, matching or not. If that is "a.example.com" and the host is
  // "b.example.com", the common name is not consulted, even when it equals the host.
  bool hasDnsName = false;
  const bool matched = ForEachDnsName(self, [&](std::string_view pattern) {
    hasDnsName = true;
    return DnsNameMatches(pattern, host);
  });
  if (matched) return true;
  // The common name counts only when no dNSName is given, and never as a pattern.
  return !hasDnsName && CaseEqual(self->subject.common_name, host);
}

bool X509_Dump(void* x) {
  X509Struct* self = Self(x);
  // Results are ignored here and below, so that a partly readable certificate still shows what it
  // has.
  ReadSubject(self);
  ReadIssuer(self);
  ReadSerial(self);
  const auto line = [&](const char* format, const std::string& text) {
    if (!text.empty()) X509_Log(self, format, text.c_str());
  };
  line("Common Name - %s", self->subject.common_name);
  line("Issued - %s", self->issuer.common_name);
  ForEachDnsName(self, [&](std::string_view name) {
    // Takes at most 239 bytes and then cuts at the first NUL, which is where %s would stop anyway.
    std::string text(name.substr(0, 239));
    text.resize(std::strlen(text.c_str()));
    line("Alt Name - %s", text);
    // Answering false keeps the iteration going, so that each name is printed.
    return false;
  });
  line("Organization - %s", self->subject.organization);
  line("Organization Unit - %s", self->subject.organizational_unit);
  X509_Log(self, "Serial Number - %s", BigInt_ExportHex(&self->serial).c_str());
  for (const HashInterface* table : {&kSHA1Interface, &kSHA256Interface}) {
    uint8_t digest[HASH_MAXSIZE];
    const size_t size = static_cast<size_t>(table->kDigestSize);
    if (!X509_Thumbprint(self, table, digest, size)) continue;
    const char* name = table == &kSHA1Interface ? "SHA1" : "SHA256";
    X509_Log(self, "%s Thumbprint - %s", name, HexOf(digest, size).c_str());
    X509_Log(self, "%s Base64 Thumbprint - %s", name,
             core::Base64::Encode(std::span<const unsigned char>(digest, size)).c_str());
  }
  return true;
}

bool X509_Log(void* x, const char* format, ...) {
  X509Struct* self = Self(x);
  va_list args;
  va_start(args, format);
  const bool ok = ClassPrint_VLog(Identity(self), 0, format, args);
  va_end(args);
  return ok;
}

// level only decides whether the message is written; the message itself goes out at level 0, as in
// X509_Log.
bool X509_VerboseLog(void* x, int level, const char* format, ...) {
  X509Struct* self = Self(x);
  ClassPrintStruct* identity = Identity(self);
  if (!ClassPrint_IsVerboseLevel(identity, level)) return false;
  va_list args;
  va_start(args, format);
  const bool ok = ClassPrint_VLog(identity, 0, format, args);
  va_end(args);
  return ok;
}

// The print function that Identity installs. It ignores its context and logs at debug level with
// its own file and line as the source.
bool X509_LogInternal(void*, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const bool ok = Log_VPrintInt(core::log_level::kDebug, __FILE__, __LINE__, 0, true, format, args);
  va_end(args);
  return ok;
}
