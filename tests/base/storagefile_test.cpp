// ctest-labels: tsan
// The installed tree as a storage: writes through partial names, finishing
// (size, name, time, mode, links), repairs that change nothing, erasing
// with the collapse of empty folders, the ignore file, and containment:
// no name and no planted link leads a write, rename or erase out of the
// tree, and nothing but a regular file in a file's place is ever opened.
// Also a get of every piece of the producer's seeded versions.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "tests/base/storage_rig.h"

namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new web_rig::Environment);

namespace fs = std::filesystem;
using storage_rig::B64;
using storage_rig::MetaFile;
using storage_rig::Request;
using storage_rig::Sha1;
namespace flag = base::storage_flag;

struct File {
  std::string name;
  std::string data;
  int pad;
  double mtime;
  int attr;  // -1: none
  std::string link;
};

// A version of the given files, pieces of 16, padding per file.
struct Version {
  explicit Version(std::vector<File> list) : files(std::move(list)) {
    for (const File& f : files) stream += f.data + std::string(static_cast<size_t>(f.pad), '\0');
    std::string doc = R"({"id":"v","files":[)";
    for (size_t i = 0; i < files.size(); ++i) {
      const File& f = files[i];
      char mtime[64];
      snprintf(mtime, sizeof(mtime), "%.6f", f.mtime);
      doc += std::string(i ? "," : "") + "{\"name\":\"" + f.name + "\",\"size\":" + std::to_string(f.data.size()) +
             ",\"pad\":" + std::to_string(f.pad) + ",\"mtime\":" + mtime;
      if (f.attr >= 0) doc += ",\"attr\":" + std::to_string(f.attr);
      if (!f.link.empty()) doc += ",\"link\":\"" + f.link + "\"";
      doc += "}";
    }
    doc += R"(],"pieces":{"size":16,"digests":[)";
    for (size_t at = 0, i = 0; at < stream.size(); at += 16, ++i)
      doc += std::string(i ? "," : "") + "\"" + B64(Sha1(stream.substr(at, 16))) + "\"";
    doc += "]}}";
    mf = std::make_unique<MetaFile>(doc);
  }
  int Pieces() const { return static_cast<int>((stream.size() + 15) / 16); }
  const base::FileListMember& Member(size_t i) const { return MetaFile_GetFileList(mf->handle).Members()[i]; }
  std::vector<File> files;
  std::string stream;
  std::unique_ptr<MetaFile> mf;
};

std::string Config(const std::string& root, const std::string& extra = "") {
  return "{\"type\":\"file\",\"path\":\"" + root + "\"" + extra + "}";
}

struct Tree : storage_rig::Storage {
  explicit Tree(const std::string& root, const std::string& extra = "") : storage_rig::Storage(Config(root, extra)) {
    Storage_SetLogCallback(&storage, &lines, storage_rig::Lines::Print);
  }
  int PutPiece(const Version& v, int piece) {
    Request r(v.mf->handle, {piece});
    r.Fill(v.stream.substr(static_cast<size_t>(piece) * 16, 16), flag::kPad);
    return Put(r.handle).code;
  }
  int GetPiece(const Version& v, int piece) {
    Request r(v.mf->handle, {piece});
    return Get(r.handle).code;
  }
  storage_rig::Lines lines;
};

struct stat Stat(const std::string& path) {
  struct stat info {};
  lstat(path.c_str(), &info);
  return info;
}

bool Exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

TEST(StorageFile, WritesGoThroughThePartialNameAndFinishingSetsEverything) {
  test_util::TempDir dir("kl_sfile");
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += static_cast<char>('A' + i % 26);
  Version v({{"sub/deep/a.bin", forty, 8, 1600000000.123456, 4, ""}, {"b.txt", "hello", 11, 1500000000, 1, ""}});
  Tree tree(dir.path());
  ASSERT_TRUE(tree.configured);
  EXPECT_EQ(tree.status & kStorageStatusEmpty, kStorageStatusEmpty);
  const std::string a = dir.Path("sub/deep/a.bin");
  EXPECT_EQ(tree.PutPiece(v, 0), 0);
  EXPECT_TRUE(Exists(a + ".vemrapartial"));
  EXPECT_FALSE(Exists(a));
  EXPECT_EQ(tree.PutPiece(v, 1), 0);
  EXPECT_EQ(tree.PutPiece(v, 2), 0);  // a spans pieces: left for FileComplete
  EXPECT_FALSE(Exists(a));
  EXPECT_EQ(tree.FileComplete(v.Member(0)).code, 0);
  ASSERT_TRUE(Exists(a));
  EXPECT_FALSE(Exists(a + ".vemrapartial"));
  EXPECT_EQ(test_util::ReadFile(a), forty);
  struct stat info = Stat(a);
  EXPECT_EQ(info.st_mtim.tv_sec, 1600000000);
  EXPECT_NEAR(info.st_mtim.tv_nsec, 123456000, 2);
  EXPECT_EQ(info.st_mode & 0111, (info.st_mode & 0444) >> 2);
  EXPECT_NE(info.st_mode & 0100, 0u);
  EXPECT_TRUE(tree.lines.Has("File complete (sub/deep/a.bin)"));
  // A file inside one piece is finished by its own write; read-only.
  EXPECT_EQ(tree.PutPiece(v, 3), 0);
  const std::string b = dir.Path("b.txt");
  ASSERT_TRUE(Exists(b));
  EXPECT_EQ(test_util::ReadFile(b), "hello");
  EXPECT_EQ(Stat(b).st_mode & 0222, 0u);
  EXPECT_EQ(Stat(b).st_mtim.tv_sec, 1500000000);

  // A repair of the intact tree: every piece reads back, nothing changes.
  const struct stat before = Stat(a), beforeB = Stat(b);
  Tree repair(dir.path());
  for (int i = 0; i < v.Pieces(); ++i) EXPECT_EQ(repair.GetPiece(v, i), 0) << i;
  EXPECT_EQ(repair.FileComplete(v.Member(0)).code, 0);
  EXPECT_EQ(repair.FileComplete(v.Member(1)).code, 0);
  for (const auto& [path, old] : {std::pair{a, before}, std::pair{b, beforeB}}) {
    const struct stat now = Stat(path);
    EXPECT_EQ(now.st_ino, old.st_ino) << path;
    EXPECT_EQ(now.st_ctim.tv_sec, old.st_ctim.tv_sec);
    EXPECT_EQ(now.st_ctim.tv_nsec, old.st_ctim.tv_nsec);
    EXPECT_FALSE(Exists(path + ".vemrapartial"));
  }
  // Writing a complete file again makes it partial at the open.
  Tree rewrite(dir.path());
  EXPECT_EQ(rewrite.PutPiece(v, 0), 0);
  EXPECT_TRUE(Exists(a + ".vemrapartial"));
  EXPECT_FALSE(Exists(a));
  // A mode changed behind our back is put right by the next finish.
  chmod(b.c_str(), 0755);
  Tree again(dir.path());
  EXPECT_EQ(again.FileComplete(v.Member(1)).code, 0);
  EXPECT_EQ(Stat(b).st_mode & 0333, 0u);
}

TEST(StorageFile, NoRootOrTheFileSystemsIsRefused) {
  for (const char* path : {"", "/", "/tmp/.."}) {
    EXPECT_FALSE(Tree(path).configured) << path;
    EXPECT_FALSE(storage_rig::Storage(std::string("{\"type\":\"filePiece\",\"path\":\"") + path + "\"}").configured)
        << path;
  }
  test_util::TempDir dir("kl_sfile");
  EXPECT_TRUE(Tree(dir.path()).configured);
}

TEST(StorageFile, SkipSwitchesEmptyAndMissingFiles) {
  test_util::TempDir dir("kl_sfile");
  Version v({{"t.bin", "0123456789", 6, 1400000000, 4, ""}, {"empty", "", 0, 1400000000, -1, ""},
             {"gone.bin", "abcdefghij", 6, 1400000000, -1, ""}});
  Tree tree(dir.path(), ",\"skipTimestamp\":true,\"skipAttributes\":true");
  EXPECT_EQ(tree.PutPiece(v, 0), 0);
  const struct stat info = Stat(dir.Path("t.bin"));
  EXPECT_NE(info.st_mtim.tv_sec, 1400000000);
  EXPECT_EQ(info.st_mode & 0111, 0u);
  // An empty file is made by finishing it; a missing one with bytes is skipped.
  EXPECT_EQ(tree.FileComplete(v.Member(1)).code, 0);
  EXPECT_TRUE(Exists(dir.Path("empty")));
  EXPECT_EQ(Stat(dir.Path("empty")).st_size, 0);
  EXPECT_EQ(tree.FileComplete(v.Member(2)).code, 0);
  EXPECT_FALSE(Exists(dir.Path("gone.bin")));
  EXPECT_TRUE(tree.lines.Has("Skipping File complete (gone.bin)"));
  // A file shorter on disk than its piece says: 962.
  test_util::WriteFile(dir.Path("gone.bin"), "abc");
  Tree reader(dir.path());
  EXPECT_EQ(reader.GetPiece(v, 1), 962);
}

TEST(StorageFile, LinksInTheWayAreRemovedNeverFollowed) {
  test_util::TempDir dir("kl_sfile"), outside("kl_sfile_out");
  test_util::WriteFile(outside.Path("x.bin"), "outside");
  Version v({{"sub/x.bin", "0123456789", 6, 1400000000, -1, ""}});
  fs::create_directories(dir.Path(""));
  ASSERT_EQ(symlink(outside.path().c_str(), dir.Path("sub").c_str()), 0);
  Tree tree(dir.path());
  EXPECT_EQ(tree.PutPiece(v, 0), 0);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir.Path("sub"))));
  EXPECT_EQ(test_util::ReadFile(dir.Path("sub/x.bin")), "0123456789");
  EXPECT_EQ(test_util::ReadFile(outside.Path("x.bin")), "outside");
  // A link in the file's own place goes too.
  fs::remove(dir.Path("sub/x.bin"));
  ASSERT_EQ(symlink(outside.Path("x.bin").c_str(), dir.Path("sub/x.bin").c_str()), 0);
  Tree again(dir.path());
  EXPECT_EQ(again.PutPiece(v, 0), 0);
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir.Path("sub/x.bin"))));
  EXPECT_EQ(test_util::ReadFile(outside.Path("x.bin")), "outside");
}

// What may sit where a file goes and is never opened or followed: a FIFO
// (an open would wait for a writer for ever), a socket, a link leading out
// of the tree, at the file's name or its partial name. A read takes it for
// missing, a write replaces it; a folder there is an error. A FIFO still
// waited on after a few seconds is given a writer, so that old behaviour
// fails the test instead of hanging it.
TEST(StorageFile, WhatSitsInAFilesPlaceIsNeverOpened) {
  test_util::TempDir outside("kl_sfile_out");
  test_util::WriteFile(outside.Path("target"), "outside");
  Version v({{"sub/x.bin", "0123456789", 6, 1400000000, -1, ""}});
  const int missing = 100000 + ENOENT;
  struct Case {
    const char* kind;
    const char* name;  // the place
  } cases[] = {{"fifo", "x.bin"}, {"socket", "x.bin"}, {"link", "x.bin"}, {"fifo", "x.bin.vemrapartial"},
               {"link", "x.bin.vemrapartial"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " at " + c.name);
    test_util::TempDir dir("kl_sfile");
    fs::create_directories(dir.Path("sub"));
    const std::string place = dir.Path(std::string("sub/") + c.name);
    if (std::string_view(c.kind) == "fifo") {
      ASSERT_EQ(mkfifo(place.c_str(), 0644), 0);
    } else if (std::string_view(c.kind) == "socket") {
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      ASSERT_LT(place.size(), sizeof(address.sun_path));
      std::strcpy(address.sun_path, place.c_str());
      ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
      close(fd);
    } else {
      ASSERT_EQ(symlink(outside.Path("target").c_str(), place.c_str()), 0);
    }
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
      for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (done) return;
      const int fd = open(place.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) close(fd);
    });
    {
      Tree tree(dir.path());
      Request r(v.mf->handle, {0});
      const storage_rig::Result got = tree.Get(r.handle);
      done = true;
      EXPECT_EQ(std::make_pair(got.code, got.code_ex), std::make_pair(964, missing));
      EXPECT_EQ(tree.PutPiece(v, 0), 0);
    }
    watchdog.join();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.Path("sub/x.bin"))));
    EXPECT_EQ(test_util::ReadFile(dir.Path("sub/x.bin")), "0123456789");
    EXPECT_FALSE(Exists(dir.Path("sub/x.bin.vemrapartial")));
    EXPECT_EQ(test_util::ReadFile(outside.Path("target")), "outside");
  }
  // A folder where the file goes is not removed: both fail with EISDIR.
  test_util::TempDir dir("kl_sfile");
  fs::create_directories(dir.Path("sub/x.bin/inner"));
  Tree tree(dir.path());
  Request r(v.mf->handle, {0});
  const storage_rig::Result got = tree.Get(r.handle);
  EXPECT_EQ(std::make_pair(got.code, got.code_ex), std::make_pair(964, 100000 + EISDIR));
  Request w(v.mf->handle, {0});
  w.Fill(v.stream.substr(0, 16), flag::kPad);
  const storage_rig::Result put = tree.Put(w.handle);
  EXPECT_EQ(std::make_pair(put.code, put.code_ex), std::make_pair(964, 100000 + EISDIR));
  EXPECT_TRUE(fs::is_directory(dir.Path("sub/x.bin/inner")));
}

// A file of another user in a folder of ours is replaced, not written in
// place: the installed file is ours. (Needs root to make the other's file.)
TEST(StorageFile, AnotherUsersFileInOurFolderIsReplaced) {
  if (geteuid() != 0) GTEST_SKIP() << "root makes the other user's file";
  test_util::TempDir dir("kl_sfile");
  Version v({{"x.bin", "0123456789", 6, 1400000000, -1, ""}});
  test_util::WriteFile(dir.Path("x.bin"), "theirs....");
  ASSERT_EQ(chown(dir.Path("x.bin").c_str(), 65534, 65534), 0);
  Tree tree(dir.path());
  Request r(v.mf->handle, {0});
  const storage_rig::Result got = tree.Get(r.handle);
  EXPECT_EQ(std::make_pair(got.code, got.code_ex), std::make_pair(964, 100000 + ENOENT));
  EXPECT_EQ(tree.PutPiece(v, 0), 0);
  EXPECT_EQ(test_util::ReadFile(dir.Path("x.bin")), "0123456789");
  EXPECT_EQ(Stat(dir.Path("x.bin")).st_uid, 0u);
}

TEST(StorageFile, LinkMembers) {
  test_util::TempDir dir("kl_sfile");
  Version v({{"t.txt", "0123456789", 6, 1400000000, -1, ""}, {"l/link", "", 0, 1400000000, 8, "../t.txt"},
             {"l/dirlink", "", 0, 1400000000, 8 | 0x20, "../l"}});
  Tree tree(dir.path());
  EXPECT_EQ(tree.FileComplete(v.Member(1)).code, 0);
  EXPECT_EQ(fs::read_symlink(dir.Path("l/link")).string(), "../t.txt");
  const ino_t first = Stat(dir.Path("l/link")).st_ino;
  Tree same(dir.path());
  EXPECT_EQ(same.FileComplete(v.Member(1)).code, 0);
  EXPECT_EQ(Stat(dir.Path("l/link")).st_ino, first);
  // Pointing elsewhere, a folder with content, a file: each is replaced.
  for (const auto& make : std::vector<std::function<void(const std::string&)>>{
           [](const std::string& p) { symlink("/etc", p.c_str()); },
           [](const std::string& p) {
             fs::create_directories(p + "/inner");
             test_util::WriteFile(p + "/inner/f", "x");
           },
           [](const std::string& p) { test_util::WriteFile(p, "plain"); }}) {
    fs::remove_all(dir.Path("l/dirlink"));
    make(dir.Path("l/dirlink"));
    Tree t(dir.path());
    EXPECT_EQ(t.FileComplete(v.Member(2)).code, 0);
    EXPECT_EQ(fs::read_symlink(dir.Path("l/dirlink")).string(), "../l");
  }
  EXPECT_TRUE(fs::exists("/etc/passwd"));
}

TEST(StorageFile, ErasingCollapsesToTheRootAndKeepsIgnoredNames) {
  test_util::TempDir dir("kl_sfile"), config("kl_sfile_cfg");
  Version v({{"a/b/c/one.bin", "1", 15, 0, -1, ""}, {"a/two.bin", "2", 15, 0, -1, ""},
             {"keep.txt", "3", 15, 0, -1, ""}, {"drop.txt", "4", 15, 0, -1, ""}});
  test_util::WriteFile(config.Path("ignore.json"), "[\"keep.txt\"]");
  Tree tree(dir.path(), ",\"ignore\":\"" + config.Path("ignore.json") + "\"");
  for (int i = 0; i < 4; ++i) ASSERT_EQ(tree.PutPiece(v, i), 0);
  EXPECT_EQ(tree.FileErase(v.Member(0)).code, 0);
  EXPECT_FALSE(Exists(dir.Path("a/b")));
  EXPECT_TRUE(Exists(dir.Path("a/two.bin")));
  EXPECT_TRUE(tree.lines.Has("Collapse directory (" + dir.Path("a/b/c") + ")"));
  EXPECT_EQ(tree.FileErase(v.Member(1)).code, 0);
  EXPECT_FALSE(Exists(dir.Path("a")));
  EXPECT_TRUE(Exists(dir.path()));
  EXPECT_EQ(tree.FileErase(v.Member(2)).code, 0);
  EXPECT_TRUE(Exists(dir.Path("keep.txt")));
  EXPECT_EQ(tree.FileErase(v.Member(3)).code, 0);
  EXPECT_FALSE(Exists(dir.Path("drop.txt")));
  EXPECT_EQ(tree.FileErase(v.Member(3)).code, 0);  // already gone
  // The root itself stays when its last file goes.
  EXPECT_TRUE(Exists(dir.path()));
  // An ignore file that is not JSON is logged and erases go on.
  test_util::WriteFile(config.Path("ignore.json"), "keep.txt");
  Tree other(dir.path(), ",\"ignore\":\"" + config.Path("ignore.json") + "\"");
  EXPECT_EQ(other.FileErase(v.Member(2)).code, 0);
  EXPECT_FALSE(Exists(dir.Path("keep.txt")));
  EXPECT_TRUE(other.lines.Has("Unable to parse ignore file"));
}

// Digest of every entry below a folder (names, kinds, link targets, bytes).
std::string TreeDigest(const std::string& root) {
  std::vector<std::string> entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto& p = it->path();
    const auto status = fs::symlink_status(p);
    std::string e = fs::relative(p, root).string() + "|" + std::to_string(static_cast<int>(status.type())) + "|" +
                    std::to_string(static_cast<unsigned>(Stat(p).st_mode));
    if (fs::is_symlink(status))
      e += fs::read_symlink(p).string();
    else if (fs::is_regular_file(status))
      e += Sha1(test_util::ReadFile(p));
    entries.push_back(e);
  }
  std::sort(entries.begin(), entries.end());
  std::string all;
  for (const auto& e : entries) all += e + "\n";
  return Sha1(all);
}

TEST(StorageFile, OutwardLinksAtEveryDepthLeaveASiblingTreeUnchanged) {
  test_util::TempDir base("kl_sfile_contain");
  const std::string root = base.Path("tree"), sentinel = base.Path("sentinel");
  fs::create_directories(sentinel + "/d1/d2/d3");
  for (const char* f : {"x.bin", "d1/x.bin", "d1/d2/x.bin", "d1/d2/d3/x.bin", "f.txt"})
    test_util::WriteFile(sentinel + "/" + f, std::string("sentinel ") + f);
  chmod((sentinel + "/f.txt").c_str(), 0444);
  const std::string before = TreeDigest(sentinel);
  std::vector<File> files;
  const std::vector<std::string> depths = {"", "d1/", "d1/d2/", "d1/d2/d3/"};
  for (const std::string& d : depths) {
    files.push_back({d + "x.bin", "0123456789", 6, 1400000000, 4, ""});
    files.push_back({d + "out/x.bin", "abcdefghij", 6, 1400000000, 1, ""});
    files.push_back({d + "lnk", "", 0, 1400000000, 8, "../sentinel/f.txt"});
  }
  Version v(files);
  ASSERT_EQ(v.mf->code, 0);
  // Links to the sentinel planted in every place a name goes through.
  const auto plant = [&] {
    fs::remove_all(root);
    fs::create_directories(root);
    for (const std::string& d : depths) {
      fs::create_directories(root + "/" + d);
      const std::string target = sentinel + "/" + d;
      symlink((target + "x.bin").c_str(), (root + "/" + d + "x.bin").c_str());
      symlink(target.c_str(), (root + "/" + d + "out").c_str());
      symlink((sentinel + "/f.txt").c_str(), (root + "/" + d + "lnk").c_str());
      symlink((target + "x.bin").c_str(), (root + "/" + d + "x.bin.vemrapartial").c_str());
    }
  };
  plant();
  {
    Tree tree(root);
    for (int i = 0; i < v.Pieces(); ++i) tree.PutPiece(v, i);
    for (size_t i = 0; i < files.size(); ++i) tree.FileComplete(v.Member(i));
    for (int i = 0; i < v.Pieces(); ++i) EXPECT_EQ(tree.GetPiece(v, i), 0) << i;
  }
  EXPECT_EQ(TreeDigest(sentinel), before);
  plant();
  {
    Tree tree(root);
    for (size_t i = 0; i < files.size(); ++i) tree.FileErase(v.Member(i));
    for (size_t i = 0; i < files.size(); ++i) tree.FileComplete(v.Member(i));
    for (int i = 0; i < v.Pieces(); ++i) tree.GetPiece(v, i);
  }
  EXPECT_EQ(TreeDigest(sentinel), before);
  // Names that leave the tree are refused outright.
  base::FileListMember escape;
  escape.name = "../sentinel/x.bin";
  escape.size = 3;
  Tree tree(root);
  EXPECT_EQ(tree.FileComplete(escape).code, 0);  // nothing there to finish: skipped
  EXPECT_EQ(tree.FileErase(escape).code, 0);
  escape.has_attr = true;
  escape.attr = 8;
  escape.link = "/etc";
  EXPECT_EQ(tree.FileComplete(escape).code, 964);
  EXPECT_EQ(TreeDigest(sentinel), before);
}

// Every piece of the producer's seeded versions reads back from the
// installed tree with its digest.
TEST(StorageFile, GetsOfSeededVersionsMatchTheirDigests) {
  if (!test_util::HavePython()) GTEST_SKIP();
  test_util::TempDir dir("kl_sfile_seeded");
  int pieces = 0;
  for (int seed : {1, 2, 3, 4, 5, 6}) {
    const std::string out = dir.Path("v" + std::to_string(seed));
    std::string log;
    ASSERT_EQ(content_rig::Produce("version " + out + " --id v" + std::to_string(seed) + " --seed " +
                                       std::to_string(seed) + " --padding " + (seed % 2 ? "list" : "files"),
                                   &log),
              0)
        << log;
    MetaFile mf(test_util::ReadFile(out + "/metafile.json"));
    ASSERT_EQ(mf.code, 0);
    const std::string stream = test_util::ReadFile(out + "/stream.bin");
    for (const base::FileListMember& f : MetaFile_GetFileList(mf.handle)) {
      const std::string path = out + "/tree/" + f.name;
      fs::create_directories(fs::path(path).parent_path());
      test_util::WriteFile(path, stream.substr(static_cast<size_t>(f.offset), static_cast<size_t>(f.size)));
    }
    Tree tree(out + "/tree");
    for (int32_t i = 0; i < MetaFile_GetPieceList(mf.handle).count; ++i, ++pieces) {
      Request r(mf.handle, {i});
      EXPECT_EQ(tree.Get(r.handle).code, 0) << seed << " piece " << i;
    }
  }
  EXPECT_GT(pieces, 20);
}

}  // namespace
