#include "core/streamview.h"

#include <gtest/gtest.h>

#include <string>

#include "core/memorystream.h"

namespace {

class View {
 public:
  View() : handle_(StreamView_Create()) {}
  ~View() { StreamView_Delete(&handle_); }
  void* h() { return handle_; }
  Stream* s() { return StreamView_GetStreamHandle(handle_); }

 private:
  void* handle_;
};

TEST(StreamViewTest, WritesStopAtTheRoom) {
  char buffer[8] = {};
  View v;
  EXPECT_FALSE(Stream_IsOpen(v.s()));
  ASSERT_TRUE(StreamView_SetPointer(v.h(), buffer, 0, sizeof(buffer)));
  EXPECT_TRUE(Stream_IsOpen(v.s()));
  int32_t count = 0;
  EXPECT_TRUE(Stream_Write(v.s(), "abcde", 5, &count));
  EXPECT_EQ(count, 5);
  EXPECT_TRUE(Stream_Write(v.s(), "fghij", 5, &count));
  EXPECT_EQ(count, 3);
  int64_t at = 0;
  EXPECT_TRUE(Stream_Tell(v.s(), &at));
  EXPECT_EQ(at, 8);
  EXPECT_FALSE(Stream_Write(v.s(), "k", 1, &count));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(std::string(buffer, 8), "abcdefgh");
  int64_t length = 0;
  EXPECT_TRUE(Stream_Length(v.s(), &length));
  EXPECT_EQ(length, 8);
  EXPECT_FALSE(Stream_Flush(v.s()));
  EXPECT_FALSE(Stream_Write(v.s(), "k", 0, &count));
}

TEST(StreamViewTest, ReadsCallerMemoryInPlace) {
  char text[] = "hello";
  View v;
  ASSERT_TRUE(StreamView_SetPointer(v.h(), text, 5, 5));
  char buffer[10] = {};
  int32_t count = 0;
  EXPECT_TRUE(Stream_Peek(v.s(), buffer, 3, &count));
  EXPECT_EQ(count, 3);
  EXPECT_TRUE(StreamView_Read(v.h(), buffer, 10, &count));
  EXPECT_EQ(count, 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  EXPECT_FALSE(StreamView_Read(v.h(), buffer, 10, &count));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(Stream_ReadBOM(v.s()), 0xBFBBEFu);
  // Seeking works like the memory stream's.
  EXPECT_FALSE(Stream_Seek(v.s(), 6, SEEK_SET));
  EXPECT_TRUE(Stream_Seek(v.s(), 1, SEEK_SET));
  EXPECT_TRUE(Stream_Seek(v.s(), 2, SEEK_CUR));
  EXPECT_FALSE(Stream_Seek(v.s(), -4, SEEK_CUR));
  EXPECT_TRUE(Stream_Write(v.s(), "LO", 2, &count));
  EXPECT_STREQ(text, "helLO");
  EXPECT_TRUE(Stream_Seek(v.s(), 50, SEEK_END));
  int64_t at = 0;
  EXPECT_TRUE(Stream_Tell(v.s(), &at));
  EXPECT_EQ(at, 5);
  EXPECT_FALSE(Stream_Seek(v.s(), 0, 7));
}

TEST(StreamViewTest, RoomIsTheLargerOfLengthAndCapacity) {
  char buffer[10] = "012345678";
  View v;
  ASSERT_TRUE(StreamView_SetPointer(v.h(), buffer, 10, 4));
  ASSERT_TRUE(Stream_Seek(v.s(), 0, SEEK_END));
  int32_t count = 0;
  EXPECT_FALSE(Stream_Write(v.s(), "x", 1, &count));
  ASSERT_TRUE(Stream_Seek(v.s(), 0, SEEK_SET));
  EXPECT_TRUE(Stream_Write(v.s(), "abcdefghijkl", 12, &count));
  EXPECT_EQ(count, 10);
}

TEST(StreamViewTest, ResetAndClose) {
  char a[4] = {'a', 'b', 'c', 'd'};
  View v;
  ASSERT_TRUE(StreamView_SetPointer(v.h(), a, 4, 4));
  ASSERT_TRUE(Stream_Seek(v.s(), 2, SEEK_SET));
  char b[2] = {'x', 'y'};
  ASSERT_TRUE(StreamView_SetPointer(v.h(), b, 2, 2));
  int64_t at = -1;
  EXPECT_TRUE(Stream_Tell(v.s(), &at));
  EXPECT_EQ(at, 0);
  ASSERT_TRUE(StreamView_SetPointer(v.h(), nullptr, 2, 2));
  EXPECT_FALSE(Stream_IsOpen(v.s()));
  char c = 0;
  int32_t count = 0;
  EXPECT_FALSE(Stream_ReadChar(v.s(), &c, &count));
  ASSERT_TRUE(StreamView_SetPointer(v.h(), a, 4, 4));
  EXPECT_TRUE(Stream_Close(v.s()));
  EXPECT_FALSE(Stream_IsOpen(v.s()));
  int64_t length = -1;
  EXPECT_TRUE(Stream_Length(v.s(), &length));
  EXPECT_EQ(length, 0);
  EXPECT_EQ(std::string(a, 4), "abcd");  // only forgotten
}

TEST(StreamViewTest, WrongHandlesAbort) {
  void* ms = MemoryStream_Create();
  EXPECT_DEATH(StreamView_SetPointer(ms, nullptr, 0, 0),
               "Class mismatch pointer \\(0x.*: expected 0x48929fc0 but was 0xa2214518\\)");
  EXPECT_DEATH(StreamView_IsOpen(nullptr), "Pointer is NULL");
  MemoryStream_Delete(&ms);
}

}  // namespace
