#include "core/bufferedstream.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/class.h"
#include "core/memorystream.h"
#include "core/nullstream.h"
#include "tests/core/fake_stream.h"

namespace {

using test::FakeStream;

class Buffered {
 public:
  Buffered(Stream* base, int32_t readSize, int32_t writeSize) : handle_(BufferedStream_Create()) {
    if (readSize) BufferedStream_SetReadBufferSize(handle_, readSize);
    if (writeSize) BufferedStream_SetWriteBufferSize(handle_, writeSize);
    BufferedStream_SetBaseStreamHandle(handle_, base);
  }
  ~Buffered() {
    if (handle_) BufferedStream_Delete(&handle_);
  }
  Stream* s() { return BufferedStream_GetStreamHandle(handle_); }
  void* handle() { return handle_; }
  void*& variable() { return handle_; }

 private:
  void* handle_;
};

TEST(BufferedStreamTest, CreateHasTheSharedClassId) {
  Buffered b(nullptr, 0, 0);
  EXPECT_EQ(*reinterpret_cast<uint32_t*>(static_cast<char*>(b.handle()) + 36), 0xfe7794fau);
  EXPECT_EQ(b.s()->object, b.handle());
  EXPECT_EQ(b.s()->vptr, &kGlobalBufferedStreamVptr);
}

TEST(BufferedStreamTest, ByteReadsFillFromTheBase) {
  FakeStream base("0123456789");
  Buffered b(base.handle(), 4, 0);
  std::string got;
  char c = 0;
  int32_t count = 0;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(Stream_ReadChar(b.s(), &c, &count));
    got.push_back(c);
  }
  EXPECT_EQ(got, "0123456789");
  EXPECT_EQ(base.readsGot, (std::vector<int32_t>{4, 4, 2}));
  EXPECT_FALSE(Stream_ReadChar(b.s(), &c, &count));
  EXPECT_EQ(base.readsGot, (std::vector<int32_t>{4, 4, 2, 0}));
}

TEST(BufferedStreamTest, ShortReadFailsWithThePartialCount) {
  FakeStream base("abc");
  Buffered b(base.handle(), 4096, 0);
  char buffer[5] = {};
  int32_t count = 0;
  EXPECT_FALSE(BufferedStream_Read(b.handle(), buffer, 5, &count));
  EXPECT_EQ(count, 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  EXPECT_TRUE(BufferedStream_Read(b.handle(), buffer, 0, &count));
  EXPECT_EQ(count, 0);
}

TEST(BufferedStreamTest, NoReadBufferOrNoBaseReadFails) {
  FakeStream base("abc");
  Buffered unbuffered(base.handle(), 0, 0);
  char c = 0;
  int32_t count = 0;
  EXPECT_FALSE(BufferedStream_Read(unbuffered.handle(), &c, 1, &count));
  FakeStream noRead("abc", {.read = false});
  Buffered b(noRead.handle(), 16, 0);
  EXPECT_FALSE(BufferedStream_Read(b.handle(), &c, 1, &count));
}

TEST(BufferedStreamTest, PeekCombinesBufferAndBase) {
  FakeStream base("abcdefgh");
  Buffered b(base.handle(), 4, 0);
  char buffer[4] = {};
  int32_t count = 0;
  ASSERT_EQ(Stream_Read(b.s(), buffer, 2), 2);  // two unread bytes stay buffered
  EXPECT_TRUE(BufferedStream_Peek(b.handle(), buffer, 4, &count));
  EXPECT_EQ(count, 4);
  EXPECT_EQ(std::string(buffer, 4), "cdef");
  ASSERT_EQ(Stream_Read(b.s(), buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "cdef");
  // Larger than the buffer: the rest comes from the base's own peek.
  char big[8] = {};
  EXPECT_TRUE(BufferedStream_Peek(b.handle(), big, 8, &count));
  EXPECT_EQ(count, 2);
  EXPECT_EQ(std::string(big, 2), "gh");
}

TEST(BufferedStreamTest, PeekWorksOverABaseThatCannotPeek) {
  FakeStream base("\xEF\xBB\xBF{}", {.peek = false});
  Buffered b(base.handle(), 4096, 0);
  EXPECT_EQ(Stream_ReadBOM(b.s()), 0xBFBBEFu);
  char buffer[2] = {};
  EXPECT_EQ(Stream_Read(b.s(), buffer, 2), 2);
  EXPECT_EQ(std::string(buffer, 2), "{}");

  FakeStream le("\xFF\xFE" "A\0", {.peek = false});
  Buffered b2(le.handle(), 4096, 0);
  EXPECT_EQ(Stream_ReadBOM(b2.s()), 0xFEFFu);
  int64_t at = -1;
  EXPECT_TRUE(Stream_Tell(b2.s(), &at));
  EXPECT_EQ(at, 2);
}

TEST(BufferedStreamTest, WritesBatchAndFlush) {
  FakeStream base;
  Buffered b(base.handle(), 0, 4096);
  const std::string text(10000, 'w');
  int32_t count = 0;
  EXPECT_TRUE(BufferedStream_Write(b.handle(), text.data(), 10000, &count));
  EXPECT_EQ(count, 10000);
  EXPECT_EQ(base.writes, (std::vector<int32_t>{4096, 4096}));
  EXPECT_TRUE(BufferedStream_Flush(b.handle()));
  EXPECT_EQ(base.writes, (std::vector<int32_t>{4096, 4096, 1808}));
  EXPECT_EQ(base.data, text);
  // Nothing pending is not a failure.
  EXPECT_TRUE(BufferedStream_Flush(b.handle()));
}

TEST(BufferedStreamTest, NoWriteBufferOrNoBaseWriteFails) {
  FakeStream base;
  Buffered b(base.handle(), 0, 0);
  int32_t count = 0;
  EXPECT_FALSE(BufferedStream_Write(b.handle(), "a", 1, &count));
  FakeStream noWrite("", {.write = false});
  Buffered b2(noWrite.handle(), 0, 16);
  EXPECT_FALSE(BufferedStream_Write(b2.handle(), "a", 1, &count));
  EXPECT_FALSE(BufferedStream_Flush(b2.handle()));
}

TEST(BufferedStreamTest, FailedFlushIsReported) {
  FakeStream base;
  base.failWritesAfter = 0;
  {
    Buffered b(base.handle(), 0, 16);
    int32_t count = 0;
    EXPECT_TRUE(BufferedStream_Write(b.handle(), "abc", 3, &count));
    EXPECT_FALSE(BufferedStream_Flush(b.handle()));
    EXPECT_FALSE(BufferedStream_Close(b.handle()));
    EXPECT_EQ(base.closes, 1);  // the base is closed all the same
  }
  // A base that accepts nothing does not make the flush spin.
  FakeStream stuck;
  stuck.writeLimit = 0;
  Buffered b(stuck.handle(), 0, 4);
  int32_t count = 0;
  EXPECT_TRUE(BufferedStream_Write(b.handle(), "abcd", 4, &count));
  EXPECT_FALSE(BufferedStream_Write(b.handle(), "e", 1, &count));
  EXPECT_EQ(count, 0);
  EXPECT_FALSE(BufferedStream_Flush(b.handle()));
}

TEST(BufferedStreamTest, PartialBaseWritesAreRetriedWithoutDuplicates) {
  FakeStream base;
  base.writeLimit = 3;
  Buffered b(base.handle(), 0, 10);
  int32_t count = 0;
  EXPECT_TRUE(BufferedStream_Write(b.handle(), "abcdefghij", 10, &count));
  EXPECT_TRUE(BufferedStream_Flush(b.handle()));
  EXPECT_EQ(base.data, "abcdefghij");
  EXPECT_EQ(base.writes, (std::vector<int32_t>{3, 3, 3, 1}));

  FakeStream failing;
  failing.failWritesAfter = 4;
  Buffered f(failing.handle(), 0, 10);
  EXPECT_TRUE(BufferedStream_Write(f.handle(), "abcdefghij", 10, &count));
  EXPECT_FALSE(BufferedStream_Flush(f.handle()));
  failing.failWritesAfter = -1;
  EXPECT_TRUE(BufferedStream_Flush(f.handle()));
  EXPECT_EQ(failing.data, "abcdefghij");
}

TEST(BufferedStreamTest, DeleteFlushesPendingData) {
  FakeStream base;
  {
    Buffered b(base.handle(), 0, 4096);
    int32_t count = 0;
    EXPECT_TRUE(BufferedStream_Write(b.handle(), "pending", 7, &count));
    EXPECT_EQ(base.data, "");
    EXPECT_TRUE(BufferedStream_Delete(&b.variable()));
    EXPECT_EQ(b.variable(), nullptr);
  }
  EXPECT_EQ(base.data, "pending");
  EXPECT_EQ(base.closes, 0);  // the base is not owned
}

TEST(BufferedStreamTest, DeleteWithAnotherReferenceKeepsTheObject) {
  void* a = BufferedStream_Create();
  void* b = Class_AddRef(a);
  EXPECT_FALSE(BufferedStream_Delete(&b));
  EXPECT_EQ(b, nullptr);
  EXPECT_TRUE(BufferedStream_Delete(&a));
  void* none = nullptr;
  EXPECT_FALSE(BufferedStream_Delete(&none));
}

TEST(BufferedStreamTest, TellAndSeekInsideTheReadBuffer) {
  FakeStream base("0123456789");
  Buffered b(base.handle(), 4, 0);
  char buffer[3];
  ASSERT_EQ(Stream_Read(b.s(), buffer, 3), 3);
  int64_t at = 0;
  EXPECT_TRUE(Stream_Tell(b.s(), &at));
  EXPECT_EQ(at, 3);
  EXPECT_EQ(base.position, 4);
  EXPECT_TRUE(Stream_Seek(b.s(), -2, SEEK_CUR));
  EXPECT_TRUE(Stream_Tell(b.s(), &at));
  EXPECT_EQ(at, 1);
  EXPECT_EQ(base.readsAsked.size(), 1u);  // served inside the buffer
  EXPECT_FALSE(Stream_Seek(b.s(), -4, SEEK_CUR));
  EXPECT_TRUE(Stream_Seek(b.s(), 2, SEEK_SET));
  char c = 0;
  int32_t count = 0;
  ASSERT_TRUE(Stream_ReadChar(b.s(), &c, &count));
  EXPECT_EQ(c, '2');
  // Outside the buffer: the base moves and reading goes on from there.
  EXPECT_TRUE(Stream_Seek(b.s(), 8, SEEK_SET));
  ASSERT_TRUE(Stream_ReadChar(b.s(), &c, &count));
  EXPECT_EQ(c, '8');
  EXPECT_TRUE(Stream_Seek(b.s(), -3, SEEK_END));
  ASSERT_TRUE(Stream_ReadChar(b.s(), &c, &count));
  EXPECT_EQ(c, '7');
}

TEST(BufferedStreamTest, WriteAfterReadingOverwritesAtTheLogicalPosition) {
  FakeStream base("0123456789");
  Buffered b(base.handle(), 4, 4);
  char buffer[3];
  ASSERT_EQ(Stream_Read(b.s(), buffer, 3), 3);
  int32_t count = 0;
  EXPECT_TRUE(Stream_Write(b.s(), "ab", 2, &count));
  EXPECT_TRUE(BufferedStream_Flush(b.handle()));
  EXPECT_EQ(base.data, "012ab56789");
}

TEST(BufferedStreamTest, ReadAfterWritingSeesTheWrittenBytes) {
  FakeStream base("0123456789");
  Buffered b(base.handle(), 4, 4);
  int32_t count = 0;
  EXPECT_TRUE(Stream_Write(b.s(), "ab", 2, &count));
  char buffer[3] = {};
  ASSERT_EQ(Stream_Read(b.s(), buffer, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "234");
  EXPECT_TRUE(Stream_Write(b.s(), "X", 1, &count));
  EXPECT_TRUE(BufferedStream_Close(b.handle()));
  EXPECT_EQ(base.data, "ab234X6789");
}

TEST(BufferedStreamTest, SeekInsidePendingWrites) {
  FakeStream base;
  Buffered b(base.handle(), 0, 16);
  int32_t count = 0;
  EXPECT_TRUE(Stream_Write(b.s(), "abcdef", 6, &count));
  EXPECT_TRUE(Stream_Seek(b.s(), 1, SEEK_SET));
  EXPECT_TRUE(Stream_Write(b.s(), "XY", 2, &count));
  int64_t at = 0;
  EXPECT_TRUE(Stream_Tell(b.s(), &at));
  EXPECT_EQ(at, 3);
  EXPECT_TRUE(Stream_Seek(b.s(), 0, SEEK_END));
  EXPECT_TRUE(Stream_Write(b.s(), "!", 1, &count));
  EXPECT_TRUE(BufferedStream_Flush(b.handle()));
  EXPECT_EQ(base.data, "aXYdef!");
  // A flush after seeking back keeps the logical position.
  EXPECT_TRUE(Stream_Write(b.s(), "12", 2, &count));
  EXPECT_TRUE(Stream_Seek(b.s(), -2, SEEK_CUR));
  EXPECT_TRUE(BufferedStream_Flush(b.handle()));
  EXPECT_TRUE(Stream_Write(b.s(), "Z", 1, &count));
  EXPECT_TRUE(BufferedStream_Flush(b.handle()));
  EXPECT_EQ(base.data, "aXYdef!Z2");
}

TEST(BufferedStreamTest, LengthAndIsOpenAreTheBase) {
  FakeStream base("abc");
  Buffered b(base.handle(), 4, 4);
  int64_t length = 0;
  EXPECT_TRUE(Stream_Length(b.s(), &length));
  EXPECT_EQ(length, 3);
  EXPECT_TRUE(Stream_IsOpen(b.s()));
  Buffered none(nullptr, 4, 4);
  EXPECT_FALSE(Stream_IsOpen(none.s()));
  EXPECT_FALSE(Stream_Length(none.s(), &length));
}

TEST(BufferedStreamTest, CloseWithNothingPendingClosesTheBase) {
  FakeStream base("abc", {.write = false});
  Buffered b(base.handle(), 4, 0);
  EXPECT_TRUE(BufferedStream_Close(b.handle()));
  EXPECT_EQ(base.closes, 1);
}

TEST(BufferedStreamTest, WrongHandlesAbort) {
  void* ns = NullStream_Create();
  int32_t count = 0;
  char c = 0;
  EXPECT_DEATH(BufferedStream_Read(ns, &c, 1, &count), "Not a buffered stream");
  EXPECT_DEATH(BufferedStream_Flush(ns), "Not a buffered stream");
  void* ms = MemoryStream_Create();
  EXPECT_DEATH(BufferedStream_Flush(ms), "Class mismatch pointer \\(0x.*: expected 0xfe7794fa but was 0xa2214518\\)");
  EXPECT_DEATH(BufferedStream_Flush(nullptr), "Pointer is NULL");
  void* bs = BufferedStream_Create();
  EXPECT_DEATH(BufferedStream_Read(bs, &c, 1, nullptr), "Pointer is NULL");
  EXPECT_DEATH(NullStream_GetUsed(bs), "Not a null stream");
  BufferedStream_Delete(&bs);
  MemoryStream_Delete(&ms);
  NullStream_Delete(&ns);
}

// Mixed reads, writes and seeks through the buffered stream over a memory
// stream must match the same operations on a plain string.
TEST(BufferedStreamTest, MixedOperationsMatchAStringModel) {
  for (int32_t bufferSize : {1, 3, 4, 7, 64, 4096}) {
    std::mt19937 random(1234 + bufferSize);
    void* ms = MemoryStream_Create();
    MemoryStream_SetAutoGrow(ms, true);
    Stream* memory = MemoryStream_GetStreamHandle(ms);
    std::string model;
    for (int i = 0; i < 40; ++i) model.push_back(static_cast<char>('A' + i % 26));
    int32_t count = 0;
    ASSERT_TRUE(Stream_Write(memory, model.data(), static_cast<int32_t>(model.size()), &count));
    ASSERT_TRUE(Stream_Seek(memory, 0, SEEK_SET));
    size_t at = 0;

    Buffered b(memory, bufferSize, bufferSize);
    for (int step = 0; step < 2000; ++step) {
      const int op = static_cast<int>(random() % 4);
      if (op == 0) {  // read
        const int32_t n = static_cast<int32_t>(random() % 9);
        char buffer[16] = {};
        int32_t got = 0;
        const bool ok = BufferedStream_Read(b.handle(), buffer, n, &got);
        const size_t expect = std::min(static_cast<size_t>(n), model.size() - at);
        ASSERT_EQ(got, static_cast<int32_t>(expect)) << "step " << step;
        ASSERT_EQ(ok, expect == static_cast<size_t>(n));
        ASSERT_EQ(std::string(buffer, got), model.substr(at, expect)) << "step " << step;
        at += expect;
      } else if (op == 1) {  // write
        const int32_t n = 1 + static_cast<int32_t>(random() % 8);
        std::string text;
        for (int k = 0; k < n; ++k) text.push_back(static_cast<char>('a' + random() % 26));
        ASSERT_TRUE(BufferedStream_Write(b.handle(), text.data(), n, &count)) << "step " << step;
        if (at + n > model.size()) model.resize(at + n);
        model.replace(at, n, text);
        at += n;
      } else if (op == 2) {  // seek from the start or the current position
        int64_t target = static_cast<int64_t>(random() % (model.size() + 1));
        if (random() % 2) {
          ASSERT_TRUE(BufferedStream_Seek(b.handle(), target - static_cast<int64_t>(at), SEEK_CUR)) << step;
        } else {
          ASSERT_TRUE(BufferedStream_Seek(b.handle(), target, SEEK_SET)) << "step " << step;
        }
        at = static_cast<size_t>(target);
      } else {  // tell
        int64_t position = -1;
        ASSERT_TRUE(BufferedStream_Tell(b.handle(), &position));
        ASSERT_EQ(position, static_cast<int64_t>(at)) << "step " << step;
      }
    }
    ASSERT_TRUE(BufferedStream_Flush(b.handle()));
    uint8_t* bytes = MemoryStream_GetPointer(ms);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), MemoryStream_GetUsed(ms)), model)
        << "buffer size " << bufferSize;
    MemoryStream_ReleasePointer(ms, &bytes);
    BufferedStream_Delete(&b.variable());
    MemoryStream_Delete(&ms);
  }
}

}  // namespace
