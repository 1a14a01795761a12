#include "core/bitfield.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// A field of that many bits with the given bits set.
struct Field : core::BitField {
  Field(int32_t bits, std::initializer_list<int32_t> set) {
    SetTotalBits(bits, true);
    for (int32_t i : set) Set(i, true);
  }
};

int NaiveCount(const core::BitField& field) {
  int count = 0;
  for (int32_t i = 0; i < field.GetTotalBits(); ++i) count += field[i];
  return count;
}

TEST(BitFieldTest, BitLayoutAndBase64) {
  Field field(10, {0, 9});
  EXPECT_EQ(field.GetBytes(), (std::vector<uint8_t>{0x80, 0x40}));
  EXPECT_EQ(field.GetSetCount(), 2);

  Field loaded(10, {});
  EXPECT_TRUE(loaded.FromBase64String("gEA="));
  EXPECT_TRUE(loaded[0]);
  EXPECT_TRUE(loaded[9]);
  EXPECT_EQ(loaded.GetSetCount(), 2);

  EXPECT_TRUE(loaded.FromBase64String("/w=="));
  EXPECT_EQ(loaded.GetBytes(), (std::vector<uint8_t>{0xFF, 0x00}));
  EXPECT_EQ(loaded.GetSetCount(), 8);

  EXPECT_TRUE(loaded.FromBase64String("////"));
  EXPECT_EQ(loaded.GetBytes(), (std::vector<uint8_t>{0xFF, 0xC0}));
  EXPECT_EQ(loaded.GetSetCount(), 10);
  EXPECT_EQ(loaded.GetTotalBits(), 10);

  // Undecodable text fails and leaves the field as it was.
  EXPECT_FALSE(loaded.FromBase64String("!!!!"));
  EXPECT_EQ(loaded.GetSetCount(), 10);
  EXPECT_FALSE(loaded.FromBase64String("gE"));
  EXPECT_EQ(loaded.GetSetCount(), 10);
  // Lenient: the groups before a bad one count.
  EXPECT_TRUE(loaded.FromBase64String("gEA=!!!!"));
  EXPECT_EQ(loaded.GetSetCount(), 2);
  EXPECT_TRUE(loaded.FromBase64String("gAAAgA!!"));
  EXPECT_EQ(loaded.GetSetCount(), 1);
  EXPECT_TRUE(loaded.FromBase64String("////"));
  EXPECT_TRUE(loaded.FromBase64String(""));
  EXPECT_EQ(loaded.GetSetCount(), 0);
  EXPECT_EQ(loaded.GetBytes(), (std::vector<uint8_t>{0, 0}));
}

TEST(BitFieldTest, ResizeAndRanges) {
  Field field(10, {1, 2});
  EXPECT_TRUE(field.SetTotalBits(10, false));
  EXPECT_EQ(field.GetSetCount(), 2);
  EXPECT_TRUE(field.SetTotalBits(11, false));
  EXPECT_EQ(field.GetSetCount(), 0);
  EXPECT_EQ(NaiveCount(field), 0);
  EXPECT_FALSE(field.SetTotalBits(-1, true));
  EXPECT_EQ(field.GetTotalBits(), 11);

  Field run(10, {3, 4, 5, 6, 7, 8, 9});
  EXPECT_TRUE(run.IsRangeSet(3, 100));
  EXPECT_TRUE(run.IsRangeSet(3, INT32_MAX));
  EXPECT_FALSE(run.IsRangeSet(2, 3));
  EXPECT_TRUE(run.IsRangeSet(10, 5));
  EXPECT_TRUE(run.IsRangeSet(0, 0));
  EXPECT_TRUE(run.IsRangeSet(0, -4));
  run.Set(8, false);
  EXPECT_FALSE(run.IsRangeSet(3, 100));
  EXPECT_EQ(run.GetSetCount(), 6);

  Field wide(40, {});
  for (int32_t i = 5; i < 37; ++i) wide.Set(i, true);
  EXPECT_TRUE(wide.IsRangeSet(5, 32));
  EXPECT_FALSE(wide.IsRangeSet(4, 32));
  EXPECT_FALSE(wide.IsRangeSet(5, 33));
  wide.Set(20, false);
  EXPECT_FALSE(wide.IsRangeSet(5, 32));
  EXPECT_TRUE(wide.IsRangeSet(21, 16));
}

TEST(BitFieldTest, CombineInvertAssign) {
  Field field(10, {0, 1, 2});
  field.Invert();
  EXPECT_EQ(field.GetSetCount(), 7);
  EXPECT_EQ(field.GetBytes(), (std::vector<uint8_t>{0x1F, 0xC0}));

  Field other(10, {0, 5});
  field += other;
  EXPECT_EQ(field.GetSetCount(), 8);
  Field except(10, {5, 9});
  field -= except;
  EXPECT_EQ(field.GetSetCount(), 6);
  EXPECT_FALSE(field[5]);
  EXPECT_TRUE(field[0]);

  core::BitField copy;
  copy = field;
  EXPECT_EQ(copy.GetBytes(), field.GetBytes());
  EXPECT_EQ(copy.GetSetCount(), 6);
  EXPECT_EQ(copy.GetTotalBits(), 10);
}

// The running count equals a naive count after any sequence of operations.
TEST(BitFieldTest, RunningCountStaysCurrent) {
  std::mt19937 random(7);
  for (int round = 0; round < 50; ++round) {
    const int32_t bits = static_cast<int32_t>(random() % 70);
    Field a(bits, {});
    Field b(bits, {});
    for (int step = 0; step < 200 && bits > 0; ++step) {
      const int32_t i = static_cast<int32_t>(random() % static_cast<uint32_t>(bits));
      switch (random() % 6) {
        case 0: a.Set(i, true); break;
        case 1: a.Set(i, false); break;
        case 2: b.Set(i, random() % 2 != 0); break;
        case 3: a += b; break;
        case 4: a -= b; break;
        default: a.Invert(); break;
      }
      ASSERT_EQ(a.GetSetCount(), NaiveCount(a));
      ASSERT_EQ(b.GetSetCount(), NaiveCount(b));
      if (bits % 8) {
        ASSERT_EQ(a.GetBytes().back() & (0xFF >> (bits % 8)), 0);
      }
    }
  }
}

TEST(BitFieldDeathTest, Aborts) {
  Field field(10, {});
  EXPECT_DEATH(field.Set(10, true), "Bit outside boundary 10 >= 10");
  EXPECT_DEATH((void)field[-1], "Bit outside boundary -1 >= 10");
  EXPECT_DEATH(field.IsRangeSet(-2, 4), "Bit outside boundary -2 >= 10");
  Field other(11, {});
  EXPECT_DEATH(field += other, "Bit mismatch on combine \\(10 != 11\\)");
  EXPECT_DEATH(field -= other, "Bit mismatch on except \\(10 != 11\\)");
}

}  // namespace
