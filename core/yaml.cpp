#include "core/yaml.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include "core/bufferedstream.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/documentfile.h"
#include "core/file.h"
#include "core/nullstream.h"
#include "core/streamview.h"
#include "core/strw.h"
#include "core/str.h"

namespace core {

namespace {

namespace kind = dictionary_kind;

constexpr int32_t kChunk = 4096;
// Re-reads of one character; more means a state rule loops.
constexpr int kMaxRereads = 16;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsBreak(char c) { return c == '\n' || c == '\r'; }
bool IsSpace(char c) { return IsBlank(c) || IsBreak(c); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view TrimRight(std::string_view text) {
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

void TrimRight(std::string& text, size_t keep) {
  while (text.size() > keep && IsBlank(text.back())) text.pop_back();
}

bool EqualsNoCase(std::string_view a, std::string_view b) { return core::StringCaseEqualTo()(a, b); }

// Decimal digits with at most one point, or (not in flow collections) 0x and
// hex digits; flow collections take no "+" sign. Exponents make no number:
// 1e3 is a String.
bool IsNumber(std::string_view t, bool flow) {
  size_t i = 0;
  if (i < t.size() && (t[i] == '-' || (!flow && t[i] == '+'))) ++i;
  if (!flow && t.size() - i > 2 && t[i] == '0' && t[i + 1] == 'x') {
    for (size_t k = i + 2; k < t.size(); ++k)
      if (!IsHex(t[k])) return false;
    return true;
  }
  size_t digits = 0;
  bool point = false;
  for (; i < t.size(); ++i) {
    if (IsDigit(t[i])) {
      ++digits;
    } else if (t[i] == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  return digits > 0;
}

// Numbers as other YAML readers see them: decimals with an exponent too.
bool LooksNumeric(std::string_view t) {
  if (IsNumber(t, false)) return true;
  const size_t e = t.find_first_of("eE");
  if (e == std::string_view::npos || e == 0 || !IsNumber(t.substr(0, e), false)) return false;
  std::string_view exponent = t.substr(e + 1);
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) exponent.remove_prefix(1);
  if (exponent.empty()) return false;
  for (const char c : exponent)
    if (!IsDigit(c)) return false;
  return t.substr(0, e).find('x') == std::string_view::npos;
}

void AppendUtf8(std::string& out, uint32_t code) {
  char bytes[8];
  size_t written = 0;
  if (CharUtf64_CopyToUtf8(code, bytes, sizeof(bytes), &written)) out.append(bytes, written);
}

// Items below a container, stopping once more than limit were counted.
size_t CountItems(void* container, size_t limit) {
  size_t count = 0;
  void* item = nullptr;
  Dictionary_ItemGetFirst(container, &item);
  while (item && count <= limit) {
    ++count;
    void* child = nullptr;
    if (Dictionary_ItemGetDictionaryHandle(container, item, &child) && child)
      count += CountItems(child, limit - count);
    void* next = nullptr;
    Dictionary_ItemGetNext(container, item, &next);
    item = next;
  }
  return count;
}

}  // namespace

YAML::YAML(void* dictionary) : Printable("YAML"), target_(dictionary) {}

YAML::~YAML() = default;

// ===========================================================================
// Reader

void YAML::Reset() {
  status_ = 0;
  offset_ = 0;
  line_ = column_ = 1;
  levels_.clear();
  levels_.push_back(Level{});
  levels_.back().container = target_;
  awaiting_ = 1;  // the document itself waits for its top value
  flow_depth_ = 0;
  state_ = Type::kLineStart;
  sub_state_ = 0;
  value_.clear();
  key_.clear();
  name_.clear();
  key_indent_ = 0;
  key_quote_ = 0;
  key_closed_ = colon_ = after_dash_ = false;
  dash_indent_ = 0;
  dash_first_column_ = false;
  scalar_pending_ = pending_quoted_ = flow_value_done_ = folding_ = quote_seen_ = closed_flow_ = false;
  kept_ = 0;
  escape_ = hex_need_ = hex_have_ = 0;
  started_ = content_ = done_ = at_end_ = false;
  alias_items_ = 0;
  anchors_.clear();
  verbose_ = IsVerbose(9);
  if (target_) Dictionary_Reset(target_);
}

void YAML::Fail(int status) {
  if (!status_) status_ = status;
  done_ = true;
}

void YAML::FailSyntax(char c) {
  LogError("Unknown field type [{} @ {}:{}]", c, line_, column_);
  Fail(kStatusSyntax);
}

bool YAML::Awaiting(size_t level) const { return (awaiting_ >> level) & 1u; }

void YAML::SetAwaiting(size_t level, bool on) {
  if (on)
    awaiting_ |= uint64_t{1} << level;
  else
    awaiting_ &= ~(uint64_t{1} << level);
}

// Whether the innermost collection can take a value now.
bool YAML::TakesValue() {
  const Level& top = levels_.back();
  if (top.type == Type::kFlowSequence) return !flow_value_done_;
  if (top.type == Type::kFlowMap) return !flow_value_done_;
  return Awaiting(levels_.size() - 1);
}

void* YAML::RaiseItem(int itemKind, std::string_view text) {
  const size_t index = levels_.size() - 1;
  Level& level = levels_[index];
  void* parent = level.container;
  void* item = nullptr;
  if (parent) {
    const bool named = level.type == Type::kMapKey || level.type == Type::kFlowMap;
    if (named && level.key.find('\0') != std::string::npos) {
      Dictionary_Add(parent, nullptr, &item);
      Dictionary_ItemSetKeyLength(parent, item, level.key.data(), static_cast<int>(level.key.size()));
    } else {
      Dictionary_Add(parent, named ? level.key.c_str() : nullptr, &item);
    }
    Dictionary_ItemSetType(parent, item, itemKind);
    if (itemKind == kind::kBoolean)
      Dictionary_ItemSetBoolean(parent, item, !text.empty() && (text[0] == 't' || text[0] == 'T'));
    else if (itemKind != kind::kNull && !text.empty())
      Dictionary_ItemSetBuffer(parent, item, text);
  }
  if (!level.anchor.empty()) {
    anchors_[level.anchor] = Anchor{parent, item};
    level.anchor.clear();
  }
  SetAwaiting(index, false);
  if (verbose_) {
    std::string path;
    for (size_t i = 1; i < levels_.size(); ++i) {
      if (i > 1) path += '\\';
      path += levels_[i].key;
    }
    LogDebug("path {} type {} buffer {} buffer_size {} stream_position {}", path, itemKind, text, text.size(),
             offset_);
  }
  return item;
}

int YAML::PlainKind(std::string_view text) const {
  const bool flow = flow_depth_ > 0;
  auto is = [&](std::string_view word) { return flow ? text == word : EqualsNoCase(text, word); };
  if (text.empty() || is("null")) return kind::kNull;
  if (is("true") || is("false")) return kind::kBoolean;
  if (IsNumber(text, flow)) return kind::kFloat64;
  return kind::kString;
}

void YAML::RaiseScalar(std::string_view text, int itemKind) { RaiseItem(itemKind, text); }

void YAML::RaisePending() {
  if (!scalar_pending_) return;
  scalar_pending_ = false;
  flow_value_done_ = false;
  if (pending_quoted_) {
    RaiseScalar(value_, kind::kString);
  } else {
    const std::string_view text = TrimRight(value_);
    RaiseScalar(text, PlainKind(text));
  }
  value_.clear();
}

bool YAML::Push(Type type, int indent, int itemKind) {
  if (levels_.size() > static_cast<size_t>(kMaxLevels)) {
    LogError("Unknown field type [{} @ {}:{}]", current_, line_, column_);
    Fail(kStatusSyntax);
    return false;
  }
  void* parent = levels_.back().container;
  void* item = RaiseItem(itemKind, {});
  void* child = nullptr;
  if (item) Dictionary_ItemGetDictionaryHandle(parent, item, &child);
  Level level;
  level.type = type;
  level.indent = indent;
  level.container = child;
  levels_.push_back(std::move(level));
  SetAwaiting(levels_.size() - 1, false);
  return true;
}

void YAML::Pop() {
  const size_t index = levels_.size() - 1;
  const Type type = levels_[index].type;
  if (Awaiting(index) && (type == Type::kMapKey || type == Type::kSequence || type == Type::kFlowMap))
    RaiseScalar({}, kind::kNull);
  SetAwaiting(index, false);
  levels_.pop_back();
}

void YAML::LineBreak() {
  state_ = Type::kLineStart;
  after_dash_ = false;
}

void YAML::BeginKey(int indent) {
  state_ = Type::kMapKey;
  key_.clear();
  key_indent_ = indent;
  key_quote_ = 0;
  key_closed_ = colon_ = false;
  sub_state_ = 0;
  content_ = true;
}

// Closes the block collections that a key or dash at this indentation ends.
void YAML::CompleteKey() {
  std::string key = key_quote_ ? key_ : std::string(TrimRight(key_));
  RaisePending();
  if (done_) return;
  const int indent = key_indent_;
  while (levels_.size() > 1) {
    const Level& top = levels_.back();
    if (top.type != Type::kMapKey && top.type != Type::kSequence) break;
    if (top.indent > indent) {
      Pop();
      continue;
    }
    // A sequence at its key's indentation ends at the next key.
    const Level& below = levels_[levels_.size() - 2];
    if (top.type == Type::kSequence && top.indent == indent && below.type == Type::kMapKey &&
        below.indent == indent) {
      Pop();
      continue;
    }
    break;
  }
  if (levels_.back().type == Type::kMapKey && levels_.back().indent == indent) {
    if (Awaiting(levels_.size() - 1)) RaiseScalar({}, kind::kNull);
  } else {
    if (!TakesValue()) {
      FailSyntax(':');
      return;
    }
    if (!Push(Type::kMapKey, indent, kind::kDictionary)) return;
  }
  levels_.back().key = std::move(key);
  SetAwaiting(levels_.size() - 1, true);
  state_ = Type::kUndecided;
  after_dash_ = false;
}

// A block line that holds no key: plain text continues the pending scalar.
void YAML::NotAKey() {
  const std::string_view text = TrimRight(key_);
  if (scalar_pending_) {
    if (pending_quoted_) {
      FailSyntax(text.empty() ? ' ' : text.front());
      return;
    }
    TrimRight(value_, 0);
    if (!text.empty()) {
      if (!value_.empty()) value_ += ' ';
      value_ += text;
    }
    return;
  }
  if (!TakesValue()) {
    FailSyntax(text.empty() ? ' ' : text.front());
    return;
  }
  value_.assign(text);
  scalar_pending_ = true;
  pending_quoted_ = false;
}

void YAML::Dash(int indent) {
  RaisePending();
  if (done_) return;
  content_ = true;
  while (levels_.size() > 1) {
    const Level& top = levels_.back();
    if (top.type != Type::kMapKey && top.type != Type::kSequence) break;
    if (top.indent > indent || (top.type == Type::kMapKey && top.indent == indent && !Awaiting(levels_.size() - 1))) {
      Pop();
      continue;
    }
    break;
  }
  if (levels_.back().type == Type::kSequence && levels_.back().indent == indent) {
    if (Awaiting(levels_.size() - 1)) RaiseScalar({}, kind::kNull);
  } else {
    if (!TakesValue()) {
      FailSyntax('-');
      return;
    }
    if (!Push(Type::kSequence, indent, kind::kList)) return;
  }
  SetAwaiting(levels_.size() - 1, true);
  state_ = Type::kUndecided;
  after_dash_ = true;
}

void YAML::OpenFlow(char c) {
  if (InFlow()) {
    if (levels_.back().type == Type::kFlowMap && !Awaiting(levels_.size() - 1) && !flow_value_done_) {
      LogError("Unsupported complex key [{} @ {}:{}]", c, line_, column_);
      Fail(kStatusComplexKey);
      return;
    }
  }
  if (!TakesValue() || scalar_pending_) {
    FailSyntax(c);
    return;
  }
  content_ = true;
  const bool list = c == '[';
  if (!Push(list ? Type::kFlowSequence : Type::kFlowMap, 0, list ? kind::kList : kind::kDictionary)) return;
  ++flow_depth_;
  state_ = Type::kUndecided;
}

// Completes the entry of the innermost flow collection.
void YAML::FlowComma() {
  const size_t index = levels_.size() - 1;
  Level& top = levels_[index];
  if (scalar_pending_) {
    if (top.type == Type::kFlowMap && !Awaiting(index)) {
      // A key without a value.
      top.key = pending_quoted_ ? value_ : std::string(TrimRight(value_));
      scalar_pending_ = false;
      value_.clear();
      RaiseScalar({}, kind::kNull);
    } else {
      RaisePending();
    }
  } else if (top.type == Type::kFlowMap && Awaiting(index)) {
    RaiseScalar({}, kind::kNull);
  }
  scalar_pending_ = false;
  flow_value_done_ = false;
  state_ = Type::kUndecided;
}

void YAML::FlowKey() {
  Level& top = levels_.back();
  top.key = pending_quoted_ ? value_ : std::string(TrimRight(value_));
  value_.clear();
  scalar_pending_ = false;
  flow_value_done_ = false;
  SetAwaiting(levels_.size() - 1, true);
}

void YAML::CloseFlow(char c) {
  const Type want = c == ']' ? Type::kFlowSequence : Type::kFlowMap;
  bool found = false;
  for (size_t i = levels_.size() - 1; i > 0; --i) {
    const Type t = levels_[i].type;
    if (t != Type::kFlowSequence && t != Type::kFlowMap) break;
    if (t == want) {
      found = true;
      break;
    }
  }
  if (!found) {
    FailSyntax(c);
    return;
  }
  FlowComma();
  for (;;) {
    const Type t = levels_.back().type;
    Pop();
    --flow_depth_;
    if (t == want) break;
  }
  flow_value_done_ = InFlow();
  state_ = Type::kUndecided;
  if (!InFlow()) {
    closed_flow_ = true;
    after_dash_ = false;
  }
}

void YAML::InsertAlias(const std::string& name) {
  if (!TakesValue() || scalar_pending_ ||
      (levels_.back().type == Type::kFlowMap && !Awaiting(levels_.size() - 1))) {
    FailSyntax('*');
    return;
  }
  const auto found = anchors_.find(name);
  if (found == anchors_.end()) {
    LogError("Unknown alias [{} @ {}:{}]", name, line_, column_);
    Fail(kStatusAlias);
    return;
  }
  const Anchor anchor = found->second;
  if (InFlow()) flow_value_done_ = true;
  if (!anchor.item || !levels_.back().container) {
    SetAwaiting(levels_.size() - 1, false);
    return;
  }
  const int itemKind = Dictionary_ItemGetType(anchor.container, anchor.item);
  void* source = nullptr;
  if (itemKind == kind::kList || itemKind == kind::kDictionary) {
    Dictionary_ItemGetDictionaryHandle(anchor.container, anchor.item, &source);
    // An alias inside the collection it names would copy itself forever.
    for (void* c = levels_.back().container; c;) {
      if (c == source) {
        LogError("Alias inside its own anchor [{} @ {}:{}]", name, line_, column_);
        Fail(kStatusAlias);
        return;
      }
      void* parent = nullptr;
      Dictionary_GetParent(c, &parent, nullptr);
      c = parent;
    }
  }
  const size_t room = kMaxAliasItems - alias_items_;
  const size_t count = 1 + (source ? CountItems(source, room) : 0);
  if (count > room) {
    LogError("Alias expansion too large [{} @ {}:{}]", name, line_, column_);
    Fail(kStatusAlias);
    return;
  }
  alias_items_ += count;
  if (source) {
    void* parent = levels_.back().container;
    void* item = RaiseItem(itemKind, {});
    void* child = nullptr;
    Dictionary_ItemGetDictionaryHandle(parent, item, &child);
    Dictionary_Merge(child, source, merge_flags::kAppendLists);
    return;
  }
  const char* text = nullptr;
  int length = 0;
  Dictionary_ItemGetBufferPtr(anchor.container, anchor.item, &text, &length);
  RaiseItem(itemKind, std::string_view(text ? text : "", static_cast<size_t>(length)));
}

// ---------------------------------------------------------------------------
// State rules; each answers true when the character must be read again.

bool YAML::StepLineStart(char c) {
  if (IsSpace(c)) return false;
  const int indent = static_cast<int>(column_) - 1;
  if (c == '#') {
    state_ = Type::kComment;
    return false;
  }
  if (c == '.' && column_ == 1) {
    state_ = Type::kDocumentEnd;
    sub_state_ = 1;
    key_ = ".";
    return false;
  }
  if (c == '-') {
    state_ = Type::kSequence;
    dash_indent_ = indent;
    dash_first_column_ = column_ == 1;
    return false;
  }
  if (c == '[' || c == '{') {
    // A flow collection on a line of its own is a value.
    state_ = Type::kUndecided;
    after_dash_ = false;
    return true;
  }
  BeginKey(indent);
  return true;
}

bool YAML::StepDash(char c) {
  if (IsSpace(c)) {
    Dash(dash_indent_);
    return IsBreak(c);
  }
  if (c == '-' && dash_first_column_) {
    state_ = Type::kDocumentStart;
    sub_state_ = 2;
    return false;
  }
  // Text that begins with a dash, such as -5.
  BeginKey(dash_indent_);
  key_ = "-";
  sub_state_ = 1;
  return true;
}

bool YAML::StepDocumentStart(char c) {
  if (sub_state_ == 2) {
    if (c == '-') {
      sub_state_ = 3;
      return false;
    }
    LogError("Unexpected ch in document directive [{:?} @ {}:{}]", c, line_, column_);
    Fail(kStatusSyntax);
    return false;
  }
  if (!IsSpace(c)) {
    LogError("Unexpected ch in document directive [{:?} @ {}:{}]", c, line_, column_);
    Fail(kStatusSyntax);
    return false;
  }
  if (content_) {
    RaisePending();
    LogError("Unexpected second document [{}:{}]", line_, column_);
    Fail(kStatusMarker);
    return false;
  }
  started_ = true;
  state_ = Type::kUndecided;
  after_dash_ = false;
  return IsBreak(c);
}

bool YAML::StepDocumentEnd(char c) {
  if (c == '.' && sub_state_ < 3) {
    ++sub_state_;
    key_ += '.';
    return false;
  }
  if (sub_state_ == 3 && IsSpace(c)) {
    // The end of the document: what follows is not read.
    RaisePending();
    done_ = true;
    return false;
  }
  // Not a marker: the dots begin a key such as a private ".name".
  const std::string dots = key_;
  BeginKey(0);
  key_ = dots;
  sub_state_ = 1;
  return true;
}

bool YAML::StepUndecided(char c) {
  if (closed_flow_ && !IsBlank(c)) {
    closed_flow_ = false;
    if (c == ':') {
      LogError("Unsupported complex key [{} @ {}:{}]", c, line_, column_);
      Fail(kStatusComplexKey);
      return false;
    }
  }
  if (IsBlank(c)) return false;
  if (IsBreak(c)) {
    if (!InFlow()) LineBreak();
    return false;
  }
  if (c == '#') {
    state_ = Type::kComment;
    return false;
  }
  if (InFlow() && flow_value_done_) {
    if (c == ',') {
      FlowComma();
    } else if (c == ']' || c == '}') {
      CloseFlow(c);
    } else if (c == ':' && levels_.back().type == Type::kFlowMap && !Awaiting(levels_.size() - 1) &&
               scalar_pending_) {
      FlowKey();
    } else {
      FailSyntax(c);
    }
    return false;
  }
  if (!InFlow() && scalar_pending_) {
    // Text after a quoted value.
    FailSyntax(c);
    return false;
  }
  switch (c) {
    case '"':
    case '\'':
      if (!InFlow() && (after_dash_ || levels_.back().type != Type::kMapKey)) {
        BeginKey(static_cast<int>(column_) - 1);
        return true;
      }
      if (!TakesValue()) {
        FailSyntax(c);
        return false;
      }
      state_ = c == '"' ? Type::kDoubleQuoted : Type::kSingleQuoted;
      value_.clear();
      kept_ = 0;
      folding_ = quote_seen_ = false;
      escape_ = hex_need_ = 0;
      content_ = true;
      return false;
    case '&':
    case '*':
      state_ = c == '&' ? Type::kAnchor : Type::kAlias;
      name_.clear();
      content_ = true;
      return false;
    case '[':
    case '{':
      OpenFlow(c);
      return false;
    case ']':
    case '}':
      if (InFlow())
        CloseFlow(c);
      else
        FailSyntax(c);
      return false;
    case ',':
      if (InFlow())
        FlowComma();
      else
        FailSyntax(c);
      return false;
    case '@':
    case '`':
      LogError("Invalid use of Reserved Indicator [{} @ {}:{}]", c, line_, column_);
      return false;
    case '-':
      if (!InFlow() && after_dash_) {
        state_ = Type::kSequence;
        dash_indent_ = static_cast<int>(column_) - 1;
        dash_first_column_ = false;
        return false;
      }
      break;
    default:
      break;
  }
  if (InFlow() || (levels_.back().type == Type::kMapKey && !after_dash_)) {
    if (!TakesValue()) {
      FailSyntax(c);
      return false;
    }
    state_ = Type::kPlain;
    value_.clear();
    scalar_pending_ = true;
    pending_quoted_ = false;
    folding_ = false;
    content_ = true;
    return true;
  }
  BeginKey(static_cast<int>(column_) - 1);
  return true;
}

bool YAML::StepKey(char c) {
  if (key_quote_) {
    if (!key_closed_) {
      const int closed = StepQuoted(c, key_, key_quote_);
      if (closed) key_closed_ = true;
      return closed == 2;
    }
    if (colon_) {
      colon_ = false;
      if (IsSpace(c)) {
        CompleteKey();
        return true;
      }
      FailSyntax(c);
      return false;
    }
    if (IsBlank(c)) return false;
    if (c == ':') {
      colon_ = true;
      return false;
    }
    if (IsBreak(c) || c == '#') {
      // A quoted scalar on a line of its own.
      if (scalar_pending_ || !TakesValue()) {
        FailSyntax(key_quote_);
        return false;
      }
      value_ = key_;
      scalar_pending_ = pending_quoted_ = true;
      state_ = IsBreak(c) ? Type::kLineStart : Type::kComment;
      after_dash_ = false;
      return false;
    }
    FailSyntax(c);
    return false;
  }
  if (sub_state_ == 0) {
    sub_state_ = 1;
    if (c == '"' || c == '\'') {
      key_quote_ = c;
      kept_ = 0;
      folding_ = quote_seen_ = false;
      escape_ = hex_need_ = 0;
      return false;
    }
    if (c == '[' || c == '{') {
      LogError("Unsupported complex key [{} @ {}:{}]", c, line_, column_);
      Fail(kStatusComplexKey);
      return false;
    }
  }
  if (colon_) {
    colon_ = false;
    if (IsSpace(c)) {
      CompleteKey();
      return true;
    }
    key_ += ':';
  }
  if (c == ':') {
    colon_ = true;
    return false;
  }
  if (IsBreak(c)) {
    NotAKey();
    if (!done_) LineBreak();
    return false;
  }
  if (c == '#' && !key_.empty() && IsBlank(key_.back())) {
    NotAKey();
    state_ = Type::kComment;
    return false;
  }
  key_ += c;
  return false;
}

bool YAML::StepPlain(char c) {
  if (InFlow()) {
    const bool mapKey = levels_.back().type == Type::kFlowMap && !Awaiting(levels_.size() - 1);
    if (c == ',' || c == ']' || c == '}' || (c == ':' && mapKey)) {
      TrimRight(value_, 0);
      flow_value_done_ = true;
      state_ = Type::kUndecided;
      return true;
    }
    if (IsBreak(c)) {
      TrimRight(value_, 0);
      folding_ = true;
      return false;
    }
    if (IsBlank(c)) {
      if (!folding_) value_ += c;
      return false;
    }
    if (c == '#' && (folding_ || value_.empty() || IsBlank(value_.back()))) {
      TrimRight(value_, 0);
      folding_ = false;
      flow_value_done_ = true;
      state_ = Type::kComment;
      return false;
    }
    if (folding_) {
      if (!value_.empty()) value_ += ' ';
      folding_ = false;
    }
    value_ += c;
    return false;
  }
  if (IsBreak(c)) {
    TrimRight(value_, 0);
    LineBreak();
    return false;
  }
  if (c == '#' && !value_.empty() && IsBlank(value_.back())) {
    TrimRight(value_, 0);
    state_ = Type::kComment;
    return false;
  }
  value_ += c;
  return false;
}

// One character of quoted text: 0 taken, 1 closed, 2 closed and the
// character must be read again (after a single quote that is not doubled).
int YAML::StepQuoted(char c, std::string& out, char quote) {
  if (hex_need_) {
    if (!IsHex(c)) {
      std::string shown(hex_, static_cast<size_t>(hex_have_));
      shown += c;
      LogError("Unexpected Unicode hex characters [{:.4s} @ {}:{}]", shown, line_, column_);
      Fail(kStatusEscape);
      return 0;
    }
    hex_[hex_have_++] = c;
    if (hex_have_ == hex_need_) {
      hex_[hex_have_] = 0;
      const unsigned long code = std::strtoul(hex_, nullptr, 16);
      if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        LogError("Unexpected Unicode ch value [\\u{:x} @ {}:{}]", code, line_, column_);
        Fail(kStatusEscape);
        return 0;
      }
      AppendUtf8(out, static_cast<uint32_t>(code));
      hex_need_ = 0;
      kept_ = out.size();
    }
    return 0;
  }
  if (escape_) {
    escape_ = 0;
    switch (c) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 't':
      case '\t': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'v': out += '\v'; break;
      case 'f': out += '\f'; break;
      case 'r': out += '\r'; break;
      case 'e': out += '\x1b'; break;
      case '0': out += '\0'; break;
      case '"':
      case '\\':
      case '/':
      case ' ': out += c; break;
      case 'N': out += "\xC2\x85"; break;
      case '_': out += "\xC2\xA0"; break;
      case 'L': out += "\xE2\x80\xA8"; break;
      case 'P': out += "\xE2\x80\xA9"; break;
      case 'x': hex_need_ = 2; hex_have_ = 0; break;
      case 'u': hex_need_ = 4; hex_have_ = 0; break;
      case 'U': hex_need_ = 8; hex_have_ = 0; break;
      default:
        LogError("Unexpected escape ch in string [{} @ {}:{}]", c, line_, column_);
        Fail(kStatusEscape);
        return 0;
    }
    kept_ = out.size();
    return 0;
  }
  if (quote_seen_) {
    // After a single quote: a second one stands for itself.
    quote_seen_ = false;
    if (c == '\'') {
      out += '\'';
      kept_ = out.size();
      return 0;
    }
    return 2;
  }
  if (IsBreak(c)) {
    if (!folding_) TrimRight(out, kept_);
    folding_ = true;
    return 0;
  }
  if (folding_) {
    if (IsBlank(c)) return 0;
    out += ' ';
    folding_ = false;
  }
  if (quote == '"') {
    if (c == '\\') {
      escape_ = 1;
      return 0;
    }
    if (c == '"') return 1;
  } else if (c == '\'') {
    quote_seen_ = true;
    return 0;
  }
  out += c;
  return 0;
}

bool YAML::StepName(char c) {
  const bool anchor = state_ == Type::kAnchor;
  if (!IsSpace(c) && !(InFlow() && (c == ',' || c == ']' || c == '}'))) {
    if (c == '[' || c == ']' || c == '{' || c == '}' || c == ',') {
      name_ += c;
      if (anchor)
        LogError("Unexpected char in anchor [{}]", name_);
      else
        LogError("Unexpected char in alias [{}]", name_);
      Fail(kStatusSyntax);
      return false;
    }
    name_ += c;
    return false;
  }
  state_ = Type::kUndecided;
  if (anchor)
    levels_.back().anchor = name_;
  else
    InsertAlias(name_);
  return true;
}

bool YAML::Step(char c) {
  current_ = c;
  switch (state_) {
    case Type::kLineStart: return StepLineStart(c);
    case Type::kSequence: return StepDash(c);
    case Type::kDocumentStart: return StepDocumentStart(c);
    case Type::kDocumentEnd: return StepDocumentEnd(c);
    case Type::kUndecided: return StepUndecided(c);
    case Type::kMapKey: return StepKey(c);
    case Type::kPlain: return StepPlain(c);
    case Type::kDoubleQuoted:
    case Type::kSingleQuoted: {
      const int closed = StepQuoted(c, value_, state_ == Type::kDoubleQuoted ? '"' : '\'');
      if (!closed) return false;
      scalar_pending_ = pending_quoted_ = true;
      if (InFlow()) flow_value_done_ = true;
      state_ = Type::kUndecided;
      return closed == 2;
    }
    case Type::kAnchor:
    case Type::kAlias: return StepName(c);
    case Type::kComment:
      if (IsBreak(c)) {
        if (InFlow())
          state_ = Type::kUndecided;
        else
          LineBreak();
      }
      return false;
    default:
      LogError("Unknown type [{}]", static_cast<int>(state_));
      Fail(kStatusType);
      return false;
  }
}

void YAML::Feed(const uint8_t* data, size_t size) {
  for (size_t i = 0; i < size && !done_; ++i) {
    const char c = static_cast<char>(data[i]);
    int rereads = 0;
    while (Step(c) && !done_) {
      if (++rereads > kMaxRereads) {
        LogError("Unknown type [{}]", static_cast<int>(state_));
        Fail(kStatusType);
        break;
      }
    }
    ++offset_;
    if (c == '\n') {
      ++line_;
      column_ = 1;
    } else if (c != '\r') {
      ++column_;
    }
  }
}

void YAML::Finish() {
  if (!done_) {
    at_end_ = true;
    const bool quoted = state_ == Type::kDoubleQuoted || state_ == Type::kSingleQuoted ||
                        (state_ == Type::kMapKey && key_quote_ && !key_closed_);
    if ((quoted && !quote_seen_) || InFlow() || escape_ || hex_need_) {
      LogError("Unexpected end of stream [{}:{}]", line_, column_);
      Fail(kStatusEndOfStream);
    } else {
      // The end of the input ends the last line.
      const uint8_t lineBreak = '\n';
      Feed(&lineBreak, 1);
      if (InFlow() && !status_) {
        LogError("Unexpected end of stream [{}:{}]", line_, column_);
        Fail(kStatusEndOfStream);
      }
    }
  }
  if (status_) return;
  RaisePending();
  while (levels_.size() > 1) Pop();
  if (InFlow()) flow_depth_ = 0;
}

bool YAML::LoadStream(Stream* stream) {
  CheckPointer(stream);
  Reset();
  const uint32_t bom = Stream_ReadBOM(stream);
  if (bom != bom::kUtf8) {
    LogError("Unsupported text encoding [0x{:x}]", bom);
    Fail(kStatusSyntax);
  } else if (!stream->vptr->Read) {
    Fail(kStatusEmpty);
  } else {
    uint8_t buffer[kChunk];
    uint64_t total = 0;
    while (!done_) {
      int32_t count = 0;
      stream->vptr->Read(stream->object, buffer, kChunk, &count);
      if (count <= 0) break;
      total += static_cast<uint64_t>(count);
      Feed(buffer, static_cast<size_t>(count));
    }
    if (total == 0) {
      LogError("Empty document");
      Fail(kStatusEmpty);
    } else {
      Finish();
    }
  }
  if (status_) {
    if (!Stream_HasError(stream)) Stream_SetLastError(stream, status_);
    return false;
  }
  return !Stream_HasError(stream);
}

bool YAML::LoadStreamBuffered(Stream* stream) {
  CheckPointer(stream);
  void* buffered = BufferedStream_Create();
  BufferedStream_SetBaseStreamHandle(buffered, stream);
  BufferedStream_SetReadBufferSize(buffered, kChunk);
  Stream* handle = BufferedStream_GetStreamHandle(buffered);
  const bool ok = LoadStream(handle);
  const int32_t error = Stream_GetLastError(handle);
  BufferedStream_Delete(&buffered);
  if (error && !Stream_HasError(stream)) Stream_SetLastError(stream, error);
  return ok;
}

bool YAML::Load(const uint8_t* data, size_t size) {
  if (size) CheckPointer(data);
  void* view = StreamView_Create();
  StreamView_SetPointer(view, const_cast<uint8_t*>(data), size, size);
  const bool ok = LoadStream(StreamView_GetStreamHandle(view));
  StreamView_Delete(&view);
  return ok;
}

bool YAML::LoadFile(const char* path) {
  CheckPointer(path);
  DocumentFile file;
  if (!file.Open(path, file_mode::kRead)) {
    LogError("Unable to open file ({})", path);
    return false;
  }
  return LoadStreamBuffered(file.GetStream());
}

// ===========================================================================
// Writer

namespace {

// Text the reader would take as something other than this same String.
bool NeedsQuotes(std::string_view text) {
  static constexpr std::string_view kIndicators = "-?:,]}&*!|>'\"%@`";
  if (kIndicators.find(text.front()) != std::string_view::npos) return true;
  if (text.back() == ':') return true;
  if (text.substr(0, 3) == "...") return true;
  // Words that read as Null or Boolean here, or in YAML 1.1 readers.
  for (const std::string_view word : {"null", "true", "false", "~", "yes", "no", "on", "off", "y", "n"})
    if (EqualsNoCase(text, word)) return true;
  return LooksNumeric(text);
}

void WriteIndent(std::ostream& out, int depth) {
  for (int i = 0; i < depth; ++i) out << "  ";
}

// JSON escaping, except that characters beyond U+FFFF which it would write as
// \uFFFD keep their value as \U escapes.
void EscapeText(std::string& escaped, std::string_view text) {
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    if ((static_cast<unsigned char>(text[i]) & 0xF8) != 0xF0) {
      ++i;
      continue;
    }
    size_t used = 0;
    const char32_t c = CharUtf8_Decode(text.substr(i), &used);
    if (c < 0x10000 || c > 0x10FFFF || used != 4) {
      i += used ? used : 1;
      continue;
    }
    JsonEscapeAppend(escaped, text.substr(start, i - start));
    const size_t before = escaped.size();
    JsonEscapeAppend(escaped, text.substr(i, used));
    if (escaped.compare(before, 2, "\\u") == 0) {
      escaped.resize(before);
      escaped += fmt::format("\\U{:08X}", static_cast<uint32_t>(c));
    }
    i += used;
    start = i;
  }
  JsonEscapeAppend(escaped, text.substr(start));
}

void WriteText(std::ostream& out, std::string_view text) {
  std::string escaped;
  EscapeText(escaped, text);
  if (escaped.empty())
    out << "\"\"";
  else
    YAML::Save(out, escaped);
}

// A number whose text the reader would not take for one (an exponent, as in
// 1e-05) is written in positional form, so that it reads back as a number of
// the same value.
void WriteNumber(std::ostream& out, std::string_view text) {
  const std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  if (end == copy.c_str() || *end || !std::isfinite(value)) {
    out << text;
    return;
  }
  char buffer[400];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed);
  if (result.ec != std::errc()) {
    out << text;
    return;
  }
  out.write(buffer, result.ptr - buffer);
}

}  // namespace

void YAML::Save(std::ostream& out, std::string_view text) {
  if (text.empty()) return;
  // A leading U+FEFF at the start of the text would be taken for a byte-order
  // mark and dropped: it goes out escaped.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    out << "\"\\uFEFF" << text.substr(3) << '"';
    return;
  }
  if (text.find('\\') != std::string_view::npos) {
    out << '"' << text << '"';
    return;
  }
  const char first = text.front();
  if (IsBlank(first) || first == '{' || first == '[' || first == '#' || text.find(": ") != std::string_view::npos ||
      text.find(" #") != std::string_view::npos) {
    out << '\'';
    for (const char c : text) {
      if (c == '\'') out << '\'';
      out << c;
    }
    out << '\'';
    return;
  }
  if (IsBlank(text.back()) || NeedsQuotes(text)) {
    out << '"' << text << '"';
    return;
  }
  out << text;
}

bool YAML::SaveStream(std::ostream& out, void* container, int containerKind, int depth, bool inlineFirst) const {
  void* item = nullptr;
  Dictionary_ItemGetFirst(container, &item);
  bool first = true;
  while (item && out) {
    if (!first) out << '\n';
    const bool inlined = first && inlineFirst;
    first = false;
    const int itemKind = Dictionary_ItemGetType(container, item);
    void* child = nullptr;
    const bool isContainer = itemKind == kind::kList || itemKind == kind::kDictionary;
    if (isContainer) Dictionary_ItemGetDictionaryHandle(container, item, &child);
    const bool hasChildren = child && Dictionary_ItemGetCount(child) > 0;
    const auto& key = Dictionary_ItemGetKey(container, item);
    const bool entry = containerKind == kind::kList;
    const bool named = !entry && (key.has_value() || containerKind == kind::kDictionary);

    auto writeValue = [&]() {
      if (isContainer) {
        out << (itemKind == kind::kList ? "[]" : "{}");
        return;
      }
      const char* text = nullptr;
      int length = 0;
      const bool hasText = Dictionary_ItemGetBufferPtr(container, item, &text, &length);
      const std::string_view value = hasText ? std::string_view(text, static_cast<size_t>(length)) : std::string_view();
      if (itemKind == kind::kString || (itemKind == kind::kUnknown && hasText))
        WriteText(out, value);
      else if ((itemKind == kind::kInt64 || itemKind == kind::kFloat64) && !IsNumber(value, false))
        WriteNumber(out, value);
      else
        out << value;
    };

    if (!inlined && (entry || named)) WriteIndent(out, depth);
    if (entry) {
      out << "- ";
      if (hasChildren)
        SaveStream(out, child, itemKind, depth + 1, true);
      else
        writeValue();
    } else if (named) {
      std::string name = key.value_or(std::string());
      if (private_keys_ && Dictionary_ItemIsPrivate(container, item)) name.insert(0, 1, '.');
      WriteText(out, name);
      out << ':';
      if (hasChildren) {
        out << '\n';
        SaveStream(out, child, itemKind, depth + 1, false);
      } else {
        out << ' ';
        writeValue();
      }
    } else if (hasChildren) {
      // The document's top collection: its members start the text.
      SaveStream(out, child, itemKind, depth, inlined);
    } else {
      writeValue();
    }
    void* next = nullptr;
    Dictionary_ItemGetNext(container, item, &next);
    item = next;
  }
  return static_cast<bool>(out);
}

bool YAML::SaveStream(Stream* stream) const {
  CheckPointer(stream);
  StreamBuf adapter(stream);
  std::ostream out(&adapter);
  if (target_) SaveStream(out, target_, 0, 0, false);
  out << '\n';
  out.flush();
  return static_cast<bool>(out);
}

int YAML::SaveBuffer(uint8_t* buffer, int size) const {
  if (size <= 0) return 0;
  CheckPointer(buffer);
  void* view = StreamView_Create();
  StreamView_SetPointer(view, buffer, 0, static_cast<size_t>(size));
  Stream* stream = StreamView_GetStreamHandle(view);
  SaveStream(stream);
  int64_t position = 0;
  Stream_Tell(stream, &position);
  StreamView_Delete(&view);
  return static_cast<int>(position);
}

int YAML::SaveBufferEstimate() const {
  void* sink = NullStream_Create();
  SaveStream(NullStream_GetStreamHandle(sink));
  const int64_t used = NullStream_GetUsed(sink);
  NullStream_Delete(&sink);
  return static_cast<int>(used);
}

}  // namespace core
