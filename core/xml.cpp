#include "core/xml.h"

#include <cstring>
#include <string_view>

#include "core/debug.h"
#include "core/dictionary.h"
#include "core/documentfile.h"
#include "core/file.h"
#include "core/streamview.h"
#include "core/strw.h"
#include "core/str.h"

namespace core {

namespace {

namespace kind = core::dictionary_kind;

constexpr size_t kReadChunk = 4096;
constexpr size_t kWriteChunk = 64 * 1024;

bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsBlank(std::string_view text) {
  for (char c : text)
    if (!IsWhite(c)) return false;
  return true;
}

std::string_view Trim(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsWhite(text[begin])) ++begin;
  while (end > begin && IsWhite(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool EqualsNoCase(std::string_view a, std::string_view b) { return core::StringCaseEqualTo()(a, b); }

// Entity references are decoded line by line so that line breaks, which the
// decoder drops, stay in the text.
std::string Decode(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = start;
    while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
    std::string line(text.substr(start, end - start));
    out += DecodeHtml(line);
    if (end >= text.size()) break;
    out += text[end];
    start = end + 1;
  }
  return out;
}

// "#text" is stored as the private key "text" while the container has private
// keys; an element named text is not character data.
bool IsTextItem(void* container, void* item) {
  const auto& key = Dictionary_ItemGetKey(container, item);
  if (!key) return false;
  if (*key == "#text") return true;
  return *key == "text" && Dictionary_ItemIsPrivate(container, item);
}

std::string_view ValueOf(void* container, void* item) {
  const char* text = nullptr;
  int length = 0;
  if (!Dictionary_ItemGetBufferPtr(container, item, &text, &length) || !text || length <= 0) return {};
  return {text, static_cast<size_t>(length)};
}

// ">" too, or "]]>" in a text would not be XML.
void AppendEscapedText(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\r': out += "&#13;"; break;
      default: out += c; break;
    }
  }
}

void AppendEscapedAttribute(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '"': out += "&quot;"; break;
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default: out += c; break;
    }
  }
}

// ---------------------------------------------------------------------------
// Writer

class Writer {
 public:
  Writer(Stream* stream, bool compact) : stream_(stream), compact_(compact) {}

  bool Good() const { return good_; }
  std::string& Text() { return out_; }

  void Container(void* container, int level, const std::string* listName) {
    void* item = nullptr;
    for (bool more = Dictionary_ItemGetFirst(container, &item); more && good_;
         more = Dictionary_ItemGetNext(container, item, &item)) {
      const auto& key = Dictionary_ItemGetKey(container, item);
      if (key && StartsWith(*key, "-")) continue;
      const bool named = listName || key.has_value();
      const std::string& name = listName ? *listName : (key ? *key : empty_);
      void* child = nullptr;
      switch (Dictionary_ItemGetType(container, item)) {
        case kind::kDictionary:
          Dictionary_ItemGetDictionaryHandle(container, item, &child);
          if (!child) break;
          if (named)
            Element(name, child, level);
          else
            Container(child, level, nullptr);  // no tags of its own
          break;
        case kind::kList:
          Dictionary_ItemGetDictionaryHandle(container, item, &child);
          if (child) Container(child, level, named ? &name : nullptr);
          break;
        case kind::kString:
          if (!listName && IsTextItem(container, item)) {
            AppendEscapedText(out_, ValueOf(container, item));
            NewLine();
          } else if (named && EqualsNoCase(name, "!--")) {
            Indent(level);
            out_ += "<!-- ";
            out_ += ValueOf(container, item);
            out_ += "-->";
            NewLine();
          } else if (named) {
            Indent(level);
            out_ += '<';
            out_ += name;
            out_ += '>';
            AppendEscapedText(out_, ValueOf(container, item));
            out_ += "</";
            out_ += name;
            out_ += '>';
            NewLine();
          } else {
            AppendEscapedText(out_, ValueOf(container, item));
            NewLine();
          }
          break;
        default:
          break;  // numbers, Booleans and Null have no XML form
      }
      Spill();
    }
  }

  void Flush() {
    if (!stream_ || !good_ || out_.empty()) return;
    size_t done = 0;
    while (done < out_.size()) {
      const size_t n = std::min(out_.size() - done, kWriteChunk);
      int32_t written = 0;
      if (!Stream_Write(stream_, out_.data() + done, static_cast<int32_t>(n), &written) || written <= 0) {
        good_ = false;
        break;
      }
      done += static_cast<size_t>(written);
    }
    out_.clear();
  }

 private:
  void Element(const std::string& name, void* element, int level) {
    Indent(level);
    out_ += '<';
    out_ += name;
    bool lastNull = false;
    int content = 0;
    void* only = nullptr;
    void* item = nullptr;
    for (bool more = Dictionary_ItemGetFirst(element, &item); more;
         more = Dictionary_ItemGetNext(element, item, &item)) {
      const auto& key = Dictionary_ItemGetKey(element, item);
      if (!key || !StartsWith(*key, "-")) {
        ++content;
        only = item;
        continue;
      }
      const std::string_view attribute = std::string_view(*key).substr(1);
      const int type = Dictionary_ItemGetType(element, item);
      if (type == kind::kNull) {
        if (!StartsWith(attribute, "?")) out_ += ' ';
        out_ += attribute;
        lastNull = true;
      } else if (type == kind::kString) {
        out_ += ' ';
        out_ += attribute;
        out_ += "=\"";
        AppendEscapedAttribute(out_, ValueOf(element, item));
        out_ += '"';
        lastNull = false;
      }
    }
    const bool declaration = StartsWith(name, "!") || StartsWith(name, "?");
    if (content == 0 && !declaration) {
      // An element with nothing inside closes itself; a bare attribute
      // directly before "/" would swallow it, hence the space.
      out_ += lastNull ? " />" : "/>";
      NewLine();
      return;
    }
    out_ += '>';
    if (content == 1 && IsTextItem(element, only)) {
      AppendEscapedText(out_, ValueOf(element, only));
      if (!declaration) EndTag(name);
      NewLine();
      return;
    }
    NewLine();
    Spill();
    Container(element, level + 1, nullptr);
    if (!declaration) {
      Indent(level);
      EndTag(name);
      NewLine();
    }
  }

  void EndTag(const std::string& name) {
    out_ += "</";
    out_ += name;
    out_ += '>';
  }

  void Indent(int level) {
    if (!compact_ && level > 0) out_.append(static_cast<size_t>(level) * 4, ' ');
  }

  void NewLine() {
    if (!compact_) out_ += '\n';
  }

  void Spill() {
    if (stream_ && out_.size() >= kWriteChunk) Flush();
  }

  Stream* stream_;
  bool compact_;
  bool good_ = true;
  std::string out_;
  const std::string empty_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Scanner

struct XML::Scanner {
  enum State { kOutside, kTagName, kAttributeName, kAttributeValue, kContent, kComment, kCData, kSkipTag };
  enum End { kNotYet, kEndSpace, kEndEquals, kEndClose, kEndQuote };

  struct Level {
    std::string key;
    void* container = nullptr;  // the element's own Dictionary
    void* item = nullptr;       // its item in the level above
    bool declaration = false;
  };

  explicit Scanner(XML& owner) : xml(owner) {}

  void Start(void* target, bool verbose) {
    state = kOutside;
    depth = 0;
    levels[0] = Level{};
    levels[0].container = target;
    ClearToken();
    pendingKey.clear();
    text.clear();
    pendingBlank.clear();
    dashes = 0;
    failed = false;
    position = 0;
    nodePosition = 0;
    log = verbose;
  }

  void ClearToken() {
    tokenState = 0;
    quote = 0;
    token.clear();
    quoted = false;
  }

  // One character of the token rule; the token's end when it is complete.
  End Step(char c) {
    if (tokenState == 0) {
      if (IsWhite(c)) return kNotYet;
      if (c == '>') return kEndClose;
      if (c == '=') return kEndEquals;
      if (c == '"' || c == '\'') {
        tokenState = 1;
        quote = c;
        quoted = true;
        return kNotYet;
      }
      tokenState = 2;
      token += c;
      return kNotYet;
    }
    if (tokenState == 1) {
      if (c == quote) return kEndQuote;
      token += c;
      return kNotYet;
    }
    if (IsWhite(c)) return kEndSpace;
    if (c == '=') return kEndEquals;
    if (c == '>') return kEndClose;
    token += c;
    return kNotYet;
  }

  void* Container() const { return levels[depth].container; }

  void Node(int type, const std::string& key, size_t size) {
    if (!log) return;
    std::string path;
    for (int i = 1; i <= depth; ++i) {
      if (i > 1) path += '\\';
      path += levels[i].key;
    }
    if (depth > 0) path += '\\';
    path += key;
    xml.LogDebug("Path {} Depth {} Type {} Buf BufSize {} StreamPos {} NodePos {} NodeSize {}", path, depth, type,
                 size, position, nodePosition, size);
  }

  void AddText(std::string_view raw, bool decode) {
    const std::string value = decode ? Decode(raw) : std::string(raw);
    Dictionary_AddString(Container(), "#text", std::string_view(value), nullptr);
    Node(kTypeText, "#text", value.size());
  }

  void AddNull(const std::string& key) {
    Dictionary_AddNull(Container(), key.c_str(), nullptr);
    Node(kTypeAttribute, key, 0);
  }

  void FinishText() {
    if (xml.trimText) {
      const std::string_view trimmed = Trim(text);
      if (!trimmed.empty()) AddText(trimmed, true);
    } else if (!IsBlank(text)) {
      AddText(text, true);
    } else {
      pendingBlank = text;
    }
    text.clear();
  }

  bool Open(const std::string& name, bool declaration) {
    void* item = nullptr;
    void* child = nullptr;
    Dictionary_AddDictionary(Container(), name.c_str(), &child, &item);
    Node(kTypeElement, name, 0);
    if (depth >= kMaxLevels) {
      xml.LogError("Elements nested too deeply (more than {} levels)", kMaxLevels);
      xml.error = kErrorDepth;
      failed = true;
      return false;
    }
    Level& level = levels[++depth];
    level.key = name;
    level.container = child;
    level.item = item;
    level.declaration = declaration;
    return true;
  }

  void Close(std::string_view name) {
    if (depth == 0) return;
    Level& level = levels[depth];
    void* parent = levels[depth - 1].container;
    void* only = nullptr;
    if (Dictionary_ItemGetCount(level.container) == 1 && Dictionary_ItemGetFirst(level.container, &only) &&
        IsTextItem(level.container, only)) {
      const std::string value(ValueOf(level.container, only));
      if (name != level.key) Dictionary_ItemSetKey(parent, level.item, nullptr);
      Dictionary_ItemSetType(parent, level.item, kind::kString);
      Dictionary_ItemSetString(parent, level.item, std::string_view(value));
    }
    --depth;
  }

  void StartComment(State next) {
    state = next;
    text.clear();
    pendingBlank.clear();
    dashes = 0;
    skipSpace = next == kComment;
  }

  void FinishComment() {
    Dictionary_AddString(Container(), "!--", std::string_view(text), nullptr);
    Node(kTypeComment, "!--", text.size());
    text.clear();
  }

  void TagName(char c) {
    const End end = Step(c);
    if (end == kNotYet) {
      if (tokenState == 2 && token == "!--") {
        StartComment(kComment);
      } else if (tokenState == 2 && token == "![CDATA[") {
        StartComment(kCData);
      }
      return;
    }
    std::string name = std::move(token);
    ClearToken();
    const std::string blank = std::move(pendingBlank);
    pendingBlank.clear();
    nodePosition = position;
    if (StartsWith(name, "/")) {
      // White space alone is kept only as the whole content of an element.
      if (!blank.empty() && depth > 0 && Dictionary_ItemGetCount(Container()) == 0) AddText(blank, true);
      Close(std::string_view(name).substr(1));
      state = end == kEndClose ? kContent : kSkipTag;
      return;
    }
    const bool empty = name.size() > 1 && name.back() == '/';
    if (empty) name.pop_back();
    if (name.empty() || name == "/") {
      state = end == kEndClose ? kContent : kSkipTag;
      return;
    }
    declaration = name[0] == '?' || name[0] == '!';
    if (empty) {
      void* child = nullptr;
      Dictionary_AddDictionary(Container(), name.c_str(), &child, nullptr);
      Node(kTypeElement, name, 0);
      state = end == kEndClose ? kContent : kSkipTag;
      return;
    }
    if (!Open(name, declaration)) return;
    state = end == kEndClose ? kContent : kAttributeName;
  }

  void AttributeName(char c) {
    const End end = Step(c);
    if (end == kNotYet) return;
    std::string name = std::move(token);
    // Words of a declaration keep their quotes, so that they are written back
    // as they were.
    if (quoted && declaration) name = std::string(1, quote) + name + quote;
    ClearToken();
    switch (end) {
      case kEndEquals:
        if (!name.empty() || pendingKey.empty()) pendingKey = "-" + name;
        state = kAttributeValue;
        break;
      case kEndClose:
        pendingKey.clear();
        if (declaration) {
          if (!name.empty()) AddNull("-" + name);
          Node(kTypeDeclarationEnd, levels[depth].key, 0);
          Close({});
          declaration = false;
          state = kOutside;
        } else if (name == "/") {
          Close({});
          state = kContent;
        } else {
          if (!name.empty()) AddNull("-" + name);
          state = kContent;
        }
        break;
      default:
        if (name.empty()) break;
        if (declaration) {
          AddNull("-" + name);
          pendingKey.clear();
        } else {
          pendingKey = "-" + name;  // kept only if "=" follows
        }
        break;
    }
  }

  void AttributeValue(char c) {
    const End end = Step(c);
    if (end == kNotYet) return;
    const std::string value = Decode(token);
    ClearToken();
    const std::string key = pendingKey.empty() ? std::string("-") : pendingKey;
    pendingKey.clear();
    Dictionary_AddString(Container(), key.c_str(), std::string_view(value), nullptr);
    Node(kTypeText, key, value.size());
    state = end == kEndClose ? kOutside : kAttributeName;
  }

  void Comment(char c) {
    if (skipSpace) {
      skipSpace = false;
      if (IsWhite(c)) return;
    }
    if (c == '-') {
      ++dashes;
      return;
    }
    if (c == '>' && dashes >= 2) {
      text.append(static_cast<size_t>(dashes - 2), '-');
      dashes = 0;
      FinishComment();
      state = kContent;
      return;
    }
    if (dashes > 0) text.append(static_cast<size_t>(dashes == 1 ? 1 : dashes - 1), '-');
    dashes = 0;
    text += c;
  }

  void CData(char c) {
    if (c == ']') {
      ++dashes;
      return;
    }
    if (c == '>' && dashes >= 2) {
      text.append(static_cast<size_t>(dashes - 2), ']');
      dashes = 0;
      if (!text.empty()) AddText(text, false);
      text.clear();
      state = kContent;
      return;
    }
    text.append(static_cast<size_t>(dashes), ']');
    dashes = 0;
    text += c;
  }

  void Feed(const char* data, size_t size) {
    for (size_t i = 0; i < size && !failed; ++i, ++position) {
      const char c = data[i];
      switch (state) {
        case kOutside:
          if (c == '<') {
            state = kTagName;
            ClearToken();
          }
          break;
        case kTagName: TagName(c); break;
        case kAttributeName: AttributeName(c); break;
        case kAttributeValue: AttributeValue(c); break;
        case kContent:
          if (c == '<') {
            FinishText();
            state = kTagName;
            ClearToken();
          } else {
            text += c;
          }
          break;
        case kComment: Comment(c); break;
        case kCData: CData(c); break;
        case kSkipTag:
          if (c == '>') state = kContent;
          break;
      }
    }
  }

  void Finish() {
    if (failed) return;
    if (state == kContent) {
      FinishText();
    } else if (state == kComment) {
      text.append(static_cast<size_t>(dashes), '-');
      FinishComment();
    }
    pendingBlank.clear();
  }

  XML& xml;
  State state = kOutside;
  int tokenState = 0;
  char quote = 0;
  bool quoted = false;
  std::string token;
  int depth = 0;
  Level levels[kMaxLevels + 1];
  std::string pendingKey;
  std::string text;
  std::string pendingBlank;
  int dashes = 0;
  bool skipSpace = false;
  bool declaration = false;
  bool failed = false;
  bool log = false;
  uint64_t position = 0;
  uint64_t nodePosition = 0;
};

XML::XML(void* target) : Printable("XML"), target(target), scanner_(new Scanner(*this)) {}

XML::~XML() { delete scanner_; }

void XML::Reset() {
  scanner_->Start(target, false);
  error = kErrorUnknown;
  if (target) Dictionary_Reset(target);
}

bool XML::LoadStream(Stream* stream) {
  core::CheckPointer(stream);
  Reset();
  scanner_->Start(target, IsVerbose(9));
  int64_t length = -1;
  if (!Stream_Length(stream, &length)) length = -1;
  if (length == 0 || !target) {
    if (length == 0) {
      error = kErrorZeroLength;
      Stream_SetLastError(stream, kErrorZeroLength);
    }
    return false;
  }
  if (!stream->vptr || !stream->vptr->Read) return false;
  char buffer[kReadChunk];
  int64_t consumed = 0;
  while (!scanner_->failed && (length < 0 || consumed < length)) {
    int32_t got = 0;
    const bool ok = stream->vptr->Read(stream->object, buffer, static_cast<int32_t>(sizeof(buffer)), &got);
    if (got <= 0) break;
    got = std::min<int32_t>(got, static_cast<int32_t>(sizeof(buffer)));
    scanner_->Feed(buffer, static_cast<size_t>(got));
    consumed += got;
    if (!ok) break;
  }
  if (consumed == 0 && !Stream_HasError(stream)) {
    error = kErrorZeroLength;
    Stream_SetLastError(stream, kErrorZeroLength);
    return false;
  }
  scanner_->Finish();
  if (scanner_->failed) {
    Stream_SetLastError(stream, error);
    return false;
  }
  return !Stream_HasError(stream);
}

bool XML::Load(const void* bytes, size_t length) {
  if (length > 0) core::CheckPointer(bytes);
  void* view = StreamView_Create();
  StreamView_SetPointer(view, const_cast<void*>(bytes), length, length);
  const bool ok = LoadStream(StreamView_GetStreamHandle(view));
  StreamView_Delete(&view);
  return ok;
}

bool XML::LoadFile(const char* path) {
  core::CheckPointer(path);
  std::string bytes;
  if (!DocumentFile::ReadAll(path, bytes)) {
    LogError("Unable to open file ({})", path);
    return false;
  }
  return Load(bytes.data(), bytes.size());
}

bool XML::SaveStream(Stream* stream) const {
  core::CheckPointer(stream);
  if (!target) return false;
  Writer writer(stream, compact);
  writer.Container(target, 0, nullptr);
  writer.Flush();
  return writer.Good();
}

int XML::SaveBuffer(char* buffer, int size) const {
  if (size <= 0 || !target) return 0;
  core::CheckPointer(buffer);
  Writer writer(nullptr, compact);
  writer.Container(target, 0, nullptr);
  const size_t n = std::min(writer.Text().size(), static_cast<size_t>(size));
  std::memcpy(buffer, writer.Text().data(), n);
  return static_cast<int>(n);
}

int XML::SaveBufferEstimate() const {
  if (!target) return 0;
  Writer writer(nullptr, compact);
  writer.Container(target, 0, nullptr);
  return static_cast<int>(writer.Text().size());
}

bool XML::SaveFile(const char* path) const {
  core::CheckPointer(path);
  if (!target) return false;
  Writer writer(nullptr, compact);
  writer.Container(target, 0, nullptr);
  const std::string& text = writer.Text();
  DocumentFile file;
  if (!file.Open(path, file_mode::kWrite)) {
    LogError("Unable to open file ({})", path);
    return false;
  }
  // What was there beyond the new text goes.
  bool ok = file.Write(text) && file.Truncate();
  if (!file.Close()) ok = false;
  if (!ok) LogError("Unable to write file ({})", path);
  return ok;
}

const char* XML::TranslateError(int code) {
  switch (code) {
    case kErrorZeroLength: return "ZeroLength";
    case kErrorDepth: return "Depth";
    default: return "Unknown";
  }
}

bool XML::EnsureRoot(void* document, const char* version, const char* encoding, void** item) {
  core::CheckPointer(document);
  void* found = nullptr;
  if (!Dictionary_ItemFindByKey(document, "?xml", nullptr, &found)) {
    Dictionary_Insert(document, nullptr, "?xml", &found);
    Dictionary_ItemSetType(document, found, kind::kDictionary);
  } else if (Dictionary_ItemGetType(document, found) != kind::kDictionary) {
    Dictionary_ItemSetType(document, found, kind::kDictionary);
  }
  if (item) *item = found;
  void* declaration = nullptr;
  Dictionary_ItemGetDictionaryHandle(document, found, &declaration);
  while (Dictionary_RemoveByKey(declaration, "-?")) {
  }
  if (version)
    Dictionary_SetStringByKey(declaration, "-version", version);
  else
    Dictionary_RemoveByKey(declaration, "-version");
  if (encoding)
    Dictionary_SetStringByKey(declaration, "-encoding", encoding);
  else
    Dictionary_RemoveByKey(declaration, "-encoding");
  Dictionary_AddNull(declaration, "-?", nullptr);
  return true;
}

bool XML::EnsureDocType(void* document, const char* a, const char* b, const char* c, const char* d, void** item) {
  core::CheckPointer(document);
  core::CheckPointer(a);
  core::CheckPointer(b);
  core::CheckPointer(c);
  core::CheckPointer(d);
  void* found = nullptr;
  if (!Dictionary_ItemFindByKey(document, "!DOCTYPE", nullptr, &found)) {
    void* root = nullptr;
    Dictionary_ItemFindByKey(document, "?xml", nullptr, &root);
    Dictionary_Insert(document, root, "!DOCTYPE", &found);
  }
  Dictionary_ItemSetType(document, found, kind::kNull);  // empties it
  Dictionary_ItemSetType(document, found, kind::kDictionary);
  if (item) *item = found;
  void* declaration = nullptr;
  Dictionary_ItemGetDictionaryHandle(document, found, &declaration);
  for (const char* word : {a, b, c, d}) Dictionary_AddNull(declaration, (std::string("-") + word).c_str(), nullptr);
  return true;
}

bool XML::EnsureElement(void* container, const char* name, void** item, void** dictionary) {
  core::CheckPointer(container);
  core::CheckPointer(name);
  return Dictionary_EnsureDictionary(container, name, item, dictionary);
}

bool XML::EnsureAttribute(void* element, const char* name, const char* value) {
  core::CheckPointer(element);
  core::CheckPointer(name);
  core::CheckPointer(value);
  return Dictionary_SetStringByKey(element, (std::string("-") + name).c_str(), value);
}

}  // namespace core
