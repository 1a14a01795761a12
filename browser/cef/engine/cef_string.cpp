// UTF-16 engine strings, string lists, maps and multimaps.

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "browser/cef/engine/object.h"
#include "core/strw.h"

namespace {

// Stored in a string's dtor so that cef_string_utf16_clear frees the buffer with the allocator
// that made it, whichever code does the clearing.
void FreeUtf16(cef_char16_t* str) { std::free(str); }
void FreeUtf8(char* str) { std::free(str); }

// Null and unset strings both become empty text, so the lists and maps below cannot tell a missing
// value from an empty one.
std::u16string ToU16(const cef_string_t* s) {
  if (!s || !s->str) return {};
  return std::u16string(s->str, s->length);
}

// Always copies, so a value handed out stays valid after its list or map has changed or been
// freed.
void Assign(const std::u16string& from, cef_string_t* to) {
  cef_string_utf16_set(from.data(), from.size(), to, 1);
}

}  // namespace

struct _cef_string_list_opaque {
  std::vector<std::u16string> items;
};
struct _cef_string_map_opaque {
  // Pairs in order of insertion rather than a sorted map, because callers also read entries by
  // index. cef_string_map_append keeps the keys unique.
  std::vector<std::pair<std::u16string, std::u16string>> items;
};
struct _cef_string_multimap_opaque {
  // The same layout as the map, but repeated keys are allowed.
  std::vector<std::pair<std::u16string, std::u16string>> items;
};

extern "C" {

int cef_string_utf16_set(const cef_char16_t* src, size_t src_len, cef_string_utf16_t* output, int copy) {
  if (!output) return 0;
  // Empty input succeeds and leaves str null instead of pointing at a terminator, so readers must
  // accept a null str with length 0.
  if (!src || src_len == 0) {
    cef_string_utf16_clear(output);
    return 1;
  }
  if (!copy) {
    cef_string_utf16_clear(output);
    output->str = const_cast<cef_char16_t*>(src);
    output->length = src_len;
    // With no dtor, clearing the output leaves src alone. The caller keeps ownership and must keep
    // src alive as long as output uses it.
    output->dtor = nullptr;
    return 1;
  }
  // Copied before the old value is freed: src may point into it.
  auto* str = static_cast<cef_char16_t*>(std::malloc((src_len + 1) * sizeof(cef_char16_t)));
  // The old value has not been touched yet, so a failed allocation leaves output as it was.
  if (!str) return 0;
  std::memcpy(str, src, src_len * sizeof(cef_char16_t));
  // The terminator is not counted in length: "abc" takes 4 units, or 8 bytes, and length is 3.
  str[src_len] = 0;
  cef_string_utf16_clear(output);
  output->str = str;
  output->length = src_len;
  output->dtor = FreeUtf16;
  return 1;
}

int cef_string_utf8_set(const char* src, size_t src_len, cef_string_utf8_t* output, int copy) {
  if (!output) return 0;
  if (!src || src_len == 0) {
    cef_string_utf8_clear(output);
    return 1;
  }
  if (!copy) {
    cef_string_utf8_clear(output);
    output->str = const_cast<char*>(src);
    output->length = src_len;
    output->dtor = nullptr;
    return 1;
  }
  // The same order as the UTF-16 version: allocate and copy first, clear afterwards, so src may
  // lie inside the old value.
  auto* str = static_cast<char*>(std::malloc(src_len + 1));
  if (!str) return 0;
  std::memcpy(str, src, src_len);
  str[src_len] = 0;
  cef_string_utf8_clear(output);
  output->str = str;
  output->length = src_len;
  output->dtor = FreeUtf8;
  return 1;
}

void cef_string_utf16_clear(cef_string_utf16_t* str) {
  if (!str) return;
  // A borrowed buffer has no dtor and is only forgotten, not freed.
  if (str->dtor && str->str) str->dtor(str->str);
  // Resetting all three fields makes a second clear harmless.
  str->str = nullptr;
  str->length = 0;
  str->dtor = nullptr;
}

void cef_string_utf8_clear(cef_string_utf8_t* str) {
  if (!str) return;
  if (str->dtor && str->str) str->dtor(str->str);
  str->str = nullptr;
  str->length = 0;
  str->dtor = nullptr;
}

int cef_string_utf16_cmp(const cef_string_utf16_t* str1, const cef_string_utf16_t* str2) {
  // A null string counts as empty, so null and "" compare equal. The order is by UTF-16 code unit,
  // with no regard for language or case.
  std::u16string_view a = str1 && str1->str ? std::u16string_view(str1->str, str1->length) : std::u16string_view();
  std::u16string_view b = str2 && str2->str ? std::u16string_view(str2->str, str2->length) : std::u16string_view();
  int c = a.compare(b);
  // compare promises only a sign, so the result is narrowed to -1, 0 or 1.
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int cef_string_utf8_to_utf16(const char* src, size_t src_len, cef_string_utf16_t* output) {
  if (!output) return 0;
  // For a null src the length is forced to 0 as well, so the view never covers memory that is not
  // there.
  std::u16string wide = core::ToUtf16(std::string_view(src ? src : "", src ? src_len : 0));
  // wide ends with this function, so the output needs its own copy.
  return cef_string_utf16_set(wide.data(), wide.size(), output, 1);
}

int cef_string_utf16_to_utf8(const cef_char16_t* src, size_t src_len, cef_string_utf8_t* output) {
  if (!output) return 0;
  std::string narrow = core::FromUtf16(std::u16string_view(src ? src : u"", src ? src_len : 0));
  return cef_string_utf8_set(narrow.data(), narrow.size(), output, 1);
}

int cef_string_ascii_to_utf16(const char* src, size_t src_len, cef_string_utf16_t* output) {
  if (!output) return 0;
  std::u16string wide;
  wide.reserve(src_len);
  // The cast keeps high bytes positive: 0xE9 becomes 0x00E9, where a signed char would give
  // 0xFFE9.
  for (size_t i = 0; src && i < src_len; ++i) wide.push_back(static_cast<unsigned char>(src[i]));
  return cef_string_utf16_set(wide.data(), wide.size(), output, 1);
}

cef_string_userfree_utf16_t cef_string_userfree_utf16_alloc(void) {
  // Zeroed memory is already a valid empty string, with no buffer and no dtor, so it can be set or
  // freed straight away.
  return static_cast<cef_string_userfree_utf16_t>(std::calloc(1, sizeof(cef_string_utf16_t)));
}

void cef_string_userfree_utf16_free(cef_string_userfree_utf16_t str) {
  if (!str) return;
  // The text goes first, because its pointer and dtor are stored in the struct freed next.
  cef_string_utf16_clear(str);
  std::free(str);
}

cef_string_list_t cef_string_list_alloc(void) { return new (std::nothrow) _cef_string_list_opaque; }
size_t cef_string_list_size(cef_string_list_t list) { return list ? list->items.size() : 0; }
int cef_string_list_value(cef_string_list_t list, size_t index, cef_string_t* value) {
  // On a bad index value keeps its old content, so check the result before using it.
  if (!list || !value || index >= list->items.size()) return 0;
  Assign(list->items[index], value);
  return 1;
}
void cef_string_list_append(cef_string_list_t list, const cef_string_t* value) {
  // A null value is still added, as an empty string, so the list grows by one either way.
  if (list) list->items.push_back(ToU16(value));
}
void cef_string_list_clear(cef_string_list_t list) {
  if (list) list->items.clear();
}
void cef_string_list_free(cef_string_list_t list) { delete list; }
cef_string_list_t cef_string_list_copy(cef_string_list_t list) {
  if (!list) return nullptr;
  // Copies every string, so the two lists can be changed and freed independently.
  return new (std::nothrow) _cef_string_list_opaque(*list);
}

cef_string_map_t cef_string_map_alloc(void) { return new (std::nothrow) _cef_string_map_opaque; }
size_t cef_string_map_size(cef_string_map_t map) { return map ? map->items.size() : 0; }
int cef_string_map_find(cef_string_map_t map, const cef_string_t* key, cef_string_t* value) {
  if (!map || !value) return 0;
  std::u16string k = ToU16(key);
  // A linear search with an exact, case-sensitive match.
  for (const auto& [name, v] : map->items) {
    if (name == k) {
      Assign(v, value);
      return 1;
    }
  }
  return 0;
}
int cef_string_map_key(cef_string_map_t map, size_t index, cef_string_t* key) {
  if (!map || !key || index >= map->items.size()) return 0;
  Assign(map->items[index].first, key);
  return 1;
}
int cef_string_map_value(cef_string_map_t map, size_t index, cef_string_t* value) {
  if (!map || !value || index >= map->items.size()) return 0;
  Assign(map->items[index].second, value);
  return 1;
}
int cef_string_map_append(cef_string_map_t map, const cef_string_t* key, const cef_string_t* value) {
  if (!map) return 0;
  std::u16string k = ToU16(key);
  for (const auto& item : map->items) {
    // The first value for a key wins: after a=1, appending a=2 returns 0 and a find still gives 1.
    if (item.first == k) return 0;
  }
  map->items.emplace_back(std::move(k), ToU16(value));
  return 1;
}
void cef_string_map_clear(cef_string_map_t map) {
  if (map) map->items.clear();
}
void cef_string_map_free(cef_string_map_t map) { delete map; }

cef_string_multimap_t cef_string_multimap_alloc(void) { return new (std::nothrow) _cef_string_multimap_opaque; }
size_t cef_string_multimap_size(cef_string_multimap_t map) { return map ? map->items.size() : 0; }
size_t cef_string_multimap_find_count(cef_string_multimap_t map, const cef_string_t* key) {
  if (!map) return 0;
  std::u16string k = ToU16(key);
  size_t n = 0;
  // The comparison adds 1 for a match and 0 otherwise.
  for (const auto& item : map->items) n += item.first == k;
  return n;
}
int cef_string_multimap_enumerate(cef_string_multimap_t map, const cef_string_t* key, size_t value_index,
                                  cef_string_t* value) {
  if (!map || !value) return 0;
  std::u16string k = ToU16(key);
  for (const auto& item : map->items) {
    if (item.first != k) continue;
    // value_index counts only the entries that match key. With a=1, b=2, a=3, key a and index 1,
    // the first a lowers the index to 0, b is skipped and the second a yields 3.
    if (value_index-- == 0) {
      Assign(item.second, value);
      return 1;
    }
  }
  return 0;
}
int cef_string_multimap_key(cef_string_multimap_t map, size_t index, cef_string_t* key) {
  // Here index runs over all entries, unlike value_index in cef_string_multimap_enumerate.
  if (!map || !key || index >= map->items.size()) return 0;
  Assign(map->items[index].first, key);
  return 1;
}
int cef_string_multimap_value(cef_string_multimap_t map, size_t index, cef_string_t* value) {
  if (!map || !value || index >= map->items.size()) return 0;
  Assign(map->items[index].second, value);
  return 1;
}
int cef_string_multimap_append(cef_string_multimap_t map, const cef_string_t* key, const cef_string_t* value) {
  if (!map) return 0;
  // Duplicates are kept in order of arrival. Keys compare with case, so looking up "accept" does
  // not find an entry stored as "Accept".
  map->items.emplace_back(ToU16(key), ToU16(value));
  return 1;
}
void cef_string_multimap_clear(cef_string_multimap_t map) {
  if (map) map->items.clear();
}
void cef_string_multimap_free(cef_string_multimap_t map) { delete map; }

}  // extern "C"

namespace browser::cef::engine {

std::string ToUtf8(const cef_string_t* s) {
  if (!s || !s->str) return {};
  return core::FromUtf16(std::u16string_view(s->str, s->length));
}

// The leading :: picks the helper at the top of this file; without it the function would call
// itself forever.
std::u16string ToU16(const cef_string_t* s) { return ::ToU16(s); }

cef_string_userfree_t UserFree(std::string_view utf8) {
  cef_string_userfree_t s = cef_string_userfree_utf16_alloc();
  // If the struct could not be allocated the result is null. Otherwise the caller owns it and
  // frees it with cef_string_userfree_utf16_free.
  if (s) cef_string_utf8_to_utf16(utf8.data(), utf8.size(), s);
  return s;
}

cef_string_userfree_t UserFree(const std::u16string& utf16) {
  cef_string_userfree_t s = cef_string_userfree_utf16_alloc();
  if (s) cef_string_utf16_set(utf16.data(), utf16.size(), s, 1);
  return s;
}

std::string TakeUserFree(cef_string_userfree_t s) {
  // Converts before freeing, since the text lives in s. The caller must not use s afterwards; a
  // null s gives an empty string.
  std::string text = ToUtf8(s);
  cef_string_userfree_utf16_free(s);
  return text;
}

}  // namespace browser::cef::engine
