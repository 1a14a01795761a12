// The file task types run from workflow documents: outcomes, errors and
// status against sha1sum, cmp and the file system.

#include "workflow/filetasks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/notification.h"
#include "workflow/task.h"
#include "workflow/workflow.h"
#include "tests/workflow/workflow_test_util.h"

namespace {

using workflow_test::Errors;
using workflow_test::Holds;
using workflow_test::Notifications;
using workflow_test::RunToEnd;
using workflow_test::TestWorkflow;
using test_util::ReadFile;
using test_util::WriteFile;

// Checks the file tasks by running small workflow documents and comparing what they report with
// independent tools and with the files on disk. Doc wraps a task body in a document with two log
// tasks, RunT runs it and returns the result text, and the tests then look at success, errors, log
// lines and files. Digests travel a second way, through status notifications that LastStatus
// searches. Most inputs are made in a temporary directory of the test, and several tests reuse
// files left by their earlier steps, so the order of those steps matters.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new test_util::CentreEnvironment);

// One task "t" of the given YAML body and a "ran" log task for outcomes.
std::string Doc(const std::string& body) {
  // The body must be indented by two spaces and needs no final newline. It selects a log task by
  // name, as in "equalTo: equal", and the logged message then shows which outcome ran. A body that
  // names neither leaves both unused.
  return "t:\n" + body + "\nequal:\n  type: Log\n  message: ran equalTo\nnotequal:\n  type: Log\n  message: ran notEqualTo\n";
}

std::string RunT(TestWorkflow& w) { return RunToEnd(w, "t", 60); }

// The first word of a command's output.
std::string Tool(const std::string& command) {
  // Stays empty if popen fails, so a missing tool shows up as a mismatch with the digest and not
  // as a pass.
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, p)) out += buffer;
    pclose(p);
  }
  // sha1sum and its kin print "digest  path" and the python command prints the digest and a
  // newline, so the cut is at a space or a newline. With neither present, the whole text is
  // returned.
  return out.substr(0, out.find_first_of(" \n"));
}

// Later notifications overwrite earlier ones, so the last one that carries the key wins. The
// result is empty if none does.
std::string LastStatus(const Notifications& n, const std::string& key) {
  std::string value;
  for (const std::string& info : n.Infos("Task", "Status")) {
    const std::string field = "\"" + key + "\":\"";
    const size_t at = info.find(field);
    // The value runs from the end of the field to the next quote, with no unescaping. In
    // {"k":"ab"} the field "k":" is 5 long and found at 1, so the value starts at 6, the closing
    // quote is at 8, and the length is 8 - 1 - 5 = 2.
    if (at != std::string::npos) value = info.substr(at + field.size(), info.find('"', at + field.size()) - at - field.size());
  }
  return value;
}

TEST(FileTaskTest, HashAgreesWithTheTools) {
  test_util::TempDir dir;
  const std::string empty = dir.path() + "/empty", odd = dir.path() + "/odd", sparse = dir.path() + "/sparse";
  WriteFile(empty, "");
  // One byte more than 64 KiB, so reading in blocks of any power of two from 2 to 65536 ends with
  // a partial block of one byte.
  std::string bytes(65537, '\0');
  // The i / 251 term breaks the 256-byte period of i * 7: byte 0 is 0, while byte 256 is 1792 + 1,
  // which is 1 after the cast. Blocks that are skipped or read twice therefore change the digest.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  WriteFile(odd, bytes);
  const int fd = open(sparse.c_str(), O_CREAT | O_WRONLY, 0644);
  // Extends the file to 1 GiB of zeros without writing them, so it costs little disk space. A
  // failed open also stops the test here, since ftruncate rejects the descriptor -1.
  ASSERT_EQ(ftruncate(fd, int64_t{1} << 30), 0);
  close(fd);
  // The upper-case SHA256 shows that algorithm names are accepted in either case. The crc command
  // pads to eight digits, so the empty file, whose CRC-32 is 0, must be reported as 00000000.
  struct Case {
    const char* algorithm;
    std::string tool;  // prints the digest first, given the path last
  } cases[] = {
      {"sha1", "sha1sum "},
      {"SHA256", "sha256sum "},
      {"md5", "md5sum "},
      {"crc", "/usr/bin/python3 -c 'import sys,zlib;print(\"%08x\"%zlib.crc32(open(sys.argv[1],\"rb\").read()))' "},
  };
  for (const Case& c : cases) {
    for (const std::string& path : {empty, odd, sparse}) {
      if (path == sparse && std::string(c.algorithm) != "sha1") continue;  // one pass over 1 GiB is enough
      SCOPED_TRACE(std::string(c.algorithm) + " " + path);
      // Must exist before the task runs, because the digest is read from the notifications it
      // collects.
      Notifications n({"Task"});
      TestWorkflow w(Doc(std::string("  type: FileHash\n  algorithm: ") + c.algorithm + "\n  path: " + path));
      const std::string result = RunT(w);
      EXPECT_TRUE(Holds(result, "\"successful\":true")) << result;
      EXPECT_EQ(LastStatus(n, "actualDigest"), Tool(c.tool + path));
      // No expected digest: no outcome runs.
      EXPECT_FALSE(w.Logged("ran equalTo"));
      EXPECT_FALSE(w.Logged("ran notEqualTo"));
    }
  }
}

TEST(FileTaskTest, HashOutcomesAndAnUnknownAlgorithm) {
  test_util::TempDir dir;
  const std::string path = dir.path() + "/a";
  WriteFile(path, "abc");
  {
    // With no algorithm given, SHA-1 is used: this is the SHA-1 digest of "abc". It is in upper
    // case while the tools print lower case, so the comparison has to ignore case.
    TestWorkflow w(Doc("  type: FileHash\n  path: " + path +
                       "\n  expectedDigest: A9993E364706816ABA3E25717850C26C9CD0D89D\n  equalTo: equal\n  notEqualTo: notequal"));
    EXPECT_TRUE(Holds(RunT(w), "\"successful\":true"));
    EXPECT_TRUE(w.Logged("ran equalTo"));
  }
  {
    // The first six digits of the right digest: a matching prefix must still count as different.
    TestWorkflow w(Doc("  type: FileHash\n  path: " + path + "\n  expectedDigest: a9993e\n  equalTo: equal\n  notEqualTo: notequal"));
    RunT(w);
    EXPECT_TRUE(w.Logged("ran notEqualTo"));
  }
  {
    // A missing file would give a platform error if it were opened.
    TestWorkflow w(Doc("  type: FileHash\n  algorithm: sha3\n  path: " + dir.path() + "/missing\n  equalTo: equal"));
    EXPECT_EQ(Errors(RunT(w)), R"("errors":["Task_Error_InvalidArg"])");
    EXPECT_FALSE(w.Logged("ran equalTo"));
  }
  {
    TestWorkflow w(Doc("  type: FileHash\n  path: " + dir.path() + "/missing"));
    // The same missing path with a usable algorithm gives the platform error, which confirms that
    // the case above stopped at the algorithm.
    EXPECT_EQ(Errors(RunT(w)), R"("errors":["Platform_Error_Missing"])");
  }
}

TEST(FileTaskTest, CompareAgreesWithCmp) {
  test_util::TempDir dir;
  const std::string base = dir.path() + "/";
  WriteFile(base + "a", "hello world");
  WriteFile(base + "same", "hello world");
  WriteFile(base + "differ", "hello World");
  WriteFile(base + "longer", "hello world!");
  WriteFile(base + "empty", "");
  std::filesystem::create_directory(base + "sub");
  WriteFile(base + "sub/a", "hello world");
  // "differ" has the same length as the source and one changed letter, "longer" starts with the
  // whole source, and "sub/" is a folder, for which the task must take the source's file name.
  for (const std::string target : {"same", "differ", "longer", "empty", "sub/"}) {
    SCOPED_TRACE(target);
    TestWorkflow w(Doc("  type: FileCompare\n  sourcePath: " + base + "a\n  targetPath: " + base + target +
                       "\n  equalTo: equal\n  notEqualTo: notequal"));
    EXPECT_TRUE(Holds(RunT(w), "\"successful\":true"));
    const std::string name = target == "sub/" ? "sub/a" : target;
    // cmp exits with 0 only for equal files, so both a difference and a failure to read count as
    // not equal.
    const bool cmpEqual = std::system(("cmp -s " + base + "a " + base + name).c_str()) == 0;
    EXPECT_EQ(w.Logged("ran equalTo"), cmpEqual);
    // Checked along with equalTo so that exactly one of the two outcomes runs.
    EXPECT_EQ(w.Logged("ran notEqualTo"), !cmpEqual);
  }
  TestWorkflow w(Doc("  type: FileCompare\n  sourcePath: " + base + "a\n  targetPath: " + base + "missing\n  equalTo: equal"));
  EXPECT_EQ(Errors(RunT(w)), R"("errors":["Platform_Error_Missing"])");
  // Both log messages start with "ran", so this rules out either outcome after an error.
  EXPECT_FALSE(w.Logged("ran"));
}

// True only if no write bit is set for owner, group or others. Looking at the mode also works for
// root, who could write to such a file anyway. A path that cannot be read by stat gives false.
bool ReadOnly(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && (st.st_mode & 0222) == 0;
}

// The blocks form a chain: src is copied to out/src, rewritten and copied again, then moved to
// "moved" and on to "again". Reordering them breaks the later ones.
TEST(FileTaskTest, CopyAndMove) {
  test_util::TempDir dir;
  const std::string base = dir.path() + "/";
  WriteFile(base + "src", "payload");
  {
    // A folder target takes the source's name; its folder is made.
    TestWorkflow w(Doc("  type: FileCopy\n  sourcePath: " + base + "src\n  targetPath: " + base + "out/"));
    EXPECT_TRUE(Holds(RunT(w), "\"successful\":true"));
    EXPECT_EQ(ReadFile(base + "out/src"), "payload");
    EXPECT_TRUE(w.Logged("Copying file (" + base + "src -> " + base + "out/src)"));
  }
  // Over a read-only target, then each readOnly setting.
  chmod((base + "out/src").c_str(), 0444);
  struct Case {
    const char* readOnly;  // "" for not given
    bool expectReadOnly;
  } cases[] = {{"", false}, {"\n  readOnly: true", true}, {"\n  readOnly: false", false}};
  // The first pass meets the 0444 target set above, and the third meets the read-only file left by
  // the second, so overwriting is tried twice against a protected target.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.readOnly);
    // The setting's text is part of the content, so each pass writes something different and a
    // stale target cannot pass the check.
    WriteFile(base + "src", std::string("v") + c.readOnly);
    TestWorkflow w(Doc("  type: FileCopy\n  sourcePath: " + base + "src\n  targetPath: " + base + "out/src" + c.readOnly));
    EXPECT_TRUE(Holds(RunT(w), "\"successful\":true"));
    EXPECT_EQ(ReadFile(base + "out/src"), std::string("v") + c.readOnly);
    EXPECT_EQ(ReadOnly(base + "out/src"), c.expectReadOnly);
  }
  {
    // The move argument outranks the task type: here FileMove leaves its source in place, and in
    // the next block FileCopy removes it.
    TestWorkflow w(Doc("  type: FileMove\n  move: false\n  sourcePath: " + base + "src\n  targetPath: " + base + "copied"));
    EXPECT_TRUE(Holds(RunT(w), "\"successful\":true"));
    EXPECT_TRUE(std::filesystem::exists(base + "src"));
    EXPECT_TRUE(std::filesystem::exists(base + "copied"));
  }
  {
    TestWorkflow w(Doc("  type: FileCopy\n  move: true\n  sourcePath: " + base + "src\n  targetPath: " + base + "moved"));
    EXPECT_TRUE(Holds(RunT(w), "\"successful\":true"));
    EXPECT_FALSE(std::filesystem::exists(base + "src"));
    EXPECT_TRUE(w.Logged("Moving file (" + base + "src -> " + base + "moved)"));
  }
  {
    TestWorkflow w(Doc("  type: FileMove\n  sourcePath: " + base + "moved\n  targetPath: " + base + "again"));
    EXPECT_TRUE(Holds(RunT(w), "\"successful\":true"));
    // The content of the loop's last pass, carried through both moves.
    EXPECT_EQ(ReadFile(base + "again"), "v\n  readOnly: false");
  }
  {
    TestWorkflow w(Doc("  type: FileMove\n  sourcePath: " + base + "missing\n  targetPath: " + base + "x"));
    EXPECT_EQ(Errors(RunT(w)), R"("errors":["Platform_Error_Missing"])");
  }
  {
    TestWorkflow w(Doc("  type: FileCopy\n  sourcePath: " + base + "again"));
    EXPECT_EQ(Errors(RunT(w)), R"("errors":["Task_Error_MissingArg"])");
    EXPECT_TRUE(w.Logged("targetPath argument not defined"));
  }
}

TEST(FileTaskTest, CancelledCopyStopsAndLeavesNoTarget) {
  test_util::TempDir dir;
  const std::string source = dir.path() + "/big", target = dir.path() + "/copy";
  const int fd = open(source.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_EQ(ftruncate(fd, int64_t{1} << 30), 0);
  close(fd);
  TestWorkflow w(Doc("  type: FileCopy\n  sourcePath: " + source + "\n  targetPath: " + target));
  Notifications n({"Task"});
  TaskStruct* task = nullptr;
  // The task is created and started by hand, not through RunT, because the test needs its handle
  // to cancel it midway.
  ASSERT_TRUE(Workflow_CreateTask(w, "t", nullptr, nullptr, &task));
  Task_Start(task);
  // Cancelled once the copy has reported progress.
  ASSERT_TRUE(workflow_test::PumpUntil([&] { return n.Count("Task", "Status") > 0; }, 60));
  Task_Cancel(task);
  // Cancelling does not finish the task at once, so events are pumped until it reports completion;
  // only then are its errors and files final.
  ASSERT_TRUE(workflow_test::PumpUntil([&] { return Task_IsCompleted(task); }, 60));
  EXPECT_EQ(Task_GetErrorCount(task), 1);
  EXPECT_EQ(Task_GetError(task, 0).value_or(""), "Task_Error_Cancelled");
  EXPECT_FALSE(std::filesystem::exists(target));
  // A partial copy under another name would also be caught: the source must be the only entry
  // left.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename(), "big");
}

TEST(FileTaskTest, DeleteExistsAndTruncate) {
  test_util::TempDir dir;
  const std::string base = dir.path() + "/";
  std::filesystem::create_directory(base + "folder");
  // The @ is replaced by the test directory, ending in a slash; each body needs exactly one.
  // Deleting a missing file is no error unless failIfMissing asks for it.
  struct Case {
    const char* body;
    const char* errors;
  } cases[] = {
      {"  type: FileDelete\n  path: @missing", R"("errors":[])"},
      {"  type: FileDelete\n  failIfMissing: true\n  path: @missing", R"("errors":["Platform_Error_AccessInvalid"])"},
      {"  type: FileDelete\n  path: @folder", R"("errors":["Platform_Error_None"])"},
      {"  type: FileTruncate\n  path: @missing\n  offset: 1", R"("errors":["Platform_Error_Missing"])"},
      {"  type: FileTruncate\n  path: @f\n  offset: abc", R"("errors":["Task_Error_InvalidArg"])"},
      {"  type: FileTruncate\n  path: @f", R"("errors":["Task_Error_MissingArg"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Written afresh for each case so that the check at the end shows that the task left this file
    // alone.
    WriteFile(base + "f", "0123456789");
    std::string body = c.body;
    body.replace(body.find('@'), 1, base);
    TestWorkflow w(Doc(body));
    EXPECT_EQ(Errors(RunT(w)), c.errors);
    EXPECT_EQ(ReadFile(base + "f"), "0123456789");
  }
  // With either setting, the file must be gone as soon as the task ends.
  for (const char* reboot : {"false", "true"}) {
    WriteFile(base + "f", "x");
    TestWorkflow w(Doc(std::string("  type: FileDelete\n  waitForReboot: ") + reboot + "\n  path: " + base + "f"));
    EXPECT_EQ(Errors(RunT(w)), R"("errors":[])");
    EXPECT_FALSE(std::filesystem::exists(base + "f"));
  }
  WriteFile(base + "f", "0123456789");
  TestWorkflow truncate(Doc("  type: FileTruncate\n  path: " + base + "f\n  offset: 4"));
  EXPECT_EQ(Errors(RunT(truncate)), R"("errors":[])");
  // The offset is the length that remains: 4 keeps bytes 0 to 3.
  EXPECT_EQ(ReadFile(base + "f"), "0123");
  EXPECT_TRUE(truncate.Logged("Truncating file (" + base + "f) at offset (4)"));

  // A folder counts as existing too. That it is still here also shows that the failed FileDelete
  // above did not remove it.
  for (const std::string& path : {base + "folder", base + "f", base + "missing"}) {
    TestWorkflow w("t:\n  type: FileExists\n  path: " + path +
                   "\n  exists: e\n  missing: m\ne:\n  type: Log\n  message: ran exists\nm:\n  type: Log\n  message: ran missing\n");
    RunT(w);
    EXPECT_EQ(w.Logged("ran exists"), path != base + "missing") << path;
    EXPECT_EQ(w.Logged("ran missing"), path == base + "missing") << path;
  }
}

TEST(FileTaskTest, AnUnsignedProgramIsNotValid) {
  // A program that does not validate is an outcome, not an error: the task succeeds and runs its
  // notValid task, for which the notequal log task is borrowed.
  TestWorkflow w(Doc("  type: FileAuthenticate\n  path: /bin/true\n  valid: equal\n  notValid: notequal"));
  EXPECT_TRUE(Holds(RunT(w), "\"successful\":true"));
  EXPECT_TRUE(w.Logged("ran notEqualTo"));
}

}  // namespace
