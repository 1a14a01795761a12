#pragma once
// INI reader and writer over a Dictionary: key=value lines before the first
// section go to the root, each [section] becomes a child Dictionary. The
// text encoding of the file read (UTF-8, or UTF-16 in either byte order) is
// kept and used again for writing.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/log.h"
#include "core/stream.h"

namespace core {

class Ini : public Printable {
 public:
  // Longest line, in UTF-8 bytes, plus its terminator.
  static constexpr size_t kLineBuffer = 8192;

  Ini(void* target, bool escapes);
  ~Ini() override;
  Ini(const Ini&) = delete;
  Ini& operator=(const Ini&) = delete;

  // Loading adds to the target without emptying it.
  bool LoadFile(const char* path);
  bool LoadStream(Stream* stream);
  bool SaveFile(const char* path);
  bool SaveStream(Stream* stream);
  // The lines of one container's values.
  bool SaveStream(Stream* stream, void* container);

  // One character in the current encoding, appended to out as UTF-8; false at
  // the end of the stream.
  bool ReadChar(Stream* stream, std::string* out);
  // One UTF-8 character, or a whole UTF-8 text, in the current encoding.
  bool WriteChar(Stream* stream, std::string_view character);
  bool WriteString(Stream* stream, std::string_view text);

  // The byte-order code found by the last load (0 before any).
  uint32_t GetEncoding() const { return encoding_; }
  // The byte-order code the next save writes (a core::bom code, or 0).
  void SetEncoding(uint32_t code) { encoding_ = code; }
  // Root items the last load looked at to find its sections (for tests).
  size_t SectionItemsVisited() const { return section_items_visited_; }

 private:
  bool ReadUnit(Stream* stream, uint16_t* unit);
  std::string Escape(std::string_view text) const;
  int WriteLines(Stream* stream, void* container);
  void* Section(const std::string& name);

  void* target_;
  uint32_t encoding_ = 0;
  int32_t pushed_unit_ = -1;  // a unit read past a lone high surrogate
  bool escapes_;
  std::unordered_map<std::string, void*> sections_;
  bool sections_read_ = false;
  size_t section_items_visited_ = 0;
};

}  // namespace core
