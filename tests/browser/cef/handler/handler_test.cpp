// The handler adapters over the engine's callback structures: what the
// structures hold, how references of engine objects pass, integer flags,
// replaced out-objects, argument arrays, getters, several adapters in one
// object, and the two value types.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "browser/cef/handler/apphandlers.h"
#include "browser/cef/handler/clienthandlers.h"
#include "browser/cef/handler/resourcehandlers.h"
#include "browser/cef/scopedcefstring.h"
#include "browser/cef/scopedrefptr.h"

namespace {

using namespace browser::cef;
using namespace browser::cef::handler;

// An engine object of type T that counts its references (one at creation).
template <typename T>
struct Fake {
  // Has to stay the first member: Of() turns a pointer to the structure's leading base back into
  // the Fake.
  T object{};
  int refs = 1;
  Fake() {
    object.base.size = sizeof(T);
    object.base.add_ref = [](cef_base_ref_counted_t* b) { ++Of(b)->refs; };
    // Answers 1 when the count reaches zero but frees nothing, since the tests keep these objects
    // on the stack and read refs afterwards.
    object.base.release = [](cef_base_ref_counted_t* b) { return --Of(b)->refs == 0 ? 1 : 0; };
  }
  static Fake* Of(cef_base_ref_counted_t* b) { return reinterpret_cast<Fake*>(b); }
  // One more reference, as the engine hands with every object it passes.
  T* Pass() {
    // The added reference belongs to whoever receives the pointer. A test that passes an object
    // this way expects refs to be back at 1 after the call; a higher count means a leak, a lower
    // one a double release.
    ++refs;
    return &object;
  }
};

// The count lives in the deriving class, as the adapters expect.
template <typename Base>
class Counted : public Base {
 public:
  void AddRef() override { ++count; }
  // The last release only sets a mark where a real handler would delete itself, so tests can use
  // stack objects and still look at them afterwards.
  bool Release() override {
    if (--count > 0) return false;
    deleted = true;
    return true;
  }
  bool HasOneRef() override { return count == 1; }
  int count = 1;
  bool deleted = false;
};

// Overrides three callbacks and leaves out the load-end one, which lets the first test check that
// an unadapted slot stays null.
class TestLoad : public Counted<LoadHandler> {
 public:
  void OnLoadingStateChange(Ref<cef_browser_t>, bool loading, bool back, bool forward) override {
    // std::to_string turns a bool into 0 or 1, so loading and forward without back reads "101".
    flags = std::to_string(loading) + std::to_string(back) + std::to_string(forward);
  }
  void OnLoadStart(Ref<cef_browser_t> browser, Ref<cef_frame_t> frame, cef_transition_type_t) override {
    // Kept as a bare address for comparison. The reference in the parameter ends with the call, so
    // the pointer must not be used to reach the browser later.
    seenBrowser = browser.get();
    seenFrame = frame.get();
  }
  void OnLoadError(Ref<cef_browser_t>, Ref<cef_frame_t>, cef_errorcode_t error, const cef_string_t* text,
                   const cef_string_t*) override {
    lastError = error;
    // The text is borrowed for the call, so it is converted to a string of its own.
    lastText = ToUtf8(text);
  }
  cef_browser_t* seenBrowser = nullptr;
  cef_frame_t* seenFrame = nullptr;
  std::string flags;
  cef_errorcode_t lastError = ERR_NONE;
  std::string lastText;
};

TEST(HandlerAdapterTest, StructureHoldsSizeBaseAndOnlyTheAdaptedCallbacks) {
  TestLoad load;
  cef_load_handler_t* s = load.cef();
  EXPECT_EQ(s->base.size, sizeof(cef_load_handler_t));
  EXPECT_NE(s->base.add_ref, nullptr);
  EXPECT_NE(s->on_loading_state_change, nullptr);
  EXPECT_NE(s->on_load_start, nullptr);
  EXPECT_NE(s->on_load_error, nullptr);
  EXPECT_EQ(s->on_load_end, nullptr);  // the engine's default applies
  // The object sits one pointer before the structure.
  EXPECT_EQ(reinterpret_cast<char*>(s) - reinterpret_cast<char*>(static_cast<Handler<cef_load_handler_t>*>(&load)),
            static_cast<std::ptrdiff_t>(sizeof(void*)));

  // The dialog callback is never called in this test; the type exists to show which slots the
  // adapter leaves null.
  struct Dialogs : Counted<JsDialogHandler> {
    bool OnJsDialog(Ref<cef_browser_t>, const cef_string_t*, cef_jsdialog_type_t, const cef_string_t*,
                    const cef_string_t*, Ref<cef_jsdialog_callback_t>, bool& suppress) override {
      suppress = !suppress;
      return false;
    }
  } dialogs;
  EXPECT_EQ(dialogs.cef()->on_before_unload_dialog, nullptr);  // before-unload stays the engine's
  EXPECT_EQ(dialogs.cef()->on_reset_dialog_state, nullptr);
  struct Resource : Counted<ResourceHandler> {
    bool Open(Ref<cef_request_t>, bool&, Ref<cef_callback_t>) override { return true; }
    void GetResponseHeaders(Ref<cef_response_t>, int64_t& length, cef_string_t*) override { length = 42; }
    bool Skip(int64_t, int64_t& skipped, Ref<cef_resource_skip_callback_t>) override {
      // With a false return the out-parameter carries an error code instead of a byte count. The
      // test below expects it to arrive as -328.
      skipped = ERR_REQUEST_RANGE_NOT_SATISFIABLE;
      return false;
    }
    bool Read(void*, int, int& read, Ref<cef_resource_read_callback_t>) override {
      read = 3;
      return true;
    }
  } resource;
  // The older process_request and read_response slots stay null because the adapter works through
  // open, skip and read.
  EXPECT_EQ(resource.cef()->process_request, nullptr);
  EXPECT_EQ(resource.cef()->read_response, nullptr);
  // Resource does not override cancellation, yet the slot is filled, so the adapter supplies a
  // default.
  EXPECT_NE(resource.cef()->cancel, nullptr);
  int64_t length = 0;
  resource.cef()->get_response_headers(resource.cef(), nullptr, &length, nullptr);
  EXPECT_EQ(length, 42);
  int64_t skipped = 0;
  // Calls through the structure, as the engine would. The C++ false has to come back as 0 and the
  // 64-bit out-value has to be written all the same.
  EXPECT_EQ(resource.cef()->skip(resource.cef(), 10, &skipped, nullptr), 0);
  EXPECT_EQ(skipped, -328);
  int read = 0;
  EXPECT_EQ(resource.cef()->read(resource.cef(), nullptr, 8, &read, nullptr), 1);
  EXPECT_EQ(read, 3);
}

TEST(HandlerAdapterTest, BaseFunctionsReachTheCount) {
  TestLoad load;
  // The engine knows a handler just by this base, so its functions must find their way back to the
  // C++ object and its count.
  cef_base_ref_counted_t* base = &load.cef()->base;
  EXPECT_EQ(base->has_one_ref(base), 1);
  EXPECT_EQ(base->has_at_least_one_ref(base), 1);
  base->add_ref(base);
  EXPECT_EQ(load.count, 2);
  EXPECT_EQ(base->has_one_ref(base), 0);
  // The count goes from 2 to 1 and the answer is 0. Only the next release, which reaches zero,
  // answers 1.
  EXPECT_EQ(base->release(base), 0);
  EXPECT_EQ(base->release(base), 1);
  EXPECT_TRUE(load.deleted);
}

TEST(HandlerAdapterTest, PassedObjectsAreReleasedAfterTheCallAndFlagsBecomeBooleans) {
  TestLoad load;
  Fake<cef_browser_t> browser;
  Fake<cef_frame_t> frame;
  // Pass() raises both counts to 2. The adapter wraps the pointers in Ref parameters, which give
  // the references back when the call ends, hence 1 below.
  load.cef()->on_load_start(load.cef(), browser.Pass(), frame.Pass(), TT_LINK);
  EXPECT_EQ(load.seenBrowser, &browser.object);
  EXPECT_EQ(load.seenFrame, &frame.object);
  EXPECT_EQ(browser.refs, 1);
  EXPECT_EQ(frame.refs, 1);
  // Null objects pass as empty wrappers.
  load.cef()->on_load_start(load.cef(), nullptr, nullptr, TT_LINK);
  EXPECT_EQ(load.seenBrowser, nullptr);

  // Any nonzero integer counts as true, including 2, 7 and -1. An adapter that compared with 1
  // would fail the last two rows.
  struct Case {
    int loading, back, forward;
    const char* flags;
  } cases[] = {{0, 0, 0, "000"}, {1, 0, 2, "101"}, {-1, 7, 0, "110"}};
  for (const auto& c : cases) {
    load.cef()->on_loading_state_change(load.cef(), browser.Pass(), c.loading, c.back, c.forward);
    EXPECT_EQ(load.flags, c.flags);
  }
  // Three more references were passed in the loop, so a single one not given back would show here.
  EXPECT_EQ(browser.refs, 1);

  cef_string_t text = ToCefString("net::ERR_ABORTED");
  load.cef()->on_load_error(load.cef(), nullptr, nullptr, ERR_ABORTED, &text, nullptr);
  EXPECT_EQ(load.lastError, ERR_ABORTED);
  EXPECT_EQ(load.lastText, "net::ERR_ABORTED");
  cef_string_clear(&text);
}

TEST(HandlerAdapterTest, IntegerFlagOutParametersAreWrittenBackAsZeroOrOne) {
  // Overrides only the key event, so that the pre-key check at the end meets the adapter's
  // default.
  struct Keys : Counted<KeyboardHandler> {
    bool OnKeyEvent(Ref<cef_browser_t>, const cef_key_event_t*, cef_event_handle_t) override { return true; }
  } keys;
  struct Dialogs : Counted<JsDialogHandler> {
    bool OnJsDialog(Ref<cef_browser_t>, const cef_string_t*, cef_jsdialog_type_t, const cef_string_t*,
                    const cef_string_t*, Ref<cef_jsdialog_callback_t>, bool& suppress) override {
      // Records the flag as the handler receives it, before it may change it, so the conversion on
      // the way in is tested apart from the one on the way out.
      seen = suppress;
      suppress = turnOn ? true : suppress;
      return true;
    }
    bool seen = false;
    bool turnOn = false;
  } dialogs;
  // The flag is written back even when the handler leaves it alone: 2 and -5 are both seen as true
  // and return as 1. The third row starts at 0 and is turned on by the handler, so it returns as 1
  // as well.
  struct Case {
    int in;
    bool turnOn;
    bool seen;
    int out;
  } cases[] = {{2, false, true, 1}, {0, false, false, 0}, {0, true, false, 1}, {-5, false, true, 1}};
  for (const auto& c : cases) {
    int flag = c.in;
    dialogs.turnOn = c.turnOn;
    EXPECT_EQ(dialogs.cef()->on_jsdialog(dialogs.cef(), nullptr, nullptr, JSDIALOGTYPE_ALERT, nullptr, nullptr,
                                         nullptr, &flag),
              1);
    EXPECT_EQ(dialogs.seen, c.seen) << c.in;
    EXPECT_EQ(flag, c.out) << c.in;
  }
  // The default pre-key answer leaves the flag's truth, normalised.
  int shortcut = 2;
  EXPECT_EQ(keys.cef()->on_pre_key_event(keys.cef(), nullptr, nullptr, nullptr, &shortcut), 0);
  EXPECT_EQ(shortcut, 1);
  EXPECT_EQ(keys.cef()->on_key_event(keys.cef(), nullptr, nullptr, nullptr), 1);
}

class TestClient : public Counted<Client> {
 public:
  cef_display_handler_t* GetDisplayHandler() override { return nullptr; }
  cef_render_handler_t* GetRenderHandler() override { return nullptr; }
  cef_request_handler_t* GetRequestHandler() override { return nullptr; }
  cef_life_span_handler_t* GetLifeSpanHandler() override { return nullptr; }
  // Returns the structure without counting. The reference for the engine is added by the adapter
  // behind get_load_handler, so adding one here would leak it.
  cef_load_handler_t* GetLoadHandler() override { return load ? load->cef() : nullptr; }
  TestLoad* load = nullptr;
};

TEST(HandlerAdapterTest, GettersAddOneReferenceOrAnswerNone) {
  TestClient client;
  cef_client_t* c = client.cef();
  EXPECT_EQ(c->get_display_handler(c), nullptr);
  // This getter is not overridden, unlike the display handler's, which returns null itself. Both
  // ways must give the engine a null pointer.
  EXPECT_EQ(c->get_context_menu_handler(c), nullptr);
  EXPECT_EQ(c->get_jsdialog_handler(c), nullptr);
  EXPECT_EQ(c->get_keyboard_handler(c), nullptr);
  EXPECT_EQ(c->get_load_handler(c), nullptr);
  // Without an override the message is reported as not handled.
  EXPECT_EQ(c->on_process_message_received(c, nullptr, nullptr, PID_RENDERER, nullptr), 0);
  TestLoad load;
  client.load = &load;
  EXPECT_EQ(c->get_load_handler(c), load.cef());
  EXPECT_EQ(load.count, 2);  // the engine's reference
  // The reference was counted on the returned handler, not on the client that was asked for it.
  EXPECT_EQ(client.count, 1);
}

TEST(HandlerAdapterTest, PopupOutObjectsGoBackReplacedOrAreReleased) {
  struct Popups : Counted<LifeSpanHandler> {
    bool OnBeforePopup(Ref<cef_browser_t>, Ref<cef_frame_t>, const cef_string_t*, const cef_string_t*,
                       cef_window_open_disposition_t, bool gesture, const cef_popup_features_t*, cef_window_info_t*,
                       Ref<cef_client_t>& client, cef_browser_settings_t*, Ref<cef_dictionary_value_t>&,
                       bool& noAccess) override {
      sawGesture = gesture;
      // Give() adds a reference to the replacement, which the Ref takes over. The assignment lets
      // go of the client that came in.
      if (replacement) client = Ref<cef_client_t>(adapt::Give(replacement->cef()));
      noAccess = true;
      return false;
    }
    void OnBeforeClose(Ref<cef_browser_t>) override {}
    TestClient* replacement = nullptr;
    bool sawGesture = false;
  } popups;
  // The after-created slot is filled although Popups does not override it, while the close slot is
  // left null.
  EXPECT_NE(popups.cef()->on_after_created, nullptr);
  EXPECT_EQ(popups.cef()->do_close, nullptr);

  Fake<cef_client_t> original;
  TestClient ours;
  struct Case {
    TestClient* replacement;
  } cases[] = {{nullptr}, {&ours}};
  for (const auto& c : cases) {
    popups.replacement = c.replacement;
    // The slot goes in with a reference of its own, as from the engine, so original.refs is 2
    // during the call.
    cef_client_t* slot = original.Pass();
    int noAccess = 0;
    // The gesture flag is passed as 5 to check that it becomes true. The unused objects are null,
    // so the adapter has to cope with empty wrappers here too.
    popups.cef()->on_before_popup(popups.cef(), nullptr, nullptr, nullptr, nullptr, WOD_NEW_POPUP, 5, nullptr,
                                  nullptr, &slot, nullptr, nullptr, &noAccess);
    EXPECT_TRUE(popups.sawGesture);
    EXPECT_EQ(noAccess, 1);
    EXPECT_EQ(original.refs, 1);  // the incoming reference is given back either way
    if (c.replacement) {
      EXPECT_EQ(slot, ours.cef());
      EXPECT_EQ(ours.count, 2);  // handed to the engine with its reference
    } else {
      // Without a replacement the pointer comes back unchanged although its incoming reference has
      // been released, so the caller gets no extra reference with it.
      EXPECT_EQ(slot, &original.object);
    }
  }
}

TEST(HandlerAdapterTest, ScriptArgumentsAreWrappedAndTheResultHandedBack) {
  struct Native : Counted<V8Handler> {
    bool Execute(const cef_string_t* name, Ref<cef_v8value_t>, const V8Values& args, Ref<cef_v8value_t>& result,
                 cef_string_t*) override {
      seenName = ToUtf8(name);
      seenCount = args.size();
      // Read inside the call, where the wrapped argument must still hold its reference: 1 from
      // creation and 1 from Pass() make 2.
      seenRefsDuring = args.empty() ? 0 : arg->refs;
      // The reference from Pass() is taken over by the result and travels out through retval,
      // which is why answer.refs stays at 2 after the call.
      result = Ref<cef_v8value_t>(answer->Pass());
      return true;
    }
    std::string seenName;
    size_t seenCount = 0;
    int seenRefsDuring = 0;
    Fake<cef_v8value_t>* arg = nullptr;
    Fake<cef_v8value_t>* answer = nullptr;
  } native;
  Fake<cef_v8value_t> a, b, answer;
  native.arg = &a;
  native.answer = &answer;
  cef_v8value_t* args[] = {a.Pass(), b.Pass()};
  cef_v8value_t* retval = nullptr;
  cef_string_t name = ToCefString("invoke");
  EXPECT_EQ(native.cef()->execute(native.cef(), &name, nullptr, 2, args, &retval, nullptr), 1);
  EXPECT_EQ(native.seenName, "invoke");
  EXPECT_EQ(native.seenCount, 2u);
  EXPECT_EQ(native.seenRefsDuring, 2);
  // The argument array is unpacked into owning wrappers, so the reference of each element is given
  // back, not just that of the first.
  EXPECT_EQ(a.refs, 1);
  EXPECT_EQ(b.refs, 1);
  EXPECT_EQ(retval, &answer.object);
  EXPECT_EQ(answer.refs, 2);  // the engine now owns one
  cef_string_clear(&name);
}

// Several adapters in one object, each structure leading back to it.
class App : public Counted<AppHandler>, public BrowserProcessHandler, public RenderProcessHandler {
 public:
  // Counted covers only the AppHandler branch. Each of the other two adapters has its own counting
  // functions, and these overrides send all three to one count.
  void AddRef() override { Counted<AppHandler>::AddRef(); }
  bool Release() override { return Counted<AppHandler>::Release(); }
  bool HasOneRef() override { return Counted<AppHandler>::HasOneRef(); }
  void OnBeforeCommandLineProcessing(const cef_string_t* type, Ref<cef_command_line_t>) override {
    calls += "cmd(" + ToUtf8(type) + ")";
  }
  // The base has to be named because cef() comes from three adapters and each returns a different
  // structure.
  cef_browser_process_handler_t* GetBrowserProcessHandler() override { return BrowserProcessHandler::cef(); }
  cef_render_process_handler_t* GetRenderProcessHandler() override { return RenderProcessHandler::cef(); }
  void OnContextInitialized() override { calls += "ctx"; }
  void OnBeforeChildProcessLaunch(Ref<cef_command_line_t>) override { calls += "child"; }
  void OnWebKitInitialized() override { calls += "webkit"; }
  void OnBrowserCreated(Ref<cef_browser_t>, Ref<cef_dictionary_value_t>) override { calls += "created"; }
  bool OnProcessMessageReceived(Ref<cef_browser_t>, Ref<cef_frame_t>, cef_process_id_t,
                                Ref<cef_process_message_t>) override {
    calls += "msg";
    return true;
  }
  std::string calls;
};

TEST(HandlerAdapterTest, OneObjectBehindSeveralStructures) {
  App app;
  cef_app_t* a = app.AppHandler::cef();
  cef_browser_process_handler_t* b = a->get_browser_process_handler(a);
  cef_render_process_handler_t* r = a->get_render_process_handler(a);
  // One from creation and one from each getter make 3. The getters return different structures,
  // but both references land on the same App.
  EXPECT_EQ(app.count, 3);
  cef_string_t type = ToCefString("renderer");
  a->on_before_command_line_processing(a, &type, nullptr);
  cef_string_clear(&type);
  b->on_context_initialized(b);
  b->on_before_child_process_launch(b, nullptr);
  r->on_web_kit_initialized(r);
  r->on_browser_created(r, nullptr, nullptr);
  EXPECT_EQ(r->on_process_message_received(r, nullptr, nullptr, PID_BROWSER, nullptr), 1);
  // The order of the pieces shows that each call through the three structures reached this one
  // object, and that the process type came through as text.
  EXPECT_EQ(app.calls, "cmd(renderer)ctxchildwebkitcreatedmsg");
  // References through any structure reach the one count.
  b->base.release(&b->base);
  r->base.release(&r->base);
  EXPECT_EQ(app.count, 1);
  // Asked through the render structure after a release through each of the two, so the count is
  // seen to be shared.
  EXPECT_EQ(r->base.has_one_ref(&r->base), 1);
}

TEST(ScopedRefPtrTest, HoldsOneReference) {
  Fake<cef_browser_t> browser;
  {
    // The constructor takes over the reference it is given and adds none: Pass() made it 2 and it
    // stays 2.
    ScopedRefPtr<cef_browser_t> p(browser.Pass());
    EXPECT_EQ(browser.refs, 2);
    // Copying does add a reference, and resetting the copy gives back just that one.
    ScopedRefPtr<cef_browser_t> copy = p;
    EXPECT_EQ(browser.refs, 3);
    copy.reset();
    EXPECT_EQ(browser.refs, 2);
    // A move hands the reference on without touching the count and leaves the source empty.
    ScopedRefPtr<cef_browser_t> moved = std::move(p);
    EXPECT_FALSE(p);
    EXPECT_EQ(browser.refs, 2);
    // detach() gives up the pointer without releasing it, so the reference now belongs to raw. The
    // reset below takes it over again, again without adding one.
    cef_browser_t* raw = moved.detach();
    EXPECT_EQ(browser.refs, 2);
    moved.reset(raw);
    // Assigning an empty pointer releases the held reference, which brings the count from 2 to 1.
    moved = ScopedRefPtr<cef_browser_t>();
    EXPECT_EQ(browser.refs, 1);
    // Left to the end of the scope, so the check after the block tests the destructor.
    ScopedRefPtr<cef_browser_t> again(browser.Pass());
  }
  EXPECT_EQ(browser.refs, 1);
  // Opaque structures are counted through their leading base too.
  Fake<cef_browser_t> opaque;
  { ScopedRefPtr<cef_dictionary_value_t> d(reinterpret_cast<cef_dictionary_value_t*>(opaque.Pass())); }
  EXPECT_EQ(opaque.refs, 1);
}

// A global because the string's dtor is a plain function pointer and can carry no state of its
// own.
int g_freed = 0;
void CountingFree(cef_char16_t* str) {
  ++g_freed;
  std::free(str);
}

cef_string_userfree_t Shell(const char16_t* text) {
  cef_string_userfree_t shell = cef_string_userfree_utf16_alloc();
  const size_t n = std::char_traits<char16_t>::length(text);
  // Allocates one unit more than the length for the terminating zero, which the copy below
  // includes but length does not count. The buffer comes from malloc to match the free in
  // CountingFree.
  shell->str = static_cast<cef_char16_t*>(std::malloc((n + 1) * sizeof(char16_t)));
  std::char_traits<char16_t>::copy(shell->str, text, n + 1);
  shell->length = n;
  // The string brings its own free function, so whoever takes it over must call this one, and the
  // tests can count the calls.
  shell->dtor = &CountingFree;
  return shell;
}

TEST(ScopedCefStringTest, TakesOverTheShellsStringAndFreesIt) {
  // Other users of Shell() would leave their count behind, so the test starts from zero.
  g_freed = 0;
  {
    ScopedCefString s(Shell(u"first"));
    EXPECT_EQ(s.view(), u"first");
    EXPECT_EQ(s.ToUtf8(), "first");
    EXPECT_EQ(g_freed, 0);
    // Replacing the string frees the old buffer at once, so the count is 1 while the new one is in
    // use. The umlaut is one UTF-16 unit and two UTF-8 bytes.
    s.reset(Shell(u"zweite \u00fc"));
    EXPECT_EQ(g_freed, 1);
    EXPECT_EQ(s.ToUtf8(), "zweite \xc3\xbc");
    s.reset();
    EXPECT_EQ(g_freed, 2);
    EXPECT_TRUE(s.empty());
    // A null shell is accepted and gives an empty string with nothing to free.
    ScopedCefString none(nullptr);
    EXPECT_TRUE(none.empty());
    // Still held when the scope ends, so the third free has to come from the destructor.
    s.reset(Shell(u"last"));
  }
  EXPECT_EQ(g_freed, 3);
}

}  // namespace
