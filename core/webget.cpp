// Keeps the process-wide web request settings in g_webget and rewrites URLs with named PCRE2
// rules. A URL enters WebGet_Redirect, may have its macros expanded, passes through the rules in
// list order and may be expanded once more. Changes go the other way: AddRule and AddMacros edit
// the shared state under the exclusive lock, and once that lock is released FireChanged sends a
// snapshot, built by BuildPayload, to observers. OnRedirectChanged applies such a snapshot when it
// comes from another process. WebGet_Init has to run first; before it the rule functions do
// nothing and return false.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/webget.h"

#include <curl/curl.h>
#include <pcre2.h>

#include <array>
#include <atomic>
#include <climits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <vector>

#include "core/authenticate.h"
#include "core/certstore.h"
#include "core/class.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/expand.h"
#include "core/log.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/time.h"

namespace {

// Short names for WebGet_TranslateError. kHTTPCodes below holds the longer texts for HTTP statuses
// and for most of these codes; 992 to 994 have a name only here, 990 and 991 a text only there.
constexpr StringTableItem kErrors[] = {
    {0, "Unknown"},         {950, "Connect"},          {954, "BadByteRange"},       {956, "UserAbort"},
    {959, "SizeLimit"},     {960, "Compression"},      {962, "Underflow"},          {963, "Validation"},
    {964, "OS"},            {972, "AuthRequestCancel"}, {976, "InvalidContent"},    {978, "RangeNotSupported"},
    {979, "HashFailure"},   {981, "AuthHeaderNotFound"}, {982, "AuthNotSupported"}, {985, "RedirectLimit"},
    {986, "HeaderCorrupt"}, {987, "JSON"},             {992, "XML"},                {993, "YAML"},
    {988, "VCDiff"},        {989, "Storage"},          {994, "Network"},
};

constexpr StringTableItem kRequestTypes[] = {
    {0, "UNKNOWN"}, {1, "GET"}, {2, "POST"}, {3, "PUT"}, {4, "DELETE"}, {5, "HEAD"}, {6, "OPTIONS"},
};

constexpr StringTableItem kHTTPCodes[] = {
    {0, "Unknown"},
    {100, "Continue"},
    {101, "Switching protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-authoritative information"},
    {204, "No content"},
    {205, "Reset content"},
    {206, "Partial content"},
    {300, "Multiple choices"},
    {301, "Moved permanently"},
    {302, "Moved temporarily"},
    {303, "See other"},
    {304, "Not modified"},
    {305, "Use proxy"},
    {306, "Unused"},
    {307, "Temporary redirect"},
    {400, "Bad request"},
    {401, "Authorization required"},
    {402, "Payment required"},
    {403, "Forbidden"},
    {404, "Object not found"},
    {405, "Method not allowed"},
    {406, "Not acceptable"},
    {407, "Proxy authorization required"},
    {408, "Request timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length required"},
    {412, "Precondition failed"},
    {413, "Request entity too large"},
    {414, "Request-URI too long"},
    {415, "Unsupported media type"},
    {416, "Requested range not satisfiable"},
    {417, "Expectation failed"},
    {500, "Internal server error"},
    {501, "Not implemented"},
    {502, "Bad gateway"},
    {503, "Service unavailable"},
    {504, "Gateway timeout"},
    {505, "HTTP version not supported"},
    {950, "Unable to connect"},
    {954, "Byte range failure"},
    {956, "User abort"},
    {959, "Exceeded size limit"},
    {960, "Error decompressing content"},
    {962, "Underflow"},
    {963, "Failed validation"},
    {964, "OS error"},
    {972, "Authentication request canceled"},
    {976, "Invalid content"},
    {978, "Range requests not supported"},
    {979, "Hash failure"},
    {981, "Authentication header not found"},
    {982, "Unsupported authentication scheme"},
    {985, "Exceeded redirection limit"},
    {986, "Header corrupt"},
    {987, "JSON error"},
    {988, "Error deflating vcdiff content"},
    {989, "Storage"},
    {990, "Request incomplete"},
    {991, "Retry"},
};
// Adding or removing a row in either table means changing its count here, or the build stops.
static_assert(std::size(kErrors) == 23 && std::size(kHTTPCodes) == 63);

struct OptionName {
  const char* name;
  uint32_t value;
};

// The values are PCRE2's own compile bits and go to pcre2_compile unchanged, so a new row must use
// the number from pcre2.h. Bits without a row can still be set by giving the options as a number.
constexpr OptionName kRedirectCompileOptions[] = {
    {"AllowEmptyClass", 0x1},      {"AltBSUX", 0x2},          {"AltCircumflex", 0x200000},
    {"AltVerbNames", 0x400000},    {"Anchored", 0x80000000u}, {"Caseless", 0x8},
    {"DollarEndOnly", 0x10},       {"DotAll", 0x20},          {"DupNames", 0x40},
    {"EndAnchored", 0x20000000},   {"Extended", 0x80},        {"FirstLine", 0x100},
    {"Literal", 0x2000000},        {"MatchUnsetBackRef", 0x200}, {"MultiLine", 0x400},
    {"NeverBackslashC", 0x100000}, {"NoAutoCapture", 0x2000}, {"NoAutoPossess", 0x4000},
    {"NoDotStarAnchor", 0x8000},   {"NoStartOptimize", 0x10000}, {"Ungreedy", 0x40000},
};

// There is no "DupNames" here: its bit means a restarted DFA match to
// pcre2_substitute, which refuses it, so a rule carrying it would never apply.
constexpr uint32_t kRefusedSubstituteBits = PCRE2_DFA_RESTART;
// These bits belong to pcre2_substitute, and a name shared with the compile table is a different
// bit: "Extended" is 0x200 here and 0x80 there, "Literal" 0x8000 here and 0x2000000 there. Always
// look a name up in the table of its own option. Without "Global" only the first match is
// replaced.
constexpr OptionName kRedirectSubstituteOptions[] = {
    {"Anchored", 0x80000000u},  {"EndAnchored", 0x20000000}, {"NotBol", 0x1},
    {"NotEol", 0x2},            {"NotEmpty", 0x4},           {"NotEmptyAtStart", 0x8},
    {"Extended", 0x200},        {"Global", 0x100},           {"Literal", 0x8000},
    {"ReplacementOnly", 0x20000}, {"UnknownUnset", 0x800},   {"UnsetEmpty", 0x400},
};

// Must agree with core::redirect_flags, whose constants WebGet_Redirect tests.
constexpr OptionName kRedirectFlags[] = {{"Expand", 1}, {"Resource", 2}};

// Patterns come from pages and configuration: a backtracking blow-up ends
// the substitution with an error instead of stalling the calling thread.
constexpr uint32_t kMatchLimit = 100000;
constexpr uint32_t kDepthLimit = 10000;
// Size of the first output buffer in Substitute. PCRE2 also writes an ending zero, so a result of
// up to 22 bytes fits, and a longer one costs a second call.
constexpr size_t kFirstOutputSize = 23;
constexpr double kErrorFilterSeconds = 3600;

struct CodeFree {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};

// One rewrite rule. code is compiled from pattern with compile_options, so these three must change
// together; AddRule is the place that does it. The texts and option bits are kept beside the
// compiled form because BuildPayload sends them to observers.
struct Redirect {
  std::string name;
  std::string pattern;
  std::string replacement;
  int flags = 0;
  std::unique_ptr<pcre2_code, CodeFree> code;
  uint32_t compile_options = 0;
  uint32_t substitute_options = 0;
  bool is_mutable = true;
};

// One server address and port seen by WebGet_ErrorFilter; next is the time from which it may pass
// again.
struct FilterEntry {
  std::array<uint8_t, 4> ip{};
  int port = 0;
  double next = 0;
};

// Three mutexes split this state: rules_mutex guards rules and macros, settings_mutex guards the
// store and the agent strings, filter_mutex guards filter. No function here holds two of them at
// once, which rules out a deadlock by lock order; keep it that way.
struct WebGetState {
  ClassStruct header{};
  std::atomic<bool> initialized{false};
  bool redirect_log = false;
  std::shared_mutex rules_mutex;
  std::vector<std::unique_ptr<Redirect>> rules;
  // Owned dictionary handle: made in WebGet_Init, emptied but kept by WebGet_RedirectClearAll,
  // released in WebGet_Remove.
  void* macros = nullptr;
  std::mutex settings_mutex;
  // Holds one reference of its own, or null when the "app" store should be used.
  CertStoreInterface* default_store = nullptr;
  std::string user_agent;
  std::string system_agent;
  std::mutex filter_mutex;
  std::vector<FilterEntry> filter;
};

WebGetState g_webget;

pcre2_match_context* MatchContext() {
  // A function-local static is built once even when several threads arrive together. The limits
  // are set before the context is shared, so later matches only read it and need no lock. It lives
  // until the process ends.
  static pcre2_match_context* context = [] {
    pcre2_match_context* c = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(c, kMatchLimit);
    pcre2_set_depth_limit(c, kDepthLimit);
    return c;
  }();
  return context;
}

// The reverse of BitsOf, used for the payload. With the substitute table, 0x6 gives "NotEol,
// NotEmpty". A bit that has no row in the table leaves nothing in the text.
std::string NamesOf(std::span<const OptionName> table, uint32_t bits) {
  std::string out;
  for (const OptionName& option : table) {
    if ((bits & option.value) != option.value) continue;
    if (!out.empty()) out += ", ";
    out += option.name;
  }
  return out;
}

// Turns a list parted by commas, blanks or tabs into a mask. With the compile table, "caseless,
// DotAll" gives 0x8 | 0x20 = 0x28; the empty word between the comma and the blank is skipped.
// Unknown words add nothing, and a null list gives 0.
int64_t BitsOf(std::span<const OptionName> table, const char* list) {
  if (!list) return 0;
  int64_t bits = 0;
  std::string_view rest(list);
  while (!rest.empty()) {
    const size_t end = rest.find_first_of(", \t");
    const std::string_view word = StringTrim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (word.empty()) continue;
    for (const OptionName& option : table)
      if (core::StringCaseEqualTo()(word, option.name)) bits |= option.value;
  }
  return bits;
}

// Macro keys for rewritten URLs: the system agent, then the macros.
bool LookUpKey(const char* key, std::ostream& out) {
  // Answered before the macros are searched, so a macro called "systemAgent" is never reached.
  if (core::StringCaseEqualTo()(key, "systemAgent")) {
    std::lock_guard lock(g_webget.settings_mutex);
    out << g_webget.system_agent;
    return true;
  }
  // Because of this lock, expansion with these callbacks must not run on a thread that already
  // holds rules_mutex.
  std::shared_lock lock(g_webget.rules_mutex);
  if (!g_webget.macros) return false;
  const char* text = nullptr;
  int length = 0;
  if (!Dictionary_GetBufferPtrByKey(g_webget.macros, key, &text, &length)) return false;
  // Written while the lock is still held, since text is a pointer handed out by the macro
  // dictionary, which another thread may change afterwards.
  out.write(text, length);
  return true;
}

bool ExpandKey(void*, const char* key, const char*, std::ostream& out) { return LookUpKey(key, out); }

// Callback for the second expansion, after the rules have run. context points to the URL as it was
// before that expansion, and "{url}" stands for it: "x?u={url}" becomes "x?u=x?u={url}", with the
// inner mark left alone.
bool ExpandKeyWithUrl(void* context, const char* key, const char*, std::ostream& out) {
  if (core::StringCaseEqualTo()(key, "url")) {
    // The URL is placed as it is: expanding it again would expand every
    // "{url}" it holds, without end.
    String_ExpandMarkData(out);
    out << *static_cast<const std::string*>(context);
    return true;
  }
  return LookUpKey(key, out);
}

// Returns a new dictionary that the caller must release. Options are written as name lists, the
// form AddRulesFromDictionary reads back on the receiving side. It locks rules_mutex itself, so
// the caller must not hold it.
void* BuildPayload() {
  void* info = Dictionary_Create();
  void* macros = nullptr;
  Dictionary_AddDictionary(info, "macros", &macros, nullptr);
  void* rules = nullptr;
  Dictionary_AddDictionary(info, "redirect", &rules, nullptr);
  std::shared_lock lock(g_webget.rules_mutex);
  if (g_webget.macros) Dictionary_Merge(macros, g_webget.macros, core::merge_flags::kOverwrite);
  for (const auto& rule : g_webget.rules) {
    void* entry = nullptr;
    Dictionary_AddDictionary(rules, rule->name.c_str(), &entry, nullptr);
    Dictionary_AddString(entry, "pattern", std::string_view(rule->pattern), nullptr);
    Dictionary_AddString(entry, "replacement", std::string_view(rule->replacement), nullptr);
    Dictionary_AddString(entry, "flags", std::string_view(NamesOf(kRedirectFlags, static_cast<uint32_t>(rule->flags))),
                         nullptr);
    Dictionary_AddString(entry, "compileOptions",
                         std::string_view(NamesOf(kRedirectCompileOptions, rule->compile_options)), nullptr);
    Dictionary_AddString(entry, "substituteOptions",
                         std::string_view(NamesOf(kRedirectSubstituteOptions, rule->substitute_options)), nullptr);
    Dictionary_AddBoolean(entry, "mutable", rule->is_mutable, nullptr);
  }
  return info;
}

// Call this only after letting go of rules_mutex: BuildPayload takes it, and a std::shared_mutex
// must not be locked twice by one thread. The payload carries no "isRemote", so our own observer
// ignores it and the notification does not come back round.
void FireChanged() {
  void* info = BuildPayload();
  NotificationCenter_Fire("WebGet", "RedirectChanged", nullptr, info);
  Dictionary_Release(&info);
}

// A name list, or a number given directly.
int64_t OptionValue(void* entry, const char* key, std::span<const OptionName> table) {
  void* item = nullptr;
  if (!Dictionary_ItemFindByKey(entry, key, nullptr, &item)) return 0;
  const int type = Dictionary_ItemGetType(entry, item);
  if (type == core::dictionary_kind::kInt64 || type == core::dictionary_kind::kFloat64) {
    // A double holds 32-bit masks exactly, so reading the number this way loses no bits.
    double value = 0;
    Dictionary_ItemGetFloat(entry, item, &value);
    // Negative, NaN and too large values become 0: 4294967295 is kept, 4294967296 is not. This
    // also keeps values from a dictionary inside the range that AddRule asserts.
    return value >= 0 && value <= UINT32_MAX ? static_cast<int64_t>(value) : 0;
  }
  const char* text = nullptr;
  return Dictionary_ItemGetStringPtr(entry, item, &text) ? BitsOf(table, text) : 0;
}

// Adds a rule or replaces the one of that name, taking the exclusive lock itself. It does not
// announce the change; callers do that afterwards, once for a whole batch.
bool AddRule(std::string_view name, int flags, bool isMutable, std::string_view pattern, std::string_view replacement,
             int64_t compileOptions, int64_t substituteOptions) {
  core::Assert(compileOptions >= 0 && compileOptions <= UINT32_MAX,
               "compile_options >= 0 && compile_options <= UINT32_MAX", "CompileOptions out of range");
  std::unique_lock lock(g_webget.rules_mutex);
  Redirect* rule = nullptr;
  // Names are compared without case, so "Ads" and "ads" are one rule, and the spelling first used
  // stays. A replaced rule keeps its position, which matters because rules run in list order.
  for (const auto& r : g_webget.rules)
    if (core::StringCaseEqualTo()(r->name, name)) rule = r.get();
  if (rule && !rule->is_mutable) {
    core::LogWarning("Attempted to overwrite immutable redirect (%.*s)", static_cast<int>(name.size()), name.data());
    return false;
  }
  if (!rule) {
    // A new rule goes to the end and so works on the output of those already there.
    g_webget.rules.push_back(std::make_unique<Redirect>());
    rule = g_webget.rules.back().get();
    rule->name = std::string(name);
  }
  int error = 0;
  PCRE2_SIZE offset = 0;
  // The pattern is passed with its length, so the view needs no ending zero. On failure the result
  // is null, and offset tells where in the pattern the problem was found.
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   static_cast<uint32_t>(compileOptions), &error, &offset, nullptr);
  if (!code) {
    core::LogDebug("Failed to compile regex redirect (%.*s:%zu) (%d)", static_cast<int>(name.size()), name.data(),
                   static_cast<size_t>(offset), error);
    return false;
  }
  // Reached only after a successful compile, so a bad pattern leaves an existing rule working as
  // before. The exclusive lock keeps readers from seeing new options with old code.
  rule->code.reset(code);
  rule->pattern = std::string(pattern);
  rule->replacement = std::string(replacement);
  rule->flags = flags;
  rule->compile_options = static_cast<uint32_t>(compileOptions);
  rule->substitute_options = static_cast<uint32_t>(substituteOptions) & ~kRefusedSubstituteBits;
  rule->is_mutable = isMutable;
  return true;
}

// Adds what it can: an entry without a key, a dictionary value, "pattern" or "replacement" is
// skipped, and a rule refused by AddRule does not stop the next. The lock is taken for one rule at
// a time, so a request may run between two of them.
bool AddRulesFromDictionary(void* dictionary) {
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(dictionary, &item); more;
       more = Dictionary_ItemGetNext(dictionary, item, &item)) {
    const char* name = nullptr;
    void* entry = nullptr;
    if (!Dictionary_ItemGetKeyPtr(dictionary, item, &name) || !name ||
        !Dictionary_ItemGetDictionaryHandle(dictionary, item, &entry))
      continue;
    const char* pattern = nullptr;
    const char* replacement = nullptr;
    if (!Dictionary_GetStringPtrByKey(entry, "pattern", &pattern) ||
        !Dictionary_GetStringPtrByKey(entry, "replacement", &replacement))
      continue;
    // A rule that does not say is mutable.
    const bool isMutable = Dictionary_GetBooleanByKey(entry, "mutable").value_or(true);
    core::LogInfo("Add webget redirect (%s)", name);
    AddRule(name, static_cast<int>(OptionValue(entry, "flags", kRedirectFlags)), isMutable, pattern, replacement,
            OptionValue(entry, "compileOptions", kRedirectCompileOptions),
            OptionValue(entry, "substituteOptions", kRedirectSubstituteOptions));
  }
  return true;
}

// The lock is held for the whole dictionary, so a URL lookup sees none or all of the new macros.
// Items without a key or string value are skipped.
bool AddMacros(void* dictionary) {
  std::unique_lock lock(g_webget.rules_mutex);
  if (!g_webget.macros) return false;
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(dictionary, &item); more;
       more = Dictionary_ItemGetNext(dictionary, item, &item)) {
    const char* key = nullptr;
    const char* text = nullptr;
    if (!Dictionary_ItemGetKeyPtr(dictionary, item, &key) || !key ||
        !Dictionary_ItemGetStringPtr(dictionary, item, &text))
      continue;
    Dictionary_SetStringByKey(g_webget.macros, key, text);
  }
  return true;
}

// Applies snapshots marked "isRemote" and ignores the rest. It calls the helpers that do not fire,
// so a received change is not sent on again.
bool OnRedirectChanged(void*, const char*, const char*, const char*, void* info) {
  if (!info || !Dictionary_GetBooleanByKey(info, "isRemote").value_or(false)) return true;
  void* macros = nullptr;
  if (Dictionary_GetDictionaryByKey(info, "macros", &macros)) AddMacros(macros);
  void* rules = nullptr;
  if (Dictionary_GetDictionaryByKey(info, "redirect", &rules)) AddRulesFromDictionary(rules);
  return true;
}

// For calls that must abort without init; the others test the flag and return quietly.
void CheckInitialized() {
  core::Assert(g_webget.initialized.load(), "g_webget.initialized", "WebGet not initialized");
}

// One rule over the URL; the substitution count, or a PCRE2 error.
int Substitute(const Redirect& rule, const std::string& url, std::string& output) {
  output.assign(kFirstOutputSize, '\0');
  // Goes in as the buffer size. It comes back as the result's length without the ending zero or,
  // when the buffer was too small, as the size needed with that zero.
  PCRE2_SIZE length = output.size();
  const auto replacement = reinterpret_cast<PCRE2_SPTR>(rule.replacement.data());
  // The overflow flag makes PCRE2 go on counting after the buffer is full instead of giving up at
  // once. For a 40-byte result this call fails with length 41, and the second call below writes
  // the text and sets length to 40.
  int result = pcre2_substitute(rule.code.get(), reinterpret_cast<PCRE2_SPTR>(url.data()), url.size(), 0,
                                rule.substitute_options | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr, MatchContext(),
                                replacement, rule.replacement.size(), reinterpret_cast<PCRE2_UCHAR*>(output.data()),
                                &length);
  if (result == PCRE2_ERROR_NOMEMORY) {
    output.assign(length, '\0');
    result = pcre2_substitute(rule.code.get(), reinterpret_cast<PCRE2_SPTR>(url.data()), url.size(), 0,
                              rule.substitute_options, nullptr, MatchContext(), replacement,
                              rule.replacement.size(), reinterpret_cast<PCRE2_UCHAR*>(output.data()), &length);
  }
  // Cuts off the ending zero and unused space. With 0 or an error output holds leftovers, so
  // callers may read it only when the result is positive.
  if (result > 0) output.resize(length);
  return result;
}

}  // namespace

// Builds the state in an order where the pieces are ready before they are used. Calling it again
// needs a WebGet_Remove in between.
bool WebGet_Init() {
  core::Assert(!g_webget.initialized.load(), "!g_webget.initialized", "WebGet already initialized");
  g_webget.header.Init(kWebGetClassId, nullptr);
  Class_TrackInstance(&g_webget.header);
  // Read once here; a later change of the log level does not reach it.
  g_webget.redirect_log = Log_IsVerboseLevel("WebGet", 1);
  {
    CertStoreInterface* store = core::Authenticate::Get()->GetTableCertStore("app");
    std::lock_guard lock(g_webget.settings_mutex);
    g_webget.default_store = store;
    // Expanded once and kept, so later "{systemAgent}" lookups only copy text. No callback is
    // passed, since LookUpKey would try to take settings_mutex, which is held here.
    g_webget.system_agent = String_Expand(
        "(compatible; {systemName} {systemVersion}; {userISO639LangName}-{userISO3166CountryName})", nullptr,
        nullptr);
  }
  {
    std::unique_lock lock(g_webget.rules_mutex);
    g_webget.macros = Dictionary_Create();
    Dictionary_SetAllowDuplicates(g_webget.macros, false);
  }
  // Registered after the macro dictionary exists, because the observer writes into it.
  NotificationCenter_AddObserver("WebGet", "RedirectChanged", &g_webget, OnRedirectChanged);
  curl_global_init(CURL_GLOBAL_ALL);
  // Set last, so the guarded entry points refuse calls until everything above is in place.
  g_webget.initialized = true;
  return true;
}

bool WebGet_Remove() {
  CheckInitialized();
  // Goes first, so that a notification does not add rules while they are being cleared below.
  NotificationCenter_RemoveObserver("WebGet", "RedirectChanged", &g_webget, OnRedirectChanged);
  {
    std::lock_guard lock(g_webget.settings_mutex);
    if (g_webget.default_store) CertStoreInterface_Release(&g_webget.default_store);
    g_webget.user_agent.clear();
  }
  // Pairs with curl_global_init; libcurl requires that no other thread is still using it here.
  curl_global_cleanup();
  {
    std::unique_lock lock(g_webget.rules_mutex);
    g_webget.rules.clear();
    if (g_webget.macros) Dictionary_Release(&g_webget.macros);
  }
  {
    std::lock_guard lock(g_webget.filter_mutex);
    g_webget.filter.clear();
  }
  Class_UntrackInstance(&g_webget.header);
  g_webget.initialized = false;
  return true;
}

const char* WebGet_GetInstanceId() {
  CheckInitialized();
  return g_webget.header.instance_id;
}

void WebGet_SetUserAgent(std::string_view agent) {
  if (!g_webget.initialized) return;
  std::lock_guard lock(g_webget.settings_mutex);
  g_webget.user_agent = std::string(agent);
}

// Returns a copy, so the caller needs no lock. Empty until an agent is set.
std::string WebGet_GetUserAgent() {
  std::lock_guard lock(g_webget.settings_mutex);
  return g_webget.user_agent;
}

void WebGet_CertStoreSetDefaultHandle(void* store) {
  if (!g_webget.initialized) return;
  auto* next = static_cast<CertStoreInterface*>(store);
  // The new reference is taken before the old one is released. Otherwise passing the store that is
  // already set could destroy it in between.
  if (next) next = CertStoreInterface_AddRef(next);
  std::lock_guard lock(g_webget.settings_mutex);
  if (g_webget.default_store) CertStoreInterface_Release(&g_webget.default_store);
  g_webget.default_store = next;
}

bool WebGet_GetConnectionReuse() { return true; }

const char* WebGet_TranslateError(int code) { return String_FromTable(kErrors, code); }
const char* WebGet_TranslateRequestType(int type) { return String_FromTable(kRequestTypes, type); }
// "post" gives 2. Null, an unknown word and "UNKNOWN" itself give 0 alike.
int WebGet_TranslateRequestTypeString(const char* text) {
  if (!text) return 0;
  for (const StringTableItem& row : kRequestTypes)
    if (core::StringCaseEqualTo()(text, row.text)) return row.value;
  return 0;
}
const char* WebGet_TranslateHTTPCode(int code) { return String_FromTable(kHTTPCodes, code); }

// Returns false before init instead of aborting, but compile options outside 32 bits still abort
// in AddRule. A refused rule announces nothing.
bool WebGet_RedirectAdd(std::string_view name, int flags, bool isMutable, std::string_view pattern,
                        std::string_view replacement, int64_t compileOptions, int64_t substituteOptions) {
  if (!g_webget.initialized) return false;
  if (!AddRule(name, flags, isMutable, pattern, replacement, compileOptions, substituteOptions)) return false;
  FireChanged();
  return true;
}

// One announcement covers the batch. True means that the dictionary was processed, not that its
// rules were accepted; the count tested is that of the items given.
bool WebGet_RedirectAddFromDictionary(void* dictionary) {
  if (!g_webget.initialized || !dictionary) return false;
  AddRulesFromDictionary(dictionary);
  if (Dictionary_ItemGetCount(dictionary) > 0) FireChanged();
  return true;
}

// Drops the rule without announcing it; WebGet_RaiseRedirectConfig sends the current set when that
// is wanted.
bool WebGet_RedirectRemove(const char* name) {
  if (!g_webget.initialized || !name) return false;
  std::unique_lock lock(g_webget.rules_mutex);
  for (auto it = g_webget.rules.begin(); it != g_webget.rules.end(); ++it) {
    if (!core::StringCaseEqualTo()((*it)->name, name)) continue;
    if (!(*it)->is_mutable) {
      core::LogWarning("Attempted to remove immutable redirect (%s)", name);
      return false;
    }
    g_webget.rules.erase(it);
    return true;
  }
  return false;
}

bool WebGet_RedirectClearAll() {
  if (!g_webget.initialized) return false;
  std::unique_lock lock(g_webget.rules_mutex);
  g_webget.rules.clear();
  // Emptied rather than released, because the macro functions go on using the same handle.
  if (g_webget.macros) Dictionary_Reset(g_webget.macros);
  return true;
}

bool WebGet_RedirectAddMacro(const char* key, std::string_view value) {
  if (!g_webget.initialized || !key) return false;
  {
    // The inner scope ends the exclusive lock before FireChanged, which needs the shared one.
    std::unique_lock lock(g_webget.rules_mutex);
    Dictionary_SetStringByKey(g_webget.macros, key, value);
  }
  FireChanged();
  return true;
}

bool WebGet_RedirectAddMacrosFromDictionary(void* dictionary) {
  if (!g_webget.initialized || !dictionary) return false;
  AddMacros(dictionary);
  if (Dictionary_ItemGetCount(dictionary) > 0) FireChanged();
  return true;
}

bool WebGet_RedirectRemoveMacro(const char* key) {
  if (!g_webget.initialized || !key) return false;
  std::unique_lock lock(g_webget.rules_mutex);
  return Dictionary_RemoveByKey(g_webget.macros, key);
}

bool WebGet_RaiseRedirectConfig() {
  if (!g_webget.initialized) return false;
  FireChanged();
  return true;
}

// The caller's flags decide both whether macros are expanded and which kind of rule applies. The
// return value reports whether a rule matched; the first expansion alone may alter url and still
// give false.
bool WebGet_Redirect(int flags, std::string& url) {
  if (!g_webget.initialized) return false;
  const bool expand = flags & core::redirect_flags::kExpand;
  const bool resource = flags & core::redirect_flags::kResource;
  if (expand) url = String_Expand(url, nullptr, ExpandKey);
  bool changed = false;
  {
    // Macro lookups take this lock too: never expand while holding it.
    std::shared_lock lock(g_webget.rules_mutex);
    std::string output;
    // Rules form a chain, the next one seeing what the last one produced. With "a" to "b" followed
    // by "b" to "c", the URL "a" ends as "c"; in the opposite order it ends as "b".
    for (const auto& rule : g_webget.rules) {
      // Resource rules run only for resource calls and the others only for web requests, so the
      // two kinds never mix in one call.
      if (!rule->code || ((rule->flags & core::redirect_flags::kResource) != 0) != resource) continue;
      const int result = Substitute(*rule, url, output);
      if (result > 0) {
        if (g_webget.redirect_log) core::LogDebug("Regex substitution %s to %s", url.c_str(), output.c_str());
        // The swap hands the old URL's memory to output, which Substitute overwrites for the next
        // rule.
        url.swap(output);
        changed = true;
      } else if (result < 0) {
        // A failed rule, for instance one that reached the match limit, leaves url as it was, and
        // the remaining rules still run.
        core::LogDebug("Regex substitution failed (%s) (%d)", rule->name.c_str(), result);
      }
    }
  }
  if (expand && changed) {
    // The callback reads this copy while String_Expand works, so it must stay alive and unchanged
    // until the call returns.
    const std::string before = url;
    url = String_Expand(before, const_cast<std::string*>(&before), ExpandKeyWithUrl);
    return true;
  }
  return changed;
}

// A null url is treated as empty. The text comes back unchanged when no rule or macro applies or
// before init.
std::string WebGet_Redirect(int flags, const char* url) {
  std::string text = url ? url : "";
  WebGet_Redirect(flags, text);
  return text;
}

int64_t WebGet_RedirectFlagsFromStringList(const char* list) { return BitsOf(kRedirectFlags, list); }
int64_t WebGet_RedirectCompileOptionsFromStringList(const char* list) { return BitsOf(kRedirectCompileOptions, list); }
int64_t WebGet_RedirectSubstituteOptionsFromStringList(const char* list) {
  return BitsOf(kRedirectSubstituteOptions, list);
}

// Takes four address bytes. With a first report at 1000 the result is true and next becomes 4600;
// a report at 2000 gives false and does not move next; one at 4600 passes again. Entries stay
// until WebGet_Remove clears them.
bool WebGet_ErrorFilter(const uint8_t ip[4], int port) {
  if (!g_webget.initialized || !ip) return false;
  const double now = Time_GetCurrent();
  std::lock_guard lock(g_webget.filter_mutex);
  for (FilterEntry& entry : g_webget.filter) {
    if (std::equal(entry.ip.begin(), entry.ip.end(), ip) && entry.port == port) {
      if (entry.next > now) return false;
      entry.next = now + kErrorFilterSeconds;
      return true;
    }
  }
  FilterEntry entry;
  std::copy(ip, ip + 4, entry.ip.begin());
  entry.port = port;
  entry.next = now + kErrorFilterSeconds;
  g_webget.filter.push_back(entry);
  return true;
}

// A script mask with the top bit set may arrive negative: -2147483648 becomes 2147483648, which
// passes AddRule's range check. The three texts must not be null, as they turn into string views.
bool WebGet_RedirectAddInterop(const char* name, int32_t flags, bool isMutable, const char* pattern,
                               const char* replacement, int64_t compileOptions, int64_t substituteOptions) {
  // Script numbers are masks: take their low 32 bits as they are.
  return WebGet_RedirectAdd(name, flags, isMutable, pattern, replacement,
                            static_cast<int64_t>(static_cast<uint32_t>(compileOptions)),
                            static_cast<int64_t>(static_cast<uint32_t>(substituteOptions)));
}

std::string WebGet_RedirectInterop(int32_t flags, const char* url) { return WebGet_Redirect(flags, url); }

namespace core::webget {

bool IsInitialized() { return g_webget.initialized.load(); }

CertStoreInterface* CertStoreGetDefault() {
  if (g_webget.initialized) {
    std::lock_guard lock(g_webget.settings_mutex);
    // The reference is added under the lock, so another thread cannot replace and release the
    // store first. The caller owns the result.
    if (g_webget.default_store) return CertStoreInterface_AddRef(g_webget.default_store);
  }
  return core::Authenticate::Get()->GetTableCertStore("app");
}

}  // namespace core::webget
