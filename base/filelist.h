#pragma once
// The file list and the padding of one content version. A version is one
// byte stream: the files in list order, each followed by its padding bytes.
// The lists are filled value by value while a metafile is read, then
// finished: the padding sorted, each file given its stream offset and the
// padding that follows it, and the name indexes built. Once finished they
// are read without locks from any thread.
//
// Names are paths below an install root that later steps write, rename and
// erase, so finishing refuses any name that could leave the root.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

inline constexpr uint32_t kPaddingIntersectClassId = 0xebd73fb4;

namespace base {

struct FileListMember {
  std::string name;
  std::string link;  // target of a symbolic link; empty for a regular file
  double mtime = 0;
  uint8_t attr = 0;
  bool has_attr = false;
  int64_t pad = 0;
  int64_t size = 0;
  int64_t offset = 0;  // set when the list is finished
};

struct PaddingMember {
  int64_t offset = 0;  // stream offset of the first padding byte
  int32_t size = 0;
};

// Padding ranges of the stream.
class Padding {
 public:
  using const_iterator = std::vector<PaddingMember>::const_iterator;

  // One value of the member at index ("offset" or "size", any case).
  void MemberAddByValue(int64_t index, std::string_view key, std::string_view value);
  // Appends the member being filled, if any.
  void MemberFlush();
  // Sorts by offset.
  void Finish();
  void Reset();
  // Whether the finished ranges describe a stream: sizes and offsets not
  // negative, every value in range, no range overlapping the next.
  bool IsValid() const;

  // The first member whose offset is greater than streamOffset, or end().
  const_iterator FindByOffset(int64_t streamOffset) const;

  const std::vector<PaddingMember>& Members() const { return members_; }
  bool empty() const { return members_.empty(); }
  size_t size() const { return members_.size(); }
  const_iterator begin() const { return members_.begin(); }
  const_iterator end() const { return members_.end(); }

 private:
  std::vector<PaddingMember> members_;
  int64_t index_ = -1;
  PaddingMember member_;
  bool out_of_range_ = false;
};

// Why finishing a file list failed.
enum class FinishError {
  kNone,
  kBadName,     // empty, absolute, an empty, "." or ".." component, or a NUL
  kRepeatedName,  // a name given twice (compared exactly)
  kNoPadding,   // a file with bytes has no padding range after its start
  kBadNumber,   // a negative size or pad, a sum that overflows
};

class FileList {
 public:
  using const_iterator = std::vector<FileListMember>::const_iterator;

  FileList();
  // The name index points into the list's own folded names.
  FileList(const FileList&) = delete;
  FileList& operator=(const FileList&) = delete;

  // One value of the member at index ("name", "link", "attr", "size",
  // "mtime" or "pad", any case); a new index starts a new member.
  void MemberAddByValue(int64_t index, std::string_view key, std::string_view value);
  void MemberFlush();
  // Lays the files out against the padding (sorted) and builds the indexes.
  // Backslashes in names become slashes first; a name given twice fails.
  bool Finish(const Padding& padding);
  FinishError LastFinishError() const { return finish_error_; }
  // The name that failed the last finish, if a name did.
  const std::string& LastFinishName() const { return finish_name_; }
  void Reset();

  // Case-insensitive; the first member of a repeated name.
  const_iterator FindByName(std::string_view name) const;
  // Some member whose name begins with prefix (case-insensitive).
  const_iterator FindByNamePrefix(std::string_view prefix) const;
  // The member whose span [offset, offset + size + pad) holds the position.
  const_iterator FindByOffset(int64_t streamOffset) const;

  const std::vector<FileListMember>& Members() const { return members_; }
  bool empty() const { return members_.empty(); }
  size_t size() const { return members_.size(); }
  const_iterator begin() const { return members_.begin(); }
  const_iterator end() const { return members_.end(); }
  // -1 until finished.
  int64_t TotalLength() const { return total_length_; }
  int64_t TotalPadding() const { return total_padding_; }

 private:
  struct FoldedHash {
    size_t operator()(std::string_view text) const;
  };
  struct FoldedEqual {
    bool operator()(std::string_view a, std::string_view b) const;
  };

  bool Fail(FinishError error);

  std::vector<FileListMember> members_;
  int64_t index_ = -1;
  FileListMember member_;
  bool out_of_range_ = false;
  // Keys point into folded_, which is complete before the index is made.
  std::unordered_map<std::string_view, size_t, FoldedHash, FoldedEqual> name_index_;
  std::vector<std::string> folded_;       // per member, ASCII lower case
  std::vector<uint32_t> sorted_by_name_;  // member indexes by folded name
  int64_t total_length_ = -1;
  int64_t total_padding_ = -1;
  FinishError finish_error_ = FinishError::kNone;
  std::string finish_name_;
};

// Whether a name may be written below an install root: not empty, not
// absolute, no empty, "." or ".." component, no NUL (slashes only).
bool FileList_IsSafeName(std::string_view name);

namespace internal {
// Test seam: how many names the calling thread's prefix lookups compared.
uint64_t& FileList_PrefixProbes();
}  // namespace internal

}  // namespace base

// The parts of padding ranges that fall inside a byte window. Every range
// with a byte in the window is collected, also one that begins at or
// before the window's first byte, each clamped to the window.
void* PaddingIntersect_Create();
void PaddingIntersect_Reset(void* handle);
// first and last: the window's first and last byte (inclusive).
bool PaddingIntersect_Build(void* handle, const base::Padding& padding, int64_t first, int64_t last);
int64_t PaddingIntersect_GetTotalSize(void* handle);
const std::vector<base::PaddingMember>& PaddingIntersect_MembersGet(void* handle);
void PaddingIntersect_Delete(void** handle);

namespace base {
// The same collection without a handle, for hot loops.
int64_t PaddingIntersect_Collect(const Padding& padding, int64_t first, int64_t last,
                                 std::vector<PaddingMember>* members);
}  // namespace base
