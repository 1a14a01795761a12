// The disk-image task types against a scripted stand-in for the tool (the
// task logic: mount points, markers, exit codes, "mounted" and the eject),
// the system tool's argument vectors against stand-in mount programs, and,
// as root in a private mount namespace, real squashfs and ext4 images
// checked with findmnt and losetup.

#include "workflow/diskimagetasks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/notification.h"
#include "core/path.h"
#include "core/platform_process.h"
#include "core/str.h"
#include "tests/workflow/workflow_test_util.h"
#include "workflow/diskimagetool.h"

namespace {

using workflow::DiskImageRequest;
using workflow_test::Errors;
using workflow_test::Holds;
using workflow_test::RunToEnd;
using workflow_test::TestWorkflow;
using test_util::ReadFile;

// Registering at static initialisation puts the environment in place before the first test runs.
// gtest takes ownership of the object, so nothing here deletes it.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new test_util::CentreEnvironment);
namespace fs = std::filesystem;

// One matching line is enough. This serves tool output, where a test knows part of the line but
// does not pin the rest.
bool LoggedContaining(const TestWorkflow& w, std::string_view text) {
  for (const std::string& line : w.lines)
    if (Holds(line, text)) return true;
  return false;
}

// Answers each run with the next script: its output pieces one a pass, then
// whether it started.
class FakeTool : public workflow::DiskImageTool {
 public:
  struct Script {
    // The default script prints the end marker with status 0, so a test that queues nothing gets a
    // tool that succeeds at both attach and eject.
    std::vector<std::string> pieces = {"**EOP**0\n"};
    bool started = true;
  };

  // The tool under test is a global pointer, so constructing a fake replaces it and destroying the
  // fake clears it. Two fakes alive at once would overwrite one another.
  FakeTool() { workflow::DiskImageTool_Set(this); }
  ~FakeTool() override { workflow::DiskImageTool_Set(nullptr); }

  std::unique_ptr<workflow::DiskImageRun> Run(const DiskImageRequest& request, OutputFunction output,
                                              CompleteFunction complete) override {
    // Requests are recorded before a script is chosen, so a run scripted as not starting still
    // shows up here.
    requests.push_back(request);
    Script script;
    // Scripts are used up in the order of the runs: with "mounted" set, the first answers the
    // attach and the second the eject. Once the queue is empty the default script applies.
    if (!scripts.empty()) {
      script = scripts.front();
      scripts.pop_front();
    }
    return std::make_unique<FakeRun>(std::move(script), std::move(output), std::move(complete));
  }

  std::deque<Script> scripts;
  std::vector<DiskImageRequest> requests;

 private:
  // Plays its script from the process observer, so no callback fires inside Run itself. Two pieces
  // take two passes, and completion comes on the third.
  class FakeRun : public workflow::DiskImageRun {
   public:
    FakeRun(Script script, OutputFunction output, CompleteFunction complete)
        : script_(std::move(script)), output_(std::move(output)), complete_(std::move(complete)) {
      NotificationCenter_AddProcessObserver(sender_.c_str(), this, OnPass);
    }
    ~FakeRun() override {
      *alive_ = false;
      // The removal names the same sender, user and function as the constructor did. Without it a
      // later pass would call OnPass with a pointer to a destroyed run.
      NotificationCenter_RemoveProcessObserver(sender_.c_str(), this, OnPass);
    }

   private:
    static bool OnPass(void* user, const char*, const char*, const char*, void*) {
      auto* self = static_cast<FakeRun*>(user);
      const auto alive = self->alive_;
      if (self->next_ < self->script_.pieces.size()) {
        // The callback is copied to a local because calling it may destroy this run and output_
        // with it. For the same reason next_ moves on before the call and self is not used after
        // it.
        const auto output = self->output_;
        output(self->script_.pieces[self->next_++]);
        return true;
      }
      // The observer stays registered until the run is destroyed, so passes after completion end
      // here and the completion callback fires once.
      if (self->completed_) return true;
      self->completed_ = true;
      const auto complete = self->complete_;
      complete(self->script_.started);
      return true;
    }
    Script script_;
    OutputFunction output_;
    CompleteFunction complete_;
    std::string sender_ = String_Guid();
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    size_t next_ = 0;
    bool completed_ = false;
  };
};

class DiskImageTest : public ::testing::Test {
 protected:
  // Mount points then fall inside the fixture's temporary folder, which makes their full paths
  // predictable.
  void SetUp() override { workflow::internal::SetVolumesDirectory(dir_.Path("volumes")); }
  void TearDown() override { workflow::internal::SetVolumesDirectory(""); }
  std::string Volumes() const { return dir_.Path("volumes") + "/"; }

  test_util::TempDir dir_;
  FakeTool tool_;
};

// The body is pasted below "t:", so its lines must carry a two-space indent. Beside it stand two
// tasks to name in "mounted": m, which logs a line, and fail, which raises Sub_Failed.
std::string Doc(const std::string& body) {
  return "t:\n" + body + "\nm:\n  type: Log\n  message: ran mounted\nfail:\n  type: Error\n  message: Sub_Failed\n";
}

TEST_F(DiskImageTest, MountPointFromTheImagePathOrTarget) {
  const std::string image = dir_.Path("My 'Game'.dmg");
  std::string digest;
  // Python works out the expected SHA-1 of the path independently of the code under test. Inside
  // the shell's single quotes each ' of the name is written '\'', which closes the quotes, adds an
  // escaped quote and opens them again.
  ASSERT_EQ(test_util::RunCommand(std::string(test_util::kPython) +
                                      " -c \"import hashlib,sys; print(hashlib.sha1(sys.argv[1].encode()).hexdigest())\" '" +
                                      dir_.Path("My '\\''Game'\\''.dmg") + "'",
                                  &digest),
            0);
  digest = std::string(StringTrim(digest));
  // A SHA-1 is 20 bytes, so 40 hex digits. The print's line feed has to be trimmed first or the
  // length would be 41.
  ASSERT_EQ(digest.size(), 40u);
  TestWorkflow w(Doc("  type: DMGMount\n  path: \"" + image + "\""));
  EXPECT_EQ(Errors(RunToEnd(w, "t")), R"("errors":[])");
  // Without "mounted" the image stays attached, so the attach is the only request.
  ASSERT_EQ(tool_.requests.size(), 1u);
  EXPECT_EQ(tool_.requests[0].arguments,
            (std::vector<std::string>{"attach", image, "-mountpoint", Volumes() + digest + "/", "-nobrowse"}));
  EXPECT_TRUE(w.Logged("Hdiutil mounting - " + Volumes() + digest + "/"));
  EXPECT_TRUE(w.Logged("Hdiutil mount exitcode 0"));

  // A target takes the place of the digest as the folder's name, and its space must survive within
  // one argument. Elevated arrives in the request as rights 1.
  TestWorkflow named(Doc("  type: DMGMount\n  path: \"" + image + "\"\n  target: Game Volume\n  elevationRights: Elevated"));
  RunToEnd(named, "t");
  ASSERT_EQ(tool_.requests.size(), 2u);
  EXPECT_EQ(tool_.requests[1].arguments[3], Volumes() + "Game Volume/");
  EXPECT_EQ(tool_.requests[1].rights, 1);

  TestWorkflow eject(Doc("  type: DMGUnmount\n  path: /mnt/x"));
  RunToEnd(eject, "t");
  // The path to eject is passed on as given, with no slash added and no volumes folder put before
  // it.
  EXPECT_EQ(tool_.requests.back().arguments, (std::vector<std::string>{"eject", "/mnt/x", "-force"}));
}

TEST_F(DiskImageTest, HostileTargetsAreRefused) {
  // The quoted entries are YAML: one is an empty string, and in the other the escape \0 becomes a
  // real NUL byte. The last is a plain scalar holding a backslash.
  for (const char* target : {"..", ".", "a/b", "../../etc", "\"\"", "\"a\\0b\"", "a\\b"}) {
    SCOPED_TRACE(target);
    TestWorkflow w(Doc(std::string("  type: DMGMount\n  path: /x.img\n  target: ") + target));
    EXPECT_EQ(Errors(RunToEnd(w, "t")), R"("errors":["Task_Error_InvalidArg"])");
  }
  // Refusal comes before the tool is asked to run, so not one of the targets left a request.
  EXPECT_TRUE(tool_.requests.empty());
  TestWorkflow missing(Doc("  type: DMGUnmount"));
  EXPECT_EQ(Errors(RunToEnd(missing, "t")), R"("errors":["Task_Error_MissingArg"])");
  EXPECT_TRUE(missing.Logged("\"path\" argument not defined"));
}

// The status is read only once its line feed is there, however the output
// is cut; a failed attach runs no "mounted" and ejects nothing.
TEST_F(DiskImageTest, MarkerCutAnywhereAndErrorMap) {
  const std::string text = "mount: wrong fs type\n**EOP**32\n";
  // The text is 31 bytes and both ends are included, so the first or the second piece may be
  // empty. The cut at 29 leaves "**EOP**3" in the first piece: reading the status at once would
  // give 3 instead of 32.
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    SCOPED_TRACE(cut);
    tool_.scripts.push_back({{text.substr(0, cut), text.substr(cut)}, true});
    TestWorkflow w(Doc("  type: DMGMount\n  path: /x.img\n  mounted: m"));
    EXPECT_EQ(Errors(RunToEnd(w, "t")), R"("errors":["DiskImage_Error_Mount"])");
    EXPECT_EQ(workflow_test::CountLinesEnding(w.lines, "Hdiutil mount exitcode 32"), 1);
    EXPECT_TRUE(LoggedContaining(w, "Hdiutil output: mount: wrong fs type"));
    EXPECT_FALSE(w.Logged("ran mounted"));
  }
  // Drops the requests of the cut loop, so the count at the end covers the two map cases alone.
  tool_.requests.clear();
  struct Case {
    const char* map;
    const char* errors;
  } cases[] = {{"{\"32\": Mount_32}", R"("errors":["Mount_32"])"}, {"{\"5\": Mount_5}", R"("errors":[])"}};
  for (const Case& c : cases) {
    // The status is hexadecimal here: 0x20 is 32. The first map names 32 and gives its own error.
    // The second names only 5, so 32 counts as no error, yet "mounted" still does not run.
    tool_.scripts.push_back({{"**EOP**0x20\n"}, true});
    TestWorkflow w(Doc(std::string("  type: DMGMount\n  path: /x.img\n  mounted: m\n  errorMap: ") + c.map));
    EXPECT_EQ(Errors(RunToEnd(w, "t")), c.errors);
    EXPECT_FALSE(w.Logged("ran mounted"));
  }
  EXPECT_EQ(tool_.requests.size(), 2u);  // no eject after a failed attach
}

TEST_F(DiskImageTest, MountedThenEjectKeepingErrors) {
  TestWorkflow w(Doc("  type: DMGMount\n  path: /x.img\n  target: v\n  mounted: m"));
  EXPECT_EQ(Errors(RunToEnd(w, "t")), R"("errors":[])");
  EXPECT_TRUE(w.Logged("ran mounted"));
  ASSERT_EQ(tool_.requests.size(), 2u);
  // The eject must name the very mount point the attach was given, trailing slash included.
  EXPECT_EQ(tool_.requests[1].arguments, (std::vector<std::string>{"eject", Volumes() + "v/", "-force"}));

  // A failing "mounted" and a failing eject: the first stays, the second is
  // only logged.
  tool_.scripts.push_back({{"**EOP**0\n"}, true});
  tool_.scripts.push_back({{"busy\n**EOP**16\n"}, true});
  TestWorkflow failing(Doc("  type: DMGMount\n  path: /x.img\n  mounted: fail"));
  EXPECT_EQ(Errors(RunToEnd(failing, "t")), R"("errors":["Sub_Failed"])");
  // The eject's status is logged in the same words as the attach's, so the 16 is what tells them
  // apart.
  EXPECT_TRUE(failing.Logged("Hdiutil mount exitcode 16"));

  // A tool that cannot start ends the task.
  tool_.scripts.push_back({{}, false});
  TestWorkflow broken(Doc("  type: DMGMount\n  path: /x.img\n  mounted: m"));
  EXPECT_EQ(Errors(RunToEnd(broken, "t")), R"("errors":["DiskImage_Error_Launch"])");
  EXPECT_FALSE(broken.Logged("ran mounted"));
}

// The system tool with stand-in mount programs that dump their arguments.
class SystemToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    workflow::internal::SetVolumesDirectory(dir_.Path("volumes"));
    for (const char* name : {"mount", "umount"}) {
      const std::string path = dir_.Path(name);
      // The arguments are written with a NUL after each, so spaces and quotes inside one cannot be
      // mistaken for a boundary. The exit code comes from the environment, which the script
      // inherits from the test, and is 0 when the variable is unset.
      std::ofstream(path) << "#!/bin/sh\nprintf '%s\\0' \"$@\" > " << dir_.Path(std::string(name) + ".args")
                          << "\necho " << name << " says hi\nexit ${KL_FAKE_MOUNT_CODE:-0}\n";
      fs::permissions(path, fs::perms::owner_all);
    }
    workflow::internal::SetMountPrograms(dir_.Path("mount"), dir_.Path("umount"));
    // The tool is told it has root, so these tests run as any user. The previous provider is kept
    // for TearDown, which restores it even when a test has swapped in NotRoot.
    previous_ = core::internal::SetElevatedProvider(Root);
  }
  void TearDown() override {
    core::internal::SetElevatedProvider(previous_);
    workflow::internal::SetMountPrograms("", "");
    workflow::internal::SetVolumesDirectory("");
    unsetenv("KL_FAKE_MOUNT_CODE");
  }
  static bool Root() { return true; }
  static bool NotRoot() { return false; }

  test_util::TempDir dir_;
  core::internal::ElevatedProvider previous_ = nullptr;
};

TEST_F(SystemToolTest, ProgramsGetOneArgumentPerItem) {
  // A space and both kinds of quote in the name would split or break the argument if it ever
  // passed through a shell unquoted.
  const std::string image = dir_.Path("a b'c\".img");
  std::ofstream(image) << "not an image";
  std::string quoted;  // YAML single quotes: ' doubled
  for (const char c : image) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  TestWorkflow w(Doc("  type: DMGMount\n  path: '" + quoted + "'\n  target: v\n  mounted: m"));
  EXPECT_EQ(Errors(RunToEnd(w, "t")), R"("errors":[])");
  const std::string nul(1, '\0');
  const std::string point = dir_.Path("volumes") + "/v/";
  // Four arguments are expected: -o, its option list as one item, the image and the mount point.
  EXPECT_EQ(ReadFile(dir_.Path("mount.args")), "-o" + nul + "loop,ro,nodev,nosuid" + nul + image + nul + point + nul);
  EXPECT_EQ(ReadFile(dir_.Path("umount.args")), "-l" + nul + point + nul);
  EXPECT_TRUE(w.Logged("ran mounted"));
  EXPECT_FALSE(fs::exists(point));  // the eject removes the folder it made

  setenv("KL_FAKE_MOUNT_CODE", "32", 1);
  TestWorkflow failing(Doc("  type: DMGMount\n  path: '" + quoted + "'\n  mounted: m"));
  EXPECT_EQ(Errors(RunToEnd(failing, "t")), R"("errors":["DiskImage_Error_Mount"])");
  EXPECT_TRUE(LoggedContaining(failing, "Hdiutil output: mount says hi"));

  // Refusals that run nothing.
  fs::remove(dir_.Path("mount.args"));
  std::string koly(4096, '\0');
  // Puts "koly" at byte 3584, the start of the last 512 bytes, where an Apple disk image keeps its
  // trailer.
  koly.replace(koly.size() - 512, 4, "koly");
  std::ofstream(dir_.Path("mac.dmg"), std::ios::binary) << koly;
  TestWorkflow mac(Doc("  type: DMGMount\n  path: " + dir_.Path("mac.dmg")));
  EXPECT_EQ(Errors(RunToEnd(mac, "t")), R"("errors":["DiskImage_Error_Mount"])");
  EXPECT_TRUE(mac.Logged("Disk image format not supported on this platform (" + dir_.Path("mac.dmg") + ")"));
  // The same image is used again without root. The log now names the missing root, so that check
  // comes before the look at the format.
  core::internal::SetElevatedProvider(NotRoot);
  TestWorkflow user(Doc("  type: DMGMount\n  path: " + dir_.Path("mac.dmg")));
  EXPECT_EQ(Errors(RunToEnd(user, "t")), R"("errors":["DiskImage_Error_Mount"])");
  EXPECT_TRUE(user.Logged("Mounting a disk image needs root (elevationRights Elevated)"));
  // The file was removed before these two cases, so its absence shows that neither started the
  // mount program.
  EXPECT_FALSE(fs::exists(dir_.Path("mount.args")));
}

// Real images, in a private mount namespace of a child of this test (a
// crash there leaves no mount behind).
bool CanMount(std::string* why) {
  // The string must come in empty, since the result is whether it still is. The first obstacle
  // found is the one reported.
  if (geteuid() != 0) *why = "mounting needs root";
  else if (access("/dev/loop-control", F_OK) != 0) *why = "no /dev/loop-control";
  else if (access("/usr/bin/mksquashfs", X_OK) != 0) *why = "mksquashfs is not installed (squashfs-tools)";
  else if (access("/usr/bin/unshare", X_OK) != 0) *why = "unshare is not installed";
  return why->empty();
}

TEST(DiskImageRealTest, InPrivateNamespace) {
  std::string why;
  if (!CanMount(&why)) GTEST_SKIP() << why;
  std::string output;
  // The test binary starts itself again inside the new namespace. The path uses this process's
  // number because /proc/self/exe would be resolved by unshare and name unshare itself. Private
  // propagation keeps the mounts out of the parent's namespace.
  const int status = test_util::RunCommand(
      "KL_DMG_NAMESPACE=1 /usr/bin/unshare -m --propagation private /proc/" + std::to_string(getpid()) +
          "/exe --gtest_filter=DiskImageRealTest.Images",
      &output);
  // Some machines have the loop control device but cannot set up a loop. That counts as a skip, so
  // it is looked for before the status is judged.
  if (output.find("Failed to set up loop") != std::string::npos) GTEST_SKIP() << output;
  EXPECT_EQ(status, 0) << output;
  // A child whose test was skipped, or whose filter matched nothing, also exits with 0, so the
  // count of passed tests is needed as well.
  EXPECT_TRUE(Holds(output, "[  PASSED  ] 1 test")) << output;
}

TEST(DiskImageRealTest, Images) {
  if (!std::getenv("KL_DMG_NAMESPACE")) GTEST_SKIP() << "runs inside InPrivateNamespace";
  test_util::TempDir dir;
  workflow::internal::SetVolumesDirectory(dir.Path("volumes"));
  fs::create_directories(dir.Path("src/sub"));
  std::ofstream(dir.Path("src/sub/hello.txt")) << "hello from the image\n";
  std::string log;
  ASSERT_EQ(test_util::RunCommand("/usr/bin/mksquashfs " + dir.Path("src") + " " + dir.Path("a.squashfs") +
                                      " -quiet -noappend",
                                  &log),
            0)
      << log;
  // With -d, mkfs fills the new file system from the folder, so making the image needs no mount.
  ASSERT_EQ(test_util::RunCommand("/usr/sbin/mkfs.ext4 -q -d " + dir.Path("src") + " " + dir.Path("b.ext4") + " 8M",
                                  &log),
            0)
      << log;
  for (const char* image : {"a.squashfs", "b.ext4"}) {
    SCOPED_TRACE(image);
    const std::string copy = dir.Path(std::string(image) + ".copy");
    const std::string point = dir.Path("volumes") + "/vol/";
    // "mounted" copies a file out of the image to a path outside it, so the contents can still be
    // checked once the eject is done.
    TestWorkflow w("t:\n  type: DMGMount\n  path: " + dir.Path(image) +
                   "\n  target: vol\n  mounted: copy\ncopy:\n  type: FileCopy\n  sourcePath: " + point +
                   "sub/hello.txt\n  targetPath: " + copy + "\n");
    // The streamed part is evaluated only when the check fails, so dmesg runs just then.
    EXPECT_EQ(Errors(RunToEnd(w, "t", 60)), R"("errors":[])") << test_util::RunCommand("dmesg | tail -3", &log) << log;
    EXPECT_EQ(ReadFile(copy), "hello from the image\n");
    std::string mounts;
    // findmnt exits with a non-zero status when it finds no mount, which is the wanted result. The
    // trailing slash is cut off because mount points are listed without one.
    EXPECT_NE(test_util::RunCommand("/usr/bin/findmnt -n " + point.substr(0, point.size() - 1), &mounts), 0) << mounts;
    std::string loops;
    // Lists the loop devices backed by this image. Empty output means the eject released the
    // device as well as the mount.
    test_util::RunCommand("/usr/sbin/losetup -j " + dir.Path(image), &loops);
    EXPECT_EQ(loops, "");
    EXPECT_FALSE(fs::exists(point));
  }
  // 65536 bytes of 'r' hold no file system, so here the real mount program does the refusing.
  std::ofstream(dir.Path("random.img"), std::ios::binary) << std::string(1 << 16, 'r');
  TestWorkflow random("t:\n  type: DMGMount\n  path: " + dir.Path("random.img") + "\n");
  EXPECT_EQ(Errors(RunToEnd(random, "t", 60)), R"("errors":["DiskImage_Error_Mount"])");
  workflow::internal::SetVolumesDirectory("");
}

}  // namespace
