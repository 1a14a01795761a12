#pragma once
// Localisation: the process-wide string localizer. It turns a key (a window
// title, a message-box text, a string a page asks for) into the text of the
// current language, trying the tables "<language>-<COUNTRY>", "<language>",
// "en-US" and "en" in that order and falling back to the key itself.
//
// A table is loaded once per language name, on its first lookup, by a
// delegate: by default the file loader, which reads "<directory>/<name>.yaml"
// and then "<directory>/<name>.json" from disk as JSON whatever the
// extension; the skin application installs itself so that the tables come
// from the skin package. A value's HTML character references are decoded
// (and its line breaks dropped) on its first lookup.
//
// Every native message box passes through L10N::MessageBoxOverride, which
// localizes its text and caption. Main thread only.

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/json.h"

namespace skin {

struct L10NValue {
  std::string text;
  bool decoded = false;  // HTML references resolved (done on first lookup)
};
using L10NTable = std::unordered_map<std::string, L10NValue>;

class L10NDelegate {
 public:
  // Fills the table from the file at path; true when it was found and read.
  virtual bool Load(const char* path, L10NTable& table) = 0;
  // One value a loader read: only strings count, and a placeholder (a key
  // with a leading and a trailing "_" whose value is "UNUSED") is skipped.
  // A later value of a key replaces an earlier one.
  static void AddTranslation(L10NTable& table, const std::string& key, core::JSON::Type type,
                             const std::string& value);

 protected:
  ~L10NDelegate() = default;
};

// Reads a table file as JSON, streaming, each value keyed by its JSON path
// (so a flat object gives its member names).
class L10NFileLoader final : public L10NDelegate, public core::JSON::Observer {
 public:
  bool Load(const char* path, L10NTable& table) override;
  bool OnValue(core::JSON& reader, const std::string& path, core::JSON::Type type, const std::string& value,
               unsigned long position, unsigned long size, unsigned long size2, int& error) override;

 private:
  L10NTable* table_ = nullptr;
};

class L10N {
 public:
  // Created on first use (installing the message-box override), never
  // destroyed before exit.
  static L10N& Get();

  // Null puts the file loader back.
  void SetDelegate(L10NDelegate* delegate);
  // The set language (country), else the platform's user language (country),
  // read again at most every 5 seconds.
  std::string GetLanguage();
  std::string GetCountry();
  // "lang-COUNTRY" sets both; otherwise SetLanguage sets the language and
  // clears the country, SetCountry sets the country and keeps the language.
  // Each part is cut to 3 characters.
  void SetLanguage(const char* text);
  void SetCountry(const char* text);
  // The localized text, else the key itself (logged); never null. A null
  // key aborts. Valid until Reset.
  const char* LocalizeString(const char* key);
  // The value in the table of that name (loaded on first use), or null.
  const char* FindString(const char* languageName, const char* key);
  // The file loader, the directory "locale" and no tables; language and
  // country stay.
  void Reset();

  // Localizes text and caption (null ones are empty), then shows the
  // default box; its answer.
  static int MessageBoxOverride(void* window, const char* text, const char* caption, int flags);

 private:
  L10N();

  L10NFileLoader loader_;
  L10NDelegate* delegate_;
  std::map<std::string, L10NTable, std::less<>> tables_;
  char language_[4] = {};
  char country_[4] = {};
  std::string directory_ = "locale";
};

}  // namespace skin
