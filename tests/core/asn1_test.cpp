#include "core/asn1.h"

#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/bigint.h"
#include "tests/core/bignum_oracle.h"
#include "tests/core/test_util.h"

namespace {

using bignum_test::Bytes;
using bignum_test::MillisecondsSince;
using bignum_test::Random;

// A decoded tree with its buffer.
struct Tree {
  std::vector<uint8_t> data;
  ASN1* root = nullptr;
  bool ok = false;
  explicit Tree(std::vector<uint8_t> bytes) : data(std::move(bytes)) {
    ASN1_Create(&root);
    ok = ASN1_Decode(root, data.data(), data.size());
  }
  explicit Tree(const std::string& hex) : Tree(Bytes(hex)) {}
  ~Tree() { ASN1_Delete(root); }
  ASN1* at(std::initializer_list<int> path) const {
    ASN1* node = root;
    for (int i : path) node = ASN1_GetElement(node, i);
    return node;
  }
  int count(ASN1* node) const {
    int n = -1;
    ASN1_GetElementCount(node, &n);
    return n;
  }
};

TEST(ASN1Test, DecodesTheBasicShapes) {
  {
    Tree t("3003020105");
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(t.count(t.root), 1);
    ASN1* seq = t.at({0});
    EXPECT_EQ(ASN1_GetType(seq), 16);
    EXPECT_EQ(ASN1_GetTag(seq), 0x30);
    EXPECT_EQ(ASN1_GetNodeSize(seq), 5);
    EXPECT_EQ(ASN1_GetValueSize(seq), 3);
    uint32_t v = 0;
    EXPECT_TRUE(ASN1_ParseInt32(t.at({0, 0}), &v));
    EXPECT_EQ(v, 5u);
  }
  {
    Tree t("30800201050000");
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(ASN1_GetValueSize(t.at({0})), 5);
    EXPECT_EQ(t.count(t.at({0})), 1);
  }
  {
    Tree t("3000020105");
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(t.count(t.root), 2);
    EXPECT_EQ(ASN1_GetType(t.at({1})), 2);
  }
  {
    Tree t("0403020107");
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(t.count(t.at({0})), 1);
    EXPECT_EQ(ASN1_GetType(t.at({0, 0})), 2);
  }
  {
    Tree t("0402FFFF");
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(t.count(t.at({0})), 0);
  }
  {
    Tree t("02010500");  // one stray byte after the last element is ignored
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(t.count(t.root), 1);
  }
  // A definite child keeps its length: the stray byte inside the inner
  // SEQUENCE must not become the start of the next sibling.
  {
    Tree t("3008300305000102010" "7");
    ASSERT_TRUE(t.ok);
    ASSERT_EQ(t.count(t.at({0})), 2);
    EXPECT_EQ(ASN1_GetValueSize(t.at({0, 0})), 3);
    uint32_t v = 0;
    EXPECT_TRUE(ASN1_ParseInt32(t.at({0, 1}), &v));
    EXPECT_EQ(v, 7u);
  }
}

TEST(ASN1Test, RefusesMalformedInput) {
  const char* cases[] = {
      "30FF",              // length byte 0xFF
      "3005020105",        // content longer than the buffer
      "3084",              // long form cut off at the end
      "308400",            // long form cut off
      "308201",            // long form cut off
      "3084FFFFFFFF00",    // length beyond 31 bits
      "30890100000000000000",  // nine length bytes
      "3080020105000500",  // end-of-contents 00 05
      "0480020100",        // indefinite primitive
      "1F0100",            // high tag number form
      "0D0100",            // tag number 13
      "30013000",          // constructed content of one byte
  };
  for (const char* hex : cases) {
    Tree t{std::string(hex)};
    EXPECT_FALSE(t.ok) << hex;
    EXPECT_EQ(t.count(t.root), 0) << hex;
  }
  // A failing level removes what it had appended.
  Tree t("3003020105" "3005020105");
  EXPECT_FALSE(t.ok);
  EXPECT_EQ(t.count(t.root), 0);
}

TEST(ASN1Test, DeepNestingIsRefusedQuickly) {
  for (bool indefinite : {false, true}) {
    const int depth = 10000;
    std::vector<uint8_t> data;
    if (indefinite) {
      for (int i = 0; i < depth; ++i) data.insert(data.end(), {0x30, 0x80});
      data.insert(data.end(), {0x05, 0x00});
      for (int i = 0; i < depth; ++i) data.insert(data.end(), {0x00, 0x00});
    } else {
      // Four-byte lengths, outermost first.
      for (int i = 0; i < depth; ++i) {
        const size_t n = 5 * static_cast<size_t>(depth - 1 - i) + 2;
        data.insert(data.end(), {0x30, 0x83, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                                 static_cast<uint8_t>(n)});
      }
      data.insert(data.end(), {0x05, 0x00});
    }
    const auto start = bignum_test::ThreadCpuClock::now();
    Tree t(data);
    EXPECT_FALSE(t.ok);
    EXPECT_LT(MillisecondsSince(start), 10.0) << "indefinite " << indefinite;
  }
  // The deepest accepted nesting.
  std::vector<uint8_t> data;
  for (int i = 0; i < kASN1MaxDepth - 1; ++i) data.insert(data.end(), {0x30, 0x80});
  data.insert(data.end(), {0x05, 0x00});
  for (int i = 0; i < kASN1MaxDepth - 1; ++i) data.insert(data.end(), {0x00, 0x00});
  Tree ok(data);
  EXPECT_TRUE(ok.ok);
  data.insert(data.begin(), {0x30, 0x80});
  data.insert(data.end(), {0x00, 0x00});
  Tree tooDeep(data);
  EXPECT_FALSE(tooDeep.ok);

  // Speculative decoding of deeply nested OCTET STRINGs stops at the limit
  // without failing the decode.
  std::vector<uint8_t> octets;
  for (int i = 0; i < 5000; ++i) {
    const size_t n = 5 * static_cast<size_t>(5000 - 1 - i) + 2;
    octets.insert(octets.end(), {0x04, 0x83, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                                 static_cast<uint8_t>(n)});
  }
  octets.insert(octets.end(), {0x05, 0x00});
  const auto start = bignum_test::ThreadCpuClock::now();
  Tree octetTree(octets);
  EXPECT_TRUE(octetTree.ok);
  EXPECT_LT(MillisecondsSince(start), 10.0);
}

std::string Oid(const std::string& hex) {
  Tree t(hex);
  return ASN1_ParseOid(t.at({0}));
}

std::string OpenSslOid(std::vector<uint8_t> content) {
  ASN1_OBJECT* object = ASN1_OBJECT_create(NID_undef, content.data(), static_cast<int>(content.size()), nullptr, nullptr);
  char text[512] = {};
  OBJ_obj2txt(text, sizeof(text), object, 1);
  ASN1_OBJECT_free(object);
  return text;
}

TEST(ASN1Test, ObjectIdentifiers) {
  EXPECT_EQ(Oid("0603550403"), "2.5.4.3");
  EXPECT_EQ(Oid("06025584"), "");    // ends inside a subidentifier
  EXPECT_EQ(Oid("0600"), "");
  EXPECT_EQ(Oid("0203550403"), "");  // not an identifier
  EXPECT_EQ(Oid("06092A864886F70D010101"), "1.2.840.113549.1.1.1");
  EXPECT_EQ(Oid("06028837"), "2.999");           // first subidentifier of two bytes
  EXPECT_EQ(Oid("06017F"), "2.47");
  EXPECT_EQ(Oid("0603558003"), "");             // non-minimal 0x80 byte
  EXPECT_EQ(Oid("060B2A81FFFFFFFFFFFFFFFF7F"), "1.2.18446744073709551615");  // 2^64 - 1
  EXPECT_EQ(Oid("060B2A82808080808080808000"), "");  // 2^64 does not fit
  EXPECT_EQ(Oid("060A2AFFFFFFFFFFFFFFFF7F"), "1.2.9223372036854775807");

  // Random identifiers with arcs below 2^64 against libcrypto.
  for (int i = 0; i < 300; ++i) {
    std::vector<uint8_t> content;
    const int arcs = 1 + static_cast<int>(Random()() % 8);
    for (int a = 0; a < arcs; ++a) {
      uint64_t arc = Random()() >> (Random()() % 64);
      if (a == 0) arc %= 200;
      std::vector<uint8_t> groups;
      do {
        groups.insert(groups.begin(), static_cast<uint8_t>(arc & 0x7F));
        arc >>= 7;
      } while (arc);
      for (size_t g = 0; g + 1 < groups.size(); ++g) groups[g] |= 0x80;
      content.insert(content.end(), groups.begin(), groups.end());
    }
    std::vector<uint8_t> der = {0x06, static_cast<uint8_t>(content.size())};
    der.insert(der.end(), content.begin(), content.end());
    Tree t(der);
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(ASN1_ParseOid(t.at({0})), OpenSslOid(content)) << bignum_test::HexOf(der.data(), der.size());
  }
}

TEST(ASN1Test, ValueReaders) {
  uint32_t v = 9;
  Tree a("0201FF0205010203040502000500");
  ASSERT_TRUE(a.ok);
  EXPECT_TRUE(ASN1_ParseInt32(a.at({0}), &v));
  EXPECT_EQ(v, 255u);
  EXPECT_FALSE(ASN1_ParseInt32(a.at({1}), &v));
  EXPECT_EQ(v, 0u);
  EXPECT_TRUE(ASN1_ParseInt32(a.at({2}), &v));
  EXPECT_EQ(v, 0u);
  EXPECT_FALSE(ASN1_ParseInt32(a.at({3}), &v));
  EXPECT_FALSE(ASN1_ParseInt32(nullptr, &v));

  BigInt x;
  EXPECT_TRUE(ASN1_ParseBigInt(a.at({1}), &x));
  EXPECT_EQ(BigInt_ExportHex(&x), "0102030405");
  EXPECT_FALSE(ASN1_ParseBigInt(a.at({3}), &x));
  Tree lead("020300FF01");
  EXPECT_TRUE(ASN1_ParseBigInt(lead.at({0}), &x));
  EXPECT_EQ(BigInt_ExportHex(&x), "FF01");

  Tree s("0C03616263" "1302787A" "1E060041004202" "6C" "1E03004100" "0401AA");
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(ASN1_ParseString(s.at({0})), "abc");
  EXPECT_EQ(ASN1_ParseString(s.at({1})), "xz");
  EXPECT_EQ(ASN1_ParseString(s.at({2})), "AB\xc9\xac");
  EXPECT_EQ(ASN1_ParseString(s.at({3})), "A");  // odd last byte dropped
  EXPECT_EQ(ASN1_ParseString(s.at({4})), "");
  EXPECT_EQ(ASN1_ParseString(nullptr), "");
  // TeletexString bytes are ISO 8859-1 characters.
  Tree t61("1404436166E9" "1400");
  ASSERT_TRUE(t61.ok);
  EXPECT_EQ(ASN1_ParseString(t61.at({0})), "Caf\xc3\xa9");
  EXPECT_EQ(ASN1_ParseString(t61.at({1})), "");

  double time = 1;
  Tree u("170D3234303232393132333435365A" "1706323430323239" "17053234303232");
  ASSERT_TRUE(u.ok);
  EXPECT_TRUE(ASN1_ParseUTCTime(u.at({0}), &time));
  EXPECT_EQ(time, 1709210096.0);
  EXPECT_TRUE(ASN1_ParseUTCTime(u.at({1}), &time));
  EXPECT_EQ(time, 1709164800.0);
  EXPECT_FALSE(ASN1_ParseUTCTime(u.at({2}), &time));
  EXPECT_EQ(time, 0.0);

  EXPECT_EQ(ASN1_GetElement(nullptr, 0), nullptr);
  EXPECT_EQ(ASN1_GetElement(a.root, -1), nullptr);
  EXPECT_EQ(ASN1_GetElement(a.root, 4), nullptr);
  EXPECT_EQ(ASN1_GetType(nullptr), 0);
  EXPECT_EQ(ASN1_GetNodeSize(nullptr), 0);
  EXPECT_EQ(ASN1_GetValuePtr(nullptr), nullptr);
  int count = 5;
  EXPECT_FALSE(ASN1_GetElementCount(nullptr, &count));
  EXPECT_EQ(count, 0);
  EXPECT_FALSE(ASN1_Reset(nullptr));
}

TEST(ASN1Test, Find) {
  // SEQUENCE { SEQUENCE { OID 2.5.29.17, BOOLEAN, OCTET STRING } }
  Tree t("300E" "300C" "0603551D11" "0101FF" "04020500");
  ASSERT_TRUE(t.ok);
  ASN1* next = reinterpret_cast<ASN1*>(1);
  EXPECT_TRUE(ASN1_Find(t.at({0}), "2.5.29.17", 2, &next));
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(ASN1_GetType(next), 1);
  EXPECT_FALSE(ASN1_Find(t.at({0}), "2.5.29.17", 1, &next));
  EXPECT_EQ(next, nullptr);
  EXPECT_TRUE(ASN1_Find(t.at({0}), "2.5.29.17", -1, &next));
  EXPECT_TRUE(ASN1_Find(t.at({0, 0, 0}), "2.5.29.17", 0, &next));  // the node itself
  EXPECT_EQ(next, nullptr);

  // A match without a following sibling does not count; the search goes on.
  Tree last("3011" "3005" "0603551D11" "3008" "0603551D11" "020101");
  ASSERT_TRUE(last.ok);
  EXPECT_TRUE(ASN1_Find(last.at({0}), "2.5.29.17", 2, &next));
  EXPECT_EQ(ASN1_GetType(next), 2);
  Tree only("3007" "3005" "0603551D11");
  EXPECT_FALSE(ASN1_Find(only.at({0}), "2.5.29.17", 2, &next));
}

TEST(ASN1Test, Encoders) {
  uint8_t out[16] = {};
  BigInt x;
  BigInt_SetWord(&x, 128);
  EXPECT_TRUE(ASN1_EncodeBigInt(nullptr, &x, out, sizeof(out)));
  EXPECT_EQ(bignum_test::HexOf(out, 3), "020180");
  BigInt_Reset(&x);
  EXPECT_TRUE(ASN1_EncodeBigInt(nullptr, &x, out, sizeof(out)));
  EXPECT_EQ(bignum_test::HexOf(out, 2), "0200");
  BigInt_ImportHex(&x, "0102030405");
  EXPECT_FALSE(ASN1_EncodeBigInt(nullptr, &x, out, 6));
  ASN1* tree = nullptr;
  ASN1_Create(&tree);
  EXPECT_TRUE(ASN1_EncodeBigInt(tree, &x, out, 7));
  BigInt back;
  EXPECT_TRUE(ASN1_ParseBigInt(ASN1_GetElement(tree, 0), &back));
  EXPECT_TRUE(BigInt_Equal(&back, &x));

  std::vector<uint8_t> big(200, 0x11);
  BigInt_ImportBinary(&x, big.data(), big.size());
  uint8_t wide[256];
  EXPECT_TRUE(ASN1_EncodeBigInt(nullptr, &x, wide, sizeof(wide)));
  EXPECT_EQ(bignum_test::HexOf(wide, 4), "0281C811");

  for (size_t contentSize : {32, 66}) {
    std::vector<uint8_t> element = {0x02, static_cast<uint8_t>(contentSize)};
    element.resize(2 + contentSize, 0x42);
    std::vector<uint8_t> seq(320, 0);
    size_t size = 0;
    ASSERT_TRUE(ASN1_EncodeSequenceAddNode(nullptr, seq.data(), seq.size(), element.data(), element.size(), &size));
    EXPECT_EQ(size, element.size() + 2);
    ASN1_Reset(tree);
    ASSERT_TRUE(ASN1_EncodeSequenceAddNode(tree, seq.data(), seq.size(), element.data(), element.size(), &size));
    if (contentSize == 32) {
      EXPECT_EQ(size, 70u);
      EXPECT_EQ(bignum_test::HexOf(seq.data(), 3), "304402");
    } else {
      EXPECT_EQ(size, 139u);
      EXPECT_EQ(bignum_test::HexOf(seq.data(), 4), "30818802");
    }
    int count = 0;
    ASN1_GetElementCount(ASN1_GetElement(tree, 0), &count);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(std::vector<uint8_t>(seq.end() - static_cast<long>(320 - size) - static_cast<long>(element.size()),
                                   seq.begin() + static_cast<long>(size)),
              element);
    // Too small for another element.
    std::vector<uint8_t> small(seq.begin(), seq.begin() + static_cast<long>(size));
    EXPECT_FALSE(ASN1_EncodeSequenceAddNode(nullptr, small.data(), small.size(), element.data(), element.size(), &size));
  }
  uint8_t notSeq[8] = {0x31, 0x03, 0x02, 0x01, 0x05};
  size_t size = 0;
  const uint8_t element[] = {0x02, 0x01, 0x07};
  EXPECT_FALSE(ASN1_EncodeSequenceAddNode(nullptr, notSeq, sizeof(notSeq), element, sizeof(element), &size));
  uint8_t seq[8] = {};
  EXPECT_FALSE(ASN1_EncodeSequenceAddNode(nullptr, seq, sizeof(seq), element, 2, &size));  // element cut short
  ASN1_Delete(tree);
}

TEST(ASN1DeathTest, ProgrammingErrors) {
  EXPECT_DEATH(ASN1_GetTag(nullptr), "Pointer is NULL");
  EXPECT_DEATH(ASN1_Delete(nullptr), "Pointer is NULL");
  uint32_t bogus[16] = {0x11111111};
  EXPECT_DEATH(ASN1_Reset(reinterpret_cast<ASN1*>(bogus)), "expected 0xe7d274d9 but was 0x11111111");
  uint8_t seq[1] = {};
  size_t size = 0;
  const uint8_t element[] = {0x02, 0x01, 0x07};
  EXPECT_DEATH(ASN1_EncodeSequenceAddNode(nullptr, seq, 1, element, 3, &size),
               "Assertion failed \\(data_size >= 2\\) DataSize is too small");
  ASN1* next = nullptr;
  Tree t("0500");
  EXPECT_DEATH(ASN1_Find(t.root, "1.2", -1, nullptr), "Pointer is NULL");
  (void)next;
}

using test_util::Shell;

// Every element outside primitive values, in document order, as
// "offset depth header length cons" (the fields openssl asn1parse prints).
void Flatten(const ASN1* node, const uint8_t* base, int depth, std::vector<std::string>& out) {
  for (const ASN1& child : node->children) {
    std::ostringstream line;
    line << (child.element - base) << " " << depth << " " << (child.value - child.element) << " " << child.value_length
         << " " << ((child.identifier & 0x20) ? "cons" : "prim");
    out.push_back(line.str());
    if (child.identifier & 0x20) Flatten(&child, base, depth + 1, out);
  }
}

TEST(ASN1Test, TreesAgreeWithOpensslAsn1parse) {
  char dir[] = "/tmp/kl-asn1-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string d = dir;
  const std::string made = Shell("cd " + d +
                               " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k.pem "
                               "-subj '/CN=asn1 test/O=Example' -addext 'subjectAltName=DNS:a.example,DNS:b.example' "
                               "-days 30 -outform DER -out cert.der 2>&1 && openssl pkey -in k.pem -outform DER -out "
                               "key.der 2>&1 && echo made");
  ASSERT_NE(made.find("made"), std::string::npos) << made;
  for (const char* name : {"cert.der", "key.der"}) {
    std::ifstream file(d + "/" + name, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(data.empty());
    Tree t(data);
    ASSERT_TRUE(t.ok) << name;
    std::vector<std::string> ours;
    Flatten(t.root, t.data.data(), 0, ours);

    std::vector<std::string> theirs;
    std::istringstream lines(Shell("openssl asn1parse -inform DER -in " + d + "/" + name));
    for (std::string line; std::getline(lines, line);) {
      unsigned offset = 0, depth = 0, header = 0, length = 0;
      char kind[8] = {};
      if (std::sscanf(line.c_str(), " %u:d=%u hl=%u l=%u %4s", &offset, &depth, &header, &length, kind) == 5) {
        theirs.push_back(std::to_string(offset) + " " + std::to_string(depth) + " " + std::to_string(header) + " " +
                         std::to_string(length) + " " + kind);
      }
    }
    ASSERT_GT(theirs.size(), 5u);
    EXPECT_EQ(ours, theirs) << name;
  }
  Shell("rm -rf " + d);
}

}  // namespace
