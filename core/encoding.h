#pragma once
// Text encodings of byte data: Base64 (padded and URL-safe), Base32 with a
// caller's alphabet, and hexadecimal.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core {

namespace Base64 {
// Padded Base64 without line breaks, cut to maxLength characters.
std::string Encode(std::span<const unsigned char> data, size_t maxLength = SIZE_MAX);
// Stops at the first invalid group or an incomplete trailing group: with
// partial the bytes decoded before it, otherwise nothing.
std::vector<unsigned char> Decode(std::string_view text, bool partial);
// URL-safe alphabet, no pad characters.
std::string UrlEncode(std::span<const unsigned char> data);
std::vector<unsigned char> UrlDecode(std::string text);
// Macro keys toBase64, fromBase64, base64ToHex, hexToBase64, toBase64Url, ...
bool ExpandKey(const char* key, const char* args, std::ostream& out);
}  // namespace Base64

namespace Base32 {
// 8 characters per 5 bytes from a 32-character alphabet, "=" padded.
std::string Encode(const unsigned char* data, size_t length, const char* alphabet);
}  // namespace Base32

namespace Hex {
// Two digits per byte, high nibble first, at most maxCharacters digits.
std::string Encode(std::span<const unsigned char> data, bool lowerCase, size_t maxCharacters = SIZE_MAX);
void Write(std::ostream& out, std::span<const unsigned char> data, bool lowerCase,
           size_t maxCharacters = SIZE_MAX);
}  // namespace Hex

}  // namespace core
