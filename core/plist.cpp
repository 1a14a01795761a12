/*
 * Loads property lists in binary or XML form into a Dictionary tree, changes values by path and
 * saves the tree as XML. Plist::Load reads the file whole, checks its encoding and hands a stream
 * to one of two readers: the binary one converts numbered objects recursively from the top one,
 * the XML one parses into a temporary document and then translates its elements. Both add to the
 * target under RootSwap, so a failed load keeps the old content. Dates live in the tree as strings
 * of one exact form and raw data as items of kind Unknown; saving relies on both conventions to
 * pick the right element.
 */
#include "core/plist.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/debug.h"
#include "core/dictionary.h"
#include "core/documentfile.h"
#include "core/encoding.h"
#include "core/streamview.h"
#include "core/strw.h"
#include "core/xml.h"
#include "core/str.h"

namespace core {

namespace {

namespace kind = core::dictionary_kind;

// Seconds from 1970-01-01 to 2001-01-01, the epoch of binary dates.
constexpr double kAppleEpochOffset = 978307200.0;
// Encoded times of 0001-01-01 and 10000-01-01: dates outside have no text.
constexpr double kFirstDate = -62135596800.0;
constexpr double kPastLastDate = 253402300800.0;

constexpr const char* kDtdPublic = "\"-//Apple//DTD PLIST 1.0//EN\"";
constexpr const char* kDtdSystem = "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\"";

bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsWhite(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsWhite(text.back())) text.remove_suffix(1);
  return text;
}

bool EqualsNoCase(std::string_view a, std::string_view b) { return core::StringCaseEqualTo()(a, b); }

// An item without a buffer and one with an empty buffer both give an empty view, so callers cannot
// tell them apart. The view borrows the item's text: copy it before changing the item.
std::string_view ValueOf(void* container, void* item) {
  const char* text = nullptr;
  int length = 0;
  if (!Dictionary_ItemGetBufferPtr(container, item, &text, &length) || !text || length <= 0) return {};
  return {text, static_cast<size_t>(length)};
}

// Character data is known by the key "#text", or by "text" when the item is marked private. An
// item with a plain key "text" is an ordinary element and does not match.
bool IsTextItem(void* container, void* item) {
  const auto& key = Dictionary_ItemGetKey(container, item);
  if (!key) return false;
  return *key == "#text" || (*key == "text" && Dictionary_ItemIsPrivate(container, item));
}

// The kind of a container is recorded on the item that holds it, so the parent is asked. A
// container without a parent answers false.
bool InList(void* container) {
  void* parent = nullptr;
  void* item = nullptr;
  return Dictionary_GetParent(container, &parent, &item) && Dictionary_ItemGetType(parent, item) == kind::kList;
}

// The shortest text that reads back as the same double.
std::string FloatText(double value) {
  // Handled before to_chars, so that the sign bit of a NaN does not reach the text.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308, so
  // the buffer cannot run out and the error code needs no check.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  return std::string(buffer, result.ptr);
}

// Finite values keep every digit; the others take the Dictionary's own form.
void SetFloat(void* container, void* item, double value) {
  if (std::isfinite(value))
    Dictionary_ItemSetBuffer(container, item, std::string_view(FloatText(value)));
  else
    Dictionary_ItemSetFloat(container, item, value);
}

std::optional<double> ParseFloat(std::string_view text) {
  // A leading "+" (as in "+infinity") is allowed; from_chars takes none.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed: ec catches text without a number and values out of range such as 1e999,
  // and ptr catches trailing characters as in "1.5x".
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Decimal or (after "0x") hexadecimal, optionally signed; up to 2^64-1.
std::optional<std::string> ParseInteger(std::string_view text) {
  // The result is text because the accepted range, -2^63 to 2^64-1, fits no single 64-bit type.
  // "0x1F" gives "31", "+7" gives "7" and "-0" gives "0".
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  // A bare "0x" has only two characters and stays decimal; from_chars then stops at the x and the
  // text is refused below.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
  if (!negative) return std::to_string(magnitude);
  // A negative magnitude may be one larger than INT64_MAX: "-9223372036854775808" passes and
  // "-9223372036854775809" does not.
  if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
  if (magnitude == 0) return std::string("0");
  return "-" + std::to_string(magnitude);
}

// Dates: milliseconds since 1970 and the text "2001-01-01T00:00:00.000Z".
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Without the fraction the milliseconds are cut, not rounded: 1500 gives "1970-01-01T00:00:01Z".
// Loading uses the long form, saving the short one.
std::string DateText(int64_t milliseconds, bool withFraction) {
  using namespace std::chrono;
  // Rounding down keeps inDay between 0 and 86399999 for times before 1970. For -1 the day is -1
  // and inDay 86399999, which gives 1969-12-31T23:59:59.999Z; plain division would give day 0 and
  // a negative time.
  const int64_t days = FloorDiv(milliseconds, 86400000);
  const int64_t inDay = milliseconds - days * 86400000;
  const year_month_day date{sys_days{std::chrono::days{days}}};
  const int64_t seconds = inDay / 1000;
  if (withFraction)
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), seconds / 3600,
                       seconds / 60 % 60, seconds % 60, inDay % 1000);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), seconds / 3600,
                     seconds / 60 % 60, seconds % 60);
}

// The text of a binary date; empty when it falls outside years 1 to 9999.
std::string BinaryDateText(double sinceEpoch2001) {
  const double encoded = sinceEpoch2001 + kAppleEpochOffset;
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too
  // and does not reach llround.
  if (!(encoded >= kFirstDate && encoded < kPastLastDate)) return {};
  const int64_t milliseconds = std::llround(encoded * 1000.0);
  // Rounding to milliseconds can lift a time just below the limit onto it, which would print a
  // five-digit year, so the range is tested again.
  if (static_cast<double>(milliseconds) >= kPastLastDate * 1000.0) return {};
  return DateText(milliseconds, true);
}

// Reads exactly count digits at a fixed position; signs and blanks are refused. After false, value
// may be untouched or hold part of a number, so it must not be used.
bool Digits(std::string_view text, size_t at, size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// "YYYY-MM-DDTHH:MM:SS", an optional fraction, then "Z".
std::optional<int64_t> ParseDate(std::string_view text, bool canonicalOnly) {
  // canonicalOnly demands exactly three fraction digits, the form that loading writes. Saving uses
  // it to tell dates from strings, so "2001-01-01T00:00:00Z" held in a string item stays a string.
  int year, month, day, hour, minute, second;
  // The shortest valid text, "2001-01-01T00:00:00Z", has 20 characters. Testing that first lets
  // the fixed positions up to 19 be read without further bounds checks.
  if (text.size() < 20 || !Digits(text, 0, 4, year) || text[4] != '-' || !Digits(text, 5, 2, month) ||
      text[7] != '-' || !Digits(text, 8, 2, day) || text[10] != 'T' || !Digits(text, 11, 2, hour) ||
      text[13] != ':' || !Digits(text, 14, 2, minute) || text[16] != ':' || !Digits(text, 17, 2, second))
    return std::nullopt;
  int64_t fraction = 0;
  size_t at = 19;
  if (text[at] == '.') {
    int scale = 100;
    ++at;
    const size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Digits after the third add nothing because scale has become 0 by then: ".5" gives 500 and
      // ".1239" gives 123.
      fraction += (text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
    if (canonicalOnly && at - start != 3) return std::nullopt;
  } else if (canonicalOnly) {
    return std::nullopt;
  }
  // The length test comes first and also covers a text that ends after its fraction, where at is
  // already past the last character. Zone offsets such as "+01:00" are refused.
  if (at + 1 != text.size() || text[at] != 'Z') return std::nullopt;
  using namespace std::chrono;
  const year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                            std::chrono::day{static_cast<unsigned>(day)}};
  // ok() refuses days the month does not have, such as February 30. Second 60 is refused as well,
  // so leap seconds have no value here.
  if (year < 1 || !date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const int64_t days = sys_days{date}.time_since_epoch().count();
  // For 2001-01-01T00:00:01.500Z days is 11323, the minutes come to 978307200000 milliseconds and
  // the result is 978307201500.
  return ((days * 24 + hour) * 60 + minute) * 60000 + second * 1000 + fraction;
}

// An element is either a plain string item or a dictionary with text entries beside others. In the
// second case the pieces are joined in order and other entries are ignored; other kinds give an
// empty text.
std::string TextOf(void* container, void* item) {
  const int type = Dictionary_ItemGetType(container, item);
  if (type == kind::kString) return std::string(ValueOf(container, item));
  std::string text;
  void* child = nullptr;
  if (type != kind::kDictionary || !Dictionary_ItemGetDictionaryHandle(container, item, &child)) return text;
  void* entry = nullptr;
  for (bool more = Dictionary_ItemGetFirst(child, &entry); more; more = Dictionary_ItemGetNext(child, entry, &entry))
    if (IsTextItem(child, entry) && Dictionary_ItemGetType(child, entry) == kind::kString)
      text += ValueOf(child, entry);
  return text;
}

// Bytes received before an error stay in the string even when the answer is false, which lets the
// caller look at the signature before it reports the read error.
bool ReadAll(Stream* stream, std::string& bytes) {
  if (!stream->vptr || !stream->vptr->Read) return false;
  char buffer[16384];
  for (;;) {
    int32_t got = 0;
    const bool ok = stream->vptr->Read(stream->object, buffer, static_cast<int32_t>(sizeof(buffer)), &got);
    if (got <= 0) break;
    // The block is kept before ok is looked at, so data that comes with a failing status is not
    // lost. The clamp stops append from running past the buffer if the stream reports more than it
    // was offered.
    bytes.append(buffer, static_cast<size_t>(std::min<int32_t>(got, sizeof(buffer))));
    if (!ok) break;
  }
  return !Stream_HasError(stream);
}

// A load fills a new root item at the end of the target; only when it
// succeeds do the items that were there before go, so a failed load leaves
// the target as it was.
class RootSwap {
 public:
  // Create it before adding the new items, since the count taken here separates old from new.
  // There is no destructor, so the user has to call Commit or Rollback.
  explicit RootSwap(void* target) : target_(target), before_(Dictionary_ItemGetCount(target)) {}

  void Commit() {
    // The old items stand in front of the new ones, so removing the first item before_ times
    // deletes just the old ones. Call it once: a second call would start on the new items.
    for (int i = 0; i < before_; ++i) {
      void* first = nullptr;
      if (!Dictionary_ItemGetFirst(target_, &first)) break;
      Dictionary_Remove(target_, &first);
    }
  }

  void Rollback() {
    // Works from the end until the old count is reached, so it also copes with a load that added
    // several items, as the XML reader may.
    while (Dictionary_ItemGetCount(target_) > before_) {
      void* last = nullptr;
      if (!Dictionary_ItemGetLast(target_, &last)) break;
      Dictionary_Remove(target_, &last);
    }
  }

 private:
  void* target_;
  int before_;
};

// ---------------------------------------------------------------------------
// Binary format

class BinaryReader {
 public:
  // Keeps pointers to the bytes, the log and the stream, which must all outlive the reader.
  // Trailer has to succeed before Fill is called, because it sets the sizes, bounds and budgets
  // that Fill depends on.
  BinaryReader(const PlistBinary& log, const std::string& bytes, Stream* stream)
      : log_(log), data_(reinterpret_cast<const uint8_t*>(bytes.data())), size_(bytes.size()), stream_(stream) {}

  bool Trailer(uint64_t* top) {
    // The caller guarantees at least 32 bytes. Within the trailer, byte 6 is the width of a table
    // entry, byte 7 the width of a reference, and three eight-byte numbers follow: object count,
    // top object and table position.
    const uint8_t* trailer = data_ + size_ - 32;
    offsetSize_ = trailer[6];
    refSize_ = trailer[7];
    count_ = Number(trailer + 8, 8);
    *top = Number(trailer + 16, 8);
    const uint64_t table = Number(trailer + 24, 8);
    // Widths above 8 would not fit the 64-bit result of Number. A width of 0 would make the table
    // take no bytes, and the bound on the object count below would be lost.
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) {
      log_.LogError("Invalid or unsupported binary plist");
      return false;
    }
    end_ = size_ - 32;
    uint64_t tableBytes = 0;
    // The table must lie whole between the header and the trailer. The overflow test matters
    // because the count comes from the file: 2^61 entries of 8 bytes would wrap to 0 and pass as
    // an empty table.
    if (count_ == 0 || table < 8 || table > end_ || __builtin_mul_overflow(count_, offsetSize_, &tableBytes) ||
        tableBytes > end_ - table)
      return Invalid();
    table_ = static_cast<size_t>(table);
    // Each object has a table entry of at least one byte, so after the check above the count, and
    // with it this allocation, is no larger than the file.
    reading_.assign(static_cast<size_t>(count_), 0);
    // Without shared containers every item comes from a reference of at
    // least one byte, so the file size bounds the tree. Shared containers
    // may expand it a little; a file that expands itself further is hostile.
    nodeBudget_ = uint64_t{4} * size_ + (uint64_t{1} << 16);
    // A shared string is copied at each reference, so copied bytes need a limit of their own
    // beside the object count. A 40-byte file may copy 67108864 + 320 bytes and convert 160 +
    // 65536 objects.
    byteBudget_ = (uint64_t{64} << 20) + uint64_t{8} * size_;
    return true;
  }

  // Converts the object into the item (of kind Unknown, already inserted).
  bool Fill(uint64_t index, void* container, void* item, int depth) {
    if (index >= count_) {
      log_.LogError("Invalid object reference ({})", index);
      return false;
    }
    // The mark is set just while a container is open, so this catches an object nested in itself.
    // An object shared by two parents is allowed and converted once for each.
    if (reading_[index]) {
      log_.LogError("Object refers back to itself ({})", index);
      return false;
    }
    // Counts conversions, not distinct objects, so a few containers that refer to each other many
    // times still run into the limit.
    if (++nodes_ > nodeBudget_) {
      log_.LogError("Too many objects");
      return false;
    }
    size_t at = 0;
    if (!Offset(index, &at)) return false;
    const uint8_t marker = data_[at];
    const int type = marker >> 4;
    const int low = marker & 15;
    switch (type) {
      case 0:
        if (low == 0) return Dictionary_ItemSetType(container, item, kind::kNull);
        if (low == 8 || low == 9) {
          Dictionary_ItemSetType(container, item, kind::kBoolean);
          return Dictionary_ItemSetBoolean(container, item, low == 9);
        }
        log_.LogError("Unknown plist static type ({})", low);
        return false;
      case 1: {
        // The low half of the marker is a power of two: 0 to 3 mean 1, 2, 4 or 8 bytes.
        // Sixteen-byte integers (4) and longer ones are refused.
        const uint64_t n = uint64_t{1} << low;
        if (n > 8) {
          log_.LogError("Invalid integer length ({})", n);
          return false;
        }
        if (!Has(at + 1, n)) return Invalid();
        const uint64_t raw = Number(data_ + at + 1, static_cast<size_t>(n));
        Dictionary_ItemSetType(container, item, kind::kInt64);
        // Shorter integers are filled up with zeros, not with their sign: a single byte FF gives
        // 255, while eight bytes FF give -1.
        return Dictionary_ItemSetInt(container, item, static_cast<int64_t>(raw));
      }
      case 2:
      case 3: {
        const uint64_t n = uint64_t{1} << low;
        // Floats and dates are accepted in eight bytes only; a four-byte float, with 2 in the low
        // half, is refused.
        if (n != 8) {
          if (type == 2)
            log_.LogError("Invalid float length ({})", n);
          else
            log_.LogError("Invalid date length ({})", n);
          return false;
        }
        if (!Has(at + 1, 8)) return Invalid();
        const uint64_t raw = Number(data_ + at + 1, 8);
        double value = 0;
        // Number has already put the bytes into the machine's own order, so copying the bits gives
        // the right double on either kind of processor.
        std::memcpy(&value, &raw, sizeof(value));
        if (type == 2) {
          Dictionary_ItemSetType(container, item, kind::kFloat64);
          SetFloat(container, item, value);
          return true;
        }
        Dictionary_ItemSetType(container, item, kind::kString);
        // A date outside years 1 to 9999 becomes an empty string and does not fail the load. The
        // value 0.0 gives "2001-01-01T00:00:00.000Z", the form in which SaveDictionary knows a
        // date again.
        return Dictionary_ItemSetString(container, item, std::string_view(BinaryDateText(value)));
      }
      case 4:
      case 5:
      case 6:
      case 10:
      case 13:
        // These five types carry a length after the marker; it is read once below, before the
        // second switch.
        break;
      default:
        log_.LogError("Unsupported plist object type (0x{:02x})", marker);
        return false;
    }
    uint64_t length = 0;
    size_t start = 0;
    if (!Length(at, low, &length, &start)) return false;
    switch (type) {
      case 4:
      case 5:
      case 6: {
        // UTF-16 lengths count units, so 3 units take 6 bytes. Length keeps the number below 2^31,
        // so doubling it cannot overflow.
        const uint64_t n = type == 6 ? length * 2 : length;
        if (!Has(start, n)) return Invalid();
        if (!Spend(n)) return false;
        const auto* bytes = reinterpret_cast<const char*>(data_ + start);
        // The type is left alone: raw data stays of kind Unknown, which SaveDictionary writes as a
        // "data" element.
        if (type == 4) return Dictionary_ItemSetBuffer(container, item, std::string_view(bytes, n));
        Dictionary_ItemSetType(container, item, kind::kString);
        if (type == 5) return Dictionary_ItemSetString(container, item, std::string_view(bytes, n));
        std::u16string units(static_cast<size_t>(length), u'\0');
        // Copied because the text may start at an odd address, where reading 16-bit units directly
        // is not allowed. The units are still big-endian until FromUtf16BE converts them.
        std::memcpy(units.data(), bytes, static_cast<size_t>(n));
        return Dictionary_ItemSetString(container, item, std::string_view(FromUtf16BE(std::move(units))));
      }
      case 10:
        return Array(index, length, start, container, item, depth);
      default:
        return Dict(index, length, start, container, item, depth);
    }
  }

 private:
  // Returns false so that a failed check can log and leave in one statement.
  bool Invalid() const {
    log_.LogError("Invalid stream [LE:{}]", Stream_GetLastError(stream_));
    return false;
  }

  // Big-endian: the bytes 01 02 give 258. With n above 8 the leading bytes would be shifted out,
  // so callers limit the width first.
  static uint64_t Number(const uint8_t* p, size_t n) {
    uint64_t value = 0;
    for (size_t i = 0; i < n; ++i) value = (value << 8) | p[i];
    return value;
  }

  // The objects lie between the header and the trailer.
  bool Has(size_t at, uint64_t n) const { return at >= 8 && at <= end_ && n <= end_ - at; }

  bool Offset(uint64_t index, size_t* at) const {
    // The index must be below count_: Trailer has checked the table for that many entries and no
    // more.
    const uint64_t offset = Number(data_ + table_ + index * offsetSize_, offsetSize_);
    // An offset equal to end_ is refused as well, so the marker byte at the result can be read
    // without another check.
    if (offset < 8 || offset >= end_) return Invalid();
    *at = static_cast<size_t>(offset);
    return true;
  }

  // Lengths 0 to 14 sit in the marker itself and the content follows at once; 15 says that the
  // length comes after the marker.
  bool Length(size_t at, int low, uint64_t* length, size_t* start) const {
    if (low != 15) {
      *length = static_cast<uint64_t>(low);
      *start = at + 1;
      return true;
    }
    if (!Has(at + 1, 1)) return Invalid();
    const uint8_t next = data_[at + 1];
    // A high half of 1 announces an integer. In 5F 10 14 the byte 10 means one byte follows, which
    // gives length 20 and content at at + 3. Another byte here, such as 20, is taken as the length
    // itself, 32 in that case.
    if ((next >> 4) != 1) {
      *length = next;
      *start = at + 2;
    } else {
      const uint64_t n = uint64_t{1} << (next & 15);
      if (n > 8) {
        log_.LogError("Invalid integer length ({})", n);
        return false;
      }
      if (!Has(at + 2, n)) return Invalid();
      *length = Number(data_ + at + 2, static_cast<size_t>(n));
      *start = at + 2 + static_cast<size_t>(n);
    }
    // Staying below 2^31 lets Fill, Key and Dict double the length without an overflow check.
    if (*length >= 2147483648u) {
      log_.LogError("Value length is too huge ({})", *length);
      return false;
    }
    return true;
  }

  // Call it before copying. The sum cannot wrap, because each charge is below 2^32 and the first
  // one over the budget ends the load.
  bool Spend(uint64_t bytes) {
    bytes_ += bytes;
    if (bytes_ <= byteBudget_) return true;
    log_.LogError("Too many objects");
    return false;
  }

  bool Enter(uint64_t index, int depth) {
    // The top object has depth 0. The limit bounds the recursion of Fill through Array and Dict,
    // and with it the use of the stack.
    if (depth >= PlistBinary::kMaxDepth) {
      log_.LogError("Objects nested too deeply (more than {} levels)", PlistBinary::kMaxDepth);
      return false;
    }
    reading_[index] = 1;
    return true;
  }

  bool Refs(size_t start, uint64_t count, std::vector<uint64_t>& refs) const {
    uint64_t n = 0;
    // Has proves that the references really are in the file before the vector grows, so a huge
    // count cannot cause a huge allocation.
    if (__builtin_mul_overflow(count, refSize_, &n) || !Has(start, n)) return Invalid();
    refs.resize(static_cast<size_t>(count));
    for (size_t i = 0; i < refs.size(); ++i) refs[i] = Number(data_ + start + i * refSize_, refSize_);
    return true;
  }

  // Reads the references, then converts each into a new entry, in file order. On failure the part
  // already built stays in the list; LoadStream removes it with the whole new root.
  bool Array(uint64_t index, uint64_t length, size_t start, void* container, void* item, int depth) {
    std::vector<uint64_t> refs;
    if (!Refs(start, length, refs) || !Enter(index, depth)) return false;
    void* list = nullptr;
    Dictionary_ItemSetType(container, item, kind::kList);
    Dictionary_ItemGetDictionaryHandle(container, item, &list);
    Dictionary_SetPrivateKeys(list, false);
    bool ok = true;
    for (uint64_t ref : refs) {
      void* entry = nullptr;
      Dictionary_Add(list, nullptr, &entry);
      if (!(ok = Fill(ref, list, entry, depth + 1))) break;
    }
    // Cleared on failure too, so the mark stands for exactly the time this container is open.
    reading_[index] = 0;
    return ok;
  }

  // Keys do not go through Fill, so the index is checked here again. They cost no object from the
  // node budget, but their bytes are charged like those of other strings.
  bool Key(uint64_t index, std::string& key) {
    if (index >= count_) {
      log_.LogError("Invalid object reference ({})", index);
      return false;
    }
    size_t at = 0;
    if (!Offset(index, &at)) return false;
    const int type = data_[at] >> 4;
    uint64_t length = 0;
    size_t start = 0;
    if (type != 5 && type != 6) {
      log_.LogError("Dictionary key is not a string (0x{:02x})", data_[at]);
      return false;
    }
    if (!Length(at, data_[at] & 15, &length, &start)) return false;
    const uint64_t n = type == 6 ? length * 2 : length;
    if (!Has(start, n)) return Invalid();
    if (!Spend(n)) return false;
    const auto* bytes = reinterpret_cast<const char*>(data_ + start);
    if (type == 5) {
      key.assign(bytes, static_cast<size_t>(n));
    } else {
      std::u16string units(static_cast<size_t>(length), u'\0');
      std::memcpy(units.data(), bytes, static_cast<size_t>(n));
      key = FromUtf16BE(std::move(units));
    }
    return true;
  }

  bool Dict(uint64_t index, uint64_t length, size_t start, void* container, void* item, int depth) {
    std::vector<uint64_t> refs;
    if (!Refs(start, length * 2, refs) || !Enter(index, depth)) return false;
    // Refs has found twice this many references in the file, so the size is bounded by then.
    std::vector<std::pair<std::string, uint64_t>> entries(static_cast<size_t>(length));
    bool ok = true;
    // All keys are read before a value is converted, so a bad key fails while the item has not yet
    // become a dictionary.
    for (size_t i = 0; ok && i < entries.size(); ++i) {
      ok = Key(refs[i], entries[i].first);
      // The references to all keys come first, then those to the values: with 3 entries, 0 to 2
      // are keys and 3 to 5 their values.
      entries[i].second = refs[entries.size() + i];
    }
    if (ok) {
      // Sorted by key bytes; of repeated keys the first in the file stays.
      std::stable_sort(entries.begin(), entries.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      // unique keeps the first of each run of equal keys, and the stable sort has left such runs
      // in file order. The values of dropped entries are not converted.
      entries.erase(std::unique(entries.begin(), entries.end(),
                                [](const auto& a, const auto& b) { return a.first == b.first; }),
                    entries.end());
      void* members = nullptr;
      Dictionary_ItemSetType(container, item, kind::kDictionary);
      Dictionary_ItemGetDictionaryHandle(container, item, &members);
      // Keys are kept as written: a leading "." or "#" is part of the key.
      Dictionary_SetPrivateKeys(members, false);
      for (const auto& [key, ref] : entries) {
        void* member = nullptr;
        Dictionary_Add(members, nullptr, &member);
        Dictionary_ItemSetKeyLength(members, member, key.data(), static_cast<int>(key.size()));
        // An empty key still has to be a key, hence the extra call: SaveDictionary writes no "key"
        // element for a member without one.
        if (key.empty()) Dictionary_ItemSetKey(members, member, "");
        if (!(ok = Fill(ref, members, member, depth + 1))) break;
      }
    }
    reading_[index] = 0;
    return ok;
  }

  const PlistBinary& log_;
  const uint8_t* data_;
  size_t size_;
  Stream* stream_;
  // Where the trailer starts; Has and Offset take it as the end of everything an object may
  // occupy.
  size_t end_ = 0;
  size_t table_ = 0;
  unsigned offsetSize_ = 0;
  unsigned refSize_ = 0;
  uint64_t count_ = 0;
  // One mark per object, 1 while that container is being converted.
  std::vector<uint8_t> reading_;
  uint64_t nodes_ = 0;
  uint64_t nodeBudget_ = 0;
  uint64_t bytes_ = 0;
  uint64_t byteBudget_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------

PlistBinary::PlistBinary(void* target, const Printable* parent) : Printable("PlistBinary", parent), target(target) {}

bool PlistBinary::LoadStream(Stream* stream) {
  core::CheckPointer(stream);
  if (!target) return false;
  std::string bytes;
  const bool read = ReadAll(stream, bytes);
  // Tested before the read result, so a stream of another format is reported as such even when
  // reading it also failed.
  if (bytes.size() < 8 || std::memcmp(bytes.data(), "bplist00", 8) != 0) {
    LogError("Invalid or unsupported binary plist");
    return false;
  }
  // Eight bytes of header and 32 of trailer are the least a file can have; Trailer steps back 32
  // bytes from the end without checking.
  if (!read || bytes.size() < 8 + 32) {
    LogError("Invalid stream [LE:{}]", Stream_GetLastError(stream));
    return false;
  }
  BinaryReader reader(*this, bytes, stream);
  uint64_t top = 0;
  if (!reader.Trailer(&top)) return false;
  RootSwap swap(target);
  void* root = nullptr;
  Dictionary_Add(target, nullptr, &root);
  // The top object fills the new root item. Rollback removes that item with all that was built
  // below it, however deep the failure was.
  if (!reader.Fill(top, target, root, 0)) {
    swap.Rollback();
    return false;
  }
  swap.Commit();
  return true;
}

// ---------------------------------------------------------------------------

PlistXML::PlistXML(void* target, const Printable* parent) : Printable("PlistXML", parent), target(target) {}

bool PlistXML::LoadStream(Stream* stream) {
  core::CheckPointer(stream);
  if (!target) return false;
  // The XML is parsed into this temporary tree and not into the target, so a syntax error does not
  // touch the target at all. It is released on success and on failure.
  void* document = Dictionary_Create();
  XML xml(document);
  xml.SetParent(this);
  // Strings keep their white space.
  xml.trimText = false;
  bool ok = xml.LoadStream(stream);
  void* plist = nullptr;
  if (ok && !Dictionary_ItemFindByKey(document, "plist", nullptr, &plist)) {
    LogError("Failed to find plist doctype");
    ok = false;
  }
  if (ok) {
    RootSwap swap(target);
    void* content = nullptr;
    const int type = Dictionary_ItemGetType(document, plist);
    // A plist element with nothing but white space passes both branches: the load succeeds, and
    // Commit leaves the target empty. Other bare text is an error.
    if (type == kind::kDictionary && Dictionary_ItemGetDictionaryHandle(document, plist, &content)) {
      ok = LoadDictionary(content, target);
    } else if (!Trim(ValueOf(document, plist)).empty()) {
      LogError("Error while trying to parse plist");
      ok = false;
    }
    if (ok)
      swap.Commit();
    else
      swap.Rollback();
  }
  Dictionary_Release(&document);
  return ok;
}

bool PlistXML::LoadDictionary(void* source, void* destination) {
  core::CheckPointer(source);
  core::CheckPointer(destination);
  // Keys are applied to members of a nested dictionary. In a list, or in a destination without a
  // parent, a key element is read but its name is not used.
  const bool named = !InList(destination) && Dictionary_GetParent(destination, nullptr, nullptr);
  std::optional<std::string> name;
  // Logs the element, when one is given, and then the general message. It returns false, so that a
  // branch can log and leave at once.
  auto fail = [this](std::string_view element) {
    if (!element.empty()) LogError("Unsupported data type encountered [{}]", element);
    LogError("Error while trying to parse plist");
    return false;
  };
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(source, &item); more; more = Dictionary_ItemGetNext(source, item, &item)) {
    const auto& key = Dictionary_ItemGetKey(source, item);
    if (!key) return fail("");
    if (key->empty() || key->front() == '!' || key->front() == '-' || key->front() == '?') {
      name.reset();
      continue;
    }
    if (IsTextItem(source, item)) {
      // White space between elements shows up as text because trimming is off; it is skipped, and
      // other stray text fails the load.
      if (Trim(ValueOf(source, item)).empty()) continue;
      return fail("#text");
    }
    const std::string element = *key;
    if (EqualsNoCase(element, "key")) {
      void* next = nullptr;
      // A key with nothing after it has no value and fails.
      if (!Dictionary_ItemGetNext(source, item, &next)) return fail("");
      // The name waits for the next value element. Of two keys in a row the second one counts.
      name = TextOf(source, item);
      continue;
    }
    void* added = nullptr;
    // The item is added before its value is checked, so a bad value leaves it behind. Rollback in
    // LoadStream cleans that up.
    Dictionary_Add(destination, nullptr, &added);
    if (name && named) Dictionary_ItemSetKeyLength(destination, added, name->data(), static_cast<int>(name->size()));
    if (name && named && name->empty()) Dictionary_ItemSetKey(destination, added, "");
    // Forgotten once used, so that a following value without a key does not take the same name.
    name.reset();
    const std::string text = TextOf(source, item);
    if (EqualsNoCase(element, "string")) {
      Dictionary_ItemSetType(destination, added, kind::kString);
      Dictionary_ItemSetString(destination, added, std::string_view(text));
    } else if (EqualsNoCase(element, "true") || EqualsNoCase(element, "false")) {
      Dictionary_ItemSetType(destination, added, kind::kBoolean);
      Dictionary_ItemSetBoolean(destination, added, EqualsNoCase(element, "true"));
    } else if (EqualsNoCase(element, "integer")) {
      const auto value = ParseInteger(Trim(text));
      if (!value) return fail("");
      Dictionary_ItemSetType(destination, added, kind::kInt64);
      // Stored as digits, not through an int64_t, because unsigned values such as
      // 18446744073709551615 would not fit one.
      Dictionary_ItemSetBuffer(destination, added, std::string_view(*value));
    } else if (EqualsNoCase(element, "real")) {
      const std::string_view trimmed = Trim(text);
      const auto value = ParseFloat(trimmed);
      if (!value) return fail("");
      Dictionary_ItemSetType(destination, added, kind::kFloat64);
      // A finite number keeps its spelling from the file: "1.50" stays "1.50" in the tree and
      // becomes "1.5" when it is saved.
      if (std::isfinite(*value))
        Dictionary_ItemSetBuffer(destination, added, trimmed);
      else
        Dictionary_ItemSetFloat(destination, added, *value);
    } else if (EqualsNoCase(element, "date")) {
      // "2001-01-01T00:00:00Z" is stored as "2001-01-01T00:00:00.000Z", which saving recognises as
      // a date. Text that is no valid date is kept as a string and does not fail the load.
      const auto when = ParseDate(Trim(text), false);
      Dictionary_ItemSetType(destination, added, kind::kString);
      Dictionary_ItemSetString(destination, added,
                               std::string_view(when ? DateText(*when, true) : std::string(Trim(text))));
    } else if (EqualsNoCase(element, "data")) {
      // Encoded data is often wrapped and indented over several lines, so white space is taken out
      // before decoding.
      std::string compact;
      for (char c : text)
        if (!IsWhite(c)) compact += c;
      const auto bytes = Base64::Decode(compact, false);
      // An empty result is an error unless there was nothing to decode; an empty data element is
      // valid.
      if (bytes.empty() && !compact.empty()) return fail("");
      Dictionary_ItemSetBuffer(destination, added,
                               std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } else if (EqualsNoCase(element, "array") || EqualsNoCase(element, "dict")) {
      const bool list = EqualsNoCase(element, "array");
      void* child = nullptr;
      Dictionary_ItemSetType(destination, added, list ? kind::kList : kind::kDictionary);
      Dictionary_ItemGetDictionaryHandle(destination, added, &child);
      // Keys are kept as written: a leading "." or "#" is part of the key.
      Dictionary_SetPrivateKeys(child, false);
      void* content = nullptr;
      // An array or dict element without content has no dictionary of its own and leaves the new
      // container empty. Bare text in place of content is refused.
      if (Dictionary_ItemGetType(source, item) == kind::kDictionary &&
          Dictionary_ItemGetDictionaryHandle(source, item, &content)) {
        // Nothing is logged here, because the inner call has already reported the failure.
        if (!LoadDictionary(content, child)) return false;
      } else if (!Trim(text).empty()) {
        return fail("#text");
      }
    } else {
      return fail(element);
    }
  }
  return true;
}

// The reverse of LoadDictionary: the kind of each item picks the element, and nested containers
// recurse. It stops at the first kind that has no element, leaving the destination partly filled;
// Save then discards the document without writing it.
bool PlistXML::SaveDictionary(void* source, void* destination) {
  core::CheckPointer(source);
  core::CheckPointer(destination);
  const bool list = InList(source);
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(source, &item); more; more = Dictionary_ItemGetNext(source, item, &item)) {
    const auto& key = Dictionary_ItemGetKey(source, item);
    // A name is written as an element of its own directly before the value. List entries get none,
    // even if the item has a key.
    if (key && !list) Dictionary_AddString(destination, "key", std::string_view(*key), nullptr);
    const int type = Dictionary_ItemGetType(source, item);
    switch (type) {
      case kind::kBoolean: {
        bool value = false;
        Dictionary_ItemGetBoolean(source, item, &value);
        // A boolean has no content: the name of the element is the value.
        Dictionary_AddDictionary(destination, value ? "true" : "false", nullptr);
        break;
      }
      case kind::kInt64: {
        const std::string_view text = Trim(ValueOf(source, item));
        // The text is tried first because it can hold values above INT64_MAX. Only when it is no
        // integer is the Dictionary asked for a number.
        auto value = ParseInteger(text);
        if (!value) {
          int64_t number = 0;
          Dictionary_ItemGetInt64(source, item, &number);
          value = std::to_string(number);
        }
        Dictionary_AddString(destination, "integer", std::string_view(*value), nullptr);
        break;
      }
      case kind::kFloat64: {
        const std::string_view text = Trim(ValueOf(source, item));
        double value = 0;
        // The text "null" in a float item is taken as NaN and is written as "nan".
        if (text == "null") {
          value = NAN;
        } else if (const auto parsed = ParseFloat(text)) {
          value = *parsed;
        } else {
          Dictionary_ItemGetFloat(source, item, &value);
        }
        Dictionary_AddString(destination, "real", std::string_view(FloatText(value)), nullptr);
        break;
      }
      case kind::kString: {
        const std::string_view text = ValueOf(source, item);
        // The exact form with three fraction digits is what marks a string as a date. The fraction
        // is left out on saving: "2001-01-01T00:00:00.500Z" is written as "2001-01-01T00:00:00Z".
        if (const auto when = ParseDate(text, true)) {
          Dictionary_AddString(destination, "date", std::string_view(DateText(*when, false)), nullptr);
        } else {
          Dictionary_AddString(destination, "string", text, nullptr);
        }
        break;
      }
      // Raw data from either reader has this kind; its bytes are written in Base64.
      case kind::kUnknown: {
        const std::string_view bytes = ValueOf(source, item);
        const std::string text =
            Base64::Encode({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
        Dictionary_AddString(destination, "data", std::string_view(text), nullptr);
        break;
      }
      case kind::kList:
      case kind::kDictionary: {
        void* child = nullptr;
        void* element = Dictionary_AddDictionary(destination, type == kind::kList ? "array" : "dict", nullptr);
        Dictionary_ItemGetDictionaryHandle(source, item, &child);
        // Without a child container the element stays in the document, empty.
        if (child && !SaveDictionary(child, element)) return false;
        break;
      }
      // A null loaded from a binary file ends up here: it has no element in this form, so the save
      // fails.
      default:
        LogError("Unsupported data type encountered [{}]", type);
        return false;
    }
  }
  return true;
}

bool PlistXML::Save(const char* path) {
  core::CheckPointer(path);
  if (!target) return false;
  void* document = Dictionary_Create();
  void* item = nullptr;
  void* plist = nullptr;
  XML::EnsureRoot(document, "1.0", "UTF-8", &item);
  XML::EnsureDocType(document, "plist", "PUBLIC", kDtdPublic, kDtdSystem, &item);
  XML::EnsureElement(document, "plist", &item, &plist);
  XML::EnsureAttribute(plist, "version", "1.0");
  // Named items at the top have no root item around them: they are the
  // members of the top dictionary.
  bool loose = false;
  // One item with a key is enough to put a "dict" element around everything. A target filled by
  // Load normally has one root item without a key, which goes directly below the plist element.
  void* first = nullptr;
  for (bool more = Dictionary_ItemGetFirst(target, &first); more; more = Dictionary_ItemGetNext(target, first, &first))
    if (Dictionary_ItemGetKey(target, first)) loose = true;
  void* top = loose ? Dictionary_AddDictionary(plist, "dict", nullptr) : plist;
  bool ok = SaveDictionary(target, top);
  if (ok) {
    XML xml(document);
    xml.SetParent(this);
    xml.compact = false;
    ok = xml.SaveFile(path);
  }
  Dictionary_Release(&document);
  return ok;
}

// ---------------------------------------------------------------------------

Plist::Plist(void* target) : Printable("Plist"), target(target) {}

bool Plist::Load(const char* path) {
  core::CheckPointer(path);
  if (!target) return false;
  std::string bytes;
  if (!DocumentFile::ReadAll(path, bytes)) {
    LogError("Unable to open file ({})", path);
    return false;
  }
  void* view = StreamView_Create();
  StreamView_SetPointer(view, bytes.data(), bytes.size(), bytes.size());
  Stream* stream = StreamView_GetStreamHandle(view);
  bool ok = false;
  // The encoding is tested before either reader is chosen, so binary files pass through this check
  // too.
  const uint32_t bom = Stream_ReadBOM(stream);
  // When fewer than six bytes can be read, no reader is chosen and Load answers false.
  char head[6] = {};
  if (bom != core::bom::kUtf8) {
    LogError("Unsupported text encoding [0x{:x}]", bom);
  } else if (Stream_Read(stream, head, sizeof(head)) == static_cast<int32_t>(sizeof(head))) {
    // Anything that is not binary and opens with a tag is read as XML, also
    // without a declaration.
    std::string_view rest(bytes);
    // This looks at the raw bytes and not at the stream, so the byte order mark has to be skipped
    // here once more.
    if (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);
    while (!rest.empty() && IsWhite(rest.front())) rest.remove_prefix(1);
    // Content that does not open with a tag goes to the binary reader as well, which then reports
    // the wrong signature.
    const bool xml = std::string_view(head, sizeof(head)) != "bplist" && !rest.empty() && rest.front() == '<';
    // Reading the mark and the head has moved the position, and both readers expect to start at
    // the beginning.
    Stream_Seek(stream, 0, SEEK_SET);
    if (xml) {
      PlistXML half(target, this);
      ok = half.LoadStream(stream);
    } else {
      PlistBinary half(target, this);
      ok = half.LoadStream(stream);
    }
  }
  StreamView_Delete(&view);
  // At the highest verbosity the loaded tree is dumped through this object's debug log. The
  // target's own callback is kept meanwhile and put back afterwards.
  if (ok && GetVerboseLevel() == INT32_MAX) {
    void* user = nullptr;
    void* function = nullptr;
    Dictionary_GetLogCallback(target, &user, &function);
    Dictionary_SetLogCallback(target, const_cast<Plist*>(this), PrintableLog<log_level::kDebug>);
    Dictionary_Dump(target);
    Dictionary_SetLogCallback(target, user, reinterpret_cast<LogPrintFunction>(function));
  }
  return ok;
}

bool Plist::Save(const char* path) {
  core::CheckPointer(path);
  if (!target) return false;
  // Saving is done in XML form, also for a list that was loaded from a binary file.
  PlistXML half(target, this);
  return half.Save(path);
}

namespace {

// The item at the path within the document, retyped, or a new one.
void* ValueItem(void* target, const char* path, int type, void** container) {
  // Paths start inside the root item, so they do not name it. Null means that the path leads
  // nowhere yet; the SetValue overloads then create the item with a ByPath call.
  void* root = Dictionary_SkipRoot(target);
  void* item = nullptr;
  if (!Dictionary_ItemFindByPath(root, path, container, &item)) return nullptr;
  // The kind changes before the value is written, so a string that is set to a number is saved as
  // a number.
  Dictionary_ItemSetType(*container, item, type);
  return item;
}

}  // namespace

// Without this overload a string literal would choose the bool one: pointer to bool is a standard
// conversion and wins over the conversion to string_view.
bool Plist::SetValue(const char* path, const char* text) {
  core::CheckPointer(text);
  return SetValue(path, std::string_view(text));
}

bool Plist::SetValue(const char* path, std::string_view text) {
  core::CheckPointer(path);
  if (!target) return false;
  void* container = nullptr;
  if (void* item = ValueItem(target, path, kind::kString, &container))
    return Dictionary_ItemSetString(container, item, text);
  return Dictionary_SetStringByPath(Dictionary_SkipRoot(target), path, text);
}

bool Plist::SetValue(const char* path, bool value) {
  core::CheckPointer(path);
  if (!target) return false;
  void* container = nullptr;
  if (void* item = ValueItem(target, path, kind::kBoolean, &container)) {
    Dictionary_ItemSetBoolean(container, item, value);
    return true;
  }
  return Dictionary_SetBooleanByPath(Dictionary_SkipRoot(target), path, value);
}

bool Plist::SetValue(const char* path, int64_t value) {
  core::CheckPointer(path);
  if (!target) return false;
  void* container = nullptr;
  if (void* item = ValueItem(target, path, kind::kInt64, &container))
    return Dictionary_ItemSetInt(container, item, value);
  return Dictionary_SetIntByPath(Dictionary_SkipRoot(target), path, value);
}

bool Plist::SetValue(const char* path, double value) {
  core::CheckPointer(path);
  if (!target) return false;
  void* root = Dictionary_SkipRoot(target);
  void* container = nullptr;
  void* item = ValueItem(target, path, kind::kFloat64, &container);
  if (!item) {
    // A new item is first created through the Dictionary's own call and then looked up, so that
    // SetFloat can write it again in full precision.
    if (!Dictionary_SetFloatByPath(root, path, value)) return false;
    // The value is already stored at this point, so a failed lookup costs digits but still counts
    // as success.
    if (!Dictionary_ItemFindByPath(root, path, &container, &item)) return true;
  }
  // Every digit, not the Dictionary's twelve.
  SetFloat(container, item, value);
  return true;
}

}  // namespace core
