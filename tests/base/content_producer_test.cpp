// The content producer's self-check: every piece object decodes to its
// piece and hashes to its digest, and every delta, turned back into RFC 3284
// form, decodes with xdelta3 to its target. A flipped byte in an object or
// a delta is caught.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/base/content_rig.h"

namespace {

void Flip(const std::string& path, size_t from_end) {
  std::string bytes = test_util::ReadFile(path);
  ASSERT_GT(bytes.size(), from_end);
  bytes[bytes.size() - 1 - from_end] ^= 0x40;
  test_util::WriteFile(path, bytes);
}

std::string First(const std::string& folder, const std::string& suffix) {
  const std::string found = test_util::Shell("find " + folder + " -name '*" + suffix + "' | sort | head -1");
  return found.substr(0, found.find('\n'));
}

TEST(ContentProducerTest, ObjectsAndDeltasPassTheSelfCheckAndFlipsAreCaught) {
  if (access("/usr/bin/xdelta3", X_OK) != 0) GTEST_SKIP() << "xdelta3 is not installed";
  test_util::TempDir dir("kl_producer");
  const std::string r1 = dir.Path("R1"), r2 = dir.Path("R2"), r3 = dir.Path("R3"), t1 = dir.Path("T1");
  // A tree with an executable, a link to a file and one to a folder, and an empty file.
  const std::string tree = dir.Path("tree");
  for (const char* folder : {"", "/bin", "/data"}) mkdir((tree + folder).c_str(), 0755);
  test_util::WriteFile(tree + "/data/a.txt", "hello, content");
  test_util::WriteFile(tree + "/bin/run", "#!/bin/sh\n");
  chmod((tree + "/bin/run").c_str(), 0755);
  test_util::WriteFile(tree + "/empty", "");
  ASSERT_EQ(symlink("../data/a.txt", (tree + "/bin/link").c_str()), 0);
  ASSERT_EQ(symlink("data", (tree + "/folder-link").c_str()), 0);
  std::string output;
  struct Step {
    std::string arguments;
  };
  const Step steps[] = {
      {"version " + r1 + " --id R1 --seed 11 --files 14 --piece-size 256 --objects --hash-padding false"},
      {"version " + r2 + " --id R2 --seed 12 --evolve " + r1 + " --objects --forms 'pad,gzip,header;zlib;none'"},
      {"delta " + r2 + " " + r1 + " --gzip"},
      {"version " + r3 + " --id R3 --seed 13 --evolve " + r2 + " --objects --padding files"},
      {"delta " + r3 + " " + r2 + " --padded"},
      {"version " + t1 + " --id T1 --tree " + tree + " --piece-size 8 --objects --padding list"},
      {"check " + t1},
      {"check " + r1},
      {"check " + r2},
      {"check " + r3},
  };
  for (const Step& s : steps) ASSERT_EQ(content_rig::Produce(s.arguments, &output), 0) << s.arguments << "\n" << output;
  EXPECT_FALSE(First(r2 + "/delta", ".vemradelta").empty());
  EXPECT_FALSE(First(r3 + "/delta", ".vemradelta").empty());
  EXPECT_FALSE(test_util::ReadFile(r1 + "/manifest.json").empty());
  EXPECT_EQ(test_util::ReadFile(r1 + "/ignore").front(), '[');
  const std::string metafile = test_util::ReadFile(t1 + "/metafile.json");
  for (const char* item : {R"("name": "bin/link")", R"("link": "../data/a.txt")", R"("link": "data")", R"("attr": 4)"})
    EXPECT_NE(metafile.find(item), std::string::npos) << item;

  const std::string piece = First(r1 + "/pieces", ".vemrapiece");
  Flip(piece, 0);
  output.clear();
  EXPECT_EQ(content_rig::Produce("check " + r1, &output), 1) << output;
  const std::string delta = First(r3 + "/delta", ".vemradelta");
  Flip(delta, 2);
  output.clear();
  EXPECT_NE(content_rig::Produce("check " + r3, &output), 0) << output;
}

}  // namespace
