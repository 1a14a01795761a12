#include "core/class.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/memory.h"

namespace {

constexpr uint32_t kTestClassId = 0x12345678;
int g_deletes = 0;

struct TestObject {
  ClassStruct header;
  int value;
};

bool TestObject_DeleteInt(void** variable) {
  auto* self = static_cast<TestObject*>(*variable);
  core::CheckHandle(self, kTestClassId);
  if (self->header.instance_id[0]) Class_UntrackInstance(self);
  ++g_deletes;
  core::Free(self);
  *variable = nullptr;
  return true;
}

TestObject* TestObject_Create() {
  auto* self = static_cast<TestObject*>(core::Alloc(sizeof(TestObject)));
  self->header.Init(kTestClassId, TestObject_DeleteInt);
  return self;
}

TEST(ClassTest, AddRefOfNullIsNull) { EXPECT_EQ(Class_AddRef(nullptr), nullptr); }

TEST(ClassTest, ReleaseCountsDownAndDeletesOnce) {
  g_deletes = 0;
  void* a = TestObject_Create();
  void* b = Class_AddRef(a);
  EXPECT_EQ(Class_Release(&b), 1);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(g_deletes, 0);
  EXPECT_EQ(Class_Release(&a), 0);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(g_deletes, 1);
  void* none = nullptr;
  EXPECT_EQ(Class_Release(&none), 0);
}

TEST(ClassTest, TrackLookupUntrack) {
  void* a = TestObject_Create();
  EXPECT_EQ(Class_ConvertFromInstanceId(nullptr), nullptr);
  ASSERT_TRUE(Class_TrackInstance(a));
  const char* id = Class_ConvertToInstanceId(a);
  EXPECT_EQ(strlen(id), 32u);
  EXPECT_EQ(Class_ConvertFromInstanceId(id), a);
  std::string saved = id;
  // Tracking again replaces the old entry instead of leaving it behind.
  ASSERT_TRUE(Class_TrackInstance(a));
  EXPECT_EQ(Class_ConvertFromInstanceId(saved.c_str()), nullptr);
  saved = Class_ConvertToInstanceId(a);
  void* acquired = Class_AcquireFromInstanceId(saved.c_str());
  EXPECT_EQ(acquired, a);
  Class_Release(&acquired);
  Class_Release(&a);
  EXPECT_EQ(Class_ConvertFromInstanceId(saved.c_str()), nullptr);
  EXPECT_EQ(Class_AcquireFromInstanceId(saved.c_str()), nullptr);
}

// Many objects, untracked in a scattered order while others stay: every one
// still tracked is found by its id and no untracked id is.
TEST(ClassTest, ManyTrackedObjectsStayFoundWhileOthersGo) {
  std::vector<void*> objects;
  std::vector<std::string> ids;
  for (int i = 0; i < 5000; ++i) {
    objects.push_back(TestObject_Create());
    ASSERT_TRUE(Class_TrackInstance(objects.back()));
    ids.emplace_back(Class_ConvertToInstanceId(objects.back()));
  }
  std::vector<size_t> order(objects.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::mt19937 random(63);
  std::shuffle(order.begin(), order.end(), random);
  std::vector<bool> gone(objects.size(), false);
  for (size_t round = 0; round < 3; ++round) {
    for (size_t k = round; k < order.size(); k += 3) {
      const size_t i = order[k];
      Class_Release(&objects[i]);
      gone[i] = true;
    }
    for (size_t i = 0; i < objects.size(); ++i)
      ASSERT_EQ(Class_ConvertFromInstanceId(ids[i].c_str()), gone[i] ? nullptr : objects[i]) << "object " << i;
  }
}

TEST(ClassTest, ConcurrentAddRefReleaseDeletesOnce) {
  g_deletes = 0;
  void* a = TestObject_Create();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([a] {
      for (int i = 0; i < 10000; ++i) {
        void* r = Class_AddRef(a);
        Class_Release(&r);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(g_deletes, 0);
  Class_Release(&a);
  EXPECT_EQ(g_deletes, 1);
}

using ClassDeathTest = ::testing::Test;

TEST_F(ClassDeathTest, Aborts) {
  TestObject* a = TestObject_Create();
  EXPECT_DEATH(core::CheckHandle(a, 0xdeadbeef),
               "ABORT - Class mismatch pointer \\(0x.*: expected 0xdeadbeef but was 0x12345678\\)");
  EXPECT_DEATH(core::CheckHandle(nullptr, 1), "ABORT - Pointer is NULL");
  EXPECT_DEATH(Class_Release(nullptr), "Pointer is NULL");
  EXPECT_DEATH(Class_UntrackInstance(a), "Unable to remove instance from class instance hash table");
  a->header.ref_count = 0;
  EXPECT_DEATH(Class_AddRef(a), "AddRef\\(\\) while the object is being destroyed");
  a->header.ref_count = 1;
  a->header.delete_callback = nullptr;
  void* v = a;
  EXPECT_DEATH(Class_Release(&v), "Class delete function pointer is null");
  core::Free(a);
}

TEST_F(ClassDeathTest, InitTwiceAborts) {
  Class_Init();
  EXPECT_DEATH(Class_Init(), "Assertion failed \\(g_tracker == nullptr\\) Class already initialized");
  Class_Remove();
}

}  // namespace

TEST(ClassAcquireTest, AcquireChecksTheClassId) {
  void* a = TestObject_Create();
  ASSERT_TRUE(Class_TrackInstance(a));
  const std::string id = Class_ConvertToInstanceId(a);
  EXPECT_EQ(Class_AcquireFromInstanceId(id.c_str(), 0xdeadbeef), nullptr);
  EXPECT_EQ(static_cast<ClassStruct*>(a)->ref_count, 1);
  void* b = Class_AcquireFromInstanceId(id.c_str(), kTestClassId);
  EXPECT_EQ(b, a);
  Class_Release(&b);
  Class_Release(&a);
}
