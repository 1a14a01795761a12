// The content producer's self-check: every piece object decodes to its
// piece and hashes to its digest, and every delta, turned back into RFC 3284
// form, decodes with xdelta3 to its target. A flipped byte in an object or
// a delta is caught.

#include <gtest/gtest.h>

#include <fstream>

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
  const std::string r1 = dir.Path("R1"), r2 = dir.Path("R2"), r3 = dir.Path("R3");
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
      {"check " + r1},
      {"check " + r2},
      {"check " + r3},
  };
  for (const Step& s : steps) ASSERT_EQ(content_rig::Produce(s.arguments, &output), 0) << s.arguments << "\n" << output;
  EXPECT_FALSE(First(r2 + "/delta", ".vemradelta").empty());
  EXPECT_FALSE(First(r3 + "/delta", ".vemradelta").empty());
  EXPECT_FALSE(test_util::ReadFile(r1 + "/manifest.json").empty());
  EXPECT_EQ(test_util::ReadFile(r1 + "/ignore").front(), '[');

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
