/*
 * Finds, creates and sets items by key, index or path, and converts between their stored text and
 * numbers, strings and flat text. A call first resolves its item, through the Find functions or,
 * when a missing one is to be made, the Ensure functions, and then hands it to a shared helper
 * that tests the kind and converts. The reading helpers take a null item as not found, so getters
 * pass a failed lookup straight on. Numbers are kept as text and parsed at each read. In the
 * enumerations a callback that returns false ends the walk and is not counted.
 */
#include "core/dictionary.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/callback.h"
#include "core/class.h"
#include "core/debug.h"
#include "core/dictionary_internal.h"
#include "core/memory.h"
#include "core/str.h"

namespace core::dictionary_internal {

// ---------------------------------------------------------------------------
// Number conversions

// Decimal with an optional "-"; text that goes on as a fraction or an
// exponent is read as a floating-point number and cut toward zero.
bool ParseInt64(const char* text, int64_t* value) {
  // Leading spaces and a plus sign are not accepted. Text after the digits that starts neither a
  // fraction nor an exponent is ignored, so 12abc gives 12.
  const char* p = text;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  const char* digits = p;
  uint64_t magnitude = 0;
  bool overflow = false;
  while (*p >= '0' && *p <= '9') {
    const uint64_t next = magnitude * 10 + static_cast<uint64_t>(*p - '0');
    // The first test catches a wrap in the multiplication, which would make next look small; the
    // second is the signed limit, one larger for negatives, so -9223372036854775808 is read and
    // 9223372036854775808 overflows. The loop goes on after an overflow because an exponent may
    // follow: 10000000000000000000e-5 still gives 100000000000000.
    if (magnitude > (UINT64_MAX - 9) / 10 || next > static_cast<uint64_t>(INT64_MAX) + (negative ? 1 : 0))
      overflow = true;
    magnitude = next;
    ++p;
  }
  // An exponent needs digits before it, a fraction does not: .5 gives 0 and -2.7 gives -2, but e5
  // falls through and fails for lack of digits.
  if ((*p == '.' || *p == 'e' || *p == 'E') && (p > digits || *p == '.')) {
    const double d = std::strtod(text, nullptr);
    // Casting a double outside the int64 range is undefined, so the range is tested first. The
    // upper bound, 2 to the 63rd, does not fit while the lower one does, hence the two different
    // comparisons. 1e19 gives 0 and false.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
      *value = 0;
      return false;
    }
    *value = static_cast<int64_t>(d);
    return true;
  }
  // Both cases give 0 but differ in the result: text without digits returns false, a plain integer
  // that is too large returns true.
  if (p == digits || overflow) {
    *value = 0;
    return p != digits;
  }
  *value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

// The integer and floating-point getters accept both kinds, so a float item can be read as an
// integer, cut toward zero, and an integer item as a double.
bool IsNumberKind(const Item* it) { return KindOf(it) == kInt64 || KindOf(it) == kFloat64; }

bool GetInt64(const Item* it, int64_t* value) {
  *value = 0;
  if (!it || !IsNumberKind(it)) return false;
  // The parse result is not passed on: true means that the item is of a number kind, and a text
  // that fails to parse, or no value at all, reads as 0.
  if (it->value) ParseInt64(it->value.c_str(), value);
  return true;
}

// The item form: out of the 32-bit range gives 0, but unsigned 32-bit values
// (CRC-32 method hashes) keep their low 32 bits.
bool GetInt32Item(const Item* it, int32_t* value) {
  *value = 0;
  int64_t wide = 0;
  if (!GetInt64(it, &wide)) return false;
  // 3000000000 is in range and comes out as -1294967296; 4294967296 is one past it and leaves 0.
  // Both return true.
  if (wide >= INT32_MIN && wide <= static_cast<int64_t>(UINT32_MAX))
    *value = static_cast<int32_t>(static_cast<uint32_t>(wide));
  return true;
}

// Keeps the low 32 bits of any 64-bit value, where GetInt32Item would give 0: 4294967297 becomes
// 1.
bool GetInt32Low(const Item* it, int32_t* value) {
  *value = 0;
  int64_t wide = 0;
  if (!GetInt64(it, &wide)) return false;
  *value = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(wide)));
  return true;
}

bool GetFloat(const Item* it, double* value) {
  *value = 0;
  if (!it || !IsNumberKind(it)) return false;
  if (it->value) *value = std::strtod(it->value.c_str(), nullptr);
  return true;
}

bool GetBoolean(const Item* it, bool* value) {
  *value = false;
  // The value is a bit of the type, so no text is compared.
  if (!it || KindOf(it) != kBoolean) return false;
  *value = (it->type & kBooleanBit) != 0;
  return true;
}

// This and EmptyString hand out statics because StringOf returns a reference, and a local optional
// would be gone by the time the caller reads it.
const std::optional<std::string>& NoString() {
  static const std::optional<std::string> none;
  return none;
}
const std::optional<std::string>& EmptyString() {
  static const std::optional<std::string> empty{std::string()};
  return empty;
}

// The text of a String item as a reference: a copy kept beside the item,
// which follows its value from then on.
const std::optional<std::string>& StringOf(Container* c, Item* it) {
  // A missing item or another kind gives no string, while a String item without a value gives an
  // empty one, so callers can tell the two apart.
  if (!it || KindOf(it) != kString) return NoString();
  if (!it->value) return EmptyString();
  Text& view = PoolOf(c).View(it);
  // kViewBit records that the copy has been filled, so later calls return it without copying
  // again.
  if (!(it->type & kViewBit)) {
    view = it->value.copy();
    it->type |= kViewBit;
  }
  return view;
}

// A String item without a value gives an empty text, so null stands for a missing item or another
// kind.
bool StringPtr(const Item* it, const char** text) {
  *text = nullptr;
  if (!it || KindOf(it) != kString) return false;
  *text = it->value ? it->value.c_str() : "";
  return true;
}

// Either output may be null. On failure both are cleared, whatever TextForm left in p and n.
bool BufferPtr(const Item* it, const char** text, int* length) {
  const char* p = nullptr;
  int n = 0;
  const bool ok = it && TextForm(it, &p, &n);
  if (text) *text = ok ? p : nullptr;
  if (length) *length = ok ? n : 0;
  return ok;
}

// A negative kind accepts any item that can have children. The handle is asked for after the
// tests, so an item of the wrong kind does not get one.
bool ChildOf(Item* it, int kind, void** child) {
  *child = nullptr;
  if (!it || !HasChild(it)) return false;
  if (kind >= 0 && KindOf(it) != kind) return false;
  *child = Handle(it);
  return true;
}

bool CopyText(std::string_view text, char* buffer, int size) {
  // Returns before the buffer is checked, so with no room the buffer may be null.
  if (size <= 0) return false;
  core::CheckPointer(buffer);
  // One byte is kept for the terminator: abcdef into a size of 4 becomes abc. The result does not
  // report the cut, so a caller that cares must compare the lengths.
  const size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
  // An empty view can have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (n) std::memcpy(buffer, text.data(), n);
  buffer[n] = 0;
  return true;
}

}  // namespace core::dictionary_internal

using namespace core::dictionary_internal;

// ===========================================================================
// Lookups

bool Dictionary_ItemFindByKey(void* dictionary, const char* key, void* start, void** item) {
  Container* c = C(dictionary);
  core::CheckPointer(key);
  core::CheckPointer(item);
  *item = FindKey(c, key, start ? I(start) : nullptr);
  // The output is written in both outcomes, as null when nothing is found.
  return *item != nullptr;
}

// The key is checked as a required pointer, while Dictionary_GetTypeByKey and
// Dictionary_RemoveByKey take a null key as not found.
bool Dictionary_ContainsKey(void* dictionary, const char* key) {
  Container* c = C(dictionary);
  core::CheckPointer(key);
  return FindKey(c, key, nullptr) != nullptr;
}

bool Dictionary_ItemFindByIndex(void* dictionary, int index, void* start, void** item) {
  Container* c = C(dictionary);
  core::CheckPointer(item);
  *item = FindIndex(c, index, start ? I(start) : nullptr);
  return *item != nullptr;
}

// The unnamed start argument has no effect on the search. A length of zero or less looks for an
// empty text, and data is then not checked.
bool Dictionary_ItemFindByBuffer(void* dictionary, const char* data, int length, void*, void** item) {
  Container* c = C(dictionary);
  core::CheckPointer(item);
  if (length > 0) core::CheckPointer(data);
  *item = FindBuffer(c, data, length > 0 ? static_cast<size_t>(length) : 0);
  return *item != nullptr;
}

bool Dictionary_ContainsString(void* dictionary, const char* text) {
  Container* c = C(dictionary);
  core::CheckPointer(text);
  return FindBuffer(c, text, std::strlen(text)) != nullptr;
}

bool Dictionary_ItemFindByPath(void* dictionary, const char* path, void** container, void** item) {
  Container* c = C(dictionary);
  // Both outputs are cleared before the search, so a path that is not found leaves no old pointer
  // in them.
  SetOutVoid(container, nullptr);
  SetOutVoid(item, nullptr);
  Container* holder = nullptr;
  Item* found = FindPath(c, path, &holder);
  if (!found) return false;
  SetOutVoid(container, holder);
  SetOutVoid(item, found);
  return true;
}

bool Dictionary_ContainsPath(void* dictionary, const char* path) { return FindPath(C(dictionary), path) != nullptr; }

// A missing item or a null key gives kind 0 and false.
bool Dictionary_GetTypeByKey(void* dictionary, const char* key, int* kind) {
  Container* c = C(dictionary);
  core::CheckPointer(kind);
  Item* it = key ? FindKey(c, key, nullptr) : nullptr;
  *kind = it ? KindOf(it) : 0;
  return it != nullptr;
}

bool Dictionary_RemoveByKey(void* dictionary, const char* key) {
  Container* c = C(dictionary);
  Item* it = key ? FindKey(c, key, nullptr) : nullptr;
  if (!it) return false;
  RemoveImpl(c, it);
  return true;
}

// Removes one match a call, so duplicates need repeated calls until the result is false.
bool Dictionary_RemoveByString(void* dictionary, const char* text) {
  Container* c = C(dictionary);
  Item* it = text ? FindBuffer(c, text, std::strlen(text)) : nullptr;
  if (!it) return false;
  RemoveImpl(c, it);
  return true;
}

// ===========================================================================
// Creating what is missing

bool Dictionary_EnsureKey(void* dictionary, const char* key, void** item) {
  Container* c = C(dictionary);
  core::CheckPointer(key);
  SetOutVoid(item, EnsureKey(c, key));
  return true;
}

namespace {
bool EnsureContainer(Container* c, Item* it, int kind, void** item, void** child) {
  // The kind is set on a new item and on one already there, so a key that held another kind is
  // changed to the container asked for.
  Dictionary_ItemSetType(c, it, kind);
  SetOutVoid(item, it);
  // The child's handle only when it is asked for.
  if (child) *child = HasChild(it) ? Handle(it) : nullptr;
  return true;
}
}  // namespace

bool Dictionary_EnsureList(void* dictionary, const char* key, void** item, void** child) {
  Container* c = C(dictionary);
  core::CheckPointer(key);
  return EnsureContainer(c, EnsureKey(c, key), kList, item, child);
}

bool Dictionary_EnsureDictionary(void* dictionary, const char* key, void** item, void** child) {
  Container* c = C(dictionary);
  core::CheckPointer(key);
  return EnsureContainer(c, EnsureKey(c, key), kDictionary, item, child);
}

bool Dictionary_EnsureIndex(void* dictionary, int index, void** item) {
  Item* it = EnsureIndex(C(dictionary), index);
  SetOutVoid(item, it);
  return it != nullptr;
}

bool Dictionary_EnsureListByIndex(void* dictionary, int index, void** item, void** child) {
  Container* c = C(dictionary);
  Item* it = EnsureIndex(c, index);
  // EnsureIndex can return no item. The outputs are cleared here because EnsureContainer, which
  // would set them, is not reached.
  if (!it) {
    SetOutVoid(item, nullptr);
    SetOutVoid(child, nullptr);
    return false;
  }
  return EnsureContainer(c, it, kList, item, child);
}

bool Dictionary_EnsureDictionaryByIndex(void* dictionary, int index, void** item, void** child) {
  Container* c = C(dictionary);
  Item* it = EnsureIndex(c, index);
  if (!it) {
    SetOutVoid(item, nullptr);
    SetOutVoid(child, nullptr);
    return false;
  }
  return EnsureContainer(c, it, kDictionary, item, child);
}

bool Dictionary_EnsureDictionaryByPath(void* dictionary, const char* path, void** child) {
  Container* c = C(dictionary);
  core::CheckPointer(path);
  // A null result from EnsurePath goes out as a null child and as false.
  Container* result = EnsurePath(c, path);
  SetOutVoid(child, result);
  return result != nullptr;
}

// ===========================================================================
// Raw values

bool Dictionary_ItemGetKeyPtr(void* dictionary, void* item, const char** key) {
  C(dictionary);
  Item* it = I(item);
  core::CheckPointer(key);
  *key = it->key ? it->key->c_str() : nullptr;
  // Tells a keyless item, which gives null, from one whose key is the empty text.
  return it->key.has_value();
}

const std::optional<std::string>& Dictionary_ItemGetKey(void* dictionary, void* item) {
  C(dictionary);
  return I(item)->key.ref();
}

bool Dictionary_ItemGetBufferPtr(void* dictionary, void* item, const char** text, int* length) {
  C(dictionary);
  return BufferPtr(I(item), text, length);
}

bool Dictionary_ItemGetStringPtr(void* dictionary, void* item, const char** text) {
  C(dictionary);
  core::CheckPointer(text);
  return StringPtr(I(item), text);
}

// Refers to the copy that StringOf keeps for the item, whereas Dictionary_ItemGetStringPtr reads
// the value without making that copy.
const std::optional<std::string>& Dictionary_ItemGetString(void* dictionary, void* item) {
  return StringOf(C(dictionary), I(item));
}

namespace {
// A null key yields no item, which the getters then report as they do a missing key.
Item* ByKey(void* dictionary, const char* key) {
  Container* c = C(dictionary);
  return key ? FindKey(c, key, nullptr) : nullptr;
}
Item* ByPath(void* dictionary, const char* path) { return FindPath(C(dictionary), path); }
}  // namespace

bool Dictionary_GetBufferPtrByKey(void* dictionary, const char* key, const char** text, int* length) {
  return BufferPtr(ByKey(dictionary, key), text, length);
}

bool Dictionary_GetBufferPtrByPath(void* dictionary, const char* path, const char** text, int* length) {
  return BufferPtr(ByPath(dictionary, path), text, length);
}

bool Dictionary_GetStringPtrByKey(void* dictionary, const char* key, const char** text) {
  core::CheckPointer(text);
  return StringPtr(ByKey(dictionary, key), text);
}

bool Dictionary_GetStringPtrByPath(void* dictionary, const char* path, const char** text) {
  core::CheckPointer(text);
  return StringPtr(ByPath(dictionary, path), text);
}

const std::optional<std::string>& Dictionary_GetStringByKey(void* dictionary, const char* key) {
  return StringOf(C(dictionary), ByKey(dictionary, key));
}

const std::optional<std::string>& Dictionary_GetStringByPath(void* dictionary, const char* path) {
  // The container passed on is the one the path starts from, not the one that holds the item;
  // StringOf needs it just to reach the pool.
  return StringOf(C(dictionary), ByPath(dictionary, path));
}

// Joins the String entries of a list with nothing between them: ab, the number 5 and cd give abcd.
// A single String item gives its own text, a missing item nullopt, and another scalar an empty
// string.
std::optional<std::string> Dictionary_GetListStringByKey(void* dictionary, const char* key) {
  Item* it = ByKey(dictionary, key);
  if (!it) return std::nullopt;
  if (KindOf(it) == kString) return it->value.str();
  std::string joined;
  if (HasChild(it))
    for (Item* entry = FirstChild(it); entry; entry = entry->next)
      if (KindOf(entry) == kString && entry->value) joined += entry->value.view();
  return joined;
}

// ===========================================================================
// Typed getters

bool Dictionary_ItemGetInt32(void* dictionary, void* item, int32_t* value) {
  C(dictionary);
  core::CheckPointer(value);
  return GetInt32Item(I(item), value);
}

// The key and path forms cut a large number to its low 32 bits, while Dictionary_ItemGetInt32
// gives 0 outside its range, so the same item can read differently through the two.
bool Dictionary_GetInt32ByKey(void* dictionary, const char* key, int32_t* value) {
  core::CheckPointer(value);
  return GetInt32Low(ByKey(dictionary, key), value);
}

bool Dictionary_GetInt32ByPath(void* dictionary, const char* path, int32_t* value) {
  core::CheckPointer(value);
  return GetInt32Low(ByPath(dictionary, path), value);
}

bool Dictionary_ItemGetInt64(void* dictionary, void* item, int64_t* value) {
  C(dictionary);
  core::CheckPointer(value);
  return GetInt64(I(item), value);
}

bool Dictionary_GetInt64ByKey(void* dictionary, const char* key, int64_t* value) {
  core::CheckPointer(value);
  return GetInt64(ByKey(dictionary, key), value);
}

bool Dictionary_GetInt64ByPath(void* dictionary, const char* path, int64_t* value) {
  core::CheckPointer(value);
  return GetInt64(ByPath(dictionary, path), value);
}

bool Dictionary_ItemGetFloat(void* dictionary, void* item, double* value) {
  C(dictionary);
  core::CheckPointer(value);
  return GetFloat(I(item), value);
}

bool Dictionary_GetFloatByKey(void* dictionary, const char* key, double* value) {
  core::CheckPointer(value);
  return GetFloat(ByKey(dictionary, key), value);
}

bool Dictionary_GetFloatByPath(void* dictionary, const char* path, double* value) {
  core::CheckPointer(value);
  return GetFloat(ByPath(dictionary, path), value);
}

bool Dictionary_ItemGetBoolean(void* dictionary, void* item, bool* value) {
  C(dictionary);
  core::CheckPointer(value);
  return GetBoolean(I(item), value);
}

bool Dictionary_GetBooleanByKey(void* dictionary, const char* key, bool* value) {
  core::CheckPointer(value);
  return GetBoolean(ByKey(dictionary, key), value);
}

// Sets a stored false apart from a missing item or another kind, both of which give nullopt.
std::optional<bool> Dictionary_GetBooleanByKey(void* dictionary, const char* key) {
  bool value = false;
  if (!GetBoolean(ByKey(dictionary, key), &value)) return std::nullopt;
  return value;
}

bool Dictionary_GetBooleanByPath(void* dictionary, const char* path, bool* value) {
  core::CheckPointer(value);
  return GetBoolean(ByPath(dictionary, path), value);
}

// ===========================================================================
// Container getters

bool Dictionary_GetListByKey(void* dictionary, const char* key, void** child) {
  core::CheckPointer(child);
  return ChildOf(ByKey(dictionary, key), kList, child);
}

bool Dictionary_GetListByIndex(void* dictionary, int index, void** child) {
  core::CheckPointer(child);
  return ChildOf(FindIndex(C(dictionary), index, nullptr), kList, child);
}

bool Dictionary_GetListByPath(void* dictionary, const char* path, void** child) {
  core::CheckPointer(child);
  return ChildOf(ByPath(dictionary, path), kList, child);
}

bool Dictionary_GetDictionaryByKey(void* dictionary, const char* key, void** child) {
  core::CheckPointer(child);
  return ChildOf(ByKey(dictionary, key), kDictionary, child);
}

bool Dictionary_GetDictionaryByIndex(void* dictionary, int index, void** child) {
  core::CheckPointer(child);
  return ChildOf(FindIndex(C(dictionary), index, nullptr), kDictionary, child);
}

// Passes -1 as the kind and so returns a list as well, which the key and index forms refuse.
bool Dictionary_GetDictionaryByPath(void* dictionary, const char* path, void** child) {
  core::CheckPointer(child);
  return ChildOf(ByPath(dictionary, path), -1, child);
}

// ===========================================================================
// Setters

namespace {
// Values of all kinds arrive as text, and the kind tells Assign how to take it. The item is made
// when the key is missing and overwritten otherwise.
bool SetByKey(Container* c, const char* key, int kind, std::string_view text) {
  core::CheckPointer(key);
  Assign(c, EnsureKey(c, key), kind, text);
  return true;
}
bool SetByPath(void* dictionary, const char* path, int kind, std::string_view text) {
  std::string key;
  // SetterTarget returns the container that is to hold the item and fills key with the name to use
  // there. Without such a container nothing is assigned.
  Container* parent = SetterTarget(C(dictionary), path, key);
  if (!parent) return false;
  return SetByKey(parent, key.c_str(), kind, text);
}
}  // namespace

// A null text becomes an empty view, as a string_view must not be built from a null pointer.
bool Dictionary_SetStringByKey(void* dictionary, const char* key, const char* text) {
  return SetByKey(C(dictionary), key, kString, text ? std::string_view(text) : std::string_view());
}

bool Dictionary_SetStringByKey(void* dictionary, const char* key, std::string_view text) {
  return SetByKey(C(dictionary), key, kString, text);
}

bool Dictionary_SetStringByKeyPrint(void* dictionary, const char* key, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The result is held until va_end has run, which must happen in the function that called
  // va_start.
  const bool ok = Dictionary_SetStringByKeyV(dictionary, key, format, args);
  va_end(args);
  return ok;
}

bool Dictionary_SetStringByKeyV(void* dictionary, const char* key, const char* format, va_list args) {
  Container* c = C(dictionary);
  std::string text;
  // The text is complete before the item is touched, so an argument may point into the value being
  // replaced.
  String_VPrintFormat(format, text, args);
  return SetByKey(c, key, kString, text);
}

bool Dictionary_SetIntByKey(void* dictionary, const char* key, int64_t value) {
  return SetByKey(C(dictionary), key, kInt64, IntText(value));
}

bool Dictionary_SetFloatByKey(void* dictionary, const char* key, double value) {
  return SetByKey(C(dictionary), key, kFloat64, FloatText(value));
}

bool Dictionary_SetBooleanByKey(void* dictionary, const char* key, bool value) {
  return SetByKey(C(dictionary), key, kBoolean, value ? "true" : "false");
}

bool Dictionary_SetStringByPath(void* dictionary, const char* path, const char* text) {
  return SetByPath(dictionary, path, kString, text ? std::string_view(text) : std::string_view());
}

bool Dictionary_SetStringByPath(void* dictionary, const char* path, std::string_view text) {
  return SetByPath(dictionary, path, kString, text);
}

bool Dictionary_SetIntByPath(void* dictionary, const char* path, int64_t value) {
  return SetByPath(dictionary, path, kInt64, IntText(value));
}

bool Dictionary_SetFloatByPath(void* dictionary, const char* path, double value) {
  return SetByPath(dictionary, path, kFloat64, FloatText(value));
}

bool Dictionary_SetBooleanByPath(void* dictionary, const char* path, bool value) {
  return SetByPath(dictionary, path, kBoolean, value ? "true" : "false");
}

// ===========================================================================
// Enumerations

int Dictionary_EnumerateString(void* dictionary, const std::function<bool(const std::string&)>& callback) {
  Container* c = C(dictionary);
  int n = 0;
  // The next item is read after the callback returns, so the callback must not remove the current
  // one. The same holds for the other walks below.
  for (Item* it = c->first; it; it = it->next) {
    if (KindOf(it) != kString) continue;
    if (!callback(it->value.str())) break;
    // Counts accepted items: a callback that turns down the third string makes the result 2.
    ++n;
  }
  return n;
}

int Dictionary_EnumerateKey(void* dictionary, void* user, bool (*callback)(void*, const char*)) {
  Container* c = C(dictionary);
  int n = 0;
  for (Item* it = c->first; it; it = it->next) {
    // Keyless items are passed over without being counted; the kind of the item plays no part.
    if (!it->key) continue;
    if (!callback(user, it->key->c_str())) break;
    ++n;
  }
  return n;
}

int Dictionary_EnumerateKeyString(void* dictionary, void* user,
                                  bool (*callback)(void*, const char*, const char*)) {
  Container* c = C(dictionary);
  int n = 0;
  for (Item* it = c->first; it; it = it->next) {
    if (!it->key || KindOf(it) != kString) continue;
    // A String item without a value reaches the callback as an empty text, not as null.
    if (!callback(user, it->key->c_str(), it->value ? it->value.c_str() : "")) break;
    ++n;
  }
  return n;
}

int Dictionary_EnumerateKeyBuffer(void* dictionary, void* user,
                                  bool (*callback)(void*, const char*, const char*, int)) {
  Container* c = C(dictionary);
  int n = 0;
  for (Item* it = c->first; it; it = it->next) {
    const char* text;
    int length;
    // Items for which TextForm fails are skipped, so text and length are set whenever the callback
    // sees them.
    if (!it->key || !TextForm(it, &text, &length)) continue;
    if (!callback(user, it->key->c_str(), text, length)) break;
    ++n;
  }
  return n;
}

namespace {
// The container a list enumeration walks, or the scalar item under the key.
bool ListTarget(void* dictionary, const char* key, bool listOnly, Container** walk, Item** scalar) {
  Container* c = C(dictionary);
  *walk = nullptr;
  *scalar = nullptr;
  // A null key means the given container itself, which is then walked whatever its kind.
  if (!key) {
    *walk = c;
    return true;
  }
  Item* it = FindKey(c, key, nullptr);
  if (!it) return false;
  // With listOnly a dictionary under the key is handed back as a scalar. It then fails the number
  // test in Dictionary_EnumerateListInt32, so its entries are not walked and the count is 0.
  if (HasChild(it) && (!listOnly || KindOf(it) == kList))
    *walk = Handle(it);
  else
    *scalar = it;
  return true;
}

template <typename Qualifies, typename Call>
int EnumerateItems(Container* walk, Item* scalar, const Qualifies& qualifies, const Call& call) {
  // A scalar is treated as a list of one: the result is 1 if it qualifies and the callback accepts
  // it, otherwise 0.
  if (scalar) return qualifies(scalar) && call(scalar) ? 1 : 0;
  int n = 0;
  if (!walk) return 0;
  for (Item* it = walk->first; it; it = it->next) {
    if (!qualifies(it)) continue;
    if (!call(it)) break;
    ++n;
  }
  return n;
}
}  // namespace

int Dictionary_EnumerateList(void* dictionary, const char* key, void* user, bool (*callback)(void*, void*, void*)) {
  Container* walk;
  Item* scalar;
  if (!ListTarget(dictionary, key, false, &walk, &scalar)) return 0;
  // The callback is told which container holds the item: the given one for a scalar, the walked
  // one for a list entry.
  Container* holder = scalar ? C(dictionary) : walk;
  return EnumerateItems(
      walk, scalar,
      [scalar](Item* it) {
        // List entries of any kind pass, but a lone item must have a text form. p and n are there
        // just because TextForm needs somewhere to write.
        const char* p;
        int n;
        return !scalar || TextForm(it, &p, &n);
      },
      [&](Item* it) { return callback(user, holder, it); });
}

int Dictionary_EnumerateListString(void* dictionary, const char* key,
                                   const std::function<bool(const std::string&)>& callback) {
  Container* walk;
  Item* scalar;
  if (!ListTarget(dictionary, key, false, &walk, &scalar)) return 0;
  return EnumerateItems(
      walk, scalar, [](Item* it) { return KindOf(it) == kString; },
      [&](Item* it) { return callback(it->value.str()); });
}

int Dictionary_EnumerateListBuffer(void* dictionary, const char* key,
                                   const std::function<bool(std::string_view)>& callback) {
  Container* walk;
  Item* scalar;
  if (!ListTarget(dictionary, key, false, &walk, &scalar)) return 0;
  return EnumerateItems(
      walk, scalar,
      [](Item* it) {
        const char* p;
        int n;
        return TextForm(it, &p, &n);
      },
      [&](Item* it) { return callback(TextFormView(it)); });
}

int Dictionary_EnumerateListInt32(void* dictionary, const char* key, void* user, bool (*callback)(void*, int)) {
  Container* walk;
  Item* scalar;
  if (!ListTarget(dictionary, key, true, &walk, &scalar)) return 0;
  return EnumerateItems(
      walk, scalar, [](Item* it) { return IsNumberKind(it); },
      [&](Item* it) {
        int32_t value = 0;
        // The result is not needed, as the item has already passed the number test. A number out
        // of range reaches the callback as 0 and is counted.
        GetInt32Item(it, &value);
        return callback(user, value);
      });
}

// ===========================================================================
// Flat text

bool Dictionary_ConvertFromString(void* dictionary, char* text, int length, char keySeparator, char itemSeparator) {
  // Appends to what the container already holds. With = and ; as separators, a=1;;b gives a String
  // a with the text 1 and a Boolean b that is true.
  Container* c = C(dictionary);
  if (length <= 0) return true;
  core::CheckPointer(text);
  const std::string_view all(text, static_cast<size_t>(length));
  size_t pos = 0;
  while (pos < all.size()) {
    while (pos < all.size() && all[pos] == itemSeparator) ++pos;
    // Reached when the text ends in item separators, which make no empty item.
    if (pos >= all.size()) break;
    size_t end = all.find(itemSeparator, pos);
    if (end == std::string_view::npos) end = all.size();
    std::string_view part = all.substr(pos, end - pos);
    // Leaves pos on the separator, and the next round skips it together with any that follow.
    pos = end;
    // Without a key separator the whole part becomes a keyless String, leading spaces included.
    if (!keySeparator) {
      Item* it = Link(c, c->last, nullptr, 0);
      Assign(c, it, kString, part);
      continue;
    }
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    // Leading spaces are gone by now, so in a=1; b the second key is b. Spaces before the key
    // separator stay in the key.
    const size_t at = part.find(keySeparator);
    if (at == std::string_view::npos) {
      // The part is a view into the middle of the text with no terminator after it, so the key is
      // copied to get a C string for InsertImpl.
      const std::string key(part);
      Item* it = nullptr;
      InsertImpl(c, c->last, key.c_str(), &it);
      Assign(c, it, kBoolean, "true");
      continue;
    }
    // The first key separator splits the part, and a run of them counts as one: a==b gives the
    // value b, while a=b=c gives b=c.
    const std::string key(part.substr(0, at));
    std::string_view value = part.substr(at + 1);
    while (!value.empty() && value.front() == keySeparator) value.remove_prefix(1);
    Item* it = nullptr;
    InsertImpl(c, c->last, key.c_str(), &it);
    Assign(c, it, kString, value);
  }
  return true;
}

std::string Dictionary_ConvertToString(void* dictionary, char keySeparator, char itemSeparator) {
  Container* c = C(dictionary);
  std::string out;
  for (Item* it = c->first; it; it = it->next) {
    if (!out.empty()) out += itemSeparator;
    const int kind = KindOf(it);
    // A Boolean is written as its key alone: a String a with 1 followed by a true b gives a=1;b,
    // which Dictionary_ConvertFromString reads back the same way.
    if (kind == kBoolean && it->key) {
      out += *it->key;
    } else if (kind == kString) {
      if (it->key) {
        out += *it->key;
        // A zero separator is left out, since appending it would put a nul byte into the text.
        if (keySeparator) out += keySeparator;
      }
      if (it->value) out += it->value.view();
    }
  }
  return out;
}

bool Dictionary_ConvertToString(void* dictionary, char* buffer, int size, char keySeparator, char itemSeparator) {
  // The whole text is built first so that the result can tell whether it fit with its terminator:
  // a=1 fits a size of 4, while a size of 3 receives a= and returns false.
  const std::string text = Dictionary_ConvertToString(dictionary, keySeparator, itemSeparator);
  if (size <= 0) return false;
  core::CheckPointer(buffer);
  CopyText(text, buffer, size);
  return text.size() < static_cast<size_t>(size);
}

std::string Dictionary_PathGetKey(const char* path) {
  core::CheckPointer(path);
  const char* at = LastSeparator(path);
  // A path without a separator is all key.
  if (!at) return path;
  // A bracket belongs to the key and is kept, another separator is dropped: with the bracket as
  // the last separator of a[2], the key is [2].
  return *at == '[' ? std::string(at) : std::string(at + 1);
}

std::string Dictionary_PathGetParent(const char* path) {
  core::CheckPointer(path);
  const char* at = LastSeparator(path);
  // Takes what stands before the last separator, the separator itself left out, so a[2] has the
  // parent a. A path of one part has an empty parent.
  return at ? std::string(path, static_cast<size_t>(at - path)) : std::string();
}
