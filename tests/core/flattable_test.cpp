#include "core/flattable.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/str.h"

namespace {

struct IdentityHash {
  uint64_t operator()(uint64_t key) const { return key; }
};
struct SameKey {
  bool operator()(uint64_t a, uint64_t b) const { return a == b; }
};

// Random insertions and removals against a node map, with keys that share
// their low bits (identity hashes of aligned pointers do) and a narrow range,
// so that runs wrap around the end of the array and removals shift members
// of runs that began before them.
TEST(FlatTableTest, MatchesANodeMapThroughInsertionsAndRemovals) {
  core::FlatTable<uint64_t, int, IdentityHash, SameKey> table;
  std::unordered_map<uint64_t, int> model;
  std::mt19937_64 random(63);
  for (int step = 0; step < 200000; ++step) {
    const uint64_t key = (random() % 3000) * 64;
    switch (random() % 3) {
      case 0: {
        auto [value, made] = table.TryEmplace(key);
        EXPECT_EQ(made, !model.contains(key));
        *value = step;
        model[key] = step;
        break;
      }
      case 1:
        EXPECT_EQ(table.Erase(key), model.erase(key) == 1);
        break;
      default: {
        const int* value = table.Find(key);
        auto it = model.find(key);
        ASSERT_EQ(value != nullptr, it != model.end());
        if (value) EXPECT_EQ(*value, it->second);
      }
    }
    ASSERT_EQ(table.size(), model.size());
  }
  size_t seen = 0;
  table.ForEach([&](uint64_t key, int value) {
    ++seen;
    EXPECT_EQ(model.at(key), value);
  });
  EXPECT_EQ(seen, model.size());
  for (const auto& [key, value] : model) EXPECT_TRUE(table.Erase(key));
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(table.Find(uint64_t{64}), nullptr);
}

// Text keys looked up by a view, without case, as the id tables use them.
TEST(FlatTableTest, TextKeysFoundByViewWithoutCase) {
  core::FlatTable<std::string, int, core::StringCaseHash, core::StringCaseEqualTo> table;
  *table.TryEmplace("Task-ABC").first = 1;
  *table.TryEmplace("task-abd").first = 2;
  EXPECT_FALSE(table.TryEmplace("TASK-abc").second);
  ASSERT_NE(table.Find(std::string_view("task-abc")), nullptr);
  EXPECT_EQ(*table.Find(std::string_view("task-abc")), 1);
  EXPECT_EQ(table.Find(std::string_view("task-ab")), nullptr);
  EXPECT_TRUE(table.Erase(std::string_view("TASK-ABD")));
  EXPECT_FALSE(table.Erase(std::string_view("task-abd")));
  EXPECT_EQ(table.size(), 1u);
}

}  // namespace
