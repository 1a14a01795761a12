#include "core/platform_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

TEST(PlatformAtomicTest, IncrementDecrementAndCompareAndSwap) {
  alignas(4) int32_t counter = 0;
  EXPECT_EQ(Platform_Increment(&counter), 1);
  EXPECT_EQ(Platform_Decrement(&counter), 0);
  counter = 5;
  // A wrong expected value leaves the word and answers what it holds.
  EXPECT_EQ(Platform_CAS(&counter, 9, 4), 5);
  EXPECT_EQ(counter, 5);
  EXPECT_EQ(Platform_CAS(&counter, 9, 5), 5);
  EXPECT_EQ(counter, 9);

  int a = 0, b = 0;
  void* slot = &a;
  EXPECT_EQ(Platform_CASPointer(&slot, &b, &b), &a);
  EXPECT_EQ(slot, &a);
  EXPECT_EQ(Platform_CASPointer(&slot, &b, &a), &a);
  EXPECT_EQ(slot, &b);
}

TEST(PlatformAtomicDeathTest, UnalignedAddressesAbort) {
  alignas(8) char bytes[16] = {};
  auto* odd = reinterpret_cast<int32_t*>(bytes + 1);
  EXPECT_DEATH(Platform_Increment(odd), "Assertion failed .* Unaligned value");
  EXPECT_DEATH(Platform_CAS(odd, 1, 0), "Unaligned value");
  EXPECT_DEATH(Platform_CASPointer(reinterpret_cast<void**>(bytes + 4), nullptr, nullptr), "Unaligned value");
}

TEST(PlatformThreadTest, LowPriorityIsAFifthAboveTheMinimum) {
  EXPECT_EQ(Platform_ThreadLowPriority(15, 47), 21);
  EXPECT_EQ(Platform_ThreadLowPriority(0, 0), 0);
}

void* RecordSelf(void* argument) {
  auto* out = static_cast<int*>(argument);
  *out = Platform_ThreadGetCurrentId();
  Platform_ThreadSelfSetDescription("a-name-longer-than-fifteen-bytes");
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  out[1] = static_cast<int>(std::strlen(name));
  return nullptr;
}

TEST(PlatformThreadTest, BeginHandsBackTheKernelIdAndJoins) {
  int seen[2] = {0, 0};
  int id = 0;
  void* thread = nullptr;
  ASSERT_TRUE(Platform_ThreadBegin(RecordSelf, seen, &id, &thread));
  EXPECT_NE(thread, nullptr);
  EXPECT_TRUE(Platform_ThreadJoin(thread));
  EXPECT_EQ(seen[0], id);
  EXPECT_NE(id, Platform_ThreadGetCurrentId());
  EXPECT_EQ(seen[1], 15);  // names are cut to what the kernel keeps
}

TEST(PlatformThreadDeathTest, NullOutPointersAbort) {
  void* thread = nullptr;
  int id = 0;
  EXPECT_DEATH(Platform_ThreadBegin(RecordSelf, nullptr, nullptr, &thread), "Pointer is NULL");
  EXPECT_DEATH(Platform_ThreadBegin(RecordSelf, nullptr, &id, nullptr), "Pointer is NULL");
}

}  // namespace
