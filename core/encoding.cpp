#include "core/encoding.h"

#include <algorithm>
#include <array>
#include <ostream>

#include "core/debug.h"
#include "core/str.h"

namespace core {

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr unsigned char kInvalid = 128;

constexpr std::array<unsigned char, 256> MakeDecodeTable() {
  std::array<unsigned char, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (unsigned char i = 0; i < 64; ++i) table[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
  table['='] = 0;
  return table;
}
constexpr std::array<unsigned char, 256> kDecodeTable = MakeDecodeTable();

std::span<const unsigned char> Bytes(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

template <typename Byte>
void WriteBytes(std::ostream& out, const std::vector<Byte>& bytes) {
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

namespace Base64 {

std::string Encode(std::span<const unsigned char> data, size_t maxLength) {
  size_t limit = std::min<size_t>(maxLength, 4294967295u);
  // One character of a group carries no whole byte.
  if (limit % 4 == 1) limit -= 1;
  const size_t full = (data.size() + 2) / 3 * 4;
  const size_t length = std::min(limit, full);
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < data.size() && out.size() < length; i += 3) {
    const size_t left = data.size() - i;
    const uint32_t b0 = data[i], b1 = left > 1 ? data[i + 1] : 0, b2 = left > 2 ? data[i + 2] : 0;
    const uint32_t group = b0 << 16 | b1 << 8 | b2;
    out.push_back(kBase64Alphabet[group >> 18 & 63]);
    out.push_back(kBase64Alphabet[group >> 12 & 63]);
    out.push_back(left > 1 ? kBase64Alphabet[group >> 6 & 63] : '=');
    out.push_back(left > 2 ? kBase64Alphabet[group & 63] : '=');
  }
  out.resize(length);
  return out;
}

std::vector<unsigned char> Decode(std::string_view text, bool partial) {
  std::vector<unsigned char> out;
  out.reserve(text.size() / 4 * 3);
  size_t i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    const auto c0 = static_cast<unsigned char>(text[i]), c1 = static_cast<unsigned char>(text[i + 1]),
               c2 = static_cast<unsigned char>(text[i + 2]), c3 = static_cast<unsigned char>(text[i + 3]);
    const unsigned v0 = kDecodeTable[c0], v1 = kDecodeTable[c1], v2 = kDecodeTable[c2], v3 = kDecodeTable[c3];
    if (v0 == kInvalid || v1 == kInvalid || v2 == kInvalid || v3 == kInvalid || (c2 == '=' && c3 != '='))
      return partial ? out : std::vector<unsigned char>{};
    const uint32_t group = v0 << 18 | v1 << 12 | v2 << 6 | v3;
    out.push_back(static_cast<unsigned char>(group >> 16));
    if (c2 != '=') out.push_back(static_cast<unsigned char>(group >> 8));
    if (c3 != '=') out.push_back(static_cast<unsigned char>(group));
  }
  if (i != text.size() && !partial) return {};
  return out;
}

std::string UrlEncode(std::span<const unsigned char> data) {
  std::string text = Encode(data);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return text;
}

std::vector<unsigned char> UrlDecode(std::string text) {
  for (char& c : text) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  switch (text.size() % 4) {
    case 1: return {};
    case 2: text += "=="; break;
    case 3: text += "="; break;
    default: break;
  }
  return Decode(text, false);
}

bool ExpandKey(const char* key, const char* args, std::ostream& out) {
  if (!key || !args) return false;
  const std::string_view k = key, a = args;
  const StringCaseEqualTo eq;
  if (eq(k, "toBase64") || eq(k, "base64Encode")) {
    out << Encode(Bytes(a));
  } else if (eq(k, "fromBase64") || eq(k, "base64Decode")) {
    WriteBytes(out, Decode(a, true));
  } else if (eq(k, "base64ToHex")) {
    Hex::Write(out, Decode(a, true), false);
  } else if (eq(k, "hexToBase64")) {
    out << Encode(String_ConvertFromHex(a));
  } else if (eq(k, "toBase64Url") || eq(k, "base64UrlEncode")) {
    out << UrlEncode(String_ConvertFromHex(a));
  } else if (eq(k, "fromBase64Url") || eq(k, "base64UrlDecode")) {
    WriteBytes(out, UrlDecode(std::string(a)));
  } else {
    return false;
  }
  return true;
}

}  // namespace Base64

namespace Base32 {

std::string Encode(const unsigned char* data, size_t length, const char* alphabet) {
  CheckPointer(data);
  CheckPointer(alphabet);
  static constexpr size_t kCharacters[] = {0, 2, 4, 5, 7};
  std::string out;
  out.reserve((length + 4) / 5 * 8);
  for (size_t i = 0; i < length; i += 5) {
    const size_t left = std::min<size_t>(length - i, 5);
    unsigned b[5] = {};
    for (size_t j = 0; j < left; ++j) b[j] = data[i + j];
    const unsigned c[8] = {
        b[0] >> 3,
        ((b[0] << 2) & 31) | (b[1] >> 6),
        (b[1] >> 1) & 31,
        ((b[1] << 4) & 16) | (b[2] >> 4),
        ((b[2] << 1) & 31) | (b[3] >> 7),
        (b[3] >> 2) & 31,
        ((b[3] << 3) & 31) | (b[4] >> 5),
        b[4] & 31,
    };
    const size_t used = left == 5 ? 8 : kCharacters[left];
    for (size_t j = 0; j < 8; ++j) out.push_back(j < used ? alphabet[c[j]] : '=');
  }
  return out;
}

}  // namespace Base32

namespace Hex {

std::string Encode(std::span<const unsigned char> data, bool lowerCase, size_t maxCharacters) {
  return String_ConvertToHex(data.data(), data.size(), lowerCase, maxCharacters);
}

void Write(std::ostream& out, std::span<const unsigned char> data, bool lowerCase, size_t maxCharacters) {
  out << Encode(data, lowerCase, maxCharacters);
}

}  // namespace Hex

}  // namespace core
