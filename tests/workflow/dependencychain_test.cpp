// Dependency chains: duplicates and cycles refused, walks in both directions
// and both orders, the count of direct neighbours, the first dependency.

#include "workflow/dependencychain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dictionary.h"
#include "tests/core/test_util.h"

namespace {

// Handed to the walk as its user pointer. The ids are kept in the order of the calls, and
// answerFalseFor picks the one id the callback turns down.
struct Visits {
  std::vector<std::string> ids;
  std::string answerFalseFor;
};

// The id is recorded before the answer is given, so a refused id still appears in the list.
bool Visit(void* user, const char* id) {
  auto* v = static_cast<Visits*>(user);
  v->ids.emplace_back(id);
  return v->answerFalseFor != id;
}

// Each test starts with a fresh chain, game -> runtime -> base, in which every id has at most one
// neighbour in either direction.
class DependencyChainTest : public testing::Test {
 protected:
  void SetUp() override {
    chain = DependencyChain_Create();
    ASSERT_TRUE(DependencyChain_Add(chain, "game", "runtime"));
    ASSERT_TRUE(DependencyChain_Add(chain, "runtime", "base"));
  }
  void TearDown() override { DependencyChain_Delete(&chain); }
  DependencyChain* chain = nullptr;
};

TEST_F(DependencyChainTest, DuplicatesInAnyCaseAndCyclesAreRefused) {
  // The second attempt differs only in case. The log must show the ids as they were passed, not as
  // they were first stored.
  std::string log = test_util::CaptureLog([&] {
    EXPECT_FALSE(DependencyChain_Add(chain, "game", "runtime"));
    EXPECT_FALSE(DependencyChain_Add(chain, "GAME", "Runtime"));
  });
  EXPECT_NE(log.find("DependencyChain - Duplicate - GAME -> Runtime"), std::string::npos) << log;
  log = test_util::CaptureLog([&] {
    // base -> game would close the loop through runtime, and x -> x is a loop of one.
    EXPECT_FALSE(DependencyChain_Add(chain, "base", "game"));
    EXPECT_FALSE(DependencyChain_Add(chain, "x", "x"));
  });
  EXPECT_NE(log.find("DependencyChain - Cycle - base -> game"), std::string::npos) << log;
  // Still the two entries from SetUp: a refused pair must leave nothing behind.
  EXPECT_EQ(Dictionary_ItemGetCount(DependencyChain_GetLookupDictionaryHandle(chain)), 2);
  // A second dependency of the same id is fine.
  EXPECT_TRUE(DependencyChain_Add(chain, "game", "base"));
}

TEST_F(DependencyChainTest, WalksInBothOrdersAndDirectionsCountingDirectNeighbours) {
  // Order 1 reports a neighbour before what lies beyond it, order 2 after it, and order 0 reports
  // nothing. From "game" that gives runtime, base for 1 and base, runtime for 2.
  struct Case {
    const char* from;
    int direction, order;
    std::vector<std::string> visits;
  };
  const Case cases[] = {
      {"game", kDependencyWalkDependencies, 2, {"base", "runtime"}},
      {"game", kDependencyWalkDependencies, 1, {"runtime", "base"}},
      {"GAME", kDependencyWalkDependencies, 0, {}},
      {"base", kDependencyWalkDependants, 1, {"runtime", "game"}},
      {"base", kDependencyWalkDependants, 2, {"game", "runtime"}},
      {"nobody", kDependencyWalkDependencies, 1, {}},
  };
  for (const Case& c : cases) {
    Visits v;
    // The return value is not the number of visits. Two ids are visited from "game", but only
    // runtime is a direct neighbour, so the count is 1.
    const int count = DependencyChain_Walk(chain, c.from, c.direction, c.order, &v, Visit);
    EXPECT_EQ(v.ids, c.visits) << c.from << " " << c.order;
    EXPECT_EQ(count, c.visits.empty() ? 0 : 1) << c.from << " " << c.order;
  }
  // Only the direct neighbour's answer counts.
  Visits v{{}, "runtime"};
  // runtime is the direct neighbour and answers false, so the count falls from 1 to 0. The true
  // answer for base, one step further, does not make up for it.
  EXPECT_EQ(DependencyChain_Walk(chain, "game", kDependencyWalkDependencies, 2, &v, Visit), 0);
  EXPECT_EQ(v.ids.size(), 2u);
}

TEST_F(DependencyChainTest, ADiamondIsWalkedOnEachPathAndTheFirstDependencyIsFound) {
  // base can now be reached through runtime and through tools. It is visited once for each path,
  // giving four visits, while the count is 2 for the two direct neighbours.
  ASSERT_TRUE(DependencyChain_Add(chain, "game", "tools"));
  ASSERT_TRUE(DependencyChain_Add(chain, "tools", "base"));
  Visits v;
  EXPECT_EQ(DependencyChain_Walk(chain, "game", kDependencyWalkDependencies, 1, &v, Visit), 2);
  EXPECT_EQ(v.ids, (std::vector<std::string>{"runtime", "base", "tools", "base"}));
  std::string dependency;
  // runtime was added before tools and is the one returned. This lookup minds the case, unlike the
  // duplicate check, so "Game" finds nothing.
  EXPECT_TRUE(DependencyChain_GetDependency(chain, "game", &dependency));
  EXPECT_EQ(dependency, "runtime");
  EXPECT_FALSE(DependencyChain_GetDependency(chain, "Game", &dependency));
}

TEST(DependencyChainDeathTest, NullAndForeignHandlesAbort) {
  EXPECT_DEATH(DependencyChain_Add(nullptr, "a", "b"), "Pointer is NULL");
  // Zeroed memory of another type, passed as a handle. The walk must abort on it and not read it
  // as an empty chain.
  int notAChain[16] = {};
  EXPECT_DEATH(DependencyChain_Walk(reinterpret_cast<DependencyChain*>(notAChain), "a", 1, 1, nullptr, Visit), "");
}

}  // namespace
