// Hostile header text: every helper must answer within the text it was
// given, and what the dictionary converters rebuild carries no line breaks
// inside a line.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/dictionary.h"
#include "core/webheader.h"

namespace {

bool Inside(std::string_view part, std::string_view text) {
  return part.empty() || (part.data() >= text.data() && part.data() + part.size() <= text.data() + text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so the sanitizer sees any read past the end.
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string_view text(input);
  for (std::string_view name : {"Content-Range", "X-A", "Cookie", ""}) {
    if (!Inside(core::webget::HeaderFind(text, name), text)) __builtin_trap();
    if (const auto value = core::webget::HeaderGetValue(text, name); value && !Inside(*value, text)) __builtin_trap();
  }
  const auto [name, value] = core::webget::HeaderGet(text);
  if (!Inside(name, text) || !Inside(value, text)) __builtin_trap();
  std::string_view rest = text;
  for (int i = 0; i < 64 && !rest.empty(); ++i) {
    std::string_view next;
    const auto param = core::webget::HeaderParamGet(rest, &next, ';');
    if (!Inside(param.first, text) || !Inside(param.second, text) || !Inside(next, text)) __builtin_trap();
    if (next.size() >= rest.size()) break;
    rest = next;
  }
  int code = 0;
  WebGet_HeaderGetHTTPCode(text, code);
  if (!Inside(WebGet_HeaderGetHTTPStatus(text), text) || !Inside(WebGet_HeaderEnum(text), text)) __builtin_trap();
  int64_t start = 0, end = 0, total = 0;
  if (WebGet_HeaderValueDecodeContentRange(text, start, end, total) && (start < 0 || (end >= 0 && end < start)))
    __builtin_trap();
  if (WebGet_HeaderValueDecodeRange(text, start, end) && end >= 0 && end < start) __builtin_trap();
  WebGet_HeaderDecodeContentRange(text, start, end);

  void* d = Dictionary_Create();
  WebGet_HeaderToDictionary(text, d, size % 2 == 0);
  const std::string rebuilt = WebGet_HeaderFromDictionary(d);
  // Every line of the rebuilt text ends in CR LF and holds no other CR or LF.
  for (size_t at = 0; at < rebuilt.size();) {
    const size_t crlf = rebuilt.find("\r\n", at);
    if (crlf == std::string::npos) __builtin_trap();
    const std::string_view line(rebuilt.data() + at, crlf - at);
    if (line.find_first_of("\r\n") != std::string_view::npos) __builtin_trap();
    at = crlf + 2;
  }
  Dictionary_Release(&d);
  core::webget::MaskSecrets(text);
  return 0;
}
