#include "core/filesystemscript.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/coreinterop.h"
#include "core/dictionary.h"
#include "core/hash.h"
#include "tests/core/test_util.h"

namespace {

namespace fs = std::filesystem;

// One call of the script class, as the interop core hands it over.
struct Call : test_util::ScriptCall {
  using ScriptCall::ScriptCall;
  Call& With(const char* key, const std::string& value) {
    Dictionary_AddString(args, key, std::string_view(value), nullptr);
    return *this;
  }
  Call& With(const char* key, bool value) {
    Dictionary_AddBoolean(args, key, value, nullptr);
    return *this;
  }
  bool Run() { return Path_Invoke(nullptr, args, result); }
  bool Boolean() {
    EXPECT_TRUE(Run());
    return Dictionary_GetBooleanByKey(result, "returnValue").value_or(false);
  }
  std::string String() {
    EXPECT_TRUE(Run());
    return Dictionary_GetStringByKey(result, "returnValue").value_or("?");
  }
  int64_t Int() {
    EXPECT_TRUE(Run());
    int64_t v = -12345;
    Dictionary_GetInt64ByKey(result, "returnValue", &v);
    return v;
  }
  double Number() {
    EXPECT_TRUE(Run());
    double v = -1;
    Dictionary_GetFloatByKey(result, "returnValue", &v);
    return v;
  }
};

class FileSystemScriptTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(temp_.path().empty()); }
  std::string P(const std::string& name) const { return (dir_ / name).string(); }
  test_util::TempDir temp_{"filesystemscript_test"};
  fs::path dir_{temp_.path()};
};

TEST_F(FileSystemScriptTest, TheCoreProviderOffersItWithoutState) {
  char id[64] = "x";
  InteropInvokeFunction invoke = nullptr;
  InteropReleaseFunction release = nullptr;
  InteropProcessFunction process = nullptr;
  void* context = &id;
  ASSERT_TRUE(CoreInterop_CreateInstance("QVX.FileSystem", id, sizeof(id), nullptr, nullptr, &invoke, &release,
                                         &process, &context));
  EXPECT_EQ(invoke, &Path_Invoke);
  EXPECT_EQ(release, nullptr);
  EXPECT_EQ(process, nullptr);
  EXPECT_EQ(context, nullptr);
}

TEST_F(FileSystemScriptTest, PathAlgebra) {
  EXPECT_EQ(Call("pathResolve").With("path", std::string("/a//b/../c/")).String(), "/a/c/");
  EXPECT_EQ(Call("pathFixSlash").With("path", std::string("/a\\b")).With("trailingSlash", true).String(), "/a/b/");
  EXPECT_EQ(Call("pathFixSlash").With("path", std::string("/a/b/")).With("trailingSlash", false).String(), "/a/b");
  EXPECT_TRUE(Call("pathCompare").With("path", std::string("/A/b")).With("comparePath", std::string("/a\\B/"))
                  .With("ignoreCase", true).Boolean());
  EXPECT_FALSE(Call("pathCompare").With("path", std::string("/A/b")).With("comparePath", std::string("/a/b"))
                   .With("ignoreCase", false).Boolean());
  EXPECT_EQ(Call("pathParseName").With("path", std::string("/x/file.tar.gz")).With("removeExtension", true).String(),
            "file.tar");
  EXPECT_EQ(Call("pathParseExtension").With("path", std::string("/x/file.txt")).With("includeDot", true).String(),
            ".txt");
  EXPECT_EQ(Call("pathParseExtension").With("path", std::string("/x/README")).With("includeDot", true).String(), "");
  EXPECT_EQ(Call("pathParseDirectory").With("path", std::string("/x/y/file")).String(), "/x/y/");
  EXPECT_EQ(Call("pathConvertToUrl").With("path", std::string("/x/y")).String(), "file:///x/y");
  EXPECT_EQ(Call("pathConvertFromUrl").With("url", std::string("file:///x/y")).String(), "/x/y");
  EXPECT_EQ(Call("pathConvertFromUrl").With("url", std::string("https://example.com/x")).String(), "");
}

TEST_F(FileSystemScriptTest, FilesAndDirectories) {
  std::ofstream(P("a.txt")) << "hello";
  EXPECT_TRUE(Call("fileExists").With("path", P("a.txt")).Boolean());
  EXPECT_TRUE(Call("fileExists").With("path", dir_.string()).Boolean());
  EXPECT_FALSE(Call("fileExists").With("path", P("none")).Boolean());
  EXPECT_EQ(Call("fileGetSize").With("path", P("a.txt")).Int(), 5);
  EXPECT_EQ(Call("fileGetSize").With("path", P("none")).Int(), -1);

  EXPECT_TRUE(Call("fileCopy").With("sourceFilename", P("a.txt")).With("targetFilename", P("sub/b.txt"))
                  .With("failIfExists", true).Boolean());
  EXPECT_FALSE(Call("fileCopy").With("sourceFilename", P("a.txt")).With("targetFilename", P("sub/b.txt"))
                   .With("failIfExists", true).Boolean());
  // failIfExists is required.
  Call missing("fileCopy");
  missing.With("sourceFilename", P("a.txt")).With("targetFilename", P("c.txt"));
  EXPECT_FALSE(missing.Run());
  EXPECT_FALSE(missing.HasAnswer());
  EXPECT_FALSE(fs::exists(P("c.txt")));

  // Rename replaces an existing target.
  std::ofstream(P("sub/old.txt")) << "old";
  EXPECT_TRUE(Call("fileRename").With("sourceFilename", P("sub/b.txt")).With("targetFilename", P("sub/old.txt"))
                  .Boolean());
  EXPECT_FALSE(fs::exists(P("sub/b.txt")));
  EXPECT_EQ(fs::file_size(P("sub/old.txt")), 5u);

  EXPECT_EQ(Call("fileErase").With("path", P("sub/old.txt")).Int(), 0);
  EXPECT_FALSE(fs::exists(P("sub/old.txt")));
  EXPECT_EQ(Call("fileErase").With("path", P("never-there")).Int(), 0);
  // A folder is not erased as a file, and the answer says so.
  EXPECT_EQ(Call("fileErase").With("path", P("sub")).Int(), EISDIR + 100000);
  EXPECT_TRUE(fs::is_directory(P("sub")));

  EXPECT_EQ(Call("directoryCreate").With("path", P("n/e/w")).Int(), 0);
  EXPECT_TRUE(Call("directoryExists").With("path", P("n/e/w")).Boolean());
  EXPECT_EQ(Call("directoryCreate").With("path", P("a.txt/inner")).Int(), ENOTDIR + 100000);
  EXPECT_TRUE(Call("directoryIsEmpty").With("path", P("n/e/w")).Boolean());
  std::ofstream(P("n/e/w/.DS_Store")) << "x";
  EXPECT_FALSE(Call("directoryIsEmpty").With("path", P("n/e/w")).Boolean());
  EXPECT_TRUE(Call("directoryIsEmpty").With("path", P("n/e/w")).With("ignoreMetadata", true).Boolean());
  EXPECT_EQ(Call("directoryErase").With("path", P("n")).Int(), 0);
  EXPECT_FALSE(fs::exists(P("n")));
  EXPECT_EQ(Call("directoryErase").With("path", P("n")).Int(), 0);
  EXPECT_FALSE(Call("directoryExists").With("path", P("a.txt")).Boolean());
}

TEST_F(FileSystemScriptTest, TimesSpaceAndGroup) {
  std::ofstream(P("t")) << "x";
  const struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, P("t").c_str(), times, 0), 0);
  EXPECT_EQ(Call("getModifiedTime").With("path", P("t")).Number(), 1600000000.0);
  EXPECT_GT(Call("getCreationTime").With("path", P("t")).Number(), 0);
  EXPECT_EQ(Call("getModifiedTime").With("path", P("none")).Number(), 0);
  EXPECT_GT(Call("getFreeDiskSpace").With("path", dir_.string() + "/").Int(), 0);
  EXPECT_EQ(Call("getFreeDiskSpace").With("path", dir_.string()).Int(), -1);
  EXPECT_FALSE(Call("setGroup").With("path", P("t")).With("type", std::string("no-such-group-or-user")).Boolean());
  EXPECT_TRUE(Call("setGroup").With("path", P("t")).With("type", std::string("Everyone")).Boolean());
  struct stat st;
  ASSERT_EQ(stat(P("t").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0775u);
}

}  // namespace
