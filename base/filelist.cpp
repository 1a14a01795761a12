/*
 * Turns the key and value pairs of a metafile into files laid out on one byte stream, and answers
 * lookups on them. Values collect in a pending member that MemberFlush appends; the caller flushes
 * after the last value, finishes and validates the padding, then passes it to FileList::Finish,
 * which sets offsets and builds the name indexes. Both lists then stay in offset order, on which
 * the binary searches by position depend. The last part collects the padding inside a byte window.
 */
#include "base/filelist.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "base/numbers.h"
#include "core/class.h"
#include "core/memory.h"

namespace base {

namespace {

// Changes ASCII letters alone, whatever the locale, so the bytes of UTF-8 names outside ASCII stay
// as they are.
char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string FoldText(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = Fold(c);
  return out;
}

// Only key is folded, so name must be given in lower case.
bool KeyIs(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (size_t i = 0; i < key.size(); ++i)
    if (Fold(key[i]) != name[i]) return false;
  return true;
}

}  // namespace

// Padding.

void Padding::MemberAddByValue(int64_t index, std::string_view key, std::string_view value) {
  // A new index closes the member before it, so the values of one member must arrive together.
  // Indexes 0, 0, 1 append member 0 when the 1 arrives; member 1 waits for a flush.
  if (index != index_) {
    MemberFlush();
    index_ = index;
  }
  int64_t number = 0;
  const NumberParse parsed = ParseInteger(value, &number);
  if (parsed == NumberParse::kNotANumber) return;
  if (KeyIs(key, "offset")) {
    if (parsed == NumberParse::kOutOfRange) {
      out_of_range_ = true;
      return;
    }
    member_.offset = number;
  } else if (KeyIs(key, "size")) {
    // Offsets have 64 bits but sizes 32: a size of 2147483648 is not stored and makes IsValid
    // fail.
    if (parsed == NumberParse::kOutOfRange || number < std::numeric_limits<int32_t>::min() ||
        number > std::numeric_limits<int32_t>::max()) {
      out_of_range_ = true;
      return;
    }
    member_.size = static_cast<int32_t>(number);
  }
}

void Padding::MemberFlush() {
  // -1 means that no member is pending, so a repeated flush adds nothing.
  if (index_ == -1) return;
  members_.push_back(member_);
  member_ = PaddingMember{};
  index_ = -1;
}

void Padding::Finish() {
  std::stable_sort(members_.begin(), members_.end(),
                   [](const PaddingMember& a, const PaddingMember& b) { return a.offset < b.offset; });
}

void Padding::Reset() {
  members_.clear();
  member_ = PaddingMember{};
  index_ = -1;
  out_of_range_ = false;
}

// Needs the order made by Finish, as each range is compared with the end of the one before. Ranges
// (offset 0, size 10) and (10, 5) pass; (0, 10) and (9, 5) fail because 9 is below 10.
bool Padding::IsValid() const {
  if (out_of_range_) return false;
  int64_t end = 0;  // one past the previous range
  for (const PaddingMember& m : members_) {
    if (m.offset < 0 || m.size < 0 || m.offset < end) return false;
    // Tested before the sum below, which could otherwise overflow.
    if (m.offset > std::numeric_limits<int64_t>::max() - m.size) return false;
    end = m.offset + m.size;
  }
  return true;
}

Padding::const_iterator Padding::FindByOffset(int64_t streamOffset) const {
  return std::upper_bound(members_.begin(), members_.end(), streamOffset,
                          [](int64_t offset, const PaddingMember& m) { return offset < m.offset; });
}

// File list.

size_t FileList::FoldedHash::operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }

// Plain comparison is enough: the keys and the text looked up have both been through FoldText.
bool FileList::FoldedEqual::operator()(std::string_view a, std::string_view b) const { return a == b; }

FileList::FileList() { name_index_.reserve(512); }

void FileList::MemberAddByValue(int64_t index, std::string_view key, std::string_view value) {
  if (index != index_) {
    MemberFlush();
    index_ = index;
  }
  if (KeyIs(key, "name")) {
    member_.name.assign(value);
  } else if (KeyIs(key, "link")) {
    member_.link.assign(value);
  } else if (KeyIs(key, "attr")) {
    // Keeps the low eight bits, so 288 becomes 32. has_attr tells a given 0 from no attr at all.
    member_.attr = static_cast<uint8_t>(ParseLeadingInteger(value) & 0xFF);
    member_.has_attr = true;
  } else if (KeyIs(key, "mtime")) {
    member_.mtime = ParseLeadingDouble(value);
  } else if (KeyIs(key, "size") || KeyIs(key, "pad")) {
    int64_t number = 0;
    switch (ParseInteger(value, &number)) {
      case NumberParse::kNotANumber: return;
      // One such number makes Finish refuse the whole list, until Reset.
      case NumberParse::kOutOfRange: out_of_range_ = true; return;
      case NumberParse::kOk: break;
    }
    (KeyIs(key, "size") ? member_.size : member_.pad) = number;
  }
}

void FileList::MemberFlush() {
  if (index_ == -1) return;
  members_.push_back(std::move(member_));
  // A move leaves the numbers behind, and without this the next member would inherit them.
  member_ = FileListMember{};
  index_ = -1;
}

// Leaves the list unfinished: empty indexes and a length of -1 make all three lookups return
// end(). The members stay, and finish_name_ is kept for the caller to report.
bool FileList::Fail(FinishError error) {
  finish_error_ = error;
  total_length_ = total_padding_ = -1;
  name_index_.clear();
  folded_.clear();
  sorted_by_name_.clear();
  return false;
}

// With files of 10 and 5 bytes and padding (10, 6) and (21, 3), the first file gets offset 0 and
// pad 6, the second offset 16 and pad 3; length is 15 and padding 9. Pads grow in place, so finish
// once per filling.
bool FileList::Finish(const Padding& padding) {
  finish_error_ = FinishError::kNone;
  finish_name_.clear();
  name_index_.clear();
  folded_.clear();
  sorted_by_name_.clear();
  // The name order stores member indexes in 32 bits, which bounds the count.
  if (out_of_range_ || members_.size() > std::numeric_limits<uint32_t>::max()) return Fail(FinishError::kBadNumber);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const std::vector<PaddingMember>& ranges = padding.Members();
  int64_t pos = 0, length = 0, padded = 0;
  // Two entries for one file would each write it, and neither's bytes stay.
  std::unordered_set<std::string_view> names;
  names.reserve(members_.size());
  for (FileListMember& m : members_) {
    std::replace(m.name.begin(), m.name.end(), '\\', '/');
    if (!FileList_IsSafeName(m.name)) {
      finish_name_ = m.name;
      return Fail(FinishError::kBadName);
    }
    // The set holds views of the names, so each goes in after its slashes are final. Thus a\b and
    // a/b repeat each other, while A and a do not.
    if (!names.insert(m.name).second) {
      finish_name_ = m.name;
      return Fail(FinishError::kRepeatedName);
    }
    if (m.size < 0 || m.pad < 0) return Fail(FinishError::kBadNumber);
    // Without any ranges each file keeps the pad given in the list.
    if (!ranges.empty()) {
      if (m.size == 0) {
        // An empty file takes no room, so the next file gets the same offset.
        m.pad = 0;
      } else {
        auto it = padding.FindByOffset(pos);
        if (it == padding.end()) return Fail(FinishError::kNoPadding);
        // Written as subtractions from the maximum, since adding first could overflow before the
        // comparison.
        if (m.size > kMax - pos || m.pad > kMax - pos - m.size) return Fail(FinishError::kBadNumber);
        // Each range that overlaps or touches [pos, pos + size + pad] (end
        // inclusive, growing with pad) joins the file's padding.
        for (; it != padding.end(); ++it) {
          if (it->offset > pos + m.size + m.pad) break;
          if (it->size > kMax - pos - m.size - m.pad) return Fail(FinishError::kBadNumber);
          m.pad += it->size;
        }
      }
    }
    if (m.size > kMax - pos || m.pad > kMax - pos - m.size) return Fail(FinishError::kBadNumber);
    m.offset = pos;
    length += m.size;
    padded += m.pad;
    pos += m.size + m.pad;
  }
  // Index last, once no name changes: the keys point into folded_.
  folded_.reserve(members_.size());
  for (const FileListMember& m : members_) folded_.push_back(FoldText(m.name));
  // try_emplace keeps the first entry, so of Data and data a lookup finds the earlier one.
  for (size_t i = 0; i < folded_.size(); ++i) name_index_.try_emplace(folded_[i], i);
  sorted_by_name_.resize(members_.size());
  for (size_t i = 0; i < sorted_by_name_.size(); ++i) sorted_by_name_[i] = static_cast<uint32_t>(i);
  // Only indexes are sorted; members_ must stay in stream order for FindByOffset.
  std::stable_sort(sorted_by_name_.begin(), sorted_by_name_.end(),
                   [this](uint32_t a, uint32_t b) { return folded_[a] < folded_[b]; });
  total_length_ = length;
  total_padding_ = padded;
  return true;
}

void FileList::Reset() {
  members_.clear();
  member_ = FileListMember{};
  index_ = -1;
  out_of_range_ = false;
  name_index_.clear();
  folded_.clear();
  sorted_by_name_.clear();
  total_length_ = total_padding_ = -1;
  finish_error_ = FinishError::kNone;
  finish_name_.clear();
}

FileList::const_iterator FileList::FindByName(std::string_view name) const {
  const auto it = name_index_.find(FoldText(name));
  return it == name_index_.end() ? members_.end() : members_.begin() + static_cast<ptrdiff_t>(it->second);
}

// In the order bin/a, data/1, data/2, etc, the prefix data/ narrows the search to position 1, and
// one more comparison confirms the match. An empty prefix matches the first name in that order.
FileList::const_iterator FileList::FindByNamePrefix(std::string_view prefix) const {
  const std::string folded = FoldText(prefix);
  uint64_t& probes = internal::FileList_PrefixProbes();
  // The first name not below the prefix; it begins with the prefix when any
  // name does.
  size_t low = 0, high = sorted_by_name_.size();
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    ++probes;
    if (folded_[sorted_by_name_[mid]] < folded)
      low = mid + 1;
    else
      high = mid;
  }
  if (low == sorted_by_name_.size()) return members_.end();
  ++probes;
  const uint32_t index = sorted_by_name_[low];
  if (folded_[index].compare(0, folded.size(), folded) != 0) return members_.end();
  return members_.begin() + index;
}

FileList::const_iterator FileList::FindByOffset(int64_t streamOffset) const {
  if (total_length_ < 0) return members_.end();
  // The last member that begins at or before the position; earlier members
  // with the same offset are empty.
  auto it = std::upper_bound(members_.begin(), members_.end(), streamOffset,
                             [](int64_t offset, const FileListMember& m) { return offset < m.offset; });
  if (it == members_.begin()) return members_.end();
  --it;
  // Padding belongs to the file before it. With offset 0, size 10 and pad 6, position 12 finds
  // that file and position 16 does not.
  if (streamOffset - it->offset < it->size + it->pad) return it;
  return members_.end();
}

bool FileList_IsSafeName(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  if (name.find('\0') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
  size_t start = 0;
  // The test includes the end of the name, so data/ yields a last, empty part and is refused.
  // Parts are compared whole, so a..b passes.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

namespace internal {
uint64_t& FileList_PrefixProbes() {
  // One counter per thread lets concurrent lookups count without a lock.
  thread_local uint64_t probes = 0;
  return probes;
}
}  // namespace internal

// For padding (10, 6) and (21, 3) and the window 12 to 22, the search starts at 21 and steps back
// to 10, whose last byte is 15. The parts are 12 to 15 and 21 to 22, 6 bytes in total.
int64_t PaddingIntersect_Collect(const Padding& padding, int64_t first, int64_t last,
                                 std::vector<PaddingMember>* members) {
  if (last < first) return 0;
  auto it = padding.FindByOffset(first);
  // Ranges that begin at or before the first byte and reach into the window.
  while (it != padding.begin()) {
    const PaddingMember& previous = *(it - 1);
    // Stopping at the first range that ends too early relies on sorted ranges that do not overlap.
    if (previous.size <= 0 || previous.offset + previous.size - 1 < first) break;
    --it;
  }
  int64_t total = 0;
  for (; it != padding.end() && it->offset <= last; ++it) {
    if (it->size <= 0) continue;
    const int64_t begin = std::max(it->offset, first);
    const int64_t end = std::min(it->offset + it->size - 1, last);
    if (end < begin) continue;
    const int64_t size = end - begin + 1;
    total += size;
    // members may be null when just the total is wanted. The cast fits, as a clamped part is never
    // longer than its range.
    if (members) members->push_back(PaddingMember{begin, static_cast<int32_t>(size)});
  }
  return total;
}

}  // namespace base

// The intersection handle.

namespace {

struct PaddingIntersectStruct {
  ClassStruct header;
  std::vector<base::PaddingMember> members;
  int64_t total = 0;
};

PaddingIntersectStruct* Intersect(void* handle, const std::source_location& where = std::source_location::current()) {
  core::CheckHandle(handle, kPaddingIntersectClassId, where);
  return static_cast<PaddingIntersectStruct*>(handle);
}

bool PaddingIntersect_DeleteInt(void** variable) {
  core::DeleteHandle(Intersect(*variable));
  *variable = nullptr;
  return true;
}

}  // namespace

void* PaddingIntersect_Create() {
  auto* self = core::NewHandle<PaddingIntersectStruct>();
  self->header.Init(kPaddingIntersectClassId, PaddingIntersect_DeleteInt);
  return self;
}

void PaddingIntersect_Reset(void* handle) {
  PaddingIntersectStruct* self = Intersect(handle);
  self->members.clear();
  self->total = 0;
}

bool PaddingIntersect_Build(void* handle, const base::Padding& padding, int64_t first, int64_t last) {
  PaddingIntersectStruct* self = Intersect(handle);
  // Adds to what is there, so several windows can be gathered; bytes in two windows count twice.
  // Reset starts anew.
  self->total += base::PaddingIntersect_Collect(padding, first, last, &self->members);
  return true;
}

int64_t PaddingIntersect_GetTotalSize(void* handle) { return Intersect(handle)->total; }

const std::vector<base::PaddingMember>& PaddingIntersect_MembersGet(void* handle) {
  return Intersect(handle)->members;
}

void PaddingIntersect_Delete(void** handle) {
  core::CheckPointer(handle);
  if (!*handle) return;
  // Called for its check alone, so that a handle of another class is caught before the release.
  Intersect(*handle);
  Class_Release(handle);
}
