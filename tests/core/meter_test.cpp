// ctest-labels: tsan
#include "core/meter.h"

#include <gtest/gtest.h>

#include <climits>
#include <thread>
#include <vector>

#include "core/time.h"

namespace {

std::atomic<double> g_now{1000.0};
double FakeNow() { return g_now.load(); }

class MeterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = 1000.0;
    Time_CurrentOverride(FakeNow);
    core::Meter::Init();
  }
  void TearDown() override {
    core::Meter::Remove();
    Time_CurrentOverride(nullptr);
  }
};

TEST_F(MeterTest, StoredLimitIsAtLeast1024OrNone) {
  const struct {
    int given, stored;
  } cases[] = {{0, 1024}, {1, 1024}, {1024, 1024}, {1025, 1025}, {-5, -5}, {-1, -1}};
  for (const auto& c : cases) {
    core::Meter meter;
    meter.SetLimitBandwidth(c.given);
    EXPECT_EQ(meter.GetLimitBandwidth(), c.stored) << c.given;
  }
}

TEST_F(MeterTest, TightestPositiveLimitOnThePathWins) {
  const struct {
    int parent, child, effective;
  } cases[] = {
      {3000, 5000, 3000}, {3000, -1, 3000}, {-1, 2000, 2000}, {-1, -1, -1},
      // Any negative parent value means no limit and never cancels the child's.
      {-5, 2000, 2000},
  };
  for (const auto& c : cases) {
    core::Meter parent, child;
    child.SetParent(&parent);
    parent.SetLimitBandwidth(c.parent);
    child.SetLimitBandwidth(c.child);
    EXPECT_EQ(child.GetLimitBandwidth(), c.effective) << c.parent << " " << c.child;
    child.SetParent(nullptr);
  }
}

TEST_F(MeterTest, ReportReachesEveryAncestorAndIgnoresNonPositive) {
  core::Meter parent, child, grandchild;
  parent.SetParent(core::Meter::Root());
  child.SetParent(&parent);
  grandchild.SetParent(&child);
  const int64_t root_before = core::Meter::Root()->GetOverallUsage();
  grandchild.Report(100);
  grandchild.Report(0);
  grandchild.Report(-7);
  for (const core::Meter* meter : {&grandchild, &child, &parent}) EXPECT_EQ(meter->GetOverallUsage(), 100);
  EXPECT_EQ(core::Meter::Root()->GetOverallUsage() - root_before, 100);
  grandchild.SetParent(nullptr);
  child.SetParent(nullptr);
  parent.SetParent(nullptr);
}

TEST_F(MeterTest, ProcessCalculatesOncePerSecond) {
  core::Meter meter;
  meter.SetParent(core::Meter::Root());
  meter.Report(3000);
  g_now = 1000.5;
  core::Meter::Process();  // under a second: nothing
  EXPECT_EQ(meter.GetCurrentBandwidth(), 0);
  g_now = 1001.5;
  core::Meter::Process();
  EXPECT_EQ(meter.GetCurrentBandwidth(), 2000);
  EXPECT_EQ(meter.GetMaxBandwidth(), 2000);
  EXPECT_EQ(meter.GetReported(), 3000);
  EXPECT_DOUBLE_EQ(meter.GetLastCalcTime(), 1000.0);
  g_now = 1003.5;
  core::Meter::Process();
  EXPECT_EQ(meter.GetCurrentBandwidth(), 0);
  EXPECT_EQ(meter.GetMaxBandwidth(), 2000);
  EXPECT_EQ(meter.GetReported(), 0);
  EXPECT_DOUBLE_EQ(meter.GetLastCalcTime(), 1001.5);
  meter.SetParent(nullptr);
}

TEST_F(MeterTest, UpdateFinalUsesATenthOfASecondAtLeast) {
  core::Meter meter;
  meter.SetParent(core::Meter::Root());
  g_now = 1001.0;
  core::Meter::Process();
  meter.Report(500);
  g_now = 1001.05;
  meter.UpdateFinal();
  EXPECT_EQ(meter.GetCurrentBandwidth(), 5000);
  g_now = 1002.0;
  meter.UpdateFinal();
  EXPECT_EQ(meter.GetCurrentBandwidth(), 500);
  EXPECT_EQ(meter.GetMaxBandwidth(), 5000);
  meter.SetParent(nullptr);
}

TEST_F(MeterTest, NewLimitStartsAWindowUsedUpToTheRate) {
  core::Meter meter;
  meter.Report(100);
  g_now = 1002.0;
  meter.SetLimitBandwidth(2000);
  EXPECT_EQ(meter.GetReported(), 4000);
  EXPECT_DOUBLE_EQ(meter.GetLastCalcTime(), 1002.0);
  // Beyond 32 bits: ten idle seconds at two billion bytes a second.
  core::Meter fast;
  g_now = 1012.0;
  fast.SetLimitBandwidth(2'000'000'000);
  EXPECT_EQ(fast.GetReported(), int64_t{20'000'000'000});
}

TEST_F(MeterTest, ResetClearsTheTreeAndResetCountersKeepsLimits) {
  core::Meter parent, child;
  child.SetParent(&parent);
  parent.SetLimitBandwidth(4000);
  child.SetLimitBandwidth(3000);
  child.Report(10);
  parent.ResetCounters();
  EXPECT_EQ(child.GetOverallUsage(), 0);
  EXPECT_EQ(child.GetLimitBandwidth(), 3000);
  parent.Reset();
  EXPECT_EQ(parent.GetLimitBandwidth(), -1);
  EXPECT_EQ(child.GetLimitBandwidth(), -1);
  child.SetParent(nullptr);
}

TEST_F(MeterTest, MeterRWClampsLimitsAndDetachesOnDestruction) {
  core::MeterRW parent;
  {
    core::MeterRW child;
    child.SetParent(parent);
    child.SetLimitBandwidth(int64_t{1} << 40, -3);
    EXPECT_EQ(child.GetLimitBandwidth(), std::make_pair(INT_MAX, -3));
    child.ReportRead(5);
    child.ReportWrite(7);
    EXPECT_EQ(parent.GetOverallUsage(), std::make_pair(int64_t{5}, int64_t{7}));
  }
  // The destroyed child is no longer in the tree.
  parent.Reset();
  parent.ReportRead(1);
  EXPECT_EQ(parent.GetOverallUsage().first, 1);
}

TEST_F(MeterTest, DestroyedParentDetachesItsChildren) {
  core::Meter child;
  {
    core::Meter parent;
    child.SetParent(&parent);
  }
  child.Report(3);
  EXPECT_EQ(child.GetOverallUsage(), 3);
}

TEST_F(MeterTest, ConcurrentReportsAreAllCounted) {
  core::Meter parent;
  std::vector<std::unique_ptr<core::Meter>> children;
  for (int i = 0; i < 4; ++i) {
    children.push_back(std::make_unique<core::Meter>());
    children.back()->SetParent(&parent);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      for (int n = 0; n < 10000; ++n) {
        children[i]->Report(3);
        if (n % 1000 == 0) (void)children[i]->GetLimitBandwidth();
      }
    });
  std::thread calculator([&] {
    for (int n = 0; n < 50; ++n) {
      g_now = g_now.load() + 1.0;
      core::Meter::Process();
      parent.UpdateFinal();
    }
  });
  for (auto& thread : threads) thread.join();
  calculator.join();
  EXPECT_EQ(parent.GetOverallUsage(), 4 * 10000 * 3);
  for (auto& child : children) child->SetParent(nullptr);
}

TEST(MeterDeathTest, InitTwiceOrRemoveWithoutInitAborts) {
  EXPECT_DEATH(
      {
        core::Meter::Init();
        core::Meter::Init();
      },
      "Assertion failed \\(RootMeter::Get\\(\\).last_calc_time == 0\\) Meter already initialized");
  EXPECT_DEATH(core::Meter::Remove(),
               "Assertion failed \\(RootMeter::Get\\(\\).last_calc_time != 0\\) Meter not initialized");
}

}  // namespace
