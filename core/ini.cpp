#include "core/ini.h"

#include <cstring>
#include <unordered_map>

#include "core/bufferedstream.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/documentfile.h"
#include "core/file.h"
#include "core/fileops.h"
#include "core/strw.h"

namespace core {

namespace {

namespace kind = dictionary_kind;

constexpr int32_t kFileBuffer = 4096;

bool IsUtf16(uint32_t encoding) {
  return encoding == bom::kUtf16LE || encoding == bom::kUtf16BE || encoding == bom::kLooksUtf16LE ||
         encoding == bom::kLooksUtf16BE;
}

bool IsBigEndian(uint32_t encoding) { return encoding == bom::kUtf16BE || encoding == bom::kLooksUtf16BE; }

void AppendUtf8(std::string& out, uint32_t code) {
  char bytes[8];
  size_t written = 0;
  if (CharUtf64_CopyToUtf8(code, bytes, sizeof(bytes), &written)) out.append(bytes, written);
}

bool IsBreak(const std::string& ch) { return ch.size() == 1 && (ch[0] == '\r' || ch[0] == '\n'); }

// Adds key = value; keys may hold NUL bytes.
void AddString(void* container, const std::string& key, const std::string& value) {
  void* item = nullptr;
  if (key.find('\0') != std::string::npos) {
    Dictionary_Add(container, nullptr, &item);
    Dictionary_ItemSetKeyLength(container, item, key.data(), static_cast<int>(key.size()));
    Dictionary_ItemSetType(container, item, kind::kString);
    Dictionary_ItemSetBuffer(container, item, std::string_view(value));
  } else {
    Dictionary_AddString(container, key.c_str(), std::string_view(value), nullptr);
  }
}

// Private keys are looked for without their mark.
std::string_view SectionKey(void* root, std::string_view name) {
  if (Dictionary_GetPrivateKeys(root) && !name.empty() && (name[0] == '.' || name[0] == '#')) name.remove_prefix(1);
  return name;
}

}  // namespace

Ini::Ini(void* target, bool escapes) : Printable("Ini"), target_(target), escapes_(escapes) {}

Ini::~Ini() = default;

// The section of that name: an existing Dictionary of the root, else a new one
// (a value of the same name stays as it is). The root's sections are read
// into a map once per load, so a file of many sections loads in linear time.
void* Ini::Section(const std::string& name) {
  if (!sections_read_) {
    sections_read_ = true;
    void* item = nullptr;
    for (bool ok = Dictionary_ItemGetFirst(target_, &item); ok; ok = Dictionary_ItemGetNext(target_, item, &item)) {
      ++section_items_visited_;
      const auto& key = Dictionary_ItemGetKey(target_, item);
      if (!key || Dictionary_ItemGetType(target_, item) != kind::kDictionary) continue;
      void* child = nullptr;
      Dictionary_ItemGetDictionaryHandle(target_, item, &child);
      sections_.emplace(*key, child);
    }
  }
  const std::string_view wanted = SectionKey(target_, name);
  if (auto found = sections_.find(std::string(wanted)); found != sections_.end()) return found->second;
  void* item = nullptr;
  void* child = nullptr;
  if (name.find('\0') != std::string::npos) {
    Dictionary_Add(target_, nullptr, &item);
    Dictionary_ItemSetKeyLength(target_, item, name.data(), static_cast<int>(name.size()));
    Dictionary_ItemSetType(target_, item, kind::kDictionary);
    Dictionary_ItemGetDictionaryHandle(target_, item, &child);
  } else {
    Dictionary_AddDictionary(target_, name.c_str(), &child, &item);
  }
  if (const auto& key = Dictionary_ItemGetKey(target_, item)) sections_.emplace(*key, child);
  return child;
}

bool Ini::ReadUnit(Stream* stream, uint16_t* unit) {
  if (pushed_unit_ >= 0) {
    *unit = static_cast<uint16_t>(pushed_unit_);
    pushed_unit_ = -1;
    return true;
  }
  uint8_t bytes[2];
  int32_t count = 0;
  if (!stream->vptr->Read) return false;
  stream->vptr->Read(stream->object, bytes, 2, &count);
  if (count != 2) return false;
  *unit = IsBigEndian(encoding_) ? static_cast<uint16_t>((bytes[0] << 8) | bytes[1])
                                 : static_cast<uint16_t>((bytes[1] << 8) | bytes[0]);
  return true;
}

bool Ini::ReadChar(Stream* stream, std::string* out) {
  CheckPointer(out);
  if (!IsUtf16(encoding_)) {
    // UTF-8 bytes pass unchanged: the buffer is UTF-8 already.
    char c = 0;
    int32_t count = 0;
    if (!Stream_ReadChar(stream, &c, &count) || count != 1) return false;
    out->push_back(c);
    return true;
  }
  uint16_t unit = 0;
  if (!ReadUnit(stream, &unit)) return false;
  uint32_t code = unit;
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    uint16_t low = 0;
    if (ReadUnit(stream, &low)) {
      if (low >= 0xDC00 && low <= 0xDFFF)
        code = 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) + (low - 0xDC00);
      else {
        pushed_unit_ = low;
        code = 0xFFFD;
      }
    } else {
      code = 0xFFFD;
    }
  } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
    code = 0xFFFD;
  }
  AppendUtf8(*out, code);
  return true;
}

bool Ini::WriteString(Stream* stream, std::string_view text) {
  if (text.empty()) return true;
  int32_t count = 0;
  if (!IsUtf16(encoding_)) return Stream_Write(stream, text.data(), static_cast<int32_t>(text.size()), &count);
  const std::u16string units = ToUtf16(text);
  std::string bytes;
  bytes.reserve(units.size() * 2);
  const bool big = IsBigEndian(encoding_);
  for (const char16_t u : units) {
    const char hi = static_cast<char>(u >> 8);
    const char lo = static_cast<char>(u & 0xFF);
    bytes.push_back(big ? hi : lo);
    bytes.push_back(big ? lo : hi);
  }
  return Stream_Write(stream, bytes.data(), static_cast<int32_t>(bytes.size()), &count);
}

bool Ini::WriteChar(Stream* stream, std::string_view character) { return WriteString(stream, character); }

bool Ini::LoadStream(Stream* stream) {
  CheckPointer(stream);
  if (!target_) return false;
  pushed_unit_ = -1;
  encoding_ = Stream_ReadBOM(stream);
  if (encoding_ != bom::kUtf8 && !IsUtf16(encoding_)) {
    LogError("Unexpected Byte Order Mark");
    return false;
  }
  sections_.clear();
  sections_read_ = false;
  section_items_visited_ = 0;
  void* container = target_;
  int lineNumber = 0;
  std::string ch;
  bool have = ReadChar(stream, &ch);
  for (;;) {
    while (have && IsBreak(ch)) {
      ch.clear();
      have = ReadChar(stream, &ch);
    }
    if (!have) return true;
    // Escapes are decoded as the line is read, so a decoded backslash never
    // pairs again with what follows it.
    std::string line;
    bool escape = false;
    while (have && !IsBreak(ch)) {
      if (escapes_ && escape) {
        escape = false;
        if (ch.size() == 1 && std::strchr(":;\\nrt", ch[0]) && ch[0]) {
          const char c = ch[0];
          line.push_back(c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c);
        } else {
          line.push_back('\\');
          line += ch;
        }
      } else if (escapes_ && ch == "\\") {
        escape = true;
      } else {
        line += ch;
      }
      if (line.size() > kLineBuffer - 1) {
        LogError("Line too long [{} @ Line {}]", line.size(), lineNumber);
        return false;
      }
      ch.clear();
      have = ReadChar(stream, &ch);
    }
    if (escape) line.push_back('\\');
    ++lineNumber;
    if (line[0] == ';') {
      if (IsVerbose(0)) LogDebug("Found comment [{} @ Line {}]", line, lineNumber);
      continue;
    }
    if (line[0] == '[') {
      const size_t close = line.find(']');
      if (close == std::string::npos) {
        LogError("Malformed section header [{} @ Line {}]", line, lineNumber);
        return false;
      }
      const std::string name = line.substr(1, close - 1);
      LogDebug("Found section [{} @ Line {}]", name, lineNumber);
      container = Section(name);
      continue;
    }
    const size_t equals = line.find('=');
    if (equals == std::string::npos) {
      LogError("Malformed key/value pair format [{} @ Line {}]", line, lineNumber);
      return false;
    }
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    if (!value.empty() && value[0] == ';' && IsVerbose(0)) LogDebug("Found comment [{} @ Line {}]", value, lineNumber);
    if (key.empty() || value.empty()) continue;
    // Values may be secrets: they are logged only when asked for.
    if (IsVerbose(0)) LogDebug("Found parameter [{}={} @ Line {}]", key, value, lineNumber);
    AddString(container, key, value);
  }
}

std::string Ini::Escape(std::string_view text) const {
  if (!escapes_) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\\': out += "\\\\"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

int Ini::WriteLines(Stream* stream, void* container) {
  int lines = 0;
  void* item = nullptr;
  for (bool ok = Dictionary_ItemGetFirst(container, &item); ok; ok = Dictionary_ItemGetNext(container, item, &item)) {
    const int itemKind = Dictionary_ItemGetType(container, item);
    if (itemKind == kind::kList || itemKind == kind::kDictionary) continue;
    if (itemKind != kind::kString && itemKind != kind::kInt64 && itemKind != kind::kFloat64) continue;
    const auto& key = Dictionary_ItemGetKey(container, item);
    const char* text = nullptr;
    int length = 0;
    if (!key || !Dictionary_ItemGetBufferPtr(container, item, &text, &length) || length <= 0) continue;
    // A private key keeps the mark that made it private.
    std::string line = Dictionary_ItemIsPrivate(container, item) ? "." : "";
    line += Escape(*key);
    line += '=';
    line += Escape(std::string_view(text, static_cast<size_t>(length)));
    line += '\n';
    if (!WriteString(stream, line)) return -1;
    ++lines;
  }
  return lines;
}

bool Ini::SaveStream(Stream* stream, void* container) {
  CheckPointer(stream);
  return WriteLines(stream, container) >= 0;
}

bool Ini::SaveStream(Stream* stream) {
  CheckPointer(stream);
  if (!target_) return false;
  if (encoding_ == bom::kUtf8 || encoding_ == bom::kUtf16LE || encoding_ == bom::kUtf16BE) {
    int32_t count = 0;
    if (!Stream_WriteBOM(stream, encoding_, &count)) return false;
  }
  const int rootLines = WriteLines(stream, target_);
  if (rootLines < 0) return false;
  if (rootLines > 0 && !WriteString(stream, "\n")) return false;
  void* item = nullptr;
  for (bool ok = Dictionary_ItemGetFirst(target_, &item); ok; ok = Dictionary_ItemGetNext(target_, item, &item)) {
    void* child = nullptr;
    const auto& key = Dictionary_ItemGetKey(target_, item);
    if (!key || !Dictionary_ItemIsContainer(target_, item)) continue;
    Dictionary_ItemGetDictionaryHandle(target_, item, &child);
    std::string header = "[";
    if (Dictionary_ItemIsPrivate(target_, item)) header += '.';
    header += Escape(*key);
    header += "]\n";
    if (!WriteString(stream, header) || WriteLines(stream, child) < 0 || !WriteString(stream, "\n")) return false;
  }
  return true;
}

bool Ini::LoadFile(const char* path) {
  CheckPointer(path);
  DocumentFile file;
  // A folder opens for reading, and reads as nothing: no file to load.
  if (Path_IsDirectory(path) || !file.Open(path, file_mode::kRead)) {
    if (IsVerbose(0)) LogDebug("Unable to open file ({})", path);
    return false;
  }
  void* buffered = BufferedStream_Create();
  BufferedStream_SetBaseStreamHandle(buffered, file.GetStream());
  BufferedStream_SetReadBufferSize(buffered, kFileBuffer);
  const bool ok = LoadStream(BufferedStream_GetStreamHandle(buffered));
  BufferedStream_Delete(&buffered);
  return ok;
}

bool Ini::SaveFile(const char* path) {
  CheckPointer(path);
  DocumentFile file;
  if (!file.Open(path, file_mode::kWrite)) {
    LogError("Unable to open file ({})", path);
    return false;
  }
  void* buffered = BufferedStream_Create();
  BufferedStream_SetBaseStreamHandle(buffered, file.GetStream());
  BufferedStream_SetWriteBufferSize(buffered, kFileBuffer);
  bool ok = SaveStream(BufferedStream_GetStreamHandle(buffered));
  ok = BufferedStream_Flush(buffered) && ok;
  BufferedStream_Delete(&buffered);
  // What was there beyond the new text goes.
  return file.Truncate() && ok;
}

}  // namespace core
