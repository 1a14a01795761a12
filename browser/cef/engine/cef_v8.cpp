// The page side's script objects over Runtime: a context is a frame's page
// (its default script context), values are copies or references to objects
// that stay in the page, and extensions are scripts installed in every new
// document. Calls wait for Chromium, so they are made off TID_IO (the page
// side runs on TID_RENDERER).

#include <chrono>
#include <cmath>
#include <thread>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "browser/cef/engine/cef.h"
#include "browser/cef/engine/devtools.h"
#include "browser/cef/engine/engine.h"
#include "core/dictionary.h"
#include "core/log.h"

namespace browser::cef::engine {

namespace {

namespace kind = core::dictionary_kind;

// Implements CEF's script context, value and exception structs as reference-counted objects whose
// function tables are filled with lambdas, and turns script work into Runtime protocol calls. A
// context evaluates code through EvaluateIn, and FromRemote makes the reply a value that keeps its
// object id and a reference to the context. Later property reads, writes and calls on that value
// go through CallOn, and Settle swaps page arrays for local copies. Two kinds of failure are kept
// apart: protocol errors arrive as error text, script errors as exceptionDetails inside a
// successful reply. Shared state is a per-thread stack of entered contexts and the engine's lists
// of page scripts and native functions, which are changed under the engine's mutex.
class V8Context;
class V8Value;

// Innermost context last. Each entry owns one reference, added by enter and given back by the
// matching exit, so a raw pointer here stays valid while it is on the stack. Being thread_local,
// it needs no lock, and a context entered on one thread is not current on another.
thread_local std::vector<V8Context*> t_entered;

// Immutable once built. It is made both from script errors (ExceptionOf) and from plain error
// text, where the source is often empty and the line is 0. Source line text and columns are not
// kept, so those getters answer null or 0.
class V8Exception : public RefCounted {
 public:
  V8Exception(std::string message, std::string source, int line)
      : message_(std::move(message)), source_(std::move(source)), line_(line) {
    InitFace(face_, this);
    auto& s = face_.s;
    s.get_message = [](cef_v8exception_t* self) { return UserFree(Self(self)->message_); };
    s.get_source_line = [](cef_v8exception_t*) -> cef_string_userfree_t { return nullptr; };
    s.get_script_resource_name = [](cef_v8exception_t* self) { return UserFree(Self(self)->source_); };
    s.get_line_number = [](cef_v8exception_t* self) { return Self(self)->line_; };
    s.get_start_position = [](cef_v8exception_t*) { return 0; };
    s.get_end_position = [](cef_v8exception_t*) { return 0; };
    s.get_start_column = [](cef_v8exception_t*) { return 0; };
    s.get_end_column = [](cef_v8exception_t*) { return 0; };
  }
  static V8Exception* Self(cef_v8exception_t* s) { return OwnerOf<V8Exception>(s); }
  cef_v8exception_t* Raw() { return &face_.s; }
  const std::string& message() const { return message_; }

 private:
  Face<cef_v8exception_t> face_;
  std::string message_;
  std::string source_;
  int line_;
};

// exceptionDetails of a Runtime reply as an exception (one reference).
cef_v8exception_t* ExceptionOf(void* details) {
  // The three sources are tried from most to least specific: an Error object has a description, a
  // thrown primitive such as throw "x" has only a value, and text is the general fallback.
  std::string message = GetString(details, "exception.description");
  if (message.empty()) message = GetString(details, "exception.value");
  if (message.empty()) message = GetString(details, "text");
  // "Error: text\n    at ..." reads as the script's own message.
  const size_t nl = message.find('\n');
  // Only the first line is kept, which drops the stack trace that V8 puts into an Error's
  // description.
  if (nl != std::string::npos) message.resize(nl);
  // "Uncaught " is 9 characters long, so "Uncaught TypeError: x" becomes "TypeError: x".
  if (message.rfind("Uncaught ", 0) == 0) message.erase(0, 9);
  return (new V8Exception(message, GetString(details, "url"), static_cast<int>(GetInt(details, "lineNumber")) + 1))
      ->Raw();
}

class V8Context : public RefCounted {
 public:
  // Takes over the caller's reference to the frame. get_global and eval are not set here, because
  // they need value code defined further down; NewV8Context fills them in.
  explicit V8Context(cef_frame_t* frame) : frame_(frame) {
    InitFace(face_, this);
    auto& s = face_.s;
    s.is_valid = [](cef_v8context_t* self) -> int {
      cef_frame_t* f = Self(self)->frame_.get();
      return f && f->is_valid(f) ? 1 : 0;
    };
    s.get_browser = [](cef_v8context_t* self) -> cef_browser_t* { return BrowserOfFrame(Self(self)->frame_.get()); };
    s.get_frame = [](cef_v8context_t* self) -> cef_frame_t* { return Self(self)->frame_.share(); };
    s.enter = [](cef_v8context_t* self) -> int {
      // The stack stores a plain pointer, so this reference is what keeps the context alive until
      // exit, even if the caller drops its own.
      self->base.add_ref(&self->base);
      t_entered.push_back(Self(self));
      return 1;
    };
    s.exit = [](cef_v8context_t* self) -> int {
      // Searched from the top, so a context entered twice loses its most recent entry first. A
      // context that this thread has not entered gives 0 and releases nothing.
      for (auto it = t_entered.rbegin(); it != t_entered.rend(); ++it) {
        if (*it == Self(self)) {
          // A reverse iterator's base() points one past its element, so it is advanced once first
          // to erase the element that was found.
          t_entered.erase(std::next(it).base());
          self->base.release(&self->base);
          return 1;
        }
      }
      return 0;
    };
    s.is_same = [](cef_v8context_t* self, cef_v8context_t* that) -> int {
      Ref<cef_v8context_t> other(that);
      // Self casts the struct back to its owner, so the size is compared first to turn away a
      // struct of another layout. Ref has taken over the argument's reference and drops it on each
      // path.
      if (!other || other->base.size != sizeof(cef_v8context_t)) return 0;
      // Several context objects can exist for one frame, so identity is decided by frame id and
      // not by pointer.
      return FrameIdOf(Self(self)->frame_.share()) == FrameIdOf(Self(other.get())->frame_.share()) ? 1 : 0;
    };
  }
  static V8Context* Self(cef_v8context_t* s) { return OwnerOf<V8Context>(s); }
  cef_v8context_t* Share() { return engine::Share(face_); }
  // Worked out anew for each call, not stored, because a frame's session and context id can change
  // when it navigates.
  FrameTarget Target() const { return TargetOfFrame(frame_.get()); }

  // A Runtime command in this page; the reply, or null with *error set.
  MessagePtr Call(std::string_view method, const std::string& params, std::string* error) const;

 private:
  Face<cef_v8context_t> face_;
  Ref<cef_frame_t> frame_;
};

// Tells which fields of a V8Value count. The three number kinds share n_, kArray is a local copy
// in items_, and kRemote names a page object by id. kFunction is either a page function with an
// object id or a native one with a handler.
enum class Kind { kUndefined, kNull, kBool, kInt, kUInt, kDouble, kString, kArray, kRemote, kFunction };

// One class serves all kinds of value. Primitives and arrays live here and need no page; objects
// and page functions are only an id plus the context through which it can be used. Fields that
// don't belong to the kind keep their defaults, which is why getters such as get_int_value can
// read them without checking the kind.
class V8Value : public RefCounted {
 public:
  explicit V8Value(Kind k) : kind_(k) { Init(); }

  static V8Value* Self(cef_v8value_t* s) { return OwnerOf<V8Value>(s); }
  // To be checked before Self on a value handed in from outside, since Self trusts the pointer. It
  // also covers null.
  static bool IsOurs(cef_v8value_t* s) { return s && s->base.size == sizeof(cef_v8value_t) && s->is_valid; }
  cef_v8value_t* Raw() { return &face_.s; }

  Kind kind_;
  bool b_ = false;
  // A double holds each int32 and uint32 exactly, so one field is enough for the three number
  // kinds.
  double n_ = 0;
  std::string str_;
  std::vector<Ref<cef_v8value_t>> items_;
  // Remote objects and functions.
  std::string object_id_;
  std::string subtype_;
  // Set only together with object_id_. Holding the context keeps its frame reachable for later
  // calls and for the release in the destructor.
  Ref<cef_v8context_t> context_;
  // Native functions.
  std::string name_;
  Ref<cef_v8handler_t> handler_;
  // Left by a failed get_value_bykey or execute_function. It stays until clear_exception or the
  // next execute_function; other failing calls don't record anything here.
  Ref<cef_v8exception_t> exception_;

  // The page keeps an object alive for as long as its id is held, so dropping the last reference
  // here has to give the id back, or the page would leak it. Values without an id send nothing.
  ~V8Value() override {
    if (!object_id_.empty() && context_) {
      FrameTarget t = V8Context::Self(context_.get())->Target();
      SendCommand(t.session, "Runtime.releaseObject", "{\"objectId\":" + JsonQuote(object_id_) + "}");
    }
  }

  // The protocol's CallArgument for this value; false when it cannot cross.
  bool Argument(std::string* out) const {
    // On success *out is overwritten as a whole, so callers can reuse one string. Two things
    // cannot cross: a native function, which has no object id, and an array that holds page
    // objects or functions at some depth.
    switch (kind_) {
      case Kind::kUndefined:
        *out = "{}";
        return true;
      case Kind::kNull:
        *out = "{\"value\":null}";
        return true;
      case Kind::kBool:
        *out = b_ ? "{\"value\":true}" : "{\"value\":false}";
        return true;
      case Kind::kInt:
      // Printed through int64_t because to_string on a double would give "5.000000", and because a
      // uint32 such as 4294967295 does not fit an int32.
      case Kind::kUInt:
        *out = "{\"value\":" + std::to_string(static_cast<int64_t>(n_)) + "}";
        return true;
      case Kind::kDouble:
        // JSON has no spelling for NaN or the infinities, so the protocol carries them as strings
        // in a separate field.
        if (std::isnan(n_)) *out = "{\"unserializableValue\":\"NaN\"}";
        else if (std::isinf(n_)) *out = n_ > 0 ? "{\"unserializableValue\":\"Infinity\"}" : "{\"unserializableValue\":\"-Infinity\"}";
        else {
          char buffer[40];
          // 17 significant digits are enough to read the same double back. The longest results are
          // about 24 characters, well inside the buffer.
          std::snprintf(buffer, sizeof buffer, "%.17g", n_);
          *out = std::string("{\"value\":") + buffer + "}";
        }
        return true;
      case Kind::kString:
        *out = "{\"value\":" + JsonQuote(str_) + "}";
        return true;
      case Kind::kArray: {
        std::string json;
        if (!ArrayJson(&json)) return false;
        *out = "{\"value\":" + json + "}";
        return true;
      }
      case Kind::kRemote:
      case Kind::kFunction:
        if (object_id_.empty()) return false;
        *out = "{\"objectId\":" + JsonQuote(object_id_) + "}";
        return true;
    }
    return false;
  }

 private:
  // Builds plain JSON for an array's items, nested arrays included. A slot left empty by
  // set_value_byindex and an undefined item both become null, because JSON has no undefined.
  bool ArrayJson(std::string* out) const {
    std::string json = "[";
    for (size_t i = 0; i < items_.size(); ++i) {
      if (i) json += ',';
      V8Value* v = items_[i] && IsOurs(items_[i].get()) ? Self(items_[i].get()) : nullptr;
      std::string arg;
      if (!v) {
        json += "null";
      } else if (v->kind_ == Kind::kArray) {
        if (!v->ArrayJson(&arg)) return false;
        json += arg;
      } else if (v->kind_ == Kind::kRemote || v->kind_ == Kind::kFunction) {
        // An object id is valid only as a whole argument, not inside a JSON value, so one such
        // item makes the whole array impossible to pass.
        return false;
      } else if (v->kind_ == Kind::kUndefined) {
        json += "null";
      } else {
        v->Argument(&arg);
        // {"value":X} -> X
        json += arg.substr(9, arg.size() - 10);
      }
    }
    *out = json + "]";
    return true;
  }

  void Init();
  Face<cef_v8value_t> face_;
};

cef_v8value_t* NewValue(Kind k) { return (new V8Value(k))->Raw(); }

// Chooses the narrowest kind that holds the number exactly: 5 becomes kInt, 3000000000 is past the
// int32 range and becomes kUInt, and 5000000000, 2.5, NaN and the infinities stay kDouble.
cef_v8value_t* NewNumber(double n) {
  Kind k = Kind::kDouble;
  // signbit looks at n only when it is zero, so -0.0 fails the test and stays a double that keeps
  // its sign, while 0 becomes kInt.
  if (std::floor(n) == n && !std::signbit(n == 0 ? n : 1.0)) {
    if (n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max())
      k = Kind::kInt;
    else if (n >= 0 && n <= std::numeric_limits<uint32_t>::max())
      k = Kind::kUInt;
  } else if (std::floor(n) == n && n < 0 && n >= std::numeric_limits<int32_t>::min()) {
    k = Kind::kInt;
  }
  auto* v = new V8Value(k);
  v->n_ = n;
  return v->Raw();
}

// A value of JSON data (arrays copied, objects as null: they never arrive
// by value here).
cef_v8value_t* FromJsonItem(void* container, void* item) {
  switch (Dictionary_ItemGetType(container, item)) {
    case kind::kBoolean: {
      bool b = false;
      Dictionary_ItemGetBoolean(container, item, &b);
      auto* v = new V8Value(Kind::kBool);
      v->b_ = b;
      return v->Raw();
    }
    case kind::kInt64:
    case kind::kFloat64: {
      double d = 0;
      // Integers and fractions are both read as double and NewNumber picks the kind, so 3 and 3.0
      // in the JSON give the same kInt value.
      Dictionary_ItemGetFloat(container, item, &d);
      return NewNumber(d);
    }
    case kind::kString: {
      auto* v = new V8Value(Kind::kString);
      const auto& s = Dictionary_ItemGetString(container, item);
      v->str_ = s ? *s : "";
      return v->Raw();
    }
    case kind::kList: {
      auto* v = new V8Value(Kind::kArray);
      void* list = nullptr;
      Dictionary_ItemGetDictionaryHandle(container, item, &list);
      void* child = nullptr;
      // Recurses for nested lists; items_ takes over the one reference that each converted child
      // comes with. An empty or unreadable list gives an empty array.
      for (bool ok = list && Dictionary_ItemGetFirst(list, &child); ok && child;
           ok = Dictionary_ItemGetNext(list, child, &child))
        v->items_.emplace_back(FromJsonItem(list, child));
      return v->Raw();
    }
    default:
      return NewValue(Kind::kNull);
  }
}

// The value a Runtime RemoteObject stands for.
cef_v8value_t* FromRemote(void* object, const Ref<cef_v8context_t>& context) {
  const std::string type = GetString(object, "type");
  const std::string subtype = GetString(object, "subtype");
  if (type == "undefined") return NewValue(Kind::kUndefined);
  if (type == "object" && subtype == "null") return NewValue(Kind::kNull);
  if (type == "boolean") {
    auto* v = new V8Value(Kind::kBool);
    v->b_ = GetBool(object, "value");
    return v->Raw();
  }
  if (type == "number") {
    // Numbers that JSON cannot carry come as text in unserializableValue, with no usable value
    // field, so it has to be looked at first.
    const std::string special = GetString(object, "unserializableValue");
    if (special == "NaN") return NewNumber(std::nan(""));
    if (special == "Infinity") return NewNumber(std::numeric_limits<double>::infinity());
    if (special == "-Infinity") return NewNumber(-std::numeric_limits<double>::infinity());
    if (special == "-0") return NewNumber(-0.0);
    return NewNumber(GetDouble(object, "value"));
  }
  if (type == "string") {
    auto* v = new V8Value(Kind::kString);
    v->str_ = GetString(object, "value");
    return v->Raw();
  }
  // The text of a bigint ends in n; atof stops there, so "12n" gives 12. Beyond 2^53 the double
  // can no longer hold each integer exactly.
  if (type == "bigint") return NewNumber(std::atof(GetString(object, "unserializableValue").c_str()));
  auto* v = new V8Value(type == "function" ? Kind::kFunction : Kind::kRemote);
  v->object_id_ = GetString(object, "objectId");
  v->subtype_ = subtype;
  v->context_ = context;
  return v->Raw();
}

// Blocks until the reply arrives. A non-null reply means only that the protocol accepted the
// command; a script that threw is still reported in exceptionDetails, which the caller must check.
// *error is left untouched on success.
MessagePtr V8Context::Call(std::string_view method, const std::string& params, std::string* error) const {
  Engine* engine = Current();
  FrameTarget t = Target();
  if (!engine || t.session.empty()) {
    *error = "the page is gone";
    return nullptr;
  }
  MessagePtr reply = engine->pipe.Call(t.session, method, params);
  if (!reply->error.empty()) {
    *error = reply->error;
    return nullptr;
  }
  return reply;
}

// Whether an evaluation met a document that was being replaced.
bool Transient(const std::string& error) {
  return error.find("navigated or closed") != std::string::npos ||
         error.find("Cannot find context") != std::string::npos;
}

// Runtime.evaluate in the frame's current document. The main frame's is
// Chromium's default; a document being replaced is waited for (2 s).
MessagePtr EvaluateIn(const V8Context* ctx, const std::string& expression, std::string* error) {
  // Attempts run from 0 to 50 with a 40 ms pause between them, so there are at most 51 calls and
  // 50 pauses, 2000 ms plus the time of the calls. Errors that are not transient return at once.
  for (int attempt = 0;; ++attempt) {
    // Must be read inside the loop: after a navigation the frame has a new context id, and
    // repeating the old one would fail each time.
    FrameTarget t = ctx->Target();
    std::string params = "{\"expression\":" + JsonQuote(expression);
    if (!t.main && t.context_id) params += ",\"contextId\":" + std::to_string(t.context_id);
    params += "}";
    MessagePtr reply = ctx->Call("Runtime.evaluate", params, error);
    if (reply || attempt >= 50 || !Transient(*error)) return reply;
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
}

// Runs function_source on the value (as this) with arguments; the answer as
// a value, or null with *exception set.
cef_v8value_t* CallOn(V8Value* target, const std::string& function_source, const std::vector<std::string>& args,
                      bool by_value, Ref<cef_v8exception_t>* exception) {
  // Local arrays, strings, numbers and native functions have no id, so property calls on them end
  // here unless the caller dealt with them first.
  if (target->object_id_.empty() || !target->context_) {
    *exception = Ref<cef_v8exception_t>((new V8Exception("not an object of the page", "", 0))->Raw());
    return nullptr;
  }
  std::string params = "{\"objectId\":" + JsonQuote(target->object_id_) +
                       ",\"functionDeclaration\":" + JsonQuote(function_source) + ",\"arguments\":[";
  for (size_t i = 0; i < args.size(); ++i) params += (i ? "," : "") + args[i];
  params += std::string("],\"returnByValue\":") + (by_value ? "true" : "false") + "}";
  std::string error;
  MessagePtr reply = V8Context::Self(target->context_.get())->Call("Runtime.callFunctionOn", params, &error);
  if (!reply) {
    *exception = Ref<cef_v8exception_t>((new V8Exception(error, "", 0))->Raw());
    return nullptr;
  }
  void* details = nullptr;
  // The command itself succeeded, but the function threw.
  if (Dictionary_GetDictionaryByKey(reply->result, "exceptionDetails", &details) && details) {
    *exception = Ref<cef_v8exception_t>(ExceptionOf(details));
    return nullptr;
  }
  void* result = nullptr;
  Dictionary_GetDictionaryByKey(reply->result, "result", &result);
  if (by_value) {
    void* container = nullptr;
    void* item = nullptr;
    if (result && Dictionary_ItemFindByKey(result, "value", nullptr, &item) && item) {
      container = result;
      return FromJsonItem(container, item);
    }
    // An undefined result has no value field in the reply, so its absence is read as undefined and
    // not as a failure.
    return NewValue(Kind::kUndefined);
  }
  return FromRemote(result, target->context_);
}

// Arrays come back as copies: the page's array is read by value.
cef_v8value_t* Settle(cef_v8value_t* value) {
  V8Value* v = V8Value::Self(value);
  if (v->kind_ != Kind::kRemote || v->subtype_ != "array") return value;
  Ref<cef_v8value_t> remote(value);
  Ref<cef_v8exception_t> exception;
  cef_v8value_t* copy = CallOn(v, "function(){return this}", {}, true, &exception);
  // When the copy succeeds, remote goes out of scope and releases the page's array. When it fails,
  // for instance on an array that refers to itself, take() hands the reference to the caller
  // instead.
  return copy ? copy : remote.take();
}

void SetException(V8Value* v, Ref<cef_v8exception_t> exception) { v->exception_ = std::move(exception); }

// Fills the function table. Lambdas without captures are needed, as the struct holds plain C
// function pointers, so each one finds its object through Self. It stands here because it uses
// CallOn and Settle.
void V8Value::Init() {
  InitFace(face_, this);
  auto& s = face_.s;
  s.is_valid = [](cef_v8value_t*) -> int { return 1; };
  s.is_undefined = [](cef_v8value_t* self) -> int { return Self(self)->kind_ == Kind::kUndefined; };
  s.is_null = [](cef_v8value_t* self) -> int { return Self(self)->kind_ == Kind::kNull; };
  s.is_bool = [](cef_v8value_t* self) -> int { return Self(self)->kind_ == Kind::kBool; };
  s.is_int = [](cef_v8value_t* self) -> int { return Self(self)->kind_ == Kind::kInt; };
  // A non-negative kInt also counts as unsigned. is_int does not do the reverse: a value made by
  // cef_v8value_create_uint(5) is not an int.
  s.is_uint = [](cef_v8value_t* self) -> int {
    V8Value* v = Self(self);
    return v->kind_ == Kind::kUInt || (v->kind_ == Kind::kInt && v->n_ >= 0);
  };
  s.is_double = [](cef_v8value_t* self) -> int {
    Kind k = Self(self)->kind_;
    return k == Kind::kDouble || k == Kind::kInt || k == Kind::kUInt;
  };
  s.is_date = [](cef_v8value_t* self) -> int { return Self(self)->subtype_ == "date"; };
  s.is_string = [](cef_v8value_t* self) -> int { return Self(self)->kind_ == Kind::kString; };
  s.is_object = [](cef_v8value_t* self) -> int {
    Kind k = Self(self)->kind_;
    return k == Kind::kRemote || k == Kind::kArray || k == Kind::kFunction;
  };
  s.is_array = [](cef_v8value_t* self) -> int {
    V8Value* v = Self(self);
    // The second test covers a page array that Settle could not copy.
    return v->kind_ == Kind::kArray || v->subtype_ == "array";
  };
  s.is_array_buffer = [](cef_v8value_t* self) -> int { return Self(self)->subtype_ == "arraybuffer"; };
  s.is_function = [](cef_v8value_t* self) -> int { return Self(self)->kind_ == Kind::kFunction; };
  s.is_same = [](cef_v8value_t* self, cef_v8value_t* that) -> int {
    Ref<cef_v8value_t> other(that);
    if (!IsOurs(other.get())) return 0;
    V8Value *a = Self(self), *b = Self(other.get());
    if (a == b) return 1;
    // Kinds are compared before contents, so an int 5 and a double 5 made by the create functions
    // are different. Objects, functions and arrays are the same only when both pointers are one
    // wrapper, which was answered above.
    if (a->kind_ != b->kind_) return 0;
    switch (a->kind_) {
      case Kind::kUndefined:
      case Kind::kNull:
        return 1;
      case Kind::kBool:
        return a->b_ == b->b_;
      case Kind::kInt:
      case Kind::kUInt:
      case Kind::kDouble:
        return a->n_ == b->n_;
      case Kind::kString:
        return a->str_ == b->str_;
      default:
        return 0;
    }
  };
  s.get_bool_value = [](cef_v8value_t* self) -> int { return Self(self)->b_ ? 1 : 0; };
  s.get_int_value = [](cef_v8value_t* self) -> int32_t { return static_cast<int32_t>(Self(self)->n_); };
  s.get_uint_value = [](cef_v8value_t* self) -> uint32_t { return static_cast<uint32_t>(Self(self)->n_); };
  s.get_double_value = [](cef_v8value_t* self) -> double { return Self(self)->n_; };
  s.get_string_value = [](cef_v8value_t* self) -> cef_string_userfree_t {
    return Self(self)->kind_ == Kind::kString ? UserFree(Self(self)->str_) : nullptr;
  };
  s.has_exception = [](cef_v8value_t* self) -> int { return Self(self)->exception_ ? 1 : 0; };
  s.get_exception = [](cef_v8value_t* self) -> cef_v8exception_t* { return Self(self)->exception_.share(); };
  s.clear_exception = [](cef_v8value_t* self) -> int {
    Self(self)->exception_.reset();
    return 1;
  };
  s.has_value_bykey = [](cef_v8value_t* self, const cef_string_t* key) -> int {
    Ref<cef_v8exception_t> exception;
    // The in operator also finds inherited properties and throws on a primitive, hence
    // Object(this). A failed call reads as "not there".
    Ref<cef_v8value_t> answer(CallOn(Self(self), "function(k){return k in Object(this)}",
                                     {"{\"value\":" + JsonQuote(ToUtf8(key)) + "}"}, true, &exception));
    return answer && Self(answer.get())->b_ ? 1 : 0;
  };
  s.has_value_byindex = [](cef_v8value_t* self, int index) -> int {
    V8Value* v = Self(self);
    if (v->kind_ == Kind::kArray) return index >= 0 && static_cast<size_t>(index) < v->items_.size();
    Ref<cef_v8exception_t> exception;
    Ref<cef_v8value_t> answer(
        CallOn(v, "function(k){return k in Object(this)}", {"{\"value\":" + std::to_string(index) + "}"}, true,
               &exception));
    return answer && Self(answer.get())->b_ ? 1 : 0;
  };
  s.get_value_bykey = [](cef_v8value_t* self, const cef_string_t* key) -> cef_v8value_t* {
    Ref<cef_v8exception_t> exception;
    cef_v8value_t* v = CallOn(Self(self), "function(k){return this[k]}",
                              {"{\"value\":" + JsonQuote(ToUtf8(key)) + "}"}, false, &exception);
    if (!v) {
      // The only property access that keeps its exception, so a null result can be looked into
      // with get_exception.
      SetException(Self(self), exception);
      return nullptr;
    }
    return Settle(v);
  };
  s.get_value_byindex = [](cef_v8value_t* self, int index) -> cef_v8value_t* {
    V8Value* me = Self(self);
    if (me->kind_ == Kind::kArray)
      return index >= 0 && static_cast<size_t>(index) < me->items_.size() ? me->items_[index].share() : nullptr;
    Ref<cef_v8exception_t> exception;
    cef_v8value_t* v = CallOn(me, "function(k){return this[k]}", {"{\"value\":" + std::to_string(index) + "}"},
                              false, &exception);
    return v ? Settle(v) : nullptr;
  };
  s.set_value_bykey = [](cef_v8value_t* self, const cef_string_t* key, cef_v8value_t* value,
                         cef_v8_propertyattribute_t) -> int {
    // Takes over the argument's reference at once, so the early returns release it too.
    Ref<cef_v8value_t> held(value);
    std::string arg;
    if (!IsOurs(held.get()) || !Self(held.get())->Argument(&arg)) return 0;
    Ref<cef_v8exception_t> exception;
    Ref<cef_v8value_t> answer(CallOn(Self(self), "function(k,v){this[k]=v;return true}",
                                     {"{\"value\":" + JsonQuote(ToUtf8(key)) + "}", arg}, true, &exception));
    return answer ? 1 : 0;
  };
  s.set_value_byindex = [](cef_v8value_t* self, int index, cef_v8value_t* value) -> int {
    Ref<cef_v8value_t> held(value);
    V8Value* me = Self(self);
    if (index < 0 || !IsOurs(held.get())) return 0;
    if (me->kind_ == Kind::kArray) {
      // Growing leaves empty slots between the old end and index: setting index 4 in an array of 2
      // gives 5 slots, with 2 and 3 empty. Only this local array changes.
      if (static_cast<size_t>(index) >= me->items_.size()) me->items_.resize(index + 1);
      me->items_[index] = held;
      return 1;
    }
    std::string arg;
    if (!Self(held.get())->Argument(&arg)) return 0;
    Ref<cef_v8exception_t> exception;
    Ref<cef_v8value_t> answer(CallOn(me, "function(k,v){this[k]=v;return true}",
                                     {"{\"value\":" + std::to_string(index) + "}", arg}, true, &exception));
    return answer ? 1 : 0;
  };
  s.get_keys = [](cef_v8value_t* self, cef_string_list_t keys) -> int {
    Ref<cef_v8exception_t> exception;
    Ref<cef_v8value_t> answer(CallOn(Self(self), "function(){return Object.keys(this)}", {}, true, &exception));
    if (!answer) return 0;
    // The names are appended, so what the caller's list already held stays.
    for (auto& item : Self(answer.get())->items_) {
      CefString k(Self(item.get())->str_);
      cef_string_list_append(keys, k.get());
    }
    return 1;
  };
  s.get_array_length = [](cef_v8value_t* self) -> int {
    V8Value* v = Self(self);
    if (v->kind_ == Kind::kArray) return static_cast<int>(v->items_.size());
    Ref<cef_v8exception_t> exception;
    Ref<cef_v8value_t> answer(CallOn(v, "function(){return this.length}", {}, true, &exception));
    // An object without a length answers undefined, whose n_ is 0, so it reads as an empty array.
    return answer ? static_cast<int>(Self(answer.get())->n_) : 0;
  };
  s.get_function_name = [](cef_v8value_t* self) -> cef_string_userfree_t {
    V8Value* v = Self(self);
    // Only native functions have a stored name; a page function is asked for its own.
    if (!v->name_.empty()) return UserFree(v->name_);
    Ref<cef_v8exception_t> exception;
    Ref<cef_v8value_t> answer(CallOn(v, "function(){return this.name}", {}, true, &exception));
    return answer ? UserFree(Self(answer.get())->str_) : nullptr;
  };
  s.get_function_handler = [](cef_v8value_t* self) -> cef_v8handler_t* { return Self(self)->handler_.share(); };
  s.execute_function = [](cef_v8value_t* self, cef_v8value_t* object, size_t count,
                          cef_v8value_t* const* arguments) -> cef_v8value_t* {
    Ref<cef_v8value_t> this_arg(object);
    std::vector<Ref<cef_v8value_t>> args;
    // The callee owns the references of the object and the arguments, so they are taken over
    // before anything can return. The arguments array itself stays the caller's.
    for (size_t i = 0; i < count; ++i) args.emplace_back(arguments[i]);
    V8Value* fn = Self(self);
    fn->exception_.reset();
    // Handled without the page: the handler runs directly on the calling thread.
    if (fn->handler_) {
      // A native function of this program.
      cef_v8value_t* retval = nullptr;
      CefString name(fn->name_), exception;
      std::vector<cef_v8value_t*> raw;
      // The handler in turn owns what it is given, so each argument gets an extra reference for it
      // while args keeps its own.
      for (auto& a : args) raw.push_back(a.share());
      if (!fn->handler_->execute(fn->handler_.get(), name.get(), this_arg.share(), raw.size(), raw.data(), &retval,
                                 exception.out()))
        return nullptr;
      // A handler reports a script error through this string even when it returns success. It then
      // counts as a throw, and a return value set alongside it is released.
      if (exception.get()->length) {
        SetException(fn, Ref<cef_v8exception_t>((new V8Exception(ToUtf8(exception.get()), "", 0))->Raw()));
        if (retval) retval->base.release(&retval->base);
        return nullptr;
      }
      return retval ? retval : NewValue(Kind::kUndefined);
    }
    if (fn->kind_ != Kind::kFunction) return nullptr;
    std::vector<std::string> call_args;
    std::string a;
    if (this_arg && IsOurs(this_arg.get()) && Self(this_arg.get())->Argument(&a))
      call_args.push_back(a);
    else
      call_args.push_back("{}");
    for (auto& arg : args) {
      if (!IsOurs(arg.get()) || !Self(arg.get())->Argument(&a)) return nullptr;
      call_args.push_back(a);
    }
    // Called with this (the global when none) and the arguments.
    Ref<cef_v8exception_t> exception;
    // The page function is itself the this of the helper, so its real this travels as the first
    // argument. Calling f with 1 and 2 and no object sends {}, {"value":1}, {"value":2} and runs
    // f.apply(globalThis, [1, 2]).
    cef_v8value_t* v = CallOn(fn, "function(t,...a){return this.apply(t===undefined?globalThis:t,a)}", call_args,
                              false, &exception);
    if (!v) {
      SetException(fn, exception);
      return nullptr;
    }
    return Settle(v);
  };
  s.execute_function_with_context = [](cef_v8value_t* self, cef_v8context_t* context, cef_v8value_t* object,
                                       size_t count, cef_v8value_t* const* arguments) -> cef_v8value_t* {
    // A page function already carries the context it came from, so this one is held only to
    // release its reference when the call returns.
    Ref<cef_v8context_t> held(context);
    return Self(self)->Raw()->execute_function(self, object, count, arguments);
  };
}

}  // namespace

// V8Context members that make values.
namespace {

// The global object is returned as a reference, so reads and writes on it act on the live page.
// Null when the page is gone or the evaluation fails.
cef_v8value_t* GlobalOf(cef_v8context_t* self) {
  V8Context* ctx = V8Context::Self(self);
  std::string error;
  MessagePtr reply = EvaluateIn(ctx, "globalThis", &error);
  if (!reply) return nullptr;
  void* result = nullptr;
  Dictionary_GetDictionaryByKey(reply->result, "result", &result);
  return FromRemote(result, Ref<cef_v8context_t>(ctx->Share()));
}

int Eval(cef_v8context_t* self, const cef_string_t* code, const cef_string_t* url, int, cef_v8value_t** retval,
         cef_v8exception_t** exception) {
  // Both outputs are cleared first, so the caller never sees stale pointers on an early return.
  if (retval) *retval = nullptr;
  if (exception) *exception = nullptr;
  V8Context* ctx = V8Context::Self(self);
  std::string expression = ToUtf8(code);
  const std::string source = ToUtf8(url);
  // The marker starts on a new line so that a // comment ending the code cannot swallow it. It
  // gives the script its URL, which ExceptionOf later reads back.
  if (!source.empty()) expression += "\n//# sourceURL=" + source;
  std::string error;
  MessagePtr reply = EvaluateIn(ctx, expression, &error);
  if (!reply) {
    if (exception) *exception = (new V8Exception(error, source, 0))->Raw();
    return 0;
  }
  void* details = nullptr;
  if (Dictionary_GetDictionaryByKey(reply->result, "exceptionDetails", &details) && details) {
    if (exception) *exception = ExceptionOf(details);
    return 0;
  }
  void* result = nullptr;
  Dictionary_GetDictionaryByKey(reply->result, "result", &result);
  cef_v8value_t* value = Settle(FromRemote(result, Ref<cef_v8context_t>(ctx->Share())));
  // Without retval nobody would own the value, so it is released here, which also frees a page
  // object behind it.
  if (retval)
    *retval = value;
  else
    value->base.release(&value->base);
  return 1;
}

}  // namespace

// Takes over the frame's reference and returns a context with exactly one reference.
cef_v8context_t* NewV8Context(cef_frame_t* frame) {
  if (!frame) return nullptr;
  auto* ctx = new V8Context(frame);
  auto& s = const_cast<cef_v8context_t&>(*ctx->Share());
  // A new object starts with one reference and Share added a second; dropping the first leaves the
  // caller's.
  ctx->Release();
  s.get_global = GlobalOf;
  s.eval = Eval;
  return &s;
}

// Builds the script that gives a page the table __klEngineNative of native function sources. It
// must run once per document, since redefining the fixed property with a new table throws, and
// before the code that uses the bindings. All sources share one script, so a syntax error in one
// keeps the whole table from being installed.
std::string NativePrelude(const std::vector<std::pair<std::string, std::string>>& functions) {
  // A table without a prototype, so that a name such as toString is not found by inheritance and
  // mistaken for an implementation.
  std::string script = "(()=>{const t=Object.create(null);";
  // The parentheses make a source an expression. The name "add" with function(a,b){return a+b}
  // gives t["add"]=(function(a,b){return a+b});
  for (const auto& [name, source] : functions) script += "t[" + JsonQuote(name) + "]=(" + source + ");";
  script +=
      "Object.defineProperty(globalThis,\"__klEngineNative\",{value:Object.freeze(t),"
      "enumerable:false,writable:false,configurable:false});})();";
  return script;
}

// Copies the code and rewrites matching declarations, working on text without parsing the script.
// Native declarations are an extension of V8's syntax that an ordinary page script would reject.
std::string BindNativeDeclarations(std::string_view code) {
  // "native function NAME();" becomes a binding to the page-side
  // implementation, looked up when the declaring function runs.
  std::string out;
  size_t i = 0;
  constexpr std::string_view kDecl = "native function ";
  while (i < code.size()) {
    const size_t at = code.find(kDecl, i);
    if (at == std::string_view::npos) break;
    size_t j = at + kDecl.size();
    size_t name_end = j;
    // The cast is required: isalnum is undefined for negative values, which a char from UTF-8 text
    // can have.
    while (name_end < code.size() && (std::isalnum(static_cast<unsigned char>(code[name_end])) ||
                                      code[name_end] == '_' || code[name_end] == '$'))
      ++name_end;
    size_t k = name_end;
    while (k < code.size() && code[k] == ' ') ++k;
    // Without a name followed by empty parentheses the text stays as it is, as with native
    // function f(x). Moving i past the keyword keeps the search from finding the same place again.
    if (name_end == j || code.substr(k, 2) != "()") {
      out.append(code.substr(i, j - i));
      i = j;
      continue;
    }
    k += 2;
    while (k < code.size() && code[k] == ' ') ++k;
    // The semicolon may be missing, since the replacement brings its own.
    if (k < code.size() && code[k] == ';') ++k;
    const std::string name(code.substr(j, name_end - j));
    out.append(code.substr(i, at - i));
    // A name without an implementation becomes a function that throws when called, so the rest of
    // the extension still loads and the error names what is missing.
    out += "var " + name + "=(globalThis.__klEngineNative&&globalThis.__klEngineNative[" + JsonQuote(name) +
           "])||function(){throw new Error(" + JsonQuote("native function " + name + " is not available") + ")};";
    i = k;
  }
  // Copies the text after the last match, or the whole code when there was none.
  out.append(code.substr(i));
  return out;
}

}  // namespace browser::cef::engine

using namespace browser::cef::engine;

extern "C" {

// Returns a new reference that the caller must release, or null when this thread has entered no
// context.
cef_v8context_t* cef_v8context_get_current_context(void) {
  return t_entered.empty() ? nullptr : t_entered.back()->Share();
}
cef_v8context_t* cef_v8context_get_entered_context(void) { return cef_v8context_get_current_context(); }
int cef_v8context_in_context(void) { return t_entered.empty() ? 0 : 1; }

cef_v8value_t* cef_v8value_create_undefined(void) { return NewValue(Kind::kUndefined); }
cef_v8value_t* cef_v8value_create_null(void) { return NewValue(Kind::kNull); }
cef_v8value_t* cef_v8value_create_bool(int value) {
  auto* v = new V8Value(Kind::kBool);
  v->b_ = value != 0;
  return v->Raw();
}
cef_v8value_t* cef_v8value_create_int(int32_t value) {
  auto* v = new V8Value(Kind::kInt);
  v->n_ = value;
  return v->Raw();
}
cef_v8value_t* cef_v8value_create_uint(uint32_t value) {
  auto* v = new V8Value(Kind::kUInt);
  v->n_ = value;
  return v->Raw();
}
// Stays kDouble even for a whole number, unlike NewNumber, so a 5 made here is not an int.
cef_v8value_t* cef_v8value_create_double(double value) {
  auto* v = new V8Value(Kind::kDouble);
  v->n_ = value;
  return v->Raw();
}
cef_v8value_t* cef_v8value_create_string(const cef_string_t* value) {
  auto* v = new V8Value(Kind::kString);
  v->str_ = ToUtf8(value);
  return v->Raw();
}
// The array is local: no page is involved until it is passed as an argument, and then it goes by
// value. A length of zero or less gives an empty array.
cef_v8value_t* cef_v8value_create_array(int length) {
  auto* v = new V8Value(Kind::kArray);
  for (int i = 0; i < length; ++i) v->items_.emplace_back(NewValue(Kind::kUndefined));
  return v->Raw();
}
// Has a handler but no object id, so this program can call it through execute_function but cannot
// pass it to the page.
cef_v8value_t* cef_v8value_create_function(const cef_string_t* name, cef_v8handler_t* handler) {
  auto* v = new V8Value(Kind::kFunction);
  v->name_ = ToUtf8(name);
  v->handler_ = Ref<cef_v8handler_t>(handler);
  return v->Raw();
}

// Fails without an engine or with empty code. The handler's reference is released on return: the
// natives that the code declares bind to the page-side table, not to this handler. Registering the
// same extension twice adds its script twice.
int cef_register_extension(const cef_string_t* extension_name, const cef_string_t* javascript_code,
                           cef_v8handler_t* handler) {
  Ref<cef_v8handler_t> held(handler);
  Engine* engine = Current();
  const std::string code = ToUtf8(javascript_code);
  if (!engine || code.empty()) return 0;
  std::lock_guard<std::mutex> lock(engine->mutex);
  engine->page_scripts.push_back(BindNativeDeclarations(code));
  core::LogDebug("Chromium engine: extension %s installed for new documents", ToUtf8(extension_name).c_str());
  return 1;
}

int cef_engine_set_native_function(const cef_string_t* name, const cef_string_t* function_source) {
  Engine* engine = Current();
  const std::string n = ToUtf8(name), source = ToUtf8(function_source);
  if (!engine || n.empty() || source.empty()) return 0;
  std::lock_guard<std::mutex> lock(engine->mutex);
  // Names stay unique: a second call with a known name replaces the source in place and keeps its
  // position. The source is stored unchecked, so a mistake in it shows only when the page runs it.
  for (auto& [key, value] : engine->native_functions) {
    if (key == n) {
      value = source;
      return 1;
    }
  }
  engine->native_functions.emplace_back(n, source);
  return 1;
}

}  // extern "C"
