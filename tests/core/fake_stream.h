#pragma once
// A stream over a std::string for tests: each slot can be left empty, reads
// and writes are recorded, and failures can be injected.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/stream.h"

namespace test {

struct FakeSlots {
  bool peek = true, write = true, read = true, seek = true, flush = true, tell = true, length = true;
};

struct FakeStream {
  using Slots = FakeSlots;

  explicit FakeStream(std::string initial = {}, Slots slots = FakeSlots()) : data(std::move(initial)), stream(this, &table) {
    table.Peek = slots.peek ? Peek : nullptr;
    table.Write = slots.write ? Write : nullptr;
    table.Read = slots.read ? Read : nullptr;
    table.Seek = slots.seek ? Seek : nullptr;
    table.Flush = slots.flush ? Flush : nullptr;
    table.Tell = slots.tell ? Tell : nullptr;
    table.Length = slots.length ? Length : nullptr;
    table.IsOpen = IsOpen;
    table.Close = Close;
  }
  FakeStream(const FakeStream&) = delete;

  Stream* handle() { return &stream; }

  std::string data;
  int64_t position = 0;
  std::vector<int32_t> readsAsked, readsGot, writes;
  int closes = 0;
  // Fail every read once this many bytes have been read (records error 5).
  int64_t failReadsAfter = -1;
  // Fail every write once this many bytes have been written.
  int64_t failWritesAfter = -1;
  // Accept at most this many bytes per write (0: a base that takes nothing).
  int32_t writeLimit = -1;
  int64_t bytesRead = 0, bytesWritten = 0;

 private:
  static FakeStream* Self(void* o) { return static_cast<FakeStream*>(o); }
  int32_t Available(int32_t n) const {
    const int64_t left = static_cast<int64_t>(data.size()) - position;
    return static_cast<int32_t>(std::clamp<int64_t>(left, 0, std::max(n, 0)));
  }
  static bool Peek(void* o, void* d, int32_t n, int32_t* c) {
    auto* s = Self(o);
    *c = s->Available(n);
    memcpy(d, s->data.data() + s->position, static_cast<size_t>(*c));
    return *c > 0;
  }
  static bool Read(void* o, void* d, int32_t n, int32_t* c) {
    auto* s = Self(o);
    s->readsAsked.push_back(n);
    if (s->failReadsAfter >= 0 && s->bytesRead >= s->failReadsAfter) {
      Stream_SetLastError(&s->stream, 5);
      *c = 0;
      s->readsGot.push_back(-1);
      return false;
    }
    *c = s->Available(n);
    if (s->failReadsAfter >= 0) *c = static_cast<int32_t>(std::min<int64_t>(*c, s->failReadsAfter - s->bytesRead));
    memcpy(d, s->data.data() + s->position, static_cast<size_t>(*c));
    s->position += *c;
    s->bytesRead += *c;
    s->readsGot.push_back(*c);
    return *c > 0;
  }
  static bool Write(void* o, const void* src, int32_t n, int32_t* c) {
    auto* s = Self(o);
    *c = 0;
    if (s->failWritesAfter >= 0 && s->bytesWritten >= s->failWritesAfter) return false;
    int32_t take = s->writeLimit >= 0 ? std::min(n, s->writeLimit) : n;
    if (s->failWritesAfter >= 0) take = static_cast<int32_t>(std::min<int64_t>(take, s->failWritesAfter - s->bytesWritten));
    s->writes.push_back(take);
    if (static_cast<size_t>(s->position) > s->data.size()) s->data.resize(static_cast<size_t>(s->position));
    s->data.replace(static_cast<size_t>(s->position), std::min<size_t>(take, s->data.size() - s->position),
                    static_cast<const char*>(src), static_cast<size_t>(take));
    s->position += take;
    s->bytesWritten += take;
    *c = take;
    return true;
  }
  static bool Seek(void* o, int64_t offset, int32_t origin) {
    auto* s = Self(o);
    const int64_t base = origin == SEEK_SET ? 0 : origin == SEEK_CUR ? s->position : static_cast<int64_t>(s->data.size());
    if (base + offset < 0) return false;
    s->position = base + offset;
    return true;
  }
  static bool Flush(void*) { return true; }
  static bool Tell(void* o, int64_t* p) {
    *p = Self(o)->position;
    return true;
  }
  static bool Length(void* o, int64_t* l) {
    *l = static_cast<int64_t>(Self(o)->data.size());
    return true;
  }
  static bool IsOpen(void*) { return true; }
  static bool Close(void* o) {
    Self(o)->closes += 1;
    return true;
  }

  StreamVptr table{};
  Stream stream;
};

}  // namespace test
