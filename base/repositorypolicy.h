#pragma once
// How a repository answers a failure: the decision table (by source,
// request type, codes and earlier failures), the back-off delays, the error
// record and its log lines, and the adapters through which the catalog and
// the copy engines report (the catalog's not-found rule, the copy errors'
// vcdiff and time-out rules). The caller supplies the clock value and the
// random source, so that every answer can be checked exactly.

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>

#include "base/repositoryerror.h"

namespace base {

// 15, 30, 60, then 120 seconds plus r, by failures so far; 0 below 1.
double RepositoryBackOff(int errorCount, int r);

// The decision alone: response and resumeTime (absolute, from now).
int RepositoryDecide(int source, int type, int errorCount, int code, int codeEx, double now, int r,
                     double& resumeTime);

// Whether a catalog failure means "the document is not there".
bool RepositoryIsNotFound(int code, int codeEx);

// Whether a failure of the local or pending storage cannot mend by waiting:
// no permission, a read-only file system, a name too long, a link across
// file systems, a folder where a file goes.
bool RepositoryIsPermanent(int source, int code, int codeEx);

// Attempts of one operation that may fail with the same permanent error
// before the work is given up.
inline constexpr int kRepositoryPermanentAttempts = 5;

// The text logged for an error pair.
std::string RepositoryErrorText(int code, int codeEx);

// Copy-engine error origins.
enum StorageCopyErrorOrigin : int32_t {
  kOriginRemote = 0,
  kOriginDestination = 1,
  kOriginPending = 2,
  kOriginDelta = 3,
};

class RepositoryErrorPolicy {
 public:
  // level 0 lines are verbose; the sink decides whether to print them.
  // kLogInfo lines are for the general log at INFO level.
  using LogSink = std::function<void(int level, const std::string& line)>;
  static constexpr int kLogInfo = 2;

  RepositoryErrorPolicy();

  void SetLogSink(LogSink sink) { log_ = std::move(sink); }
  // Called once when a permanent failure was met too often: the owner ends
  // its work. The error is recorded before.
  void SetGiveUpCallback(std::function<void()> callback) { give_up_ = std::move(callback); }
  bool HasGivenUp() const { return given_up_; }
  // Test seam: the source of r (0 .. 14); null restores the generator.
  void SetRandomOverride(std::function<int()> random) { random_override_ = std::move(random); }
  void Seed(uint32_t seed) { generator_.seed(seed); }
  int Random();

  // The policy call: decides, records and logs. now is the core clock.
  int Report(int source, int index, int errorCount, int type, int code, int codeEx, double& resumeTime);

  // The catalog adapter. On the update path a not-found failure is no
  // error: updatePath is switched off and the answer is "Ignore".
  int ReportCatalog(bool& updatePath, int errorCount, int type, int code, int codeEx, double& resumeTime);

  // What the copy adapter acts on besides the policy.
  struct CopyHooks {
    std::function<void(int source)> decrement_error_count;  // after "Ignore", sources 5, 7, 8
    std::function<void()> clear_delta_cache;                // on "Reset"/"Retry"
  };
  // request may be null; allowVCDiff is read and cleared through the
  // request's own accessors.
  int ReportCopy(void* request, int origin, int index, int errorCount, int type, int code, int codeEx,
                 double& resumeTime, const CopyHooks& hooks);

  // Logs message, records {9, -1, 5, 986, 0}. The caller cancels the work.
  void ConfigError(const std::string& message);

  void Reset();
  int32_t GetErrorCount() const { return error_count_; }
  int32_t GetDeltaFailures() const { return delta_failures_; }
  const RepositoryError& GetLastError() const { return last_error_; }
  // The stall's record when nothing else was recorded.
  void RecordStall();

 private:
  void Log(int level, const std::string& line) const;

  // Tells the reason of a piece's or file's failing once at INFO, until
  // the next reset, and counts permanent failures.
  void Note(int source, int index, int type, int code, int codeEx, int response);

  LogSink log_;
  std::function<void()> give_up_;
  bool given_up_ = false;
  // (source, index, type, code, codeEx) -> failures so far.
  std::map<std::tuple<int, int, int, int, int>, int> permanent_;
  // (source, code, codeEx) already told at INFO.
  std::set<std::tuple<int, int, int>> told_;
  std::function<int()> random_override_;
  std::minstd_rand generator_;
  int32_t error_count_ = 0;
  int32_t delta_failures_ = 0;
  RepositoryError last_error_;
};

}  // namespace base
