// The file script objects through the interop dispatcher: QVX.DirectorySize,
// QVX.TextFileReader, QVX.TextFileWriter and QVX.SkinFileExtract.
// ctest-labels: tsan

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/encoding.h"
#include "skin/directorysize.h"
#include "skin/skinfile.h"
#include "tests/core/test_util.h"
#include "tests/skin/script_test_util.h"

namespace {

namespace fs = std::filesystem;
using script_test::Instance;
using script_test::Quote;
using script_test::Recorder;
using script_test::Requester;
using test_util::TempDir;

// Registration runs during static initialization, so the environment is in place before the first
// test of the binary. googletest takes ownership of the object, which is why nothing here deletes
// it.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new script_test::SkinInteropEnvironment);

// The program is wrapped in single quotes for the shell, so it must contain none itself; the
// scripts below use double quotes. The arguments are pasted in unquoted, so a path with a space
// would split in two. Whatever the script prints comes back as it is, a final newline included.
std::string Python(const std::string& program, const std::string& arguments) {
  return test_util::Shell(std::string(test_util::kPython) + " -c '" + program + "' " + arguments);
}

// A tree of folders and files of several sizes, empty ones included.
void MakeTree(const std::string& root) {
  fs::create_directories(root + "/a/b/c");
  fs::create_directories(root + "/empty");
  test_util::WriteFile(root + "/top.bin", test_util::PseudoRandomBytes(12345, 1));
  test_util::WriteFile(root + "/a/one", "1");
  test_util::WriteFile(root + "/a/zero", "");
  test_util::WriteFile(root + "/a/b/mid", test_util::PseudoRandomBytes(70000, 2));
  test_util::WriteFile(root + "/a/b/c/deep", test_util::PseudoRandomBytes(4097, 3));
}

class DirectorySizeTest : public ::testing::Test {
 protected:
  TempDir temp_{"kl-dirsize"};
  Requester requester_;
};

// The expected size comes from a separate implementation, Python's os.walk, so the test does not
// depend on its own arithmetic. The same instance is then started again to show that it can be
// reused after a finished walk.
TEST_F(DirectorySizeTest, SumsTheTreeAsPythonsWalkDoes) {
  const std::string root = temp_.Path("tree");
  MakeTree(root);
  const int64_t expected = std::stoll(Python(
      "import os, sys\nprint(sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(sys.argv[1]) for f in fs))",
      root));
  // The files of MakeTree add up to 12345 + 1 + 0 + 70000 + 4097 = 86443 bytes. The bound makes
  // sure the tree was really written before the two sums are compared, as two sums of 0 would
  // agree as well.
  ASSERT_GT(expected, 80000);
  Instance walker(requester_, "QVX.DirectorySize");
  ASSERT_TRUE(walker.made());
  // The recorder needs the instance's id and has to exist before "start", or the "Start"
  // notification could be missed.
  Recorder seen("DirectorySize", walker.id());
  // A call without a boolean result counts as false here, so a failed dispatch fails the
  // expectation as well.
  EXPECT_TRUE(walker.Call("setPath", "\"path\":" + Quote(root))->Bool().value_or(false));
  EXPECT_EQ(walker.Call("getPath")->String(), root);
  EXPECT_TRUE(walker.Call("start")->Bool().value_or(false));
  // A second start while the walk runs changes nothing.
  const std::string log = test_util::CaptureLog([&] { walker.Call("start"); });
  // The log line names the path, so it also shows that the refused start saw the path of the
  // running walk.
  EXPECT_NE(log.find("Trying to start an already in progress instance (" + root + ")."), std::string::npos) << log;
  ASSERT_TRUE(seen.WaitFor("Complete"));
  // Waiting ends with the first "Complete". Settling afterwards lets surplus notifications arrive,
  // so the exact list below also proves that the refused second start sent nothing.
  script_test::Settle();
  EXPECT_EQ(seen.Names(), (std::vector<std::string>{"Start", "Complete"}));
  EXPECT_EQ(seen.Last("Complete")->Int("size"), expected);
  EXPECT_EQ(seen.Last("Complete")->Bool("successful"), true);

  // Again, with a trailing separator: the same sum.
  EXPECT_TRUE(walker.Call("setPath", "\"path\":" + Quote(root + "/"))->Bool().value_or(false));
  walker.Call("start");
  // The count covers everything since the recorder was made. The first walk's "Complete" is still
  // recorded, so the second walk is finished only when there are two.
  ASSERT_TRUE(seen.WaitFor("Complete", 2));
  EXPECT_EQ(seen.Last("Complete")->Int("size"), expected);
}

// The "start" call itself answers true even when no walk can begin. The refusal shows only in the
// log and in a "Complete" with size 0 and successful false, without a "Start" before it.
TEST_F(DirectorySizeTest, RefusedStartsSendOnlyAFailedComplete) {
  test_util::WriteFile(temp_.Path("file"), "12345");
  struct Case {
    std::string path;
    const char* line;
  };
  // The plain file holds 5 bytes, so the expected size of 0 shows that a path to a file is refused
  // rather than measured.
  const Case cases[] = {
      {temp_.Path("missing"), "Is not a directory ("},
      {temp_.Path("file"), "Is not a directory ("},
      {"", "Path is empty."},
  };
  for (const Case& c : cases) {
    // Each case gets its own instance and recorder, so the list of names holds the notifications
    // of that case alone.
    Instance walker(requester_, "QVX.DirectorySize");
    Recorder seen("DirectorySize", walker.id());
    walker.Call("setPath", "\"path\":" + Quote(c.path));
    const std::string log = test_util::CaptureLog([&] { EXPECT_TRUE(walker.Call("start")->Bool().value_or(false)); });
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    ASSERT_TRUE(seen.WaitFor("Complete")) << c.path;
    script_test::Settle();
    EXPECT_EQ(seen.Names(), std::vector<std::string>{"Complete"}) << c.path;
    EXPECT_EQ(seen.Last("Complete")->Int("size"), 0);
    EXPECT_EQ(seen.Last("Complete")->Bool("successful"), false);
  }
  // A call without its argument fails.
  Instance walker(requester_, "QVX.DirectorySize");
  // The ok flag tells whether the call was accepted at all, which is different from a call that
  // answers false. Both a missing path and a number in place of a string are rejected at this
  // level.
  EXPECT_FALSE(walker.Call("setPath")->ok);
  EXPECT_FALSE(walker.Call("setPath", "\"path\":5")->ok);
}

TEST_F(DirectorySizeTest, StopEndsTheWalkAndALaterStartCountsEverything) {
  const std::string root = temp_.Path("wide");
  fs::create_directories(root);
  for (int d = 0; d < 20; ++d) {
    fs::create_directories(root + "/d" + std::to_string(d));
    // 20 folders with 50 files of 2 bytes each give the 2000 bytes expected of the complete walk
    // at the end.
    for (int f = 0; f < 50; ++f) test_util::WriteFile(root + "/d" + std::to_string(d) + "/" + std::to_string(f), "xy");
  }
  Instance walker(requester_, "QVX.DirectorySize");
  Recorder seen("DirectorySize", walker.id());
  // Stop without a walk does nothing.
  EXPECT_TRUE(walker.Call("stop")->Bool().value_or(false));
  walker.Call("setPath", "\"path\":" + Quote(root));
  walker.Call("start");
  // Nothing waits between start and stop, so the walk may have counted any part of the tree. For
  // that reason only the arrival of its "Complete" is checked, not its size or success.
  EXPECT_TRUE(walker.Call("stop")->Bool().value_or(false));
  ASSERT_TRUE(seen.WaitFor("Complete"));
  // However far the stopped walk got, the next one is not stopped by it.
  walker.Call("start");
  ASSERT_TRUE(seen.WaitFor("Complete", 2));
  script_test::Settle();
  // The stopped walk still sends its own pair, so a listener can count on one "Complete" for each
  // "Start" here.
  EXPECT_EQ(seen.Names(), (std::vector<std::string>{"Start", "Complete", "Start", "Complete"}));
  EXPECT_EQ(seen.Last("Complete")->Int("size"), 2000);
  EXPECT_EQ(seen.Last("Complete")->Bool("successful"), true);
}

TEST_F(DirectorySizeTest, ReleaseWhileWalkingWaitsAndSendsNothingMore) {
  const std::string root = temp_.Path("tree");
  MakeTree(root);
  // Natively, so that the release surely comes while the walk's completion
  // is still to be delivered.
  void* walker = DirectorySize_Create();
  // The id is read while the handle is valid. The recorder listens by id alone, so it can go on
  // listening after the release.
  Recorder seen("DirectorySize", DirectorySize_GetInstanceId(walker));
  DirectorySize_SetPath(walker, root.c_str());
  DirectorySize_Start(walker);
  // Release takes the address of the handle, returns 0 and sets the handle to null, so the pointer
  // cannot be used again by mistake.
  EXPECT_EQ(DirectorySize_Release(&walker), 0);
  EXPECT_EQ(walker, nullptr);
  // A "Complete" still on its way would be delivered during this time. Whether "Start" arrived is
  // left open, as only the completion must not follow the release.
  script_test::Settle(50);
  EXPECT_EQ(seen.Count("Complete"), 0);
}

class TextFileTest : public ::testing::Test {
 protected:
  TempDir temp_{"kl-textfile"};
  Requester requester_;
};

TEST_F(TextFileTest, ReaderChunksJoinToTheFile) {
  const std::string text = test_util::PseudoRandomBytes(9000, 7);
  std::string printable;
  // Mapping each byte to a letter from a to z keeps one byte equal to one character and avoids
  // NUL, at which the reader's text would stop. The joined text can then be compared with the file
  // byte by byte.
  for (char c : text) printable += static_cast<char>('a' + (static_cast<unsigned char>(c) % 26));
  const std::string path = temp_.Path("text.txt");
  test_util::WriteFile(path, printable.substr(0, 700));
  const std::string big = temp_.Path("big.txt");
  test_util::WriteFile(big, printable);
  struct Case {
    std::string path;
    int size;
    int64_t length;
    int reads;  // a step reads size - 1 bytes, and at least 1
  };
  // Size 1 would leave 0 bytes for a step and is raised to 1, so it needs 700 reads, just as size
  // 2 does. Size 4096 reads 4095 bytes at a time: 700 bytes fit in one step, and 9000 bytes take
  // 4095 + 4095 + 810, which is three.
  const Case cases[] = {{path, 1, 700, 700}, {path, 2, 700, 700}, {path, 4096, 700, 1}, {big, 4096, 9000, 3}};
  for (const Case& c : cases) {
    Instance reader(requester_, "QVX.TextFileReader");
    Recorder seen("TextFileReader", reader.id());
    EXPECT_TRUE(reader.Call("setFileName", "\"fileName\":" + Quote(c.path))->Bool().value_or(false));
    EXPECT_TRUE(reader.Call("setBufferSize", "\"bufferSize\":" + std::to_string(c.size))->Bool().value_or(false));
    EXPECT_EQ(reader.Call("getBufferSize")->Int(), c.size);
    EXPECT_TRUE(reader.Call("start")->Bool().value_or(false));
    EXPECT_EQ(reader.Call("getFileSize")->Int(), c.length);
    ASSERT_TRUE(seen.WaitFor("Complete")) << c.size;
    std::string joined;
    // Joining in the order of arrival checks the order of the chunks as well as their content; a
    // lost, repeated or swapped chunk would change the result.
    for (const Recorder::Event& e : seen.events)
      if (e.name == "Read") joined += e.Text("text");
    EXPECT_EQ(joined, printable.substr(0, static_cast<size_t>(c.length))) << c.size;
    EXPECT_EQ(seen.Count("Read"), c.reads) << c.size;
    EXPECT_EQ(seen.Names().front(), "Start");
    EXPECT_EQ(seen.Last("Complete")->Bool("successful"), true);
    EXPECT_EQ(reader.Call("getBytesLeft")->Int(), 0);
  }
}

TEST_F(TextFileTest, ReaderTextStopsAtANulWhileTheCountTakesTheChunk) {
  const std::string path = temp_.Path("nul.txt");
  // The explicit length of 7 is needed, because a string built from the literal alone would end at
  // the NUL and the file would hold only "abc".
  test_util::WriteFile(path, std::string("abc\0def", 7));
  Instance reader(requester_, "QVX.TextFileReader");
  Recorder seen("TextFileReader", reader.id());
  reader.Call("setFileName", "\"fileName\":" + Quote(path));
  reader.Call("start");
  ASSERT_TRUE(seen.WaitFor("Complete"));
  ASSERT_EQ(seen.Count("Read"), 1);
  EXPECT_EQ(seen.Last("Read")->Text("text"), "abc");
  EXPECT_EQ(reader.Call("getFileSize")->Int(), 7);
  // Only 3 characters were delivered, yet nothing is left to read: progress is counted in bytes
  // taken from the file, not in the length of the text sent.
  EXPECT_EQ(reader.Call("getBytesLeft")->Int(), 0);
}

TEST_F(TextFileTest, ReaderRefusals) {
  Instance reader(requester_, "QVX.TextFileReader");
  Recorder seen("TextFileReader", reader.id());
  // Sizes below 1 are refused and ignored.
  EXPECT_EQ(reader.Call("setBufferSize", "\"bufferSize\":0")->Bool(), false);
  EXPECT_EQ(reader.Call("setBufferSize", "\"bufferSize\":-5")->Bool(), false);
  // 4096 is the size a new reader starts with, and neither refused value has replaced it.
  EXPECT_EQ(reader.Call("getBufferSize")->Int(), 4096);
  // No name, then a missing file: "Complete" false without "Start".
  const std::string log = test_util::CaptureLog([&] { reader.Call("start"); });
  EXPECT_NE(log.find("Filename is empty."), std::string::npos) << log;
  reader.Call("setFileName", "\"fileName\":" + Quote(temp_.Path("missing.txt")));
  reader.Call("start");
  // Both refused starts are awaited together, one for the empty name and one for the missing file.
  ASSERT_TRUE(seen.WaitFor("Complete", 2));
  script_test::Settle();
  EXPECT_EQ(seen.Names(), (std::vector<std::string>{"Complete", "Complete"}));
  EXPECT_EQ(seen.Last("Complete")->Bool("successful"), false);

  // A start while the file is open is logged and changes nothing.
  const std::string path = temp_.Path("some.txt");
  test_util::WriteFile(path, "some text");
  reader.Call("setFileName", "\"fileName\":" + Quote(path));
  // The two older "Complete" events have to go first. Otherwise the wait below would be satisfied
  // at once, and the list of names would begin with them.
  seen.events.clear();
  reader.Call("start");
  const std::string twice = test_util::CaptureLog([&] { reader.Call("start"); });
  EXPECT_NE(twice.find("Trying to start an already open file (" + path + ")."), std::string::npos) << twice;
  ASSERT_TRUE(seen.WaitFor("Complete"));
  script_test::Settle();
  // The 9 bytes of the text fit into one step, so a single "Read" is expected. A second one would
  // mean that the refused start had read the file again.
  EXPECT_EQ(seen.Names(), (std::vector<std::string>{"Start", "Read", "Complete"}));
}

TEST_F(TextFileTest, WriterCountsCharactersAndLeavesExactlyWhatWasWritten) {
  const std::string path = temp_.Path("out.txt");
  test_util::WriteFile(path, "an older and much longer text");
  Instance writer(requester_, "QVX.TextFileWriter");
  EXPECT_TRUE(writer.Call("open", "\"path\":" + Quote(path))->Bool().value_or(false));
  // The answer counts characters, not bytes: this letter takes two bytes in UTF-8 but counts as 1.
  // In the next call the euro sign takes three bytes, so "ab" and the sign count as 3 while 5
  // bytes are written.
  EXPECT_EQ(writer.Call("write", "\"value\":\"\\u00e9\"")->Int(), 1);
  EXPECT_EQ(writer.Call("write", "\"value\":\"ab\\u20ac\"")->Int(), 3);
  EXPECT_EQ(writer.Call("write", "\"value\":\"\"")->Int(), 0);
  EXPECT_TRUE(writer.Call("close")->Bool().value_or(false));
  // The literal is split because a hex escape takes every hex digit that follows: "\xa9" directly
  // before "ab" would be read as one oversized escape. The file holds just these 7 bytes, so
  // opening it dropped the longer old text.
  EXPECT_EQ(test_util::ReadFile(path), "\xc3\xa9" "ab\xe2\x82\xac");
  // Nothing is open any more, so the second close answers false. The fallback of true makes a call
  // without a result fail the test instead of passing for that answer.
  EXPECT_FALSE(writer.Call("close")->Bool().value_or(true));

  // A missing folder is made.
  const std::string nested = temp_.Path("new/folder/file.txt");
  EXPECT_TRUE(writer.Call("open", "\"path\":" + Quote(nested))->Bool().value_or(false));
  writer.Call("write", "\"value\":\"x\"");
  writer.Call("close");
  EXPECT_EQ(test_util::ReadFile(nested), "x");
  EXPECT_FALSE(writer.Call("write")->ok);
}

class SkinFileExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    package_ = temp_.Path("package");
    fs::create_directories(package_ + "/images");
    entry_ = test_util::PseudoRandomBytes(40000, 11);  // three steps
    test_util::WriteFile(package_ + "/images/big.bin", entry_);
    test_util::WriteFile(package_ + "/empty.txt", "");
    // A failed ASSERT in SetUp keeps the test body from running, so no extraction is tried without
    // an attached package.
    ASSERT_TRUE(SkinFile_Attach(package_.c_str()));
  }
  // The attached package is shared by the whole process and has to be detached for the next test.
  // TearDown runs before the members are destroyed, so the package folder still exists at this
  // point.
  void TearDown() override { SkinFile_Remove(); }

  // Runs one extraction; the recorder's events.
  std::vector<std::string> Extract(Instance& extract, const std::string& entry, const std::string& output,
                                   bool* successful) {
    // A recorder made for each run keeps the names of separate extractions apart, although the
    // tests use one object for several of them.
    Recorder seen("SkinFileExtract", extract.id());
    extract.Call("setFilename", "\"filename\":" + Quote(entry));
    extract.Call("setOutputFilename", "\"outputFilename\":" + Quote(output));
    EXPECT_TRUE(extract.Call("start")->Bool().value_or(false));
    EXPECT_TRUE(seen.WaitFor("Complete"));
    script_test::Settle();
    *successful = seen.Last("Complete") && seen.Last("Complete")->Bool("successful").value_or(false);
    return seen.Names();
  }

  TempDir temp_{"kl-extract"};
  std::string package_;
  std::string entry_;
  Requester requester_;
};

TEST_F(SkinFileExtractTest, IntoMemoryReadBackInBase64) {
  Instance extract(requester_, "QVX.SkinFileExtract");
  bool ok = false;
  EXPECT_EQ(Extract(extract, "images/big.bin", "", &ok), (std::vector<std::string>{"Start", "Complete"}));
  EXPECT_TRUE(ok);
  EXPECT_EQ(extract.Call("getFilename")->String(), "images/big.bin");
  EXPECT_EQ(extract.Call("getOutputFilename")->String(), "");
  // The size is that of the raw entry, not of its Base64 form, which is about a third longer.
  EXPECT_EQ(extract.Call("getBufferSize")->Int(), 40000);
  const std::optional<std::string> all = extract.Call("getBuffer", "\"offset\":0,\"length\":50000")->String();
  ASSERT_TRUE(all);
  const std::string file = temp_.Path("b64");
  test_util::WriteFile(file, *all);
  // Python decodes with strict validation, so a stray character in the Base64 text would fail
  // here. The script writes without a newline, which is why the result is compared with a bare
  // "True".
  EXPECT_EQ(Python("import base64, sys\nsys.stdout.write(str(base64.b64decode(open(sys.argv[1]).read(), "
                   "validate=True) == open(sys.argv[2], \"rb\").read()))",
                   file + " " + package_ + "/images/big.bin"),
            "True");
  // A slice is cut at the end; an offset at or past the end is null; an
  // empty slice fails the call.
  const std::optional<std::string> tail = extract.Call("getBuffer", "\"offset\":39990,\"length\":100")->String();
  // The request reaches from 39990 to 40090, but the entry ends at 40000, so 10 bytes come back.
  ASSERT_TRUE(tail);
  const std::vector<unsigned char> bytes = core::Base64::Decode(*tail, false);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), entry_.substr(39990));
  EXPECT_TRUE(extract.Call("getBuffer", "\"offset\":40000,\"length\":10")->IsNull());
  EXPECT_TRUE(extract.Call("getBuffer", "\"offset\":-1,\"length\":10")->IsNull());
  EXPECT_FALSE(extract.Call("getBuffer", "\"offset\":0,\"length\":0")->ok);
  EXPECT_FALSE(extract.Call("getBuffer", "\"offset\":0")->ok);

  // An empty entry completes with an empty buffer.
  EXPECT_EQ(Extract(extract, "empty.txt", "", &ok), (std::vector<std::string>{"Start", "Complete"}));
  EXPECT_TRUE(ok);
  // The object still held 40000 bytes from the first run. A size of 0 shows that a new extraction
  // replaces the old buffer even when it has nothing to put there.
  EXPECT_EQ(extract.Call("getBufferSize")->Int(), 0);
  EXPECT_TRUE(extract.Call("getBuffer", "\"offset\":0,\"length\":1")->IsNull());
}

TEST_F(SkinFileExtractTest, ToAFileOverALongerOneAndFailures) {
  const std::string out = temp_.Path("out/big.bin");
  fs::create_directories(temp_.Path("out"));
  // The old file is 10000 bytes longer than the entry. If it were overwritten without being cut, a
  // tail of 'z' would remain and the comparison below would fail.
  test_util::WriteFile(out, std::string(50000, 'z'));
  Instance extract(requester_, "QVX.SkinFileExtract");
  bool ok = false;
  EXPECT_EQ(Extract(extract, "images/big.bin", out, &ok), (std::vector<std::string>{"Start", "Complete"}));
  EXPECT_TRUE(ok);
  EXPECT_EQ(test_util::ReadFile(out), entry_);
  // The bytes went to the file, not to memory.
  EXPECT_EQ(extract.Call("getBufferSize")->Int(), 0);
  EXPECT_TRUE(extract.Call("getBuffer", "\"offset\":0,\"length\":10")->IsNull());

  // An empty entry empties the file.
  EXPECT_EQ(Extract(extract, "empty.txt", out, &ok), (std::vector<std::string>{"Start", "Complete"}));
  EXPECT_TRUE(ok);
  EXPECT_EQ(test_util::ReadFile(out), "");

  // A missing entry, and an entry that climbs out of the package.
  for (const char* name : {"images/none.bin", "../package/images/big.bin"}) {
    EXPECT_EQ(Extract(extract, name, out, &ok), (std::vector<std::string>{"Start", "Complete"})) << name;
    EXPECT_FALSE(ok) << name;
  }
  // An output that cannot be written (a folder).
  EXPECT_EQ(Extract(extract, "images/big.bin", temp_.Path("out"), &ok),
            (std::vector<std::string>{"Start", "Complete"}));
  EXPECT_FALSE(ok);
}

}  // namespace
