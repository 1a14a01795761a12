#include "core/memorystream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/streamview.h"

namespace {

class Memory {
 public:
  explicit Memory(bool grow = true) : handle_(MemoryStream_Create()) {
    if (grow) MemoryStream_SetAutoGrow(handle_, true);
  }
  ~Memory() {
    if (handle_) MemoryStream_Delete(&handle_);
  }
  void* h() { return handle_; }
  Stream* s() { return MemoryStream_GetStreamHandle(handle_); }
  void Write(const std::string& text) {
    int32_t count = 0;
    ASSERT_TRUE(Stream_Write(s(), text.data(), static_cast<int32_t>(text.size()), &count));
    ASSERT_EQ(count, static_cast<int32_t>(text.size()));
  }
  std::string Contents() {
    uint8_t* p = MemoryStream_GetPointer(handle_);
    std::string out = p ? std::string(reinterpret_cast<char*>(p), MemoryStream_GetUsed(handle_)) : "";
    MemoryStream_ReleasePointer(handle_, &p);
    return out;
  }
  int64_t Tell() {
    int64_t at = -1;
    EXPECT_TRUE(Stream_Tell(s(), &at));
    return at;
  }

 private:
  void* handle_;
};

TEST(MemoryStreamTest, NewStreamIsEmptyAndClosed) {
  Memory m(false);
  EXPECT_FALSE(Stream_IsOpen(m.s()));
  EXPECT_EQ(MemoryStream_GetUsed(m.h()), 0u);
  EXPECT_EQ(MemoryStream_GetPointer(m.h()), nullptr);
  EXPECT_TRUE(Stream_CanPeek(m.s()));
  EXPECT_FALSE(Stream_Flush(m.s()));  // no Flush slot
  int32_t count = 5;
  EXPECT_FALSE(Stream_Write(m.s(), "0123456789", 10, &count));
  EXPECT_EQ(count, 0);
}

TEST(MemoryStreamTest, ReadsAreShortAtTheEnd) {
  Memory m;
  m.Write("abcdef");
  EXPECT_TRUE(Stream_IsOpen(m.s()));
  EXPECT_EQ(m.Tell(), 6);
  ASSERT_TRUE(Stream_Seek(m.s(), 0, SEEK_SET));
  char buffer[10] = {};
  int32_t count = 0;
  EXPECT_TRUE(Stream_Peek(m.s(), buffer, 10, &count));
  EXPECT_EQ(count, 6);
  EXPECT_EQ(m.Tell(), 0);
  EXPECT_TRUE(MemoryStream_Read(m.h(), buffer, 10, &count));
  EXPECT_EQ(count, 6);
  EXPECT_EQ(std::string(buffer, 6), "abcdef");
  EXPECT_FALSE(MemoryStream_Read(m.h(), buffer, 10, &count));
  EXPECT_EQ(count, 0);
}

TEST(MemoryStreamTest, Seek) {
  Memory m;
  m.Write("abcdef");
  EXPECT_FALSE(Stream_Seek(m.s(), 7, SEEK_SET));
  EXPECT_EQ(m.Tell(), 6);
  EXPECT_TRUE(Stream_Seek(m.s(), 2, SEEK_SET));
  EXPECT_FALSE(Stream_Seek(m.s(), -3, SEEK_CUR));
  EXPECT_TRUE(Stream_Seek(m.s(), 3, SEEK_CUR));
  EXPECT_EQ(m.Tell(), 5);
  EXPECT_TRUE(Stream_Seek(m.s(), 100, SEEK_END));
  EXPECT_EQ(m.Tell(), 6);
  EXPECT_FALSE(Stream_Seek(m.s(), 0, 3));
  int64_t length = 0;
  EXPECT_TRUE(Stream_Length(m.s(), &length));
  EXPECT_EQ(length, 6);
}

TEST(MemoryStreamTest, OverwriteInsideAndExtend) {
  Memory m;
  m.Write("abcdef");
  ASSERT_TRUE(Stream_Seek(m.s(), 4, SEEK_SET));
  m.Write("XYZ");
  EXPECT_EQ(m.Contents(), "abcdXYZ");
  EXPECT_EQ(m.Tell(), 7);
}

TEST(MemoryStreamTest, PutAppendsWithoutMovingThePosition) {
  Memory m;
  m.Write("abcdef");
  ASSERT_TRUE(Stream_Seek(m.s(), 2, SEEK_SET));
  int32_t count = 0;
  EXPECT_TRUE(MemoryStream_Put(m.h(), "ghi", 3, &count));
  EXPECT_EQ(count, 3);
  EXPECT_EQ(MemoryStream_GetUsed(m.h()), 9u);
  EXPECT_EQ(m.Tell(), 2);
  EXPECT_EQ(m.Contents(), "abcdefghi");
  EXPECT_FALSE(MemoryStream_Put(m.h(), "x", 0, &count));
  EXPECT_EQ(count, 0);
}

TEST(MemoryStreamTest, DiscardBeginKeepsThePositionOnItsByte) {
  Memory m;
  m.Write("abcdef");
  EXPECT_TRUE(MemoryStream_DiscardBegin(m.h(), 4));
  EXPECT_EQ(MemoryStream_GetUsed(m.h()), 2u);
  EXPECT_EQ(m.Tell(), 2);
  EXPECT_FALSE(MemoryStream_DiscardBegin(m.h(), 2));
  EXPECT_EQ(MemoryStream_GetUsed(m.h()), 0u);

  Memory q;
  q.Write("abcdef");
  ASSERT_TRUE(Stream_Seek(q.s(), 3, SEEK_SET));
  EXPECT_TRUE(MemoryStream_DiscardBegin(q.h(), 2));
  char c = 0;
  int32_t count = 0;
  ASSERT_TRUE(Stream_ReadChar(q.s(), &c, &count));
  EXPECT_EQ(c, 'd');  // the next unread byte is still next
  EXPECT_FALSE(MemoryStream_DiscardBegin(q.h(), 100));
  EXPECT_EQ(q.Tell(), 0);
}

TEST(MemoryStreamTest, GrowthFollowsTheStepAndHalfRule) {
  Memory m;
  m.Write(std::string(100, 'a'));
  uint8_t* first = MemoryStream_GetPointerAt(m.h(), 4095);
  ASSERT_NE(first, nullptr);  // size is 4096
  EXPECT_EQ(MemoryStream_GetPointerAt(m.h(), 4096), nullptr);
  MemoryStream_ReleasePointer(m.h(), &first);

  m.Write(std::string(4000, 'b'));
  uint8_t* p = MemoryStream_GetPointerAt(m.h(), 8191);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(MemoryStream_GetPointerAt(m.h(), 8192), nullptr);
  uint8_t* base = MemoryStream_GetPointer(m.h());
  MemoryStream_ReleasePointer(m.h(), &p);
  MemoryStream_ReleasePointer(m.h(), &base);

  // 5000 more fit in the slack of 12288: the buffer does not move.
  uint8_t* before = MemoryStream_GetPointer(m.h());
  const uintptr_t address = reinterpret_cast<uintptr_t>(before);
  MemoryStream_ReleasePointer(m.h(), &before);
  m.Write(std::string(5000, 'c'));
  uint8_t* after = MemoryStream_GetPointer(m.h());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(after), address);
  EXPECT_NE(MemoryStream_GetPointerAt(m.h(), 12287), nullptr);
  EXPECT_EQ(MemoryStream_GetPointerAt(m.h(), 12288), nullptr);
  EXPECT_EQ(MemoryStream_GetUsed(m.h()), 9100u);
  EXPECT_EQ(m.Contents(), std::string(100, 'a') + std::string(4000, 'b') + std::string(5000, 'c'));
  // Give back the two loans taken by GetPointerAt(12287) and after.
  uint8_t* at = after + 12287;
  MemoryStream_ReleasePointer(m.h(), &at);
  MemoryStream_ReleasePointer(m.h(), &after);
}

TEST(MemoryStreamTest, LargeWritesGrowByTheShortfall) {
  Memory m;
  m.Write(std::string(10000, 'x'));
  EXPECT_NE(MemoryStream_GetPointerAt(m.h(), 9999), nullptr);
  EXPECT_EQ(MemoryStream_GetPointerAt(m.h(), 10000), nullptr);
  uint8_t* p = MemoryStream_GetPointer(m.h());
  uint8_t* q = p + 9999;
  MemoryStream_ReleasePointer(m.h(), &q);
  MemoryStream_ReleasePointer(m.h(), &p);
}

TEST(MemoryStreamTest, SizeIntResizes) {
  Memory m;
  m.Write("abcdef");
  EXPECT_TRUE(MemoryStream_SizeInt(m.h(), 100, true, true, __FILE__, __LINE__));
  EXPECT_EQ(m.Contents(), "abcdef");
  EXPECT_TRUE(MemoryStream_SizeInt(m.h(), 3, true, false, __FILE__, __LINE__));
  EXPECT_EQ(m.Contents(), "abc");
  EXPECT_TRUE(MemoryStream_SizeInt(m.h(), 50, false, false, __FILE__, __LINE__));
  EXPECT_EQ(MemoryStream_GetUsed(m.h()), 0u);
  EXPECT_EQ(m.Tell(), 0);
  EXPECT_TRUE(MemoryStream_SizeInt(m.h(), 0, true, true, __FILE__, __LINE__));
  EXPECT_EQ(MemoryStream_GetPointer(m.h()), nullptr);
  EXPECT_FALSE(Stream_IsOpen(m.s()));
  // A size that cannot be represented fails cleanly.
  m.Write("ab");
  EXPECT_FALSE(MemoryStream_SizeInt(m.h(), SIZE_MAX - 10, true, true, __FILE__, __LINE__));
  EXPECT_EQ(m.Contents(), "ab");
}

TEST(MemoryStreamTest, CloseEmptiesAndKeepsAutoGrow) {
  Memory m;
  m.Write("abc");
  EXPECT_TRUE(Stream_Close(m.s()));
  EXPECT_FALSE(Stream_IsOpen(m.s()));
  EXPECT_EQ(MemoryStream_GetUsed(m.h()), 0u);
  m.Write("de");
  EXPECT_EQ(m.Contents(), "de");
}

TEST(MemoryStreamTest, LoansAreChecked) {
  EXPECT_DEATH(
      {
        Memory m;
        m.Write("abc");
        uint8_t* p = MemoryStream_GetPointer(m.h());
        (void)p;
        m.Write(std::string(5000, 'x'));
      },
      "Assertion failed \\(self->ref_count == 0\\) Reference to buffer not released before being reset \\[1\\]");
  EXPECT_DEATH(
      {
        void* h = MemoryStream_Create();
        MemoryStream_SetAutoGrow(h, true);
        int32_t count = 0;
        Stream_Write(MemoryStream_GetStreamHandle(h), "abc", 3, &count);
        MemoryStream_GetPointer(h);
        MemoryStream_Delete(&h);
      },
      "Reference to buffer not released");
  Memory m;
  m.Write("abc");
  uint8_t outside[4];
  uint8_t* bad = outside;
  EXPECT_DEATH(MemoryStream_ReleasePointer(m.h(), &bad), "Invalid pointer \\(0x.* <= 0x.* <= 0x.*\\)");
  uint8_t* none = nullptr;
  EXPECT_FALSE(MemoryStream_ReleasePointer(m.h(), &none));
  // The end of the buffer is still a valid pointer to give back.
  uint8_t* p = MemoryStream_GetPointer(m.h());
  uint8_t* end = p + 4096;
  EXPECT_TRUE(MemoryStream_ReleasePointer(m.h(), &end));
  EXPECT_EQ(end, nullptr);
  // That gave back the one loan; growth is allowed again.
  m.Write(std::string(5000, 'y'));
}

TEST(MemoryStreamTest, WrongHandlesAbort) {
  void* view = StreamView_Create();
  EXPECT_DEATH(MemoryStream_GetUsed(view), "Class mismatch pointer \\(0x.*: expected 0xa2214518 but was 0x48929fc0\\)");
  EXPECT_DEATH(MemoryStream_GetUsed(nullptr), "Pointer is NULL");
  Memory m;
  EXPECT_DEATH(MemoryStream_Tell(m.h(), nullptr), "Pointer is NULL");
  StreamView_Delete(&view);
}

TEST(MemoryStreamTest, DeleteReportsDestruction) {
  void* h = MemoryStream_Create();
  EXPECT_TRUE(MemoryStream_Delete(&h));
  EXPECT_EQ(h, nullptr);
  EXPECT_FALSE(MemoryStream_Delete(&h));
}

}  // namespace
