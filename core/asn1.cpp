#include "core/asn1.h"

#include <climits>
#include <cstring>

#include "core/bigint.h"
#include "core/class.h"
#include "core/debug.h"
#include "core/memory.h"
#include "core/strw.h"
#include "core/time.h"

namespace {

// Tag numbers 0-12, 16-28 and 30; 13-15, 29 and the high-tag form 31 are refused.
constexpr uint32_t kAcceptedNumbers = 0x5FFF1FFF;

struct Header {
  uint8_t identifier = 0;
  bool indefinite = false;
  int32_t length = 0;
  size_t size = 0;  // identifier and length bytes
};

int Number(uint8_t identifier) { return identifier & 0x1F; }
bool Constructed(uint8_t identifier) { return identifier & 0x20; }

// Reads the header at p; every byte it reads lies before end.
bool ReadHeader(const uint8_t* p, const uint8_t* end, Header* h) {
  if (p >= end || end - p < 2) return false;
  h->identifier = p[0];
  if (!((kAcceptedNumbers >> Number(p[0])) & 1)) return false;
  const uint8_t first = p[1];
  h->indefinite = false;
  if (first < 0x80) {
    h->length = first;
    h->size = 2;
    return true;
  }
  if (first == 0x80) {
    h->indefinite = true;
    h->length = 0;
    h->size = 2;
    return true;
  }
  if (first == 0xFF) return false;
  const size_t count = first & 0x7F;
  if (static_cast<size_t>(end - p) - 2 < count) return false;
  uint64_t length = 0;
  for (size_t i = 0; i < count; ++i) {
    length = (length << 8) | p[2 + i];
    if (length > static_cast<uint64_t>(INT32_MAX)) return false;
  }
  h->length = static_cast<int32_t>(length);
  h->size = 2 + count;
  return true;
}

ASN1* Check(ASN1* node) {
  core::CheckClassId(node, kASN1Tag);
  return node;
}
const ASN1* Check(const ASN1* node) {
  core::CheckClassId(node, kASN1Tag);
  return node;
}

// Decodes [start, end) into parent's children; children appended by a range
// that fails are removed again.
bool DecodeRange(ASN1& parent, const uint8_t* start, const uint8_t* end, bool indefinite, int depth,
                 size_t* consumed) {
  const size_t before = parent.children.size();
  const auto fail = [&] {
    parent.children.resize(before);
    return false;
  };
  if (depth > kASN1MaxDepth) return false;
  const uint8_t* pos = start;
  for (;;) {
    Header h;
    if (pos >= end || !ReadHeader(pos, end, &h)) return fail();
    if (indefinite && h.identifier == 0) {
      // End-of-contents is two zero bytes.
      if (h.indefinite || h.length != 0) return fail();
      pos += 2;
      break;
    }
    // A primitive element has no way to mark the end of indefinite content.
    if (h.indefinite && !Constructed(h.identifier)) return fail();
    const uint8_t* value = pos + h.size;
    if (!h.indefinite && h.length > end - value) return fail();

    ASN1 child;
    child.element = pos;
    child.identifier = h.identifier;
    child.value_length = h.length;
    child.value = value;
    parent.children.push_back(std::move(child));
    ASN1& node = parent.children.back();

    if (Constructed(h.identifier)) {
      if (h.indefinite) {
        size_t used = 0;
        if (!DecodeRange(node, value, end, true, depth + 1, &used)) return fail();
        node.value_length = static_cast<int32_t>(used);
      } else if (h.length > 0) {
        // A definite length stays as it is, so elements never overlap.
        size_t used = 0;
        if (!DecodeRange(node, value, value + h.length, false, depth + 1, &used)) return fail();
      }
    } else if ((Number(h.identifier) == asn1_type::kBitString || Number(h.identifier) == asn1_type::kOctetString) &&
               h.length > 0) {
      size_t used = 0;
      DecodeRange(node, value, value + h.length, false, depth + 1, &used);  // may fail: no children then
    }
    pos = value + node.value_length;
    if (pos >= end - 1) break;
  }
  *consumed = static_cast<size_t>(pos - start);
  return true;
}

size_t LengthBytes(size_t length) {
  if (length < 128) return 0;
  size_t n = 0;
  for (size_t v = length; v; v >>= 8) ++n;
  return n;
}

// Writes identifier and length at out; returns the header size.
size_t WriteHeader(uint8_t* out, uint8_t identifier, size_t length) {
  out[0] = identifier;
  const size_t n = LengthBytes(length);
  if (n == 0) {
    out[1] = static_cast<uint8_t>(length);
    return 2;
  }
  out[1] = static_cast<uint8_t>(0x80 | n);
  for (size_t i = 0; i < n; ++i) out[2 + i] = static_cast<uint8_t>(length >> (8 * (n - 1 - i)));
  return 2 + n;
}

bool IsOid(const ASN1& node, const char* oid) {
  return Number(node.identifier) == asn1_type::kObjectIdentifier && ASN1_ParseOid(&node) == oid;
}

bool FindIn(ASN1& node, const char* oid, int depth, ASN1** next) {
  if (depth == 0) return false;
  for (size_t i = 0; i < node.children.size(); ++i) {
    ASN1& child = node.children[i];
    if (IsOid(child, oid) && i + 1 < node.children.size()) {
      *next = &node.children[i + 1];
      return true;
    }
    if (FindIn(child, oid, depth < 0 ? -1 : depth - 1, next)) return true;
  }
  return false;
}

}  // namespace

bool ASN1_Create(ASN1** root) {
  core::CheckPointer(root);
  *root = core::NewHandle<ASN1>();
  return true;
}

void ASN1_Delete(ASN1* root) { core::DeleteHandle(Check(root)); }

bool ASN1_Reset(ASN1* node) {
  if (!node) return false;
  Check(node)->children.clear();
  return true;
}

bool ASN1_Decode(ASN1* root, const uint8_t* data, size_t length) {
  if (!root || !data) return false;
  Check(root);
  size_t used = 0;
  return DecodeRange(*root, data, data + length, false, 1, &used);
}

ASN1* ASN1_GetElement(ASN1* node, int index) {
  if (!node) return nullptr;
  Check(node);
  if (index < 0 || static_cast<size_t>(index) >= node->children.size()) return nullptr;
  return &node->children[static_cast<size_t>(index)];
}

bool ASN1_GetElementCount(const ASN1* node, int* count) {
  core::CheckPointer(count);
  *count = 0;
  if (!node) return false;
  *count = static_cast<int>(Check(node)->children.size());
  return true;
}

int ASN1_GetType(const ASN1* node) { return node ? Number(Check(node)->identifier) : 0; }

uint8_t ASN1_GetTag(const ASN1* node) { return Check(node)->identifier; }

const uint8_t* ASN1_GetNodePtr(const ASN1* node) { return node ? Check(node)->element : nullptr; }

int32_t ASN1_GetNodeSize(const ASN1* node) {
  if (!node) return 0;
  Check(node);
  if (!node->element) return 0;
  return static_cast<int32_t>(node->value + node->value_length - node->element);
}

const uint8_t* ASN1_GetValuePtr(const ASN1* node) { return node ? Check(node)->value : nullptr; }

int32_t ASN1_GetValueSize(const ASN1* node) { return node ? Check(node)->value_length : 0; }

bool ASN1_ParseBigInt(const ASN1* node, void* bigint) {
  if (!node || Number(Check(node)->identifier) != asn1_type::kInteger) return false;
  return BigInt_ImportBinary(bigint, node->value, static_cast<size_t>(node->value_length));
}

bool ASN1_ParseInt32(const ASN1* node, uint32_t* value) {
  core::CheckPointer(value);
  *value = 0;
  if (!node || Number(Check(node)->identifier) != asn1_type::kInteger || node->value_length > 4) return false;
  uint32_t v = 0;
  for (int32_t i = 0; i < node->value_length; ++i) v = (v << 8) | node->value[i];
  *value = v;
  return true;
}

bool ASN1_ParseUTCTime(const ASN1* node, double* time) {
  core::CheckPointer(time);
  *time = 0;
  if (!node || Number(Check(node)->identifier) != asn1_type::kUtcTime || node->value_length < 6) return false;
  const uint8_t* t = node->value;
  const int32_t n = node->value_length;
  const auto two = [t](int at) { return (t[at] - '0') * 10 + (t[at + 1] - '0'); };
  const int year = 2000 + two(0);
  const int month = two(2);
  const int day = two(4);
  const int hour = n >= 8 ? two(6) : 0;
  const int minute = n >= 10 ? two(8) : 0;
  const int second = n >= 12 ? two(10) : 0;
  *time = Time_GetEncoded(hour, minute, second, month, day, year);
  return true;
}

std::string ASN1_ParseOid(const ASN1* node) {
  if (!node || Number(Check(node)->identifier) != asn1_type::kObjectIdentifier || node->value_length <= 0) return {};
  const uint8_t* p = node->value;
  const uint8_t* end = p + node->value_length;
  std::string text;
  bool first = true;
  while (p < end) {
    // A subidentifier must not start with a padding byte 0x80.
    if (*p == 0x80) return {};
    uint64_t arc = 0;
    for (;;) {
      if (p >= end) return {};  // ends inside a subidentifier
      if (arc > (UINT64_MAX >> 7)) return {};
      const uint8_t b = *p++;
      arc = (arc << 7) | (b & 0x7F);
      if (!(b & 0x80)) break;
    }
    if (first) {
      // The first subidentifier holds two arcs; only the first is bounded by 2.
      const uint64_t top = arc < 40 ? 0 : arc < 80 ? 1 : 2;
      text = std::to_string(top) + "." + std::to_string(arc - 40 * top);
      first = false;
    } else {
      text += "." + std::to_string(arc);
    }
  }
  return text;
}

std::string ASN1_ParseString(const ASN1* node) {
  if (!node) return {};
  switch (Number(Check(node)->identifier)) {
    case asn1_type::kUtf8String:
    case asn1_type::kPrintableString:
    case asn1_type::kIa5String:
      return std::string(reinterpret_cast<const char*>(node->value), static_cast<size_t>(node->value_length));
    case asn1_type::kTeletexString: {
      // Read as ISO 8859-1, each byte its own character, as OpenSSL shows it.
      const std::u16string units(node->value, node->value + node->value_length);
      return core::FromUtf16(units);
    }
    case asn1_type::kBmpString: {
      std::u16string units(static_cast<size_t>(node->value_length / 2), u'\0');
      if (!units.empty()) std::memcpy(units.data(), node->value, units.size() * 2);
      return core::FromUtf16BE(std::move(units));
    }
    default:
      return {};
  }
}

bool ASN1_Find(ASN1* node, const char* oid, int depth, ASN1** next) {
  core::CheckPointer(next);
  *next = nullptr;
  if (!node || !oid) return false;
  Check(node);
  if (IsOid(*node, oid)) return true;
  return FindIn(*node, oid, depth, next);
}

bool ASN1_EncodeBigInt(ASN1* tree, const void* bigint, uint8_t* out, size_t size) {
  const size_t count = static_cast<size_t>(BigInt_ByteCount(bigint));
  const size_t total = 2 + LengthBytes(count) + count;
  if (total > size) return false;
  core::CheckPointer(out);
  const size_t header = WriteHeader(out, 0x02, count);
  size_t written = 0;
  if (!BigInt_ExportBinary(bigint, out + header, count, &written)) return false;
  if (!tree) return true;
  ASN1_Reset(Check(tree));
  return ASN1_Decode(tree, out, total);
}

bool ASN1_EncodeSequenceAddNode(ASN1* tree, uint8_t* seq, size_t seqSize, const uint8_t* element,
                                size_t elementSize, size_t* outSize) {
  core::CheckPointer(seq);
  core::CheckPointer(outSize);
  core::Assert(seqSize >= 2, "data_size >= 2", "DataSize is too small");
  Header e;
  if (!element || !ReadHeader(element, element + elementSize, &e) || e.indefinite) return false;
  const size_t elementTotal = e.size + static_cast<size_t>(e.length);
  if (elementTotal > elementSize) return false;

  Header s;
  if (!ReadHeader(seq, seq + seqSize, &s) || s.indefinite) return false;
  const int number = Number(s.identifier);
  if (s.length == 0 ? (number != 0 && number != asn1_type::kSequence) : number != asn1_type::kSequence) return false;
  const size_t oldContent = static_cast<size_t>(s.length);
  if (s.size + oldContent > seqSize) return false;

  const size_t content = oldContent + elementTotal;
  if (content > static_cast<size_t>(INT32_MAX)) return false;
  const size_t header = 2 + LengthBytes(content);
  if (header + content > seqSize) return false;
  if (header != s.size) std::memmove(seq + header, seq + s.size, oldContent);
  std::memmove(seq + header + oldContent, element, elementTotal);
  WriteHeader(seq, 0x30, content);
  *outSize = header + content;
  if (!tree) return true;
  return ASN1_Decode(Check(tree), seq, *outSize);
}
