// ctest-labels: tsan
#include "core/callback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/class.h"
#include "core/memory.h"

namespace {

constexpr uint32_t kUserClassId = 0x0badf00d;

struct User {
  ClassStruct header;
};

std::atomic<int> g_user_deletes{0};

bool User_DeleteInt(void** variable) {
  core::CheckHandle(*variable, kUserClassId);
  core::Free(*variable);
  *variable = nullptr;
  ++g_user_deletes;
  return true;
}

User* User_Create() {
  auto* user = static_cast<User*>(core::Alloc(sizeof(User)));
  user->header.Init(kUserClassId, User_DeleteInt);
  return user;
}

int32_t RefCount(const User* user) { return __atomic_load_n(&user->header.ref_count, __ATOMIC_SEQ_CST); }

void FunctionA() {}
void FunctionB() {}
void* AsPointer(void (*f)()) { return reinterpret_cast<void*>(f); }

TEST(CallbackTest, SetAndGetThePair) {
  CallbackBase slot{};
  void* user = reinterpret_cast<void*>(1);
  void* function = reinterpret_cast<void*>(1);
  EXPECT_FALSE(CallbackBase_GetReal(&slot, &user, &function));
  EXPECT_EQ(user, nullptr);
  EXPECT_EQ(function, nullptr);

  int context = 0;
  ASSERT_TRUE(CallbackBase_SetReal(&slot, false, &context, AsPointer(FunctionA)));
  EXPECT_TRUE(CallbackBase_GetReal(&slot, &user, &function));
  EXPECT_EQ(user, &context);
  EXPECT_EQ(function, AsPointer(FunctionA));
  // An unreferenced pair may simply be replaced.
  ASSERT_TRUE(CallbackBase_SetReal(&slot, false, nullptr, AsPointer(FunctionB)));
  EXPECT_TRUE(CallbackBase_GetReal(&slot, &user, nullptr));
  EXPECT_EQ(user, nullptr);
  ASSERT_TRUE(CallbackBase_Clear(&slot));
  EXPECT_FALSE(CallbackBase_GetReal(&slot, nullptr, &function));
}

TEST(CallbackTest, ReferencedUserIsCountedAndReleasedOnClear) {
  g_user_deletes = 0;
  User* user = User_Create();
  CallbackBase slot{};
  ASSERT_TRUE(CallbackBase_SetReal(&slot, true, user, AsPointer(FunctionA)));
  EXPECT_EQ(RefCount(user), 2);
  void* got = nullptr;
  ASSERT_TRUE(CallbackBase_GetReal(&slot, &got, nullptr));
  EXPECT_EQ(got, user);  // the reference bit is not handed out

  bool referenced = false;
  got = nullptr;
  ASSERT_TRUE(CallbackBase_GetHeld(&slot, &got, nullptr, &referenced));
  EXPECT_TRUE(referenced);
  EXPECT_EQ(got, user);
  EXPECT_EQ(RefCount(user), 3);
  Class_Release(&got);

  ASSERT_TRUE(CallbackBase_Clear(&slot));
  EXPECT_EQ(RefCount(user), 1);
  // Once cleared the slot can be set again.
  ASSERT_TRUE(CallbackBase_SetReal(&slot, true, user, AsPointer(FunctionB)));
  CallbackBase_Clear(&slot);
  void* variable = user;
  EXPECT_EQ(Class_Release(&variable), 0);
  EXPECT_EQ(g_user_deletes, 1);
}

TEST(CallbackTest, GetHeldOfUnreferencedSlotTakesNothing) {
  CallbackBase slot{};
  int context = 0;
  CallbackBase_SetReal(&slot, true, nullptr, AsPointer(FunctionA));  // null user: nothing to count
  bool referenced = true;
  EXPECT_TRUE(CallbackBase_GetHeld(&slot, nullptr, nullptr, &referenced));
  EXPECT_FALSE(referenced);
  CallbackBase_SetReal(&slot, false, &context, AsPointer(FunctionA));
  void* got = nullptr;
  EXPECT_TRUE(CallbackBase_GetHeld(&slot, &got, nullptr, &referenced));
  EXPECT_FALSE(referenced);
  EXPECT_EQ(got, &context);
}

TEST(CallbackDeathTest, Misuse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        User* user = User_Create();
        CallbackBase slot{};
        CallbackBase_SetReal(&slot, true, user, AsPointer(FunctionA));
        CallbackBase_SetReal(&slot, false, nullptr, nullptr);
      },
      "Assertion failed \\(!was_user_ptr_ref_counted \\|\\| !callback_pointers->user_ptr\\) Callback already "
      "registered");
  EXPECT_DEATH(
      {
        CallbackBase slot{};
        CallbackBase_SetReal(&slot, false, reinterpret_cast<char*>(&slot) + 1, AsPointer(FunctionA));
      },
      "Unaligned user pointer");
  EXPECT_DEATH(
      {
        alignas(16) unsigned char raw[48] = {};
        CallbackBase_SetReal(reinterpret_cast<CallbackBase*>(raw + 8), false, nullptr, AsPointer(FunctionA));
      },
      "Unaligned value");
}

TEST(CallbackTest, CallbackSyncClearReleasesAHeldReference) {
  User* user = User_Create();
  {
    CallbackSync sync;
    ASSERT_TRUE(CallbackSync_SetReal(&sync, user, AsPointer(FunctionA)));
    EXPECT_EQ(RefCount(user), 1);  // CallbackSync never counts its user
    ASSERT_TRUE(CallbackSync_SetReal(&sync, nullptr, nullptr));
    EXPECT_FALSE(CallbackBase_GetReal(&sync.base, nullptr, nullptr));
    // A reference taken through the base slot is dropped by the clear.
    CallbackBase_SetReal(&sync.base, true, user, AsPointer(FunctionB));
    EXPECT_EQ(RefCount(user), 2);
    ASSERT_TRUE(CallbackSync_SetReal(&sync, nullptr, nullptr));
    EXPECT_EQ(RefCount(user), 1);
    CallbackBase_SetReal(&sync.base, true, user, AsPointer(FunctionB));
  }  // the destructor clears too
  EXPECT_EQ(RefCount(user), 1);
  void* variable = user;
  Class_Release(&variable);
}

// Readers must never see one writer's user with the other's function.
TEST(CallbackTest, PairIsNeverTorn) {
  CallbackBase slot{};
  int a = 0, b = 0;
  CallbackBase_SetReal(&slot, false, &a, AsPointer(FunctionA));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        void* user = nullptr;
        void* function = nullptr;
        CallbackBase_GetReal(&slot, &user, &function);
        const bool pairA = user == &a && function == AsPointer(FunctionA);
        const bool pairB = user == &b && function == AsPointer(FunctionB);
        if (!pairA && !pairB) ++torn;
      }
    });
  }
  for (int i = 0; i < 20000; ++i) {
    if (i % 2)
      CallbackBase_SetReal(&slot, false, &a, AsPointer(FunctionA));
    else
      CallbackBase_SetReal(&slot, false, &b, AsPointer(FunctionB));
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

// A holder's reference keeps the user alive across a concurrent clear.
TEST(CallbackTest, HeldUserSurvivesConcurrentClear) {
  g_user_deletes = 0;
  for (int round = 0; round < 200; ++round) {
    User* user = User_Create();
    CallbackBase slot{};
    CallbackBase_SetReal(&slot, true, user, AsPointer(FunctionA));
    void* creator = user;
    Class_Release(&creator);  // only the slot keeps it now
    std::thread clearer([&] { CallbackBase_Clear(&slot); });
    void* got = nullptr;
    bool referenced = false;
    if (CallbackBase_GetHeld(&slot, &got, nullptr, &referenced) && referenced) {
      EXPECT_EQ(static_cast<User*>(got)->header.class_id, kUserClassId);
      Class_Release(&got);
    }
    clearer.join();
  }
  EXPECT_EQ(g_user_deletes, 200);
}

}  // namespace
