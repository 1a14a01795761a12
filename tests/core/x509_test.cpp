/*
 * Reads the same fixture certificates with the core X509 functions and with OpenSSL, and requires
 * both to agree on names, serials, thumbprints and host matching. The helpers at the top bring
 * both sides into one form: Openssl parses what the command line tool prints, Libcrypto parses the
 * DER in process, and DumpLines strips the log prefixes from X509_Dump. Tests without a
 * counterpart in OpenSSL state the expected result themselves: loading, shrinking, refused
 * signatures, malformed input and aborts. The X509Test cases need the fixture folder, which SetUp
 * checks, while the death tests build what they need themselves.
 */
#include "core/x509.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/asn1.h"
#include "core/bigint.h"
#include "core/encoding.h"
#include "core/str.h"
#include "core/hash.h"
#include "tests/core/test_util.h"
#include "tests/core/x509_fixture.h"

namespace {

using x509_fixture::Der;
using x509_fixture::Load;
using x509_fixture::Path;

// What `openssl x509` prints about a fixture certificate.
struct OpensslView {
  // Keyed by the attribute's short name as openssl prints it, such as CN or O. Of a repeated
  // attribute the last value stays.
  std::map<std::string, std::string> subject, issuer;
  // The serial keeps openssl's own hex spelling, which the dump must reproduce exactly. The
  // digests are brought to lower case without colons by Fingerprint, to compare equal to what
  // Thumbprint returns.
  std::string serial, sha1, sha256;
  // In printed order, since the dump's lines are compared in order.
  std::vector<std::string> dns;
  std::string ca;  // "TRUE", "FALSE" or empty without basicConstraints
};

// Splits at commas, then at the first " = ": "O = Example, CN = Root" gives O and CN with their
// values. A value holding a comma would be cut there, and its remainder dropped unless it contains
// " = " itself, so fixture names compared this way must have no commas.
std::map<std::string, std::string> ParseName(std::string text) {
  std::map<std::string, std::string> out;
  std::stringstream parts(text);
  for (std::string part; std::getline(parts, part, ',');) {
    while (!part.empty() && part[0] == ' ') part.erase(0, 1);
    const size_t eq = part.find(" = ");
    if (eq != std::string::npos) out[part.substr(0, eq)] = part.substr(eq + 3);
  }
  return out;
}

// Turns "sha1 Fingerprint=AB:CD" and its line break into "abcd". Without a '=' the find returns
// npos, and npos + 1 wraps to 0, so the whole text is taken; empty output thus stays empty.
std::string Fingerprint(const std::string& line) {
  std::string hex;
  for (char c : line.substr(line.find('=') + 1))
    if (c != ':' && c != '\n') hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return hex;
}

// Runs the tool three times: once for the names, serial and extensions, then once for each digest.
// A failure is not reported here but leaves fields empty, so callers have to check one that is
// always printed, as the serial is.
OpensslView Openssl(const std::string& name) {
  const std::string base = "openssl x509 -inform DER -in " + Path(name + ".der") + " -noout ";
  OpensslView v;
  // Names as UTF-8 text, not escaped bytes.
  std::stringstream lines(test_util::Shell(
      base + "-nameopt oneline,-esc_msb -subject -issuer -serial -ext subjectAltName,basicConstraints 2>/dev/null"));
  std::string pending;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("subject=")) v.subject = ParseName(line.substr(8));
    if (line.starts_with("issuer=")) v.issuer = ParseName(line.substr(7));
    if (line.starts_with("serial=")) v.serial = line.substr(7);
    if (line.find("CA:TRUE") != std::string::npos) v.ca = "TRUE";
    if (line.find("CA:FALSE") != std::string::npos) v.ca = "FALSE";
    // Each line is split, whatever it holds, because the alternative names stand on a line of
    // their own below the extension's heading. The DNS: prefix picks them out; entries of another
    // kind, such as addresses, are left out.
    std::stringstream names(line);
    for (std::string item; std::getline(names, item, ',');) {
      while (!item.empty() && item[0] == ' ') item.erase(0, 1);
      if (item.starts_with("DNS:")) v.dns.push_back(item.substr(4));
    }
  }
  v.sha1 = Fingerprint(test_util::Shell(base + "-fingerprint -sha1"));
  v.sha256 = Fingerprint(test_util::Shell(base + "-fingerprint -sha256"));
  return v;
}

// Lower-case hex of the digest, or an empty string when the certificate has none to give, so the
// uninitialised buffer is never encoded.
std::string Thumbprint(void* x, const HashInterface* table) {
  uint8_t digest[HASH_MAXSIZE];
  if (!X509_Thumbprint(x, table, digest, table->kDigestSize)) return "";
  return core::Hex::Encode(std::span<const unsigned char>(digest, table->kDigestSize), true);
}

// cA of basicConstraints as openssl prints it.
std::string CaFlag(void* x) {
  // Element 0 of the extension's value is the SEQUENCE, and its own element 0 is cA if that is
  // present. cA defaults to false, so a first element that is not a one-byte, nonzero BOOLEAN
  // reads as "FALSE". A missing extension gives "" instead, matching an OpensslView whose ca was
  // never set.
  ASN1* value = core::internal::X509FindExtension(x, "2.5.29.19");
  if (!value) return "";
  ASN1* flag = ASN1_GetElement(ASN1_GetElement(value, 0), 0);
  return ASN1_GetType(flag) == asn1_type::kBoolean && ASN1_GetValueSize(flag) == 1 && ASN1_GetValuePtr(flag)[0]
             ? "TRUE"
             : "FALSE";
}

// The Dump's lines, without their prefixes.
std::vector<std::string> DumpLines(void* x) {
  // The separator is searched from "X509." onwards, since an earlier part of the log prefix may
  // hold " - " too. Later separators belong to the text: after the prefix, "Common Name - Root"
  // comes through whole.
  const std::string text = test_util::CaptureDebugLog([&] { X509_Dump(x); });
  std::vector<std::string> out;
  std::stringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (const size_t at = line.find(" - "); at != std::string::npos && line.find("X509.") != std::string::npos)
      out.push_back(line.substr(line.find(" - ", line.find("X509.")) + 3));
  return out;
}

// libcrypto's reading of a fixture certificate.
std::unique_ptr<::X509, void (*)(::X509*)> Libcrypto(const std::string& name) {
  // d2i_X509 moves the pointer it is given past what it read, hence the separate p. The result is
  // null if libcrypto cannot parse the bytes, so callers assert on it before use.
  const std::string der = Der(name);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return {d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free};
}

class X509Test : public testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so a failed fixture script shows up
  // once per test and not as a string of misleading mismatches.
  void SetUp() override { ASSERT_FALSE(x509_fixture::Dir().empty()); }
};

TEST_F(X509Test, AgreesWithOpensslOnNamesSerialsAltNamesAndThumbprints) {
  for (const char* name : {"root", "inter", "leaf", "leaf-sha1", "leaf-sha384", "leaf-sha512", "leaf-critical-san",
                           "leaf-nc", "ecroot", "ecleaf", "ec384leaf", "v1", "v0-explicit", "selfsigned",
                           "nobc-issuer", "t61-name"}) {
    SCOPED_TRACE(name);
    const OpensslView theirs = Openssl(name);
    // An empty serial means openssl did not read the file, and comparing the remaining fields
    // would say nothing.
    ASSERT_FALSE(theirs.serial.empty());
    core::ScopedX509 x = Load(name);
    core::X500 subject, issuer;
    ASSERT_TRUE(core::internal::X509GetSubject(x.get(), &subject));
    ASSERT_TRUE(core::internal::X509GetIssuer(x.get(), &issuer));
    // A missing attribute becomes an empty string, which is how X500 shows one as well.
    const auto field = [](const std::map<std::string, std::string>& m, const char* key) {
      const auto it = m.find(key);
      return it == m.end() ? std::string() : it->second;
    };
    EXPECT_EQ(subject.common_name, field(theirs.subject, "CN"));
    EXPECT_EQ(subject.organization, field(theirs.subject, "O"));
    EXPECT_EQ(subject.organizational_unit, field(theirs.subject, "OU"));
    EXPECT_EQ(issuer.common_name, field(theirs.issuer, "CN"));
    EXPECT_EQ(issuer.organization, field(theirs.issuer, "O"));
    EXPECT_EQ(Thumbprint(x.get(), &kSHA1Interface), theirs.sha1);
    EXPECT_EQ(Thumbprint(x.get(), &kSHA256Interface), theirs.sha256);
    EXPECT_EQ(CaFlag(x.get()), theirs.ca);

    // The dump says the same, in its order, with Base64 thumbprints.
    std::vector<std::string> expected;
    // The dump leaves out the line of an attribute the certificate lacks, so empty texts add
    // nothing. The serial and thumbprint lines below are pushed without this test because they are
    // expected for all these certificates.
    const auto add = [&](const std::string& prefix, const std::string& text) {
      if (!text.empty()) expected.push_back(prefix + text);
    };
    add("Common Name - ", subject.common_name);
    add("Issued - ", issuer.common_name);
    for (const std::string& dns : theirs.dns) add("Alt Name - ", dns);
    add("Organization - ", subject.organization);
    add("Organization Unit - ", subject.organizational_unit);
    expected.push_back("Serial Number - " + theirs.serial);
    for (auto [label, hex] : {std::pair{"SHA1", theirs.sha1}, std::pair{"SHA256", theirs.sha256}}) {
      expected.push_back(std::string(label) + " Thumbprint - " + hex);
      // The Base64 line encodes the raw digest and not its hex text, so the hex is turned back
      // into bytes first: the 20 bytes of a SHA-1 make 40 hex digits but 28 Base64 characters.
      const std::vector<uint8_t> bytes = String_ConvertFromHex(hex);
      expected.push_back(std::string(label) + " Base64 Thumbprint - " + core::Base64::Encode(bytes));
    }
    // Comparing the whole list also catches extra, repeated or reordered lines.
    EXPECT_EQ(DumpLines(x.get()), expected);
  }
}

TEST_F(X509Test, SignaturesAndKeys) {
  struct Case {
    const char* issuer;
    const char* certificate;
  };
  for (const Case& c : {Case{"root", "inter"}, Case{"inter", "leaf"}, Case{"inter", "leaf-sha1"},
                        Case{"inter", "leaf-sha384"}, Case{"inter", "leaf-sha512"}, Case{"ecroot", "ecleaf"},
                        Case{"ecroot", "ec384leaf"}, Case{"root", "v1"}, Case{"root", "v0-explicit"}}) {
    SCOPED_TRACE(c.certificate);
    core::ScopedX509 issuer = Load(c.issuer);
    core::ScopedX509 x = Load(c.certificate);
    // Mind the argument order: X509_VerifyIssued takes the issuer first, X509_CompareIssuer takes
    // the certificate first. The former checks the signature with the issuer's key, the latter
    // compares names.
    EXPECT_TRUE(X509_VerifyIssued(issuer.get(), x.get()));
    EXPECT_TRUE(X509_CompareIssuer(x.get(), issuer.get()));
    EXPECT_FALSE(X509_IsSelfSigned(x.get()));
    EXPECT_FALSE(X509_VerifyIssued(x.get(), x.get()));
    EXPECT_NE(X509_GetCryptAsymmetricHandle(x.get()), nullptr);
  }
  core::ScopedX509 root = Load("root");
  core::ScopedX509 inter = Load("inter");
  core::ScopedX509 twin = Load("inter-twin");
  core::ScopedX509 leaf = Load("leaf");
  EXPECT_TRUE(X509_IsSelfSigned(root.get()));
  // Same issuer name, other key.
  EXPECT_TRUE(X509_CompareIssuer(leaf.get(), twin.get()));
  // The name comparison accepts the twin, and the signature check is what tells it from the real
  // issuer. A matching name alone therefore proves nothing about who signed.
  EXPECT_FALSE(X509_VerifyIssued(twin.get(), leaf.get()));
  EXPECT_FALSE(X509_CompareIssuer(leaf.get(), root.get()));

  const HashInterface* digest = nullptr;
  // The loaded certificate is gone at the end of this statement, but digest stays usable because
  // it points at one of the static hash tables. That is also why the next line can compare
  // addresses.
  EXPECT_TRUE(X509_GetHashInterface(Load("leaf-sha384").get(), &digest));
  EXPECT_EQ(digest, &kSHA384Interface);
  EXPECT_TRUE(X509_GetHashInterface(Load("ecleaf").get(), &digest));
  EXPECT_EQ(digest, &kSHA256Interface);
}

// The version field is optional and shifts the serial, issuer and subject behind it by one
// element, so they must be found with or without it. The repeated passes show that reading does
// not alter the certificate in a way that spoils the next read.
TEST_F(X509Test, VersionOneAndExplicitVersionZeroReadTheSameOnEveryPass) {
  for (const char* name : {"v1", "v0-explicit"}) {
    SCOPED_TRACE(name);
    core::ScopedX509 root = Load("root");
    core::ScopedX509 x = Load(name);
    core::X500 issuer;
    BigInt serial;
    BigInt_SetWord(&serial, 0x4242);
    // The root is self-signed, so its issuer name is also its subject, the name that the
    // certificates it issued carry as issuer.
    ASSERT_TRUE(core::internal::X509GetIssuer(root.get(), &issuer));
    for (int pass = 0; pass < 3; ++pass) {
      core::X500 subject;
      ASSERT_TRUE(core::internal::X509GetSubject(x.get(), &subject));
      EXPECT_NE(subject.common_name.find(' '), std::string::npos);
      EXPECT_TRUE(X509_CompareByIssuerAndSerialNumber(x.get(), issuer, &serial));
      EXPECT_TRUE(X509_VerifyIssued(root.get(), x.get()));
    }
  }
}

TEST_F(X509Test, PemAndBase64Loading) {
  const std::string pem = test_util::ReadFile(Path("leaf.pem"));
  const std::string der = Der("leaf");
  ASSERT_TRUE(pem.starts_with(kBeginCertificate));
  core::ScopedX509 x(X509_Create());
  ASSERT_TRUE(X509_SetBase64(x.get(), pem.data(), pem.size()));
  EXPECT_EQ(x509_fixture::DerOf(x.get()), der);

  // The END marker makes the strict decoding fail, and the certificate stays.
  EXPECT_FALSE(X509_BuildFromBase64(x.get(), pem.data(), pem.size()));
  EXPECT_EQ(x509_fixture::DerOf(x.get()), der);
  // kBeginCertificate is an array, so its sizeof counts the terminating NUL, which the - 1 takes
  // off. The cut at the END marker then leaves the Base64 with its line breaks, which the strict
  // loader accepts.
  std::string lines = pem.substr(sizeof(kBeginCertificate) - 1);
  lines = lines.substr(0, lines.find(kEndCertificate));
  core::ScopedX509 y(X509_Create());
  ASSERT_TRUE(X509_BuildFromBase64(y.get(), lines.data(), lines.size()));
  EXPECT_EQ(x509_fixture::DerOf(y.get()), der);
  // A blank inside the Base64 is no line break.
  std::string spaced = lines;
  spaced.insert(10, " ");
  EXPECT_FALSE(X509_BuildFromBase64(y.get(), spaced.data(), spaced.size()));
  // The lenient loader drops it, and stops at the first bad group.
  EXPECT_TRUE(X509_SetBase64(y.get(), spaced.data(), spaced.size()));
  EXPECT_EQ(x509_fixture::DerOf(y.get()), der);
  // No group decodes here, and a result without any bytes counts as failure even for the lenient
  // loader.
  EXPECT_FALSE(X509_SetBase64(y.get(), "!!!!", 4));

  // After a build from a null tree the certificate holds no DER, whereas the strict loader's
  // failure above kept the old one. With no bytes there is nothing to hash, so the thumbprint
  // fails too.
  EXPECT_FALSE(X509_Build(y.get(), nullptr));
  EXPECT_EQ(x509_fixture::DerOf(y.get()), "");
  uint8_t digest[32];
  EXPECT_FALSE(X509_Thumbprint(y.get(), &kSHA256Interface, digest, sizeof(digest)));
}

TEST_F(X509Test, UnsupportedAndMalformedSignatures) {
  // Saved because the loop switches on kDebugKey for the verbose line; restored at the end so that
  // later tests log as before.
  const uint32_t flags = Debug_Flags();
  struct Case {
    const char* name;
    const char* line;  // the verbose line, or null for a silent failure
  };
  for (const Case& c : {Case{"md5", "Unsupported crypto algorithm 1.2.840.113549.1.1.4"},
                        Case{"dsa-sha1", "Unsupported crypto algorithm 1.2.840.10040.4.3"},
                        Case{"alg-mismatch", nullptr}, Case{"empty-bits", nullptr}}) {
    SCOPED_TRACE(c.name);
    core::ScopedX509 root = Load("root");
    core::ScopedX509 x = Load(c.name);
    // Starts as a valid table so that the null check below proves the failing call clears its
    // output and does not just leave it alone.
    const HashInterface* digest = &kSHA1Interface;
    std::string log = test_util::CaptureDebugLog([&] {
      Debug_SetFlags(Debug_Flags() | core::debug_flags::kDebugKey);
      EXPECT_FALSE(X509_GetHashInterface(x.get(), &digest));
    });
    EXPECT_EQ(digest, nullptr);
    if (c.line) {
      EXPECT_NE(log.find(c.line), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("Unsupported"), std::string::npos) << log;
    }
    // Without a digest the signature cannot be checked, and that must count as not issued.
    EXPECT_FALSE(X509_VerifyIssued(root.get(), x.get()));
    // The names still read.
    core::X500 subject;
    EXPECT_TRUE(core::internal::X509GetSubject(x.get(), &subject));
  }
  Debug_SetFlags(flags);
}

TEST_F(X509Test, ASubjectWithoutKnownAttributesCannotBeMatched) {
  core::ScopedX509 x = Load("country-only");
  core::ScopedX509 root = Load("root");
  core::X500 subject;
  // Reading the subject reports failure when it finds no attribute it knows, and leaves the name
  // empty. The comparison below, with this certificate in the issuer's place, must then fail: an
  // empty name matches nobody.
  EXPECT_FALSE(core::internal::X509GetSubject(x.get(), &subject));
  EXPECT_TRUE(subject.Empty());
  EXPECT_FALSE(X509_CompareIssuer(root.get(), x.get()));
  EXPECT_FALSE(X509_CompareSubjectName(x.get(), "ZZ"));
}

TEST_F(X509Test, AlternativeNamesMarkedCritical) {
  core::ScopedX509 x = Load("leaf-critical-san");
  // The critical flag is an optional BOOLEAN between an extension's identifier and its value. Code
  // that takes the second element for the value would find the flag here and miss the names.
  EXPECT_TRUE(X509_CompareSubjectName(x.get(), "alt.example.com"));
  EXPECT_TRUE(X509_CompareSubjectName(x.get(), "Critical.Example.Com"));
}

// Host matching beside libcrypto's X509_check_host with partial wildcards off.
TEST_F(X509Test, HostMatchingAgreesWithX509CheckHost) {
  const std::vector<std::string> certificates = {
      "host-plain", "host-wild",  "host-star",       "host-star-com", "host-partial", "host-inner", "host-idna",
      "host-upper", "host-cn",    "host-cn-wild",    "host-cn-and-san", "host-nul",   "host-long",  "leaf",
      "san-nul",    "san-long"};
  // 396 letters and ".com" make 400 characters. The host list also holds the first 320 of them,
  // all letters, so a comparison that cuts long names short would show up as a false match.
  const std::string longName = std::string(396, 'a') + ".com";
  // The two hosts with a NUL inside are built with explicit lengths, since a plain literal would
  // end at the NUL: "bank.example" is 12 characters, the NUL 1 and ".evil.example" 13, together
  // 26. Neither may pass for the name before its NUL.
  const std::vector<std::string> hosts = {"www.example.com",
                                          "WWW.EXAMPLE.COM",
                                          "example.com",
                                          "a.www.example.com",
                                          "foo.example.com",
                                          "f.example.com",
                                          "fo.example.com",
                                          "www.x.example.com",
                                          "x.com",
                                          "com",
                                          "*.example.com",
                                          "*",
                                          "cn.example.com",
                                          "san.example.com",
                                          "leaf.example.com",
                                          "a.cdn.example.com",
                                          "a.b.cdn.example.com",
                                          "cdn.example.com",
                                          "bank.example",
                                          std::string("bank.example\0.evil.example", 26),
                                          std::string("www.example.com\0", 16) + "x",
                                          "abc.xn--bcher-kva.example",
                                          "xn--a.xn--bcher-kva.example",
                                          longName,
                                          longName.substr(0, 320),
                                          "-a.example.com"};
  // The common name is never a pattern here; libcrypto treats it as one.
  const auto divergent = [](const std::string& certificate, const std::string& host) {
    // The host "*.example.com" is excepted because it equals the common name character for
    // character, so both sides must still agree on it. For the other hosts this certificate has to
    // be refused, whatever libcrypto says.
    return certificate == "host-cn-wild" && host != "*.example.com";
  };
  int matches = 0;
  for (const std::string& name : certificates) {
    const std::unique_ptr<::X509, void (*)(::X509*)> held = Libcrypto(name);
    ::X509* theirs = held.get();
    ASSERT_NE(theirs, nullptr) << name;
    core::ScopedX509 ours = Load(name);
    for (const std::string& host : hosts) {
      // X509_check_host returns negative values for errors, such as a host with a NUL inside, so
      // the result is compared with 1 and not merely tested for being nonzero.
      const bool expected =
          X509_check_host(theirs, host.data(), host.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
      const bool got = X509_CompareSubjectName(ours.get(), host);
      matches += got;
      if (divergent(name, host)) {
        EXPECT_FALSE(got) << host;
        continue;
      }
      // The host is shown in hex because some hold a NUL, which would be lost in plain output.
      EXPECT_EQ(got, expected) << name << " with host " << test_util::Hex(host);
    }
  }
  EXPECT_GT(matches, 10);  // the table is not all refusals
}

// Addresses match iPAddress names by their bytes (as X509_check_ip_asc),
// never a dNSName or the common name; names are read whatever the subject
// holds (as X509_check_host).
TEST_F(X509Test, AddressesAndNamesBesideAnEmptySubject) {
  // "::1" and "0:0:0:0:0:0:0:1" are two spellings of the same 16 bytes, so comparing addresses as
  // text would miss one of them.
  const std::vector<std::string> hosts = {"127.0.0.1", "::1",     "0:0:0:0:0:0:0:1", "127.0.0.2",
                                          "::2",       "10.0.0.1", "www.example.com", "ZZ"};
  int matches = 0;
  for (const std::string name : {"san-ip", "san-ip-as-dns", "empty-subject-san", "country-only-san", "leaf"}) {
    const std::unique_ptr<::X509, void (*)(::X509*)> held = Libcrypto(name);
    ::X509* theirs = held.get();
    ASSERT_NE(theirs, nullptr) << name;
    core::ScopedX509 ours = Load(name);
    for (const std::string& host : hosts) {
      // Good enough for this table alone: an IPv6 address with hex letters, such as fe80::1, would
      // be taken for a name and sent to the wrong libcrypto function.
      const bool address = host.find_first_not_of("0123456789.:") == std::string::npos;
      const bool expected = address ? X509_check_ip_asc(theirs, host.c_str(), 0) == 1
                                    : X509_check_host(theirs, host.data(), host.size(), 0, nullptr) == 1;
      // Unlike libcrypto, which has a function for each kind, X509_CompareSubjectName takes both
      // and decides by itself whether the host is an address.
      const bool got = X509_CompareSubjectName(ours.get(), host);
      matches += got;
      EXPECT_EQ(got, expected) << name << " with host " << host;
    }
  }
  EXPECT_EQ(matches, 6);  // san-ip four times, and the name of each subject without a common name
}

TEST_F(X509Test, ShrinkKeepsSerialSignatureAndKey) {
  core::ScopedX509 inter = Load("inter");
  core::ScopedX509 leaf = Load("leaf");
  core::X500 issuer;
  ASSERT_TRUE(core::internal::X509GetSubject(inter.get(), &issuer));
  BigInt serial;
  // The serial comes from openssl, so the comparison does not rest on our own reading of it.
  ASSERT_TRUE(BigInt_ImportHex(&serial, Openssl("leaf").serial.c_str()));
  ASSERT_TRUE(X509_CompareByIssuerAndSerialNumber(leaf.get(), issuer, &serial));
  ASSERT_TRUE(X509_VerifyIssued(inter.get(), leaf.get()));
  ASSERT_TRUE(X509_CompareSubjectName(leaf.get(), "leaf.example.com"));
  ASSERT_NE(X509_GetCryptAsymmetricHandle(leaf.get()), nullptr);
  EXPECT_TRUE(X509_Shrink(leaf.get()));
  // The issuer is shrunk as well, so the signature check below has to work with neither tree: it
  // needs the issuer's key and the certificate's own signature and signed bytes.
  EXPECT_TRUE(X509_Shrink(inter.get()));

  EXPECT_TRUE(X509_VerifyIssued(inter.get(), leaf.get()));
  EXPECT_NE(X509_GetCryptAsymmetricHandle(leaf.get()), nullptr);
  // Host matching outlives the tree, unlike the comparisons by issuer name that follow.
  EXPECT_TRUE(X509_CompareSubjectName(leaf.get(), "leaf.example.com"));
  // Names are read from the tree, which is gone.
  EXPECT_FALSE(X509_CompareByIssuerAndSerialNumber(leaf.get(), issuer, &serial));
  EXPECT_FALSE(X509_CompareIssuer(leaf.get(), inter.get()));

  // A loader brings the tree back.
  const std::string der = Der("leaf");
  // Reloading into the same object is enough. The issuer name and serial compared next were read
  // before the shrink and are held outside the certificates, so the still shrunk issuer does not
  // matter.
  ASSERT_TRUE(X509_BuildFromBuffer(leaf.get(), reinterpret_cast<const uint8_t*>(der.data()), der.size()));
  EXPECT_TRUE(X509_CompareByIssuerAndSerialNumber(leaf.get(), issuer, &serial));

  uint8_t digest[32];
  ASSERT_TRUE(X509_Thumbprint(leaf.get(), &kSHA256Interface, digest, sizeof(digest)));
  uint8_t expected[32];
  // A thumbprint covers the whole DER, so libcrypto's digest of the file must equal it.
  EVP_Digest(der.data(), der.size(), expected, nullptr, EVP_sha256(), nullptr);
  EXPECT_EQ(0, memcmp(digest, expected, 32));
}

// Hostile certificates are refused without unbounded work (run under the
// sanitizers too); none of them aborts.
TEST_F(X509Test, HostileCertificatesAreRefused) {
  core::ScopedX509 root = Load("root");
  core::X500 name;
  BigInt serial;
  BigInt_SetWord(&serial, 1);
  for (const char* file : {"serial-1mb", "modulus-zero", "deep-name", "bc-empty-bool"}) {
    SCOPED_TRACE(file);
    core::ScopedX509 x = Load(file);
    // The name is still empty in this loop, so no certificate may match it. The results of the
    // calls after this one are ignored on purpose: they only have to return.
    EXPECT_FALSE(X509_CompareByIssuerAndSerialNumber(x.get(), name, &serial));
    X509_Dump(x.get());
    X509_CompareSubjectName(x.get(), "example.com");
    X509_VerifyIssued(root.get(), x.get());
    X509_VerifyIssued(x.get(), x.get());
  }
  EXPECT_EQ(X509_GetCryptAsymmetricHandle(Load("modulus-zero").get()), nullptr);
  core::ScopedX509 deep = Load("deep-name");
  EXPECT_FALSE(core::internal::X509GetSubject(deep.get(), &name));
  EXPECT_EQ(X509_GetCryptAsymmetricHandle(deep.get()), nullptr);
  // A modulus of 0 costs nothing to refuse, however often it is asked.
  core::ScopedX509 zero = Load("modulus-zero");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(X509_IsSelfSigned(zero.get()));
  // Garbage of every length up to a certificate's prefix.
  const std::string der = Der("leaf");
  // Cuts of 1 to 63 bytes end before the length announced by the outer SEQUENCE. FromDer ignores
  // the loader's failure, so the queries run on a certificate that was never filled and must
  // simply answer false.
  for (size_t n = 1; n < 64; ++n) {
    core::ScopedX509 cut = x509_fixture::FromDer(der.substr(0, n));
    EXPECT_FALSE(X509_IsSelfSigned(cut.get()));
    EXPECT_FALSE(X509_CompareSubjectName(cut.get(), "leaf.example.com"));
  }
}

TEST(X509DeathTest, ProgrammingErrorsAbort) {
  // In this style the test program is started anew for each death check and runs up to the
  // statement in question, so threads running in the parent do not matter.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(X509_Delete(nullptr), "Pointer is NULL");
  // Zeroed memory carries no valid class header; the array gives the type check something real to
  // read.
  uint32_t notACertificate[16] = {};
  EXPECT_DEATH(X509_Shrink(notACertificate), "Class mismatch");
  // The aborts happen in child processes, so the parent's certificate survives them and is deleted
  // at the end. As it is a valid one, the null arguments are what the checks object to.
  void* x = X509_Create();
  EXPECT_DEATH(X509_GetASN1(x, nullptr, nullptr), "Pointer is NULL");
  EXPECT_DEATH(X509_GetHashInterface(x, nullptr), "Pointer is NULL");
  X509_Delete(x);
}

}  // namespace
