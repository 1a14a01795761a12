// The page's native functions of the script bridge, run by node against a
// recording XMLHttpRequest: their argument checks, the requests they make
// and what the page gets back.
#include "browser/cef/cefscriptinvoker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/strw.h"
#include "tests/core/test_util.h"

namespace {

using browser::cef::CEFScriptInvoker::NativeFunctionSource;

// The scripts run with this one program. Where it cannot be executed, the test that needs it is
// skipped and the purely native one still runs.
constexpr const char* kNode = "/usr/bin/node";

// Makes a double-quoted literal that JavaScript reads back as the same text. Quotes and line
// breaks inside a function's source therefore cannot end the literal early.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  core::JsonEscapeAppend(out, text);
  return out + "\"";
}

// The arguments and the response are pasted into the script as they stand, so they must be valid
// JavaScript. The expected text is compared with the output of JSON.stringify character by
// character: no spaces, and the result or error comes before the requests.
struct Case {
  const char* native;
  const char* args;  // JSON array
  const char* xhr;   // {status, text, fail}
  const char* expected;
};

// One line of JSON per case: the result (or the error's message) and the
// requests made, as [method, url, async, body].
std::vector<std::string> RunCases(const std::vector<Case>& cases) {
  std::string script =
      "var log = [], next = {};\n"
      "globalThis.XMLHttpRequest = function() {};\n"
      "XMLHttpRequest.prototype.open = function(m, u, a) { this.m = m; this.u = u; this.a = a; };\n"
      "XMLHttpRequest.prototype.send = function(b) {\n"
      "  log.push([this.m, this.u, this.a, b]);\n"
      "  if (next.fail) throw new Error('NetworkError: failed');\n"
      "  this.status = next.status; this.responseText = next.text;\n"
      "};\n"
      "var natives = {};\n";
  // The indirect eval runs each source in the global scope, where the variables of this node
  // module are not visible. That is why XMLHttpRequest is placed on globalThis.
  for (const char* name : {"invoke", "createInstance", "releaseInstance", "hasInstance"})
    script += "natives." + std::string(name) + " = (0, eval)(" + Quoted(NativeFunctionSource(name)) + ");\n";
  // Each entry becomes an array that the loop reads by position: the function's name, its
  // arguments, then the prepared response.
  script += "var cases = [";
  for (const Case& c : cases)
    script += std::string("[") + Quoted(c.native) + ", " + c.args + ", " + c.xhr + "],\n";
  // The log is replaced for each case, so requests never mix. An undefined result is written as
  // the string 'undefined', because JSON.stringify would drop the property and hide the difference
  // between no result and a missing one.
  script +=
      "];\n"
      "for (var c of cases) {\n"
      "  log = []; next = c[2]; var out;\n"
      "  try { var r = natives[c[0]].apply(null, c[1]); out = {result: r === undefined ? 'undefined' : r}; }\n"
      "  catch (e) { out = {error: e.message}; }\n"
      "  out.requests = log;\n"
      "  console.log(JSON.stringify(out));\n"
      "}\n";
  // The directory must last until node has finished, and it does, since it lives to the end of the
  // function.
  test_util::TempDir dir;
  const std::string path = dir.Path("natives.js");
  test_util::WriteFile(path, script);
  std::string output;
  EXPECT_EQ(test_util::RunCommand(std::string(kNode) + " " + path, &output), 0) << output;
  std::vector<std::string> lines;
  std::istringstream in(output);
  // The script prints one line per case in the order given, so the index of a line is the index of
  // its case.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(CEFScriptInvokerTest, NativesCheckTheirArgumentsAndMakeTheRequests) {
  if (access(kNode, X_OK) != 0) GTEST_SKIP() << "node missing";
  // The backslashes belong to the JavaScript literal, so the page receives the text {"r":2} as its
  // response.
  const char* ok200 = R"j({"status":200,"text":"{\"r\":2}"})j";
  const char* created = R"j({"status":201,"text":"inst-1"})j";
  const char* empty201 = R"j({"status":201,"text":""})j";
  const char* s204 = R"j({"status":204,"text":""})j";
  const char* s404 = R"j({"status":404,"text":""})j";
  const char* s400 = R"j({"status":400,"text":""})j";
  const char* s500 = R"j({"status":500,"text":"x"})j";
  const char* fail = R"j({"fail":true})j";
  // Wrong counts and types throw before any request is made, and an id with an apostrophe or an
  // empty one returns undefined, also without a request. After a request, an unfitting status
  // gives false. An empty 201 body gives true, and a third argument that is no string is sent as
  // an empty "c=".
  const std::vector<Case> cases = {
      {"invoke", R"j(["id1", "{\"m\":1}"])j", ok200,
       R"j({"result":"{\"r\":2}","requests":[["POST","https://interop/?a=id1",false,"{\"m\":1}"]]})j"},
      {"invoke", R"j(["id1"])j", ok200, R"j({"error":"Invoke - Invalid argument count","requests":[]})j"},
      {"invoke", R"j([5, "{}"])j", ok200, R"j({"error":"Invoke - Invalid argument type (instanceId)","requests":[]})j"},
      {"invoke", R"j(["id1", 7])j", ok200, R"j({"error":"Invoke - Invalid argument type (method)","requests":[]})j"},
      {"invoke", R"j(["it's", "{}"])j", ok200, R"j({"result":"undefined","requests":[]})j"},
      {"invoke", R"j(["id1", "{}"])j", s500, R"j({"result":false,"requests":[["POST","https://interop/?a=id1",false,"{}"]]})j"},
      {"invoke", R"j(["id1", "{}"])j", fail,
       R"j({"error":"NetworkError: failed","requests":[["POST","https://interop/?a=id1",false,"{}"]]})j"},
      {"createInstance", R"j(["w1", "Test.Echo"])j", created,
       R"j({"result":"inst-1","requests":[["GET","https://interop/?a=w1&b=Test.Echo&c=",false,null]]})j"},
      {"createInstance", R"j(["w1", "T", "want"])j", created,
       R"j({"result":"inst-1","requests":[["GET","https://interop/?a=w1&b=T&c=want",false,null]]})j"},
      {"createInstance", R"j(["w1", "T", 5])j", empty201,
       R"j({"result":true,"requests":[["GET","https://interop/?a=w1&b=T&c=",false,null]]})j"},
      {"createInstance", R"j(["w1", "T"])j", s400,
       R"j({"result":false,"requests":[["GET","https://interop/?a=w1&b=T&c=",false,null]]})j"},
      {"createInstance", R"j(["Test.Echo"])j", created, R"j({"error":"CreateInstance - Invalid argument count","requests":[]})j"},
      {"createInstance", R"j([1, "T"])j", created,
       R"j({"error":"CreateInstance - Invalid argument type (window instance id)","requests":[]})j"},
      {"createInstance", R"j(["w1", {}])j", created,
       R"j({"error":"CreateInstance - Invalid argument type (type name)","requests":[]})j"},
      {"createInstance", R"j(["w1", "T'x"])j", created, R"j({"result":"undefined","requests":[]})j"},
      {"createInstance", R"j(["w1", "T", "i'd"])j", created, R"j({"result":"undefined","requests":[]})j"},
      // A release answers true when the instance went, a look-up when it exists.
      {"releaseInstance", R"j(["i1"])j", s204,
       R"j({"result":true,"requests":[["DELETE","https://interop/?a=i1&b=&c=",false,null]]})j"},
      {"releaseInstance", R"j(["i1"])j", s404,
       R"j({"result":false,"requests":[["DELETE","https://interop/?a=i1&b=&c=",false,null]]})j"},
      {"releaseInstance", R"j([])j", s204, R"j({"error":"ReleaseInstance - Invalid argument count","requests":[]})j"},
      {"releaseInstance", R"j([3])j", s204,
       R"j({"error":"ReleaseInstance - Invalid argument type (instance id)","requests":[]})j"},
      {"hasInstance", R"j(["i1"])j", s204,
       R"j({"result":true,"requests":[["HEAD","https://interop/?a=i1&b=&c=",false,null]]})j"},
      {"hasInstance", R"j(["i1"])j", s404,
       R"j({"result":false,"requests":[["HEAD","https://interop/?a=i1&b=&c=",false,null]]})j"},
      {"hasInstance", R"j(["a&b=c"])j", s204,
       R"j({"result":true,"requests":[["HEAD","https://interop/?a=a%26b%3Dc&b=&c=",false,null]]})j"},
      {"hasInstance", R"j([""])j", s204, R"j({"result":"undefined","requests":[]})j"},
      {"hasInstance", R"j([])j", s204, R"j({"error":"HasInstance - Invalid argument count","requests":[]})j"},
      {"hasInstance", R"j([null])j", s204, R"j({"error":"HasInstance - Invalid argument type (instance id)","requests":[]})j"},
  };
  const std::vector<std::string> lines = RunCases(cases);
  // Has to stop the test on a mismatch, because the loop below reads a line for each case. A
  // script that fails to parse would print no results.
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(lines[i], cases[i].expected) << cases[i].native << " " << cases[i].args;
}

// The source is an expression that yields a function, which is what the eval in RunCases needs.
// Any other name, even a real JavaScript global such as eval, gives an empty string.
TEST(CEFScriptInvokerTest, OnlyTheFourNativesExist) {
  for (const char* name : {"invoke", "createInstance", "releaseInstance", "hasInstance"})
    EXPECT_TRUE(NativeFunctionSource(name).starts_with("(function()")) << name;
  EXPECT_TRUE(NativeFunctionSource("eval").empty());
  EXPECT_TRUE(NativeFunctionSource("").empty());
}

}  // namespace
