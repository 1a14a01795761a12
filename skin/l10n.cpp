/*
 * Turns text keys into display strings for the current language and country. A lookup walks a
 * chain of table names, from the exact locale down to English, and loads a table through the
 * delegate when its name is first asked for. The delegate fills the table, and HTML entities are
 * decoded when a string is first fetched. Language and country come from explicit settings, or
 * from platform values cached for a few seconds. Creating the singleton also hooks native message
 * boxes, so their text and captions pass through the same lookup.
 */
#include "skin/l10n.h"

#include <algorithm>
#include <cstring>

#include "core/debug.h"
#include "core/file.h"
#include "core/log.h"
#include "core/strw.h"
#include "core/sysinfo.h"
#include "core/time.h"
#include "core/ui/nativeui.h"

namespace {

constexpr double kPlatformReadInterval = 5.0;
constexpr size_t kCodeLength = 3;

// A value read from the platform at most once per interval.
struct Cached {
  std::string value;
  double next = 0;
  bool read = false;

  template <typename Read>
  const std::string& Get(Read read_value) {
    const double now = Time_GetCurrent();
    // The read flag forces the first read whatever the clock says; after that the old value serves
    // until the interval has passed.
    if (!read || now > next) {
      value = read_value();
      next = now + kPlatformReadInterval;
      read = true;
    }
    return value;
  }
};

Cached& UserLanguage() {
  static Cached cached;
  return cached;
}

Cached& UserCountry() {
  static Cached cached;
  return cached;
}

// Keeps at most three characters, so "engl" becomes "eng", and always terminates the buffer. Empty
// text leaves an empty code, which the getters take as unset.
void CopyCode(char (&out)[4], std::string_view text) {
  const size_t n = std::min(text.size(), kCodeLength);
  std::memcpy(out, text.data(), n);
  out[n] = 0;
}

std::string Cased(std::string text, bool upper) {
  for (char& c : text) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

namespace skin {

// Keeps string values only and drops placeholder keys such as "_note_" when their value is
// "UNUSED". A repeated key takes the later value, marked as not yet decoded.
void L10NDelegate::AddTranslation(L10NTable& table, const std::string& key, core::JSON::Type type,
                                  const std::string& value) {
  if (type != core::JSON::kString) return;
  if (!key.empty() && key.front() == '_' && key.back() == '_' && value == "UNUSED") return;
  table[key] = L10NValue{value, false};
}

bool L10NFileLoader::Load(const char* path, L10NTable& table) {
  core::CheckPointer(path);
  void* file = File_Create();
  File_SetRetries(file, 1);
  // Missing tables are the rule (two names are tried per language).
  if (!File_Open(file, path, core::file_mode::kRead | core::file_mode::kSharedRead | core::file_mode::kQuiet)) {
    File_Delete(&file);
    return false;
  }
  core::JSON reader(nullptr);
  reader.observer = this;
  // OnValue writes through this pointer while the reader runs, so it is set just for the duration
  // of the read.
  table_ = &table;
  const bool ok = reader.LoadStreamBuffered(File_GetStreamHandle(file));
  table_ = nullptr;
  File_Delete(&file);
  return ok;
}

bool L10NFileLoader::OnValue(core::JSON&, const std::string& path, core::JSON::Type type, const std::string& value,
                             unsigned long, unsigned long, unsigned long, int&) {
  if (table_) AddTranslation(*table_, path, type, value);
  return true;
}

L10N& L10N::Get() {
  static L10N& instance = *new L10N;
  return instance;
}

L10N::L10N() : delegate_(&loader_) { NativeUI_MessageBoxOverride(&L10N::MessageBoxOverride); }

// Null brings back the file loader. Tables already loaded stay as they are until Reset.
void L10N::SetDelegate(L10NDelegate* delegate) { delegate_ = delegate ? delegate : &loader_; }

std::string L10N::GetLanguage() {
  if (language_[0]) return language_;
  return UserLanguage().Get([] { return Platform_GetUserLang(); });
}

std::string L10N::GetCountry() {
  if (country_[0]) return country_;
  return UserCountry().Get([] { return Platform_GetUserCountry(); });
}

// "de-AT" sets both codes, while a plain "de" clears the country so that GetCountry falls back to
// the platform's.
void L10N::SetLanguage(const char* text) {
  core::CheckPointer(text);
  const std::string_view t = text;
  const size_t dash = t.find('-');
  if (dash != std::string_view::npos) {
    CopyCode(language_, t.substr(0, dash));
    CopyCode(country_, t.substr(dash + 1));
  } else {
    CopyCode(language_, t);
    country_[0] = 0;
  }
}

// Unlike SetLanguage, a plain "AT" leaves the other code alone.
void L10N::SetCountry(const char* text) {
  core::CheckPointer(text);
  const std::string_view t = text;
  const size_t dash = t.find('-');
  if (dash != std::string_view::npos) {
    CopyCode(language_, t.substr(0, dash));
    CopyCode(country_, t.substr(dash + 1));
  } else {
    CopyCode(country_, t);
  }
}

const char* L10N::LocalizeString(const char* key) {
  core::CheckPointer(key);
  const std::string language = Cased(GetLanguage(), false);
  const std::string name = language + "-" + Cased(GetCountry(), true);
  // With "DE" and "at" set, this tries de-AT, de, en-US, then en.
  for (const std::string& table : {name, language, std::string("en-US"), std::string("en")}) {
    if (const char* text = FindString(table.c_str(), key)) return text;
  }
  core::LogDebug("Failed to localize (%s)", key);
  return key;
}

const char* L10N::FindString(const char* languageName, const char* key) {
  core::CheckPointer(languageName);
  core::CheckPointer(key);
  auto [table, created] = tables_.try_emplace(languageName);
  if (created) {
    // Tried once per name until Reset, found or not.
    const std::string base = directory_ + "/" + languageName;
    if (!delegate_->Load((base + ".yaml").c_str(), table->second))
      delegate_->Load((base + ".json").c_str(), table->second);
  }
  const auto found = table->second.find(key);
  if (found == table->second.end()) return nullptr;
  L10NValue& value = found->second;
  // Decoding must happen once only: "&amp;lt;" becomes "&lt;", and a second pass would turn that
  // into "<".
  if (!value.decoded) {
    core::DecodeHtml(value.text);
    value.decoded = true;
  }
  return value.text.c_str();
}

// Frees the strings that earlier lookups returned pointers to; the language and country settings
// survive.
void L10N::Reset() {
  delegate_ = &loader_;
  directory_ = "locale";
  tables_.clear();
}

int L10N::MessageBoxOverride(void* window, const char* text, const char* caption, int flags) {
  L10N& l10n = Get();
  const std::string localizedCaption = l10n.LocalizeString(caption ? caption : "");
  const std::string localizedText = l10n.LocalizeString(text ? text : "");
  return NativeWindow_MessageBoxDefault(window, localizedText.c_str(), localizedCaption.c_str(), flags);
}

}  // namespace skin
