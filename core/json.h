#pragma once
// JSON reader and writer over a Dictionary tree. The reader scans a stream
// (or a memory block) once, byte by byte, and may report every value to an
// observer instead of building a tree; the writer writes indented or compact
// text.

#include <cstdarg>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "core/log.h"
#include "core/memory.h"
#include "core/stream.h"

namespace core {

class JSON : public MemoryTrackable {
 public:
  enum Type : uint8_t { kNone = 0, kString = 1, kNumber = 2, kObject = 3, kArray = 4, kBoolean = 5, kNull = 6 };

  // Error codes (last error of a load).
  enum Error : int {
    kErrorUnknown = 0,
    kErrorZeroLength = 1,
    kErrorUnknownLength = 2,
    kErrorType = 3,
    kErrorFieldType = 4,
    kErrorString = 5,
    kErrorInteger = 6,
    kErrorBoolean = 7,
    kErrorNull = 8,
    kErrorDecodeSignature = 9,
    kErrorAuthenticate = 10,
    kErrorBuild = 11,
  };

  // At most this many levels of kinds; 31 nested containers can be read.
  static constexpr int kMaxLevels = 32;

  class Observer {
   public:
    // Called for every completed value (containers when they open). path
    // holds the enclosing keys and indexes joined with a backslash. Return
    // false, with error set to a non-zero code, to stop the load.
    virtual bool OnValue(JSON& reader, const std::string& path, Type type, const std::string& value,
                         unsigned long position, unsigned long size, unsigned long size2, int& error) = 0;

   protected:
    ~Observer() = default;
  };

  // target may be null (observer only); compact affects the writer only.
  explicit JSON(void* target, bool compact = false);
  ~JSON();
  JSON(const JSON&) = delete;
  JSON& operator=(const JSON&) = delete;

  bool LoadStream(Stream* stream);
  bool LoadStreamBuffered(Stream* stream);
  bool LoadFile(const char* path);
  bool Load(const unsigned char* bytes, unsigned long length);
  bool Load(std::string_view text);
  bool Load(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
  // Resets the scanner and empties the target.
  void Reset();
  // Reads one document that arrives in pieces: after Reset, hand each piece
  // to Scan, which answers the bytes it used (all of them until the
  // document ends). Ended tells that the reader stopped: a whole document
  // when error is 0, else a failed one. Nothing is reported for a document
  // cut short, since more may follow.
  size_t Scan(const unsigned char* data, size_t size);
  bool Ended() const { return stopped_; }

  static const char* TranslateError(int code);
  static std::string_view GetKeyByDepth(std::string_view path, int depth);

  bool SaveStream(Stream* stream) const;
  // Bytes written; output that does not fit is cut off (no NUL is added).
  int SaveBuffer(unsigned char* buffer, int size) const;
  int SaveBufferEstimate() const;
  bool SaveFile(const char* path) const;
  // Writes the items of one container (kind 0 for the top) at a depth;
  // buffer collects output not yet handed to out.
  bool SaveStream(std::ostream& out, void* container, int containerKind, int depth, std::string& buffer) const;

  void* GetTarget() const { return target_; }

  // Set directly by callers before loading.
  Observer* observer = nullptr;
  // Last error code; read directly after a failed load.
  int error = 0;

 private:
  size_t Feed(const unsigned char* data, size_t size);
  enum WalkMode { kTree, kObserve, kScan };
  enum WalkResult { kWalkDone, kWalkResume, kWalkStopped };
  template <int kMode>
  int Walk(const unsigned char* data, size_t size, size_t* used);
  bool ReadString(const unsigned char* data, size_t i, size_t size, std::string& scratch, std::string_view* text,
                  size_t* end);
  bool ReadEscapedString(const unsigned char* data, size_t i, size_t j, size_t size, std::string& scratch,
                         std::string_view* text, size_t* end);
  size_t Between(const unsigned char* data, size_t i, size_t size);
  void Finish();
  void Fail(int code);
  void StartValue(Type type, unsigned char byte, size_t at);
  void OpenContainer(Type type, unsigned char byte, size_t at);
  void CloseContainer(unsigned char byte, size_t at);
  void CompleteScalar(size_t at);
  void EndValue(Type type, bool isString, size_t at);
  void Report(int depth, Type type, size_t at);
  const std::string& PathTo(int depth);
  void Touch(int level) {
    if (level < path_valid_) path_valid_ = level;
  }
  void AddCodeUnit(std::string& out, uint32_t unit);
  void FlushSurrogate(std::string& out);
  size_t ScanNumber(const unsigned char* data, size_t i, size_t size);
  void EndNumber();
  uint64_t Position(size_t at) const { return base_ + at; }
  uint64_t Column(size_t at) const { return Position(at) - line_start_; }
  bool WaitingName(int level) const { return (key_waiting_ >> level) & 1u; }
  void SetWaitingName(int level, bool on);
  bool SaveTo(std::ostream& out) const;
  bool SaveItems(std::ostream& out, void* container, void* owner, int containerKind, int depth,
                 std::string& buffer) const;

  uint32_t tag_ = 0xc9b82f72;
  Printable log_{"JSON"};
  void* target_;
  int indent_ = 4;
  int depth_ = 0;
  uint8_t kinds_[kMaxLevels] = {};
  std::string keys_[kMaxLevels];
  int32_t counters_[kMaxLevels] = {};
  uint8_t sub_state_ = 0;
  uint8_t number_flags_ = 0;
  char hex_[4] = {};
  int hex_count_ = 0;
  uint32_t key_waiting_ = 0;
  // The List or Dictionary item each open level appends to (the target
  // itself at the top), and the item it appended last.
  void* owners_[kMaxLevels] = {};
  void* lasts_[kMaxLevels] = {};
  std::string token_;
  // A name with escapes, decoded (whole-document loads).
  std::string key_;
  bool token_is_string_ = false;
  uint32_t pending_high_ = 0;
  uint64_t position_ = 0;
  uint64_t base_ = 0;
  uint64_t line_ = 0;
  uint64_t line_start_ = 0;
  bool private_prefix_ = true;
  bool compact_;
  bool value_ended_ = false;
  bool comma_seen_ = false;
  bool stopped_ = false;
  bool verbose_ = false;
  // The path of the current value, valid for the levels below path_valid_;
  // path_ends_[level] is where that level's component ends.
  std::string path_;
  int path_valid_ = 0;
  uint32_t path_ends_[kMaxLevels] = {};
  // For array levels, the index whose text is in path_ (-2 for none).
  int32_t path_index_[kMaxLevels] = {};
  int path_deepest_ = 0;
  // Made by the first observer-only load of a large document in memory.
  struct ScanTexts;
  std::unique_ptr<ScanTexts> scan_texts_;
};

std::ostream& operator<<(std::ostream& out, const JSON& json);

}  // namespace core
