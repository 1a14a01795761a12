#pragma once
// String utilities and the core printf-style formatter.

#include <cstdarg>
#include <cstddef>
#include <string>

bool String_VPrintFormat(const char* format, std::string& out, va_list args) __attribute__((format(printf, 1, 0)));
bool String_PrintFormat(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
std::string String_Print(const char* format, ...) __attribute__((format(printf, 1, 2)));
size_t String_VPrint(char* buffer, size_t size, const char* format, va_list args) __attribute__((format(printf, 3, 0)));
int String_GetVPrintLength(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

std::string String_Guid();
bool String_Guid(char* buffer, size_t size);
