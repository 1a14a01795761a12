#pragma once
// YAML reader and writer over a Dictionary tree, for the subset that
// configuration files use: block mappings and sequences by indentation, flow
// collections, plain and quoted scalars, comments, anchors and aliases and a
// leading document marker. The reader is a single-pass character scanner with
// a bounded stack; the writer writes block style.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/log.h"
#include "core/stream.h"

namespace core {

class YAML : public Printable {
 public:
  // Scanner states; only kSequence and kMapKey are named in messages.
  enum class Type : uint8_t {
    kUndecided = 0,
    kLineStart = 1,
    kSequence = 2,
    kFlowSequence = 3,
    kMapKey = 4,
    kFlowMap = 5,
    kDocumentStart = 6,
    kDocumentEnd = 7,
    kPlain = 8,
    kDoubleQuoted = 9,
    kSingleQuoted = 10,
    kAnchor = 11,
    kAlias = 12,
    kComment = 13,
  };

  // Status codes of a load (0: all is well).
  enum Status : int {
    kStatusOk = 0,
    kStatusMarker = 1,
    kStatusEmpty = 2,
    kStatusEndOfStream = 3,
    kStatusSyntax = 4,
    kStatusEscape = 5,
    kStatusType = 7,
    kStatusAlias = 8,
    kStatusComplexKey = 9,
  };

  // Collections (keys, dashes and flow collections) open at once.
  static constexpr int kMaxLevels = 32;
  // Items that aliases may copy in one document, against expansion bombs.
  static constexpr size_t kMaxAliasItems = 100000;

  explicit YAML(void* dictionary);
  ~YAML() override;
  YAML(const YAML&) = delete;
  YAML& operator=(const YAML&) = delete;

  bool Load(const uint8_t* data, size_t size);
  bool LoadFile(const char* path);
  bool LoadStreamBuffered(Stream* stream);
  bool LoadStream(Stream* stream);
  // Clears the scanner and the anchors and empties the target.
  void Reset();
  int GetStatus() const { return status_; }

  bool SaveStream(Stream* stream) const;
  // Bytes written; output that does not fit is cut off.
  int SaveBuffer(uint8_t* buffer, int size) const;
  int SaveBufferEstimate() const;
  // Writes one scalar text (already JSON-escaped) with the quoting it needs.
  static void Save(std::ostream& out, std::string_view text);
  // Writes the items of a container (kind 0 for the root) at a depth; with
  // inlineFirst the first item follows a "- " on the current line.
  bool SaveStream(std::ostream& out, void* container, int containerKind, int depth, bool inlineFirst) const;

 private:
  struct Level {
    Type type = Type::kUndecided;
    int indent = -1;
    void* container = nullptr;
    std::string key;
    std::string anchor;
  };
  struct Anchor {
    void* container;
    void* item;
  };

  void Feed(const uint8_t* data, size_t size);
  void Finish();
  bool Step(char c);
  bool StepLineStart(char c);
  bool StepDash(char c);
  bool StepDocumentStart(char c);
  bool StepDocumentEnd(char c);
  bool StepUndecided(char c);
  bool StepKey(char c);
  bool StepPlain(char c);
  int StepQuoted(char c, std::string& out, char quote);
  bool StepName(char c);

  void Fail(int status);
  void FailSyntax(char c);
  bool InFlow() const { return flow_depth_ > 0; }
  Level& Top() { return levels_.back(); }
  bool Awaiting(size_t level) const;
  void SetAwaiting(size_t level, bool on);
  bool TakesValue();
  void BeginKey(int indent);
  void CompleteKey();
  void NotAKey();
  void Dash(int indent);
  bool Push(Type type, int indent, int kind);
  void Pop();
  void OpenFlow(char c);
  void CloseFlow(char c);
  void FlowComma();
  void FlowKey();
  void RaisePending();
  void RaiseScalar(std::string_view text, int kind);
  void* RaiseItem(int kind, std::string_view text);
  void InsertAlias(const std::string& name);
  void LineBreak();
  int PlainKind(std::string_view text) const;

  void* target_;
  bool private_keys_ = true;
  int status_ = 0;
  uint64_t offset_ = 0;
  uint64_t line_ = 1;
  uint64_t column_ = 1;
  std::vector<Level> levels_;
  uint64_t awaiting_ = 0;  // per level: a key or entry still waits for its value
  int flow_depth_ = 0;
  Type state_ = Type::kLineStart;
  int sub_state_ = 0;
  std::string value_;
  std::string key_;
  std::string name_;
  int key_indent_ = 0;
  char key_quote_ = 0;
  bool key_closed_ = false;
  bool colon_ = false;
  bool after_dash_ = false;
  int dash_indent_ = 0;
  bool dash_first_column_ = false;
  bool scalar_pending_ = false;
  bool pending_quoted_ = false;
  bool flow_value_done_ = false;
  bool folding_ = false;
  bool quote_seen_ = false;
  bool closed_flow_ = false;
  char current_ = 0;
  size_t kept_ = 0;
  int escape_ = 0;
  char hex_[9] = {};
  int hex_need_ = 0;
  int hex_have_ = 0;
  bool started_ = false;
  bool content_ = false;
  bool done_ = false;
  bool at_end_ = false;
  bool verbose_ = false;
  size_t alias_items_ = 0;
  std::unordered_map<std::string, Anchor> anchors_;
};

}  // namespace core
