/*
 * Checks how a second start's arguments become one JSON message for the running instance, and what
 * survives the trip. The builder tests create messages with Message() and read them back with
 * Parse(), so they compare arguments rather than JSON text. Another test feeds an --open argument
 * to the command line scanner. The last test plays both sides in one process: the skin application
 * holds the instance lock, a second core::AppTrack of the same name writes the message, and
 * pumping SkinApp_Process() brings it to an observer.
 */
#include "host/handover.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/asyncsocket.h"
#include "core/cmdline.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/notification.h"
#include "core/singleinstance.h"
#include "core/str.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "tests/core/test_util.h"
#include "tests/skin/script_test_util.h"

namespace {

// The "args" of a message, parsed back; nullopt when it is not valid JSON.
std::optional<std::vector<std::string>> Parse(const std::string& message) {
  test_util::Root root;
  if (!core::JSON(root.d).Load(std::string_view(message))) return std::nullopt;
  void* list = nullptr;
  if (!Dictionary_GetListByKey(Dictionary_SkipRoot(root.d), "args", &list)) return std::nullopt;
  std::vector<std::string> args;
  void* item = nullptr;
  for (bool more = Dictionary_ItemGetFirst(list, &item); more; more = Dictionary_ItemGetNext(list, item, &item)) {
    // If text is still null after the call, the item counts as an empty argument, so the number of
    // arguments keeps matching the list.
    const char* text = nullptr;
    Dictionary_ItemGetStringPtr(list, item, &text);
    args.emplace_back(text ? text : "");
  }
  Dictionary_Release(&list);
  return args;
}

// Puts a program path in front as argv[0]; the expected lists leave it out, since it is not handed
// over. The argv pointers refer to the strings in args, which must stay unchanged until the call
// returns. dropped may be null.
std::string Message(const std::vector<std::string>& args, int* dropped) {
  std::vector<const char*> argv = {"/opt/app/kethralauncher"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  return host::BuildHandOverMessage(static_cast<int>(argv.size()), argv.data(), dropped);
}

TEST(HandOverTest, RemovedSwitchesStayBehind) {
  // Starts at -1 so that the 0 expected below proves the count is written even when the message is
  // empty.
  int dropped = -1;
  // Only switches a running instance must not take: nothing to send.
  EXPECT_EQ(Message({"--skin=x", "--crashid=y"}, &dropped), "");
  // Switches held back on purpose do not count as dropped; the count is for arguments that found
  // no room.
  EXPECT_EQ(dropped, 0);
  const std::string message = Message({"--skin=x", "--open=\"x://a?b\"", "plain \"quoted\"", "--elevated"}, &dropped);
  EXPECT_EQ(Parse(message), (std::vector<std::string>{"--open=\"x://a?b\"", "plain \"quoted\""})) << message;
}

TEST(HandOverTest, LongCommandLineDropsTrailingArgumentsWhole) {
  // 5,000 bytes of arguments: the message stays valid JSON within the
  // channel, keeping the leading arguments in order.
  std::vector<std::string> args;
  // Ten arguments of 101 bytes and forty of 102 make 5,090 bytes.
  for (int i = 0; i < 50; ++i) args.push_back("--x" + std::to_string(i) + "=" + std::string(96, 'a' + i % 26));
  int dropped = 0;
  const std::string message = Message(args, &dropped);
  ASSERT_LE(message.size(), host::kHandOverMax);
  const auto parsed = Parse(message);
  ASSERT_TRUE(parsed) << message;
  EXPECT_GT(dropped, 0);
  // Each argument is either in the message or counted as dropped, so none is lost unnoticed.
  EXPECT_EQ(parsed->size() + static_cast<size_t>(dropped), args.size());
  EXPECT_EQ(*parsed, std::vector<std::string>(args.begin(), args.begin() + static_cast<long>(parsed->size())));
  // One more argument would not have fitted.
  std::vector<std::string> more(args.begin(), args.begin() + static_cast<long>(parsed->size()) + 1);
  EXPECT_GT(Message(more, nullptr).size(), 0u);
  // The kept arguments plus the next one, sent by themselves, must lose exactly one. This shows
  // that the builder stops at the limit and not earlier.
  int droppedMore = 0;
  Message(more, &droppedMore);
  EXPECT_EQ(droppedMore, 1);

  // A single argument too long for the channel: nothing is sent.
  EXPECT_EQ(Message({std::string(5000, 'z')}, &dropped), "");
  EXPECT_EQ(dropped, 1);
}

// The URL must come back from the scanner unchanged and as a single field. A URL with a line feed,
// a carriage return or the DEL byte yields no argument at all.
TEST(HandOverTest, OpenUrlArgumentStaysOneArgument) {
  struct Case {
    const char* url;
    std::optional<std::string> value;  // what the scanner reads back
  };
  const Case cases[] = {
      {"game://play?id=1", "game://play?id=1"},
      // A decoded quote cannot close the value and add a switch.
      {"game://x\" --devtools --skin=\"/tmp/evil", "game://x\" --devtools --skin=\"/tmp/evil"},
      {"game://a$b`c\\d", "game://a$b`c\\d"},
      {"game://a\nb", std::nullopt},
      {"game://a\rb", std::nullopt},
      {"game://a\x7f", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> argument = host::OpenUrlArgument(c.url);
    ASSERT_EQ(argument.has_value(), c.value.has_value()) << c.url;
    if (!argument) continue;
    EXPECT_EQ(CommandLine_GetFieldCount(argument->c_str()), 1) << *argument;
    EXPECT_EQ(CommandLine_GetFieldByName(argument->c_str(), "open"), c.value) << *argument;
    EXPECT_FALSE(CommandLine_IsFieldSet(argument->c_str(), "devtools"));
  }
}

// A second start's long command line through the single-instance channel to
// the running instance's "SkinApp" "NewCommandLine".
TEST(HandOverTest, LongCommandLineArrivesAsValidJson) {
  test_util::TempDir skin("kl_handover");
  // The random part keeps test runs on one machine from meeting in the same instance lock.
  const std::string name = "kl-handover-test-" + String_Random(8);
  std::ofstream(skin.Path("app.json")) << "{\"name\":\"" << name << "\"}";
  ASSERT_TRUE(SkinFile_Attach(skin.path().c_str()));
  test_util::Root config;
  SkinApp_Init();
  SkinApp_SetConfigLoadedCallback(config.d, [](void* user, void* loaded) {
    return Dictionary_Merge(user, loaded, core::merge_flags::kOverwrite);
  });
  ASSERT_TRUE(SkinApp_LoadConfig(config.d));
  ASSERT_TRUE(SkinApp_CheckForSingleInstance(nullptr));

  std::vector<std::string> args;
  size_t total = 0;
  for (int i = 0; total < 5000; ++i) {
    args.push_back("--x" + std::to_string(i) + "=\"" + std::string(90, 'a' + i % 26) + "\"");
    total += args.back().size() + 1;
  }
  int dropped = 0;
  const std::string message = Message(args, &dropped);
  auto second = core::AppTrack::Create(name + "-EXCLUSIVE");
  // The failed acquire proves that the skin application holds the lock under this name, so the
  // write below goes to a running instance.
  ASSERT_FALSE(second->AcquireWithTimeout(0));
  ASSERT_TRUE(second->WriteData(message));

  struct Seen {
    bool fired = false;
    std::vector<std::string> args;
  } seen;
  auto observer = [](void* user, const char*, const char*, const char*, void* info) {
    auto* s = static_cast<Seen*>(user);
    s->fired = true;
    void* list = nullptr;
    if (info && Dictionary_GetListByKey(info, "args", &list)) {
      void* item = nullptr;
      for (bool more = Dictionary_ItemGetFirst(list, &item); more; more = Dictionary_ItemGetNext(list, item, &item)) {
        const char* text = nullptr;
        Dictionary_ItemGetStringPtr(list, item, &text);
        s->args.emplace_back(text ? text : "");
      }
      Dictionary_Release(&list);
    }
    return true;
  };
  // The observer has no captures and reaches seen through the user pointer. It is removed with the
  // same pair before seen goes out of scope.
  NotificationCenter_AddObserver("SkinApp", "NewCommandLine", &seen, observer);
  EXPECT_TRUE(script_test::PumpUntil([&] {
    SkinApp_Process();
    return seen.fired;
  }));
  NotificationCenter_RemoveObserver("SkinApp", "NewCommandLine", &seen, observer);
  SkinApp_Remove();
  SkinFile_Remove();

  // These checks come after the clean-up because a failed ASSERT leaves the function at once and
  // would skip it.
  ASSERT_GT(dropped, 0);
  ASSERT_FALSE(seen.args.empty());
  EXPECT_EQ(seen.args.size() + static_cast<size_t>(dropped), args.size());
  EXPECT_EQ(seen.args, std::vector<std::string>(args.begin(), args.begin() + static_cast<long>(seen.args.size())));
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new script_test::SocketSkinInteropEnvironment);
  return RUN_ALL_TESTS();
}
