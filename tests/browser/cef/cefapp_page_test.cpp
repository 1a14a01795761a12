// The application object's page side against a fake page: the script task
// reaching DispatchInteropCallback and its answer, the content size, and
// the user agent report.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "browser/cef/cefapp.h"
#include "browser/cef/interopwire.h"
#include "browser/cef/scopedcefstring.h"
#include "core/webget.h"
#include "tests/core/test_util.h"

namespace {

using namespace browser::cef;

// A page value; references are not counted (the test owns them all).
struct Value {
  // The only storage the code under test touches directly. Value-initialised, so a table entry the
  // constructor leaves out stays null and calling it would crash the test.
  cef_v8value_t v{};  // first: the value is found from it
  enum Kind { kUndefined, kString, kInt, kArray, kFunction, kObject } kind = kUndefined;
  std::string text;
  int number = 0;
  // Not owned: the listed values must outlive this one. The same holds for the property values.
  std::vector<Value*> items;
  std::map<std::string, Value*> properties;
  // Needed on a kFunction value before it is run, because calling an empty std::function throws.
  std::function<Value*()> call;

  // Works only for pointers that came from a Value and only while v sits at offset zero.
  static Value* Of(cef_v8value_t* v) { return reinterpret_cast<Value*>(v); }
  // The lambdas capture nothing, as they must to become C function pointers, so each one gets back
  // to its Value through Of.
  explicit Value(Kind k = kUndefined) : kind(k) {
    v.base.add_ref = [](cef_base_ref_counted_t*) {};
    // Answering 0 says that references remain, which suits values living on the test's stack.
    v.base.release = [](cef_base_ref_counted_t*) { return 0; };
    v.is_string = [](cef_v8value_t* s) { return Of(s)->kind == kString ? 1 : 0; };
    v.is_int = [](cef_v8value_t* s) { return Of(s)->kind == kInt ? 1 : 0; };
    v.is_array = [](cef_v8value_t* s) { return Of(s)->kind == kArray ? 1 : 0; };
    v.is_function = [](cef_v8value_t* s) { return Of(s)->kind == kFunction ? 1 : 0; };
    v.get_int_value = [](cef_v8value_t* s) { return Of(s)->number; };
    v.get_string_value = [](cef_v8value_t* s) {
      cef_string_userfree_t out = cef_string_userfree_utf16_alloc();
      *out = ToCefString(Of(s)->text);
      return out;
    };
    v.get_array_length = [](cef_v8value_t* s) { return static_cast<int>(Of(s)->items.size()); };
    // An index outside the items gives null instead of reading past the vector.
    v.get_value_byindex = [](cef_v8value_t* s, int i) -> cef_v8value_t* {
      auto& items = Of(s)->items;
      return i >= 0 && static_cast<size_t>(i) < items.size() ? &items[static_cast<size_t>(i)]->v : nullptr;
    };
    v.get_value_bykey = [](cef_v8value_t* s, const cef_string_t* key) -> cef_v8value_t* {
      auto& props = Of(s)->properties;
      const auto it = props.find(ToUtf8(key));
      return it == props.end() ? nullptr : &it->second->v;
    };
    v.execute_function = [](cef_v8value_t* s, cef_v8value_t* object, size_t count,
                            cef_v8value_t* const* arguments) -> cef_v8value_t* {
      // As the engine does: what is handed in carries a reference.
      if (object) object->base.release(&object->base);
      for (size_t i = 0; i < count; ++i)
        if (arguments[i]) arguments[i]->base.release(&arguments[i]->base);
      // Null from call is passed on as null, which differs from returning a Value of kind
      // kUndefined.
      Value* result = Of(s)->call();
      return result ? &result->v : nullptr;
    };
  }
};

// One frame of a page: evaluations answer from a table; messages sent to
// the browser side are kept.
struct Page;
// Pairs an engine struct with a pointer to its page. The engine callbacks receive only the struct,
// so casting it back to the Part is how they reach the shared state.
template <typename T>
struct Part {
  T object{};  // first: the page is found from it
  Page* page = nullptr;
  static Page* Of(T* object) { return reinterpret_cast<Part*>(object)->page; }
};

// Frame, context and browser are three views of one page: the browser leads to the frame, the
// frame to the context, and the context to the global object and the evaluation table. Tests fill
// global and evals, run a handler, then look at evaluated, sent and entered.
struct Page {
  Part<cef_frame_t> framePart;
  Part<cef_v8context_t> contextPart;
  Part<cef_browser_t> browserPart;
  cef_frame_t& frame = framePart.object;
  cef_v8context_t& context = contextPart.object;
  cef_browser_t& browser = browserPart.object;
  Value global{Value::kObject};
  std::map<std::string, Value*> evals;  // missing: the evaluation throws
  std::vector<std::string> evaluated;
  std::vector<ProcessMessageForm> sent;
  // Depth of context entries: enter adds one and exit takes one away, so 0 after a call means they
  // were balanced.
  int entered = 0;

  static Page* OfFrame(cef_frame_t* f) { return Part<cef_frame_t>::Of(f); }
  static Page* OfContext(cef_v8context_t* c) { return Part<cef_v8context_t>::Of(c); }
  static Page* OfBrowser(cef_browser_t* b) { return Part<cef_browser_t>::Of(b); }
  // A copy's references and page pointers would still lead to the original page, so copying is
  // ruled out.
  Page(const Page&) = delete;
  Page() {
    framePart.page = contextPart.page = browserPart.page = this;
    for (cef_base_ref_counted_t* base : {&frame.base, &context.base, &browser.base}) {
      base->add_ref = [](cef_base_ref_counted_t*) {};
      base->release = [](cef_base_ref_counted_t*) { return 0; };
    }
    frame.get_v8context = [](cef_frame_t* f) { return &OfFrame(f)->context; };
    frame.send_process_message = [](cef_frame_t* f, cef_process_id_t target, cef_process_message_t* message) {
      EXPECT_EQ(target, PID_BROWSER);
      // The form is read before the release below, which may end the message. A message that does
      // not convert is not kept, so it shows up as a missing entry in sent.
      if (auto form = FromEngineMessage(message)) OfFrame(f)->sent.push_back(*form);
      message->base.release(&message->base);
    };
    browser.get_main_frame = [](cef_browser_t* b) { return &OfBrowser(b)->frame; };
    // The comma operator does the counting first and then yields 1, the success answer.
    context.enter = [](cef_v8context_t* c) { return ++OfContext(c)->entered, 1; };
    context.exit = [](cef_v8context_t* c) { return --OfContext(c)->entered, 1; };
    context.get_global = [](cef_v8context_t* c) { return &OfContext(c)->global.v; };
    context.eval = [](cef_v8context_t* c, const cef_string_t* code, const cef_string_t*, int line,
                      cef_v8value_t** retval, cef_v8exception_t** exception) {
      Page* page = OfContext(c);
      EXPECT_EQ(line, 1);
      // Recorded before the lookup, so a script that fails is still seen in evaluated.
      page->evaluated.push_back(ToUtf8(code));
      *exception = nullptr;
      // The match is on the exact script text. A miss returns 0 and leaves retval untouched, with
      // the exception null.
      const auto it = page->evals.find(page->evaluated.back());
      if (it == page->evals.end()) return 0;
      *retval = &it->second->v;
      return 1;
    };
  }
};

// Registered during static initialisation, before the tests run; GoogleTest takes ownership of the
// environment.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new test_util::CentreEnvironment);

// Holds one reference to the application object and one to its render process handler for each
// test, and gives both back before WebGet is removed.
class CEFAppPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WebGet_Init());
    app_ = CEFApp::Get();
    render_ = app_->get_render_process_handler(app_);
  }
  void TearDown() override {
    render_->base.release(&render_->base);
    app_->base.release(&app_->base);
    WebGet_Remove();
  }
  // Delivers the form as a message from the browser process and tells whether the handler took it.
  // The null check is an EXPECT because the ASSERT macros cannot be used in a function that
  // returns a value.
  bool Receive(Page& page, const ProcessMessageForm& form) {
    cef_process_message_t* message = ToEngineMessage(form);
    EXPECT_NE(message, nullptr);
    return render_->on_process_message_received(render_, &page.browser, &page.frame, PID_BROWSER, message) != 0;
  }
  cef_app_t* app_ = nullptr;
  cef_render_process_handler_t* render_ = nullptr;
};

TEST_F(CEFAppPageTest, ScriptTaskReachesTheCallbackAndItsStringGoesBack) {
  Page page;
  Value answer(Value::kString);
  answer.text = "{\"done\":true}";
  Value undefined;
  // The callback captures this pointer by reference, so pointing it elsewhere changes the next
  // answer without building a new function.
  Value* result = &answer;
  int calls = 0;
  Value callback(Value::kFunction);
  callback.call = [&] {
    ++calls;
    return result;
  };
  page.global.properties["DispatchInteropCallback"] = &callback;

  EXPECT_TRUE(Receive(page, ScriptTaskRunMessage({"onDone", "{}"})));
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(page.sent.size(), 1u);
  // The answer travels under the name of the task that asked: onDone with {} comes back as onDone
  // with the callback's text.
  EXPECT_EQ(page.sent[0], ScriptTaskRunMessage({"onDone", "{\"done\":true}"}));
  EXPECT_EQ(page.entered, 0);

  // Answering nothing: called, nothing sent, not handled.
  result = &undefined;
  EXPECT_FALSE(Receive(page, ScriptTaskRunMessage({"onDone", "{}"})));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(page.sent.size(), 1u);

  // Wrong argument counts and pages without the callback are ignored.
  EXPECT_FALSE(Receive(page, {"CEFScriptTask::Run", {"only"}}));
  // The count is right here, but the second argument is an integer where a string is needed.
  EXPECT_FALSE(Receive(page, {"CEFScriptTask::Run", {"a", 1}}));
  EXPECT_EQ(calls, 2);
  Value notAFunction(Value::kString);
  // The property exists but is a string, so finding the name is not enough: it has to be a
  // function.
  page.global.properties["DispatchInteropCallback"] = &notAFunction;
  EXPECT_FALSE(Receive(page, ScriptTaskRunMessage({"a", "b"})));
  page.global.properties.clear();
  EXPECT_FALSE(Receive(page, ScriptTaskRunMessage({"a", "b"})));
  EXPECT_EQ(page.sent.size(), 1u);
  EXPECT_FALSE(Receive(page, {"Other", {}}));
  // No frame: ignored.
  cef_process_message_t* message = ToEngineMessage(ScriptTaskRunMessage({"a", "b"}));
  EXPECT_EQ(render_->on_process_message_received(render_, nullptr, nullptr, PID_BROWSER, message), 0);
}

// Only an array holding two integers is answered. One item, an integer beside a string, a bare
// string and a failed evaluation all leave the request unhandled, with nothing sent.
TEST_F(CEFAppPageTest, ContentSizeAnswersTwoIntegersOrNothing) {
  const std::string script = "[document.documentElement.scrollWidth,document.documentElement.scrollHeight]";
  Value w(Value::kInt), h(Value::kInt), text(Value::kString);
  w.number = 1280;
  h.number = 3000;
  Value good(Value::kArray), shortArray(Value::kArray), mixed(Value::kArray);
  good.items = {&w, &h};
  shortArray.items = {&w};
  mixed.items = {&w, &text};
  struct Case {
    Value* result;  // null: the evaluation throws (no document element)
    bool answered;
  } cases[] = {{&good, true}, {&shortArray, false}, {&mixed, false}, {&text, false}, {nullptr, false}};
  for (const auto& c : cases) {
    // A new page per case starts sent and evaluated empty, so the counts below belong to this case
    // alone.
    Page page;
    if (c.result) page.evals[script] = c.result;
    EXPECT_EQ(Receive(page, ContentSizeRequest()), c.answered);
    // Exactly one evaluation with exactly this text, also in the cases that give no answer.
    ASSERT_EQ(page.evaluated, std::vector<std::string>{script});
    EXPECT_EQ(page.sent.size(), c.answered ? 1u : 0u);
    if (c.answered) {
      EXPECT_EQ(ReadContentSize(page.sent[0]), (ContentSize{1280, 3000}));
    }
    EXPECT_EQ(page.entered, 0);
  }
}

TEST_F(CEFAppPageTest, UserAgentIsReportedOnlyWithoutAConfiguredOne) {
  Value agent(Value::kString);
  agent.text = "Mozilla/5.0 (X11; Linux x86_64) Test";
  {
    // An empty user agent counts as none configured, so the page's own is asked for and sent.
    WebGet_SetUserAgent("");
    Page page;
    page.evals["navigator.userAgent"] = &agent;
    render_->on_browser_created(render_, &page.browser, nullptr);
    ASSERT_EQ(page.sent.size(), 1u);
    EXPECT_EQ(ReadUserAgent(page.sent[0]), agent.text);
    EXPECT_EQ(page.entered, 0);
  }
  {
    WebGet_SetUserAgent("Configured/1.0");
    Page page;
    page.evals["navigator.userAgent"] = &agent;
    render_->on_browser_created(render_, &page.browser, nullptr);
    EXPECT_TRUE(page.sent.empty());
    // With a configured agent the script is not even evaluated, so the report is not merely held
    // back at sending.
    EXPECT_TRUE(page.evaluated.empty());
    WebGet_SetUserAgent("");
  }
}

}  // namespace
