#include "core/json.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "core/bufferedstream.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/dictionary_internal.h"
#include "core/documentfile.h"
#include "core/file.h"
#include "core/json_tokens.h"
#include "core/str.h"
#include "core/strw.h"

namespace core {

namespace {

namespace kind = core::dictionary_kind;
namespace di = core::dictionary_internal;
using namespace core::json_tokens;

constexpr size_t kReadChunk = 4096;

// s holds the n bytes at p: one call into the library, where assign checks
// for overlap and copies apart.
inline void SetText(std::string& s, const char* p, size_t n) {
  s.clear();
  s.append(p, n);
}

// The value texts the one-pass reader reports for containers and literals.
const std::string kNoText;
const std::string kTrueText("true");
const std::string kFalseText("false");
const std::string kNullText("null");

// Bytes passed over between values: white space, NUL and ':'.
struct SkippedTable {
  bool skip[256];
  constexpr SkippedTable() : skip() {
    for (const unsigned char b : {' ', '\t', '\n', '\v', '\f', '\r', '\0', ':'}) skip[b] = true;
  }
};
constexpr SkippedTable kSkipped;

int DictionaryKind(JSON::Type type) {
  switch (type) {
    case JSON::kString: return kind::kString;
    case JSON::kNumber: return kind::kFloat64;
    case JSON::kObject: return kind::kDictionary;
    case JSON::kArray: return kind::kList;
    case JSON::kBoolean: return kind::kBoolean;
    case JSON::kNull: return kind::kNull;
    default: return kind::kUnknown;
  }
}

// The byte of a message: printable ASCII as itself, others in hexadecimal.
std::string Shown(unsigned char b) {
  if (b >= 0x20 && b < 0x7F) return std::string(1, static_cast<char>(b));
  return fmt::format("\\x{:02x}", b);
}

// The same answers as Stream_ReadBOM for a block in memory; *skip is the
// length of a UTF-8 mark.
uint32_t ReadBOM(const unsigned char* data, size_t size, size_t* skip) {
  *skip = 0;
  if (size < 2) return core::bom::kUtf8;
  if (size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) {
    *skip = 3;
    return core::bom::kUtf8;
  }
  if (data[0] == 0xFE && data[1] == 0xFF) return core::bom::kUtf16BE;
  if (data[0] == 0xFF && data[1] == 0xFE) return core::bom::kUtf16LE;
  if (data[1] == 0) return core::bom::kLooksUtf16LE;
  if (data[0] == 0) return core::bom::kLooksUtf16BE;
  return core::bom::kUtf8;
}

}  // namespace

// Out of line: the quick ways are inlined into the reader.
size_t json_tokens::NumberEndBytewise(const unsigned char* data, size_t i, size_t size) {
  size_t j = i;
  if (data[j] == '-') ++j;
  if (j == size || !IsDigit(data[j])) return 0;
  const size_t digits = j;
  j = DigitsEnd(data, j, size);
  if (data[digits] == '0' && j - digits > 1) return 0;
  if (j < size && data[j] == '.') {
    const size_t k = DigitsEnd(data, j + 1, size);
    if (k == j + 1) return 0;
    j = k;
  }
  if (j < size && (data[j] | 0x20) == 'e') {
    ++j;
    if (j < size && (data[j] == '+' || data[j] == '-')) ++j;
    const size_t k = DigitsEnd(data, j, size);
    if (k == j) return 0;
    j = k;
  }
  if (j < size && (data[j] == '.' || (data[j] | 0x20) == 'e' || data[j] == '+' || data[j] == '-')) return 0;
  return j;
}

// ===========================================================================
// Reader

// The value texts of an observer-only walk, up to kShort bytes: a string of
// each length, so that a text is copied into a string whose length is
// already right (a string that changes its length goes through the library
// at every value).
struct JSON::ScanTexts {
  static constexpr size_t kShort = 32;
  std::string values[kShort + 1];
  // The same for texts copied as whole blocks: each has its length from the
  // start, and room for kShort bytes.
  std::string blocks[kShort + 1];
  // Where strings with escapes are decoded.
  std::string decoded;

  ScanTexts() {
    for (size_t n = 0; n <= kShort; ++n) {
      blocks[n].reserve(kShort);
      blocks[n].resize(n);
    }
  }

  // The string of length n holding the n bytes at from.
  __attribute__((always_inline)) const std::string& Put(const char* from, size_t n) {
    std::string& to = values[n];
    if (__builtin_expect(to.size() != n, 0)) to.resize(n);
    di::CopyShort(to.data(), from, n);
    return to;
  }
  // The same, where kShort bytes may be read at from: copied as one block,
  // whatever n is, and the string's end put back.
  __attribute__((always_inline)) const std::string& PutFromRoom(const char* from, size_t n) {
    std::string& to = blocks[n];
    char* out = to.data();
    std::memcpy(out, from, kShort);
    out[n] = '\0';
    return to;
  }
};

JSON::JSON(void* target, bool compact) : target_(target), compact_(compact) {}

JSON::~JSON() { tag_ = 0; }

const char* JSON::TranslateError(int code) {
  static const char* const kNames[] = {"Unknown", "ZeroLength", "UnknownLength", "Type",
                                       "FieldType", "String", "Integer", "Boolean",
                                       "Null", "DecodeSignature", "Authenticate", "Build"};
  if (code < 0 || code >= static_cast<int>(std::size(kNames))) return kNames[0];
  return kNames[code];
}

std::string_view JSON::GetKeyByDepth(std::string_view path, int depth) {
  if (depth < 0) return {};
  size_t start = 0;
  for (int d = 0; d < depth; ++d) {
    const size_t at = path.find('\\', start);
    if (at == std::string_view::npos) return {};
    start = at + 1;
  }
  const size_t end = path.find('\\', start);
  return path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

void JSON::Reset() {
  for (auto& key : keys_) key.clear();
  std::memset(kinds_, 0, sizeof(kinds_));
  std::memset(counters_, 0, sizeof(counters_));
  std::memset(owners_, 0, sizeof(owners_));
  std::memset(lasts_, 0, sizeof(lasts_));
  depth_ = 0;
  error = 0;
  position_ = base_ = 0;
  line_ = line_start_ = 0;
  sub_state_ = number_flags_ = 0;
  hex_count_ = 0;
  key_waiting_ = 0;
  token_.clear();
  token_is_string_ = false;
  pending_high_ = 0;
  value_ended_ = comma_seen_ = stopped_ = false;
  path_.clear();
  path_valid_ = 0;
  std::fill(std::begin(path_index_), std::end(path_index_), -2);
  path_deepest_ = 0;
  verbose_ = log_.IsVerbose(9);
  if (target_) Dictionary_Reset(target_);
}

void JSON::Fail(int code) {
  if (!error) error = code;
  stopped_ = true;
}

void JSON::SetWaitingName(int level, bool on) {
  if (on)
    key_waiting_ |= 1u << level;
  else
    key_waiting_ &= ~(1u << level);
}

// The path of a value at depth: the components of the levels above it. Only
// the levels whose key or index changed since the last value are written
// again, so that a value costs its own component, not the whole path.
const std::string& JSON::PathTo(int depth) {
  if (path_valid_ > depth) path_valid_ = depth;
  // The next entry of the innermost array: its index text goes up by one in
  // place.
  if (path_valid_ == depth - 1 && kinds_[depth - 1] == kArray && path_index_[depth - 1] + 2 == counters_[depth - 1] &&
      path_.size() >= path_ends_[depth - 1]) {
    const size_t start = depth > 1 ? path_ends_[depth - 2] + 1 : 0;
    size_t at = path_ends_[depth - 1];
    while (at > start && path_[at - 1] == '9') path_[--at] = '0';
    if (at > start) {
      ++path_[at - 1];
      ++path_index_[depth - 1];
      path_valid_ = depth;
      path_.resize(path_ends_[depth - 1]);
      return path_;
    }
  }
  while (path_valid_ < depth) {
    const int level = path_valid_;
    char digits[16];
    std::string_view component;
    if (kinds_[level] == kArray) {
      const auto end = std::to_chars(digits, digits + sizeof(digits), counters_[level] - 1).ptr;
      component = std::string_view(digits, static_cast<size_t>(end - digits));
      path_index_[level] = counters_[level] - 1;
    } else {
      component = keys_[level];
      path_index_[level] = -2;
    }
    const size_t base = level ? path_ends_[level - 1] : 0;
    const size_t separator = level ? 1 : 0;
    path_.resize(base + separator + component.size());
    char* out = path_.data() + base;
    if (separator) *out++ = '\\';
    if (!component.empty()) std::memcpy(out, component.data(), component.size());
    // Deeper components were written over.
    for (int deeper = level + 1; deeper <= path_deepest_; ++deeper) path_index_[deeper] = -2;
    if (level > path_deepest_) path_deepest_ = level;
    path_ends_[level] = static_cast<uint32_t>(path_.size());
    ++path_valid_;
  }
  const size_t end = depth ? path_ends_[depth - 1] : 0;
  if (path_.size() != end) path_.resize(end);
  return path_;
}

void JSON::Report(int depth, Type type, size_t at) {
  if (observer) {
    const std::string& path = PathTo(depth);
    int code = 0;
    const unsigned long size = token_.size();
    const unsigned long consumed = Position(at);
    if (!observer->OnValue(*this, path, type, token_, consumed - std::min(consumed, size), size, size, code)) {
      core::Assert(code != 0, "error != 0", "Error code not set during json parsing");
      Fail(code);
      return;
    }
  }
  if (verbose_) {
    const std::string path = PathTo(depth);
    log_.LogDebug("Path {} Type {} Buf {} BufSize {} StreamPos {} NodePos {} NodeSize {}", path,
                  static_cast<int>(type), token_, token_.size(), Position(at), token_.size(), token_.size());
  }
  if (!target_) return;
  // Values at the top go into the target itself.
  void* owner = owners_[depth];
  if (depth > 0 && !owner) return;
  const bool named = depth > 0 && kinds_[depth - 1] == kObject && WaitingName(depth - 1);
  // The name comes from the level itself: a path would split names that hold
  // a backslash.
  const std::string& name = keys_[depth > 0 ? depth - 1 : 0];
  void* item = Dictionary_AppendParsedTo(target_, owner, lasts_[depth], named ? name.data() : nullptr,
                                         named ? name.size() : 0, DictionaryKind(type), token_);
  lasts_[depth] = item;
  if ((type == kObject || type == kArray) && depth + 1 < kMaxLevels) {
    owners_[depth + 1] = item;
    lasts_[depth + 1] = nullptr;
  }
}

void JSON::StartValue(Type type, unsigned char byte, size_t at) {
  if (value_ended_ && !comma_seen_)
    log_.LogError("Comma expected [{} @ {}:{}]", Shown(byte), line_, Column(at));
  value_ended_ = false;
  comma_seen_ = false;
  kinds_[depth_] = type;
  sub_state_ = 0;
  number_flags_ = 0;
  hex_count_ = 0;
  token_is_string_ = type == kString;
  // An array level's key is its entry index; the text is made only when a
  // path is needed.
  if (depth_ > 0 && kinds_[depth_ - 1] == kArray) {
    ++counters_[depth_ - 1];
    Touch(depth_ - 1);
  }
  Touch(depth_);
}

void JSON::OpenContainer(Type type, unsigned char byte, size_t at) {
  if (depth_ + 1 >= kMaxLevels) {
    log_.LogError("Unknown field type [{} @ {}:{}]", Shown(byte), line_, Column(at));
    Fail(kErrorFieldType);
    return;
  }
  StartValue(type, byte, at);
  token_.clear();
  Report(depth_, type, at + 1);
  if (stopped_) return;
  ++depth_;
  kinds_[depth_] = kNone;
  keys_[depth_].clear();
  counters_[depth_] = 0;
  Touch(depth_);
  SetWaitingName(depth_, false);
  if (!target_) owners_[depth_] = nullptr;
}

void JSON::CloseContainer(unsigned char byte, size_t at) {
  if (depth_ == 0) {
    log_.LogError("Unknown field type [{} @ {}:{}]", Shown(byte), line_, Column(at));
    Fail(kErrorFieldType);
    return;
  }
  if (comma_seen_) log_.LogError("Comma not expected [, @ {}:{}]", line_, Column(at));
  kinds_[depth_] = kNone;
  const int closed = --depth_;
  Touch(closed > 0 ? closed - 1 : 0);
  keys_[closed].clear();
  SetWaitingName(closed, false);
  counters_[closed] = 0;
  kinds_[closed] = kNone;
  owners_[closed + 1] = nullptr;
  if (closed > 0 && kinds_[closed - 1] == kObject) {
    keys_[closed - 1].clear();
    SetWaitingName(closed - 1, false);
  }
  value_ended_ = false;
  comma_seen_ = false;
  if (depth_ == 0) stopped_ = true;
}

void JSON::CompleteScalar(size_t at) {
  const int d = depth_;
  EndValue(static_cast<Type>(kinds_[d]), token_is_string_, at);
  kinds_[d] = kNone;
  Touch(d);
}

// A scalar in token_ is complete: a member name, or a value to report.
void JSON::EndValue(Type type, bool isString, size_t at) {
  const int d = depth_;
  if (d > 0 && kinds_[d - 1] == kObject && !WaitingName(d - 1)) {
    keys_[d - 1].swap(token_);
    SetWaitingName(d - 1, !keys_[d - 1].empty() || isString);
    Touch(d - 1);
  } else {
    Report(d, type, at);
    if (stopped_) return;
    value_ended_ = true;
    if (d > 0 && kinds_[d - 1] == kObject) {
      keys_[d - 1].clear();
      SetWaitingName(d - 1, false);
      Touch(d - 1);
    }
  }
  token_.clear();
  token_is_string_ = false;
  if (depth_ == 0) stopped_ = true;
}

void JSON::FlushSurrogate(std::string& out) {
  if (!pending_high_) return;
  pending_high_ = 0;
  out.append("\xEF\xBF\xBD");
}

void JSON::AddCodeUnit(std::string& out, uint32_t unit) {
  if (pending_high_) {
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      const uint32_t code = 0x10000 + ((pending_high_ - 0xD800) << 10) + (unit - 0xDC00);
      pending_high_ = 0;
      char bytes[6];
      size_t written = 0;
      CharUtf64_CopyToUtf8(code, bytes, sizeof(bytes), &written);
      out.append(bytes, written);
      return;
    }
    FlushSurrogate(out);
  }
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    pending_high_ = unit;
    return;
  }
  // A lone surrogate has no UTF-8 form: U+FFFD stands in for it.
  if (unit >= 0xDC00 && unit <= 0xDFFF) unit = 0xFFFD;
  char bytes[6];
  size_t written = 0;
  CharUtf64_CopyToUtf8(unit, bytes, sizeof(bytes), &written);
  out.append(bytes, written);
}

namespace {

enum NumberState { kStart, kMinus, kZero, kDigits, kExponent, kNeedsDigit };
constexpr int kNumberError = -1;
constexpr int kNumberEnds = -2;

// The state after one byte of a number: kNumberEnds for a byte that ends it
// (not consumed), kNumberError for one that breaks it.
inline int NumberNext(int s, uint8_t& flags, unsigned char b) {
  constexpr uint8_t kPoint = 1;
  constexpr uint8_t kExp = 2;
  if (b >= '1' && b <= '9') return s == kZero ? kNumberError : kDigits;
  if (b == '0') return (s == kStart || s == kMinus || s == kZero) ? kZero : kDigits;
  switch (b) {
    case '+': return (s == kStart || s == kExponent) ? kNeedsDigit : kNumberError;
    case '-': return s == kStart ? kMinus : (s == kExponent ? kNeedsDigit : kNumberError);
    case '.':
      if ((flags & kPoint) || s == kNeedsDigit) return kNumberError;
      flags |= kPoint;
      return kNeedsDigit;
    case 'e':
    case 'E':
      if ((flags & kExp) || (s != kZero && s != kDigits)) return kNumberError;
      flags |= kExp;
      return kExponent;
    default: return (s == kExponent || s == kNeedsDigit) ? kNumberError : kNumberEnds;
  }
}

}  // namespace

// The bytes of a number from data[i] on; the index of the first byte not
// consumed (size when the number goes on in the next block).
size_t JSON::ScanNumber(const unsigned char* data, size_t i, size_t size) {
  int s = sub_state_;
  uint8_t flags = number_flags_;
  size_t j = i;
  int next = kNumberEnds;
  while (j < size) {
    if (s == kDigits) {
      j = DigitsEnd(data, j, size);
      if (j == size) break;
    }
    next = NumberNext(s, flags, data[j]);
    if (next < 0) break;
    s = next;
    ++j;
  }
  token_.append(reinterpret_cast<const char*>(data + i), j - i);
  sub_state_ = static_cast<uint8_t>(s);
  number_flags_ = flags;
  if (j == size) return j;
  if (next == kNumberError) {
    log_.LogError("Unexpected character parsing integer [{} @ {}:{}]", Shown(data[j]), line_, Column(j));
    Fail(kErrorInteger);
  } else if (kinds_[depth_] == kNone) {
    EndValue(kNumber, false, j);
  } else {
    CompleteScalar(j);
  }
  return j;
}

// The end of the text inside a number.
void JSON::EndNumber() {
  if (sub_state_ == kExponent || sub_state_ == kNeedsDigit) {
    log_.LogError("Unexpected character parsing integer [{} @ {}:{}]", std::string(), line_, Column(0));
    Fail(kErrorInteger);
    return;
  }
  CompleteScalar(0);
}

// ===========================================================================
// Whole documents in memory

namespace {

char EscapedByte(unsigned char b) {
  switch (b) {
    case '"': return '"';
    case '/': return '/';
    case '\\': return '\\';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return 0;
  }
}

}  // namespace

// The string that opens at data[i]: its text, in place when it has no
// escapes, and the index after its closing quote. The escapes are decoded as
// the scanner decodes them. False, with nothing counted, for anything the
// scanner would not take as it stands.
__attribute__((always_inline)) inline bool JSON::ReadString(const unsigned char* data, size_t i, size_t size,
                                                            std::string& scratch, std::string_view* text,
                                                            size_t* end) {
  const size_t j = FindQuoteOrBackslash(data, i + 1, size);
  if (j == size) return false;
  if (data[j] == '"') {
    *text = std::string_view(reinterpret_cast<const char*>(data + i + 1), j - i - 1);
    *end = j + 1;
    return true;
  }
  return ReadEscapedString(data, i, j, size, scratch, text, end);
}

namespace {

// The value of four hexadecimal digits, or -1.
inline int32_t FourHex(const unsigned char* p) {
  int32_t value = 0;
  for (int k = 0; k < 4; ++k) {
    const unsigned char c = p[k];
    int32_t digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')
      digit = (c | 0x20) - 'a' + 10;
    else
      return -1;
    value = value << 4 | digit;
  }
  return value;
}

// The UTF-8 form of a code point at out; its length.
inline size_t PutUtf8(char* out, uint32_t code) {
  size_t written = 0;
  if (code < 0x80) {
    out[0] = static_cast<char>(code);
    return 1;
  }
  CharUtf64_CopyToUtf8(code, out, 6, &written);
  return written;
}

}  // namespace

// The same from the first backslash, data[j], on. The text is decoded into
// scratch as into a plain block: its size only grows (it is never read as a
// string here, only through *text), and a decoded text is never longer than
// the bytes it came from.
bool JSON::ReadEscapedString(const unsigned char* data, size_t i, size_t j, size_t size, std::string& scratch,
                             std::string_view* text, size_t* end) {
  size_t length = j - i - 1;
  // Room for more bytes after the first length.
  const auto room = [&](size_t more) {
    if (length + more > scratch.size()) scratch.resize(std::max(scratch.size() * 2, length + more + 64));
  };
  room(length);
  std::memcpy(scratch.data(), data + i + 1, length);
  uint32_t high = 0;
  // A high surrogate that no low one follows stands for U+FFFD.
  const auto flush = [&] {
    if (!high) return;
    high = 0;
    std::memcpy(scratch.data() + length, "\xEF\xBF\xBD", 3);
    length += 3;
  };
  // The scanner counts lines at "\n" escapes (for its messages); so does
  // this, once the string is taken.
  uint64_t lines = 0;
  size_t lineStart = 0;
  for (;;) {
    // data[j] is a backslash; an escape decodes to at most six bytes.
    if (j + 1 >= size) return false;
    room(6);
    const unsigned char e = data[j + 1];
    if (e == 'u') {
      if (size - j - 2 < 4) return false;
      const int32_t value = FourHex(data + j + 2);
      if (value < 0) return false;
      uint32_t unit = static_cast<uint32_t>(value);
      j += 6;
      if (high && unit >= 0xDC00 && unit <= 0xDFFF) {
        length += PutUtf8(scratch.data() + length, 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
        high = 0;
      } else {
        flush();
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          high = unit;
        } else {
          // A lone low surrogate has no UTF-8 form either.
          if (unit >= 0xDC00 && unit <= 0xDFFF) unit = 0xFFFD;
          length += PutUtf8(scratch.data() + length, unit);
        }
      }
    } else {
      const char add = EscapedByte(e);
      if (!add) return false;
      flush();
      scratch[length++] = add;
      j += 2;
      if (e == 'n') {
        ++lines;
        lineStart = j;
      }
    }
    // The plain bytes up to the next quote or backslash (a pending
    // surrogate goes first), copied sixteen at a time as they are checked.
    if (j < size && data[j] != '\\') {
      room(3);
      flush();
    }
    size_t k = j;
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i slash = _mm_set1_epi8('\\');
    for (; k + 16 <= size; k += 16, length += 16) {
      room(16);
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + k));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(scratch.data() + length), chunk);
      const unsigned hit = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, slash))));
      if (hit) {
        const unsigned n = static_cast<unsigned>(__builtin_ctz(hit));
        k += n;
        length += n;
        break;
      }
    }
#endif
    if (k + 16 > size) {
      const size_t from = k;
      k = FindQuoteOrBackslash(data, k, size);
      room(k - from);
      std::memcpy(scratch.data() + length, data + from, k - from);
      length += k - from;
    }
    if (k == size) return false;
    j = k;
    if (data[j] == '"') {
      room(3);
      flush();
      *text = std::string_view(scratch.data(), length);
      *end = j + 1;
      if (lines) {
        line_ += lines;
        line_start_ = Position(lineStart);
      }
      return true;
    }
  }
}

// A whole document in memory in one pass, for what standard JSON takes:
// names and texts without escapes are read in place, and a path is kept only
// for an observer. kTree appends each value to the target as it is read;
// kObserve reports each to the observer and appends it to the target; kScan
// only reports (no target), lists of numbers read entry after entry and
// short texts reported from strings of their own length. Anything else, an
// error too, is handed over to the scanner:
// the walk stops before the token it does not take, leaves the scanner's
// state just as the scanner would have it there, and answers kWalkResume
// with *used where the scanner goes on; so for what it takes it must build
// and report just what the scanner does. kWalkDone: *used is where the top
// value ends. The levels are kept in the scanner's own fields.
template <int kMode>
int JSON::Walk(const unsigned char* data, size_t size, size_t* used) {
  // For the observer: where the path of each open level ends, and where the
  // component of the value last reported at each level ends.
  uint32_t pathEnd[kMaxLevels];
  uint32_t componentEnd[kMaxLevels];
  // The name of each open container that has one, where it lies in the
  // input (null: in keys_ already, as names with escapes are kept).
  const char* levelName[kMaxLevels];
  size_t levelNameLength[kMaxLevels];
  int depth = 0;
  if (kMode != kTree) path_.clear();
  // Not worth making for a small document.
  ScanTexts* texts = nullptr;
  if (kMode == kScan && size >= 4096) {
    if (!scan_texts_) scan_texts_ = std::make_unique<ScanTexts>();
    texts = scan_texts_.get();
  }
  // Appending without the checks of Dictionary_AppendParsedTo, where they
  // are known to pass: a tree without change callbacks, lists without
  // handles. The key records of each level's members by position: records
  // mostly repeat the same names in the same order.
  di::TreePool* pool = nullptr;
  if (kMode == kTree) {
    di::Container* root = di::C(target_);
    if (!di::HasCallbacks(root)) pool = &di::PoolOf(root);
  }
  // A name seen last: its record, its bytes as a word (up to eight) and its
  // length. The rows are cleared as the walk first reaches their level.
  struct SeenName {
    di::KeyRecord* record;
    uint64_t word;
    size_t length;
  };
  SeenName seenNames[kMaxLevels][16];
  int readyRows = 0;
  uint8_t members[kMaxLevels];
  members[0] = 0;
  // Whether each level's values are appended directly: found when its
  // container is made, and again after a value goes the checked way.
  bool direct[kMaxLevels];
  direct[0] = false;  // the top goes through Dictionary_AppendParsedTo
  const char* name = nullptr;
  size_t nameLength = 0;
  int integers = 1;
  // The scanner's value_ended_ and comma_seen_ as they stand.
  bool ended = false;
  bool comma = false;
  enum { kValue, kAfter, kName, kColon } next = kValue;

  // The scanner's state before data[at], where the walk stops, from the
  // walk's state given as arguments (were it taken by reference, it would
  // have to stay in memory while the walk runs).
  auto resumeWith = [this, used, &levelName, &levelNameLength](size_t at, int depth, decltype(next) next, bool ended,
                                                               bool comma, const char* name, size_t nameLength) {
    depth_ = depth;
    kinds_[depth] = kNone;
    keys_[depth].clear();
    key_waiting_ = 0;
    for (int level = 0; level + 1 < depth; ++level) {
      if (kinds_[level] != kObject) continue;
      if (levelName[level + 1]) keys_[level].assign(levelName[level + 1], levelNameLength[level + 1]);
      SetWaitingName(level, true);
    }
    if (depth > 0) {
      const bool named = kinds_[depth - 1] == kObject && (next == kValue || next == kColon);
      if (named)
        keys_[depth - 1].assign(name, nameLength);
      else if (kinds_[depth - 1] == kObject)
        keys_[depth - 1].clear();
      SetWaitingName(depth - 1, named);
    }
    value_ended_ = ended;
    comma_seen_ = comma;
    token_.clear();
    token_is_string_ = false;
    pending_high_ = 0;
    sub_state_ = number_flags_ = 0;
    hex_count_ = 0;
    path_valid_ = 0;
    std::fill(std::begin(path_index_), std::end(path_index_), -2);
    *used = at;
    return kWalkResume;
  };
  auto resume = [&](size_t at) __attribute__((always_inline)) {
    return resumeWith(at, depth, next, ended, comma, name, nameLength);
  };

  // The next entry of a list whose index ends the path, the index text
  // starting at start: it goes up by one in place.
  auto nextIndex = [&](size_t start) __attribute__((always_inline)) {
    size_t at = path_.size();
    while (at > start && path_[at - 1] == '9') path_[--at] = '0';
    if (at > start)
      ++path_[at - 1];
    else
      path_.insert(path_.begin() + static_cast<std::ptrdiff_t>(start), '1');
  };

  // One value at depth, ending before data[end]; false when the observer
  // stops the load.
  auto emit = [&](Type type, std::string_view text, size_t end) __attribute__((always_inline)) {
    const bool inList = depth > 0 && kinds_[depth - 1] == kArray;
    if (inList) ++counters_[depth - 1];
    if constexpr (kMode != kTree) {
      if (depth > 0) {
        // The path of the container holds as long as it is open: only what
        // follows it changes, in one change of the string where it can.
        const size_t base = pathEnd[depth - 1];
        const size_t start = base + (depth > 1 ? 1 : 0);
        if (inList && counters_[depth - 1] > 1) {
          if (path_.size() != componentEnd[depth]) path_.resize(componentEnd[depth]);
          nextIndex(start);
        } else {
          // Written in place; the string changes its length only when the
          // new path's differs (sibling names are often as long).
          const char* component = inList ? "0" : name;
          const size_t length = inList ? 1 : nameLength;
          const size_t need = start + length;
          if (need > path_.size() && length < 32) {
            // Longer: the separator and the name appended as a block of a
            // fixed size (copied in a few moves, where a length known only
            // here goes through the library) and cut to the length.
            char joined[32] = {};
            joined[0] = '\\';
            di::CopyShort(joined + (start - base), component, length);
            if (path_.size() > base) path_.resize(base);
            path_.append(joined, sizeof(joined));
            path_.resize(need);
          } else {
            if (path_.size() != need) path_.resize(need);
            char* out = path_.data() + base;
            if (start != base) *out++ = '\\';
            if (length <= 32)
              di::CopyShort(out, component, length);
            else
              std::memcpy(out, component, length);
          }
        }
        componentEnd[depth] = static_cast<uint32_t>(path_.size());
      }
      // The texts of containers and literals are always the same.
      const std::string* value = &token_;
      if (type == kObject || type == kArray)
        value = &kNoText;
      else if (type == kBoolean)
        value = text.size() == 4 ? &kTrueText : &kFalseText;
      else if (type == kNull)
        value = &kNullText;
      else if (kMode == kScan && texts && text.size() <= ScanTexts::kShort)
        value = &texts->Put(text.data(), text.size());
      else if (text.data() == token_.data())
        token_.resize(text.size());  // decoded there already
      else
        SetText(token_, text.data(), text.size());
      int code = 0;
      const unsigned long size = value->size();
      if (!observer->OnValue(*this, path_, type, *value, end - std::min<unsigned long>(end, size), size, size, code)) {
        core::Assert(code != 0, "error != 0", "Error code not set during json parsing");
        Fail(code);
        return false;
      }
      if (type == kObject || type == kArray) pathEnd[depth] = static_cast<uint32_t>(path_.size());
    }
    if (kMode == kTree || (kMode == kObserve && target_)) {
      auto* owner = static_cast<di::Item*>(owners_[depth]);
      di::KeyRecord* key = nullptr;
      bool quick = kMode == kTree && direct[depth];
      if (quick && !inList) {
        // By position, else by first byte, where objects at one depth differ.
        const unsigned position = members[depth]++;
        SeenName* level = seenNames[depth];
        SeenName& byPosition = level[position & 7];
        SeenName& byByte = level[8 + ((nameLength ? static_cast<unsigned char>(name[0]) : 0) & 7)];
        const uint64_t word = nameLength <= 8 ? di::LoadShort(name, nameLength) : 0;
        const auto same = [&](const SeenName& seen) {
          return seen.record && seen.length == nameLength && seen.word == word &&
                 (nameLength <= 8 || std::memcmp(seen.record->text->data(), name, nameLength) == 0);
        };
        if (same(byPosition)) {
          key = byPosition.record;
          key->Ref();
        } else if (same(byByte)) {
          byPosition = byByte;
          key = byByte.record;
          key->Ref();
        } else if ((nameLength && (name[0] == '.' || name[0] == '#') && !(owner->node_bits & di::kNoPrivateBit)) ||
                   std::memchr(name, 0, nameLength)) {
          quick = false;  // the key rule, or a name cut at its NUL
        } else {
          key = pool->InternKey(name, nameLength);
          byPosition = byByte = SeenName{key, word, nameLength};
        }
      }
      if (quick)
        lasts_[depth] = di::AppendParsedItem(*pool, owner, static_cast<di::Item*>(lasts_[depth]), key,
                                             DictionaryKind(type), text);
      else {
        lasts_[depth] = Dictionary_AppendParsedTo(target_, owners_[depth], lasts_[depth], inList ? nullptr : name,
                                                  inList ? 0 : nameLength, DictionaryKind(type), text);
        // That may have made the list's handle (a name cut at its NUL does):
        // the list then takes its values through the handle.
        if constexpr (kMode == kTree)
          direct[depth] = pool && owner && !(owner->node_bits & (di::kHandleBit | di::kNoDuplicatesBit));
      }
      if (type == kObject || type == kArray) {
        owners_[depth + 1] = lasts_[depth];
        lasts_[depth + 1] = nullptr;
        if constexpr (kMode == kTree) {
          const auto* made = static_cast<const di::Item*>(lasts_[depth]);
          direct[depth + 1] = pool && made && !(made->node_bits & (di::kHandleBit | di::kNoDuplicatesBit));
        }
      }
    }
    return true;
  };

  size_t i = SkipBlanks(data, 0, size);
  for (;;) {
    if (next == kName) {
      if (i >= size || data[i] != '"') return resume(i);
      std::string_view text;
      size_t after;  // not i itself, which then stays out of memory
      if (!ReadString(data, i, size, key_, &text, &after)) return resume(i);
      i = after;
      name = text.data();
      nameLength = text.size();
      ended = comma = false;
      next = kColon;
      i = SkipBlanks(data, i, size);
      if (i >= size || data[i] != ':') return resume(i);
      i = SkipBlanks(data, i + 1, size);
      next = kValue;
    }
    if (next == kValue) {
      if (i >= size) return resume(i);
      const unsigned char b = data[i];
      // The value's text as two plain words: a string_view that the
      // branches below fill piecewise is kept in memory and read back whole,
      // which stalls every value.
      const char* textData = nullptr;
      size_t textSize = 0;
      Type type;
      size_t end;
      if (b == '"') {
        std::string_view read;
        // Decoded apart for an observer-only walk: the text is copied from
        // there, and the block keeps its size.
        std::string& scratch = kMode == kScan && texts ? texts->decoded : token_;
        if (!ReadString(data, i, size, scratch, &read, &end)) return resume(i);
        textData = read.data();
        textSize = read.size();
        type = kString;
      } else if (b == '{' || b == '[') {
        if (depth + 1 >= kMaxLevels) return resume(i);
        const bool isObject = b == '{';
        if (!emit(isObject ? kObject : kArray, {}, i + 1)) return kWalkStopped;
        // The name stays with its level while the container is open.
        if (depth > 0 && kinds_[depth - 1] == kObject) {
          if (name == key_.data()) {
            keys_[depth - 1].assign(name, nameLength);
            levelName[depth] = nullptr;
          } else {
            levelName[depth] = name;
            levelNameLength[depth] = nameLength;
          }
        }
        kinds_[depth] = isObject ? kObject : kArray;
        ++depth;
        counters_[depth] = 0;
        if constexpr (kMode == kTree) {
          members[depth] = 0;
          for (; readyRows <= depth; ++readyRows)
            std::fill(std::begin(seenNames[readyRows]), std::end(seenNames[readyRows]), SeenName{});
        }
        ended = comma = false;
        i = SkipBlanks(data, i + 1, size);
        if (i < size && data[i] == (isObject ? '}' : ']')) {
          ++i;
          --depth;
          kinds_[depth] = kNone;
          counters_[depth] = 0;
          next = kAfter;
        } else if (isObject) {
          next = kName;
        }
        continue;
      } else if ((b >= '0' && b <= '9') || b == '-' || b == '+' || b == '.') {
        size_t j = PlainNumberEnd(data, i, size, integers);
        if (!j) {
          // The byte-by-byte way, for what is not a plain JSON number.
          int state = kStart;
          uint8_t flags = 0;
          int step = kNumberEnds;
          j = i;
          while (j < size) {
            if (state == kDigits) {
              j = DigitsEnd(data, j, size);
              if (j == size) break;
            }
            step = NumberNext(state, flags, data[j]);
            if (step < 0) break;
            state = step;
            ++j;
          }
          if (j == size ? (depth > 0 || state == kExponent || state == kNeedsDigit) : step == kNumberError)
            return resume(i);
        } else if (j == size && depth > 0) {
          return resume(i);
        }
        textData = reinterpret_cast<const char*>(data + i);
        textSize = j - i;
        type = kNumber;
        end = j;
      } else if (b == 't' && size - i >= 4 && std::memcmp(data + i, "true", 4) == 0) {
        textData = "true";
        textSize = 4;
        type = kBoolean;
        end = i + 4;
      } else if (b == 'f' && size - i >= 5 && std::memcmp(data + i, "false", 5) == 0) {
        textData = "false";
        textSize = 5;
        type = kBoolean;
        end = i + 5;
      } else if (b == 'n' && size - i >= 4 && std::memcmp(data + i, "null", 4) == 0) {
        textData = "null";
        textSize = 4;
        type = kNull;
        end = i + 4;
      } else {
        return resume(i);
      }
      if (!emit(type, std::string_view(textData, textSize), end)) return kWalkStopped;
      i = end;
      ended = true;
      comma = false;
      next = kAfter;
      if (kMode == kScan && type == kNumber && depth > 0 && kinds_[depth - 1] == kArray) {
        // The numbers that follow in the same list, each taken as the loop
        // would take it; anything else is left to the loop. The path ends
        // with the list's index all along.
        const size_t start = pathEnd[depth - 1] + (depth > 1 ? 1 : 0);
        for (;;) {
          // i < size: a number that ends the block was left to the scanner.
          size_t k = i;
          if (data[k] != ',') {
            k = SkipBlanks(data, k, size);
            if (k >= size || data[k] != ',') break;
          }
          ++k;
          // Mostly one blank after the comma.
          if (k < size && data[k] == ' ') ++k;
          if (k < size && data[k] <= ' ') k = SkipBlanks(data, k, size);
          if (k >= size || !(IsDigit(data[k]) || data[k] == '-')) break;
          const size_t j = PlainNumberEnd(data, k, size, integers);
          if (!j || j == size) break;
          ++counters_[depth - 1];
          char& last = path_.back();
          if (last != '9')
            ++last;
          else
            nextIndex(start);
          const char* text = reinterpret_cast<const char*>(data + k);
          const size_t n = j - k;
          const std::string* value = &token_;
          if (texts && n <= ScanTexts::kShort)
            value = size - k >= ScanTexts::kShort ? &texts->PutFromRoom(text, n) : &texts->Put(text, n);
          else
            SetText(token_, text, n);
          int code = 0;
          if (!observer->OnValue(*this, path_, kNumber, *value, k, n, n, code)) {
            core::Assert(code != 0, "error != 0", "Error code not set during json parsing");
            Fail(code);
            return kWalkStopped;
          }
          i = j;
        }
        componentEnd[depth] = static_cast<uint32_t>(path_.size());
      }
    }
    // After a value, or after a container that closed.
    if (depth == 0) {
      *used = i;
      return kWalkDone;
    }
    i = SkipBlanks(data, i, size);
    if (i >= size) return resume(i);
    if (data[i] == ',') {
      i = SkipBlanks(data, i + 1, size);
      ended = false;
      comma = true;
      next = kinds_[depth - 1] == kObject ? kName : kValue;
    } else if (data[i] == (kinds_[depth - 1] == kObject ? '}' : ']')) {
      ++i;
      --depth;
      kinds_[depth] = kNone;
      counters_[depth] = 0;
      ended = comma = false;
    } else {
      return resume(i);
    }
  }
}

// Bytes between values, until a value is under way that needs the scanner
// of its kind; the index of the first byte not consumed.
__attribute__((flatten)) size_t JSON::Between(const unsigned char* data, size_t i, size_t size) {
  while (i < size && !stopped_ && kinds_[depth_] == kNone) {
    const unsigned char b = data[i];
    if (b == '"') {
      // A string without escapes that ends in this block is taken whole.
      const size_t j = FindQuoteOrBackslash(data, i + 1, size);
      if (j < size && data[j] == '"' && (!value_ended_ || comma_seen_)) {
        value_ended_ = false;
        comma_seen_ = false;
        if (depth_ > 0 && kinds_[depth_ - 1] == kArray) {
          ++counters_[depth_ - 1];
          Touch(depth_ - 1);
        }
        token_.assign(reinterpret_cast<const char*>(data + i + 1), j - i - 1);
        i = j + 1;
        EndValue(kString, true, i);
        continue;
      }
      StartValue(kString, b, i);
      ++i;
    } else if (b == ',') {
      comma_seen_ = true;
      value_ended_ = false;
      ++i;
      // A name without a value becomes an item of no kind.
      if (depth_ > 0 && kinds_[depth_ - 1] == kObject && WaitingName(depth_ - 1)) {
        token_.clear();
        Report(depth_, kNone, i);
        keys_[depth_ - 1].clear();
        SetWaitingName(depth_ - 1, false);
        Touch(depth_ - 1);
        comma_seen_ = true;
      }
    } else if (kSkipped.skip[b]) {
      ++i;
      // Indentation eight blanks at a time.
      constexpr uint64_t kBlanks = 0x2020202020202020ull;
      uint64_t word;
      while (i + 8 <= size && (std::memcpy(&word, data + i, 8), word == kBlanks)) i += 8;
      while (i < size && kSkipped.skip[data[i]]) ++i;
    } else if ((b >= '0' && b <= '9') || b == '+' || b == '-' || b == '.') {
      if (value_ended_ && !comma_seen_) {
        StartValue(kNumber, b, i);
        kinds_[depth_] = kNone;
      } else {
        value_ended_ = false;
        comma_seen_ = false;
        sub_state_ = 0;
        number_flags_ = 0;
        if (depth_ > 0 && kinds_[depth_ - 1] == kArray) {
          ++counters_[depth_ - 1];
          Touch(depth_ - 1);
        }
      }
      // A number that ends in this block completes without entering its
      // state: only one that goes on into the next block needs it.
      const size_t j = ScanNumber(data, i, size);
      if (j == size && !stopped_) kinds_[depth_] = kNumber;
      i = j;
    } else if (b == '{' || b == '[') {
      OpenContainer(b == '{' ? kObject : kArray, b, i);
      ++i;
    } else if (b == ']' || b == '}') {
      ++i;
      CloseContainer(b, i - 1);
    } else if (b == 't' || b == 'f') {
      StartValue(kBoolean, b, i);
    } else if (b == 'n') {
      StartValue(kNull, b, i);
    } else {
      if (b >= 0x20 && b < 0x7F)
        log_.LogError("Unknown field type [{} @ {}:{}]", static_cast<char>(b), line_, Column(i));
      else
        log_.LogError("Unknown field type [\\x{:02x} @ {}:{}]", b, line_, Column(i));
      Fail(kErrorFieldType);
    }
  }
  return i;
}

size_t JSON::Feed(const unsigned char* data, size_t size) {
  size_t i = 0;
  while (i < size && !stopped_) {
    const unsigned char b = data[i];
    switch (kinds_[depth_]) {
      case kNone:
        i = Between(data, i, size);
        break;
      case kString: {
        if (sub_state_ == 0) {
          const size_t j = FindQuoteOrBackslash(data, i, size);
          if (j > i) {
            FlushSurrogate(token_);
            token_.append(reinterpret_cast<const char*>(data + i), j - i);
          }
          i = j;
          if (i == size) break;
          ++i;
          if (data[i - 1] == '"') {
            FlushSurrogate(token_);
            CompleteScalar(i);
          } else {
            sub_state_ = 1;
          }
        } else if (sub_state_ == 1) {
          char add = 0;
          switch (b) {
            case '"': add = '"'; break;
            case '/': add = '/'; break;
            case '\\': add = '\\'; break;
            case 'b': add = '\b'; break;
            case 'f': add = '\f'; break;
            case 'n': add = '\n'; break;
            case 'r': add = '\r'; break;
            case 't': add = '\t'; break;
            case 'u': break;
            default:
              log_.LogError("Unexpected escape character in string [{} @ {}:{}]", Shown(b), line_, Column(i));
              Fail(kErrorString);
              return i;
          }
          ++i;
          if (b == 'u') {
            sub_state_ = 2;
            hex_count_ = 0;
          } else {
            FlushSurrogate(token_);
            token_.push_back(add);
            if (b == 'n') {
              ++line_;
              line_start_ = Position(i);
            }
            sub_state_ = 0;
          }
        } else {
          hex_[hex_count_++] = static_cast<char>(b);
          ++i;
          if (hex_count_ == 4) {
            const int64_t unit = String_NumericFromHex(std::string_view(hex_, 4));
            if (unit < 0) {
              log_.LogError("Unexpected unicode hex characters [{:.4s} @ {}:{}]", std::string_view(hex_, 4), line_,
                            Column(i));
              Fail(kErrorString);
              return i;
            }
            AddCodeUnit(token_, static_cast<uint32_t>(unit));
            sub_state_ = 0;
          }
        }
        break;
      }
      case kNumber:
        i = ScanNumber(data, i, size);
        break;
      case kBoolean: {
        // The whole literal at once when it is here.
        if (token_.empty() && size - i >= 5) {
          if (std::memcmp(data + i, "true", 4) == 0) {
            token_.assign("true", 4);
            i += 4;
            CompleteScalar(i);
            break;
          }
          if (std::memcmp(data + i, "false", 5) == 0) {
            token_.assign("false", 5);
            i += 5;
            CompleteScalar(i);
            break;
          }
        }
        token_.push_back(static_cast<char>(b));
        ++i;
        if (token_ == "true" || token_ == "false") {
          CompleteScalar(i);
        } else if (token_.size() >= 5) {
          log_.LogError("Unexpected characters parsing boolean [{:.5s} @ {}:{}]", token_, line_, Column(i));
          Fail(kErrorBoolean);
        }
        break;
      }
      case kNull: {
        if (token_.empty() && size - i >= 4 && std::memcmp(data + i, "null", 4) == 0) {
          token_.assign("null", 4);
          i += 4;
          CompleteScalar(i);
          break;
        }
        token_.push_back(static_cast<char>(b));
        ++i;
        if (token_.size() == 4) {
          if (token_ == "null") {
            CompleteScalar(i);
          } else {
            log_.LogError("Unexpected characters parsing null [{:.3s} @ {}:{}]", token_, line_, Column(i));
            Fail(kErrorNull);
          }
        }
        break;
      }
      default:
        log_.LogError("Unknown type [{}]", static_cast<int>(kinds_[depth_]));
        Fail(kErrorType);
        break;
    }
  }
  return i;
}

// The end of the text: a pending scalar completes; a document cut off inside
// a string or a container is an error.
void JSON::Finish() {
  if (stopped_) return;
  switch (kinds_[depth_]) {
    case kNone:
      if (depth_ == 0) {
        token_.clear();
        Report(0, kNone, 0);
        stopped_ = true;
        return;
      }
      break;
    case kString:
      log_.LogError("Unexpected end of text in string [@ {}:{}]", line_, Column(0));
      Fail(kErrorString);
      return;
    case kNumber:
      EndNumber();
      break;
    case kBoolean:
      log_.LogError("Unexpected characters parsing boolean [{:.5s} @ {}:{}]", token_, line_, Column(0));
      Fail(kErrorBoolean);
      return;
    case kNull:
      log_.LogError("Unexpected characters parsing null [{:.3s} @ {}:{}]", token_, line_, Column(0));
      Fail(kErrorNull);
      return;
    default:
      break;
  }
  if (!error && depth_ > 0) {
    log_.LogError("Unexpected end of text [@ {}:{}]", line_, Column(0));
    Fail(kErrorFieldType);
  }
  stopped_ = true;
}

bool JSON::Load(const unsigned char* bytes, unsigned long length) {
  Reset();
  if (length == 0) {
    log_.LogError("Zero length");
    Fail(kErrorZeroLength);
    return false;
  }
  core::CheckPointer(bytes);
  size_t skip = 0;
  const uint32_t bom = ReadBOM(bytes, length, &skip);
  if (bom != core::bom::kUtf8) {
    log_.LogError("Unsupported text encoding [0x{:x}]", bom);
    Fail(kErrorFieldType);
    return false;
  }
  // The common case in one pass; the scanner takes over where it ends.
  const unsigned char* data = bytes + skip;
  size_t size = length - skip;
  base_ = 0;
  if (!verbose_ && (observer || target_)) {
    size_t end = 0;
    const int walked = !observer ? Walk<kTree>(data, size, &end)
                       : target_ ? Walk<kObserve>(data, size, &end)
                                 : Walk<kScan>(data, size, &end);
    if (walked == kWalkStopped) return false;
    if (walked == kWalkDone) {
      base_ = end;
      position_ = base_;
      stopped_ = true;
      return true;
    }
    base_ = end;
    data += end;
    size -= end;
  }
  const size_t used = Feed(data, size);
  base_ += used;
  position_ = base_;
  Finish();
  return error == 0;
}

size_t JSON::Scan(const unsigned char* data, size_t size) {
  if (stopped_ || size == 0) return 0;
  core::CheckPointer(data);
  const size_t used = Feed(data, size);
  base_ += used;
  position_ = base_;
  return used;
}

bool JSON::Load(std::string_view text) {
  return Load(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

bool JSON::Load(const char* format, va_list args) {
  std::string text;
  String_VPrintFormat(format, text, args);
  return Load(std::string_view(text));
}

bool JSON::LoadStream(Stream* stream) {
  core::CheckPointer(stream);
  Reset();
  const uint32_t bom = Stream_ReadBOM(stream);
  if (bom != core::bom::kUtf8) {
    log_.LogError("Unsupported text encoding [0x{:x}]", bom);
    Fail(kErrorFieldType);
  }
  unsigned char buffer[kReadChunk];
  const bool peek = Stream_CanPeek(stream);
  while (!stopped_) {
    int64_t length = 0;
    Stream_Length(stream, &length);
    if (length == 0) {
      log_.LogError("Zero length");
      Fail(kErrorZeroLength);
      break;
    }
    int32_t got = 0;
    if (peek) {
      // Peek, scan, then consume only what the scanner used, so that the
      // stream is left right behind the document.
      if (!Stream_Peek(stream, buffer, sizeof(buffer), &got) || got <= 0) break;
      const size_t used = Feed(buffer, static_cast<size_t>(got));
      base_ += used;
      if (used > 0 && Stream_Read(stream, buffer, static_cast<int32_t>(used)) != static_cast<int32_t>(used)) break;
    } else {
      char c = 0;
      if (!Stream_ReadChar(stream, &c, &got)) break;
      base_ += Feed(reinterpret_cast<unsigned char*>(&c), 1);
    }
  }
  position_ = base_;
  Finish();
  if (error) {
    Stream_SetLastError(stream, error);
    return false;
  }
  return !Stream_HasError(stream);
}

bool JSON::LoadStreamBuffered(Stream* stream) {
  core::CheckPointer(stream);
  void* buffered = BufferedStream_Create();
  BufferedStream_SetBaseStreamHandle(buffered, stream);
  BufferedStream_SetReadBufferSize(buffered, static_cast<int32_t>(kReadChunk));
  const bool ok = LoadStream(BufferedStream_GetStreamHandle(buffered));
  BufferedStream_Delete(&buffered);
  if (error) Stream_SetLastError(stream, error);
  return ok;
}

bool JSON::LoadFile(const char* path) {
  core::CheckPointer(path);
  DocumentFile file;
  if (!file.Open(path, file_mode::kRead | file_mode::kSharedRead)) {
    log_.LogError("Unable to open file ({})", path);
    return false;
  }
  return LoadStreamBuffered(file.GetStream());
}

}  // namespace core
