#pragma once
// XML reader and writer over a Dictionary tree. The reader is a lenient
// single-pass scanner, not a validating parser: any text loads, and
// malformed input gives whatever structure the scanning rules produce.
//
// Mapping: an element is a Dictionary item named after it; an attribute is
// "-name" (String, or Null without a value); character data is "#text"; a
// comment is "!--"; declarations ("?xml", "!DOCTYPE") are Dictionary items
// named with their "?" or "!". An element holding only text is a String.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/log.h"
#include "core/stream.h"

namespace core {

class XML : public Printable {
 public:
  enum Type : int {
    kTypeText = 1,
    kTypeElement = 2,
    kTypeAttribute = 3,
    kTypeUnknown = 4,
    kTypeDeclarationEnd = 5,
    kTypeComment = 6,
  };

  enum Error : int {
    kErrorUnknown = 0,
    kErrorZeroLength = 1,
    // Elements nested deeper than kMaxLevels.
    kErrorDepth = 2,
  };

  static constexpr int kMaxLevels = 32;

  explicit XML(void* target);
  ~XML() override;

  bool LoadFile(const char* path);
  bool LoadStream(Stream* stream);
  bool Load(const void* bytes, size_t length);
  // Clears the scanner state and empties the target.
  void Reset();

  bool SaveFile(const char* path) const;
  bool SaveStream(Stream* stream) const;
  // Bytes written; the text is cut at size.
  int SaveBuffer(char* buffer, int size) const;
  int SaveBufferEstimate() const;

  static const char* TranslateError(int code);

  // Helpers that build a document in a Dictionary without an XML object.
  // The "?xml" declaration, first in the document; a null text removes
  // that attribute.
  static bool EnsureRoot(void* document, const char* version, const char* encoding, void** item);
  // The DOCTYPE declaration right after "?xml"; its four words as written
  // (quoted words keep their quotes).
  static bool EnsureDocType(void* document, const char* a, const char* b, const char* c, const char* d,
                            void** item);
  static bool EnsureElement(void* container, const char* name, void** item, void** dictionary);
  static bool EnsureAttribute(void* element, const char* name, const char* value);

  // The Dictionary loading fills and saving writes.
  void* target;
  // While true the writer adds no line breaks or indentation.
  bool compact = true;
  // While true character data is trimmed of white space at both ends and
  // white space alone is dropped. Cleared, text keeps its white space, and
  // white space alone is kept when it is all an element holds.
  bool trimText = true;
  // Error code of the last load.
  int error = kErrorUnknown;

 private:
  struct Scanner;
  Scanner* scanner_;
};

}  // namespace core
