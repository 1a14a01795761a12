// The directory and disk task types run from workflow documents, against
// the file system and python's os.statvfs.

#include "workflow/directorytasks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/workflow/workflow_test_util.h"

namespace {

using workflow_test::Errors;
using workflow_test::Holds;
using workflow_test::Notifications;
using workflow_test::RunToEnd;
using workflow_test::TestWorkflow;
using test_util::ReadFile;
using test_util::WriteFile;

// Registered during static initialization so that it is in place before main runs the tests. gtest
// takes ownership of the object.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new test_util::CentreEnvironment);
namespace fs = std::filesystem;

// Task "t" and two outcome tasks "a" and "b" that log "ran a" / "ran b".
std::string Doc(const std::string& body) {
  // Unlike a fixed pair of outcomes, the body itself says which argument leads to "a" and which to
  // "b", because each task type names its outcomes differently.
  return "t:\n" + body + "\na:\n  type: Log\n  message: ran a\nb:\n  type: Log\n  message: ran b\n";
}

TEST(DirectoryTaskTest, ChangingTypes) {
  test_util::TempDir dir;
  const std::string base = dir.path() + "/";
  fs::create_directories(base + "src/sub");
  WriteFile(base + "src/one", "1");
  WriteFile(base + "src/sub/two", "2");
  // The cases share one tree and build on each other, so their order matters. The second create
  // meets the directory made by the first, the move needs the copy from the line before, and the
  // delete with onlyIfEmpty acts on the result of that move.
  struct Case {
    std::string body;
    const char* errors;
  } cases[] = {
      {"  type: DirectoryCreate\n  path: " + base + "made/deep", R"("errors":[])"},
      {"  type: DirectoryCreate\n  path: " + base + "made/deep", R"("errors":[])"},
      {"  type: DirectoryCopy\n  sourcePath: " + base + "src\n  targetPath: " + base + "copy", R"("errors":[])"},
      {"  type: DirectoryMove\n  sourcePath: " + base + "copy\n  targetPath: " + base + "moved", R"("errors":[])"},
      {"  type: DirectoryDelete\n  path: " + base + "missing", R"("errors":[])"},
      {"  type: DirectoryDelete\n  failIfMissing: true\n  path: " + base + "missing", R"("errors":["Platform_Error_AccessInvalid"])"},
      {"  type: DirectoryDelete\n  onlyIfEmpty: true\n  path: " + base + "moved", R"("errors":[])"},
      {"  type: DirectoryCopy\n  sourcePath: " + base + "src", R"("errors":["Task_Error_MissingArg"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    TestWorkflow w(Doc(c.body));
    EXPECT_EQ(Errors(RunToEnd(w, "t")), c.errors);
  }
  EXPECT_TRUE(fs::is_directory(base + "made/deep"));
  // This file has come through the copy and then the move, so both took the subfolder along. It
  // also shows that onlyIfEmpty spared the filled directory, although that task reported no error.
  EXPECT_EQ(ReadFile(base + "moved/sub/two"), "2");
  EXPECT_FALSE(fs::exists(base + "copy"));
  // Moving onto an existing directory does nothing.
  TestWorkflow onto(Doc("  type: DirectoryMove\n  sourcePath: " + base + "src\n  targetPath: " + base + "moved"));
  // An existing target is not an error, but the source must stay where it is, since nothing has
  // been moved.
  EXPECT_EQ(Errors(RunToEnd(onto, "t")), R"("errors":[])");
  EXPECT_TRUE(onto.Logged("Target directory already exists"));
  EXPECT_TRUE(fs::exists(base + "src/one"));

  // Without overwrite an existing file stays; without recurse no subfolder.
  WriteFile(base + "moved/one", "old");
  // "flat" is new, so overwrite: false has nothing to protect and "one" is copied. Only the
  // contents of the subfolder must be absent.
  TestWorkflow keep(Doc("  type: DirectoryCopy\n  overwrite: false\n  recurse: false\n  sourcePath: " + base +
                        "src\n  targetPath: " + base + "flat"));
  EXPECT_EQ(Errors(RunToEnd(keep, "t")), R"("errors":[])");
  EXPECT_EQ(ReadFile(base + "flat/one"), "1");
  EXPECT_FALSE(fs::exists(base + "flat/sub/two"));
  // Here the target already has a "one" reading "old", while the source has "1". The old text must
  // win.
  TestWorkflow over(Doc("  type: DirectoryCopy\n  overwrite: false\n  sourcePath: " + base + "src\n  targetPath: " + base + "moved"));
  RunToEnd(over, "t");
  EXPECT_EQ(ReadFile(base + "moved/one"), "old");
  // The same copy without the option: overwriting is the default, so "old" becomes "1".
  TestWorkflow replace(Doc("  type: DirectoryCopy\n  sourcePath: " + base + "src\n  targetPath: " + base + "moved"));
  RunToEnd(replace, "t");
  EXPECT_EQ(ReadFile(base + "moved/one"), "1");

  // "moved" still has files and a subfolder in it. Without onlyIfEmpty the whole tree goes.
  TestWorkflow erase(Doc("  type: DirectoryDelete\n  path: " + base + "moved"));
  EXPECT_EQ(Errors(RunToEnd(erase, "t")), R"("errors":[])");
  EXPECT_FALSE(fs::exists(base + "moved"));
}

TEST(DirectoryTaskTest, DecidingTypes) {
  test_util::TempDir dir;
  const std::string base = dir.path() + "/";
  fs::create_directories(base + "meta");
  // A directory holding only this Finder metadata file must count as empty.
  WriteFile(base + "meta/.DS_Store", "x");
  fs::create_directories(base + "full");
  WriteFile(base + "full/f", "x");
  // A plain file, used to show that DirectoryExists answers "missing" for a path that exists but
  // is no directory.
  WriteFile(base + "file", "x");
  // A missing directory counts as empty unless failIfMissing is set. With recurse, a path that
  // does not exist yet can still be writable, as full/new/deeper shows. For disk space, 1 byte
  // must fit and 10^18 bytes must not. The last case gives a path without a trailing slash and
  // expects a failure, not an outcome.
  struct Case {
    std::string body;
    const char* ran;  // "a", "b" or "" for a failure
  } cases[] = {
      {"  type: DirectoryExists\n  exists: a\n  missing: b\n  path: " + base + "full", "a"},
      {"  type: DirectoryExists\n  exists: a\n  missing: b\n  path: " + base + "file", "b"},
      {"  type: DirectoryIsEmpty\n  empty: a\n  notEmpty: b\n  path: " + base + "meta", "a"},
      {"  type: DirectoryIsEmpty\n  empty: a\n  notEmpty: b\n  path: " + base + "full", "b"},
      {"  type: DirectoryIsEmpty\n  empty: a\n  notEmpty: b\n  path: " + base + "missing", "a"},
      {"  type: DirectoryIsEmpty\n  failIfMissing: true\n  empty: a\n  notEmpty: b\n  path: " + base + "missing", ""},
      {"  type: DirectoryIsWritable\n  writable: a\n  notWritable: b\n  path: " + base + "full", "a"},
      {"  type: DirectoryIsWritable\n  recurse: true\n  writable: a\n  notWritable: b\n  path: " + base + "full/new/deeper", "a"},
      {"  type: DirectoryIsWritable\n  writable: a\n  notWritable: b\n  path: " + base + "missing", "b"},
      {"  type: DiskSpaceCheck\n  enough: a\n  notEnough: b\n  requiredBytes: 1\n  path: " + base, "a"},
      {"  type: DiskSpaceCheck\n  enough: a\n  notEnough: b\n  requiredBytes: 1000000000000000000\n  path: " + base, "b"},
      {"  type: DiskSpaceCheck\n  enough: a\n  notEnough: b\n  requiredBytes: 1\n  path: " + base + "full", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    TestWorkflow w(Doc(c.body));
    const std::string result = RunToEnd(w, "t");
    // Either outcome counts as success, so "b" alone is no error. When failure is expected, both
    // log checks below require that neither task ran.
    EXPECT_EQ(Holds(result, "\"successful\":true"), *c.ran != 0) << result;
    EXPECT_EQ(w.Logged("ran a"), std::string(c.ran) == "a");
    EXPECT_EQ(w.Logged("ran b"), std::string(c.ran) == "b");
  }
  // Even with an outcome named, a missing path is an argument error and not "not writable".
  TestWorkflow missing(Doc("  type: DirectoryIsWritable\n  writable: a"));
  EXPECT_EQ(Errors(RunToEnd(missing, "t")), R"("errors":["Task_Error_MissingArg"])");
  EXPECT_TRUE(missing.Logged("path argument not defined"));
}

TEST(DirectoryTaskTest, WritableListStopsAtTheFirstFailure) {
  test_util::TempDir dir;
  Notifications n({"Task"});
  // Only the first of the three paths exists. The second decides the outcome, and the third must
  // not show up in the log at all.
  TestWorkflow w(Doc("  type: DirectoryIsWritable\n  writable: a\n  notWritable: b\n  path: [\"" + dir.path() + "\", \"" +
                     dir.path() + "/missing\", \"/third\"]"));
  // Finding an unwritable directory is an answer, not a failure, so the task succeeds and runs
  // "b".
  EXPECT_TRUE(Holds(RunToEnd(w, "t"), "\"successful\":true"));
  EXPECT_TRUE(w.Logged("ran b"));
  EXPECT_FALSE(w.Logged("(/third)"));
  std::string progress;
  for (const std::string& info : n.Infos("Task", "Status")) {
    // 11 is the length of "progress": with its quotes and colon, so the substring starts at the
    // number and ends before the next comma or brace. The numbers are collected with a space after
    // each.
    const size_t at = info.find("\"progress\":");
    if (at != std::string::npos) progress += info.substr(at + 11, info.find_first_of(",}", at) - at - 11) + " ";
  }
  // One of three paths done gives 0.3333 as the first figure. After the second path fails, a 0
  // followed directly by a 1 must appear in the collected text.
  EXPECT_EQ(progress.substr(0, 6), "0.3333");
  EXPECT_TRUE(Holds(progress, " 0 1 ")) << progress;
}

// The "name" of every listing status, with its "path" and "directory".
struct Listed {
  std::vector<std::string> names, paths, directories, infos;
};

// A small lookup for flat JSON, enough for these statuses. In {"name":"a.txt","size":5} the key
// "name" gives a.txt and "size" gives 5, as text. A string ends at the next quote, so values with
// escaped quotes must not be used. A key that is absent gives an empty string.
std::string Field(const std::string& info, const std::string& key) {
  const std::string open = "\"" + key + "\":";
  const size_t at = info.find(open);
  if (at == std::string::npos) return {};
  size_t from = at + open.size();
  if (info[from] == '"') return info.substr(from + 1, info.find('"', from + 1) - from - 1);
  return info.substr(from, info.find_first_of(",}", from) - from);
}

Listed Statuses(const Notifications& n) {
  Listed out;
  for (const std::string& info : n.Infos("Task", "Status")) {
    // The task also fires statuses that describe no entry, and "symLink" is the field that tells a
    // listing apart from them.
    if (!Holds(info, "\"symLink\"")) continue;
    out.infos.push_back(info);
    out.names.push_back(Field(info, "name"));
    out.paths.push_back(Field(info, "path"));
    out.directories.push_back(Field(info, "directory"));
  }
  return out;
}

// Takes its argument by value, so the caller's vector keeps its order. Sorting is needed because a
// directory is listed in no particular order.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(DirectoryTaskTest, ListPathForms) {
  test_util::TempDir dir;
  const std::string base = dir.path() + "/tree";
  fs::create_directories(base + "/sub");
  for (const char* name : {"a.txt", "b.txt", "c.bin", ".hidden"}) WriteFile(base + "/" + name, name);
  struct Case {
    std::string path, extra;
    std::vector<std::string> names;
    std::string directory;
  } cases[] = {
      {base + "/", "", {"a.txt", "b.txt", "c.bin", "sub"}, base + "/"},
      {base + "/*.txt", "", {"a.txt", "b.txt"}, base + "/"},
      {base, "", {"a.txt", "b.txt", "c.bin", "sub"}, dir.path() + "/"},
      {base + "/", "\n  skipHidden: false", {".hidden", "a.txt", "b.txt", "c.bin", "sub"}, base + "/"},
      {base + "/sub/", "", {}, ""},
      {base + "/missing/", "", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + c.extra);
    Notifications n({"Task"});
    TestWorkflow w(Doc("  type: DirectoryList\n  path: " + c.path + c.extra));
    EXPECT_TRUE(Holds(RunToEnd(w, "t"), "\"successful\":true"));
    const Listed listed = Statuses(n);
    EXPECT_EQ(Sorted(listed.names), c.names);
    for (size_t i = 0; i < listed.names.size(); ++i) {
      EXPECT_EQ(listed.directories[i], c.directory);
      // A path is the directory followed by the name, and a folder gets a closing slash, which
      // makes "sub" the one special case.
      EXPECT_EQ(listed.paths[i], c.directory + listed.names[i] + (listed.names[i] == "sub" ? "/" : ""));
    }
  }
  TestWorkflow missing(Doc("  type: DirectoryList"));
  EXPECT_EQ(Errors(RunToEnd(missing, "t")), R"("errors":["Task_Error_MissingArg"])");
  EXPECT_TRUE(missing.Logged("\"path\" argument not defined"));
}

TEST(DirectoryTaskTest, ListAgreesWithScandir) {
  test_util::TempDir dir;
  const std::string base = dir.path() + "/";
  fs::create_directories(base + "sub");
  WriteFile(base + "small", "12345");
  WriteFile(base + "empty", "");
  // The link points at a file with a size of its own, so a listing that followed it would report
  // the wrong kind of entry.
  fs::create_symlink(base + "small", base + "link");
  Notifications n({"Task"});
  TestWorkflow w(Doc("  type: DirectoryList\n  path: " + base));
  EXPECT_TRUE(Holds(RunToEnd(w, "t"), "\"successful\":true"));
  // Each entry becomes one line in the form python prints: name, link flag, size, time. A link's
  // size is replaced by "-" on both sides and so is not compared. The time loses its fraction,
  // since python's side is cut to whole seconds too.
  std::vector<std::string> ours;
  for (const std::string& info : Statuses(n).infos)
    ours.push_back(Field(info, "name") + " " + Field(info, "symLink") + " " +
                   (Field(info, "symLink") == "true" ? "-" : Field(info, "size")) + " " +
                   std::to_string(static_cast<long long>(std::stod(Field(info, "modifiedTime")))));
  std::string oracle;
  // The shell passes the program in single quotes, so the python text may contain only double
  // quotes. follow_symlinks=False makes stat describe the link itself and not its target.
  FILE* p = popen(("/usr/bin/python3 -c 'import os\nfor e in sorted(os.scandir(\"" + base +
                   "\"), key=lambda e: e.name):\n  s=e.stat(follow_symlinks=False)\n  print(e.name, str(e.is_symlink()).lower(), "
                   "\"-\" if e.is_symlink() else s.st_size, int(s.st_mtime))'")
                      .c_str(),
                  "r");
  // Each line fits the buffer, and strcspn gives the length up to the newline, which is thereby
  // left out of the stored string.
  char buffer[256];
  std::vector<std::string> theirs;
  while (fgets(buffer, sizeof buffer, p)) theirs.emplace_back(buffer, strcspn(buffer, "\n"));
  pclose(p);
  EXPECT_EQ(Sorted(ours), theirs);
}

TEST(DirectoryTaskTest, ListRunsASubtaskPerEntry) {
  test_util::TempDir dir;
  const std::string base = dir.path() + "/";
  fs::create_directories(base + "d1");
  constexpr int kFiles = 3000;  // deep enough to overflow a call per entry
  for (int i = 0; i < kFiles; ++i) WriteFile(base + "f" + std::to_string(i), "");
  {
    Notifications n({"Task"});
    // The document is written out here because the subtasks hang on the entries and not on an
    // outcome of the listing.
    TestWorkflow w("t:\n  type: DirectoryList\n  path: " + base +
                   "\n  forEachFile: file\n  forEachDirectory: folder\nfile:\n  type: Log\n  message: a file\n"
                   "folder:\n  type: Log\n  message: a folder\n");
    EXPECT_TRUE(Holds(RunToEnd(w, "t"), "\"successful\":true"));
    EXPECT_EQ(std::count_if(w.lines.begin(), w.lines.end(), [](const std::string& l) { return Holds(l, "a file"); }),
              kFiles);
    EXPECT_TRUE(w.Logged("a folder"));
    // 3001 statuses: one for each of the 3000 files and one for d1.
    EXPECT_EQ(Statuses(n).names.size(), static_cast<size_t>(kFiles + 1));
  }
  // A failing subtask stops the listing at its entry and fails the task.
  Notifications n({"Task"});
  // The subtask deletes a directory that does not exist, with failIfMissing set, so it fails on
  // the first file it is run for.
  TestWorkflow w("t:\n  type: DirectoryList\n  path: " + base + "\n  forEachFile: fail\nfail:\n  type: DirectoryDelete\n"
                 "  failIfMissing: true\n  path: " + base + "none\n");
  const std::string result = RunToEnd(w, "t");
  EXPECT_TRUE(Holds(result, "\"successful\":false")) << result;
  // The listing order is not fixed. d1 has no subtask here and may come before the first file, so
  // two statuses are possible, but a third would mean the listing went on after the failure.
  EXPECT_LE(Statuses(n).names.size(), 2u);
}

TEST(DirectoryTaskTest, FreeSpaceAgreesWithStatvfs) {
  test_util::TempDir dir;
  // Blocks available to ordinary users times the fragment size gives bytes. A command that cannot
  // be run or prints nothing gives -1, which the assertions below tell apart from a full disk.
  const auto statvfs = [&] {
    FILE* p = popen(("/usr/bin/python3 -c 'import os;s=os.statvfs(\"" + dir.path() + "\");print(s.f_bavail*s.f_frsize)'").c_str(), "r");
    char buffer[128] = {};
    const bool read = p && fgets(buffer, sizeof buffer, p);
    if (p) pclose(p);
    return read ? std::atoll(buffer) : -1LL;
  };
  // Other builds write to the disk meanwhile: the task's figure must lie
  // between the free space seen just before and just after it.
  const long long before = statvfs();
  TestWorkflow w(Doc("  type: DiskSpaceCheck\n  requiredBytes: 1\n  path: " + dir.path() + "/"));
  RunToEnd(w, "t");
  const long long after = statvfs();
  ASSERT_GE(before, 0);
  ASSERT_GE(after, 0);
  // The figure is taken from the log: 12 is the length of "Free bytes (", and atoll stops at the
  // first character that is no digit. If no line matches, -1 remains and falls below the lower
  // bound on any disk with more than the slack free.
  long long logged = -1;
  for (const std::string& line : w.lines)
    if (const size_t at = line.find("Free bytes ("); at != std::string::npos) logged = std::atoll(line.c_str() + at + 12);
  // 16 MiB on either side, because space can be taken and given back between the two samples
  // without showing in them. min and max are needed since the free space may have grown or shrunk
  // meanwhile.
  const long long slack = 16 * 1024 * 1024;
  EXPECT_GE(logged, std::min(before, after) - slack) << before << " " << logged << " " << after;
  EXPECT_LE(logged, std::max(before, after) + slack) << before << " " << logged << " " << after;
}

}  // namespace
