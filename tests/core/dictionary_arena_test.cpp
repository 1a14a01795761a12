// ctest-labels: tsan
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/dictionary.h"
#include "core/dictionary_internal.h"
#include "core/json.h"

namespace {

namespace di = core::dictionary_internal;

constexpr size_t kMB = size_t{1} << 20;

std::string Save(void* root) {
  core::JSON json(root, true);
  std::string out(static_cast<size_t>(json.SaveBufferEstimate()), '\0');
  const int written = json.SaveBuffer(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()));
  EXPECT_EQ(written, static_cast<int>(out.size()));
  return out;
}

// A list of unnamed values (no key record yet) spanning the first mapped
// chunks, then objects of a few names and of many names, so that items,
// texts, key records and key blocks are all cut from mapped chunks.
std::string Document(unsigned seed, size_t bytes) {
  std::mt19937 rng(seed);
  std::string out = "[[";
  for (int n = 0; out.size() < bytes / 2; ++n) {
    if (n) out += ",";
    if (n % 3 == 0)
      out += "\"" + std::string(1 + rng() % 40, static_cast<char>('a' + n % 26)) + "\"";
    else if (n % 3 == 1)
      out += std::to_string(static_cast<int>(rng() % 100000) - 50000) + "." + std::to_string(rng() % 1000);
    else
      out += n % 2 ? "true" : "null";
  }
  out += "]";
  for (int n = 0; out.size() < bytes; ++n) {
    out += ",{\"id\":" + std::to_string(n) + ",\"name\":\"v" + std::to_string(rng()) + "\",\"l\":[]";
    if (n % 50 == 0)
      for (int k = 0; k < 20; ++k)
        out += ",\"k" + std::to_string(n) + "_" + std::to_string(k) + "\":" + std::to_string(k);
    out += "}";
  }
  return out + "]";
}

// Loads text, then changes it through handles made in the newest memory:
// new containers, keys, longer texts and removals.
std::string LoadAndEdit(const std::string& text) {
  void* root = Dictionary_Create();
  {
    core::JSON json(root, true);
    EXPECT_TRUE(json.Load(std::string_view(text)));
  }
  EXPECT_EQ(Save(root), text);
  void* list = nullptr;
  EXPECT_TRUE(Dictionary_GetListByIndex(root, 0, &list));
  const int count = Dictionary_ItemGetCount(list);
  for (int i = 1; i < count; i += 97) {
    void* object = nullptr;
    EXPECT_TRUE(Dictionary_GetDictionaryByIndex(list, i, &object));
    Dictionary_SetStringByKey(object, "name", std::string(60 + i % 50, 'x'));
    Dictionary_SetIntByKey(object, ("added" + std::to_string(i % 13)).c_str(), i);
    Dictionary_RemoveByKey(object, "id");
  }
  std::string saved = Save(root);
  Dictionary_Release(&root);
  return saved;
}

// What a tree built in kept chunks holds does not depend on what the last
// tree left there: every record is written in full when it is made.
TEST(DictionaryArena, KeptChunksHoldNothingANewTreeCountsOn) {
#ifdef KL_PLAIN_ALLOCATOR
  GTEST_SKIP() << "this build allocates every record on its own";
#endif
  core::internal::Dictionary_DropKeptChunks();
  const std::string second = Document(2, 24 * kMB);
  const std::string fresh = LoadAndEdit(second);
  core::internal::Dictionary_DropKeptChunks();
  {
    void* root = Dictionary_Create();
    core::JSON json(root, true);
    ASSERT_TRUE(json.Load(std::string_view(Document(1, 24 * kMB))));
    Dictionary_Release(&root);
  }
  const size_t dirtied = di::FillKeptChunks(0xA5);
  ASSERT_GT(dirtied, 0u);
  for (const unsigned char byte : {0xA5, 0xFF, 0x00}) {
    SCOPED_TRACE(byte);
    di::FillKeptChunks(byte);
    EXPECT_EQ(LoadAndEdit(second), fresh);
  }
  // The second tree was built in the first one's memory.
  void* root = Dictionary_Create();
  {
    core::JSON json(root, true);
    ASSERT_TRUE(json.Load(std::string_view(second)));
  }
  EXPECT_LT(di::FillKeptChunks(0xA5), dirtied);
  Dictionary_Release(&root);
}

// A few chunks of the sizes a tree starts with are kept; a larger one and
// those beyond the bound go back to the system.
TEST(DictionaryArena, KeepsABoundedFewChunks) {
  core::internal::Dictionary_DropKeptChunks();
  const auto written = [](size_t bytes) {
    const di::MappedChunk chunk = di::TakeChunk(bytes);
    std::memset(chunk.start, 1, bytes);
    return chunk;
  };
  const di::MappedChunk large = written(66 * kMB);
  di::GiveChunk(large.start, large.bytes, large.start + large.bytes);
  EXPECT_EQ(di::FillKeptChunks(0), 0u);
  std::vector<di::MappedChunk> chunks;
  for (int i = 0; i < 12; ++i) chunks.push_back(written(10 * kMB));
  for (const auto& chunk : chunks) di::GiveChunk(chunk.start, chunk.bytes, chunk.start + chunk.bytes);
  EXPECT_EQ(di::FillKeptChunks(0), 80 * kMB);
  core::internal::Dictionary_DropKeptChunks();
  EXPECT_EQ(di::FillKeptChunks(0), 0u);
}

// Threads taking and giving chunks never hold one chunk at once.
TEST(DictionaryArena, AChunkHasOneHolderAtATime) {
  core::internal::Dictionary_DropKeptChunks();
  std::atomic<int> clashes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t, &clashes] {
      const size_t sizes[] = {4 * kMB, 6 * kMB, 10 * kMB};
      for (int round = 0; round < 200; ++round) {
        const di::MappedChunk chunk = di::TakeChunk(sizes[(t + round) % 3]);
        const uint64_t stamp = (uint64_t{static_cast<unsigned>(t)} << 32) | static_cast<unsigned>(round);
        std::memcpy(chunk.start, &stamp, sizeof(stamp));
        std::this_thread::yield();
        uint64_t seen;
        std::memcpy(&seen, chunk.start, sizeof(seen));
        if (seen != stamp) ++clashes;
        di::GiveChunk(chunk.start, chunk.bytes, std::max(chunk.resident, chunk.start + 4096));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(clashes.load(), 0);
  core::internal::Dictionary_DropKeptChunks();
}

// Trees of several MB built and released on several threads at once.
TEST(DictionaryArena, TreesOnThreadsShareTheKeptChunks) {
#ifdef KL_PLAIN_ALLOCATOR
  GTEST_SKIP() << "this build allocates every record on its own";
#endif
  std::vector<std::string> texts;
  for (unsigned t = 0; t < 4; ++t) texts.push_back(Document(10 + t, 3 * kMB));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < texts.size(); ++t) {
    threads.emplace_back([&texts, &wrong, t] {
      for (int round = 0; round < 6; ++round) {
        void* root = Dictionary_Create();
        core::JSON json(root, true);
        if (!json.Load(std::string_view(texts[t])) || Save(root) != texts[t]) ++wrong;
        Dictionary_Release(&root);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
