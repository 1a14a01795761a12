#include "core/dirlist.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/debug.h"
#include "tests/core/test_util.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

struct Visit {
  int depth;
  std::string path;
  bool operator==(const Visit&) const = default;
};

struct Recorder {
  std::vector<Visit> visits;
  std::set<std::string> refuse;  // paths whose callback answers false
  static bool Callback(void* list, void* user, int depth, const char* path) {
    auto* self = static_cast<Recorder*>(user);
    EXPECT_NE(list, nullptr);
    self->visits.push_back({depth, path});
    return !self->refuse.count(path);
  }
  std::vector<std::string> Paths() const {
    std::vector<std::string> paths;
    for (const Visit& v : visits) paths.push_back(v.path);
    return paths;
  }
};

class DirectoryListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    dir_ = temp_.path();
    root_ = dir_.string() + "/r/";
  }

  void Touch(const std::string& relative, const std::string& content = "") {
    fs::create_directories(fs::path(root_ + relative).parent_path());
    std::ofstream(root_ + relative) << content;
  }
  // /r/ holding a directory a with a file x.txt, and a file y.txt.
  void SmallTree() {
    Touch("a/x.txt");
    Touch("y.txt");
  }
  bool Walk(Recorder& recorder, DirectoryList& list, const char* pattern = nullptr) {
    DirectoryList_SetWalkCallback(&list, &recorder, Recorder::Callback);
    return DirectoryList_Walk(&list, root_.c_str(), pattern);
  }

  test_util::TempDir temp_{"dirlist_test"};
  fs::path dir_;
  std::string root_;
};

TEST_F(DirectoryListTest, OrderAfterReportsContentsFirst) {
  SmallTree();
  DirectoryList list;
  DirectoryList_SetWalkOrder(&list, 2);
  DirectoryList_SetWalkFlags(&list, 0x3);
  Recorder recorder;
  EXPECT_TRUE(Walk(recorder, list));
  EXPECT_THAT(recorder.visits,
              ElementsAre(Visit{1, root_ + "a/x.txt"}, Visit{0, root_ + "a/"}, Visit{0, root_ + "y.txt"}));
}

TEST_F(DirectoryListTest, OrderBeforeReportsTheDirectoryFirst) {
  SmallTree();
  DirectoryList list;
  Recorder recorder;
  EXPECT_TRUE(Walk(recorder, list));
  EXPECT_THAT(recorder.visits,
              ElementsAre(Visit{0, root_ + "a/"}, Visit{1, root_ + "a/x.txt"}, Visit{0, root_ + "y.txt"}));
}

TEST_F(DirectoryListTest, WalkMatchesFind) {
  Touch("a/x.txt");
  Touch("a/b/c/deep.log");
  Touch("a/b/other.bin");
  Touch(".hidden");
  Touch("y.txt");
  fs::create_directories(root_ + "empty");
  fs::create_symlink(root_ + "a", root_ + "dirlink");
  fs::create_symlink(root_ + "nowhere", root_ + "dangling");
  DirectoryList list;
  Recorder recorder;
  EXPECT_TRUE(Walk(recorder, list));

  std::set<std::string> expected;
  FILE* pipe = popen(("find " + root_ + " -mindepth 1 \\( -type d -printf '%p/\\n' \\) -o -print").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[4096];
  while (fgets(line, sizeof(line), pipe)) {
    std::string p = line;
    p.pop_back();
    size_t at;
    while ((at = p.find("//")) != std::string::npos) p.erase(at, 1);
    expected.insert(p);
  }
  pclose(pipe);
  const std::vector<std::string> paths = recorder.Paths();
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()), expected);
  EXPECT_EQ(paths.size(), expected.size());
  // The link to a directory is a file and is not entered.
  EXPECT_EQ(std::count(paths.begin(), paths.end(), root_ + "dirlink"), 1);
  EXPECT_EQ(std::count_if(paths.begin(), paths.end(), [&](const std::string& p) { return p.starts_with(root_ + "dirlink/"); }), 0);
  // Within each directory the subdirectories come before the files.
  for (const Visit& v : recorder.visits) {
    if (v.path == root_ + "y.txt") {
      for (const Visit& w : recorder.visits)
        if (w.path.starts_with(root_ + "a/")) {
          EXPECT_LT(&w, &v);
        }
    }
  }
}

TEST_F(DirectoryListTest, DepthLimitAndPatterns) {
  Touch("a/x.txt");
  Touch("a/b/deep.log");
  Touch("y.TXT");
  Touch("z.bin");
  DirectoryList list;
  DirectoryList_SetMaxDepth(&list, 0);
  Recorder shallow;
  EXPECT_TRUE(Walk(shallow, list));
  EXPECT_THAT(shallow.Paths(), UnorderedElementsAre(root_ + "a/", root_ + "y.TXT", root_ + "z.bin"));

  DirectoryList filtered;
  Recorder recorder;
  EXPECT_TRUE(Walk(recorder, filtered, "*.log;*.txt"));
  EXPECT_THAT(recorder.Paths(), UnorderedElementsAre(root_ + "a/", root_ + "a/b/", root_ + "a/b/deep.log",
                                                     root_ + "a/x.txt", root_ + "y.TXT"));

  DirectoryList filesOnly;
  DirectoryList_SetWalkFlags(&filesOnly, 0x1);
  Recorder files;
  EXPECT_TRUE(Walk(files, filesOnly, "*.log"));
  EXPECT_THAT(files.Paths(), ElementsAre(root_ + "a/b/deep.log"));
}

TEST_F(DirectoryListTest, CallbackAnswers) {
  Touch("a/x.txt");
  Touch("b/in-b.txt");
  Touch("y.txt");
  // A refused directory is not entered and the walk still succeeds.
  DirectoryList list;
  Recorder skip;
  skip.refuse = {root_ + "a/"};
  EXPECT_TRUE(Walk(skip, list));
  EXPECT_THAT(skip.Paths(), UnorderedElementsAre(root_ + "a/", root_ + "b/", root_ + "b/in-b.txt", root_ + "y.txt"));

  // A refused file fails the walk after its directory's files; nothing of
  // the directories above follows.
  Touch("b/more.txt");
  DirectoryList failing;
  Recorder fail;
  fail.refuse = {root_ + "b/in-b.txt"};
  EXPECT_FALSE(Walk(fail, failing));
  const std::vector<std::string> paths = fail.Paths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), root_ + "b/more.txt"), 1);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), root_ + "y.txt"), 0);

  // An order other than 1 and 2 walks nothing and fails at the first folder.
  DirectoryList odd;
  DirectoryList_SetWalkOrder(&odd, 3);
  Recorder oddVisits;
  EXPECT_FALSE(Walk(oddVisits, odd));
  EXPECT_EQ(oddVisits.visits.size(), 1u);
}

TEST_F(DirectoryListTest, MissingOrUnlistableRootIsEmpty) {
  DirectoryList list;
  Recorder recorder;
  root_ = dir_.string() + "/missing/";
  EXPECT_TRUE(Walk(recorder, list));
  EXPECT_TRUE(recorder.visits.empty());
}

TEST_F(DirectoryListTest, ListingAndEntryFacts) {
  Touch("file.txt", "12345");
  Touch(".hidden");
  fs::create_directories(root_ + "sub");
  fs::create_symlink(root_ + "file.txt", root_ + "link");
  chmod((root_ + "file.txt").c_str(), 0444);

  DirectoryList list;
  ASSERT_TRUE(DirectoryList_Start(&list, false, root_.c_str()));
  std::set<std::string> names;
  do {
    const std::string name = DirectoryList_GetName(&list);
    names.insert(name);
    if (name == "file.txt") {
      EXPECT_EQ(DirectoryList_GetSize(&list), 5);
      EXPECT_TRUE(DirectoryList_IsReadOnly(&list));
      EXPECT_FALSE(DirectoryList_IsDirectory(&list));
      EXPECT_NEAR(DirectoryList_GetModifiedTime(&list), static_cast<double>(time(nullptr)), 60);
      EXPECT_NEAR(DirectoryList_GetCreationTime(&list), static_cast<double>(time(nullptr)), 60);
    }
    if (name == "sub") {
      EXPECT_TRUE(DirectoryList_IsDirectory(&list));
    }
    if (name == "link") {
      EXPECT_TRUE(DirectoryList_IsSymLink(&list));
    }
    if (name == ".hidden") {
      EXPECT_TRUE(DirectoryList_IsHidden(&list));
    }
    EXPECT_EQ(DirectoryList_IsDots(&list), name == "." || name == "..");
  } while (DirectoryList_GetNext(&list));
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "file.txt", ".hidden", "sub", "link"}));
  EXPECT_TRUE(DirectoryList_Stop(&list));
  EXPECT_TRUE(DirectoryList_Stop(&list));

  // Without a trailing separator the containing directory is listed.
  ASSERT_TRUE(DirectoryList_Start(&list, false, (dir_.string() + "/r").c_str()));
  names.clear();
  do names.insert(DirectoryList_GetName(&list));
  while (DirectoryList_GetNext(&list));
  EXPECT_TRUE(names.count("r"));

  ASSERT_TRUE(DirectoryList_Start(&list, true, (root_ + "*.TXT").c_str()));
  EXPECT_STREQ(DirectoryList_GetName(&list), "file.txt");
  EXPECT_FALSE(DirectoryList_GetNext(&list));
  EXPECT_FALSE(DirectoryList_Start(&list, true, (root_ + "*.none").c_str()));
  EXPECT_FALSE(DirectoryList_GetNext(&list));
}

TEST_F(DirectoryListTest, VerboseRootLine) {
  SmallTree();
  DirectoryList list;
  DirectoryList_SetVerbose(&list, true);
  Debug_SetFlags(core::debug_flags::kWindow);
  core::Log().Init("prog", "", core::log_level::kDebug);
  ::testing::internal::CaptureStdout();
  DirectoryList_Walk(&list, root_.c_str(), nullptr);
  DirectoryList_SetVerbose(&list, false);
  DirectoryList_Walk(&list, (dir_.string() + "/quiet").c_str(), nullptr);
  const std::string out = ::testing::internal::GetCapturedStdout();
  Debug_SetFlags(0);
  EXPECT_THAT(out, HasSubstr("Root - " + root_));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("quiet")));
}

TEST(DirectoryListDeathTest, ForeignPointerAborts) {
  DirectoryList list;
  list.class_id = 0x12345678;
  EXPECT_DEATH(DirectoryList_GetNext(&list), "Class mismatch pointer .*expected 0x146f58ae but was 0x12345678");
  list.class_id = kDirectoryListClassId;
  EXPECT_DEATH(DirectoryList_GetNext(nullptr), "Pointer is NULL");
}

}  // namespace
