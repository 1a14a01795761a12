/*
 * Exercises web requests that are answered from the attached skin package instead of the network.
 * A request whose URL has the content host enters a pool when it is queued, and passes of the
 * pool's Process then send it the header, body chunks and end through its observer. Other URLs
 * take the network path and fail here at a closed port. The tests either pump the message loop
 * until an observer has seen the end, or call Process themselves to look at single passes. The
 * package, content URL and data store are process-wide, so the fixture sets and clears them around
 * each test.
 */
#include "skin/skinrequest.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/webpool.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "tests/core/web_rig.h"
#include "tests/skin/skin_test_util.h"

namespace {

using skin::SkinRequest;
using skin::SkinRequestPool;

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new web_rig::Environment);

// The content URL points at a closed port: a request that reached the
// network would fail there instead of being answered.
constexpr const char* kContent = "http://127.0.0.1:1/";

// Every event a request's observer sees, with hooks for the callbacks.
struct Recorder : core::WebRequest::Observer {
  int headerCalls = 0;
  int headerStatus = 0;
  int bodyCalls = 0;
  int done = 0;
  std::function<void(core::WebRequest*)> onHeader;
  std::function<void(core::WebRequest*)> onBody;
  std::function<void(core::WebRequest*)> onDone;

  bool ResponseHeaderDone(core::WebRequest* r, int status) override {
    ++headerCalls;
    headerStatus = status;
    // The counters are updated before the hook runs, so a hook can tell which call it is in. After
    // the hook nothing touches the request, because the hook may have deleted it.
    if (onHeader) onHeader(r);
    return true;
  }
  std::optional<bool> ResponseBodyFill(core::WebRequest* r, const uint8_t*, int) override {
    ++bodyCalls;
    if (onBody) onBody(r);
    // An empty optional means the observer did not take the bytes, so the request stores them
    // itself and GetBody can be compared afterwards.
    return {};
  }
  void RequestDone(core::WebRequest* r) override {
    ++done;
    if (onDone) onDone(r);
  }
};

// Returns the base type. Which class is really made is decided elsewhere, and the first test
// checks it with a cast.
std::unique_ptr<core::WebRequest> Make(const std::string& url, Recorder* recorder) {
  return web_rig::MakeRequest(url, recorder);
}

class SkinRequestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test_util::TempDir("kl_skinrequest");
    archive_ = dir_->Path("skin.zip");
    skin_test::MakeArchive(archive_);
    container_ = dir_->Path("skin.bin");
    skin_test::MakeContainer(container_, archive_);
  }
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override {
    ASSERT_TRUE(SkinFile_Attach(container_.c_str()));
    skin::internal::SkinApp_SetContentUrl(kContent);
  }
  void TearDown() override {
    // Nothing may stay queued for the next test.
    web_rig::PumpUntil([] { return !SkinRequestPool::Get().Process(); });
    skin::internal::SkinApp_SetContentUrl("");
    skin::internal::SkinApp_SetDataStore({});
    SkinFile_Remove();
  }
  static std::string Bytes(const std::string& name) { return skin_test::EntryBytes(archive_, name); }
  static std::string Url(const std::string& path) { return std::string(kContent) + path; }

  static test_util::TempDir* dir_;
  static std::string archive_;
  static std::string container_;
};
test_util::TempDir* SkinRequestTest::dir_ = nullptr;
std::string SkinRequestTest::archive_;
std::string SkinRequestTest::container_;

TEST_F(SkinRequestTest, EveryRequestIsASkinRequestAndOnlyTheContentHostStaysInProcess) {
  ASSERT_TRUE(SkinRequest::kInit);
  Recorder local, other, none;
  auto request = Make(Url("index.html"), &local);
  ASSERT_NE(dynamic_cast<SkinRequest*>(request.get()), nullptr);
  ASSERT_TRUE(request->Enqueue());
  // Counted before any pumping: the request waits in the pool and is not answered inside Enqueue.
  EXPECT_EQ(SkinRequestPool::Get().GetItemCount(), 1u);

  // Another port of the same address is another host; without a content
  // URL nothing is the content host (a file URL has no host either).
  auto elsewhere = Make("http://127.0.0.1:2/index.html", &other);
  ASSERT_TRUE(elsewhere->Enqueue());
  // Both requests have to finish before the content URL is cleared. The empty pool this leaves
  // also gives the later count of 0 its meaning: the third request never entered it.
  ASSERT_TRUE(web_rig::PumpUntil([&] { return local.done == 1 && other.done == 1; }));
  skin::internal::SkinApp_SetContentUrl("");
  auto noContent = Make(Url("index.html"), &none);
  ASSERT_TRUE(noContent->Enqueue());
  EXPECT_EQ(SkinRequestPool::Get().GetItemCount(), 0u);
  ASSERT_TRUE(web_rig::PumpUntil([&] { return none.done == 1; }));

  EXPECT_TRUE(request->IsOk());
  EXPECT_EQ(request->GetBody(), Bytes("index.html"));
  for (core::WebRequest* r : {elsewhere.get(), noContent.get()}) {
    int code = 0, extended = 0;
    r->GetErrorCode(code, extended);
    // A network error shows that these two really left the process, even though "index.html"
    // exists in the package.
    EXPECT_EQ(code, core::WebRequest::kErrorNetwork) << r->GetUrl();
    EXPECT_FALSE(r->IsOk());
  }
}

TEST_F(SkinRequestTest, AnswersLikeAServer) {
  const std::string page = Bytes("index.html");
  struct Case {
    const char* path;
    int type;
    // First and last byte, both inclusive, so {100, 199} is 100 bytes. {0, 0} means no range at
    // all, and a last byte of 0 after a larger first one means up to the end.
    std::pair<int64_t, int64_t> range;
    int status;
    const char* contentType;
    std::string body;
  };
  // The 403 cases show the order of the checks: "app.json" is refused although the package holds
  // it, and it is still recognized after "x/.." is folded and case ignored. "%2e%2e" has to be
  // decoded before cleaning for the climb to be noticed. A range starting at the page's size is
  // one past the last byte and gives 416.
  const std::vector<Case> cases = {
      {"index.html", core::WebRequest::kGet, {0, 0}, 200, "text/html", page},
      {"index.html?x=1", core::WebRequest::kGet, {0, 0}, 200, "text/html", page},
      {"Images/Logo.PNG", core::WebRequest::kGet, {0, 0}, 200, "image/png", Bytes("Images/Logo.PNG")},
      {"index.html", core::WebRequest::kHead, {0, 0}, 200, "text/html", ""},
      {"index.html", core::WebRequest::kGet, {100, 199}, 206, "text/html", page.substr(100, 100)},
      {"index.html", core::WebRequest::kGet, {static_cast<int64_t>(page.size()) - 7, 0}, 206, "text/html", page.substr(page.size() - 7)},
      {"index.html", core::WebRequest::kGet, {0, 9}, 206, "text/html", page.substr(0, 10)},
      {"empty.txt", core::WebRequest::kGet, {0, 0}, 200, "text/plain", ""},
      {"app.json", core::WebRequest::kGet, {0, 0}, 403, nullptr, ""},
      {"x/../APP.JSON", core::WebRequest::kGet, {0, 0}, 403, nullptr, ""},
      {"%2e%2e/index.html", core::WebRequest::kGet, {0, 0}, 403, nullptr, ""},
      {"missing.html", core::WebRequest::kGet, {0, 0}, 404, nullptr, ""},
      {"index.html", core::WebRequest::kGet, {static_cast<int64_t>(page.size()), 0}, 416, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.range.first) + "-" + std::to_string(c.range.second));
    // Declared before the request and so destroyed after it; the request reports to this object
    // and must not outlive it.
    Recorder recorder;
    auto request = Make(Url(c.path), &recorder);
    // Type and range are set before queuing, since the answer depends on both.
    request->type_ = c.type;
    request->SetByteRange(c.range.first, c.range.second);
    ASSERT_TRUE(request->Enqueue());
    ASSERT_TRUE(web_rig::PumpUntil([&] { return recorder.done == 1; }));
    // Refusals go through the header callback too, so an observer sees one header for each answer,
    // whatever its status.
    EXPECT_EQ(recorder.headerCalls, 1);
    EXPECT_EQ(recorder.headerStatus, c.status);
    EXPECT_EQ(request->GetHttpCode(), c.status);
    EXPECT_TRUE(request->IsDone());
    EXPECT_EQ(request->GetBody(), c.body);
    // HEAD announces the length that GET would send but delivers no body. The only HEAD case asks
    // for the page, hence its size.
    const int64_t length = c.type == core::WebRequest::kHead ? static_cast<int64_t>(page.size())
                                                              : static_cast<int64_t>(c.body.size());
    EXPECT_EQ(request->GetResponseHeader("Content-Length").value_or("<none>"), std::to_string(length));
    EXPECT_EQ(request->GetContentLength(), length);
    if (c.contentType) {
      EXPECT_EQ(request->GetResponseHeader("Content-Type").value_or("<none>"), c.contentType);
    } else {
      EXPECT_FALSE(request->HasResponseHeader("Content-Type"));
    }
    if (c.status == 206) {
      // The last byte is derived from the body received, which also covers open ranges. For a page
      // of 1000 bytes, the last seven would read "bytes 993-999/1000".
      EXPECT_EQ(request->GetResponseHeader("Content-Range").value_or("<none>"),
                "bytes " + std::to_string(c.range.first) + "-" +
                    std::to_string(c.range.first + static_cast<int64_t>(c.body.size()) - 1) + "/" +
                    std::to_string(page.size()));
    }
  }
}

TEST_F(SkinRequestTest, BodiesGoToFilesAndRawGzipAndTheDataStoreToMemoryOnly) {
  // A large entry into an output file, chunk by chunk.
  Recorder toFile;
  auto request = Make(Url("data/big.txt"), &toFile);
  const std::string target = dir_->Path("big.txt");
  request->SetOutputFileName(target.c_str());
  ASSERT_TRUE(request->Enqueue());
  ASSERT_TRUE(web_rig::PumpUntil([&] { return toFile.done == 1; }));
  EXPECT_TRUE(request->IsOk());
  // Compares inside EXPECT_TRUE so that a mismatch does not print the whole large entry.
  EXPECT_TRUE(test_util::ReadFile(target) == Bytes("data/big.txt"));

  // Asked for gzip, a deflated entry comes as stored, one gzip member.
  Recorder gzip;
  auto raw = Make(Url("index.html"), &gzip);
  raw->SetHeaderValue("Accept-Encoding", "gzip", true);
  ASSERT_TRUE(raw->Enqueue());
  ASSERT_TRUE(web_rig::PumpUntil([&] { return gzip.done == 1; }));
  // The body stays compressed and the header says so. It is the caller who has to inflate it, as
  // the check of the saved bytes does.
  EXPECT_EQ(raw->GetResponseHeader("Content-Encoding").value_or("<none>"), "gzip");
  const std::string served = dir_->Path("served.gz");
  test_util::WriteFile(served, raw->GetBody());
  EXPECT_EQ(skin_test::Fixture("gzcheck " + served + " " + archive_ + " index.html"), "ok\n");

  const std::string store = R"({"key": "value"})";
  // The data store is answered from memory under the path "datastore", not from an entry of the
  // package.
  skin::internal::SkinApp_SetDataStore(std::vector<uint8_t>(store.begin(), store.end()));
  Recorder memory, file;
  auto inMemory = Make(Url("datastore"), &memory);
  auto inFile = Make(Url("datastore"), &file);
  inFile->SetOutputFileName(dir_->Path("store.json").c_str());
  ASSERT_TRUE(inMemory->Enqueue());
  ASSERT_TRUE(inFile->Enqueue());
  ASSERT_TRUE(web_rig::PumpUntil([&] { return memory.done == 1 && file.done == 1; }));
  EXPECT_TRUE(inMemory->IsOk());
  EXPECT_EQ(inMemory->GetBody(), store);
  EXPECT_EQ(inMemory->GetResponseHeader("Content-Type").value_or(""), "application/json; charset=utf-8");
  int code = 0, extended = 0;
  inFile->GetErrorCode(code, extended);
  // The data store cannot be sent to an output file; that request still finishes, but with 501 as
  // its error code.
  EXPECT_EQ(code, 501);
  EXPECT_FALSE(inFile->IsOk());
}

TEST_F(SkinRequestTest, TenRequestsAPassAndOneChunkEach) {
  // Sized once and never grown, because the requests keep pointers to the elements and a
  // reallocation would leave them dangling.
  std::vector<Recorder> recorders(12);
  std::vector<std::unique_ptr<core::WebRequest>> requests;
  // Ten answered at once (HEAD, refusals, an empty entry), then two pages.
  for (int i = 0; i < 10; ++i) {
    // Index modulo 4 picks the kind: 0, 4 and 8 are HEAD requests, 1, 5 and 9 are refused, 2 and 6
    // are missing, 3 and 7 are empty. None has body bytes to send, so a single pass can finish
    // each.
    const char* paths[] = {"index.html", "app.json", "missing", "empty.txt"};
    requests.push_back(Make(Url(paths[i % 4]), &recorders[i]));
    if (i % 4 == 0) requests.back()->type_ = core::WebRequest::kHead;
  }
  requests.push_back(Make(Url("data/big.txt"), &recorders[10]));
  requests.push_back(Make(Url("index.html"), &recorders[11]));
  for (auto& r : requests) ASSERT_TRUE(r->Enqueue());

  // The passes are run here; the posted pump is not given a turn.
  SkinRequestPool& pool = SkinRequestPool::Get();
  // The first pass uses up its limit of ten on the quick requests. It returns true because two
  // still wait, and those have not even had their header.
  EXPECT_TRUE(pool.Process());
  for (int i = 0; i < 10; ++i) EXPECT_EQ(recorders[i].done, 1) << i;
  EXPECT_EQ(recorders[10].headerCalls, 0);
  EXPECT_EQ(requests[10]->GetBody().size(), 0u);

  EXPECT_TRUE(pool.Process());
  // The second pass sends both pages their header and exactly one chunk. Both stay queued, so a
  // large entry cannot hold up the one behind it.
  EXPECT_EQ(pool.GetItemCount(), 2u);
  EXPECT_EQ(recorders[10].headerCalls, 1);
  EXPECT_EQ(requests[10]->GetBody().size(), static_cast<size_t>(SkinRequestPool::kChunkSize));
  EXPECT_EQ(requests[11]->GetBody().size(), static_cast<size_t>(SkinRequestPool::kChunkSize));
  EXPECT_TRUE(pool.Process());
  EXPECT_EQ(requests[10]->GetBody().size(), 2u * SkinRequestPool::kChunkSize);

  ASSERT_TRUE(web_rig::PumpUntil([&] { return recorders[10].done == 1 && recorders[11].done == 1; }));
  EXPECT_TRUE(requests[10]->GetBody() == Bytes("data/big.txt"));
  EXPECT_EQ(requests[11]->GetBody(), Bytes("index.html"));
  // Once empty the pump stops.
  EXPECT_FALSE(pool.Process());
  EXPECT_EQ(pool.GetItemCount(), 0u);
}

TEST_F(SkinRequestTest, ObserversMayDequeueDestroyOrRequeueTheirRequest) {
  SkinRequestPool& pool = SkinRequestPool::Get();
  Recorder dequeued, destroyed, neighbour, again;
  auto first = Make(Url("data/big.txt"), &dequeued);
  // Released from its unique_ptr because the header hook deletes it; keeping the owner would
  // delete it twice.
  auto* owned = Make(Url("data/big.txt"), &destroyed).release();
  auto third = Make(Url("index.html"), &neighbour);
  auto fourth = Make(Url("index.html"), &again);
  dequeued.onBody = [](core::WebRequest* r) { r->Dequeue(); };
  destroyed.onHeader = [](core::WebRequest* r) { delete r; };
  again.onDone = [&](core::WebRequest* r) {
    // The count is raised before this hook runs, so it is 1 after the first answer and 2 after the
    // second. Without the test the request would queue itself again forever.
    if (again.done == 1) r->Enqueue();
  };
  for (core::WebRequest* r : {first.get(), owned, third.get(), fourth.get()}) ASSERT_TRUE(r->Enqueue());

  // All four requests are in this one pass, so the pool has to survive its list changing under it:
  // one request leaves during its body callback and another is destroyed during its header
  // callback.
  EXPECT_TRUE(pool.Process());
  // The pass went on past both: the others got their first chunk.
  EXPECT_EQ(dequeued.bodyCalls, 1);
  EXPECT_EQ(destroyed.headerCalls, 1);
  EXPECT_EQ(destroyed.bodyCalls, 0);
  EXPECT_EQ(neighbour.bodyCalls, 1);
  EXPECT_EQ(again.bodyCalls, 1);

  ASSERT_TRUE(web_rig::PumpUntil([&] { return neighbour.done == 1 && again.done == 2; }));
  // Runs the pool until it is empty, so a dequeued request that had wrongly stayed in it would
  // have received more chunks by now.
  web_rig::PumpUntil([&] { return !pool.Process(); });
  // The dequeued request is neither fed nor finished.
  EXPECT_EQ(dequeued.bodyCalls, 1);
  EXPECT_EQ(dequeued.done, 0);
  EXPECT_FALSE(first->IsDone());
  EXPECT_EQ(fourth->GetBody(), Bytes("index.html"));
  EXPECT_EQ(third->GetBody(), Bytes("index.html"));

  // Destroyed while queued, it leaves the pool.
  Recorder gone;
  auto queued = Make(Url("index.html"), &gone);
  ASSERT_TRUE(queued->Enqueue());
  // Destroying a queued request must take it out of the pool, or the next pass would use a
  // dangling pointer. The pool was empty before, so Process returning false proves the removal.
  queued.reset();
  EXPECT_FALSE(pool.Process());
  EXPECT_EQ(gone.headerCalls, 0);
}

using SkinRequestDeathTest = SkinRequestTest;

TEST_F(SkinRequestDeathTest, QueuingOffTheMainThreadEndsTheProcess) {
  // The statement starts a thread, so the child process is made by running the test program anew
  // instead of by a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The request is made on the main thread and only Enqueue runs on another, so the expected
  // message comes from queuing and not from construction.
  EXPECT_DEATH(
      {
        Recorder recorder;
        auto request = Make(Url("index.html"), &recorder);
        std::thread([&] { request->Enqueue(); }).join();
      },
      "Function not on main thread");
}

}  // namespace
