// The engine layer's plain values, without Chromium: strings, lists and
// maps, list values and process messages, command lines, the key table,
// the error names, and native declarations of extensions.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "browser/cef/engine/cef.h"
#include "browser/cef/engine/devtools.h"
#include "browser/cef/engine/engine.h"
#include "browser/cef/engine/input.h"
#include "browser/cef/engine/object.h"
#include "browser/cef/engine/paint.h"
#include "browser/cef/engine/values.h"

namespace {

using namespace browser::cef::engine;

// CEF getters that return a userfree string leave it to the caller to free, so results go through
// TakeUserFree here and can be compared in a single expression.
std::string Text(cef_string_userfree_t s) { return TakeUserFree(s); }

TEST(EngineStrings, ConvertCompareAndOwn) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  // Lengths differ between the encodings, which catches a mix-up of bytes and units: the third
  // text is 5 UTF-8 bytes but 3 UTF-16 units, and U+1F600 is 4 bytes but a surrogate pair of 2
  // units.
  const Case cases[] = {{"", u""}, {"abc", u"abc"}, {"\xc3\xa9t\xc3\xa9", u"\u00e9t\u00e9"},
                        {"\xf0\x9f\x98\x80", u"\U0001F600"}};
  for (const auto& c : cases) {
    cef_string_t s{};
    ASSERT_EQ(cef_string_from_utf8(c.utf8.data(), c.utf8.size(), &s), 1);
    // An empty result may leave str null, so an empty literal stands in for it before the
    // std::u16string is built.
    EXPECT_EQ(std::u16string(s.str ? s.str : u"", s.length), c.utf16);
    cef_string_utf8_t back{};
    cef_string_to_utf8(s.str, s.length, &back);
    EXPECT_EQ(std::string(back.str ? back.str : "", back.length), c.utf8);
    cef_string_utf8_clear(&back);
    cef_string_clear(&s);
    // Clearing has to null the pointer as well as give up the buffer, so that no stale address
    // stays in the structure.
    EXPECT_EQ(s.str, nullptr);
  }
  // Setting a string from its own characters keeps them.
  cef_string_t s{};
  cef_string_from_ascii("hello", 5, &s);
  // The source points into the buffer of s itself, 3 units from offset 1, and the last argument
  // asks for a copy. A setter that freed the old buffer before copying would read freed memory
  // here.
  cef_string_set(s.str + 1, 3, &s, 1);
  EXPECT_EQ(ToUtf8(&s), "ell");
  cef_string_t other{};
  cef_string_from_ascii("elm", 3, &other);
  // "ell" and "elm" first differ in their third character, and l sorts before m, so the result is
  // negative.
  EXPECT_LT(cef_string_cmp(&s, &other), 0);
  EXPECT_EQ(cef_string_cmp(&s, &s), 0);
  cef_string_clear(&s);
  cef_string_clear(&other);
  // Freeing a null string has to be accepted without effect.
  cef_string_userfree_free(nullptr);
}

TEST(EngineStrings, ListsMapsAndMultimaps) {
  CefString a("a"), b("b"), c("c"), out;
  cef_string_list_t list = cef_string_list_alloc();
  cef_string_list_append(list, a.get());
  cef_string_list_append(list, b.get());
  // The copy is taken before the original is cleared, so its two surviving entries show that it
  // has storage of its own.
  cef_string_list_t copy = cef_string_list_copy(list);
  cef_string_list_clear(list);
  EXPECT_EQ(cef_string_list_size(list), 0u);
  ASSERT_EQ(cef_string_list_size(copy), 2u);
  EXPECT_EQ(cef_string_list_value(copy, 1, out.out()), 1);
  EXPECT_EQ(ToUtf8(out.get()), "b");
  // Index 2 is one past the last entry and is answered with 0.
  EXPECT_EQ(cef_string_list_value(copy, 2, out.out()), 0);
  cef_string_list_free(list);
  cef_string_list_free(copy);

  cef_string_map_t map = cef_string_map_alloc();
  EXPECT_EQ(cef_string_map_append(map, a.get(), b.get()), 1);
  EXPECT_EQ(cef_string_map_append(map, a.get(), c.get()), 0);  // keys are unique
  // The refused append must not have touched the entry: the first value "b" is still there, not
  // "c".
  EXPECT_EQ(cef_string_map_find(map, a.get(), out.out()), 1);
  EXPECT_EQ(ToUtf8(out.get()), "b");
  EXPECT_EQ(cef_string_map_find(map, c.get(), out.out()), 0);
  cef_string_map_free(map);

  cef_string_multimap_t multi = cef_string_multimap_alloc();
  // The two values of "a" are added with an entry for "c" between them, so counting and
  // enumerating by key have to skip what belongs to another key.
  cef_string_multimap_append(multi, a.get(), b.get());
  cef_string_multimap_append(multi, c.get(), c.get());
  cef_string_multimap_append(multi, a.get(), c.get());
  EXPECT_EQ(cef_string_multimap_size(multi), 3u);
  EXPECT_EQ(cef_string_multimap_find_count(multi, a.get()), 2u);
  // The index counts within one key. For "a", 0 is "b" and 1 is "c", although that "c" was the
  // third entry added.
  EXPECT_EQ(cef_string_multimap_enumerate(multi, a.get(), 1, out.out()), 1);
  EXPECT_EQ(ToUtf8(out.get()), "c");
  // Index 2 would exist among the three entries of the whole multimap, but "a" has just two
  // values, so the lookup fails.
  EXPECT_EQ(cef_string_multimap_enumerate(multi, a.get(), 2, out.out()), 0);
  cef_string_multimap_free(multi);
}

TEST(EngineValues, ListValuesAndProcessMessages) {
  CefString name("CEFScriptTask::Run"), s("payload");
  cef_process_message_t* m = cef_process_message_create(name.get());
  EXPECT_EQ(Text(m->get_name(m)), "CEFScriptTask::Run");
  cef_list_value_t* args = m->get_argument_list(m);
  // Index 1 is left out on purpose. Setting index 2 grows the list past it, so the gap counts
  // towards the size of 5 and reads as VTYPE_INVALID.
  args->set_string(args, 0, s.get());
  args->set_int(args, 2, 42);
  args->set_double(args, 3, 1.5);
  args->set_bool(args, 4, 1);
  ASSERT_EQ(args->get_size(args), 5u);
  const cef_value_type_t types[] = {VTYPE_STRING, VTYPE_INVALID, VTYPE_INT, VTYPE_DOUBLE, VTYPE_BOOL};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(args->get_type(args, i), types[i]) << i;
  EXPECT_EQ(args->get_int(args, 2), 42);
  EXPECT_EQ(args->get_double(args, 3), 1.5);
  // A slot without a string gives a null pointer rather than an allocated empty string.
  EXPECT_EQ(args->get_string(args, 1), nullptr);
  // get_argument_list hands out a reference that the caller has to release. The list is fetched
  // again below, after the message is marked as sent.
  args->base.release(&args->base);

  // A copy is writable and independent; the original is read only once sent.
  cef_process_message_t* copy = m->copy(m);
  MarkSent(m);
  EXPECT_EQ(m->is_read_only(m), 1);
  cef_list_value_t* sent = m->get_argument_list(m);
  // The list of a sent message refuses the write with 0, and the string in slot 0 must survive the
  // attempt.
  EXPECT_EQ(sent->set_int(sent, 0, 1), 0);
  EXPECT_EQ(Text(sent->get_string(sent, 0)), "payload");
  sent->base.release(&sent->base);
  cef_list_value_t* copied = copy->get_argument_list(copy);
  // Slot 1 is the gap from above. Filling it changes its type but not the size, which stays 5.
  EXPECT_EQ(copied->set_string(copied, 1, s.get()), 1);
  EXPECT_EQ(copied->get_type(copied, 1), VTYPE_STRING);
  EXPECT_EQ(ListItems(copied).size(), 5u);
  copied->base.release(&copied->base);
  copy->base.release(&copy->base);
  m->base.release(&m->base);
}

TEST(EngineValues, CommandLines) {
  // The arguments cover a switch without a value, a single dash, a value with its own equals sign,
  // a plain argument between switches, a repeated switch, and "--", after which even a dashed word
  // is an argument.
  const char* argv[] = {"prog", "--a", "-b=2", "--c=x=y", "plain", "--a=again", "--", "--not-a-switch"};
  CommandLineData data = ParseArgv(8, argv);
  EXPECT_EQ(data.program, "prog");
  ASSERT_EQ(data.switches.size(), 3u);
  // A repeated switch keeps its first position and takes the last value, so four switch words give
  // three entries and "a" still leads with "again".
  EXPECT_EQ(data.switches[0], (std::pair<std::string, std::string>{"a", "again"}));
  EXPECT_EQ(data.switches[1], (std::pair<std::string, std::string>{"b", "2"}));
  EXPECT_EQ(data.switches[2], (std::pair<std::string, std::string>{"c", "x=y"}));
  EXPECT_EQ(data.arguments, (std::vector<std::string>{"plain", "--not-a-switch"}));
  // Writing back normalises the line: "-b=2" gets two dashes and "plain" moves behind the
  // separator. Without that "--", "--not-a-switch" would be parsed as a switch the next time.
  EXPECT_EQ(ToArgv(data), (std::vector<std::string>{"prog", "--a=again", "--b=2", "--c=x=y", "--", "plain",
                                                    "--not-a-switch"}));

  cef_command_line_t* line = NewCommandLine(data, false);
  CefString type("type"), renderer("renderer"), a("a");
  line->append_switch_with_value(line, type.get(), renderer.get());
  EXPECT_EQ(line->has_switch(line, type.get()), 1);
  EXPECT_EQ(Text(line->get_switch_value(line, type.get())), "renderer");
  cef_string_map_t switches = cef_string_map_alloc();
  line->get_switches(line, switches);
  // Three switches come from the parsed data and the fourth is the "type" just appended.
  EXPECT_EQ(cef_string_map_size(switches), 4u);
  cef_string_map_free(switches);
  // A reset drops switches and arguments but keeps the program name.
  line->reset(line);
  EXPECT_EQ(line->has_switches(line), 0);
  EXPECT_EQ(line->has_arguments(line), 0);
  EXPECT_EQ(Text(line->get_program(line)), "prog");
  line->base.release(&line->base);

  // The process's own command line is read only.
  SetGlobalCommandLine(data);
  cef_command_line_t* global = cef_command_line_get_global();
  // The append reports nothing, so its refusal shows in the lookups: "type" is absent, while "a"
  // proves that the global line does hold the data.
  global->append_switch(global, type.get());
  EXPECT_EQ(global->has_switch(global, type.get()), 0);
  EXPECT_EQ(global->has_switch(global, a.get()), 1);
  global->base.release(&global->base);
}

TEST(EngineInput, KeysBecomeDomKeysAndCodes) {
  struct Case {
    int keycode;
    cef_key_event_type_t type;
    uint32_t modifiers;
    char16_t character;
    std::string expected;
  };
  // The expected text is compared whole, so field order and absent fields count too. Control, Alt
  // and Command add up to 7 and Shift is 8, while Caps Lock sets no bit and only affects the
  // letter: with Shift it gives "a" again. Keycodes 36 and 104 are both Enter and differ in code,
  // location and isKeypad. The unknown keycode 999 takes its key from the character and has no
  // code or Windows key code.
  const Case cases[] = {
      {38, KEYEVENT_KEYDOWN, 0, 0,
       R"({"type":"rawKeyDown","modifiers":0,"key":"a","code":"KeyA","windowsVirtualKeyCode":65,"location":0,"nativeVirtualKeyCode":38})"},
      {38, KEYEVENT_KEYDOWN, EVENTFLAG_SHIFT_DOWN, 0,
       R"({"type":"rawKeyDown","modifiers":8,"key":"A","code":"KeyA","windowsVirtualKeyCode":65,"location":0,"nativeVirtualKeyCode":38})"},
      {38, KEYEVENT_KEYDOWN, EVENTFLAG_CAPS_LOCK_ON | EVENTFLAG_SHIFT_DOWN, 0,
       R"({"type":"rawKeyDown","modifiers":8,"key":"a","code":"KeyA","windowsVirtualKeyCode":65,"location":0,"nativeVirtualKeyCode":38})"},
      {38, KEYEVENT_CHAR, 0, u'a',
       R"({"type":"char","modifiers":0,"text":"a","unmodifiedText":"a","key":"a","code":"KeyA","windowsVirtualKeyCode":65,"location":0,"nativeVirtualKeyCode":38})"},
      {10, KEYEVENT_KEYUP, EVENTFLAG_CONTROL_DOWN | EVENTFLAG_ALT_DOWN | EVENTFLAG_COMMAND_DOWN, 0,
       R"({"type":"keyUp","modifiers":7,"key":"1","code":"Digit1","windowsVirtualKeyCode":49,"location":0,"nativeVirtualKeyCode":10})"},
      {36, KEYEVENT_CHAR, 0, u'\r',
       R"({"type":"char","modifiers":0,"text":"\r","unmodifiedText":"\r","key":"Enter","code":"Enter","windowsVirtualKeyCode":13,"location":0,"nativeVirtualKeyCode":36})"},
      {104, KEYEVENT_KEYDOWN, EVENTFLAG_IS_REPEAT, 0,
       R"({"type":"rawKeyDown","modifiers":0,"key":"Enter","code":"NumpadEnter","windowsVirtualKeyCode":13,"location":3,"isKeypad":true,"nativeVirtualKeyCode":104,"autoRepeat":true})"},
      {62, KEYEVENT_KEYDOWN, EVENTFLAG_SHIFT_DOWN, 0,
       R"({"type":"rawKeyDown","modifiers":8,"key":"Shift","code":"ShiftRight","windowsVirtualKeyCode":16,"location":2,"nativeVirtualKeyCode":62})"},
      {113, KEYEVENT_KEYDOWN, 0, 0,
       R"({"type":"rawKeyDown","modifiers":0,"key":"ArrowLeft","code":"ArrowLeft","windowsVirtualKeyCode":37,"location":0,"nativeVirtualKeyCode":113})"},
      // Up, Down and the page keys name no native key (see KeyEventParams).
      {116, KEYEVENT_KEYDOWN, 0, 0,
       R"({"type":"rawKeyDown","modifiers":0,"key":"ArrowDown","code":"ArrowDown","windowsVirtualKeyCode":40,"location":0})"},
      {112, KEYEVENT_KEYUP, 0, 0,
       R"({"type":"keyUp","modifiers":0,"key":"PageUp","code":"PageUp","windowsVirtualKeyCode":33,"location":0})"},
      {999, KEYEVENT_CHAR, 0, u'\u00e9',
       R"({"type":"char","modifiers":0,"text":"é","unmodifiedText":"é","key":"é","nativeVirtualKeyCode":999})"},
  };
  for (const auto& c : cases) {
    // Zeroing the event leaves its Windows key code at 0, so each key has to be found by the
    // native code.
    cef_key_event_t e{};
    e.type = c.type;
    e.native_key_code = c.keycode;
    e.modifiers = c.modifiers;
    e.character = c.character;
    EXPECT_EQ(KeyEventParams(e), c.expected) << c.keycode;
  }
  // Without an X11 keycode the Windows key code finds the key.
  const KeyInfo* key = FindKey(0, 0x2E);
  ASSERT_NE(key, nullptr);
  EXPECT_STREQ(key->code, "Delete");
  // With neither code given there is no key, and the result is null, so callers have to check it
  // before use.
  EXPECT_EQ(FindKey(0, 0), nullptr);
}

TEST(EngineInput, MouseEvents) {
  // The flags are split between two fields: left (1) and right (2) give buttons 3, while Shift
  // alone gives modifiers 8.
  cef_mouse_event_t e{5, 7, EVENTFLAG_LEFT_MOUSE_BUTTON | EVENTFLAG_RIGHT_MOUSE_BUTTON | EVENTFLAG_SHIFT_DOWN};
  EXPECT_EQ(MouseEventParams("mousePressed", e, MBT_RIGHT, 2, 0, 0),
            R"({"type":"mousePressed","x":5,"y":7,"modifiers":8,"buttons":3,"button":"right","clickCount":2})");
  e.modifiers = EVENTFLAG_MIDDLE_MOUSE_BUTTON;
  // A button of -1 is written as "none". Wheel events carry the two deltas, unchanged in sign,
  // where a press carries clickCount.
  EXPECT_EQ(MouseEventParams("mouseWheel", e, -1, 0, 0, -120),
            R"({"type":"mouseWheel","x":5,"y":7,"modifiers":0,"buttons":4,"button":"none","deltaX":0,"deltaY":-120})");
}

TEST(EngineTables, ErrorsAndResourceTypes) {
  struct Case {
    std::string text;
    cef_errorcode_t code;
  };
  // "BlockedByClient" comes without the net:: prefix and still has a code of its own. An unknown
  // name and empty text both fall back to ERR_FAILED.
  const Case cases[] = {{"net::ERR_ABORTED", ERR_ABORTED},
                        {"net::ERR_CONNECTION_REFUSED", ERR_CONNECTION_REFUSED},
                        {"net::ERR_NAME_NOT_RESOLVED", ERR_NAME_NOT_RESOLVED},
                        {"net::ERR_CERT_AUTHORITY_INVALID", ERR_CERT_AUTHORITY_INVALID},
                        {"BlockedByClient", ERR_BLOCKED_BY_CLIENT},
                        {"net::ERR_SOMETHING_NEW", ERR_FAILED},
                        {"", ERR_FAILED}};
  for (const auto& c : cases) EXPECT_EQ(ErrorFromText(c.text), c.code) << c.text;
  EXPECT_EQ(FailReasonOf(ERR_ABORTED), "Aborted");
  EXPECT_EQ(FailReasonOf(ERR_CONNECTION_RESET), "ConnectionReset");
  // A certificate error has no reason of its own here and becomes the general "Failed".
  EXPECT_EQ(FailReasonOf(ERR_CERT_REVOKED), "Failed");
  EXPECT_EQ(ResourceTypeOf("Document", true), RT_MAIN_FRAME);
  // The flag separates the main frame's document from that of a sub frame. Types that are not
  // known become RT_SUB_RESOURCE.
  EXPECT_EQ(ResourceTypeOf("Document", false), RT_SUB_FRAME);
  EXPECT_EQ(ResourceTypeOf("XHR", false), RT_XHR);
  EXPECT_EQ(ResourceTypeOf("Fetch", false), RT_XHR);
  EXPECT_EQ(ResourceTypeOf("Image", false), RT_IMAGE);
  EXPECT_EQ(ResourceTypeOf("Unheard", false), RT_SUB_RESOURCE);
}

TEST(EngineScripts, NativeDeclarationsAreBound) {
  // One proper declaration stands beside two near misses: "bad" has no parameter list, and the
  // last one is text inside a string literal.
  const std::string bound = BindNativeDeclarations(
      "f=function(){native function createInstance();return createInstance(1)};"
      "g=function(){native  function bad ;};h='native function';");
  EXPECT_EQ(bound.find("native function createInstance();"), std::string::npos);
  // The declaration becomes a variable looked up in a global table. The && makes it undefined,
  // instead of throwing, when the table does not exist.
  EXPECT_NE(bound.find("var createInstance=(globalThis.__klEngineNative&&globalThis.__klEngineNative["
                       "\"createInstance\"])"),
            std::string::npos);
  // What is not a declaration stays as it was.
  EXPECT_NE(bound.find("native  function bad ;"), std::string::npos);
  EXPECT_NE(bound.find("h='native function';"), std::string::npos);
  const std::string prelude = NativePrelude({{"a", "function(){return 1}"}});
  EXPECT_NE(prelude.find("t[\"a\"]=(function(){return 1});"), std::string::npos);
}

TEST(EnginePaint, PremultipliedBgra) {
  // Colours are scaled by alpha and reordered. Green 255 at alpha 128 gives 255 * 128 / 255 = 128,
  // alpha 0 clears the colours, and 3 * 4 / 255 rounds to 0 while the alpha of 4 stays.
  const unsigned char rgba[] = {255, 0, 0, 255, 0, 255, 0, 128, 10, 20, 30, 0, 1, 2, 3, 4};
  std::vector<unsigned char> out;
  RgbaToBgraPremultiplied(rgba, 2, 2, 8, true, &out);
  EXPECT_EQ(out, (std::vector<unsigned char>{0, 0, 255, 255, 0, 128, 0, 128, 0, 0, 0, 0, 0, 0, 0, 4}));
  const unsigned char rgb[] = {1, 2, 3, 4, 5, 6, 0, 0};  // one row of two, padded
  // Each row takes 8 bytes but two RGB pixels fill just 6, so the last two must be skipped. Alpha
  // is filled in as 255, and out, still holding the 16 bytes from before, must be replaced rather
  // than extended.
  RgbaToBgraPremultiplied(rgb, 2, 1, 8, false, &out);
  EXPECT_EQ(out, (std::vector<unsigned char>{3, 2, 1, 255, 6, 5, 4, 255}));
  Bitmap bitmap;
  EXPECT_FALSE(DecodeImage("bm90IGFuIGltYWdl", &bitmap));  // "not an image"
}

}  // namespace
