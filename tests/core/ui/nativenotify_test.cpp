// ctest-labels: gui
// Desktop notifications against a notification server of the test's own on
// the harness's session bus.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/json.h"
#include "core/ui/nativeui.h"
#include "tests/core/test_util.h"
#include "tests/core/ui/ui_test_util.h"
#include "tests/test_paths.h"

namespace {

// The defaults differ from every number the tests expect, so a line that did not parse cannot
// pass: 0 is a real value for both replaces and urgency.
struct Call {
  int replaces = -1;
  int id = -1;
  std::string summary;
  std::string body;
  int urgency = -2;
  std::string category;
};

// Text that does not parse, such as the empty line read from a server that has gone, gives a Call
// with its defaults.
Call Parse(const std::string& line) {
  test_util::Root root;
  core::JSON json(root);
  Call call;
  if (!json.Load(line)) return call;
  void* d = Dictionary_SkipRoot(root);
  Dictionary_GetInt32ByKey(d, "replaces", &call.replaces);
  Dictionary_GetInt32ByKey(d, "id", &call.id);
  Dictionary_GetInt32ByKey(d, "urgency", &call.urgency);
  call.summary = Dictionary_GetStringByKey(d, "summary").value_or("");
  call.body = Dictionary_GetStringByKey(d, "body").value_or("");
  call.category = Dictionary_GetStringByKey(d, "category").value_or("");
  return call;
}

class Notifications : public ui_test::Test {
 protected:
  void SetUp() override {
    ui_test::Test::SetUp();
    // A skip or a fatal failure in the base's SetUp returns only from that function, so it has to
    // be looked at here before a server is started.
    if (IsSkipped() || HasFatalFailure()) return;
    // On the harness's bus, which the base started.
    server_ = std::make_unique<ui_test::Helper>(std::vector<std::string>{
        test_util::kPython, test_paths::SourceDir() + "/tests/core/ui/notification_server.py"});
    ASSERT_TRUE(server_->started());
    // Waits until the server has reported itself, so that the first notification finds it on the
    // bus.
    ASSERT_EQ(server_->ReadLine(), "ready");
  }
  std::unique_ptr<ui_test::Helper> server_;
};

TEST_F(Notifications, KindsAndReplacementById) {
  // Numeric character references are decoded, "&#8211;" to an en dash. The kind becomes urgency
  // and category, and kinds 1 and 2 also put their name on a line above the body; kind 0 adds no
  // such line.
  ASSERT_TRUE(NativeNotify_Update(nullptr, 5, nullptr, 1, "Update &#8211; ready", "Restart to finish"));
  const Call warning = Parse(server_->ReadLine());
  EXPECT_EQ(warning.replaces, 0);
  EXPECT_EQ(warning.summary, "Update \u2013 ready");
  EXPECT_EQ(warning.body, "Warning\nRestart to finish");
  EXPECT_EQ(warning.urgency, 1);
  EXPECT_EQ(warning.category, "Warning");

  // The same id replaces what the server showed for it.
  ASSERT_TRUE(NativeNotify_Update(nullptr, 5, nullptr, 2, "Update failed", "Disk &#38; full"));
  const Call error = Parse(server_->ReadLine());
  // The id handed back is the one the server gave out for the first notification, not the caller's
  // 5.
  EXPECT_EQ(error.replaces, warning.id);
  EXPECT_EQ(error.body, "Error\nDisk & full");
  EXPECT_EQ(error.urgency, 2);
  EXPECT_EQ(error.category, "Error");

  // Another id is a notification of its own.
  ASSERT_TRUE(NativeNotify_Update(nullptr, 6, nullptr, 0, "Installed", "Have fun"));
  const Call info = Parse(server_->ReadLine());
  EXPECT_EQ(info.replaces, 0);
  EXPECT_NE(info.id, warning.id);
  EXPECT_EQ(info.body, "Have fun");
  EXPECT_EQ(info.urgency, 0);
  EXPECT_EQ(info.category, "Info");
}

TEST_F(Notifications, NoServerNoNotification) {
  // The server goes before anything is sent.
  server_->CloseInput();
  // An empty read marks the end of the server's output. Without this wait the notification could
  // still reach it.
  ASSERT_EQ(server_->ReadLine(), "");
  // Starts as true, so that false can only come from the call.
  bool shown = true;
  const std::string log = test_util::CaptureLog([&] { shown = NativeNotify_Update(nullptr, 1, nullptr, 0, "T", "M"); });
  EXPECT_FALSE(shown);
  EXPECT_NE(log.find("Unable to raise notification [E:"), std::string::npos) << log;
}

}  // namespace
