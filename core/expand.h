#pragma once
// Macro strings: "{key}" or "{key:arguments}" replaced by values from the
// built-in key expanders, the expansion time and a caller's callback.

#include <cstddef>
#include <istream>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

// Writes the value of key to out and answers true, or answers false without
// writing. key and args are NUL-terminated; args is "" when there are none.
using StringExpandCallback = bool (*)(void* context, const char* key, const char* args, std::ostream& out);
using StringKeyExpander = bool (*)(const char* key, const char* args, std::ostream& out);

// Never fails: problems leave text unexpanded and are logged.
std::string String_Expand(std::string_view text, void* context, StringExpandCallback callback);

// Replaces the text of every String item of the Dictionary tree, depth
// first, by its expansion; other items and keys stay. Always true.
bool String_ExpandDictionary(void* dictionary, void* context, StringExpandCallback callback);

// A callback that answers with text from outside (a server's reply, a page's
// argument, a file's content) calls this before writing: that value is then
// placed as it is and never expanded again.
void String_ExpandMarkData(std::ostream& out);

namespace core {

// An in-memory stream over one string: moving the write position back
// truncates the string, moving it past the end extends it with NUL bytes.
// The read position is independent and stays within the string.
class TruncatingStringBuf : public std::streambuf {
 public:
  std::string& Text() { return text_; }
  const std::string& Text() const { return text_; }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* data, std::streamsize count) override;
  int_type underflow() override;
  int_type uflow() override;
  std::streamsize xsgetn(char* data, std::streamsize count) override;
  std::streamsize showmanyc() override;
  pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override;
  pos_type seekpos(pos_type position, std::ios_base::openmode which) override;

 private:
  std::string text_;
  size_t read_ = 0;
};

class TruncatingStringStream : public std::iostream {
 public:
  TruncatingStringStream() : std::iostream(nullptr) { rdbuf(&buf_); }
  TruncatingStringStream(const TruncatingStringStream&) = delete;
  TruncatingStringStream& operator=(const TruncatingStringStream&) = delete;

  std::string& Text() { return buf_.Text(); }
  const std::string& Text() const { return buf_.Text(); }
  // Empties the string and rewinds both positions.
  void Reset() {
    clear();
    seekp(0);
    seekg(0);
  }

 private:
  TruncatingStringBuf buf_;
};

}  // namespace core
