#pragma once
// Owns one UTF-16 engine string: the characters, their length and the
// function that frees them, taken over from a string the engine returned
// in a freeable shell.

#include <string>
#include <string_view>

#include "browser/cef/engine/cef_base.h"

namespace browser::cef {

class ScopedCefString {
 public:
  ScopedCefString() = default;
  // Takes over the shell's string and frees the shell; null holds nothing.
  explicit ScopedCefString(cef_string_userfree_t shell) { Take(shell); }
  ScopedCefString(const ScopedCefString&) = delete;
  ScopedCefString& operator=(const ScopedCefString&) = delete;
  ~ScopedCefString() { cef_string_utf16_clear(&string_); }

  // Clears what is held, then takes over the new shell's string.
  void reset(cef_string_userfree_t shell = nullptr);

  const cef_string_t* get() const { return &string_; }
  std::u16string_view view() const {
    return string_.str ? std::u16string_view(string_.str, string_.length) : std::u16string_view();
  }
  std::string ToUtf8() const;
  bool empty() const { return view().empty(); }

 private:
  void Take(cef_string_userfree_t shell);

  cef_string_t string_{};
};

// Conversions for the engine's strings (null reads as empty).
std::string ToUtf8(const cef_string_t* text);
// An engine string holding a copy of text; free with cef_string_clear.
cef_string_t ToCefString(std::string_view text);

}  // namespace browser::cef
