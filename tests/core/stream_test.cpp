#include "core/stream.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "core/bufferedstream.h"
#include "core/memorystream.h"
#include "core/nullstream.h"
#include "tests/core/fake_stream.h"

namespace {

using test::FakeStream;

std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

TEST(StreamTest, EmptySlotsReportFailureAndLeaveOutValuesZero) {
  StreamVptr empty{};
  Stream s(nullptr, &empty);
  char buffer[4] = {};
  int32_t count = 7;
  int64_t value = 7;
  EXPECT_FALSE(Stream_Peek(&s, buffer, 4, &count));
  EXPECT_EQ(count, 0);
  count = 7;
  EXPECT_FALSE(Stream_Write(&s, buffer, 4, &count));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(Stream_Read(&s, buffer, 4), -1);
  EXPECT_FALSE(Stream_Seek(&s, 0, SEEK_SET));
  EXPECT_FALSE(Stream_Flush(&s));
  EXPECT_FALSE(Stream_Tell(&s, &value));
  EXPECT_EQ(value, 0);
  value = 7;
  EXPECT_FALSE(Stream_Length(&s, &value));
  EXPECT_EQ(value, 0);
  EXPECT_FALSE(Stream_IsOpen(&s));
  EXPECT_FALSE(Stream_Close(&s));
  EXPECT_FALSE(Stream_CanPeek(&s) || Stream_CanWrite(&s) || Stream_CanRead(&s) || Stream_CanSeek(&s) ||
               Stream_CanTell(&s));
  count = 7;
  EXPECT_FALSE(Stream_WriteChar(&s, 'a', &count));
  EXPECT_EQ(count, 0);
  count = 7;
  EXPECT_FALSE(Stream_WriteString(&s, "abc", &count));
  EXPECT_EQ(count, 0);
  EXPECT_FALSE(Stream_WritePrint(&s, "%d", 5));
  count = 7;
  EXPECT_FALSE(Stream_WriteBOM(&s, core::bom::kUtf8, &count));
  char c = 0;
  count = 7;
  EXPECT_FALSE(Stream_ReadChar(&s, &c, &count));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(Stream_ReadBOM(&s), core::bom::kUtf8);
}

TEST(StreamTest, NullArgumentsAbort) {
  FakeStream f("abc");
  int32_t count = 0;
  EXPECT_DEATH(Stream_Peek(f.handle(), nullptr, 1, &count), "Pointer is NULL");
  EXPECT_DEATH(Stream_Write(f.handle(), "a", 1, nullptr), "Pointer is NULL");
  EXPECT_DEATH(Stream_Read(f.handle(), nullptr, 1), "Pointer is NULL");
  EXPECT_DEATH(Stream_Tell(f.handle(), nullptr), "Pointer is NULL");
  EXPECT_DEATH(Stream_WriteString(f.handle(), nullptr, &count), "Pointer is NULL");
}

TEST(StreamTest, ForwardersAndTypedReads) {
  FakeStream f(Bytes({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09}));
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  int32_t i32 = 0;
  int32_t count = 0;
  EXPECT_TRUE(Stream_ReadUInt16(f.handle(), &u16, &count));
  EXPECT_EQ(count, 2);
  EXPECT_EQ(u16, 0x0201);
  EXPECT_TRUE(Stream_ReadUInt32(f.handle(), &u32, &count));
  EXPECT_EQ(u32, 0x06050403u);
  EXPECT_FALSE(Stream_ReadInt32(f.handle(), &i32, &count));  // three left
  EXPECT_EQ(count, 3);
  int64_t at = 0;
  EXPECT_TRUE(Stream_Tell(f.handle(), &at));
  EXPECT_EQ(at, 9);
  EXPECT_TRUE(Stream_Seek(f.handle(), 0, SEEK_SET));
  char c = 0;
  EXPECT_TRUE(Stream_ReadChar(f.handle(), &c, &count));
  EXPECT_EQ(c, 0x01);
}

TEST(StreamTest, TypedReadShortOnMemoryAndBufferedStreams) {
  void* ms = MemoryStream_Create();
  MemoryStream_SetAutoGrow(ms, true);
  Stream* s = MemoryStream_GetStreamHandle(ms);
  int32_t count = 0;
  ASSERT_TRUE(Stream_WriteString(s, "abc", &count));
  ASSERT_TRUE(Stream_Seek(s, 0, SEEK_SET));
  uint32_t value = 0;
  EXPECT_FALSE(Stream_ReadUInt32(s, &value, &count));
  EXPECT_EQ(count, 3);

  ASSERT_TRUE(Stream_Seek(s, 0, SEEK_SET));
  void* bs = BufferedStream_Create();
  BufferedStream_SetReadBufferSize(bs, 4096);
  BufferedStream_SetBaseStreamHandle(bs, s);
  EXPECT_FALSE(Stream_ReadUInt32(BufferedStream_GetStreamHandle(bs), &value, &count));
  EXPECT_EQ(count, 0);
  BufferedStream_Delete(&bs);
  MemoryStream_Delete(&ms);
}

struct BomCase {
  std::string bytes;
  uint32_t code;
  int64_t consumed;
};

TEST(StreamTest, ReadBOMAnswersAndConsumes) {
  const BomCase cases[] = {
      {Bytes({0xEF, 0xBB, 0xBF, 0x7B}), core::bom::kUtf8, 3},
      {Bytes({0xFF, 0xFE, 0x41, 0x00}), core::bom::kUtf16LE, 2},
      {Bytes({0xFE, 0xFF, 0x00, 0x41}), core::bom::kUtf16BE, 2},
      {Bytes({0x41, 0x00, 0x42, 0x00}), core::bom::kLooksUtf16LE, 0},
      {Bytes({0x00, 0x41, 0x00, 0x42}), core::bom::kLooksUtf16BE, 0},
      {Bytes({0x00, 0x00}), core::bom::kLooksUtf16LE, 0},
      {Bytes({0xEF, 0xBB}), core::bom::kUtf8, 0},
      {Bytes({0xEF, 0xBB, 0xBF}), core::bom::kUtf8, 3},
      {Bytes({0x41}), core::bom::kUtf8, 0},
      {"", core::bom::kUtf8, 0},
      {"{}", core::bom::kUtf8, 0},
  };
  for (const auto& c : cases) {
    FakeStream f(c.bytes);
    EXPECT_EQ(Stream_ReadBOM(f.handle()), c.code) << testing::PrintToString(c.bytes);
    EXPECT_EQ(f.position, c.consumed) << testing::PrintToString(c.bytes);
  }
  FakeStream noPeek(Bytes({0xEF, 0xBB, 0xBF, 0x7B}), {.peek = false});
  EXPECT_EQ(Stream_ReadBOM(noPeek.handle()), core::bom::kUtf8);
  EXPECT_EQ(noPeek.position, 0);
}

TEST(StreamTest, WriteBOM) {
  struct {
    uint32_t code;
    bool result;
    std::string bytes;
  } cases[] = {
      {core::bom::kUtf8, true, Bytes({0xEF, 0xBB, 0xBF})},
      {core::bom::kUtf16LE, true, Bytes({0xFF, 0xFE})},
      {core::bom::kUtf16BE, true, Bytes({0xFE, 0xFF})},
      {1, true, ""},
      {2, true, ""},
      {0, false, ""},
      {0x1234, false, ""},
  };
  for (const auto& c : cases) {
    FakeStream f;
    int32_t count = 0;
    EXPECT_EQ(Stream_WriteBOM(f.handle(), c.code, &count), c.result) << c.code;
    EXPECT_EQ(f.data, c.bytes) << c.code;
    EXPECT_EQ(count, static_cast<int32_t>(c.bytes.size()));
  }
}

TEST(StreamTest, WritePrintReportsTheWrite) {
  FakeStream f;
  EXPECT_TRUE(Stream_WritePrint(f.handle(), "%s=%d", "a", 42));
  EXPECT_EQ(f.data, "a=42");
  EXPECT_EQ(f.writes.size(), 1u);
  EXPECT_TRUE(Stream_WritePrint(f.handle(), "%s", ""));
  FakeStream full;
  full.failWritesAfter = 2;
  EXPECT_FALSE(Stream_WritePrint(full.handle(), "%s", "abcdef"));
}

TEST(StreamTest, CopyToTheEnd) {
  std::string text(10000, 0);
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7);
  FakeStream source(text), destination;
  EXPECT_TRUE(Stream_Copy(destination.handle(), source.handle()));
  EXPECT_EQ(destination.data, text);
  EXPECT_EQ(source.readsAsked.front(), 4096);

  FakeStream noRead("abc", {.read = false}), sink;
  EXPECT_TRUE(Stream_Copy(sink.handle(), noRead.handle()));
  FakeStream src2("abc"), noWrite("", {.write = false});
  EXPECT_FALSE(Stream_Copy(noWrite.handle(), src2.handle()));
  FakeStream src3("abcdef"), shortSink;
  shortSink.writeLimit = 2;
  EXPECT_FALSE(Stream_Copy(shortSink.handle(), src3.handle()));
}

TEST(StreamTest, CopyReportsAFailingRead) {
  FakeStream failsAtOnce("abc"), d1;
  failsAtOnce.failReadsAfter = 0;
  EXPECT_FALSE(Stream_Copy(d1.handle(), failsAtOnce.handle()));
  EXPECT_EQ(d1.data, "");

  FakeStream failsLater(std::string(5000, 'x')), d2;
  failsLater.failReadsAfter = 4096;
  EXPECT_FALSE(Stream_Copy(d2.handle(), failsLater.handle()));
  EXPECT_EQ(d2.data.size(), 4096u);
}

TEST(StreamTest, CopyKeepsTheLastPartialBlockOfABufferedSource) {
  std::string text(5000, 0);
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  FakeStream base(text), destination;
  void* bs = BufferedStream_Create();
  BufferedStream_SetReadBufferSize(bs, 4096);
  BufferedStream_SetBaseStreamHandle(bs, base.handle());
  EXPECT_TRUE(Stream_Copy(destination.handle(), BufferedStream_GetStreamHandle(bs)));
  EXPECT_EQ(destination.data, text);
  BufferedStream_Delete(&bs);
}

TEST(StreamTest, CopyFromANullStreamEnds) {
  void* ns = NullStream_Create();
  FakeStream destination;
  EXPECT_TRUE(Stream_Copy(destination.handle(), NullStream_GetStreamHandle(ns)));
  EXPECT_EQ(destination.data, "");
  NullStream_Delete(&ns);
}

TEST(StreamTest, CopyLength) {
  const std::string text(40000, 'q');
  {
    FakeStream source(text), destination;
    EXPECT_TRUE(Stream_CopyLength(destination.handle(), source.handle(), 20000));
    EXPECT_EQ(destination.data.size(), 20000u);
    EXPECT_EQ(source.readsAsked, (std::vector<int32_t>{16384, 3616}));
  }
  {
    FakeStream source("abcdef"), destination;
    EXPECT_FALSE(Stream_CopyLength(destination.handle(), source.handle(), 10));
    EXPECT_EQ(destination.data, "abcdef");
  }
  {
    FakeStream source("abcdef"), destination;
    EXPECT_FALSE(Stream_CopyLength(destination.handle(), source.handle(), -1));
    EXPECT_TRUE(source.readsAsked.empty());
    EXPECT_TRUE(Stream_CopyLength(destination.handle(), source.handle(), 0));
    EXPECT_TRUE(source.readsAsked.empty());
  }
  {
    // A buffered source fails its short last read; its bytes still arrive.
    FakeStream base("abcdef"), destination;
    void* bs = BufferedStream_Create();
    BufferedStream_SetReadBufferSize(bs, 4);
    BufferedStream_SetBaseStreamHandle(bs, base.handle());
    EXPECT_FALSE(Stream_CopyLength(destination.handle(), BufferedStream_GetStreamHandle(bs), 10));
    EXPECT_EQ(destination.data, "abcdef");
    BufferedStream_Delete(&bs);
  }
}

TEST(StreamTest, LastErrorKeepsTheFirst) {
  FakeStream f;
  Stream* s = f.handle();
  EXPECT_FALSE(Stream_HasError(s));
  EXPECT_TRUE(Stream_SetLastError(s, 5));
  EXPECT_FALSE(Stream_SetLastError(s, 7));
  EXPECT_EQ(Stream_GetLastError(s), 5);
  EXPECT_TRUE(Stream_HasError(s));
  EXPECT_TRUE(Stream_SetLastError(s, 0));
  EXPECT_EQ(Stream_GetLastError(s), 0);
  EXPECT_TRUE(Stream_SetLastError(s, -1));
  EXPECT_EQ(Stream_GetLastError(s), -1);
  EXPECT_FALSE(Stream_HasError(s));
}

TEST(StreamTest, StreamBufFeedsAnOstream) {
  FakeStream f;
  core::StreamBuf buf(f.handle());
  std::ostream out(&buf);
  out << "value " << 42 << '!';
  out.flush();
  EXPECT_TRUE(out.good());
  EXPECT_EQ(f.data, "value 42!");

  FakeStream noWrite("", {.write = false});
  core::StreamBuf bad(noWrite.handle());
  std::ostream broken(&bad);
  broken << "x";
  EXPECT_TRUE(broken.bad());
}

TEST(StreamTest, BaseStreamHandle) {
  FakeStream a, b;
  EXPECT_EQ(a.handle()->baseStream, nullptr);
  EXPECT_TRUE(Stream_SetBaseStreamHandle(a.handle(), b.handle()));
  EXPECT_EQ(a.handle()->baseStream, b.handle());
}

}  // namespace
