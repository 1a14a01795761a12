#include "host/progressdialog.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/dictionary.h"
#include "core/notification.h"
#include "tests/core/test_util.h"

namespace {

// Records the bar's values and whether it was destroyed.
struct Record {
  std::vector<double> progress;
  bool destroyed = false;
};

class FakeWindow : public core::ProgressWindow {
 public:
  explicit FakeWindow(Record* record) : record_(record) {}
  ~FakeWindow() override { record_->destroyed = true; }
  void SetProgress(double fraction) override { record_->progress.push_back(fraction); }

 private:
  Record* record_;
};

void FireStatus(const char* key, double value) {
  void* info = Dictionary_Create();
  if (key) Dictionary_SetFloatByKey(info, key, value);
  NotificationCenter_Fire("Task", "Status", "task1", info);
  Dictionary_Release(&info);
  while (NotificationCenter_Process()) {
  }
}

void FireComplete() {
  NotificationCenter_Fire("WorkflowRun", "Complete", "run1", nullptr);
  while (NotificationCenter_Process()) {
  }
}

TEST(ProgressDialogTest, StatusDrivesBarUntilFirstRunCompletes) {
  Record record;
  ASSERT_TRUE(host::ProgressDialog::Start(std::make_unique<FakeWindow>(&record)));
  EXPECT_TRUE(host::ProgressDialog::IsOpen());
  FireStatus("overallProgress", 0.25);
  FireStatus(nullptr, 0);                  // no progress: unchanged
  FireStatus("overallProgress", -1);       // negative: unchanged
  FireStatus("otherProgress", 0.5);
  FireStatus("overallProgress", 0);
  FireStatus("overallProgress", 1);
  EXPECT_EQ(record.progress, (std::vector<double>{0.25, 0, 1}));

  FireComplete();
  EXPECT_TRUE(record.destroyed);
  EXPECT_FALSE(host::ProgressDialog::IsOpen());
  // Its observers went with it.
  FireStatus("overallProgress", 0.75);
  FireComplete();
  EXPECT_EQ(record.progress.size(), 3u);
}

TEST(ProgressDialogTest, SecondStartClosesFirst) {
  Record first, second;
  ASSERT_TRUE(host::ProgressDialog::Start(std::make_unique<FakeWindow>(&first)));
  ASSERT_TRUE(host::ProgressDialog::Start(std::make_unique<FakeWindow>(&second)));
  EXPECT_TRUE(first.destroyed);
  EXPECT_FALSE(second.destroyed);
  FireStatus("overallProgress", 0.5);
  EXPECT_TRUE(first.progress.empty());
  EXPECT_EQ(second.progress, std::vector<double>{0.5});
  host::ProgressDialog::Close();
  EXPECT_TRUE(second.destroyed);
}

TEST(ProgressDialogTest, NoWindowIsNoDialog) {
  EXPECT_FALSE(host::ProgressDialog::Start(nullptr));
  EXPECT_FALSE(host::ProgressDialog::IsOpen());
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new test_util::CentreEnvironment);
  return RUN_ALL_TESTS();
}
