/*
 * Checks how the filter decides which client ports are served, for how long an offending port
 * stays blocked, and when connections escape these rules. Each test fixes the clock before it
 * builds a filter, then passes explicit times to BlockPort and ValidatePort, so minutes of
 * rotation are covered without waiting. The timing rules are written as scripts of offences and
 * checks that one loop replays. The clock override and the authentication switch are global, so
 * the fixture restores both after every test.
 */
#include "core/webserverfilter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/authenticateflag.h"
#include "core/time.h"

namespace {

using core::WebServerFilter;

// The filter reads the clock once, at construction; every later time is
// the argument, so the cases below are exact.
constexpr double kStart = 1000;
double StartClock() { return kStart; }

class FilterTest : public ::testing::Test {
 protected:
  void SetUp() override { Time_CurrentOverride(StartClock); }
  void TearDown() override {
    Time_CurrentOverride(nullptr);
    Authenticate_SetEnabled(true);
  }
};

TEST_F(FilterTest, PortRangeIsServedOnlyFromTheFirstUnprivilegedPort) {
  WebServerFilter filter(false);
  for (int port : {0, 80, 1023, -1, 65536}) EXPECT_FALSE(filter.ValidatePort(port, kStart)) << port;
  for (int port : {1024, 40000, 65535}) EXPECT_TRUE(filter.ValidatePort(port, kStart)) << port;
  // Below the range nothing is recorded, so nothing can be blocked later on.
  filter.BlockPort(1023, kStart, true);
  filter.BlockPort(65536, kStart, true);
  // The nearest valid port must not have been hit by the offence recorded for 1023.
  EXPECT_TRUE(filter.ValidatePort(1024, kStart));
}

// One step of a scripted run: an offence (block, all) or a check (expect).
struct Step {
  enum Kind { kBlock, kBlockAll, kCheck } kind;
  double at;  // seconds after construction
  bool served = true;
};

struct Script {
  const char* name;
  std::vector<Step> steps;
};

TEST_F(FilterTest, MarksBlocksAndRotations) {
  const int port = 50000;
  // The first rotation is due at 60 s and each further full 60 s adds one. At 121, 61 s late, two
  // of four marks go; at 239, three go; at 240, all four. The offences that follow count up from
  // what is left, and the port is blocked when the fifth mark is reached.
  const Script scripts[] = {
      {"four marks leave the port served, the fifth blocks it",
       {{Step::kBlock, 1}, {Step::kBlock, 2}, {Step::kBlock, 3}, {Step::kBlock, 4}, {Step::kCheck, 5, true},
        {Step::kBlock, 6}, {Step::kCheck, 7, false}}},
      {"a block lifts with the next rotation",
       {{Step::kBlockAll, 1}, {Step::kCheck, 1, false}, {Step::kCheck, 59.9, false}, {Step::kCheck, 60, true},
        // Lifted for good: the blocked bit went with it.
        {Step::kCheck, 61, true}}},
      {"one rotation clears one window and keeps the other marks",
       {{Step::kBlock, 1}, {Step::kBlock, 2}, {Step::kBlock, 3}, {Step::kCheck, 60, true}, {Step::kBlock, 61},
        {Step::kBlock, 62}, {Step::kCheck, 62.5, true}, {Step::kBlock, 63}, {Step::kCheck, 64, false}}},
      {"61 s after the rotation time two windows go, leaving two marks",
       {{Step::kBlock, 1}, {Step::kBlock, 2}, {Step::kBlock, 3}, {Step::kBlock, 4},
        // Rotation due at 60; a call at 121 advances two windows.
        {Step::kCheck, 121, true}, {Step::kBlock, 122}, {Step::kBlock, 123}, {Step::kCheck, 124, true},
        {Step::kBlock, 125}, {Step::kCheck, 126, false}}},
      {"180 s after the rotation time all marks are gone",
       {{Step::kBlock, 1}, {Step::kBlock, 2}, {Step::kBlock, 3}, {Step::kBlock, 4}, {Step::kCheck, 240, true},
        {Step::kBlock, 241}, {Step::kBlock, 242}, {Step::kBlock, 243}, {Step::kBlock, 244},
        {Step::kCheck, 245, true}, {Step::kBlock, 246}, {Step::kCheck, 247, false}}},
      {"179 s after it one mark is left",
       {{Step::kBlock, 1}, {Step::kBlock, 2}, {Step::kBlock, 3}, {Step::kBlock, 4}, {Step::kCheck, 239, true},
        {Step::kBlock, 240}, {Step::kBlock, 241}, {Step::kBlock, 242}, {Step::kCheck, 243, true},
        {Step::kBlock, 244}, {Step::kCheck, 245, false}}},
      {"rotations follow the latest rotating call by a window, not the schedule",
       {{Step::kCheck, 100, true},  // rotates, next at 160
        {Step::kBlockAll, 101}, {Step::kCheck, 159, false}, {Step::kCheck, 160, true}}},
  };
  for (const Script& script : scripts) {
    SCOPED_TRACE(script.name);
    // A new filter for each script, so neither marks nor the rotation time carry over.
    WebServerFilter filter(true);
    for (const Step& step : script.steps) {
      const double t = kStart + step.at;
      if (step.kind == Step::kCheck)
        EXPECT_EQ(filter.ValidatePort(port, t), step.served) << "at +" << step.at;
      else
        filter.BlockPort(port, t, step.kind == Step::kBlockAll);
    }
  }
}

TEST_F(FilterTest, OtherPortsAreUntouched) {
  WebServerFilter filter(false);
  filter.BlockPort(40000, kStart, true);
  EXPECT_FALSE(filter.ValidatePort(40000, kStart));
  // Ports one away and 64 away are tried because a wrong bit or word index would show up there.
  for (int port : {39999, 40001, 40064, 39936}) EXPECT_TRUE(filter.ValidatePort(port, kStart)) << port;
}

TEST_F(FilterTest, ConnectionsFollowThePortRulesUnlessSecurityIsOff) {
  WebServerFilter filter(false);
  const unsigned char ip[4] = {10, 1, 2, 3};
  filter.BlockPort(40000, kStart, true);
  struct Case {
    int port;
    WebServerFilter::ValidateResult secure;
  } cases[] = {{80, WebServerFilter::kRefused}, {40000, WebServerFilter::kRefused},
               {40001, WebServerFilter::kAccepted}};
  for (const Case& c : cases) {
    // Switched on again in every round, since the previous one ended with it off.
    Authenticate_SetEnabled(true);
    EXPECT_EQ(filter.ValidateConnection(ip, c.port, kStart), c.secure) << c.port;
    Authenticate_SetEnabled(false);
    EXPECT_EQ(filter.ValidateConnection(ip, c.port, kStart), WebServerFilter::kAccepted) << c.port;
    // The port rules themselves never look at the switch.
    EXPECT_EQ(filter.ValidatePort(c.port, kStart), c.secure == WebServerFilter::kAccepted) << c.port;
  }
  // The plain filter has no objection to a path on an accepted connection.
  EXPECT_TRUE(filter.ValidatePath("/anything", WebServerFilter::kAccepted));
}

}  // namespace
