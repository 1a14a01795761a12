#include "core/webshare.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/debug.h"
#include "tests/core/test_util.h"

namespace {

// The share is made after start-up and used until the process ends: the
// debug layer's removal (which hands the allocator back) must not make its
// release at exit a bad free.
TEST(WebShareTest, OutlivesTheDebugLayerToTheProcessEnd) {
  test_util::TempDir dir("kl_webshare");
  const std::string path = dir.Path("share.log");
  EXPECT_EXIT(
      {
        Debug_Init(path.c_str(), nullptr, 0x2);
        (void)core::WebRequestShare::Get().Handle();
        Debug_Remove();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
