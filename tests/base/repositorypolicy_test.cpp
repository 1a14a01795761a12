// The repository's answers to failures: the decision table, the back-off,
// the catalog's not-found rule, the copy errors' time-out and vcdiff rules,
// and what is recorded and logged. The clock and r are fixed.

#include "base/repositorypolicy.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <tuple>
#include <vector>

#include "base/storagerequest.h"
#include "core/platform_file.h"
#include "core/time.h"

namespace {

// A fixed time, so a resume time can be compared exactly as kNow plus a delay.
constexpr double kNow = 1000;
double FakeNow() { return kNow; }

// Turns an errno value into the code that the platform layer reports for it, by setting errno and
// reading it back through Platform_GetLastError. The tables below thus need no platform numbers of
// their own. errno is cleared so that the value doesn't leak into later calls.
int Os(int error) {
  errno = error;
  const int code = Platform_GetLastError();
  errno = 0;
  return code;
}

constexpr int kGet = base::kRequestGet, kPut = base::kRequestPut, kDelete = base::kRequestDelete;
constexpr int kReset = base::kResponseReset, kRetry = base::kResponseRetry, kIgnore = base::kResponseIgnore;

class PolicyTest : public ::testing::Test {
 protected:
  // With r fixed at 7 the back-off delays become known numbers: 22, 37, 67 and 127 seconds after
  // one, two, three, and four or more failures. The sink keeps each line with its level, in order.
  void SetUp() override {
    Time_CurrentOverride(FakeNow);
    policy.SetRandomOverride([] { return 7; });
    policy.SetLogSink([this](int level, const std::string& line) { lines.push_back({level, line}); });
  }
  void TearDown() override { Time_CurrentOverride(nullptr); }

  base::RepositoryErrorPolicy policy;
  std::vector<std::pair<int, std::string>> lines;
};

// The delay is 15 seconds, doubled for each further failure up to the fourth, plus r. So (2, 14)
// gives 30 + 14 = 44, and the ninth failure still gives 120 + 14 = 134. With no failure the delay
// is 0 and r is not added.
TEST(RepositoryBackOff, DoublesUpToTheFourthFailure) {
  EXPECT_EQ(base::RepositoryBackOff(0, 9), 0);
  EXPECT_EQ(base::RepositoryBackOff(1, 0), 15);
  EXPECT_EQ(base::RepositoryBackOff(2, 14), 44);
  EXPECT_EQ(base::RepositoryBackOff(3, 0), 60);
  EXPECT_EQ(base::RepositoryBackOff(4, 0), 120);
  EXPECT_EQ(base::RepositoryBackOff(9, 14), 134);
}

TEST_F(PolicyTest, DecisionTable) {
  struct Case {
    const char* what;
    // errorCount is the number of earlier failures, without the one being decided. That is why
    // "third failure" passes 2 and waits 30 + 7 = 37 seconds, and a first failure of a remote
    // piece resumes at once.
    int source, type, errorCount, code, codeEx;
    int response;
    double delay;
  };
  const int missing = Os(ENOENT), locked = Os(EDEADLK), full = Os(ENOSPC), denied = Os(EACCES);
  // The first three rows wait 37 seconds whatever the count: "network 58" has four earlier
  // failures and would otherwise get 127. Local write and delete failures and locked files wait a
  // flat 5 seconds instead of backing off. The same error can get another answer by type: a
  // missing local file is ignored on a read but retried on a write.
  const Case cases[] = {
      {"auth cancel beats the source", 3, kGet, 0, 972, 0, kReset, 37},
      {"network 58", 5, kGet, 4, 994, 58, kReset, 37},
      {"storage 9", 8, kGet, 0, 989, 9, kReset, 37},
      {"local metafile missing", 3, kGet, 0, 964, missing, kIgnore, 0},
      {"local metafile locked", 3, kGet, 0, 964, locked, kReset, 5},
      {"local metafile erase", 3, kDelete, 3, 964, denied, kRetry, 5},
      {"local metafile other", 3, kGet, 0, 976, 0, kIgnore, 0},
      {"remote metafile third failure", 4, kGet, 2, 404, 0, kReset, 37},
      {"remote piece ninth failure", 6, kGet, 8, 979, 0, kReset, 127},
      {"remote piece, no earlier failure", 6, kGet, 0, 500, 0, kReset, 0},
      {"local full", 5, kPut, 0, 964, full, kRetry, 5},
      {"local locked read", 5, kGet, 0, 964, locked, kRetry, 5},
      {"local missing read", 5, kGet, 0, 964, missing, kIgnore, 0},
      {"local missing write", 5, kPut, 0, 964, missing, kRetry, 5},
      {"local compression", 5, kGet, 1, 960, 0, kReset, 22},
      {"local digest mismatch", 5, kGet, 0, 979, 0, kIgnore, 0},
      {"local underflow", 5, kGet, 0, 962, 0, kIgnore, 0},
      {"local digest on write", 5, kPut, 0, 979, 0, kRetry, 5},
      {"delta delete", 7, kDelete, 0, 964, 0, kRetry, 5},
      {"delta read", 7, kGet, 1, 988, 0, kReset, 22},
      {"pending read", 8, kGet, 5, 964, denied, kIgnore, 0},
      {"pending write, disk full", 8, kPut, 0, 964, full, kRetry, 5},
      {"pending write, locked", 8, kPut, 0, 964, locked, kRetry, 5},
      {"pending delete", 8, kDelete, 0, 964, denied, kRetry, 5},
      {"alias", 1, kGet, 1, 500, 0, kReset, 22},
      {"config", 9, 5, 1, 986, 0, kReset, 22},
      {"unknown source", 42, kGet, 3, 1, 0, kReset, 67},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts at an impossible time, so the check below also proves that an ignored failure sets
    // the resume time, to kNow itself.
    double resume = -1;
    EXPECT_EQ(base::RepositoryDecide(c.source, c.type, c.errorCount, c.code, c.codeEx, kNow, 7, resume),
              c.response);
    EXPECT_EQ(resume, kNow + c.delay);
  }
}

TEST_F(PolicyTest, RecordsResetAndRetryButNotIgnore) {
  double resume = 0;
  // An ignored failure is logged, at level 0, but leaves the error count alone.
  EXPECT_EQ(policy.Report(5, 3, 0, kGet, 979, 0, resume), kIgnore);
  EXPECT_EQ(policy.GetErrorCount(), 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, 0);
  EXPECT_NE(lines[0].second.find("Response(Ignore: 5)"), std::string::npos) << lines[0].second;

  EXPECT_EQ(policy.Report(6, 12, 2, kGet, 404, 0, resume), kReset);
  EXPECT_EQ(resume, kNow + 37);
  EXPECT_EQ(policy.GetErrorCount(), 1);
  const base::RepositoryError& last = policy.GetLastError();
  EXPECT_EQ(std::vector<int>({last.source, last.index, last.type, last.code, last.code_ex}),
            std::vector<int>({6, 12, kGet, 404, 0}));
  // One line from the ignored failure and two from this one: the detailed line at level 1 and the
  // short one at INFO.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].first, 1);
  // Count is the earlier failures plus this one, 2 + 1 = 3, and Retry is the delay from now, not
  // the time of day.
  EXPECT_EQ(lines[1].second,
            "Error: Source(StorageRemote:6) Index(12) Count(3) Type (GET:1) Code(404) CodeEx(0) "
            "Response(Reset: 3) Retry(37.00) - Object not found");
  // The reason also goes to the general log (INFO), once.
  EXPECT_EQ(lines[2], std::make_pair(int{base::RepositoryErrorPolicy::kLogInfo},
                                     std::string("StorageRemote GET fails (404:0), retrying: Object not found")));
}

// A piece or file that keeps failing tells its reason at INFO once per
// reason (source and codes), not once per attempt, until the next reset;
// document failures have their own lines.
TEST_F(PolicyTest, EachReasonOfFailingPiecesIsToldOnce) {
  // Picks out the INFO lines alone, since each report also writes its detailed line to the same
  // sink.
  const auto told = [&] {
    std::vector<std::string> out;
    for (const auto& [level, line] : lines)
      if (level == base::RepositoryErrorPolicy::kLogInfo) out.push_back(line);
    return out;
  };
  double resume = 0;
  // Four failures on three pieces with the same source and codes: the index is no part of the
  // reason, so this gives one line.
  for (int index : {1, 2, 3, 1}) policy.Report(6, index, 0, kGet, 994, 7, resume);
  policy.Report(5, 4, 0, kPut, 964, Os(ENOSPC), resume);
  policy.Report(5, 4, 1, kPut, 964, Os(ENOSPC), resume);
  policy.Report(6, 5, 0, kGet, 500, 0, resume);
  policy.Report(4, -1, 0, kGet, 500, 0, resume);  // the metafile: not a piece
  policy.Report(5, 6, 0, kGet, 979, 0, resume);   // ignored: nothing to tell
  const std::vector<std::string> once = told();
  // Three reasons remain: 994:7 and 500:0 from source 6, and the full disk from source 5. A new
  // code from the same source counts as a new reason.
  ASSERT_EQ(once.size(), 3u) << ::testing::PrintToString(once);
  EXPECT_EQ(once[0], "StorageRemote GET fails (994:7), retrying: Couldn't connect to server");
  EXPECT_EQ(once[1], "StorageLocal PUT fails (964:" + std::to_string(Os(ENOSPC)) + "), retrying: " +
                         Platform_TranslateError(Os(ENOSPC)));
  EXPECT_EQ(once[2], "StorageRemote GET fails (500:0), retrying: Internal server error");
  policy.Reset();
  policy.Report(6, 1, 0, kGet, 994, 7, resume);
  // The reset forgets which reasons were told, so 994:7 is told a second time: 3 + 1 = 4 lines.
  EXPECT_EQ(told().size(), 4u);
}

// Local and pending failures that waiting cannot mend end the work on the
// fifth attempt of the same operation with the same error; others retry
// without end, as before.
TEST_F(PolicyTest, PermanentLocalFailuresGiveUpOnTheFifthAttempt) {
  int calls = 0;
  policy.SetGiveUpCallback([&] { ++calls; });
  double resume = 0;
  // Rights, a read-only file system, a name too long, a move across devices and a directory in the
  // file's place: these stay as they are however long the queue waits.
  for (int e : {EACCES, EPERM, EROFS, ENAMETOOLONG, EXDEV, EISDIR})
    EXPECT_TRUE(base::RepositoryIsPermanent(5, 964, Os(e))) << e;
  // Each row misses one condition. A full disk or an I/O error may pass, source 6 is not local,
  // and with code 979 or 994 the second code is not taken as a system error.
  for (auto [source, code, codeEx] : {std::tuple{5, 964, Os(ENOSPC)}, {5, 964, Os(EIO)}, {6, 964, Os(EACCES)},
                                      {5, 979, 0}, {5, 994, Os(EACCES)}})
    EXPECT_FALSE(base::RepositoryIsPermanent(source, code, codeEx)) << source << " " << code << " " << codeEx;
  EXPECT_TRUE(base::RepositoryIsPermanent(8, 964, Os(EROFS)));

  // Two operations failing alike count apart; a mendable error never ends.
  for (int attempt = 0; attempt < 4; ++attempt) {
    EXPECT_EQ(policy.Report(5, 7, attempt, kPut, 964, Os(EACCES), resume), kRetry);
    EXPECT_EQ(policy.Report(5, 8, attempt, kPut, 964, Os(EACCES), resume), kRetry);
  }
  // Twenty attempts on a full disk, far past the limit of five, to show that the limit holds for
  // permanent errors only.
  for (int attempt = 0; attempt < 20; ++attempt) policy.Report(5, 9, attempt, kPut, 964, Os(ENOSPC), resume);
  EXPECT_FALSE(policy.HasGivenUp());
  EXPECT_EQ(calls, 0);
  // The third argument counts the failures before this one, so 4 makes it the fifth attempt.
  policy.Report(5, 7, 4, kPut, 964, Os(EACCES), resume);
  EXPECT_TRUE(policy.HasGivenUp());
  EXPECT_EQ(calls, 1);
  const base::RepositoryError& last = policy.GetLastError();
  EXPECT_EQ(std::vector<int>({last.source, last.index, last.type, last.code, last.code_ex}),
            std::vector<int>({5, 7, kPut, 964, Os(EACCES)}));
  EXPECT_NE(lines.back().second.find("failed 5 times and cannot mend by waiting"), std::string::npos)
      << lines.back().second;
  // Piece 8 reaches its fifth attempt too, but the work has already been given up, so the callback
  // isn't called again.
  policy.Report(5, 8, 4, kPut, 964, Os(EACCES), resume);
  EXPECT_EQ(calls, 1);  // once
  policy.Reset();
  EXPECT_FALSE(policy.HasGivenUp());
}

// The first code decides where the text comes from: 994 takes it from the network code beside it,
// 964 from the platform's system error, and an HTTP status such as 500 from the status itself.
TEST_F(PolicyTest, ErrorTextsByCode) {
  EXPECT_EQ(base::RepositoryErrorText(994, 28), "Timeout was reached");
  EXPECT_EQ(base::RepositoryErrorText(964, Os(ENOENT)), Platform_TranslateError(Os(ENOENT)));
  EXPECT_EQ(base::RepositoryErrorText(500, 0), "Internal server error");
}

TEST_F(PolicyTest, CatalogNotFoundOnTheUpdatePathSwitchesToThePlainPath) {
  // Three ways to say that the document isn't there: an HTTP status, a missing file and a network
  // code. Each one clears updatePath through the reference and allows the next try at once.
  for (auto [code, codeEx] : {std::pair{404, 0}, {964, Os(ENOENT)}, {994, 37}}) {
    bool updatePath = true;
    double resume = 0;
    EXPECT_EQ(policy.ReportCatalog(updatePath, 0, kGet, code, codeEx, resume), kIgnore);
    EXPECT_FALSE(updatePath);
    EXPECT_EQ(resume, kNow);
  }
  // None of the three is recorded, so a repository without update catalogs shows no errors.
  EXPECT_EQ(policy.GetErrorCount(), 0);
  bool updatePath = false;
  double resume = 0;
  // The plain path has no further fallback, so the same 404 is now a real failure that is recorded
  // and tried again.
  EXPECT_EQ(policy.ReportCatalog(updatePath, 0, kGet, 404, 0, resume), kReset);
  EXPECT_EQ(policy.GetErrorCount(), 1);
  updatePath = true;
  // A server error doesn't tell whether the update document exists, so the update path is kept for
  // the next try.
  EXPECT_EQ(policy.ReportCatalog(updatePath, 1, kGet, 500, 0, resume), kReset);
  EXPECT_TRUE(updatePath);
}

TEST_F(PolicyTest, CopyErrors) {
  void* request = StorageRequest_Create();
  std::vector<int> decremented;
  int cleared = 0;
  // The first hook is given a source number, not the origin passed in: kOriginPending arrives as
  // 8. The second one only counts its calls.
  const base::RepositoryErrorPolicy::CopyHooks hooks{[&](int source) { decremented.push_back(source); },
                                                     [&] { ++cleared; }};
  double resume = 0;

  // A pending read that failed is given up and its count taken back.
  EXPECT_EQ(policy.ReportCopy(request, base::kOriginPending, 1, 0, kGet, 964, Os(ENOENT), resume, hooks), kIgnore);
  EXPECT_EQ(decremented, std::vector<int>({8}));
  EXPECT_EQ(cleared, 0);

  // A time-out resets after 60 + r and keeps vcdiff.
  StorageRequest_SetAllowVCDiff(request, true);
  EXPECT_EQ(policy.ReportCopy(request, base::kOriginRemote, 2, 0, kGet, 994, 28, resume, hooks), kReset);
  // By the back-off table a first remote failure would resume at once; the time-out rule replaces
  // that with 60 + 7 = 67 seconds.
  EXPECT_EQ(resume, kNow + 67);
  EXPECT_TRUE(StorageRequest_GetAllowVCDiff(request));
  EXPECT_EQ(cleared, 1);

  // A delta failure turns vcdiff off and resets at once.
  EXPECT_EQ(policy.ReportCopy(request, base::kOriginDelta, 2, 1, kGet, 988, 0, resume, hooks), kReset);
  // The table gives a delta read with one earlier failure 22 seconds. Here there is no wait,
  // because the next try goes without vcdiff and so doesn't depend on the delta that failed.
  EXPECT_EQ(resume, kNow);
  EXPECT_FALSE(StorageRequest_GetAllowVCDiff(request));
  EXPECT_EQ(policy.GetDeltaFailures(), 1);

  // A full disk keeps vcdiff: the piece is written again as it is.
  StorageRequest_SetAllowVCDiff(request, true);
  EXPECT_EQ(policy.ReportCopy(request, base::kOriginDestination, 2, 0, kPut, 964, Os(ENOSPC), resume, hooks),
            kRetry);
  EXPECT_EQ(resume, kNow + 5);
  EXPECT_TRUE(StorageRequest_GetAllowVCDiff(request));

  // Without a request the policy's answer stands.
  EXPECT_EQ(policy.ReportCopy(nullptr, base::kOriginRemote, -1, 1, kGet, 994, 28, resume, hooks), kReset);
  // The same time-out as above, but with no request to act on it gets the plain back-off for one
  // earlier failure, 15 + 7 = 22 seconds, not 67.
  EXPECT_EQ(resume, kNow + 22);
  StorageRequest_Delete(&request);
}

TEST_F(PolicyTest, ConfigErrorAndStallRecords) {
  // With nothing recorded yet, the stall itself becomes the last error, under source 6.
  policy.RecordStall();
  EXPECT_EQ(policy.GetLastError().code, 961);
  EXPECT_EQ(policy.GetLastError().source, 6);
  policy.ConfigError("Remote id required");
  const base::RepositoryError& last = policy.GetLastError();
  EXPECT_EQ(std::vector<int>({last.source, last.index, last.type, last.code, last.code_ex}),
            std::vector<int>({9, -1, 5, 986, 0}));
  // One, not two: a stall fills in the last error without adding to the count.
  EXPECT_EQ(policy.GetErrorCount(), 1);
  policy.RecordStall();  // something was recorded: kept
  EXPECT_EQ(policy.GetLastError().code, 986);
  policy.Reset();
  EXPECT_EQ(policy.GetErrorCount(), 0);
}

using PolicyDeathTest = PolicyTest;
TEST_F(PolicyDeathTest, UnknownCopyOriginAborts) {
  double resume = 0;
  // An origin outside the known ones aborts rather than being reported under a wrong source, and
  // the message names the number that was passed.
  EXPECT_DEATH(policy.ReportCopy(nullptr, 4, 0, 0, kGet, 1, 0, resume, {}), "Invalid error source \\(4\\)");
}

}  // namespace
