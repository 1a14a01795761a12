// ctest-labels: tsan
// Storages on an HTTP server, against the content server: ranges and body
// limits, statuses, a lying server (each fault ends its chain with its code
// and leaves the target untouched), pause and resume, shutdown, names that
// need encoding, and piece and delta objects by their templates.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/storagedelta.h"
#include "tests/base/storage_rig.h"

namespace base::internal {
void StorageHTTP_SetLowSpeedTime(int seconds);
}

namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new web_rig::Environment);

namespace fs = std::filesystem;
using storage_rig::B64;
using storage_rig::Json;
using storage_rig::MetaFile;
using storage_rig::Request;
using storage_rig::Result;
using storage_rig::Sha1;
namespace flag = base::storage_flag;

std::string Bytes(size_t n, int seed) {
  std::string out(n, '\0');
  uint32_t x = static_cast<uint32_t>(seed) * 2654435761u + 1;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return out;
}

// small.bin (100 bytes), big.bin (1000), "odd #?%.bin" (50, padded to 100):
// pieces of 100.
struct Site {
  Site() {
    files = {{"small.bin", Bytes(100, 1)}, {"sub/big.bin", Bytes(1000, 2)}, {"sub/odd #?%{x}.bin", Bytes(50, 3)}};
    std::string doc = R"({"id":"v","files":[)";
    for (size_t i = 0; i < files.size(); ++i) {
      const auto& [name, data] = files[i];
      const std::string path = dir.Path("www/" + name);
      fs::create_directories(fs::path(path).parent_path());
      test_util::WriteFile(path, data);
      stream += data;
      doc += std::string(i ? "," : "") + "{\"name\":\"" + name + "\",\"size\":" + std::to_string(data.size()) +
             (data.size() % 100 ? ",\"pad\":" + std::to_string(100 - data.size() % 100) : "") + "}";
      if (data.size() % 100) stream += std::string(100 - data.size() % 100, '\0');
    }
    doc += R"(],"pieces":{"size":100,"digests":[)";
    for (size_t at = 0; at < stream.size(); at += 100)
      doc += std::string(at ? "," : "") + "\"" + B64(Sha1(stream.substr(at, 100))) + "\"";
    mf = std::make_unique<MetaFile>(doc + "]}}");
    server = std::make_unique<content_rig::Server>(dir.Path("www"));
  }
  std::string Config() const { return "{\"type\":\"http\",\"url\":\"" + server->Url("/") + "\"}"; }
  // The log entries whose path begins with prefix, as their "range" texts.
  std::vector<std::string> Ranges(const std::string& prefix) const {
    std::vector<std::string> out;
    std::istringstream lines(server->Log());
    for (std::string line; std::getline(lines, line);) {
      Json entry(line);
      const std::string path = Dictionary_GetStringByKey(entry.root, "path").value_or("");
      if (path.rfind(prefix, 0) != 0) continue;
      out.push_back(Dictionary_GetStringByKey(entry.root, "range").value_or("-"));
    }
    return out;
  }
  test_util::TempDir dir{"kl_shttp"};
  std::vector<std::pair<std::string, std::string>> files;
  std::string stream;
  std::unique_ptr<MetaFile> mf;
  std::unique_ptr<content_rig::Server> server;
};

int64_t DumpInt(base::Storage* storage, const char* key) {
  void* dump = Dictionary_Create();
  Storage_Dump(storage, dump);
  int64_t value = -1;
  Dictionary_GetInt64ByKey(dump, key, &value);
  Dictionary_Release(&dump);
  return value;
}

TEST(StorageHTTP, RangesOnlyForPartsOfFilesAndDataAtItsPlace) {
  Site site;
  storage_rig::Storage http(site.Config());
  ASSERT_TRUE(http.configured);
  EXPECT_EQ(Storage_GetIdentifier(&http.storage), site.server->Url("/"));
  Request whole(site.mf->handle, {0});
  EXPECT_EQ(http.Get(whole.handle).code, 0);
  EXPECT_EQ(site.Ranges("/small.bin"), std::vector<std::string>{"-"});
  // Two members of big.bin in one request, each at its padded place.
  Request two(site.mf->handle, {2, 3});
  EXPECT_EQ(http.Get(two.handle).code, 0);
  EXPECT_EQ(two.Bytes(), site.stream.substr(200, 200));
  EXPECT_EQ(site.Ranges("/sub/big.bin"), (std::vector<std::string>{"bytes=100-199", "bytes=200-299"}));
  // A name with characters that mean something in an address.
  Request odd(site.mf->handle, {11});
  EXPECT_EQ(http.Get(odd.handle).code, 0);
  EXPECT_EQ(site.Ranges("/sub/odd%20%23%3F%25%7Bx%7D.bin").size(), 1u);
  EXPECT_EQ(Storage_GetErrorCount(&http.storage), 0);
  // Every slot but get completes 501.
  EXPECT_EQ(http.Put(whole.handle).code, 501);
  EXPECT_EQ(http.Erase(site.mf->handle, 0).code, 501);
  EXPECT_EQ(http.FileErase(MetaFile_GetFileList(site.mf->handle).Members()[0]).code, 501);
  EXPECT_EQ(http.FileComplete(MetaFile_GetFileList(site.mf->handle).Members()[0]).code, 501);
}

// A member that is the first byte of a file alone (the last byte of a
// piece) cannot be asked for as the range 0-0, which the web request reads
// as no range: it goes as 0-1 and keeps its byte; the piece after it reads
// on from byte 1.
TEST(StorageHTTP, AFilesLoneFirstByteIsFetchedAsARange) {
  test_util::TempDir dir("kl_shttp_one");
  const std::string a = Bytes(99, 4), b = Bytes(50, 5);
  test_util::WriteFile(dir.Path("a.bin"), a);
  test_util::WriteFile(dir.Path("b.bin"), b);
  const std::string stream = a + b + std::string(51, '\0');
  MetaFile mf(R"({"files":[{"name":"a.bin","size":99},{"name":"b.bin","size":50,"pad":51}],)"
              R"("pieces":{"size":100,"digests":[")" +
              B64(Sha1(stream.substr(0, 100))) + "\",\"" + B64(Sha1(stream.substr(100))) + "\"]}}");
  content_rig::Server server(dir.path());
  storage_rig::Storage http("{\"type\":\"http\",\"url\":\"" + server.Url("/") + "\"}");
  Request first(mf.handle, {0});
  ASSERT_EQ(http.Get(first.handle).code, 0);
  EXPECT_EQ(first.Bytes(), stream.substr(0, 100));
  Request second(mf.handle, {1});
  ASSERT_EQ(http.Get(second.handle).code, 0);
  EXPECT_EQ(second.Bytes(), stream.substr(100));
  std::vector<std::string> ranges;
  std::istringstream lines(server.Log());
  for (std::string line; std::getline(lines, line);) {
    Json entry(line);
    if (Dictionary_GetStringByKey(entry.root, "path").value_or("") == "/b.bin")
      ranges.push_back(Dictionary_GetStringByKey(entry.root, "range").value_or("-"));
  }
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-1", "bytes=1-49"}));
}

// Each fault ends its chain with its code and one more error; a get-then-put
// into the installed tree writes nothing then, and the next honest answer
// repairs the file.
TEST(StorageHTTP, ALyingServer) {
  Site site;
  base::internal::StorageHTTP_SetLowSpeedTime(2);
  storage_rig::Storage http(site.Config());
  test_util::TempDir target("kl_shttp_target");
  storage_rig::Storage local("{\"type\":\"file\",\"path\":\"" + target.path() + "\"}");
  fs::create_directories(target.Path("sub"));
  const std::string damaged = std::string(1000, 'D');
  test_util::WriteFile(target.Path("sub/big.bin"), damaged);
  struct Case {
    const char* rule;
    int code;
    int code_ex;  // -1: any
  } cases[] = {
      {R"({"flip":5})", 979, 0},        {R"({"cut":40})", 994, -1},     {R"({"close":true})", 994, -1},
      {R"({"status":500})", 500, 0},    {R"({"stall":6})", 994, 28},    {R"({"ignoreRange":true})", 978, -1},
  };
  int errors = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    std::string rule = c.rule;
    rule.insert(1, R"("path":"/sub/big.bin","times":1,)");
    site.server->SetRules("[" + rule + "]");
    Request r(site.mf->handle, {3});
    const Result got = http.Get(r.handle);
    EXPECT_EQ(got.code, c.code);
    if (c.code_ex >= 0) {
      EXPECT_EQ(got.code_ex, c.code_ex);
    }
    EXPECT_EQ(Storage_GetErrorCount(&http.storage), ++errors);
    EXPECT_EQ(DumpInt(&http.storage, "lastError"), c.code == 979 ? 0 : c.code);
    if (got.code == 0) local.Put(r.handle);
    EXPECT_EQ(test_util::ReadFile(target.Path("sub/big.bin")), damaged);
  }
  // A ranged answer that ends early is refused by the web layer (954); a
  // whole file that is short is no transfer error, and fails its check.
  test_util::WriteFile(site.dir.Path("www/sub/big.bin"), site.files[1].second.substr(0, 350));
  Request cutRange(site.mf->handle, {4});  // bytes 300-399 of the file
  EXPECT_EQ(http.Get(cutRange.handle).code, 954);
  test_util::WriteFile(site.dir.Path("www/sub/big.bin"), site.files[1].second);
  test_util::WriteFile(site.dir.Path("www/small.bin"), site.files[0].second.substr(0, 60));
  Request shortBody(site.mf->handle, {0});
  EXPECT_EQ(http.Get(shortBody.handle).code, 979);
  // One byte more than the member (a whole file, fetched without a range): 959.
  test_util::WriteFile(site.dir.Path("www/small.bin"), site.files[0].second + "X");
  Request tooLong(site.mf->handle, {0});
  EXPECT_EQ(http.Get(tooLong.handle).code, 959);
  // Missing on the server: the status.
  Request missing(site.mf->handle, {0});
  fs::remove(site.dir.Path("www/small.bin"));
  EXPECT_EQ(http.Get(missing.handle).code, 404);
  EXPECT_EQ(DumpInt(&http.storage, "lastError"), 404);
  site.server->SetRules("[]");
  Request honest(site.mf->handle, {3});
  ASSERT_EQ(http.Get(honest.handle).code, 0);
  EXPECT_EQ(local.Put(honest.handle).code, 0);
  EXPECT_EQ(test_util::ReadFile(target.Path("sub/big.bin.vemrapartial")).substr(200, 100), site.stream.substr(300, 100));
  base::internal::StorageHTTP_SetLowSpeedTime(0);
}

TEST(StorageHTTP, PauseRestartsTheMemberAndShutdownEndsItOnce) {
  Site site;
  storage_rig::Storage http(site.Config());
  site.server->SetRules(R"([{"path":"/sub/big.bin","stall":1.5,"times":1}])");
  Request r(site.mf->handle, {4});
  Result result;
  Storage_Get(&http.storage, r.handle, nullptr, &result, storage_rig::Collect);
  web_rig::PumpUntil([] { return false; }, 0.4);
  Storage_SetActive(&http.storage, false);
  web_rig::PumpUntil([] { return false; }, 0.2);
  EXPECT_FALSE(result.done);
  Storage_SetActive(&http.storage, true);
  ASSERT_TRUE(storage_rig::Wait(result));
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(r.Bytes(), site.stream.substr(400, 100));

  // Shutdown while a transfer runs: 989/1, and its late answer does nothing.
  site.server->SetRules(R"([{"path":"/sub/big.bin","stall":1.5,"times":1}])");
  int calls = 0;
  struct Count {
    static bool Done(base::StorageOperations*, void* user, void*, int32_t code, int32_t codeEx) {
      auto* p = static_cast<std::pair<int*, Result*>*>(user);
      ++*p->first;
      p->second->code = code;
      p->second->code_ex = codeEx;
      p->second->done = true;
      return true;
    }
  };
  Result late;
  std::pair<int*, Result*> user{&calls, &late};
  Request s(site.mf->handle, {5});
  Storage_Get(&http.storage, s.handle, nullptr, &user, Count::Done);
  web_rig::PumpUntil([] { return false; }, 0.4);
  Storage_Shutdown(&http.storage);
  ASSERT_TRUE(storage_rig::Wait(late));
  EXPECT_EQ(late.code, 989);
  EXPECT_EQ(late.code_ex, 1);
  web_rig::PumpUntil([] { return false; }, 2.0);
  EXPECT_EQ(calls, 1);
}

// A get handed to the owner's thread but not taken yet when the storage
// shuts down ends with the shutdown (it was dropped, and its sync never
// ended); a get after the shutdown ends at once.
TEST(StorageHTTP, GetsNotYetTakenEndAtShutdown) {
  Site site;
  storage_rig::Storage http(site.Config());
  Request r(site.mf->handle, {4});
  Result waiting;
  Storage_Get(&http.storage, r.handle, nullptr, &waiting, storage_rig::Collect);
  // The pool thread hands the get over; the owner (this thread) does not
  // run it before the shutdown.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Storage_Shutdown(&http.storage);
  ASSERT_TRUE(storage_rig::Wait(waiting, 10));
  EXPECT_EQ(waiting.code, 989);
  EXPECT_EQ(waiting.code_ex, 1);
  Result after;
  Storage_Get(&http.storage, r.handle, nullptr, &after, storage_rig::Collect);
  ASSERT_TRUE(storage_rig::Wait(after, 10));
  EXPECT_EQ(after.code, 989);
  EXPECT_EQ(Storage_GetPendingRequests(&http.storage), 0);
  EXPECT_TRUE(site.Ranges("/sub/big.bin").empty());
}

TEST(StorageHTTP, TwoGetsAtOnceTakeTwoSlotsAndLaterOnesReuseThem) {
  Site site;
  storage_rig::Storage http(site.Config());
  std::vector<std::unique_ptr<Request>> requests;
  std::vector<Result> results(6);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 3; ++i) {
      requests.push_back(std::make_unique<Request>(site.mf->handle, std::vector<int>{1 + i}));
      Storage_Get(&http.storage, requests.back()->handle, nullptr, &results[static_cast<size_t>(round * 3 + i)],
                  storage_rig::Collect);
    }
    ASSERT_TRUE(web_rig::PumpUntil([&] { return Storage_GetPendingRequests(&http.storage) == 0; }));
  }
  for (const Result& r : results) EXPECT_EQ(r.code, 0);
}

// ---- Piece and delta objects --------------------------------------------------

TEST(StorageHTTPPiece, ConfigurationKeys) {
  struct Case {
    const char* config;
    bool ok;
    const char* line;
  } cases[] = {
      {R"({"type":"httpPiece","baseUrl":"http://127.0.0.1:1/","source":""})", true, nullptr},
      {R"({"type":"httpPiece","url":"http://127.0.0.1:1/"})", false, "Configuration dictionary missing source"},
      {R"({"type":"httpPiece","source":"R1"})", false, "Configuration dictionary missing baseUrl"},
  };
  for (const Case& c : cases) {
    base::Storage storage;
    storage_rig::Lines lines;
    Storage_SetLogCallback(&storage, &lines, storage_rig::Lines::Print);
    Json config(c.config), app(storage_rig::kAppConfig);
    EXPECT_EQ(Storage_Configure(&storage, app.root, config.root, nullptr), c.ok) << c.config;
    if (c.line) {
      EXPECT_TRUE(lines.Has(c.line)) << lines.text;
    }
  }
}

struct DeltaContext {
  void* delta;
  void* old_metafile;
};

bool SourceDone(void*, void*, void* user, int32_t code, int32_t codeEx) {
  static_cast<base::StorageOperation*>(user)->Complete(code, codeEx);
  return true;
}

bool AskSource(base::StorageOperations*, void* context, void* request, base::StorageOperation* operation) {
  auto* c = static_cast<DeltaContext*>(context);
  StorageRequest_SetMetaFileHandle(StorageRequest_GetDeltaRequestHandle(request), c->old_metafile);
  return StorageDelta_Get(c->delta, request, operation, SourceDone);
}

TEST(StorageHTTPPiece, TheProducersObjectsAndDeltasOverTheWire) {
  if (!test_util::HavePython() || access("/usr/bin/xdelta3", X_OK) != 0) GTEST_SKIP() << "python3 and xdelta3";
  test_util::TempDir dir("kl_shttp_piece");
  std::string out;
  ASSERT_EQ(content_rig::Produce("version " + dir.Path("www/R1") + " --id R1 --seed 21 --files 10 --piece-size 64", &out),
            0)
      << out;
  ASSERT_EQ(content_rig::Produce("version " + dir.Path("www/R2") + " --id R2 --evolve " + dir.Path("www/R1") +
                                     " --seed 22 --objects --forms 'pad,gzip,header;pad,zlib,header;gzip,header;header'",
                                 &out),
            0)
      << out;
  ASSERT_EQ(content_rig::Produce("delta " + dir.Path("www/R2") + " " + dir.Path("www/R1"), &out), 0) << out;
  MetaFile v1(test_util::ReadFile(dir.Path("www/R1/metafile.json")));
  MetaFile v2(test_util::ReadFile(dir.Path("www/R2/metafile.json")));
  // The old version installed.
  const std::string stream = test_util::ReadFile(dir.Path("www/R1/stream.bin"));
  for (const base::FileListMember& f : MetaFile_GetFileList(v1.handle)) {
    const std::string path = dir.Path("tree/" + f.name);
    fs::create_directories(fs::path(path).parent_path());
    test_util::WriteFile(path, stream.substr(static_cast<size_t>(f.offset), static_cast<size_t>(f.size)));
  }
  content_rig::Server server(dir.Path("www/R2"));
  storage_rig::Storage local("{\"type\":\"file\",\"path\":\"" + dir.Path("tree") + "\"}");
  void* delta = StorageDelta_Create();
  Json app(storage_rig::kAppConfig);
  StorageDelta_Configure(delta, app.root, nullptr);
  StorageDelta_SetSourceHandle(delta, &local.storage);
  DeltaContext context{delta, v1.handle};

  // Plain pieces: every one, whatever its stored form.
  storage_rig::Storage plain("{\"type\":\"httpPiece\",\"url\":\"" + server.Url("/") + "\",\"source\":\"\"}");
  ASSERT_TRUE(plain.configured);
  const base::PieceList& pieces = MetaFile_GetPieceList(v2.handle);
  for (int32_t i = 0; i < pieces.count; ++i) {
    Request r(v2.handle, {i});
    EXPECT_EQ(plain.Get(r.handle).code, 0) << i;
  }
  const std::string hex = pieces.GetDigestStringByIndex(0);
  EXPECT_NE(server.Log().find("\"path\": \"/pieces/" + hex.substr(0, 2) + "/" + hex + ".vemrapiece\""),
            std::string::npos);
  // One transfer per piece, however many members it has.
  int entries = 0;
  for (size_t at = server.Log().find("\"method\""); at != std::string::npos; at = server.Log().find("\"method\"", at + 1))
    ++entries;
  EXPECT_LE(entries, pieces.count);

  // With a source and VCDIFF allowed, the delta objects.
  storage_rig::Storage deltas("{\"type\":\"httpPiece\",\"flags\":\"vcdiff\",\"url\":\"" + server.Url("/") +
                              "\",\"source\":\"R1\"}");
  Storage_SetDeltaSourceCallback(&deltas.storage, &context, AskSource);
  int rebuilt = 0;
  for (int32_t i = 0; i < pieces.count; ++i) {
    const std::string name = "delta/R2/R1/" + pieces.GetDigestStringByIndex(i) + ".vemradelta";
    if (!fs::exists(dir.Path("www/R2/" + name))) continue;
    Request r(v2.handle, {i});
    StorageRequest_InitDeltaRequestHandle(r.handle);
    const Result got = deltas.Get(r.handle);
    EXPECT_NE(server.Log().find("\"path\": \"/" + name + "\""), std::string::npos);
    EXPECT_EQ(got.code, 0) << i;
    rebuilt += got.code == 0;
    // With VCDIFF off the same request fetches the plain piece.
    Request p(v2.handle, {i});
    StorageRequest_SetAllowVCDiff(p.handle, false);
    StorageRequest_InitDeltaRequestHandle(p.handle);
    EXPECT_EQ(deltas.Get(p.handle).code, 0);
  }
  EXPECT_GT(rebuilt, 0);
  StorageDelta_Delete(&delta);
}

}  // namespace
