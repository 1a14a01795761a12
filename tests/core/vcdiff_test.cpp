#include "core/vcdiff.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/class.h"
#include "core/vcdiffcache.h"
#include "core/vcdifftable.h"
#include "tests/core/vcdiff_oracle.h"

namespace {

std::string Int(uint64_t v) {
  std::string digits(1, static_cast<char>(v & 0x7f));
  while (v >>= 7) digits.insert(digits.begin(), static_cast<char>(0x80 | (v & 0x7f)));
  return digits;
}

// Opcodes of the default table used by the hand-made windows.
constexpr char kRun = 0;                                  // RUN, size follows
constexpr char kAdd0 = 1;                                 // ADD, size follows
inline char Add(int size) { return static_cast<char>(1 + size); }  // ADD 1..17
inline char Copy0(int mode) { return static_cast<char>(19 + 16 * mode); }  // COPY, size follows
inline char Copy4(int mode) { return static_cast<char>(20 + 16 * mode); }  // COPY 4

struct Window {
  uint8_t indicator = 0;
  uint64_t S = 0;
  std::string data, inst, addr;
  int index = -1, count = -1;  // with indicator bit 0x08
  std::string delta_indicator = Int(0);

  std::string Bytes() const {
    std::string w(1, static_cast<char>(indicator));
    w += Int(S) + Int(S) + Int(12345) + delta_indicator + Int(data.size()) + Int(inst.size()) + Int(addr.size());
    if (indicator & 0x08) w += Int(static_cast<uint64_t>(index)) + Int(static_cast<uint64_t>(count));
    return w + data + inst + addr;
  }
};

struct Result {
  bool init = false;
  bool decoded = false;
  std::string out;  // the whole output buffer
  int position = 0;
};

// Decodes one window into a buffer of room bytes ('.' filled) at start,
// with capacity given separately so writes beyond it can be seen.
Result Decode(const std::string& window, const std::string& source, int capacity, int room = -1, int start = 0) {
  Result r;
  void* decoder = VCDiffDecoder_Create();
  VCDiffDecoder_SetDeltaBuffer(decoder, reinterpret_cast<const uint8_t*>(window.data()),
                               static_cast<uint32_t>(window.size()));
  r.init = VCDiffDecoder_Init(decoder);
  VCDiffDecoder_SetSourceBuffer(decoder, reinterpret_cast<const uint8_t*>(source.data()),
                                static_cast<uint32_t>(source.size()));
  r.out.assign(static_cast<size_t>(room < 0 ? capacity + 8 : room), '.');
  r.position = start;
  if (r.init)
    r.decoded = VCDiffDecoder_Decode(decoder, reinterpret_cast<uint8_t*>(r.out.data()), capacity, &r.position);
  Class_Release(&decoder);
  return r;
}

TEST(VCDiffCodeTableTest, DefaultEntriesAndInstructionMap) {
  void* table = CodeTable_Create();
  ASSERT_TRUE(CodeTable_InitDefault(table));
  ASSERT_EQ(CodeTable_GetCount(table), 256);
  struct Row {
    int opcode;
    InstructionStruct first, second;
  } rows[] = {
      {0, {kVCDiffRun, 0, 0}, {}},          {1, {kVCDiffAdd, 0, 0}, {}},
      {18, {kVCDiffAdd, 17, 0}, {}},        {19, {kVCDiffCopy, 0, 0}, {}},
      {20, {kVCDiffCopy, 4, 0}, {}},        {34, {kVCDiffCopy, 18, 0}, {}},
      {35, {kVCDiffCopy, 0, 1}, {}},        {162, {kVCDiffCopy, 18, 8}, {}},
      {163, {kVCDiffAdd, 1, 0}, {kVCDiffCopy, 4, 0}}, {165, {kVCDiffAdd, 1, 0}, {kVCDiffCopy, 6, 0}},
      {166, {kVCDiffAdd, 2, 0}, {kVCDiffCopy, 4, 0}}, {234, {kVCDiffAdd, 4, 0}, {kVCDiffCopy, 6, 5}},
      {235, {kVCDiffAdd, 1, 0}, {kVCDiffCopy, 4, 6}}, {246, {kVCDiffAdd, 4, 0}, {kVCDiffCopy, 4, 8}},
      {247, {kVCDiffCopy, 4, 0}, {kVCDiffAdd, 1, 0}}, {255, {kVCDiffCopy, 4, 8}, {kVCDiffAdd, 1, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.opcode);
    const InstructionStructPair* e = CodeTable_GetEntry(table, static_cast<uint32_t>(row.opcode));
    ASSERT_NE(e, nullptr);
    for (auto [got, want] : {std::pair{e->first, row.first}, std::pair{e->second, row.second}}) {
      EXPECT_EQ(got.kind, want.kind);
      EXPECT_EQ(got.size, want.size);
      EXPECT_EQ(got.mode, want.mode);
    }
  }
  EXPECT_EQ(CodeTable_GetEntry(table, 256), nullptr);

  // Every opcode of the default table is found again through the map.
  void* map = InstructionMap_Create(table, AddressCache_DefaultLastMode());
  for (uint32_t op = 0; op < 256; ++op) {
    const InstructionStructPair* e = CodeTable_GetEntry(table, op);
    const int first = InstructionMap_LookupFirst(map, e->first.kind, e->first.size, e->first.mode);
    if (e->second.kind == kVCDiffNoop) {
      EXPECT_EQ(first, static_cast<int>(op));
    } else {
      EXPECT_EQ(InstructionMap_LookupSecond(map, first, e->second.kind, e->second.size, e->second.mode),
                static_cast<int>(op));
    }
  }
  EXPECT_EQ(InstructionMap_LookupFirst(map, kVCDiffCopy, 4, 9), -1);
  EXPECT_EQ(InstructionMap_LookupFirst(map, kVCDiffAdd, 18, 0), -1);
  EXPECT_EQ(InstructionMap_LookupSecond(map, 1, kVCDiffCopy, 4, 0), -1);  // ADD 0 pairs with nothing
  Class_Release(&map);
  Class_Release(&table);
}

TEST(VCDiffAddressCacheTest, ModesAndBounds) {
  EXPECT_EQ(AddressCache_DefaultLastMode(), 8);
  void* cache = AddressCache_Create();
  const std::string section = Int(100) + Int(10) + Int(5) + Int(300) + Int(600) + Int(7) + std::string("\x64\xde\x2c\x58") +
                              Int(1);
  ASSERT_TRUE(AddressCache_Init(cache, reinterpret_cast<const uint8_t*>(section.data()), section.size()));
  struct Step {
    uint16_t mode;
    int64_t expected;
  } steps[] = {
      {0, 100},  // self                      near 100
      {1, 990},  // here - 10                 near 100 990
      {2, 105},  // near[0] + 5               near 100 990 105
      {0, 300},  //                           near 100 990 105 300
      {0, 600},  // the slots wrap            near 600 990 105 300
      {5, 307},  // near[3] + 7               near 600 307 105 300
      {6, 100},  // same block 0, byte 0x64   near 600 307 100 300
      {6, 990},  // 990 % 768 = 0xde          near 600 307 100 990
      {7, 300},  // 300 % 768 = 256 + 0x2c    near 300 307 100 990
      {8, 600},  // 600 % 768 = 512 + 0x58    near 300 600 100 990
      {4, 101},  // near[2] + 1
  };
  for (const Step& s : steps) {
    int64_t address = -1;
    ASSERT_TRUE(AddressCache_DecodeAddress(cache, 1000, s.mode, &address)) << s.mode;
    EXPECT_EQ(address, s.expected) << s.mode;
  }
  int64_t address;
  EXPECT_FALSE(AddressCache_DecodeAddress(cache, 1000, 0, &address)) << "section used up";

  struct Bad {
    std::string section;
    int64_t here;
    uint16_t mode;
  } bad[] = {
      {Int(50), 50, 0},                               // address == here
      {Int(51), 50, 1},                               // here - 51 < 0
      {Int(INT64_MAX), 50, 2},                        // near[0] 0 + max is not below here
      {Int(0), 50, 9},                                // no such mode
      {"\x80", 50, 0},                                // truncated integer
      {"", 50, 6},                                    // no byte for a same mode
      {std::string("\x81") + std::string(8, '\x80') + '\0', 50, 0},  // 2^63
  };
  for (const Bad& b : bad) {
    AddressCache_Init(cache, reinterpret_cast<const uint8_t*>(b.section.data()), b.section.size());
    EXPECT_FALSE(AddressCache_DecodeAddress(cache, b.here, b.mode, &address)) << b.mode;
  }
  // The near sum itself overflowing.
  const std::string big = Int(INT64_MAX - 1) + Int(INT64_MAX);
  AddressCache_Init(cache, reinterpret_cast<const uint8_t*>(big.data()), big.size());
  ASSERT_TRUE(AddressCache_DecodeAddress(cache, INT64_MAX, 0, &address));
  EXPECT_FALSE(AddressCache_DecodeAddress(cache, INT64_MAX, 2, &address));
  Class_Release(&cache);
}

TEST(VCDiffDecoderTest, WindowsFromTheEdgeList) {
  struct Case {
    const char* name;
    Window window;
    std::string source;
    int capacity;
    std::string expected;  // output written
  };
  Window empty;
  Window run;
  run.inst = std::string(1, kRun) + Int(3) + "A";
  Window repeat;  // ADD "ab", COPY 10 at S with here = S + 2
  repeat.S = 4;
  repeat.data = "ab";
  repeat.inst = std::string(1, Add(2)) + Copy0(0) + Int(10);
  repeat.addr = Int(4);
  Window mixed;  // source copy, ADD + COPY pair, near and same modes, RUN
  mixed.S = 6;
  mixed.data = "xy";
  mixed.inst = std::string(1, Copy4(0)) + static_cast<char>(163) + Copy4(3) + Copy4(6) + kRun + Int(2) + "z";
  mixed.addr = Int(1) + Int(7) + Int(0) + "\x01";
  Case cases[] = {
      {"empty instructions", empty, "", 0, ""},
      {"RUN byte from the instruction section", run, "", 3, "AAA"},
      {"overlapping target copy", repeat, "wxyz", 12, "abababababab"},
      {"mixed", mixed, "012345", 20, ""},
  };
  // mixed: COPY 4 @1 (self, here 6) is source "1234"; ADD "x"; COPY 4 @7 (here
  // 11) is target[1, 5) "234x"; mode 3 is near[1] + 0 = 7, "234x" again; mode 6
  // byte 1 is same[1] = 1, source "1234"; RUN 2 "z".
  cases[3].expected = "1234x234x234x1234zz";
  cases[3].capacity = static_cast<int>(cases[3].expected.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = Decode(c.window.Bytes(), c.source, c.capacity);
    ASSERT_TRUE(r.init);
    ASSERT_TRUE(r.decoded);
    EXPECT_EQ(r.position, static_cast<int>(c.expected.size()));
    EXPECT_EQ(r.out.substr(0, c.expected.size()), c.expected);
    EXPECT_EQ(r.out.substr(c.expected.size()), std::string(r.out.size() - c.expected.size(), '.'));

    // One byte less room fails without writing anything past the capacity.
    if (c.capacity > 0) {
      Result small = Decode(c.window.Bytes(), c.source, c.capacity - 1);
      EXPECT_TRUE(small.init);
      EXPECT_FALSE(small.decoded);
      EXPECT_EQ(small.position, 0);
      EXPECT_EQ(small.out.substr(static_cast<size_t>(c.capacity - 1)), std::string(8, '.'));
    }
  }

  // A window starting mid-buffer: addresses at S and above count from there.
  Result mid = Decode(repeat.Bytes(), "wxyz", 17, 20, 5);
  ASSERT_TRUE(mid.decoded);
  EXPECT_EQ(mid.position, 17);
  EXPECT_EQ(mid.out, ".....abababababab...");
}

TEST(VCDiffDecoderTest, HeaderViolationsFailInit) {
  const std::string max32 = "\x87\xff\xff\xff\x7f";     // 2147483647
  const std::string over32 = "\x88\x80\x80\x80\x00";    // 2147483648
  const std::string long32 = "\x80\x80\x80\x80\x80\x00";  // fifth byte continues
  const std::string max64 = std::string("\x80") + std::string(8, '\xff') + '\x7f';  // INT64_MAX in 10 bytes
  const std::string over64 = std::string("\x81") + std::string(8, '\x80') + '\x00';  // 2^63
  const std::string long64 = std::string(10, '\x80') + '\x00';
  auto header = [](const std::string& s, const std::string& deltaIndicator, const std::string& dataLength,
                   const std::string& instLength) {
    return std::string("\x00", 1) + s + Int(0) + Int(0) + deltaIndicator + dataLength + instLength + Int(0);
  };
  struct Case {
    const char* name;
    std::string window;
    bool ok;
  } cases[] = {
      {"valid", header(Int(0), Int(0), Int(0), Int(0)), true},
      {"S of INT64_MAX", header(max64, Int(0), Int(0), Int(0)), true},
      {"S above INT64_MAX", header(over64, Int(0), Int(0), Int(0)), false},
      {"64-bit integer of 11 bytes", header(long64, Int(0), Int(0), Int(0)), false},
      {"delta indicator 1", header(Int(0), Int(1), Int(0), Int(0)), false},
      {"32-bit over 2147483647", header(Int(0), Int(0), Int(0), over32), false},
      {"32-bit of six bytes", header(Int(0), Int(0), Int(0), long32), false},
      {"data length above 2147483647", header(Int(0), Int(0), Int(2147483648u), Int(0)), false},
      {"data section past the end", header(Int(0), Int(0), Int(1), Int(0)), false},
      {"instruction section past the end", header(Int(0), Int(0), Int(0), max32), false},
      {"address section past the end", std::string("\x00", 1) + Int(0) + Int(0) + Int(0) + Int(0) + Int(0) +
                                               Int(0) + Int(1),
       false},
      {"empty delta", "", false},
      {"header cut short", std::string("\x00\x05\x00", 3), false},
      {"piece range cut short", std::string("\x08", 1) + Int(0) + Int(0) + Int(0) + Int(0) + Int(0) + Int(0) +
                                    Int(0) + Int(3),
       false},
      {"bytes after the sections", header(Int(0), Int(0), Int(0), Int(0)) + "junk", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decode(c.window, "", 0).init, c.ok);
  }

  // Every prefix of a real window is refused by Init, and nothing crashes.
  Window w;
  w.S = 3;
  w.data = "hello";
  w.inst = std::string(1, Add(5)) + Copy4(0);
  w.addr = Int(4);
  const std::string full = w.Bytes();
  for (size_t n = 0; n < full.size(); ++n) EXPECT_FALSE(Decode(full.substr(0, n), "abc", 64).init) << n;
  EXPECT_TRUE(Decode(full, "abc", 64).decoded);
}

TEST(VCDiffDecoderTest, InstructionViolationsFailDecode) {
  auto window = [](uint64_t S, std::string data, std::string inst, std::string addr) {
    Window w;
    w.S = S;
    w.data = std::move(data);
    w.inst = std::move(inst);
    w.addr = std::move(addr);
    return w.Bytes();
  };
  struct Case {
    const char* name;
    std::string window;
    std::string source;
    int capacity;
    bool ok;
  } cases[] = {
      {"ADD within the data", window(0, "abc", std::string(1, Add(3)), ""), "", 3, true},
      {"ADD beyond the data", window(0, "ab", std::string(1, Add(3)), ""), "", 8, false},
      {"ADD size missing", window(0, "ab", std::string(1, kAdd0), ""), "", 8, false},
      {"ADD size over 2147483647", window(0, "", std::string(1, kAdd0) + "\x88\x80\x80\x80\x00", ""), "", 8, false},
      {"RUN without its byte", window(0, "", std::string(1, kRun) + Int(3), ""), "", 8, false},
      {"RUN beyond the capacity", window(0, "", std::string(1, kRun) + Int(9) + "x", ""), "", 8, false},
      {"COPY without an address", window(4, "", std::string(1, Copy4(0)), ""), "abcd", 8, false},
      {"COPY address at here", window(4, "", std::string(1, Copy4(0)), Int(4)), "abcd", 8, false},
      {"source COPY within the source", window(10, "", std::string(1, Copy4(0)), Int(0)), "abcd", 8, true},
      {"source COPY past the source length", window(10, "", std::string(1, Copy4(0)), Int(1)), "abcd", 8, false},
      {"source COPY near the top of S", window(INT64_MAX, "", std::string(1, Copy4(0)), Int(INT64_MAX - 1)), "abcd",
       8, false},
      {"here past INT64_MAX", window(INT64_MAX, "ab", std::string(1, Add(2)) + Copy4(1), Int(1)), "", 8, false},
      {"target COPY beyond the capacity", window(0, "ab", std::string(1, Add(2)) + Copy4(0), Int(0)), "", 5, false},
      {"target COPY reading the unwritten bytes of itself",
       window(0, "ab", std::string(1, Add(2)) + Copy0(0) + Int(6), Int(1)), "", 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = Decode(c.window, c.source, c.capacity);
    ASSERT_TRUE(r.init);
    EXPECT_EQ(r.decoded, c.ok);
    EXPECT_EQ(r.out.substr(static_cast<size_t>(c.capacity)), std::string(8, '.'));
  }
  EXPECT_EQ(Decode(window(0, "ab", std::string(1, Add(2)) + Copy0(0) + Int(6), Int(1)), "", 8).out,
            "abbbbbbb........");

  // Position and capacity outside the buffer.
  const std::string w = window(0, "ab", std::string(1, Add(2)), "");
  EXPECT_FALSE(Decode(w, "", 4, 12, -1).decoded);
  EXPECT_FALSE(Decode(w, "", 4, 12, 5).decoded);
  EXPECT_FALSE(Decode(w, "", -1, 12, 0).decoded);
}

TEST(VCDiffDecoderTest, PieceRangeAndReuse) {
  void* decoder = VCDiffDecoder_Create();
  EXPECT_TRUE(VCDiffDecoder_SetSourceWindowPieceIndex(decoder, 4));
  EXPECT_TRUE(VCDiffDecoder_SetSourceWindowPieceCount(decoder, 2));
  auto init = [&](const std::string& bytes) {
    VCDiffDecoder_SetDeltaBuffer(decoder, reinterpret_cast<const uint8_t*>(bytes.data()),
                                 static_cast<uint32_t>(bytes.size()));
    return VCDiffDecoder_Init(decoder);
  };
  // Without bit 0x08 the setters' values stay.
  Window plain;
  plain.S = 0;
  plain.data = "12345678";
  plain.inst = std::string(1, Add(8)) + Copy4(0);
  plain.addr = Int(3);
  const std::string plainBytes = plain.Bytes();
  ASSERT_TRUE(init(plainBytes));
  EXPECT_EQ(VCDiffDecoder_GetSourceWindowPieceIndex(decoder), 4);
  EXPECT_EQ(VCDiffDecoder_GetSourceWindowPieceCount(decoder), 2);
  uint8_t out[16];
  int position = 0;
  ASSERT_TRUE(VCDiffDecoder_Decode(decoder, out, 16, &position));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(position)), "123456784567");
  // A second Decode of the same window has nothing left to do.
  EXPECT_TRUE(VCDiffDecoder_Decode(decoder, out, 16, &position));
  EXPECT_EQ(position, 12);

  // With bit 0x08 the window's values replace them.
  Window ranged;
  ranged.indicator = 0x08;
  ranged.index = 2147483647;
  ranged.count = 0;
  ranged.data = "abcdefgh";
  ranged.inst = std::string(1, Add(8)) + Copy4(6);  // same[3] must be empty again
  ranged.addr = "\x03";
  const std::string rangedBytes = ranged.Bytes();
  ASSERT_TRUE(init(rangedBytes));
  EXPECT_EQ(VCDiffDecoder_GetSourceWindowPieceIndex(decoder), 2147483647);
  EXPECT_EQ(VCDiffDecoder_GetSourceWindowPieceCount(decoder), 0);
  position = 0;
  ASSERT_TRUE(VCDiffDecoder_Decode(decoder, out, 16, &position));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(position)), "abcdefghabcd");

  // A refused window leaves nothing to decode from the one before.
  ASSERT_TRUE(init(plainBytes));
  const std::string broken = plainBytes.substr(0, plainBytes.size() - 1);
  EXPECT_FALSE(init(broken));
  position = 0;
  EXPECT_TRUE(VCDiffDecoder_Decode(decoder, out, 16, &position));
  EXPECT_EQ(position, 0);
  Class_Release(&decoder);
}

TEST(VCDiffDecoderDeathTest, HandlesAreChecked) {
  EXPECT_DEATH(VCDiffDecoder_Init(nullptr), "Pointer is NULL");
  void* table = CodeTable_Create();
  EXPECT_DEATH(VCDiffDecoder_Init(table), "Class mismatch pointer \\(0x.*: expected 0x5daaaf9f but was 0x7e464f2b\\)");
  EXPECT_DEATH(AddressCache_Init(table, nullptr, 0),
               "Class mismatch pointer \\(0x.*: expected 0xef0a770c but was 0x7e464f2b\\)");
  Class_Release(&table);
  void* decoder = VCDiffDecoder_Create();
  EXPECT_DEATH(VCDiffDecoder_Decode(decoder, nullptr, 0, nullptr), "Pointer is NULL");
  EXPECT_DEATH(CodeTable_GetCount(decoder), "expected 0x7e464f2b but was 0x5daaaf9f");
  Class_Release(&decoder);
}

// Standard deltas from xdelta3, turned into windows by the producer (whose own
// decoder has already rebuilt the target from them), must decode to the target.
TEST(VCDiffDecoderTest, MatchesXdelta3OnGeneratedPairs) {
  int status;
  vcdiff_oracle::Run("xdelta3 -V 2>&1", &status);
  if (status != 0) GTEST_SKIP() << "xdelta3 is not installed";
  using vcdiff_oracle::Recipe;
  struct Case {
    const char* name;
    uint64_t seed;
    Recipe recipe;
    bool with_source;
    const char* xdelta_options;
    const char* producer_options;
  } cases[] = {
      {"edited file", 1, {200000, 150000, 50, 20, 5, 10, 2000, 0}, true, "", ""},
      {"many windows", 2, {400000, 300000, 50, 20, 10, 20, 200, 10}, true, "-W 16384", ""},
      {"small blocks from hot spots", 3, {100000, 120000, 70, 10, 5, 15, 40, 60}, true, "-W 16384", ""},
      {"no source", 4, {1000, 200000, 0, 40, 20, 40, 1, 0}, false, "", ""},
      {"runs and repeats", 5, {50000, 100000, 20, 10, 40, 30, 100, 0}, true, "-W 32768", ""},
      {"piece range in every window", 6, {80000, 60000, 50, 20, 10, 20, 500, 0}, true, "-W 16384",
       "--pieces 9,4"},
      {"one byte", 7, {10, 1, 0, 1, 0, 0, 1, 0}, false, "", ""},
      {"empty target", 8, {5000, 0, 1, 1, 1, 1, 10, 0}, true, "", ""},
  };
  const std::string dir = vcdiff_oracle::TempDir();
  ASSERT_FALSE(dir.empty());
  std::vector<int> modes(9, 0);
  int runs = 0, adds = 0, windows = 0, overlapping = 0, sourceCopies = 0;
  void* decoder = VCDiffDecoder_Create();  // one decoder for every piece
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vcdiff_oracle::Pair pair = vcdiff_oracle::MakePair(c.seed, c.recipe);
    std::vector<vcdiff_oracle::Record> records;
    std::string stats;
    const std::string error =
        vcdiff_oracle::Produce(dir, pair, c.with_source, c.xdelta_options, c.producer_options, &records, &stats);
    ASSERT_EQ(error, "");
    std::string out;
    ASSERT_TRUE(vcdiff_oracle::DecodeRecords(decoder, records, pair.source, &out));
    EXPECT_TRUE(out == pair.target) << "decoded " << out.size() << " bytes of " << pair.target.size();
    if (std::string(c.producer_options).find("--pieces") != std::string::npos) {
      EXPECT_EQ(VCDiffDecoder_GetSourceWindowPieceIndex(decoder), 9);
      EXPECT_EQ(VCDiffDecoder_GetSourceWindowPieceCount(decoder), 4);
    }

    int w, k[4], m[9], sc, tc, oc;
    ASSERT_EQ(std::sscanf(stats.c_str(),
                          "{\"windows\": %d, \"kinds\": [%d, %d, %d, %d], \"modes\": [%d, %d, %d, %d, %d, %d, %d, %d, "
                          "%d], \"source_copies\": %d, \"target_copies\": %d, \"overlapping_copies\": %d",
                          &w, &k[0], &k[1], &k[2], &k[3], &m[0], &m[1], &m[2], &m[3], &m[4], &m[5], &m[6], &m[7],
                          &m[8], &sc, &tc, &oc),
              17)
        << stats;
    windows += w;
    adds += k[1];
    runs += k[2];
    overlapping += oc;
    sourceCopies += sc;
    for (int i = 0; i < 9; ++i) modes[i] += m[i];
  }
  Class_Release(&decoder);
  // The cases together reach every address mode and instruction kind.
  for (int i = 0; i < 9; ++i) EXPECT_GT(modes[i], 0) << "address mode " << i;
  EXPECT_GT(runs, 0);
  EXPECT_GT(adds, 0);
  EXPECT_GT(overlapping, 0);
  EXPECT_GT(sourceCopies, 0);
  EXPECT_GT(windows, 20);
  vcdiff_oracle::Run("rm -rf " + dir, &status);
}

// Damaged windows never decode out of bounds (the sanitizer job sees every
// access); most are refused.
TEST(VCDiffDecoderTest, DamagedWindowsStayInBounds) {
  const vcdiff_oracle::Pair pair = vcdiff_oracle::MakePair(11, {20000, 20000, 50, 20, 10, 20, 300, 20});
  const std::string dir = vcdiff_oracle::TempDir();
  std::vector<vcdiff_oracle::Record> records;
  std::string stats;
  int status;
  vcdiff_oracle::Run("xdelta3 -V 2>&1", &status);
  if (status != 0) GTEST_SKIP() << "xdelta3 is not installed";
  ASSERT_EQ(vcdiff_oracle::Produce(dir, pair, true, "", "", &records, &stats), "");
  vcdiff_oracle::Run("rm -rf " + dir, &status);
  ASSERT_EQ(records.size(), 1u);
  const vcdiff_oracle::Record& r = records[0];
  const std::string source = pair.source.substr(r.position, r.length);
  vcdiff_oracle::Random rnd(99);
  int refused = 0;
  for (int i = 0; i < 2000; ++i) {
    std::string w = r.window;
    for (int flips = 1 + static_cast<int>(rnd.Below(3)); flips > 0; --flips)
      w[rnd.Below(w.size())] ^= static_cast<char>(1 + rnd.Below(255));
    Result result = Decode(w, source, static_cast<int>(r.target_length));
    refused += !(result.init && result.decoded);
  }
  EXPECT_GT(refused, 0);
}

}  // namespace
