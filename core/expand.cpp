#include "core/expand.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

#include "core/builtinkeys.h"
#include "core/dictionary.h"
#include "core/encoding.h"
#include "core/executable.h"
#include "core/hash.h"
#include "core/hmac.h"
#include "core/log.h"
#include "core/path.h"
#include "core/socket.h"
#include "core/str.h"
#include "core/time.h"
#include "core/url.h"

namespace core {

TruncatingStringBuf::int_type TruncatingStringBuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  text_.push_back(traits_type::to_char_type(c));
  return c;
}

std::streamsize TruncatingStringBuf::xsputn(const char* data, std::streamsize count) {
  text_.append(data, static_cast<size_t>(count));
  return count;
}

TruncatingStringBuf::int_type TruncatingStringBuf::underflow() {
  if (read_ >= text_.size()) return traits_type::eof();
  return traits_type::to_int_type(text_[read_]);
}

TruncatingStringBuf::int_type TruncatingStringBuf::uflow() {
  if (read_ >= text_.size()) return traits_type::eof();
  return traits_type::to_int_type(text_[read_++]);
}

std::streamsize TruncatingStringBuf::xsgetn(char* data, std::streamsize count) {
  const size_t n = std::min(static_cast<size_t>(count), text_.size() - std::min(read_, text_.size()));
  std::memcpy(data, text_.data() + read_, n);
  read_ += n;
  return static_cast<std::streamsize>(n);
}

std::streamsize TruncatingStringBuf::showmanyc() {
  return read_ < text_.size() ? static_cast<std::streamsize>(text_.size() - read_) : -1;
}

TruncatingStringBuf::pos_type TruncatingStringBuf::seekoff(off_type offset, std::ios_base::seekdir direction,
                                                           std::ios_base::openmode which) {
  const pos_type failed(off_type(-1));
  off_type result = -1;
  if (which & std::ios_base::out) {
    const off_type base = direction == std::ios_base::beg ? 0 : static_cast<off_type>(text_.size());
    if (base + offset < 0) return failed;
    text_.resize(static_cast<size_t>(base + offset));
    read_ = std::min(read_, text_.size());
    result = base + offset;
  }
  if (which & std::ios_base::in) {
    const off_type size = static_cast<off_type>(text_.size());
    const off_type base = direction == std::ios_base::beg   ? 0
                          : direction == std::ios_base::cur ? static_cast<off_type>(read_)
                                                            : size;
    read_ = static_cast<size_t>(std::clamp<off_type>(base + offset, 0, size));
    result = static_cast<off_type>(read_);
  }
  return result < 0 ? failed : pos_type(result);
}

TruncatingStringBuf::pos_type TruncatingStringBuf::seekpos(pos_type position, std::ios_base::openmode which) {
  return seekoff(off_type(position), std::ios_base::beg, which);
}

}  // namespace core

namespace {

// Limits of one String_Expand call, so that a short self-referring text can
// neither hang the process nor exhaust memory.
constexpr int kMaxDepth = 32;
constexpr size_t kMaxOpenBraces = 16;
constexpr size_t kMaxSubstitutions = 100000;
constexpr size_t kMaxOutputGrowth = size_t{16} << 20;
constexpr int kLoggedInput = 256;

const int kDataValueIndex = std::ios_base::xalloc();

const StringKeyExpander kDefaultStringExpanders[] = {
    ExpandPlatform,
    ExpandBasic,
    ExpandMath,
    ExpandCore,
    Path_ExpandKey,
    Executable_ExpandKey,
    core::Base64::ExpandKey,
    Hash_ExpandKey,
    URL_ExpandKey,
    Socket_ExpandKey,
    HMAC_ExpandKey,
};

// What one expansion may spend, shared by the expansions a callback starts
// for a value (a task argument naming another): they are part of the same
// work, so their depth and substitutions count against the same limits.
struct Budget {
  int depth = kMaxDepth;  // left at the macro being looked up now
  size_t substitutions = 0;
  bool over_budget = false;
  bool too_deep_logged = false;
};

// The budget of the expansion running on this thread, if any.
thread_local Budget* t_budget = nullptr;

struct Expansion {
  void* context = nullptr;
  StringExpandCallback callback = nullptr;
  uint64_t time = 0;
  core::TruncatingStringStream output;
  core::TruncatingStringStream value;
  bool value_is_data = false;  // of the last value looked up
  Budget* budget = nullptr;
  size_t output_limit = 0;
  bool too_nested = false;  // a pass met more open braces than it can hold
};

// False once the expansion has to give up: the caller's text is then the
// result, unchanged.
bool CheckBudget(Expansion& e) {
  Budget& b = *e.budget;
  if (b.substitutions > kMaxSubstitutions || e.output.Text().size() > e.output_limit) b.over_budget = true;
  return !b.over_budget && !e.too_nested;
}

// Finds the value of one macro into e.value; false when no source answers.
// depth is what is left at this macro, for the expansions a callback starts.
bool LookUp(Expansion& e, const std::string& key, const std::string& args, const std::optional<std::string>& fallback,
            std::string_view before, int depth) {
  const core::StringCaseEqualTo eq;
  e.value.Reset();
  e.value_is_data = true;
  if (eq(key, "this")) {
    e.value.Text().assign(before);
    return true;
  }
  for (StringKeyExpander expander : kDefaultStringExpanders)
    if (expander(key.c_str(), args.c_str(), e.value)) return true;
  if (eq(key, "time") || eq(key, "time60")) {
    e.value.Text() += std::to_string(e.time);
    return true;
  }
  if (e.callback) {
    e.value.iword(kDataValueIndex) = 0;
    e.budget->depth = depth;
    if (e.callback(e.context, key.c_str(), args.c_str(), e.value)) {
      e.value_is_data = e.value.iword(kDataValueIndex) != 0;
      return true;
    }
  }
  if (fallback) {
    e.value.Text().assign(*fallback);
    return true;
  }
  return false;
}

void Pass(Expansion& e, std::string_view input, int depth) {
  std::string& out = e.output.Text();
  if (depth <= 0) {
    if (!std::exchange(e.budget->too_deep_logged, true))
      Log_PrintInt(core::log_level::kDebug, __FILE__, __LINE__, 0,
                   "String expansion failed, too deep macro in macro expansion [%.*s]", static_cast<int>(input.size()),
                   input.data());
    out.append(input);
    CheckBudget(e);
    return;
  }
  --depth;
  const size_t start = out.size();
  size_t braces[kMaxOpenBraces];
  size_t open = 0;
  for (const char c : input) {
    if (c == '{') {
      if (open == kMaxOpenBraces) {
        Log_PrintInt(core::log_level::kDebug, __FILE__, __LINE__, 0,
                     "String expansion failed, too many nested braces [%.*s]", static_cast<int>(input.size()),
                     input.data());
        // Cutting the text here would lose what follows: give up on all of it.
        e.too_nested = true;
        return;
      }
      braces[open++] = out.size();
      out.push_back('{');
      continue;
    }
    if (c != '}' || open == 0) {
      out.push_back(c);
      continue;
    }
    const size_t at = braces[open - 1];
    if (out.size() == at + 1) {  // "{}" stays
      out.push_back('}');
      --open;
      continue;
    }
    const std::string_view macro = std::string_view(out).substr(at + 1);
    std::string key(macro), args;
    std::optional<std::string> fallback;
    if (const size_t colon = macro.find(':'); colon != std::string_view::npos) {
      key.resize(colon);
      args = macro.substr(colon + 1);
    }
    if (args.empty()) {
      if (const size_t bars = key.find("||"); bars != std::string::npos) {
        fallback = key.substr(bars + 2);
        key.resize(bars);
      }
    }
    if (!LookUp(e, key, args, fallback, std::string_view(out).substr(start, braces[0] - start), depth)) {
      out.push_back('}');
      --open;
      continue;
    }
    ++e.budget->substitutions;
    out.resize(at);
    const std::string& value = e.value.Text();
    if (!e.value_is_data && value.find('}') != std::string::npos) {
      const std::string copy = value;
      Pass(e, copy, depth);
    } else {
      out.append(value);
    }
    if (!CheckBudget(e)) return;
    // A value that opens a macro continues into the following input; data
    // never does.
    if (e.value_is_data || value.empty() || value[0] != '{') --open;
  }
}

}  // namespace

std::string String_Expand(std::string_view text, void* context, StringExpandCallback callback) {
  // A text without braces holds no macro: it comes out as it is, without
  // the streams of an expansion.
  if (text.find_first_of("{}") == std::string_view::npos) return std::string(text);
  // Nested in another expansion on this thread (a callback expanding a
  // value): it goes on with that one's budget, from the depth it was at.
  Budget own;
  Budget* const outer = t_budget;
  Budget& budget = outer ? *outer : own;
  const int depth = budget.depth;
  t_budget = &budget;
  Expansion e;
  e.context = context;
  e.callback = callback;
  e.budget = &budget;
  const double now = Time_GetCurrentEncodedGMT();
  e.time = now > 0 ? static_cast<uint64_t>(std::floor(now)) : 0;
  e.output_limit = text.size() + kMaxOutputGrowth;
  if (!budget.over_budget) Pass(e, text, depth);
  t_budget = outer;
  budget.depth = depth;
  if (e.too_nested) return std::string(text);
  if (budget.over_budget) {
    // Said once, by the outermost expansion.
    if (!outer)
      core::LogError("String expansion failed, expansion budget exceeded [%.*s]",
                     static_cast<int>(std::min<size_t>(text.size(), kLoggedInput)), text.data());
    return std::string(text);
  }
  return std::move(e.output.Text());
}

bool String_ExpandDictionary(void* dictionary, void* context, StringExpandCallback callback) {
  namespace kind = core::dictionary_kind;
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(dictionary, &item); more;
       more = Dictionary_ItemGetNext(dictionary, item, &item)) {
    const int type = Dictionary_ItemGetType(dictionary, item);
    if (type == kind::kString) {
      const char* text = nullptr;
      int length = 0;
      // A text without braces stays as it is: no copy to store back.
      if (Dictionary_ItemGetBufferPtr(dictionary, item, &text, &length) &&
          std::string_view(text, static_cast<size_t>(length)).find_first_of("{}") != std::string_view::npos)
        Dictionary_ItemSetBuffer(dictionary, item,
                                 String_Expand({text, static_cast<size_t>(length)}, context, callback));
    } else if (type == kind::kList || type == kind::kDictionary) {
      void* child = nullptr;
      if (Dictionary_ItemGetDictionaryHandle(dictionary, item, &child))
        String_ExpandDictionary(child, context, callback);
    }
  }
  return true;
}

void String_ExpandMarkData(std::ostream& out) { out.iword(kDataValueIndex) = 1; }

