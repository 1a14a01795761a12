/*
 * Decides what follows a failure and keeps the record of it. RepositoryDecide turns source,
 * request type, codes and failure count into a response and a resume time; Report calls it, logs
 * the result and stores whatever was not ignored. Copy and catalog failures enter through their
 * own methods, which use Report but answer a few cases differently. Failures that waiting cannot
 * mend are counted separately until they set given_up_, and Reset clears all of this for a new
 * start.
 */
#include "base/repositorypolicy.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/storagerequest.h"
#include "core/debug.h"
#include "core/platform_file.h"
#include "core/time.h"
#include "core/webget.h"

namespace base {

namespace {

constexpr int kCodeCompression = 960;
constexpr int kCodeUnderflow = 962;
constexpr int kCodeOS = 964;
constexpr int kCodeAuthCancel = 972;
constexpr int kCodeHashFailure = 979;
constexpr int kCodeHeaderCorrupt = 986;
constexpr int kCodeStorage = 989;
constexpr int kCodeNetwork = 994;
constexpr int kCodeStall = 961;
constexpr int kCurlTimeout = 28;
constexpr int kCurlRemoteFileNotFound = 37;

std::string String_Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string String_Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // The first pass only measures, on a copy because a va_list cannot be walked twice. The second
  // may write size() + 1 bytes, the last being the terminator the string already has. A format
  // error gives a negative length and so an empty string.
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(out.data(), out.size() + 1, format, args);
  va_end(args);
  return out;
}

constexpr int kPlatformErrorBase = 100000;

bool LockedOrFull(int code, int codeEx) {
  return code == kCodeOS && (Platform_ErrorLocked(codeEx) || Platform_ErrorNotEnoughSpace(codeEx));
}

}  // namespace

// The wait doubles up to a cap: counts 1, 2, 3 and 4 give 15, 30, 60 and 120 seconds plus r, and
// higher counts stay at 120. Callers pass the failures before this one, so a first failure has
// count 0 and may be repeated at once.
double RepositoryBackOff(int errorCount, int r) {
  if (errorCount < 1) return 0;
  return static_cast<double>((15 << std::min(errorCount - 1, 3)) + r);
}

int RepositoryDecide(int source, int type, int errorCount, int code, int codeEx, double now, int r,
                     double& resumeTime) {
  const auto reset = [&](double delay) {
    resumeTime = now + delay;
    return int{kResponseReset};
  };
  const auto retry = [&] {
    resumeTime = now + 5;
    return int{kResponseRetry};
  };
  const auto ignore = [&] {
    resumeTime = now;
    return int{kResponseIgnore};
  };
  const double backOff = RepositoryBackOff(errorCount, r);

  // Tested before the source, so these codes wait 30 to 44 seconds even where the switch would
  // ignore the failure.
  if (code == kCodeAuthCancel || (code == kCodeNetwork && codeEx == 58) || (code == kCodeStorage && codeEx == 9))
    return reset(30 + r);
  switch (source) {
    case kSourceMetaFileLocal:
      // A local metafile that cannot be read counts as absent, unless it is locked: then it is
      // tried again after 5 seconds.
      if (type == kRequestGet && code == kCodeOS) return Platform_ErrorLocked(codeEx) ? reset(5) : ignore();
      if (type == kRequestDelete && code == kCodeOS) return retry();
      return ignore();
    case kSourceMetaFileRemote:
    case kSourceStorageRemote:
      return reset(backOff);
    case kSourceStorageLocal:
      if (code == kCodeOS) {
        if (LockedOrFull(code, codeEx)) return retry();
        if (type == kRequestGet && Platform_ErrorMissing(codeEx)) return ignore();
        return retry();
      }
      if (code == kCodeCompression) return reset(backOff);
      // Reading the same short or damaged data again would not help, so the local copy is given
      // up. Failed writes with these codes fall through to the retry.
      if (type == kRequestGet && (code == kCodeUnderflow || code == kCodeHashFailure)) return ignore();
      return retry();
    case kSourceStorageDelta:
      return type == kRequestDelete ? retry() : reset(backOff);
    case kSourceStoragePending:
      // A pending read that fails only means the piece is not there. A
      // failed write or delete is retried: giving it up would count a
      // piece or file as done that never reached the disk.
      if (type == kRequestGet) return ignore();
      return retry();
    default:
      return reset(backOff);
  }
}

bool RepositoryIsNotFound(int code, int codeEx) {
  return code == 404 || (code == kCodeOS && Platform_ErrorMissing(codeEx)) ||
         (code == kCodeNetwork && codeEx == kCurlRemoteFileNotFound);
}

bool RepositoryIsPermanent(int source, int code, int codeEx) {
  if (code != kCodeOS || (source != kSourceStorageLocal && source != kSourceStoragePending)) return false;
  // An errno arrives shifted by kPlatformErrorBase: EACCES, 13 on Linux, comes in as 100013. A
  // full disk is not listed, since space can be freed while waiting.
  switch (codeEx - kPlatformErrorBase) {
    case EACCES:
    case EPERM:
    case EROFS:
    case ENAMETOOLONG:
    case EXDEV:
    case EISDIR: return true;
    default: return false;
  }
}

std::string RepositoryErrorText(int code, int codeEx) {
  if (code == kCodeNetwork) return curl_easy_strerror(static_cast<CURLcode>(codeEx));
  if (code == kCodeOS) return Platform_TranslateError(codeEx);
  const char* text = WebGet_TranslateHTTPCode(code);
  // "Unknown" from the HTTP table means the code is not an HTTP status, so the web layer's own
  // errors are tried next.
  if (text && std::strcmp(text, "Unknown") != 0) return text;
  text = WebGet_TranslateError(code);
  return text ? text : "Unknown";
}

RepositoryErrorPolicy::RepositoryErrorPolicy() : generator_(std::random_device{}()) {}

int RepositoryErrorPolicy::Random() {
  if (random_override_) return random_override_() % 15;
  return static_cast<int>(generator_() % 15);
}

void RepositoryErrorPolicy::Log(int level, const std::string& line) const {
  if (log_) log_(level, line);
}

int RepositoryErrorPolicy::Report(int source, int index, int errorCount, int type, int code, int codeEx,
                                  double& resumeTime) {
  const double now = Time_GetCurrent();
  const int response = RepositoryDecide(source, type, errorCount, code, codeEx, now, Random(), resumeTime);
  const bool ignored = response == kResponseIgnore;
  // An ignored failure is logged at the lower level but neither counted nor kept as the last
  // error.
  if (!ignored) {
    ++error_count_;
    last_error_ = {source, index, type, code, codeEx};
  }
  const std::string line = String_Format(
      "Error: Source(%s:%d) Index(%d) Count(%d) Type (%s:%d) Code(%d) CodeEx(%d) Response(%s: %d) Retry(%.2f) - %s",
      Repository_TranslateSource(source), source, index, errorCount + 1, Repository_TranslateRequestType(type), type,
      code, codeEx, Repository_TranslateResponse(response), response, resumeTime - now,
      RepositoryErrorText(code, codeEx).c_str());
  Log(ignored ? 0 : 1, line);
  if (!ignored) Note(source, index, type, code, codeEx, response);
  return response;
}

void RepositoryErrorPolicy::Note(int source, int index, int type, int code, int codeEx, int response) {
  const bool storage = source >= kSourceStorageLocal && source <= kSourceStoragePending;
  // The key leaves out index and type, so a thousand pieces failing for one reason produce a
  // single line at this level.
  if (storage && told_.insert({source, code, codeEx}).second)
    Log(kLogInfo, String_Format("%s %s fails (%d:%d), retrying: %s", Repository_TranslateSource(source),
                                Repository_TranslateRequestType(type), code, codeEx,
                                RepositoryErrorText(code, codeEx).c_str()));
  if (given_up_ || response != kResponseRetry || !RepositoryIsPermanent(source, code, codeEx)) return;
  // Counted per piece and operation, so single failures of different pieces do not add up. The
  // flag is set before the callback runs, so the callback fires once until Reset.
  if (++permanent_[{source, index, type, code, codeEx}] < kRepositoryPermanentAttempts) return;
  given_up_ = true;
  Log(1, String_Format("Error: Source(%s:%d) Index(%d) Type (%s:%d) Code(%d) CodeEx(%d) failed %d times and "
                       "cannot mend by waiting - %s",
                       Repository_TranslateSource(source), source, index, Repository_TranslateRequestType(type), type,
                       code, codeEx, kRepositoryPermanentAttempts, RepositoryErrorText(code, codeEx).c_str()));
  if (give_up_) give_up_();
}

int RepositoryErrorPolicy::ReportCatalog(bool& updatePath, int errorCount, int type, int code, int codeEx,
                                         double& resumeTime) {
  // A missing update path is expected, not an error: it is left out of the count, and the resume
  // time is now so that the plain path follows without delay. With the flag cleared, a second 404
  // goes through Report.
  if (updatePath && RepositoryIsNotFound(code, codeEx)) {
    updatePath = false;
    resumeTime = Time_GetCurrent();
    Log(0, String_Format("Catalog update path not found (%d:%d), using the plain path", code, codeEx));
    return kResponseIgnore;
  }
  return Report(kSourceCatalog, -1, errorCount, type, code, codeEx, resumeTime);
}

int RepositoryErrorPolicy::ReportCopy(void* request, int origin, int index, int errorCount, int type, int code,
                                      int codeEx, double& resumeTime, const CopyHooks& hooks) {
  static constexpr int kSources[] = {kSourceStorageRemote, kSourceStorageLocal, kSourceStoragePending,
                                     kSourceStorageDelta};
  // The origin indexes the table above, whose order differs from the source numbers (3 becomes
  // kSourceStorageDelta, 7), so a value outside 0 to 3 would read past it.
  if (origin < 0 || origin > 3) Debug_AbortInt(__FILE__, __LINE__, "Invalid error source (%d)", origin);
  const int source = kSources[origin];
  const int response = Report(source, index, errorCount, type, code, codeEx, resumeTime);
  if (response == kResponseIgnore) {
    if ((source == kSourceStorageDelta || source == kSourceStoragePending || source == kSourceStorageLocal) &&
        hooks.decrement_error_count)
      hooks.decrement_error_count(source);
    return kResponseIgnore;
  }
  if (hooks.clear_delta_cache) hooks.clear_delta_cache();
  if (!request) return response;
  const double now = Time_GetCurrent();
  // Tested before the delta case, so that a slow connection costs a wait of 60 to 74 seconds but
  // not the request's use of vcdiff.
  if (code == kCodeNetwork && codeEx == kCurlTimeout) {
    resumeTime = now + 60 + Random();
    return kResponseReset;
  }
  // The delta may be to blame, so the request starts over at once without it; a further failure
  // then gets the ordinary answer. A locked file or full disk says nothing about the delta and
  // leaves it on.
  if (StorageRequest_GetAllowVCDiff(request) && !LockedOrFull(code, codeEx)) {
    Log(1, String_Format("Disabling vcdiff (%d)", index));
    resumeTime = now;
    ++delta_failures_;
    StorageRequest_SetAllowVCDiff(request, false);
    return kResponseReset;
  }
  return response;
}

void RepositoryErrorPolicy::ConfigError(const std::string& message) {
  Log(1, message);
  ++error_count_;
  last_error_ = {kSourceConfig, -1, kRequestHead, kCodeHeaderCorrupt, 0};
}

void RepositoryErrorPolicy::RecordStall() {
  // A stall is recorded only when no error was, so that it does not hide the failure that led to
  // it.
  if (last_error_.source == kSourceUnknown && last_error_.code == 0)
    last_error_ = {kSourceStorageRemote, -1, kRequestGet, kCodeStall, 0};
}

void RepositoryErrorPolicy::Reset() {
  given_up_ = false;
  permanent_.clear();
  told_.clear();
  error_count_ = 0;
  delta_failures_ = 0;
  last_error_ = {0, 0, 0, 0, 0};
}

}  // namespace base
