/*
 * Moves engine strings into an owner without copying their characters, and converts between the
 * engine's UTF-16 and UTF-8.
 */
#include "browser/cef/scopedcefstring.h"

#include "core/strw.h"

namespace browser::cef {

void ScopedCefString::reset(cef_string_userfree_t shell) {
  cef_string_utf16_clear(&string_);
  Take(shell);
}

void ScopedCefString::Take(cef_string_userfree_t shell) {
  if (!shell) return;
  // The struct copy takes the characters; the shell is emptied next, as freeing it also frees
  // whatever string it still holds.
  string_ = *shell;
  *shell = cef_string_t{};
  cef_string_userfree_utf16_free(shell);
}

std::string ScopedCefString::ToUtf8() const { return core::FromUtf16(view()); }

std::string ToUtf8(const cef_string_t* text) {
  if (!text || !text->str) return {};
  return core::FromUtf16(std::u16string_view(text->str, text->length));
}

cef_string_t ToCefString(std::string_view text) {
  cef_string_t out{};
  const std::u16string wide = core::ToUtf16(text);
  // The final 1 asks for a copy, since wide is gone on return.
  cef_string_utf16_set(wide.data(), wide.size(), &out, 1);
  return out;
}

}  // namespace browser::cef
