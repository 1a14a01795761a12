#pragma once
// ASN.1 in the distinguished and basic encodings: a tree of element nodes
// pointing into the caller's buffer, value readers, an identifier search and
// the two encoders the system needs (an INTEGER, a growing SEQUENCE).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t kASN1Tag = 0xe7d274d9;

// Universal tag numbers used by the readers.
namespace asn1_type {
constexpr int kBoolean = 1;
constexpr int kInteger = 2;
constexpr int kBitString = 3;
constexpr int kOctetString = 4;
constexpr int kNull = 5;
constexpr int kObjectIdentifier = 6;
constexpr int kUtf8String = 12;
constexpr int kSequence = 16;
constexpr int kSet = 17;
constexpr int kPrintableString = 19;
constexpr int kTeletexString = 20;
constexpr int kIa5String = 22;
constexpr int kUtcTime = 23;
constexpr int kBmpString = 30;
}  // namespace asn1_type

// Nesting deeper than this is refused.
constexpr int kASN1MaxDepth = 64;

struct ASN1 {
  uint32_t tag = kASN1Tag;
  const uint8_t* element = nullptr;  // first identifier byte; null for the root
  uint8_t identifier = 0;
  int32_t value_length = 0;
  const uint8_t* value = nullptr;
  std::vector<ASN1> children;
};

bool ASN1_Create(ASN1** root);
void ASN1_Delete(ASN1* root);
bool ASN1_Reset(ASN1* node);
// Appends the top-level elements of data[0..length) to the root. The tree
// points into data, which must outlive it.
bool ASN1_Decode(ASN1* root, const uint8_t* data, size_t length);

ASN1* ASN1_GetElement(ASN1* node, int index);
bool ASN1_GetElementCount(const ASN1* node, int* count);
int ASN1_GetType(const ASN1* node);
uint8_t ASN1_GetTag(const ASN1* node);
const uint8_t* ASN1_GetNodePtr(const ASN1* node);
int32_t ASN1_GetNodeSize(const ASN1* node);
const uint8_t* ASN1_GetValuePtr(const ASN1* node);
int32_t ASN1_GetValueSize(const ASN1* node);

bool ASN1_ParseBigInt(const ASN1* node, void* bigint);
bool ASN1_ParseInt32(const ASN1* node, uint32_t* value);
bool ASN1_ParseUTCTime(const ASN1* node, double* time);
std::string ASN1_ParseOid(const ASN1* node);
// UTF-8 text of a UTF8String, PrintableString or IA5String (as it is), a
// TeletexString (read as ISO 8859-1) or a BMPString (UTF-16 big-endian);
// empty for other types.
std::string ASN1_ParseString(const ASN1* node);

// Depth -1 searches without limit, 0 the node only. next is the element after
// the matching identifier among its siblings.
bool ASN1_Find(ASN1* node, const char* oid, int depth, ASN1** next);

bool ASN1_EncodeBigInt(ASN1* tree, const void* bigint, uint8_t* out, size_t size);
// seq holds zero bytes or a SEQUENCE written by this function.
bool ASN1_EncodeSequenceAddNode(ASN1* tree, uint8_t* seq, size_t seqSize, const uint8_t* element,
                                size_t elementSize, size_t* outSize);
