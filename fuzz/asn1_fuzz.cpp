// Decodes any bytes as ASN.1 and runs every reader over the tree.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/asn1.h"
#include "core/bigint.h"

namespace {

void Walk(ASN1* node, int depth) {
  int count = 0;
  ASN1_GetElementCount(node, &count);
  for (int i = 0; i < count; ++i) {
    ASN1* child = ASN1_GetElement(node, i);
    ASN1_ParseOid(child);
    ASN1_ParseString(child);
    uint32_t value = 0;
    ASN1_ParseInt32(child, &value);
    double time = 0;
    ASN1_ParseUTCTime(child, &time);
    if (ASN1_GetValueSize(child) <= 1100) {
      BigInt number;
      if (ASN1_ParseBigInt(child, &number)) {
        uint8_t out[1200];
        ASN1_EncodeBigInt(nullptr, &number, out, sizeof(out));
      }
    }
    ASN1_GetNodeSize(child);
    ASN1_GetTag(child);
    Walk(child, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ASN1* root = nullptr;
  ASN1_Create(&root);
  if (ASN1_Decode(root, data, size)) {
    Walk(root, 0);
    ASN1* next = nullptr;
    ASN1_Find(root, "1.2.840.113549.1.1.1", -1, &next);
    ASN1_Find(root, "2.5.29.17", 2, &next);
  }
  ASN1_Delete(root);

  // The input as one more element of a sequence.
  std::vector<uint8_t> seq(size + 16, 0);
  size_t written = 0;
  ASN1* tree = nullptr;
  ASN1_Create(&tree);
  if (ASN1_EncodeSequenceAddNode(tree, seq.data(), seq.size(), data, size, &written)) {
    ASN1_EncodeSequenceAddNode(nullptr, seq.data(), seq.size(), data, size, &written);
  }
  ASN1_Delete(tree);
  return 0;
}
