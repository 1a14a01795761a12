// The interop wire forms: requests to host "interop" parsed into operation
// and fields, including page input that fits no form, and the three
// process messages built and read back.

#include "browser/cef/interopwire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "browser/cef/scopedcefstring.h"

namespace browser::cef {
// gtest finds this printer by argument-dependent lookup, so it has to stay in the namespace of
// InteropRequest. Declared elsewhere, it would be passed over and a failed comparison would show
// raw bytes.
void PrintTo(const InteropRequest& r, std::ostream* out) {
  *out << "{op " << static_cast<int>(r.op) << ", id '" << r.id << "', instance '" << r.instanceId << "', body '"
       << r.body << "'}";
}
}  // namespace browser::cef

namespace {

using namespace browser::cef;

// A create body "type,window,instance"; anything else fails.
bool FakeCreateParser(std::string_view body, std::string& type, std::string& window, std::string& instance) {
  // In "QVX.Thing,win-1,want-2" the commas are at 9 and 15, so the type is characters 0 to 8, the
  // window the 5 characters from 10, and the instance all from 16 on. A third comma would stay in
  // the instance.
  const size_t a = body.find(',');
  // A missing first comma carries npos into b, so the one check below covers both commas.
  const size_t b = a == std::string_view::npos ? a : body.find(',', a + 1);
  if (b == std::string_view::npos) return false;
  type = body.substr(0, a);
  window = body.substr(a + 1, b - a - 1);
  instance = body.substr(b + 1);
  return true;
}

// Each case passes method, URL and body to the parser and compares the whole request, so a value
// that lands in the wrong field fails as surely as a missing one.
TEST(InteropWireTest, RequestsOfEveryForm) {
  // Bodies come as lists of parts, and the forms that take a body want exactly one. This text has
  // a single comma, so FakeCreateParser would refuse it: an invoke sent down the create path by
  // mistake would give no request.
  const std::vector<std::string> binding{R"({"method":"Get","args":[1]})"};
  const std::vector<std::string> create{"QVX.Thing,win-1,want-2"};
  struct Case {
    const char* method;
    const char* url;
    const std::vector<std::string>* body;
    // The fields stand in the order op, id, instanceId, body. For a create they carry the window,
    // the wanted instance and the type name, whether these came from the query (a, c, b) or from a
    // parsed body.
    std::optional<InteropRequest> expected;
  } cases[] = {
      {"POST", "https://interop/?a=inst-1", &binding, InteropRequest{InteropOp::kInvoke, "inst-1", "", binding[0]}},
      {"GET", "https://interop/?a=win-1&b=QVX.Thing&c=want-2", nullptr,
       InteropRequest{InteropOp::kCreate, "win-1", "want-2", "QVX.Thing"}},
      {"GET", "https://interop/?a=win-1&b=QVX.Thing&c=", nullptr,
       InteropRequest{InteropOp::kCreate, "win-1", "", "QVX.Thing"}},
      {"DELETE", "https://interop/?a=inst-1", nullptr, InteropRequest{InteropOp::kRelease, "inst-1", "", ""}},
      {"HEAD", "https://interop/?a=inst-1", nullptr, InteropRequest{InteropOp::kHas, "inst-1", "", ""}},
      // Query values are percent-decoded.
      {"HEAD", "https://interop/?a=a%20b%2Bc", nullptr, InteropRequest{InteropOp::kHas, "a b+c", "", ""}},
      // The path form; its query is no part of the id, and a query id wins.
      {"DELETE", "https://interop/instances/inst-7?x=1", nullptr, InteropRequest{InteropOp::kRelease, "inst-7", "", ""}},
      {"HEAD", "https://interop/instances/inst-7", nullptr, InteropRequest{InteropOp::kHas, "inst-7", "", ""}},
      {"HEAD", "https://interop/instances/inst-7?a=inst-8", nullptr, InteropRequest{InteropOp::kHas, "inst-8", "", ""}},
      {"POST", "https://interop/instances/inst-7", &binding, InteropRequest{InteropOp::kInvoke, "inst-7", "", binding[0]}},
      {"GET", "https://interop/instances/win-3?b=T", nullptr, InteropRequest{InteropOp::kCreate, "win-3", "", "T"}},
      // A create by body.
      {"POST", "https://interop/instances/", &create, InteropRequest{InteropOp::kCreate, "win-1", "want-2", "QVX.Thing"}},
      {"POST", "https://interop/instances/?t=1", &create,
       InteropRequest{InteropOp::kCreate, "win-1", "want-2", "QVX.Thing"}},
      // The host in capitals is the same host.
      {"HEAD", "https://INTEROP/?a=x", nullptr, InteropRequest{InteropOp::kHas, "x", "", ""}},
      // Without ids the fields stay empty: the dispatch finds nothing.
      {"HEAD", "https://interop/", nullptr, InteropRequest{InteropOp::kHas, "", "", ""}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ParseInteropRequest(c.method, c.url, c.body, &FakeCreateParser), c.expected) << c.method << " " << c.url;
}

// The cases vary one thing at a time around requests that do parse: the method, the number of body
// parts, an empty part, the host or the path. The result must be nullopt, not a request with empty
// fields, which is what a known form without ids gives.
TEST(InteropWireTest, RequestsThatFitNoFormGiveNone) {
  const std::vector<std::string> one{"x"};
  const std::vector<std::string> none;
  const std::vector<std::string> two{"x", "y"};
  const std::vector<std::string> empty{""};
  // This passes the check for one non-empty part and is refused only by FakeCreateParser, so it
  // covers the path where the parser itself fails.
  const std::vector<std::string> badCreate{"no commas"};
  struct Case {
    const char* method;
    const char* url;
    // A null pointer stands for a request without a body and differs from a list with no parts; a
    // POST is refused for both.
    const std::vector<std::string>* body;
  } cases[] = {
      {"PUT", "https://interop/?a=x", &one},
      {"OPTIONS", "https://interop/?a=x", nullptr},
      {"post", "https://interop/?a=x", &one},  // methods are case-sensitive
      {"", "https://interop/?a=x", nullptr},
      {"POST", "https://interop/?a=x", nullptr},
      {"POST", "https://interop/?a=x", &none},
      {"POST", "https://interop/?a=x", &two},
      {"POST", "https://interop/?a=x", &empty},
      {"POST", "https://interop/instances/", &badCreate},
      {"POST", "https://interop/instances/", &empty},
      {"HEAD", "https://other/?a=x", nullptr},
      {"HEAD", "https://interop.example/?a=x", nullptr},
      {"HEAD", "https://interop/elsewhere?a=x", nullptr},
      {"HEAD", "https://interop/instancesX", nullptr},
      {"HEAD", "", nullptr},
      {"HEAD", "not a url at all \x01\xff", nullptr},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ParseInteropRequest(c.method, c.url, c.body, &FakeCreateParser), std::nullopt)
        << c.method << " " << c.url;
}

TEST(InteropWireTest, CreateBodiesNeedTheSkinServer) {
  // Without a skin web server the skin application parses nothing.
  const std::vector<std::string> body{R"({"typename":"T","window":"w"})"};
  // No parser is passed here, so the default one runs. The same method and URL give a create in
  // RequestsOfEveryForm, where the parser accepts the body.
  EXPECT_EQ(ParseInteropRequest("POST", "https://interop/instances/", &body), std::nullopt);
}

// Each message is compared with literal names and arguments before it is read back. A round trip
// alone would not notice a name or an argument order changed on both sides at once.
TEST(InteropWireTest, MessagesBuildAndReadBack) {
  const ScriptTask task{"onDone", "{\"ok\":true}"};
  const ProcessMessageForm run = ScriptTaskRunMessage(task);
  EXPECT_EQ(run.name, "CEFScriptTask::Run");
  EXPECT_EQ(run.arguments, (std::vector<MessageArgument>{"onDone", "{\"ok\":true}"}));
  EXPECT_EQ(ReadScriptTaskRun(run), task);

  // The request and its answer share the name "ContentSize" and are told apart by their arguments:
  // none in the request, two ints in the answer. That is why the request must not read as a size.
  const ProcessMessageForm ask = ContentSizeRequest();
  EXPECT_EQ(ask, (ProcessMessageForm{"ContentSize", {}}));
  EXPECT_TRUE(IsContentSizeRequest(ask));
  EXPECT_EQ(ReadContentSize(ask), std::nullopt);
  const ProcessMessageForm size = ContentSizeMessage({1280, 4000});
  EXPECT_EQ(size.arguments, (std::vector<MessageArgument>{1280, 4000}));
  EXPECT_EQ(ReadContentSize(size), (ContentSize{1280, 4000}));

  const ProcessMessageForm agent = UserAgentMessage("Mozilla/5.0 X");
  EXPECT_EQ(agent, (ProcessMessageForm{"UserAgent", {"Mozilla/5.0 X"}}));
  EXPECT_EQ(ReadUserAgent(agent), "Mozilla/5.0 X");
}

// Every message goes through all three readers, so a reader must refuse a foreign name as well as
// a wrong count or type of arguments under its own name.
TEST(InteropWireTest, MessagesOfTheWrongShapeReadAsNone) {
  struct Case {
    ProcessMessageForm message;
  } cases[] = {
      {{"CEFScriptTask::Run", {"only one"}}},
      {{"CEFScriptTask::Run", {"a", "b", "c"}}},
      {{"CEFScriptTask::Run", {"a", 5}}},
      {{"cefscripttask::run", {"a", "b"}}},
      {{"ContentSize", {1}}},
      {{"ContentSize", {"1", "2"}}},
      {{"ContentSize", {1, 2, 3}}},
      {{"UserAgent", {}}},
      {{"UserAgent", {7}}},
      {{"UserAgent", {"a", "b"}}},
      {{"Other", {"a", "b"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadScriptTaskRun(c.message), std::nullopt) << c.message.name;
    EXPECT_EQ(ReadContentSize(c.message), std::nullopt) << c.message.name;
    EXPECT_EQ(ReadUserAgent(c.message), std::nullopt) << c.message.name;
  }
  // An empty argument list alone does not make a size request; the name has to match too.
  EXPECT_FALSE(IsContentSizeRequest({"UserAgent", {}}));
}

// An engine message over a list of values, each a string, an int or a
// double; every object counts its references.
struct FakeMessage;
// The callbacks get only a cef_list_value_t pointer. As list is the first member, that pointer
// cast to FakeList reaches owner, and through it the values and the count.
struct FakeList {
  cef_list_value_t list{};  // first: the message is found from it
  FakeMessage* owner = nullptr;
};
// Only the table entries set in the constructor can be called. The others are null, the message's
// own add_ref and release among them, so reading this fake must not touch them.
struct FakeMessage {
  cef_process_message_t message{};  // first: the message is found from it
  FakeList fakeList;
  cef_list_value_t& list = fakeList.list;
  std::string name;
  std::vector<std::variant<std::string, int, double>> values;
  // The one reference is the message's own. Each get_argument_list adds another that the reader
  // has to give back, so a count above 1 after a read is a leak.
  int listRefs = 1;
  static FakeMessage* OfList(cef_list_value_t* l) { return reinterpret_cast<FakeList*>(l)->owner; }
  static FakeMessage* Of(cef_process_message_t* m) { return reinterpret_cast<FakeMessage*>(m); }
  // A copy would keep owner and the list reference pointing into the source object, and its
  // callbacks would then answer with the source's values.
  FakeMessage(const FakeMessage&) = delete;
  FakeMessage() {
    fakeList.owner = this;
    list.base.add_ref = [](cef_base_ref_counted_t* b) { ++OfList(reinterpret_cast<cef_list_value_t*>(b))->listRefs; };
    // Follows the engine's convention of returning 1 when the last reference goes. Nothing is
    // freed, because the test owns the object.
    list.base.release = [](cef_base_ref_counted_t* b) {
      return --OfList(reinterpret_cast<cef_list_value_t*>(b))->listRefs == 0 ? 1 : 0;
    };
    list.get_size = [](cef_list_value_t* l) { return OfList(l)->values.size(); };
    list.get_type = [](cef_list_value_t* l, size_t i) {
      const auto& v = OfList(l)->values[i];
      // The variant's index gives the type: 0 is a string, 1 an int, 2 a double. Reordering the
      // alternatives in values would break this mapping.
      return v.index() == 0 ? VTYPE_STRING : v.index() == 1 ? VTYPE_INT : VTYPE_DOUBLE;
    };
    // The string is newly allocated and belongs to the caller, which has to free it. std::get
    // throws on another type, so get_type must be asked first.
    list.get_string = [](cef_list_value_t* l, size_t i) {
      cef_string_userfree_t s = cef_string_userfree_utf16_alloc();
      *s = ToCefString(std::get<std::string>(OfList(l)->values[i]));
      return s;
    };
    list.get_int = [](cef_list_value_t* l, size_t i) { return std::get<int>(OfList(l)->values[i]); };
    message.get_name = [](cef_process_message_t* m) {
      cef_string_userfree_t s = cef_string_userfree_utf16_alloc();
      *s = ToCefString(Of(m)->name);
      return s;
    };
    // Returned objects carry a reference for the caller, hence the count goes up before the
    // pointer is handed out.
    message.get_argument_list = [](cef_process_message_t* m) {
      ++Of(m)->listRefs;
      return &Of(m)->list;
    };
  }
};

TEST(InteropWireTest, EngineMessagesReadIntoForms) {
  FakeMessage m;
  m.name = "CEFScriptTask::Run";
  m.values = {std::string("cb"), std::string("{\"x\":1}")};
  auto form = FromEngineMessage(&m.message);
  ASSERT_TRUE(form);
  EXPECT_EQ(ReadScriptTaskRun(*form), (ScriptTask{"cb", "{\"x\":1}"}));
  EXPECT_EQ(m.listRefs, 1);
  m.name = "ContentSize";
  m.values = {640, 2000};
  form = FromEngineMessage(&m.message);
  ASSERT_TRUE(form);
  EXPECT_EQ(ReadContentSize(*form), (ContentSize{640, 2000}));
  // Values of other types fit no form.
  m.values = {640, 20.5};
  // The double spoils the whole message even though the int before it is readable; no partial form
  // comes back.
  EXPECT_EQ(FromEngineMessage(&m.message), std::nullopt);
  EXPECT_EQ(FromEngineMessage(nullptr), std::nullopt);
  // The refused read has to release the list as well, not just the reads that succeed.
  EXPECT_EQ(m.listRefs, 1);
}

TEST(InteropWireTest, EngineMessagesRoundTrip) {
  // The forms cover a two-byte UTF-8 character that must survive the way through UTF-16, an empty
  // argument list, a negative int and the largest 32-bit int.
  for (const ProcessMessageForm& form : {ScriptTaskRunMessage({"name \xc3\xa9", "{\"a\":[1,2]}"}), ContentSizeRequest(),
                                         ContentSizeMessage({-1, 2147483647}), UserAgentMessage("Agent/1.0")}) {
    cef_process_message_t* message = ToEngineMessage(form);
    ASSERT_NE(message, nullptr) << form.name;
    EXPECT_EQ(FromEngineMessage(message), form) << form.name;
    // A result of 1 means this was the last reference, so neither building nor reading the message
    // kept one.
    EXPECT_EQ(message->base.release(&message->base), 1);
  }
}

}  // namespace
