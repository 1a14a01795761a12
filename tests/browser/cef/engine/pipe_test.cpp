// The pipe's message forms: parsing replies and events, and writing
// commands (checked against python's json).

#include <gtest/gtest.h>

#include <string>

#include "browser/cef/engine/pipe.h"
#include "tests/core/test_util.h"

namespace {

using browser::cef::engine::CommandText;
using browser::cef::engine::GetInt;
using browser::cef::engine::GetString;
using browser::cef::engine::ParseMessage;

// The three message forms are told apart by what they carry: a reply has an id and a result, a
// failed reply an id and an error, an event a method and no id.
TEST(PipeMessage, RepliesEventsAndErrors) {
  auto reply = ParseMessage(R"({"id":7,"result":{"product":"Chrome/156.0.1.2","n":3},"sessionId":"S1"})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id, 7);
  EXPECT_EQ(reply->session, "S1");
  EXPECT_TRUE(reply->error.empty());
  EXPECT_EQ(GetString(reply->result, "product"), "Chrome/156.0.1.2");
  EXPECT_EQ(GetInt(reply->result, "n"), 3);

  // Only the message member of the error object becomes the error text; the code, -32601 here, is
  // not part of it. The result stays null, so a failed reply can't be mistaken for an empty
  // result.
  auto failed = ParseMessage(R"({"id":8,"error":{"code":-32601,"message":"'X.y' wasn't found"}})");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->id, 8);
  EXPECT_EQ(failed->error, "'X.y' wasn't found");
  EXPECT_EQ(failed->result, nullptr);

  // With no id in the text the id reads as -1, and a missing sessionId gives an empty session. The
  // params are read by path, so "windowFeatures[0]" picks the first entry of the array.
  auto event = ParseMessage(R"({"method":"Page.windowOpen","params":{"url":"about:blank","windowFeatures":["width=3"]}})");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->id, -1);
  EXPECT_EQ(event->method, "Page.windowOpen");
  EXPECT_EQ(GetString(event->params, "url"), "about:blank");
  EXPECT_EQ(GetString(event->params, "windowFeatures[0]"), "width=3");
  EXPECT_EQ(event->session, "");

  EXPECT_FALSE(ParseMessage("not json"));
}

TEST(PipeMessage, CommandsAreJsonAsPythonReadsIt) {
  if (!test_util::HavePython()) GTEST_SKIP();
  // The quote in the session id must come out escaped or python can't load the file. The params
  // are given as JSON text and have to land as an object: as a quoted string, the lookup of
  // "expression" below would fail.
  const std::string text = CommandText(12, "S\"2", "Runtime.evaluate", R"({"expression":"1+1"})");
  test_util::TempDir dir("kl_pipe");
  test_util::WriteFile(dir.Path("command.json"), text);
  std::string out;
  ASSERT_EQ(test_util::RunCommand(std::string(test_util::kPython) +
                                      " -c 'import json,sys; m=json.load(open(sys.argv[1])); "
                                      "print(m[\"id\"], m[\"sessionId\"], m[\"method\"], "
                                      "m[\"params\"][\"expression\"])' " +
                                      dir.Path("command.json"),
                                  &out),
            0)
      << text << out;
  EXPECT_EQ(out, "12 S\"2 Runtime.evaluate 1+1\n");
  // An empty session and empty params leave their keys out altogether. Comparing the whole text
  // also pins the order of the keys and the absence of spaces.
  EXPECT_EQ(CommandText(1, "", "Browser.getVersion", ""), R"({"id":1,"method":"Browser.getVersion"})");
}

}  // namespace
