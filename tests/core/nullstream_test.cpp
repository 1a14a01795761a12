#include "core/nullstream.h"

#include <gtest/gtest.h>

#include <string>

#include "core/bufferedstream.h"

namespace {

class Null {
 public:
  Null() : handle_(NullStream_Create()) {}
  ~Null() { NullStream_Delete(&handle_); }
  void* h() { return handle_; }
  Stream* s() { return NullStream_GetStreamHandle(handle_); }
  void Write(int32_t n) {
    const std::string bytes(static_cast<size_t>(n), 'z');
    int32_t count = -1;
    ASSERT_TRUE(Stream_Write(s(), bytes.data(), n, &count));
    ASSERT_EQ(count, n);
  }

 private:
  void* handle_;
};

TEST(NullStreamTest, CountsWhatIsWritten) {
  Null n;
  EXPECT_EQ(*reinterpret_cast<uint32_t*>(static_cast<char*>(n.h()) + 36), kBufferedStreamClassId);
  n.Write(3);
  n.Write(4);
  EXPECT_EQ(NullStream_GetUsed(n.h()), 7);
  ASSERT_TRUE(Stream_Seek(n.s(), 2, SEEK_SET));
  n.Write(1);
  EXPECT_EQ(NullStream_GetUsed(n.h()), 7);
  ASSERT_TRUE(Stream_Seek(n.s(), 20, SEEK_SET));
  n.Write(1);
  EXPECT_EQ(NullStream_GetUsed(n.h()), 21);
  int64_t value = 0;
  EXPECT_TRUE(Stream_Tell(n.s(), &value));
  EXPECT_EQ(value, 21);
  EXPECT_TRUE(Stream_Seek(n.s(), -5, SEEK_CUR));
  EXPECT_TRUE(Stream_Tell(n.s(), &value));
  EXPECT_EQ(value, 16);
  EXPECT_TRUE(Stream_Seek(n.s(), 99, SEEK_END));
  EXPECT_TRUE(Stream_Tell(n.s(), &value));
  EXPECT_EQ(value, 21);
  EXPECT_TRUE(Stream_Length(n.s(), &value));
  EXPECT_EQ(value, 21);
  EXPECT_TRUE(Stream_Flush(n.s()));
  EXPECT_TRUE(Stream_IsOpen(n.s()));
  EXPECT_FALSE(Stream_CanPeek(n.s()));
  EXPECT_TRUE(Stream_Close(n.s()));
  EXPECT_EQ(NullStream_GetUsed(n.h()), 0);
  EXPECT_TRUE(Stream_Tell(n.s(), &value));
  EXPECT_EQ(value, 0);
}

TEST(NullStreamTest, ReadDeliversNothing) {
  Null n;
  n.Write(10);
  ASSERT_TRUE(Stream_Seek(n.s(), 0, SEEK_SET));
  char buffer[4] = {'a', 'b', 'c', 'd'};
  int32_t count = -1;
  EXPECT_FALSE(NullStream_Read(n.h(), buffer, 4, &count));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
}

TEST(NullStreamTest, MeasuresAnOstreamDocument) {
  Null n;
  core::StreamBuf buf(n.s());
  std::ostream out(&buf);
  out << "{\"key\": " << 12345 << "}";
  EXPECT_EQ(NullStream_GetUsed(n.h()), 14);
}

TEST(NullStreamTest, InvalidSeekOriginAborts) {
  Null n;
  EXPECT_DEATH(Stream_Seek(n.s(), 0, 3), "Invalid seek origin \\(3\\)");
}

TEST(NullStreamTest, ABufferedStreamHandleIsRefused) {
  void* bs = BufferedStream_Create();
  int32_t count = 0;
  EXPECT_DEATH(NullStream_Write(bs, "a", 1, &count), "Not a null stream");
  EXPECT_DEATH(NullStream_GetStreamHandle(bs), "Not a null stream");
  EXPECT_DEATH(NullStream_Delete(&bs), "Not a null stream");
  EXPECT_DEATH(NullStream_GetUsed(nullptr), "Pointer is NULL");
  BufferedStream_Delete(&bs);
}

}  // namespace
