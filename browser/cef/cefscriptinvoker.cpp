#include "browser/cef/cefscriptinvoker.h"

#include <atomic>
#include <initializer_list>
#include <string>

#include "browser/cef/engine/object.h"
#include "browser/cef/engine/request.h"
#include "browser/cef/handler/resourcehandlers.h"
#include "core/log.h"

namespace browser::cef::CEFScriptInvoker {
namespace {

// The request every native ends in. An id, type or instance holding "'" is
// refused (undefined); the answer is the text (true when empty) for 200 and
// 201, true for 204 (has, release) and false for anything else. A failed
// synchronous request throws, and the native with it.
constexpr std::string_view kRequest =
    "function(method, id, type, instance, body) {"
    "if (!id || id.indexOf(\"'\") >= 0 || type.indexOf(\"'\") >= 0 || instance.indexOf(\"'\") >= 0) "
    "return undefined;"
    "var req = new XMLHttpRequest();"
    "var url = 'https://interop/?a=' + encodeURIComponent(id);"
    "if (body) { req.open(method, url, false); req.send(body); }"
    "else { req.open(method, url + '&b=' + encodeURIComponent(type) + '&c=' + encodeURIComponent(instance), "
    "false); req.send(null); }"
    "if (req.status === 200 || req.status === 201) return req.responseText === '' ? true : req.responseText;"
    "return req.status === 204;"
    "}";

struct Check {
  const char* test;
  const char* message;
};

// A native: its argument checks, each throwing its message, then the request.
std::string Native(std::initializer_list<Check> checks, std::string_view call) {
  std::string source = "(function() { var r = ";
  source += kRequest;
  source += "; var a = arguments; ";
  for (const Check& c : checks) {
    source += "if (";
    source += c.test;
    source += ") throw new Error('";
    source += c.message;
    source += "'); ";
  }
  source += "return r(";
  source += call;
  source += "); })";
  return source;
}

const std::string& Sources(int index) {
  static const std::string sources[] = {
      Native({{"a.length < 2", "Invoke - Invalid argument count"},
              {"typeof a[0] !== 'string'", "Invoke - Invalid argument type (instanceId)"},
              {"typeof a[1] !== 'string'", "Invoke - Invalid argument type (method)"}},
             "'POST', a[0], '', '', a[1]"),
      Native({{"a.length < 2", "CreateInstance - Invalid argument count"},
              {"typeof a[0] !== 'string'", "CreateInstance - Invalid argument type (window instance id)"},
              {"typeof a[1] !== 'string'", "CreateInstance - Invalid argument type (type name)"}},
             "'GET', a[0], a[1], a.length > 2 && typeof a[2] === 'string' ? a[2] : '', ''"),
      // A release is a DELETE, a look-up a HEAD: a GET would be taken as a
      // create.
      Native({{"a.length < 1", "ReleaseInstance - Invalid argument count"},
              {"typeof a[0] !== 'string'", "ReleaseInstance - Invalid argument type (instance id)"}},
             "'DELETE', a[0], '', '', ''"),
      Native({{"a.length < 1", "HasInstance - Invalid argument count"},
              {"typeof a[0] !== 'string'", "HasInstance - Invalid argument type (instance id)"}},
             "'HEAD', a[0], '', '', ''"),
  };
  return sources[index];
}

constexpr std::string_view kNames[] = {"invoke", "createInstance", "releaseInstance", "hasInstance"};

// The program's own calls: pages never reach it, their natives run in the
// page.
class CEFScriptInvokerImpl final : public handler::Counted<handler::V8Handler> {
 public:
  bool Execute(const cef_string_t*, ScopedRefPtr<cef_v8value_t>, const handler::V8Values&,
               ScopedRefPtr<cef_v8value_t>&, cef_string_t*) override {
    return false;
  }

 private:
};

}  // namespace

std::string_view NativeFunctionSource(std::string_view name) {
  for (int i = 0; i < 4; ++i)
    if (kNames[i] == name) return Sources(i);
  return {};
}

cef_v8handler_t* GetV8Handler() {
  for (std::string_view name : kNames) {
    engine::CefString n(name), source(NativeFunctionSource(name));
    if (!cef_engine_set_native_function(n.get(), source.get()))
      core::LogError("Failed to install the page's native function %.*s", static_cast<int>(name.size()),
                     name.data());
  }
  return (new CEFScriptInvokerImpl())->cef();
}

}  // namespace browser::cef::CEFScriptInvoker
