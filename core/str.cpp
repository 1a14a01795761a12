// Stand-in formatter over the C library until the core formatter lands.
#include "core/str.h"

#include <sys/random.h>

#include <cstdio>
#include <cstring>

#include "core/debug.h"

bool String_VPrintFormat(const char* format, std::string& out, va_list args) {
  core::CheckPointer(format);
  va_list copy;
  va_copy(copy, args);
  const int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  out.clear();
  if (n < 0) return false;
  out.resize(static_cast<size_t>(n) + 1);
  vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<size_t>(n));
  return true;
}

bool String_PrintFormat(std::string& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const bool ok = String_VPrintFormat(format, out, args);
  va_end(args);
  return ok;
}

std::string String_Print(const char* format, ...) {
  std::string out;
  va_list args;
  va_start(args, format);
  String_VPrintFormat(format, out, args);
  va_end(args);
  return out;
}

size_t String_VPrint(char* buffer, size_t size, const char* format, va_list args) {
  if (size == 0) return 0;
  std::string text;
  String_VPrintFormat(format, text, args);
  const size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(buffer, text.data(), n);
  buffer[n] = 0;
  return n;
}

int String_GetVPrintLength(const char* format, va_list args) {
  std::string text;
  String_VPrintFormat(format, text, args);
  return static_cast<int>(text.size());
}

std::string String_Guid() {
  char buffer[33];
  String_Guid(buffer, sizeof(buffer));
  return buffer;
}

bool String_Guid(char* buffer, size_t size) {
  core::CheckPointer(buffer);
  std::memset(buffer, 0, size);
  if (size < 33) return false;
  unsigned char bytes[16];
  size_t filled = 0;
  while (filled < sizeof(bytes)) {
    const ssize_t n = getrandom(bytes + filled, sizeof(bytes) - filled, 0);
    if (n <= 0) Debug_AbortInt(__FILE__, __LINE__, "Random source failed");
    filled += static_cast<size_t>(n);
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    buffer[2 * i] = kHex[bytes[i] >> 4];
    buffer[2 * i + 1] = kHex[bytes[i] & 15];
  }
  buffer[32] = 0;
  return true;
}
