// Stand-in reader of the executable information until the crypto and trust
// module lands: the ".version.json" ELF section, parsed as a flat object.
#include "core/executable.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace {

using InfoMap = std::map<std::string, std::string, std::less<>>;

constexpr size_t kMaxSectionSize = 1 << 20;
constexpr std::string_view kSectionName = ".version.json";

class File {
 public:
  explicit File(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  bool ok() const { return fd_ >= 0; }
  bool Read(uint64_t offset, void* out, size_t size) const {
    auto* p = static_cast<char*>(out);
    while (size > 0) {
      const ssize_t n = ::pread(fd_, p, size, static_cast<off_t>(offset));
      if (n <= 0) return false;
      p += n;
      offset += static_cast<uint64_t>(n);
      size -= static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
};

template <typename Ehdr, typename Shdr>
std::optional<std::string> ReadSection(const File& file, std::string_view name) {
  Ehdr header;
  if (!file.Read(0, &header, sizeof(header))) return std::nullopt;
  if (header.e_shentsize != sizeof(Shdr) || header.e_shnum == 0 || header.e_shstrndx >= header.e_shnum)
    return std::nullopt;
  std::vector<Shdr> sections(header.e_shnum);
  if (!file.Read(header.e_shoff, sections.data(), sections.size() * sizeof(Shdr))) return std::nullopt;
  const Shdr& names = sections[header.e_shstrndx];
  if (names.sh_size == 0 || names.sh_size > kMaxSectionSize) return std::nullopt;
  std::string table(names.sh_size, '\0');
  if (!file.Read(names.sh_offset, table.data(), table.size())) return std::nullopt;
  for (const Shdr& section : sections) {
    if (section.sh_name >= table.size() || section.sh_type == SHT_NOBITS) continue;
    const char* sectionName = table.c_str() + section.sh_name;
    if (name != std::string_view(sectionName, strnlen(sectionName, table.size() - section.sh_name))) continue;
    if (section.sh_size > kMaxSectionSize) return std::nullopt;
    std::string data(section.sh_size, '\0');
    if (!file.Read(section.sh_offset, data.data(), data.size())) return std::nullopt;
    return data;
  }
  return std::nullopt;
}

std::optional<std::string> ReadElfSection(const std::string& path, std::string_view name) {
  File file(path);
  if (!file.ok()) return std::nullopt;
  unsigned char ident[EI_NIDENT];
  if (!file.Read(0, ident, sizeof(ident)) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) return std::nullopt;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (ident[EI_DATA] != ELFDATA2LSB) return std::nullopt;
#else
  if (ident[EI_DATA] != ELFDATA2MSB) return std::nullopt;
#endif
  if (ident[EI_CLASS] == ELFCLASS64) return ReadSection<Elf64_Ehdr, Elf64_Shdr>(file, name);
  if (ident[EI_CLASS] == ELFCLASS32) return ReadSection<Elf32_Ehdr, Elf32_Shdr>(file, name);
  return std::nullopt;
}

// A tiny reader for one flat JSON object; string values are kept, other
// scalars as their text, nested values are skipped. Bad input gives nothing.
class FlatJsonReader {
 public:
  explicit FlatJsonReader(std::string_view text) : text_(text) {}

  std::optional<InfoMap> Read() {
    InfoMap map;
    SkipBlanks();
    if (!Take('{')) return std::nullopt;
    SkipBlanks();
    if (Take('}')) return End(std::move(map));
    for (;;) {
      SkipBlanks();
      std::string key;
      if (!ReadString(key)) return std::nullopt;
      SkipBlanks();
      if (!Take(':')) return std::nullopt;
      SkipBlanks();
      if (Peek() == '"') {
        std::string value;
        if (!ReadString(value)) return std::nullopt;
        map[key] = std::move(value);
      } else if (Peek() == '{' || Peek() == '[') {
        if (!SkipNested()) return std::nullopt;
      } else {
        const size_t start = pos_;
        while (pos_ < text_.size() && std::strchr(",} \t\r\n", text_[pos_]) == nullptr) ++pos_;
        if (pos_ == start) return std::nullopt;
        map[key] = std::string(text_.substr(start, pos_ - start));
      }
      SkipBlanks();
      if (Take(',')) continue;
      if (Take('}')) return End(std::move(map));
      return std::nullopt;
    }
  }

 private:
  std::optional<InfoMap> End(InfoMap map) {
    SkipBlanks();
    // Section padding may leave NUL bytes after the object.
    while (pos_ < text_.size() && text_[pos_] == '\0') ++pos_;
    if (pos_ != text_.size()) return std::nullopt;
    return map;
  }
  char Peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  bool Take(char c) {
    if (Peek() != c || pos_ >= text_.size()) return false;
    ++pos_;
    return true;
  }
  void SkipBlanks() {
    while (pos_ < text_.size() && std::strchr(" \t\r\n", text_[pos_]) != nullptr && text_[pos_] != '\0') ++pos_;
  }
  bool ReadHex4(uint32_t& out) {
    if (pos_ + 4 > text_.size()) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      out <<= 4;
      if (c >= '0' && c <= '9') out |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') out |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') out |= static_cast<uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }
  static void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  bool ReadString(std::string& out) {
    if (!Take('"')) return false;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) return false;
      const char e = text_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!ReadHex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && text_.substr(pos_, 2) == "\\u") {
            const size_t save = pos_;
            pos_ += 2;
            uint32_t low;
            if (ReadHex4(low) && low >= 0xDC00 && low < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = save;
              cp = 0xFFFD;
            }
          } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          AppendUtf8(out, cp);
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  bool SkipNested() {
    int depth = 0;
    while (pos_ < text_.size()) {
      const char c = Peek();
      if (c == '"') {
        std::string ignored;
        if (!ReadString(ignored)) return false;
        continue;
      }
      ++pos_;
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return true;
      }
    }
    return false;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

InfoMap LoadInfo(const std::string& path) {
  if (path.empty()) return {};
  const auto section = ReadElfSection(path, kSectionName);
  if (!section) return {};
  auto map = FlatJsonReader(*section).Read();
  return map ? std::move(*map) : InfoMap{};
}

const InfoMap& OwnInfo() {
  static const InfoMap* info = new InfoMap(LoadInfo(core::internal::OwnExecutablePath()));
  return *info;
}

std::optional<std::string> Lookup(std::string_view path, std::string_view key) {
  if (path.empty()) {
    const InfoMap& info = OwnInfo();
    const auto it = info.find(key);
    if (it == info.end()) return std::nullopt;
    return it->second;
  }
  const InfoMap info = LoadInfo(std::string(path));
  const auto it = info.find(key);
  if (it == info.end()) return std::nullopt;
  return it->second;
}

}  // namespace

namespace core::internal {
const std::string& OwnExecutablePath() {
  static const std::string* path = [] {
    std::string result;
    char buffer[PATH_MAX + 1];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, PATH_MAX);
    if (n > 0) {
      result.assign(buffer, static_cast<size_t>(n));
      // An executable replaced while running is reported with this suffix.
      constexpr std::string_view kDeleted = " (deleted)";
      if (result.size() > kDeleted.size() && result.ends_with(kDeleted)) result.resize(result.size() - kDeleted.size());
    }
    return new std::string(std::move(result));
  }();
  return *path;
}
}  // namespace core::internal

std::optional<std::string> Executable_GetFileVersion(std::string_view path) { return Lookup(path, "fileVersion"); }
std::optional<std::string> Executable_GetProductVersion(std::string_view path) {
  return Lookup(path, "productVersion");
}
std::optional<std::string> Executable_GetProductName(std::string_view path) { return Lookup(path, "productName"); }
std::optional<std::string> Executable_GetCompanyName(std::string_view path) { return Lookup(path, "companyName"); }
std::optional<std::string> Executable_GetInfoValue(std::string_view path, std::string_view key) {
  return Lookup(path, key);
}
