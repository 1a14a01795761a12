#pragma once
// Property lists: loads the binary ("bplist00") and the XML formats into a
// Dictionary, changes values by path, and saves as an XML property list.
// The loaded document sits in the target as one unnamed root item.
//
// Kinds: integers are Int64, reals Float64, strings String, arrays List,
// dictionaries Dictionary, true/false Boolean; a date is a String in the
// form 2001-01-01T00:00:00.000Z (UTC) and is saved back as a date; data is
// an item of kind Unknown holding the raw bytes.

#include <cstdint>
#include <string_view>

#include "core/log.h"
#include "core/stream.h"

namespace core {

class PlistBinary : public Printable {
 public:
  // Containers nested deeper than this fail the load.
  static constexpr int kMaxDepth = 512;

  explicit PlistBinary(void* target, const Printable* parent = nullptr);
  // Reads the stream from its current position to its end.
  bool LoadStream(Stream* stream);

  void* target;
};

class PlistXML : public Printable {
 public:
  explicit PlistXML(void* target, const Printable* parent = nullptr);
  bool LoadStream(Stream* stream);
  bool Save(const char* path);
  // The recursive steps: an XML element's content into a container, and a
  // container's items into an XML element.
  bool LoadDictionary(void* source, void* destination);
  bool SaveDictionary(void* source, void* destination);

  void* target;
};

class Plist : public Printable {
 public:
  explicit Plist(void* target);
  bool Load(const char* path);
  // Always the XML format.
  bool Save(const char* path);
  // Replaces the type and value of the item at the path within the
  // document's root, or creates it with its missing parents.
  bool SetValue(const char* path, const char* text);
  bool SetValue(const char* path, std::string_view text);
  bool SetValue(const char* path, bool value);
  bool SetValue(const char* path, int64_t value);
  bool SetValue(const char* path, int value) { return SetValue(path, static_cast<int64_t>(value)); }
  bool SetValue(const char* path, double value);

  void* target;
};

}  // namespace core
