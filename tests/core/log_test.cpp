// ctest-labels: tsan
#include "core/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/debug.h"
#include "core/platform_thread.h"
#include "core/str.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// 2026-12-20T08:05:09.123Z
constexpr double kMorning = 1797753909.123;
// 2026-12-20T23:59:59.500Z
constexpr double kBeforeMidnight = 1797811199.5;
// kMorning as the log prints it in UTC, including the blank that separates the stamp from the
// text.
const char* const kStamp = "2026-12-20T08:05:09.123+00 ";

// The log reads this from whichever thread is printing, so a test may change it only while no
// other thread logs.
double g_now = kMorning;
double TestClock() { return g_now; }

// A file that cannot be opened reads as an empty string. Tests that care about the difference ask
// fs::exists instead.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A final line break does not produce an extra empty line, but blank lines inside the text are
// kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream s(text);
  std::string line;
  while (std::getline(s, line)) lines.push_back(line);
  return lines;
}

// Gives each test a folder of its own and a log with fixed time and zone. core::Log() is shared by
// all tests here, so what one test sets has to be undone or set again for the next.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stamps, the day in file names and the midnight rollover use local time. tzset makes the
    // new zone take effect in this process.
    setenv("TZ", "UTC", 1);
    tzset();
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a string literal.
    char pattern[] = "/tmp/log_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Set anew each time because the rollover test leaves the clock on the next day.
    g_now = kMorning;
    core::Log().SetClock(TestClock);
    core::Log().SetProcessId(0);
  }
  void TearDown() override {
    // Output ends first, while the test clock and the folder are still there; after that both can
    // go.
    Start(0, "prog", "");
    core::Log().SetClock(nullptr);
    core::Log().SetProcessId(0);
    fs::remove_all(dir_);
  }
  // Flags first: the log reads them as it starts.
  void Start(uint32_t flags, const char* commandLine, const std::string& path) {
    Debug_SetFlags(flags);
    core::Log().Init(commandLine, path.c_str(), 3);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

// Flag 0x2 turns on file output and 0x100 adds the thread prefix, so the two runs differ in that
// prefix alone.
TEST_F(LogTest, FileLineLayoutWithAndWithoutThreadPrefix) {
  struct Case {
    uint32_t flags;
    std::string prefix;
  };
  char thread[32];
  // The log runs on the calling thread here, so the id of this thread, in upper-case hex, is what
  // the prefix must show.
  std::snprintf(thread, sizeof(thread), "T%X ", static_cast<unsigned>(Platform_ThreadGetCurrentId()));
  for (const Case& c : {Case{0x2, ""}, Case{0x102, thread}}) {
    // The flags are part of the name, giving layout2.log and layout258.log, so the second run
    // cannot overwrite or extend the first one's file.
    const std::string path = Path("layout" + std::to_string(c.flags) + ".log");
    Start(c.flags, "prog", path);
    Log_PrintInt(core::log_level::kInfo, __FILE__, __LINE__, 0, "hello %d", 5);
    // One indent step is four blanks, so 2 puts eight blanks after the "WARNING - " prefix.
    Log_PrintInt(core::log_level::kWarning, __FILE__, __LINE__, 2, "indented");
    // Level -1 leaves out the level name and its dash but keeps the stamp; Log_PrintFormat on the
    // next line writes neither.
    Log_PrintInt(-1, __FILE__, __LINE__, 0, "banner");
    Log_PrintFormat("plain %s", "text");
    Start(0, "prog", "");
    EXPECT_THAT(Lines(ReadFile(path)),
                ElementsAre(kStamp + c.prefix + "INFO - hello 5", kStamp + c.prefix + "WARNING -         indented",
                            kStamp + c.prefix + "banner", "plain text"))
        << "flags " << c.flags;
  }
}

TEST_F(LogTest, ConsoleOnlyHasProcessPrefixAndWritesNoFile) {
  const std::string path = Path("console.log");
  ::testing::internal::CaptureStdout();
  Start(0x1, "prog", path);
  Log_PrintInt(core::log_level::kInfo, __FILE__, __LINE__, 0, "on the console");
  const std::string out = ::testing::internal::GetCapturedStdout();
  Start(0, "prog", "");
  // The console line carries the real process id although SetUp set the log's own process id to 0;
  // that setting does not reach this prefix.
  EXPECT_THAT(out, HasSubstr(std::string(kStamp) + "[" + std::to_string(getpid()) + "] INFO - on the console\n"));
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(LogTest, IndentIsCappedAtFiveHundredTwelveBlanks) {
  const std::string path = Path("indent.log");
  Start(0x2, "prog", path);
  // 200 steps of four blanks would be 800, so the cap at 512 is what limits the line.
  Log_PrintInt(core::log_level::kDebug, __FILE__, __LINE__, 200, "x");
  Start(0, "prog", "");
  EXPECT_EQ(ReadFile(path), std::string(kStamp) + "DEBUG - " + std::string(512, ' ') + "x\n");
}

TEST_F(LogTest, NothingIsWrittenWithoutOutputFlags) {
  const std::string path = Path("none.log");
  Start(0, "prog", path);
  Log_PrintInt(core::log_level::kError, __FILE__, __LINE__, 0, "dropped");
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(LogTest, FileOutputWithoutAPathWritesNoFile) {
  // The working folder is moved into the empty test folder, so a file written under a relative or
  // made-up name would be caught by the check at the end. It is moved back before that check
  // because TearDown deletes the folder.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  Start(0x2, "prog", "");
  Log_PrintInt(core::log_level::kInfo, __FILE__, __LINE__, 0, "nowhere");
  EXPECT_EQ(core::Log().GetFilename(), "");
  fs::current_path(cwd);
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(LogTest, FileNameIsDecoratedWithDayFileIdAndProcess) {
  core::Log().SetProcessId(77);
  // 0x28a combines file output (0x2), append (0x8), the day in the name (0x80) and the process id
  // (0x200). The file id comes from the command line.
  Start(0x28a, "prog --debugfileid=a", Path("logs/host.developer.log"));
  // The additions go in front of the last extension, in the order day, file id, process; the dot
  // inside "host.developer" is left alone. A name passed to GetFilename takes the place of "log",
  // while GetPath returns the path as it was given.
  EXPECT_EQ(core::Log().GetFilename(), Path("logs/host.developer.12.20.2026.a.P77.log"));
  EXPECT_EQ(core::Log().GetFilename("credits.txt"), Path("logs/host.developer.12.20.2026.a.P77.credits.txt"));
  EXPECT_EQ(core::Log().GetPath(), Path("logs/host.developer.log"));
  // The folder exists once file output starts.
  EXPECT_TRUE(fs::is_directory(dir_ / "logs"));

  // A path without an extension gets ".log". An empty argument asks for the name without one.
  Start(0x2, "prog", Path("noext"));
  EXPECT_EQ(core::Log().GetFilename(), Path("noext.log"));
  EXPECT_EQ(core::Log().GetFilename(""), Path("noext"));
}

TEST_F(LogTest, PerDayRollsOverAtLocalMidnight) {
  g_now = kBeforeMidnight;
  Start(0x8a, "prog", Path("day.log"));
  Log_PrintInt(core::log_level::kInfo, __FILE__, __LINE__, 0, "late");
  // One second after 23:59:59.5 is 00:00:00.5 of the next day. The log is not restarted in
  // between, so the change of file has to happen while the line is printed.
  g_now = kBeforeMidnight + 1.0;
  Log_PrintInt(core::log_level::kInfo, __FILE__, __LINE__, 0, "early");
  Start(0, "prog", "");
  const std::string first = ReadFile(Path("day.12.20.2026.log"));
  const std::string second = ReadFile(Path("day.12.21.2026.log"));
  EXPECT_THAT(first, HasSubstr("INFO - late"));
  EXPECT_THAT(first, ::testing::Not(HasSubstr("early")));
  // Comparing the whole file shows that the new day's file starts with its first line, with
  // nothing carried over.
  EXPECT_EQ(second, "2026-12-21T00:00:00.500+00 INFO - early\n");
}

TEST_F(LogTest, FileIsOwnerOnlyWhateverTheUmask) {
  const std::string path = Path("private.log");
  { std::ofstream(path) << "old\n"; }
  ::chmod(path.c_str(), 0666);
  // With a umask of 0 the system removes no permission bits, so 0600 can come only from the log
  // itself. The mask belongs to the whole process and is put back right after the line is written.
  const mode_t old = ::umask(0);
  Start(0x2, "prog", path);
  Log_PrintInt(core::log_level::kInfo, __FILE__, __LINE__, 0, "secret");
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Without "append" the first open truncates.
  EXPECT_EQ(Lines(ReadFile(path)).size(), 1u);

  // The first half tightened a file that already existed with 0666; this half covers one that the
  // log has to create.
  Start(0x2, "prog", Path("fresh.log"));
  ::umask(0);
  Log_PrintInt(core::log_level::kInfo, __FILE__, __LINE__, 0, "x");
  ::umask(old);
  ASSERT_EQ(::stat(Path("fresh.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogTest, AppendKeepsEarlierContent) {
  const std::string path = Path("append.log");
  { std::ofstream(path) << "earlier\n"; }
  // 0xa is file output with append, so the new line follows the old content instead of replacing
  // it.
  Start(0xa, "prog", path);
  Log_PrintInt(core::log_level::kInfo, __FILE__, __LINE__, 0, "later");
  Start(0, "prog", "");
  EXPECT_THAT(Lines(ReadFile(path)), ElementsAre("earlier", std::string(kStamp) + "INFO - later"));
}

TEST_F(LogTest, UnusableLogFolderDropsLinesWithoutBlocking) {
  // A regular file in the way makes the folder impossible, even for root.
  { std::ofstream(Path("blocker")) << "x"; }
  const std::string path = Path("blocker/sub/x.log");
  // Runs in a second thread so that a log that hangs can be noticed by a time limit instead of
  // stopping the whole test program.
  auto done = std::async(std::launch::async, [&] {
    Start(0x2, "prog", path);
    Log_PrintInt(core::log_level::kInfo, __FILE__, __LINE__, 0, "lost");
    Log_PrintInt(core::log_level::kInfo, __FILE__, __LINE__, 0, "lost too");
    Start(0, "prog", "");
  });
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the log blocked";
    // Returning normally would hang as well: the destructor of a future from std::async waits for
    // its task. _Exit leaves without running destructors.
    std::_Exit(1);
  }
  EXPECT_FALSE(fs::exists(path));
  // The log still works afterwards.
  Start(0x2, "prog", Path("after.log"));
  Log_PrintInt(core::log_level::kInfo, __FILE__, __LINE__, 0, "fine");
  Start(0, "prog", "");
  EXPECT_THAT(ReadFile(Path("after.log")), HasSubstr("INFO - fine"));
}

// An entry is an optional level followed by a name pattern, and a leading '!' excludes what it
// matches. Matching ignores case, a missing level means 1, and nullopt means that the component
// gets no level at all.
TEST_F(LogTest, VerboseListLevels) {
  struct Case {
    const char* commandLine;
    const char* component;
    std::optional<int> level;
  };
  // Levels are read as C integers: "010" is octal and gives 8, and a number too large is capped at
  // 0x7ffffffe. For "!3Web*,2*" the component "3Web" does not match Web*, so it falls to "2*" and
  // gets 2.
  const Case cases[] = {
      {"prog --verbose=2Web*,!WebGet", "WebCache", 2},
      {"prog --verbose=2Web*,!WebGet", "WebGet", std::nullopt},
      {"prog --verbose=2Web*,!WebGet", "webget", std::nullopt},
      {"prog --verbose=1Web*,4Web*", "WebX", 4},
      {"prog --verbose=Task*", "TaskRunner", 1},
      {"prog --verbose=Task*", "Other", std::nullopt},
      {"prog --verbose=010Task", "task", 8},
      // Digits after '!' are skipped: the exclusion's pattern is Web*.
      {"prog --verbose=!3Web*,2*", "WebX", std::nullopt},
      {"prog --verbose=!3Web*,2*", "3Web", 2},
      {"prog --verbose=99999999999Big", "Big", 0x7ffffffe},
      {"prog", "Anything", std::nullopt},
  };
  for (const Case& c : cases) {
    // The log is started anew for each row, because WebX and others return under different command
    // lines and must not get the answer remembered from an earlier row.
    Start(0x2, c.commandLine, "");
    EXPECT_EQ(core::Log().GetVerboseLevel(c.component), c.level) << c.commandLine << " / " << c.component;
    // Cached answers stay the same.
    EXPECT_EQ(core::Log().GetVerboseLevel(c.component), c.level) << c.commandLine << " / " << c.component;
  }
  Start(0x2, "prog --verbose=3Web*", "");
  // A component set to 3 passes for level 3 and fails for 4: the number is the highest level let
  // through.
  EXPECT_TRUE(Log_IsVerboseLevel("WebCache", 3));
  EXPECT_FALSE(Log_IsVerboseLevel("WebCache", 4));
}

TEST_F(LogTest, VerboseSwitchIsReadOnlyWithOutputAndDebugKeyMakesAllLevelZero) {
  Start(0, "prog --verbose=3Web*", "");
  EXPECT_EQ(core::Log().GetVerboseLevel("WebCache"), std::nullopt);
  // The flag is set without starting the log again and works at once. It gives level 0 to any
  // name, which differs from the nullopt of a component that is not listed.
  Debug_SetFlags(0x4);
  EXPECT_EQ(core::Log().GetVerboseLevel("Whatever"), 0);
  Debug_SetFlags(0);
}

TEST_F(LogTest, NullComponentAborts) {
  // The death test matches its text against what the child process writes to stderr, so the
  // message must appear there and not just in a log file.
  EXPECT_DEATH(core::Log().GetVerboseLevel(nullptr), "ABORT - Pointer is NULL");
}

TEST_F(LogTest, PrintableSplitsLinesAndChainsParents) {
  const std::string path = Path("printable.log");
  Start(0x2, "prog", path);
  core::Printable parent("Parent");
  // With a parent given, the line names the parent first: "Parent.<id> - Task.<id> - Started".
  core::Printable task("Task", &parent);
  core::Printable alone("Alone");
  // The braces show that the sub name is copied as it stands and never treated as part of the
  // format, even though the message itself is formatted.
  alone.SetSubName("x{}y");
  // Both kinds of line break split the text, and the one at the end adds no empty line. In the
  // next call the blank line in the middle is kept as a line of its own, while the empty message
  // after that writes nothing.
  alone.LogInfo("{}\r\n{}\n", "a", "b");
  alone.LogInfo("a\n\nb");
  alone.LogInfo("");
  alone.Log(core::log_level::kDebug, 1, "deep {}", 1);
  task.LogWarning("Started");
  Start(0, "prog", "");
  // Log lines show the first eight characters of the instance id, so the expected text is cut the
  // same way.
  const std::string a = std::string(alone.GetInstanceId(), 8);
  const std::string p = std::string(parent.GetInstanceId(), 8);
  const std::string t = std::string(task.GetInstanceId(), 8);
  const std::string s = kStamp;
  EXPECT_THAT(Lines(ReadFile(path)),
              ElementsAre(s + "INFO - Alone." + a + ".x{}y - a", s + "INFO - Alone." + a + ".x{}y - b",
                          s + "INFO - Alone." + a + ".x{}y - a", s + "INFO - Alone." + a + ".x{}y - ",
                          s + "INFO - Alone." + a + ".x{}y - b", s + "DEBUG - Alone." + a + ".x{}y -     deep 1",
                          s + "WARNING - Parent." + p + " - Task." + t + " - Started"));
}

// The log callbacks that take a Printable: one line each at their level,
// a trailing line break cut, the format's own text kept.
TEST_F(LogTest, PrintableLogCallbacksWriteOneLineAtTheirLevel) {
  const std::string path = Path("callbacks.log");
  Start(0x2, "prog", path);
  core::Printable server("Server");
  LogPrintFunction debug = core::PrintableLog<core::log_level::kDebug>;
  LogPrintFunction info = core::PrintableLog<core::log_level::kInfo>;
  debug(&server, "%s: %d\r\n", "Host", 7);
  // The format is printf style: "%%" becomes one percent sign, and the braces are plain text
  // although the Printable methods use them as placeholders.
  info(&server, "100%% {%s}\n", "x");
  Start(0, "prog", "");
  const std::string id = std::string(server.GetInstanceId(), 8);
  EXPECT_THAT(Lines(ReadFile(path)), ElementsAre(std::string(kStamp) + "DEBUG - Server." + id + " - Host: 7",
                                                 std::string(kStamp) + "INFO - Server." + id + " - 100% {x}"));
}

struct Captured {
  std::vector<std::string> lines;
};

// Stands in for the output of a class identity or a hex dump: each call formats one line and
// stores it in the Captured passed as user. True reports success.
bool CapturePrint(void* user, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text;
  String_VPrintFormat(format, text, args);
  va_end(args);
  static_cast<Captured*>(user)->lines.push_back(text);
  return true;
}

// ClassPrint_VLog wants a va_list, so this wrapper lets the tests pass ordinary arguments.
bool ClassLog(ClassPrintStruct* identity, int indent, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const bool ok = ClassPrint_VLog(identity, indent, format, args);
  va_end(args);
  return ok;
}

TEST_F(LogTest, ClassPrintDropsEmptyPiecesAndKeepsAWholeMessage) {
  Captured captured;
  const char id[36] = "1a2b3c4d5e6f";
  // The -1 is the verbose level before any lookup. The last two members are the user pointer and
  // the function that receives the finished lines.
  ClassPrintStruct identity{id, "Task", nullptr, -1, &captured, CapturePrint};
  // Here the empty piece between the breaks is dropped, unlike in Printable, which writes it. A
  // message that is empty as a whole still gives one line with just the prefix.
  ClassLog(&identity, 0, "a\n\nb");
  ClassLog(&identity, 0, "Started");
  ClassLog(&identity, 0, "%s", "");
  ClassLog(&identity, 1, "in");
  identity.sub_name = "Sub";
  ClassLog(&identity, 0, "x\r\n");
  EXPECT_THAT(captured.lines, ElementsAre("Task.1a2b3c4d - a", "Task.1a2b3c4d - b", "Task.1a2b3c4d - Started",
                                          "Task.1a2b3c4d - ", "Task.1a2b3c4d -     in", "Task.1a2b3c4d.Sub - x"));

  captured.lines.clear();
  ClassPrintStruct anonymous{"", "Dir", nullptr, -1, &captured, CapturePrint};
  ClassLog(&anonymous, 0, "m");
  char expected[64];
  // Without an id the prefix uses the low 32 bits of the user pointer in lower-case hex, so the
  // expected text is built from the address of captured at run time.
  std::snprintf(expected, sizeof(expected), "Dir.%08x - m",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(&captured)));
  EXPECT_THAT(captured.lines, ElementsAre(expected));
}

// An object's debug identity skips its lines only while the log has no
// output: with file output on they are written.
TEST_F(LogTest, DebugIdentityLinesReachTheFileOnlyWithOutput) {
  const char id[36] = "9f8e7d6c5b4a";
  ClassPrintStruct identity{};
  core::InitDebugIdentity(identity, id, "Task", nullptr);
  const std::string path = Path("identity.log");
  Start(0, "prog", path);
  EXPECT_TRUE(ClassPrint_IsDropped(&identity));
  ClassLog(&identity, 0, "dropped %d", 1);
  // The same identity is used on both sides of the restart without being set up again, so whether
  // its lines are dropped depends on the log's present state and not on the state at creation.
  Start(0x2, "prog", path);
  EXPECT_FALSE(ClassPrint_IsDropped(&identity));
  ClassLog(&identity, 0, "kept %d", 2);
  Start(0, "prog", "");
  EXPECT_THAT(Lines(ReadFile(path)), ElementsAre(std::string(kStamp) + "DEBUG - Task.9f8e7d6c - kept 2"));
}

TEST_F(LogTest, ClassPrintVerboseLookupIsCached) {
  Start(0x2, "prog --verbose=2Task", "");
  // The print function may be null because this test only asks for levels and prints nothing.
  ClassPrintStruct identity{"", "Task", nullptr, -1, nullptr, nullptr};
  EXPECT_TRUE(ClassPrint_IsVerboseLevel(&identity, 2));
  EXPECT_FALSE(ClassPrint_IsVerboseLevel(&identity, 3));
  // The lookup stores its answer in the identity: 2 for the listed component, and -2 below for one
  // that was looked up and has no level. That keeps "none" apart from the -1 of an identity not
  // looked up yet.
  EXPECT_EQ(identity.verbose_level, 2);
  ClassPrintStruct unknown{"", "Other", nullptr, -1, nullptr, nullptr};
  EXPECT_FALSE(ClassPrint_IsVerboseLevel(&unknown, 0));
  EXPECT_EQ(unknown.verbose_level, -2);
}

TEST_F(LogTest, HexDumpStartsAtTheRoundedOffset) {
  const unsigned char data[20] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', '%',
                                  0x01, 'N', 'O', 'P', 'Q', 'R', 'S'};
  Captured plain;
  // Offset 0x13 is rounded down to 0x10, so the first line starts with three blank cells and holds
  // 13 bytes, up to 0x25. The other seven follow at 0x20.
  EXPECT_TRUE(Log_PrintBinaryInt(&plain, CapturePrint, false, 0x13, data, 20));
  EXPECT_THAT(plain.lines,
              ElementsAre("00000010:          41 42 43 44 45 46 47 48 49 4A 4B 4C 25 ",
                          "00000020: 01 4E 4F 50 51 52 53 "));
  Captured chars;
  // With the character column on, the byte 0x01 appears as a dot, and so does '%', although it is
  // printable.
  EXPECT_TRUE(Log_PrintBinaryInt(&chars, CapturePrint, true, 0x13, data, 20));
  EXPECT_THAT(chars.lines,
              ElementsAre("00000010:          41 42 43 44 45 46 47 48 49 4A 4B 4C 25 [    ABCDEFGHIJKL. ]",
                          "00000020: 01 4E 4F 50 51 52 53                            [ .NOPQRS          ]"));
  Captured none;
  // No bytes to print is a success without lines, while a missing print function is a failure.
  EXPECT_TRUE(Log_PrintBinaryInt(&none, CapturePrint, true, 0, data, 0));
  EXPECT_TRUE(none.lines.empty());
  EXPECT_FALSE(Log_PrintBinaryInt(nullptr, nullptr, true, 0, data, 20));
}

TEST_F(LogTest, TranslateLevel) {
  EXPECT_STREQ(Log_TranslateLevel(0), "ERROR");
  EXPECT_STREQ(Log_TranslateLevel(1), "WARNING");
  EXPECT_STREQ(Log_TranslateLevel(2), "INFO");
  EXPECT_STREQ(Log_TranslateLevel(3), "DEBUG");
  // A level outside 0 to 3 falls back to "ERROR" instead of failing.
  EXPECT_STREQ(Log_TranslateLevel(9), "ERROR");
}

TEST_F(LogTest, LinesOfManyThreadsNeverInterleave) {
  const std::string path = Path("threads.log");
  Start(0x102, "prog", path);
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread fills its lines with a letter of its own, 'a' for thread 0 up to 'h' for
      // thread 7, so a piece of another thread's line would stand out.
      const std::string filler(100, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) Log_PrintInt(core::log_level::kInfo, __FILE__, __LINE__, 0, "%d %d %s", t, i, filler.c_str());
    });
  }
  // All writers must be done before the log is stopped and the file read; otherwise the count of 8
  // * 200 = 1600 lines could come up short.
  for (auto& thread : threads) thread.join();
  Start(0, "prog", "");
  const auto lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  // stamp, thread prefix, "INFO - ", thread number, line number, filler
  for (const std::string& line : lines) {
    std::istringstream fields(line);
    std::string stamp, thread, level, dash, filler;
    int t = -1, i = -1;
    fields >> stamp >> thread >> level >> dash >> t >> i >> filler;
    // The fields must use up the whole line. Anything left over would mean that a second line had
    // been joined to this one.
    ASSERT_TRUE(fields.eof() || fields.peek() == EOF) << line;
    EXPECT_EQ(thread[0], 'T') << line;
    EXPECT_EQ(level + dash, "INFO-") << line;
    // Checked before the next line, which uses the number to work out the expected letter. The
    // order of lines between threads is left open.
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(filler, std::string(100, static_cast<char>('a' + t))) << line;
  }
}

}  // namespace
