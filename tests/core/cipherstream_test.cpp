#include "core/cipherstream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core/cipher.h"
#include "core/class.h"
#include "tests/core/fake_stream.h"

namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";

const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// RC4 of the text from the start of the key stream, the reference output.
std::string RC4(const std::string& key, std::string text) {
  void* rc4 = RC4_Create();
  RC4_SetEncryptKey(rc4, U(key), key.size(), nullptr, 0);
  RC4_Encrypt(rc4, nullptr, 0, reinterpret_cast<uint8_t*>(text.data()), static_cast<int32_t>(text.size()));
  RC4_Delete(&rc4);
  return text;
}

// A keyed RC4 cipher stream over a base.
struct Filter {
  explicit Filter(Stream* base, bool encrypt = true) : object(CryptStream_Create()) {
    EXPECT_TRUE(CryptStream_Reset(object, &kRC4Interface));
    EXPECT_TRUE(encrypt ? CryptStream_SetEncryptKey(object, U(kKey), kKey.size(), nullptr, 0)
                        : CryptStream_SetDecryptKey(object, U(kKey), kKey.size(), nullptr, 0));
    EXPECT_TRUE(CryptStream_SetBaseStreamHandle(object, base));
  }
  ~Filter() {
    if (object) CryptStream_Delete(&object);
  }
  Stream* handle() { return CryptStream_GetStreamHandle(object); }
  bool Write(const std::string& text, int32_t* written) {
    return Stream_Write(handle(), text.data(), static_cast<int32_t>(text.size()), written);
  }
  void* object;
};

TEST(CryptStreamTest, EnciphersWritesAndDeciphersReadsAcrossCalls) {
  test::FakeStream base;
  Filter writer(base.handle());
  EXPECT_EQ(static_cast<ClassStruct*>(writer.object)->class_id, kCryptStreamClassId);
  EXPECT_EQ(writer.handle()->vptr, &kCryptStreamVptr);
  EXPECT_FALSE(Stream_CanPeek(writer.handle()));

  const std::string text = "{\"type\":\"Task\",\"name\":\"Status\"}";
  const std::string copy = text;
  int32_t written = 0;
  ASSERT_TRUE(writer.Write(text, &written));
  EXPECT_EQ(written, static_cast<int32_t>(text.size()));
  EXPECT_EQ(text, copy);  // the caller's bytes stay as they were
  ASSERT_TRUE(writer.Write(text, &written));
  // The key stream advances: the same text enciphers differently the second time.
  ASSERT_EQ(base.data.size(), 2 * text.size());
  EXPECT_NE(base.data.substr(0, text.size()), base.data.substr(text.size()));
  EXPECT_EQ(base.data, RC4(kKey, text + text));

  // A peer keyed alike reads it back in uneven pieces.
  test::FakeStream wire(base.data);
  Filter reader(wire.handle(), false);
  std::string got;
  char piece[7];
  for (int32_t n = 0; kCryptStreamVptr.Read(reader.object, piece, sizeof(piece), &n);) {
    ASSERT_GT(n, 0);
    got.append(piece, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, text + text);

  // At the end of the base a read answers false with nothing read.
  int32_t read = 5;
  EXPECT_FALSE(kCryptStreamVptr.Read(reader.object, piece, sizeof(piece), &read));
  EXPECT_EQ(read, 0);
}

TEST(CryptStreamTest, BaseWithoutOperationsAndMissingBase) {
  test::FakeSlots slots;
  slots.write = slots.seek = slots.tell = slots.flush = false;
  test::FakeStream readOnly("abc", slots);
  Filter filter(readOnly.handle());
  int32_t written = 9;
  EXPECT_FALSE(filter.Write("xyz", &written));
  EXPECT_EQ(written, 0);
  EXPECT_FALSE(Stream_Flush(filter.handle()));
  EXPECT_FALSE(Stream_Seek(filter.handle(), 0, SEEK_SET));
  int64_t position = 7;
  EXPECT_FALSE(Stream_Tell(filter.handle(), &position));
  EXPECT_EQ(position, 0);
  int64_t length = 0;
  EXPECT_TRUE(Stream_Length(filter.handle(), &length));
  EXPECT_EQ(length, 3);

  slots = {};
  slots.read = false;
  test::FakeStream writeOnly("", slots);
  Filter sink(writeOnly.handle());
  char buffer[4];
  int32_t read = 3;
  EXPECT_FALSE(kCryptStreamVptr.Read(sink.object, buffer, 4, &read));
  EXPECT_EQ(read, 0);

  // Without a base nothing is forwarded.
  void* bare = CryptStream_Create();
  CryptStream_Reset(bare, &kRC4Interface);
  Stream* handle = CryptStream_GetStreamHandle(bare);
  EXPECT_FALSE(Stream_Write(handle, "a", 1, &written));
  EXPECT_EQ(Stream_Read(handle, buffer, 4), -1);
  EXPECT_FALSE(Stream_IsOpen(handle));
  EXPECT_FALSE(Stream_Close(handle));
  EXPECT_FALSE(Stream_Flush(handle));
  EXPECT_TRUE(CryptStream_Delete(&bare));
  EXPECT_EQ(bare, nullptr);
}

TEST(CryptStreamTest, ForwardsPositionAndLifecycleButKeyStreamIgnoresSeeks) {
  test::FakeStream base;
  Filter filter(base.handle());
  int32_t written = 0;
  ASSERT_TRUE(filter.Write("hello", &written));
  int64_t position = 0, length = 0;
  EXPECT_TRUE(Stream_Tell(filter.handle(), &position));
  EXPECT_EQ(position, 5);
  EXPECT_TRUE(Stream_Seek(filter.handle(), 0, SEEK_SET));
  EXPECT_TRUE(Stream_Flush(filter.handle()));
  // Rewriting after a seek continues the key stream rather than restarting it.
  ASSERT_TRUE(filter.Write("hello", &written));
  EXPECT_EQ(base.data, RC4(kKey, "hellohello").substr(5));
  EXPECT_TRUE(Stream_Length(filter.handle(), &length));
  EXPECT_EQ(length, 5);
  EXPECT_TRUE(Stream_IsOpen(filter.handle()));
  EXPECT_TRUE(Stream_Close(filter.handle()));
  EXPECT_EQ(base.closes, 1);

  // Deleting the filter leaves the base alone.
  EXPECT_TRUE(CryptStream_Delete(&filter.object));
  EXPECT_EQ(filter.object, nullptr);
  EXPECT_EQ(base.closes, 1);
  EXPECT_EQ(base.data.size(), 5u);
}

TEST(CryptStreamTest, ShortBaseWriteFailsAndStopsTheStream) {
  test::FakeStream base;
  base.writeLimit = 3;
  Filter filter(base.handle());
  int32_t written = 0;
  EXPECT_FALSE(filter.Write("abcdef", &written));
  EXPECT_EQ(written, 3);
  // The peer would decipher everything after this with the wrong key bytes.
  base.writeLimit = -1;
  EXPECT_FALSE(filter.Write("gh", &written));
  EXPECT_EQ(written, 0);
  char buffer[4];
  EXPECT_EQ(Stream_Read(filter.handle(), buffer, 4), -1);
  EXPECT_EQ(base.data, RC4(kKey, "abc"));

  // A fresh key starts a fresh key stream that the peer can follow.
  base.data.clear();
  base.position = 0;
  ASSERT_TRUE(CryptStream_SetEncryptKey(filter.object, U(kKey), kKey.size(), nullptr, 0));
  EXPECT_TRUE(filter.Write("gh", &written));
  EXPECT_EQ(base.data, RC4(kKey, "gh"));
  // An empty write passes through.
  EXPECT_TRUE(filter.Write("", &written));
  EXPECT_EQ(written, 0);
  EXPECT_FALSE(Stream_Write(filter.handle(), "x", -1, &written));
}

TEST(CryptStreamDeathTest, WrongHandlesAbort) {
  EXPECT_DEATH(CryptStream_GetStreamHandle(nullptr), "Pointer is NULL");
  void* cipher = CryptSymmetric_Create();
  EXPECT_DEATH(CryptStream_Reset(cipher, &kRC4Interface),
               "Class mismatch pointer \\(0x.*: expected 0x6473f75b but was 0x9afb13ce\\)");
  Class_Release(&cipher);
  // Keying or writing before a cipher is chosen is a programming error.
  void* stream = CryptStream_Create();
  EXPECT_DEATH(CryptStream_SetEncryptKey(stream, U(kKey), 4, nullptr, 0), "Pointer is NULL");
  CryptStream_Delete(&stream);
}

}  // namespace
