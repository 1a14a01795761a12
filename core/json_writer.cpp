// The JSON writer and the escaping of its texts.

#include "core/json.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <ostream>
#include <streambuf>
#include <vector>

#include "core/dictionary.h"
#include "core/dictionary_internal.h"
#include "core/documentfile.h"
#include "core/file.h"
#include "core/str.h"
#include "core/strw.h"

namespace core {

namespace {

namespace kind = core::dictionary_kind;
namespace di = core::dictionary_internal;

constexpr size_t kWriteChunk = 64 * 1024;


// Output into a caller buffer; fails once it is full.
class ArrayBuf : public std::streambuf {
 public:
  ArrayBuf(unsigned char* buffer, size_t size) : buffer_(buffer), size_(size) {}
  size_t used() const { return used_; }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const size_t room = size_ - used_;
    const size_t take = std::min(room, static_cast<size_t>(n));
    if (take) std::memcpy(buffer_ + used_, s, take);
    used_ += take;
    return static_cast<std::streamsize>(take);
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    if (used_ >= size_) return traits_type::eof();
    buffer_[used_++] = static_cast<unsigned char>(c);
    return c;
  }

 private:
  unsigned char* buffer_;
  size_t size_;
  size_t used_ = 0;
};

// Output that is only counted.
class CountBuf : public std::streambuf {
 public:
  size_t used() const { return used_; }

 protected:
  std::streamsize xsputn(const char*, std::streamsize n) override {
    used_ += static_cast<size_t>(n);
    return n;
  }
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) ++used_;
    return traits_type::not_eof(c);
  }

 private:
  size_t used_ = 0;
};

// Bytes that go out unchanged inside a JSON string.
struct SafeTable {
  bool safe[256];
  constexpr SafeTable() : safe() {
    for (int b = 0x20; b < 0x7F; ++b) safe[b] = b != '"' && b != '\\';
  }
};
constexpr SafeTable kSafe;

#ifdef __SSE2__
// The bits of the bytes among the sixteen at data that cannot go out as
// they are.
inline unsigned UnsafeBits(const unsigned char* data) {
  const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
  // Signed compares: bytes of 0x80 and above count as below 0x20.
  const __m128i bad = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('"')), _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\\'))),
      _mm_or_si128(_mm_cmplt_epi8(chunk, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(chunk, _mm_set1_epi8(0x7F))));
  return static_cast<unsigned>(_mm_movemask_epi8(bad));
}
#endif

// Copies the bytes of text from i on that go out as they are to *out and
// answers the index of the first that cannot. Whole blocks of sixteen are
// stored even when only a part of one is kept: out has room for six
// characters for every byte of text.
inline size_t CopySafe(char** out, std::string_view text, size_t i) {
  const size_t n = text.size();
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
#ifdef __SSE2__
  while (i + 16 <= n) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(*out), _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i)));
    if (const unsigned hit = UnsafeBits(data + i)) {
      const size_t k = static_cast<size_t>(__builtin_ctz(hit));
      *out += k;
      return i + k;
    }
    i += 16;
    *out += 16;
  }
  if (i < n && n >= 16) {
    // The last sixteen bytes of the text hold the rest.
    const size_t skip = i - (n - 16);
    const unsigned hit = (UnsafeBits(data + n - 16) >> skip) | (1u << (16 - skip));
    const size_t k = static_cast<size_t>(__builtin_ctz(hit));
    di::CopyShort(*out, text.data() + i, k);
    *out += k;
    return i + k;
  }
#endif
  const size_t from = i;
  while (i < n && kSafe.safe[data[i]]) ++i;
  di::CopyShort(*out, text.data() + from, i - from);
  *out += i - from;
  return i;
}

// The bytes of a character that the escaper copies unchanged: the shortest
// UTF-8 form of a printable character; 0 for anything else.
inline size_t PrintableSequence(const unsigned char* p, size_t avail) {
  const unsigned char b = p[0];
  const auto follows = [&](size_t k) { return k < avail && (p[k] & 0xC0) == 0x80; };
  if (b >= 0xC2 && b <= 0xDF) {
    if (!follows(1)) return 0;
    const unsigned v = ((b & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    return v == 0x85 || v >= 0xA0 ? 2 : 0;
  }
  if (b >= 0xE0 && b <= 0xEF) {
    if (!follows(1) || !follows(2)) return 0;
    const unsigned v = ((b & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    return v < 0x800 || (v >= 0xD800 && v < 0xE000) || v > 0xFFFD ? 0 : 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (!follows(1) || !follows(2) || !follows(3)) return 0;
    const unsigned v =
        ((b & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
    return v < 0x10000 || v > 0x10FFFF ? 0 : 4;
  }
  return 0;
}

// The escape letter of the bytes that have a short form.
inline char ShortEscape(unsigned char b) {
  switch (b) {
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\f': return 'f';
    case '\r': return 'r';
    case '"': return '"';
    case '\\': return '\\';
    default: return 0;
  }
}

// What JsonEscapeAppend writes, at out, which has room for six characters
// for every byte of text; the common characters are written here (runs of
// plain ASCII, the short escapes, printable UTF-8), the escaper itself takes
// the rest. Returns the end of what was written.
char* EscapeTo(char* out, std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  while (i < n) {
    const size_t j = CopySafe(&out, text, i);
    if (j == n) break;
    if (const char e = ShortEscape(data[j])) {
      *out++ = '\\';
      *out++ = e;
      i = j + 1;
    } else if (const size_t used = PrintableSequence(data + j, n - j)) {
      di::CopyShort(out, text.data() + j, used);
      out += used;
      i = j + used;
    } else {
      // The escaper takes the run of bytes up to the next plain one.
      size_t k = j + 1;
      while (k < n && !kSafe.safe[data[k]]) ++k;
      out = JsonEscape(text.substr(j, k - j)).Copy(out);
      i = k;
    }
  }
  return out;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(std::string_view t) {
  size_t i = 0;
  const size_t n = t.size();
  auto digit = [&](size_t at) { return at < n && t[at] >= '0' && t[at] <= '9'; };
  if (i < n && t[i] == '-') ++i;
  if (!digit(i)) return false;
  if (t[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && t[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == n;
}

// Number text kept as stored when it is valid JSON; other texts (".5",
// "00", "+5", "0x1F" from lenient readers) are written as the value the
// getters read from them.
void AppendNumber(std::string& out, std::string_view text) {
  if (IsJsonNumber(text)) {
    out.append(text);
    return;
  }
  const std::string copy(text);
  const double value = std::strtod(copy.c_str(), nullptr);
  if (std::isnan(value)) {
    out.append("null");
  } else if (std::isinf(value)) {
    out.append(value > 0 ? "1e+310" : "-1e+310");
  } else {
    fmt::format_to(std::back_inserter(out), "{}", value);
  }
}

bool Flush(std::ostream& out, std::string& buffer) {
  if (!buffer.empty()) {
    out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    buffer.clear();
  }
  return static_cast<bool>(out);
}

}  // namespace

// ===========================================================================
// Writer

bool JSON::SaveStream(std::ostream& out, void* container, int containerKind, int depth, std::string& buffer) const {
  return SaveItems(out, container, nullptr, containerKind, depth, buffer);
}

namespace {

// Short texts (keys, numbers, literals) in a few fixed-size moves; the end
// of what was written.
__attribute__((always_inline)) inline char* Put(char* out, const char* text, size_t n) {
  if (n <= 32)
    di::CopyShort(out, text, n);
  else
    std::memcpy(out, text, n);
  return out + n;
}

inline char* Spaces(char* out, size_t n) {
  if (n) std::memset(out, ' ', n);
  return out + n;
}

// Output collected in a block of its own, written through a cursor (a
// character costs a store, not a call) and handed to the stream a chunk at a
// time; what is left at the end goes to the caller's buffer.
class Sink {
 public:
  // The room there always is past the point where a chunk is full.
  static constexpr size_t kSlack = 4096;

  explicit Sink(std::string& buffer) : buffer_(buffer) { Grow(kWriteChunk + kSlack); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() { buffer_.append(begin_.get(), Used()); }

  size_t Used() const { return static_cast<size_t>(at_ - begin_.get()); }
  // The cursor, for a writer that writes within reserved room itself, and
  // where the room and the chunk end.
  char* Cursor() const { return at_; }
  char* SpillPoint() const { return spill_; }
  void SetCursor(char* at) { at_ = at; }
  // Room for n more characters.
  void Reserve(size_t n) {
    if (static_cast<size_t>(end_ - at_) < n) Grow(n);
  }
  void Put(const char* text, size_t n) { at_ = core::Put(at_, text, n); }
  void Escaped(std::string_view text) {
    Reserve(text.size() * 6 + 8);
    at_ = EscapeTo(at_, text);
  }
  void Number(std::string_view text) {
    if (IsJsonNumber(text)) {
      Reserve(text.size() + 8);
      Put(text.data(), text.size());
      return;
    }
    std::string written;
    AppendNumber(written, text);
    Reserve(written.size() + 8);
    Put(written.data(), written.size());
  }
  // Hands what was written to the stream once a chunk is full.
  bool Spill(std::ostream& out) { return at_ < spill_ || FlushAll(out); }
  bool FlushAll(std::ostream& out) {
    // The caller's buffer holds what came before this writer.
    if (!Flush(out, buffer_)) return false;
    if (Used()) out.write(begin_.get(), static_cast<std::streamsize>(Used()));
    at_ = begin_.get();
    return static_cast<bool>(out);
  }

 private:
  void Grow(size_t n) {
    const size_t used = begin_ ? Used() : 0;
    const size_t size = std::max<size_t>(2 * (used + n), kWriteChunk + kSlack);
    auto block = std::make_unique<char[]>(size);
    if (used) std::memcpy(block.get(), begin_.get(), used);
    begin_ = std::move(block);
    at_ = begin_.get() + used;
    end_ = begin_.get() + size;
    spill_ = begin_.get() + kWriteChunk;
  }

  std::string& buffer_;
  std::unique_ptr<char[]> begin_;
  char* at_ = nullptr;
  char* end_ = nullptr;
  // Where a chunk is full.
  char* spill_ = nullptr;
};

// Whether a number's text goes out as it is: the JSON grammar, with short
// integers (the most common numbers) told from one word.
inline bool IsPlainNumber(std::string_view text) {
  const size_t n = text.size();
  if (n - 1 < 8) {
    // Every byte of the text is in the word; digits stand in for the rest.
    const uint64_t word = di::LoadShort(text.data(), n) | (n < 4 ? 0x3030303030000000ull : 0);
    constexpr uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ull;
    constexpr uint64_t kThrees = 0x3030303030303030ull;
    constexpr uint64_t kSixes = 0x0606060606060606ull;
    // A byte is a digit when its high half is 3 and stays 3 with 6 added.
    const uint64_t miss = ((word & kHigh) ^ kThrees) | (((word + kSixes) & kHigh) ^ kThrees);
    if (!miss) return n == 1 || text[0] != '0';
  }
  return IsJsonNumber(text);
}

// Writes the items of a tree depth first, handing the text to the stream a
// chunk at a time. The walk keeps its own stack of levels, and writes
// through a cursor of its own beside the point where a chunk is full:
// stores of characters through the sink's cursor would make it read the
// cursor back from memory after each.
template <bool kCompact>
class Writer {
 public:
  Writer(std::ostream& out, std::string& buffer, const core::Printable& log, int indent, bool privatePrefix,
         int containerKind, int depth)
      : out_(out), sink_(buffer), log_(log), indent_(indent), private_prefix_(privatePrefix), levels_(8) {
    Set(levels_[0], containerKind, depth, nullptr, false);
  }

  bool Walk(di::Item* first, bool privateKeys) {
    Cursor c;
    Load(c);
    Level* level = &levels_[0];
    level->mark_private = private_prefix_ && privateKeys;
    di::Item* it = first;
    for (;;) {
      while (it) {
        di::Item* const next = it->next;
        const int kind = di::KindOf(it);
        Name(c, it, *level);
        if (kind == kind::kList || kind == kind::kDictionary) {
          const bool list = kind == kind::kList;
          *c.out++ = list ? '[' : '{';
          if (!kCompact) *c.out++ = '\n';
          if (!Spill(c)) return false;
          level = Push(level, kind, it, di::ListPrivateKeys(it));
          it = di::FirstChild(it);
          continue;
        }
        if (!Value(c, it, kind) || !End(c, next)) return false;
        it = next;
      }
      const di::Item* const parent = level->parent;
      if (!parent) break;  // the top
      const bool list = level->list;
      --level;
      Reserve(c, level->indent + 4);
      if (!kCompact) c.out = Spaces(c.out, level->indent);
      *c.out++ = list ? ']' : '}';
      di::Item* const next = parent->next;
      if (!End(c, next)) return false;
      it = next;
    }
    Store(c);
    return true;
  }

 private:
  struct Level {
    int depth;
    int index;
    size_t indent;
    bool list;
    bool dictionary;
    // The names of this level's items that are private get their mark.
    bool mark_private;
    // The container item whose items the level holds (none at the top).
    const di::Item* parent;
  };

  // Between the items the cursor is before the spill point (each item's
  // text ends with Spill), and the sink's room reaches kSlack bytes past
  // that point: an item's room needs to be asked for only when it is larger.
  static constexpr size_t kSlack = Sink::kSlack;
  struct Cursor {
    char* out;
    char* spill;  // where a chunk is full
  };
  void Load(Cursor& c) const {
    c.out = sink_.Cursor();
    c.spill = sink_.SpillPoint();
  }
  void Store(const Cursor& c) { sink_.SetCursor(c.out); }
  // Room for n characters at an item's start.
  __attribute__((always_inline)) void Reserve(Cursor& c, size_t n) {
    if (__builtin_expect(n <= kSlack, 1)) return;
    c = Room(c, n);
  }
  // Room for n characters anywhere. The cursor goes by value: one whose
  // address a call takes stays in memory throughout the walk.
  Cursor Room(Cursor c, size_t n) {
    Store(c);
    sink_.Reserve(n);
    Load(c);
    return c;
  }
  // Hands what was written to the stream once a chunk is full.
  __attribute__((always_inline)) bool Spill(Cursor& c) {
    if (c.out < c.spill) return true;
    Store(c);
    const bool ok = sink_.FlushAll(out_);
    Load(c);
    return ok;
  }

  // Room for all but an escaped text, and the name of an item of an object
  // level.
  __attribute__((always_inline)) void Name(Cursor& c, const di::Item* it, Level& level) {
    const di::KeyRecord* key = it->key.record();
    const size_t keySize = key ? key->text->size() : 0;
    Reserve(c, 2 * level.indent + keySize + 80);
    char* out = c.out;
    // Inside an object every member needs a name and inside an array none
    // may have one, or the text would not be JSON.
    if (!level.list && (key || level.dictionary)) {
      if (!kCompact) out = Spaces(out, level.indent);
      *out++ = '"';
      if (key) {
        if (level.mark_private && (it->type & di::kPrivateBit)) *out++ = '.';
        const std::string& name = *key->text;
        if (key->plain && keySize < 16) {
          // Sixteen bytes at once: a string this short keeps at least that
          // many in its buffer, and the room reserved holds them.
          std::memcpy(out, name.data(), 16);
          out += keySize;
        } else if (key->plain) {
          out = Put(out, name.data(), keySize);
        } else {
          c.out = out;
          Store(c);
          sink_.Escaped(name);
          // The room of an item again, for what follows the name.
          sink_.Reserve(2 * level.indent + 80);
          Load(c);
          out = c.out;
        }
      } else {
        out = std::to_chars(out, out + 16, level.index).ptr;
      }
      *out++ = '"';
      *out++ = ':';
      if (!kCompact) *out++ = ' ';
    }
    ++level.index;
    if (!kCompact && level.list) out = Spaces(out, level.indent);
    c.out = out;
  }

  __attribute__((always_inline)) bool Value(Cursor& c, const di::Item* it, int kind) {
    switch (kind) {
      case kind::kNull:
        c.out = Put(c.out, "null", 4);
        return true;
      case kind::kBoolean:
        if (it->type & di::kBooleanBit)
          c.out = Put(c.out, "true", 4);
        else
          c.out = Put(c.out, "false", 5);
        return true;
      case kind::kInt64:
      case kind::kFloat64: {
        if (!it->value) return Fail(c);
        const std::string_view text = it->value.view();
        if (IsPlainNumber(text)) {
          // The reserved room holds a short text.
          if (text.size() > 32) c = Room(c, text.size() + 8);
          c.out = Put(c.out, text.data(), text.size());
        } else {
          Store(c);
          sink_.Number(text);
          Load(c);
        }
        return true;
      }
      case kind::kString:
        *c.out++ = '"';
        Store(c);
        sink_.Escaped(it->value.view());
        Load(c);
        *c.out++ = '"';
        return true;
      default:
        log_.LogError("Unknown dictionary item type");
        return Fail(c);
    }
  }

  // A level below level for the items of the container it; the stack's
  // entries are made once and used again.
  Level* Push(Level* level, int kind, const di::Item* it, bool privateKeys) {
    size_t at = static_cast<size_t>(level - levels_.data()) + 1;
    if (at == levels_.size()) levels_.resize(2 * at);
    Level& next = levels_[at];
    Set(next, kind, levels_[at - 1].depth + 1, it, privateKeys);
    return &next;
  }
  void Set(Level& level, int kind, int depth, const di::Item* parent, bool privateKeys) {
    level.depth = depth;
    level.index = 0;
    level.indent = kCompact ? 0 : static_cast<size_t>(indent_ * depth);
    level.list = kind == kind::kList;
    level.dictionary = kind == kind::kDictionary;
    level.mark_private = private_prefix_ && privateKeys;
    level.parent = parent;
  }
  // After a value.
  __attribute__((always_inline)) bool End(Cursor& c, const di::Item* next) {
    if (next) *c.out++ = ',';
    if (!kCompact) *c.out++ = '\n';
    return Spill(c);
  }
  // The walk ends here: what was written up to c goes out first.
  bool Fail(Cursor c) {
    Store(c);
    sink_.FlushAll(out_);
    out_.setstate(std::ios::failbit);
    return false;
  }

  std::ostream& out_;
  Sink sink_;
  const core::Printable& log_;
  int indent_;
  bool private_prefix_;
  std::vector<Level> levels_;
};

template <bool kCompact>
void WriteItems(std::ostream& out, std::string& buffer, const core::Printable& log, int indent, bool privatePrefix,
                di::Container* c, int containerKind, int depth) {
  Writer<kCompact> writer(out, buffer, log, indent, privatePrefix, containerKind, depth);
  writer.Walk(c->first, c->private_keys != 0);
}

}  // namespace

// The items of container (owner is unused: the walk reads child lists
// without making a handle for each).
bool JSON::SaveItems(std::ostream& out, void* container, void*, int containerKind, int depth,
                     std::string& buffer) const {
  if (!out) return false;
  di::Container* c = di::C(container);
  if (compact_)
    WriteItems<true>(out, buffer, log_, indent_, private_prefix_, c, containerKind, depth);
  else
    WriteItems<false>(out, buffer, log_, indent_, private_prefix_, c, containerKind, depth);
  return static_cast<bool>(out);
}

bool JSON::SaveTo(std::ostream& out) const {
  if (!target_) return true;
  std::string buffer;
  buffer.reserve(kWriteChunk + 1024);
  SaveStream(out, target_, 0, 0, buffer);
  if (out) Flush(out, buffer);
  out.flush();
  return !out.fail();
}

bool JSON::SaveStream(Stream* stream) const {
  core::CheckPointer(stream);
  if (!target_) return true;
  StreamBuf adapter(stream);
  std::ostream out(&adapter);
  return SaveTo(out);
}

int JSON::SaveBuffer(unsigned char* buffer, int size) const {
  if (size <= 0 || !target_) return 0;
  core::CheckPointer(buffer);
  ArrayBuf sink(buffer, static_cast<size_t>(size));
  std::ostream out(&sink);
  SaveTo(out);
  return static_cast<int>(sink.used());
}

int JSON::SaveBufferEstimate() const {
  CountBuf sink;
  std::ostream out(&sink);
  SaveTo(out);
  return static_cast<int>(sink.used());
}

bool JSON::SaveFile(const char* path) const {
  core::CheckPointer(path);
  DocumentFile file;
  if (!file.Open(path, file_mode::kWrite | file_mode::kSharedRead)) {
    log_.LogError("Unable to open file ({})", path);
    return false;
  }
  const bool ok = SaveStream(file.GetStream());
  // What was there beyond the new text goes.
  if (!file.Truncate()) log_.LogError("Unable to truncate file ({})", path);
  return ok;
}

std::ostream& operator<<(std::ostream& out, const JSON& json) {
  if (json.GetTarget()) {
    std::string buffer;
    json.SaveStream(out, json.GetTarget(), 0, 0, buffer);
    if (out) Flush(out, buffer);
  }
  return out;
}

}  // namespace core
