/*
 * Fetches one file for a task: it looks at what is already on disk, asks the server for the full
 * size when there is something to resume, then transfers the whole file or the rest. Start reads
 * the settings and calls Send, which queues either the inspection or the transfer. The request
 * callbacks leave their result on the main request, and Pass, driven by the task's process
 * notifications, reads it and chooses between finishing, sending again and waiting for a retry.
 * Completing the task takes both requests out of the pool; the object itself lives until its
 * handle is destroyed.
 */
#include "workflow/downloadtask.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string_view>

#include "core/class.h"
#include "core/debug.h"
#include "core/dictionary.h"
#include "core/fileops.h"
#include "core/notification.h"
#include "core/path.h"
#include "core/platform_file.h"
#include "core/time.h"
#include "core/url.h"
#include "core/webget.h"
#include "core/webheader.h"
#include "workflow/defaulttasks.h"
#include "workflow/task.h"
#include "workflow/taskargs.h"
#include "workflow/taskrequest.h"
#include "workflow/workflowapp.h"

namespace workflow {

namespace {

// The inspection stopped the transfer on purpose (named "Retry" by the web
// layer's table).
constexpr int kStoppedByInspection = 991;

// Length of the ring of speed samples. StatusPass takes at most one sample a second unless it is
// final, so a full ring averages over roughly the last twelve seconds or more.
constexpr int kSpeedSamples = 12;

bool IsSuccess(int status) { return status >= 200 && status <= 299; }

// The last path component of the URL, percent-decoded, when it can name a
// file inside a folder.
std::optional<std::string> DecodedFileName(const std::string& url) {
  // Decoding comes before the checks so that an escaped separator is seen as one: "a%2Fb" becomes
  // "a/b" and is refused instead of naming a file in another folder.
  std::string name = URL_DecodeString(URL_ParseFilename(url.c_str()));
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // The explicit length of 3 keeps the NUL character in the search set; without it the view would
  // end before the NUL.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) return std::nullopt;
  return name;
}

// maxRetries as the log shows it: an integer, whatever the number given.
int RetryLimitText(double limit) {
  // NaN passes through clamp unchanged, and converting it or an out-of-range double to int is
  // undefined, so both are dealt with before the cast. An infinite limit is shown as 2147483647.
  if (std::isnan(limit)) return 0;
  return static_cast<int>(std::clamp(limit, -2147483648.0, 2147483647.0));
}

// A backslash counts as a separator too, so a path ending in one is treated as lacking a file
// name.
bool EndsWithSeparator(std::string_view path) { return !path.empty() && (path.back() == '/' || path.back() == '\\'); }

}  // namespace

// Gives the size of the complete file rather than of this answer's body. A negative result means
// unknown, and callers test for that.
int64_t DownloadResponseTotal(const core::WebRequest& request) {
  const std::shared_ptr<const std::string> headers = request.GetResponseHeaders();
  if (headers) {
    if (const auto range = core::webget::HeaderGetValue(*headers, "Content-Range")) {
      int64_t start = 0, end = -1, total = -1;
      if (WebGet_HeaderValueDecodeContentRange(*range, start, end, total)) {
        // For "bytes 0-99/1000" the answer is 1000. When the total is not given but the range is,
        // the last position is the best evidence: an end of 99 means at least 100 bytes.
        if (total >= 0) return total;
        if (end >= 0) return end + 1;
      }
    }
  }
  // Without a usable Content-Range the body is taken to be the whole file, so its length is the
  // total.
  return request.GetContentLength();
}

// ===========================================================================
// The inspector

DownloadInspector::DownloadInspector(Delegate* delegate) : delegate_(delegate) {}

// The request holds this object as its observer, so it has to leave the pool before the object
// goes away.
DownloadInspector::~DownloadInspector() {
  if (request_) request_->Dequeue();
}

// Creates and queues the first inspection. Returns null when the request cannot be queued, and the
// caller must then end its wait itself, because no answer will come. The delegate is kept as a
// bare pointer and must outlive the inspector.
std::unique_ptr<DownloadInspector> DownloadInspector::InspectSource(Delegate* delegate, const std::string& url,
                                                                    bool allowHead, bool allowResume) {
  core::CheckPointer(delegate);
  std::unique_ptr<DownloadInspector> inspector(new DownloadInspector(delegate));
  inspector->request_ = core::WebRequest::GetCreator()("downloadInspector", inspector.get(), nullptr);
  core::WebRequest& request = *inspector->request_;
  // The pre-request speaks to the server as the download will: the same
  // time-out, proxy rule, headers and cookies.
  Task_RequestConfig(delegate->GetTaskHandle(), &request);
  request.SetUrl(url.c_str());
  request.type_ = allowHead ? core::WebRequest::kHead : core::WebRequest::kGet;
  request.SetAllowResume(allowResume);
  request.report_error_ = true;
  request.SetByteRange(0, 0);
  if (!request.Enqueue()) return nullptr;
  return inspector;
}

// Repeats the inspection with the same request, this time with GET whatever the first one used.
// Clearing answered_ is what lets the second answer reach the delegate.
bool DownloadInspector::InspectSource() {
  request_->Dequeue();
  request_->Reset(true);
  request_->type_ = core::WebRequest::kGet;
  answered_ = false;
  return request_->Enqueue();
}

// Decides from the headers alone whether the file on disk can be kept or continued. Returning true
// lets the request run on; returning false ends it once the verdict has been delivered.
bool DownloadInspector::ResponseHeaderDone(core::WebRequest* request, int httpStatus) {
  // A failure runs to its end; RequestDone answers then.
  if (answered_ || !IsSuccess(httpStatus)) return true;
  answered_ = true;
  TaskStruct* task = delegate_->GetTaskHandle();
  const std::string path = delegate_->GetOutputPath();
  const int64_t existing = delegate_->GetFileSize();
  const int64_t total = DownloadResponseTotal(*request);
  const bool exists = Path_Exists(path.c_str());

  bool restart = false;
  if (total < 0) {
    Task_Log(task, "Content length unknown detected");
    // With no size to compare against, an existing file cannot be shown to be complete or a valid
    // beginning, so it is fetched anew.
    restart = exists;
  } else {
    Task_Log(task, "Content length detected %lliB", static_cast<long long>(total));
    restart = existing == 0;
    // More bytes on disk than the server has, say 1000 against 800, cannot be a partial copy of
    // this file.
    if (total < existing) {
      Task_Log(task, "Output file too large (%lli > %lli)", static_cast<long long>(existing),
               static_cast<long long>(total));
      restart = true;
    }
  }

  if (exists) {
    const std::optional<std::string> modified = request->GetResponseHeader("Last-Modified");
    // A missing or unreadable date becomes 0, which switches off both age comparisons below and
    // leaves the decision to the sizes.
    const double remote = modified ? Time_ParseStringEncoded(modified->c_str()).value_or(0) : 0;
    double local = 0;
    int error = 0;
    if (remote != 0 && Path_GetModifiedTime(path.c_str(), &local, &error)) {
      // The age rules override a matching size: with remote 2000 and local 1000, overwriteIfNewer
      // forces a restart even if both files have the same length.
      if (Task_GetBooleanArgument(task, "overwriteIfNewer", false) && remote > local) {
        Task_Log(task, "Remote is newer than local (%.0f > %.0f)", remote, local);
        restart = true;
      }
      if (Task_GetBooleanArgument(task, "overwriteIfOlder", false) && remote < local) {
        Task_Log(task, "Remote is older than local (%.0f < %.0f)", remote, local);
        restart = true;
      }
    }
  }

  // The transfer stops here, before any body; the pool completes it with
  // this code and without an error report. (It cannot leave the pool from
  // inside its own callback.)
  request->report_error_ = false;
  // The code and the report flag must be set before InspectResult is called, because the delegate
  // copies both from this request.
  request->SetErrorCode(kStoppedByInspection, 0);
  // Without resume, a partial file has to be fetched whole: 400 of 1000 bytes restarts. A file of
  // equal size does not, so it can still be accepted as already present.
  const bool mustRestart =
      restart || (!request->GetAllowResume() && total >= 0 && existing > 0 && total != existing);
  delegate_->InspectResult(mustRestart);
  return false;
}

// Answers for an inspection that never got a success status. A stopped one also completes, and
// answered_ keeps it from answering twice. The false passed here is no verdict on the file; the
// delegate reads the failure from the request's codes.
void DownloadInspector::RequestDone(core::WebRequest*) {
  if (answered_) return;
  answered_ = true;
  delegate_->InspectResult(false);
}

// ===========================================================================
// The download

namespace {

class Download final : public core::WebRequest::Observer, public DownloadInspector::Delegate {
 public:
  // The class-id handle the task holds and the sender of "Download"
  // notifications.
  struct Head {
    ClassStruct header;
    // The handle is the address of this struct, not of the Download around it, so the way back to
    // the object goes through this pointer.
    Download* self;
  };

  explicit Download(TaskStruct* task);
  ~Download();
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;

  void* Handle() { return &head_; }
  // Checks the class id before it follows the pointer, so a handle of another class is caught here
  // rather than used as a Download.
  static Download& FromHandle(void* handle) {
    core::CheckHandle(handle, kDownloadTaskClassId);
    return *static_cast<Head*>(handle)->self;
  }

  // Delegate.
  std::string GetOutputPath() override { return output_path_; }
  int64_t GetFileSize() override { return existing_bytes_; }
  TaskStruct* GetTaskHandle() override { return task_; }
  void InspectResult(bool restart) override;

  // Request observer.
  bool ResponseHeaderDone(core::WebRequest* request, int httpStatus) override;

 private:
  // The static functions below are the notification and dictionary callbacks; user is the Download
  // that registered them, passed as this.
  static bool OnStart(void* user, const char*, const char*, const char*, void*);
  static bool OnTaskComplete(void* user, const char*, const char*, const char*, void*);
  static bool OnPause(void* user, const char*, const char*, const char*, void*);
  static bool OnResume(void* user, const char*, const char*, const char*, void*);
  static bool OnSkip(void* user, const char*, const char*, const char*, void*);
  static bool OnStatus(void* user, const char*, const char*, const char*, void* info);
  static bool OnPass(void* user, const char*, const char*, const char*, void*);
  static bool StatusRemoved(void*, void*, void* user, const char*);
  static bool StatusKeyChanged(void*, void*, void* user, const char*, const char*);
  static bool StatusValueChanged(void*, void*, void* user, const char*, const char*, int);

  const char* Sender() { return Class_ConvertToInstanceId(&head_); }
  const char* TaskSender() const { return Class_ConvertToInstanceId(task_); }
  void Observe(bool add);
  void ObservePasses(bool add);

  void Start();
  bool Send();
  void Pass();
  void Finish();
  void Pause();
  void Resume();
  void Skip();
  void StatusPass(bool final);
  void ResetAverages();
  void* ResponseStatus();
  void DropRequest();

  Head head_;
  TaskStruct* task_;  // not owned
  std::unique_ptr<core::WebRequest> request_;
  std::unique_ptr<DownloadInspector> inspector_;
  // Size of the complete file on the server; negative when unknown.
  int64_t total_bytes_ = 0;
  std::string output_path_;
  int32_t retry_count_ = 0;
  double max_retries_ = 3;
  // Time at which a waiting retry is due; 0 means none is waiting. Pass looks at it before
  // anything else.
  double retry_at_ = 0;
  std::array<int64_t, kSpeedSamples> read_samples_{};
  std::array<int64_t, kSpeedSamples> write_samples_{};
  int64_t read_sum_ = 0;
  int64_t write_sum_ = 0;
  int read_index_ = 0;
  int write_index_ = 0;
  // -1 marks the first status pass after a reset, which records no speed sample.
  int sample_count_ = -1;
  // Bytes on disk that the current attempt builds on. It becomes 0 once the whole file is to be
  // fetched again, even if an old file is still there.
  int64_t existing_bytes_ = 0;
  double next_status_time_ = 0;
  // Start of the open active or paused interval; 0 when none is open. Closed intervals are added
  // to active_time_ or pause_time_.
  double state_time_ = 0;
  double active_time_ = 0;
  double pause_time_ = 0;
  int64_t complete_bytes_ = 0;
  std::string name_;
  bool allow_skip_ = false;
  bool allow_head_request_ = true;
  bool allow_resume_ = false;  // as configured: a restart turns it off for one attempt only
  bool skip_timestamp_ = false;
  bool paused_ = false;
  bool skipped_ = false;
  // False makes the next Send measure the file on disk and, if it is not empty, run an inspection
  // first.
  bool size_known_ = false;
  // Cleared once the server has refused a range, so the next Send asks for the whole file. A
  // retry, a resume or a new start sets it again.
  bool range_retry_ = true;
  bool status_changed_ = true;
  bool started_ = false;
  bool observing_passes_ = false;
  // Tells ResponseStatus whose answer to report: the transfer's own, or the inspection's when the
  // transfer has had none in this attempt.
  bool transferred_ = false;
  bool restart_ = false;  // the last inspection asked for the whole file  // the download request itself got a response this attempt
  // Each status pass builds its snapshot in scratch_ and syncs it into status_, whose callbacks
  // reveal whether something changed.
  void* scratch_;
  void* status_;
};

// Registers for the start, pause, resume and skip notifications but does no transfer work; that
// waits for the task's "Start".
Download::Download(TaskStruct* task) : task_(task) {
  head_.header.Init(kDownloadTaskClassId, [](void** handle) {
    core::CheckPointer(handle);
    delete &FromHandle(*handle);
    *handle = nullptr;
    return true;
  });
  head_.self = this;
  Class_TrackInstance(&head_);
  scratch_ = Dictionary_Create();
  status_ = Dictionary_Create();
  Dictionary_SetItemRemoveCallback(status_, this, StatusRemoved);
  Dictionary_SetItemKeyChangeCallback(status_, this, StatusKeyChanged);
  Dictionary_SetItemValueChangeCallback(status_, this, StatusValueChanged);
  Observe(true);
}

// Callbacks are cut off before the things they use are freed: first the notifications, then the
// requests, then the dictionary callbacks, which would otherwise reach a half-destroyed object
// during the release.
Download::~Download() {
  Observe(false);
  ObservePasses(false);
  inspector_.reset();
  if (request_) request_->Dequeue();
  request_.reset();
  Dictionary_SetItemRemoveCallback(status_, nullptr, nullptr);
  Dictionary_SetItemKeyChangeCallback(status_, nullptr, nullptr);
  Dictionary_SetItemValueChangeCallback(status_, nullptr, nullptr);
  Dictionary_Release(&scratch_);
  Dictionary_Release(&status_);
  Class_UntrackInstance(&head_);
}

// One list serves both adding and removing, so that the two cannot drift apart. Pause, resume and
// skip are accepted from the task as well as from the download itself.
void Download::Observe(bool add) {
  auto each = [&](const char* type, const char* name, const char* sender, NotificationCenterCallback callback) {
    if (add)
      NotificationCenter_AddInstanceObserver(type, name, sender, this, callback);
    else
      NotificationCenter_RemoveInstanceObserver(type, name, sender, this, callback);
  };
  // Both ids are copied because they are needed side by side, and the copies do not depend on how
  // long the returned pointers stay valid.
  const std::string own = Sender();
  const std::string task = TaskSender();
  each("Task", "Start", task.c_str(), OnStart);
  each("Task", "Complete", task.c_str(), OnTaskComplete);
  for (const char* type : {"Task", "Download"}) {
    const char* sender = type[0] == 'T' ? task.c_str() : own.c_str();
    each(type, "Pause", sender, OnPause);
    each(type, "Resume", sender, OnResume);
    each(type, "Skip", sender, OnSkip);
  }
  each("Download", "Status", own.c_str(), OnStatus);
}

void Download::ObservePasses(bool add) {
  // The guard makes repeated calls harmless: finishing a download turns the passes off, and the
  // task's completion then does so again.
  if (add == observing_passes_) return;
  observing_passes_ = add;
  if (add)
    NotificationCenter_AddProcessObserver(TaskSender(), this, OnPass);
  else
    NotificationCenter_RemoveProcessObserver(TaskSender(), this, OnPass);
}

bool Download::StatusRemoved(void*, void*, void* user, const char*) {
  static_cast<Download*>(user)->status_changed_ = true;
  return true;
}

bool Download::StatusKeyChanged(void*, void*, void* user, const char*, const char*) {
  static_cast<Download*>(user)->status_changed_ = true;
  return true;
}

bool Download::StatusValueChanged(void*, void*, void* user, const char*, const char*, int) {
  static_cast<Download*>(user)->status_changed_ = true;
  return true;
}

bool Download::OnStart(void* user, const char*, const char*, const char*, void*) {
  static_cast<Download*>(user)->Start();
  return true;
}

// Runs however the task came to complete. The request is emptied but kept, so a later Start can
// reuse it.
bool Download::OnTaskComplete(void* user, const char*, const char*, const char*, void*) {
  Download& d = *static_cast<Download*>(user);
  d.ObservePasses(false);
  d.inspector_.reset();
  d.DropRequest();
  return true;
}

bool Download::OnPause(void* user, const char*, const char*, const char*, void*) {
  static_cast<Download*>(user)->Pause();
  return true;
}

bool Download::OnResume(void* user, const char*, const char*, const char*, void*) {
  static_cast<Download*>(user)->Resume();
  return true;
}

bool Download::OnSkip(void* user, const char*, const char*, const char*, void*) {
  static_cast<Download*>(user)->Skip();
  return true;
}

// Forwards the download's own "Status" notification to the task. StatusPass thus reaches the task
// by way of the notification center, not directly.
bool Download::OnStatus(void* user, const char*, const char*, const char*, void* info) {
  Download& d = *static_cast<Download*>(user);
  if (info) Task_SetStatusWithDictionary(d.task_, info);
  return true;
}

bool Download::OnPass(void* user, const char*, const char*, const char*, void*) {
  static_cast<Download*>(user)->Pass();
  return true;
}

void Download::DropRequest() {
  if (!request_) return;
  request_->Dequeue();
  request_->Reset(true);
}

// ---------------------------------------------------------------------------
// Start and send

void Download::Start() {
  core::CheckMainThread();
  TaskStruct* task = task_;
  for (const char* name : {"url", "outputPath"}) {
    if (!Task_HasArgument(task, name)) {
      Task_Log(task, "\"%s\" argument not defined", name);
      Task_AddError(task, kTaskErrorMissingArg);
      Task_Complete(task, nullptr);
      return;
    }
  }
  Task_SetProgress(task, 0);
  Task_SetProgress(task, -1);

  double number = 0;
  max_retries_ = Task_GetNumberArgument(task, "maxRetries", &number) ? number : 3;
  allow_head_request_ = Task_GetBooleanArgument(task, "allowHeadRequest", true);
  allow_skip_ = Task_GetBooleanArgument(task, "allowSkip", false);
  // A download that may be skipped retries without limit until it succeeds or is skipped: a
  // maxRetries of 3 becomes -1. Running out of disk space still ends it.
  if (allow_skip_ && max_retries_ >= 0) {
    Task_Log(task, "Re-configuring for ability to skip download");
    max_retries_ = -1;
  }
  const char* raw = nullptr;
  std::optional<std::string> url;
  if (Task_GetArgumentPtr(task, "url", &raw)) url = Task_GetStringArgument(task, "url");
  // The argument exists, as checked above, but it must also be readable as a string.
  if (!url) {
    Task_Log(task, "url argument is not defined");
    Task_AddError(task, kTaskErrorInvalidArg);
    Task_Complete(task, nullptr);
    return;
  }
  const std::string fixed = URL_FixPath(*url, false);
  Task_Log(task, "Request for url %s", fixed.c_str());

  // A folder, or a path without a file name, takes the URL's file name.
  std::string path = Task_GetStringArgument(task, "outputPath").value_or("");
  const bool folder = Path_DirectoryExists(path.c_str());
  if (folder || path.empty() || EndsWithSeparator(path)) {
    const std::optional<std::string> name = DecodedFileName(fixed);
    if (!name) {
      Task_Log(task, "Filename not specified in output path or url");
      Task_AddError(task, kTaskErrorInvalidArg);
      Task_Complete(task, nullptr);
      return;
    }
    // An empty path gets no separator, since "/" plus "a.zip" would point at the root instead of
    // the current folder.
    if (!path.empty() && !EndsWithSeparator(path)) path += '/';
    path += *name;
  }
  output_path_ = path;

  if (!request_) {
    request_ = core::WebRequest::GetCreator()("download", this, nullptr);
    // The request's meters feed the application-wide ones, remote for network traffic and local
    // for the body.
    request_->network_meter_.SetParent(WorkflowApp_GetRemoteMeterRW());
    request_->body_meter_.SetParent(WorkflowApp_GetLocalMeterRW());
  } else {
    DropRequest();
  }
  request_->SetUrl(fixed.c_str());
  request_->type_ = core::WebRequest::kGet;
  request_->report_error_ = true;
  Task_RequestConfig(task, request_.get());
  // Read after the task's configuration has been applied, and kept because a restart changes the
  // request's own flag.
  allow_resume_ = request_->GetAllowResume();
  skip_timestamp_ = Task_GetBooleanArgument(task, "skipTimestamp", false);
  if (skip_timestamp_) Task_Log(task, "Server timestamps sync disabled");

  started_ = true;
  retry_at_ = 0;
  range_retry_ = true;
  skipped_ = size_known_ = false;
  Task_ClearErrors(task);
  // When Send fails it has already completed the task, so passes are observed only after it
  // succeeds.
  if (Send()) ObservePasses(true);
}

// Begins one attempt in one of four ways: whole file because nothing is on disk or a restart was
// ordered, whole file because ranges were refused, the remainder after an inspection, or the
// inspection itself. Returns false after completing the task with an error; callers must not
// complete it again.
bool Download::Send() {
  core::CheckMainThread();
  TaskStruct* task = task_;
  core::WebRequest& request = *request_;
  request.Dequeue();
  request.Reset(true);
  request.SetByteRange(0, 0);
  request.SetOutputFileName(output_path_.c_str());
  request.SetSkipTimestamp(skip_timestamp_);
  transferred_ = false;

  if (!size_known_) {
    restart_ = false;
    // A negative size, as for a file that cannot be measured, counts as nothing on disk. There is
    // then nothing to compare, so the inspection is left out.
    existing_bytes_ = std::max<int64_t>(Path_GetFileSize(output_path_.c_str()), 0);
    if (existing_bytes_ <= 0) size_known_ = true;
  }
  const double now = Time_GetCurrent();
  if (existing_bytes_ == 0) {
    size_known_ = true;
    active_time_ = pause_time_ = 0;
  } else if (!range_retry_) {
    size_known_ = true;
    Task_Log(task, "Resume not supported");
    existing_bytes_ = 0;
    active_time_ = pause_time_ = 0;
    // The whole file again: the writer must start it anew, never append.
    request.SetAllowResume(false);
  } else if (size_known_) {
    // The inspection has approved the file, so the transfer starts behind it: with 400 bytes on
    // disk, the range begins at offset 400.
    Task_Log(task, "Resuming download from %lli", static_cast<long long>(existing_bytes_));
    request.SetByteRange(existing_bytes_, 0);
    if (state_time_ != 0) pause_time_ += now - state_time_;
  } else {
    // An earlier restart may have turned resuming off on the request, so the configured value is
    // put back for this attempt.
    request.SetAllowResume(allow_resume_);
    bool queued = false;
    if (inspector_) {
      inspector_->Request().SetAllowResume(allow_resume_);
      queued = inspector_->InspectSource();
    } else {
      inspector_ = DownloadInspector::InspectSource(this, request.GetUrl(), allow_head_request_, allow_resume_);
      queued = inspector_ != nullptr;
    }
    // Without its pre-request the download would wait for ever.
    if (!queued) {
      Task_Log(task, "Unable to queue the content length check");
      Task_AddErrorFromCode(task, core::web_error::kNetwork, 0);
      Task_Complete(task, nullptr);
      return false;
    }
  }
  state_time_ = now;

  if (!size_known_) {
    Task_Log(task, "Checking content length");
    // The main request stays out of the pool here. InspectResult marks it done, and the next Pass
    // then carries on.
    return true;
  }
  Task_Log(task, "Saving to %s", output_path_.c_str());
  if (!request.Enqueue()) {
    int code = 0, extended = 0;
    request.GetErrorCode(code, extended);
    Task_AddErrorFromCode(task, code != 0 ? code : core::web_error::kNetwork, extended);
    Task_Complete(task, nullptr);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Answers

void Download::InspectResult(bool restart) {
  core::WebRequest& probe = inspector_->Request();
  restart_ = restart;
  if (restart) {
    request_->SetAllowResume(false);
    existing_bytes_ = complete_bytes_ = 0;
  } else {
    complete_bytes_ = existing_bytes_;
  }
  const bool answered = IsSuccess(probe.GetHttpCode());
  // A failed inspection leaves the last known total as it was.
  if (answered) total_bytes_ = DownloadResponseTotal(probe);
  int code = 0, extended = 0;
  probe.GetErrorCode(code, extended);
  // A refused inspection is a failure even without a web error: its status
  // stands for the code, as for the download's own answers.
  if (code == 0 && !answered) {
    // A 404 without a web error is passed on as code 404; when there is not even a status, a
    // network error takes its place.
    code = probe.GetHttpCode();
    if (code == 0) code = core::web_error::kNetwork;
  }
  request_->SetErrorCode(code, extended);
  request_->report_error_ = probe.report_error_;
  request_->SetIsDone();
  size_known_ = true;
}

// Records the transfer's answer. The one case stopped here is a 401 after a HEAD inspection. The
// repeat uses GET, so a second 401 falls through as an ordinary failure and cannot loop.
bool Download::ResponseHeaderDone(core::WebRequest* request, int httpStatus) {
  transferred_ = true;
  if (httpStatus == 401 && inspector_ && inspector_->Request().GetType() == core::WebRequest::kHead) {
    // The header-only answer misled: inspect again where the download went,
    // with GET.
    size_known_ = false;
    request->report_error_ = false;
    request->SetErrorCode(kStoppedByInspection, 0);
    // The inspection has to ask the address the transfer ended up at, which can differ from the
    // configured one after a redirect.
    inspector_->Request().SetUrl(request->GetUrl().c_str());
    return false;
  }
  if (IsSuccess(httpStatus)) total_bytes_ = DownloadResponseTotal(*request);
  return true;
}

// ---------------------------------------------------------------------------
// Passes

void Download::Pass() {
  // One step of the state machine: a due retry is sent, an unfinished or paused request only
  // updates the status, and a finished one is judged by its error code.
  TaskStruct* task = task_;
  if (retry_at_ > 0) {
    if (Time_GetCurrent() < retry_at_) return;
    retry_at_ = 0;
    // A retry starts from a clean slate: the file is measured and inspected again, since the
    // failed attempt may have added bytes, and ranges are tried anew.
    range_retry_ = true;
    skipped_ = size_known_ = false;
    Task_ClearErrors(task);
    Send();
    return;
  }
  if (paused_ || !request_ || !request_->IsDone()) {
    StatusPass(false);
    return;
  }
  bool finished = false;
  if (request_->IsOk()) {
    // The network side can be done before the file is; completing now would hand over a file still
    // being written, so a later pass looks again.
    if (request_->IsWritingFile()) return;
    finished = true;
  }
  // Taken before the branches below, because Send and DropRequest reset the request whose headers
  // are read here. The dictionary is owned by this function and released at its end.
  void* response = ResponseStatus();
  if (!finished) {
    int code = 0, extended = 0;
    request_->GetErrorCode(code, extended);
    if (code == core::web_error::kRangeNotSupported && range_retry_) {
      Task_Log(task, "Partial resume not supported due to no range request support");
      // This path is taken once per attempt series; the same error a second time falls through to
      // the normal retry handling.
      range_retry_ = false;
      Send();
    } else if (code == kStoppedByInspection) {
      // A restart never counts as complete: the file on disk is not the
      // server's.
      if (!restart_ && existing_bytes_ == total_bytes_) {
        Task_Log(task, "File already exists at %s", output_path_.c_str());
        finished = true;
      } else {
        Send();
      }
    } else {
      // A plain HTTP failure carries no web error, so its status becomes the error code.
      if (code == 0) code = request_->GetHttpCode();
      Task_AddErrorFromCode(task, code, extended);
      if (code == core::web_error::kOS && Platform_ErrorNotEnoughSpace(extended)) {
        Task_Log(task, "Not enough disk space to retry");
        finished = true;
      } else if (max_retries_ < 0 || max_retries_ > retry_count_) {
        // The first retry is immediate, then the wait doubles: 0, 15, 30, 60 seconds. The exponent
        // stops at 8, which caps it at 15 * 256 = 3840 seconds. Starting from a count of 0, a
        // limit of 3 allows the waits 0, 15 and 30.
        const double wait = retry_count_ <= 0 ? 0 : 15.0 * std::pow(2.0, std::min(retry_count_ - 1, 8));
        Task_Log(task, "Waiting for retry %.02fs (%d/%d)", wait, retry_count_, RetryLimitText(max_retries_));
        retry_at_ = Time_GetCurrent() + wait;
        ++retry_count_;
        // The wait starts now; the request stays out of the pool meanwhile.
        DropRequest();
      } else {
        finished = true;
      }
    }
  }
  Task_SetStatusWithDictionary(task, response);
  Dictionary_Release(&response);
  if (finished) Finish();
}

// Ends the task for success and failure alike; on failure Pass has already added the error.
void Download::Finish() {
  TaskStruct* task = task_;
  const double now = Time_GetCurrent();
  if (state_time_ != 0) active_time_ += now - state_time_;
  // The interval has just been added to active_time_; clearing its start keeps the final status
  // from counting it twice.
  state_time_ = 0;
  Task_SetStatusString(task, "outputPath", output_path_.c_str());
  std::string fileName(Path_ParseFilename(output_path_, false));
  if (fileName.empty()) fileName = std::string(Path_ParseFilename(request_->GetOutputFileName(), false));
  Task_SetStatusString(task, "outputFilename", fileName.c_str());
  Task_SetStatusString(task, "outputDirectory", std::string(Path_RemoveFilename(std::string_view(output_path_))).c_str());
  StatusPass(true);
  ObservePasses(false);
  // The task's "Complete" drops the request; the download may be gone after.
  Task_Complete(task, nullptr);
}

// Builds the response part of the task's status. The caller owns the dictionary returned. If the
// file was already present, the inspection's answer is reported.
void* Download::ResponseStatus() {
  core::WebRequest& source = transferred_ || !inspector_ ? *request_ : inspector_->Request();
  void* status = Dictionary_Create();
  const std::shared_ptr<const std::string> block = source.GetResponseHeaders();
  std::string_view text = block ? std::string_view(*block) : std::string_view();
  // The first item of the header block is cut off so that the conversion below starts behind it;
  // the status line is reported separately.
  text.remove_prefix(WebGet_HeaderEnum(text).size());
  void* headers = nullptr;
  Dictionary_AddDictionary(status, "#responseHeaders", &headers, nullptr);
  WebGet_HeaderToDictionary(text, headers, false);
  const std::string& line = source.GetStatusLine();
  const std::string_view statusLine(line);
  int code = 0;
  WebGet_HeaderGetHTTPCode(statusLine, code);
  // "HTTP/1.1 200 OK" gives "HTTP/1.1". If there is no space, find returns npos and the minimum
  // takes the whole line.
  Dictionary_AddString(status, "#responseVersion", statusLine.substr(0, std::min(statusLine.find(' '), statusLine.size())), nullptr);
  Dictionary_AddInt(status, "responseCode", code, nullptr);
  std::string_view message = WebGet_HeaderGetHTTPStatus(statusLine);
  while (!message.empty() && (message.back() == '\r' || message.back() == '\n')) message.remove_suffix(1);
  Dictionary_AddString(status, "responseMessage", message, nullptr);
  return status;
}

// ---------------------------------------------------------------------------
// Status

void Download::ResetAverages() {
  sample_count_ = -1;
  read_sum_ = write_sum_ = 0;
  read_index_ = write_index_ = 0;
  read_samples_.fill(0);
  write_samples_.fill(0);
}

// Publishes a snapshot of the transfer, at most once a second unless final. It needs request_,
// which exists once Start has got as far as creating it.
void Download::StatusPass(bool final) {
  const double now = Time_GetCurrent();
  if (!final && now < next_status_time_) return;
  core::MeterRW& remote = request_->network_meter_;
  core::MeterRW& local = request_->body_meter_;
  if (final) {
    remote.UpdateFinal();
    local.UpdateFinal();
  }
  // While paused, the name and position of the last active pass are kept, as the request is out of
  // the pool.
  if (!paused_) {
    name_ = URL_DecodeString(URL_ParseFilename(request_->GetUrl().c_str()));
    if (const std::optional<int64_t> position = request_->GetFilePosition()) complete_bytes_ = *position;
  }
  void* s = scratch_;
  Dictionary_SetStringByKey(s, "task", TaskSender());
  Dictionary_SetStringByKey(s, "name", std::string_view(name_));
  Dictionary_SetBooleanByKey(s, "paused", paused_);
  Dictionary_SetBooleanByKey(s, "active", !paused_);
  Dictionary_SetBooleanByKey(s, "skipped", skipped_);
  Dictionary_SetIntByKey(s, "totalBytes", total_bytes_);
  Dictionary_SetIntByKey(s, "existingBytes", existing_bytes_);
  // A total of 0 sets no progress at all: it would mean a division by zero, and the size is not
  // unknown either.
  if (total_bytes_ >= 1)
    Dictionary_SetFloatByKey(s, "progress", static_cast<double>(complete_bytes_) / static_cast<double>(total_bytes_));
  else if (total_bytes_ < 0)
    Dictionary_SetFloatByKey(s, "progress", -1);
  Dictionary_SetIntByKey(s, "completeBytes", complete_bytes_);
  // 1000 total with 400 complete leaves 600. An unknown or zero total gives -1, which also turns
  // canPauseResume off.
  const int64_t remaining = total_bytes_ >= 1 ? total_bytes_ - complete_bytes_ : -1;
  Dictionary_SetIntByKey(s, "remainingBytes", remaining);
  Dictionary_SetBooleanByKey(s, "canPauseResume", remaining > 0);

  const auto remoteUsage = remote.GetOverallUsage();
  const auto remoteSpeed = remote.GetCurrentBandwidth();
  const auto remoteMax = remote.GetMaxBandwidth();
  const auto localUsage = local.GetOverallUsage();
  const auto localSpeed = local.GetCurrentBandwidth();
  const auto localMax = local.GetMaxBandwidth();

  double averageRead = -1, averageWrite = -1, remainingTime = -1;
  if (!paused_) {
    const bool first = sample_count_ == -1;
    // Counts from -1 up to 12 and stays there, so it is the number of samples in the ring once the
    // first pass is over.
    if (sample_count_ <= kSpeedSamples - 1) ++sample_count_;
    if (!first) {
      // The running sum swaps the oldest sample for the new one instead of adding up the ring.
      // Unused slots hold 0, so the same line works before the ring is full.
      read_sum_ += remoteSpeed.first - read_samples_[read_index_];
      read_samples_[read_index_] = remoteSpeed.first;
      read_index_ = (read_index_ + 1) % kSpeedSamples;
      write_sum_ += remoteSpeed.second - write_samples_[write_index_];
      write_samples_[write_index_] = remoteSpeed.second;
      write_index_ = (write_index_ + 1) % kSpeedSamples;
      const double count = std::max(std::min(sample_count_, kSpeedSamples), 1);
      // After samples of 100 and 300 the average is 400 / 2 = 200 bytes per second, and 1000
      // remaining bytes give 5 seconds. Averages below 1 give no estimate, which avoids dividing
      // by zero.
      averageRead = static_cast<double>(read_sum_) / count;
      averageWrite = static_cast<double>(write_sum_) / count;
      if (averageRead >= 1 && remaining >= 0) remainingTime = static_cast<double>(remaining) / averageRead;
    }
  }
  Dictionary_SetIntByKey(s, "remoteReadBytes", remoteUsage.first);
  Dictionary_SetIntByKey(s, "remoteWriteBytes", remoteUsage.second);
  Dictionary_SetIntByKey(s, "remoteReadSpeed", remoteSpeed.first);
  Dictionary_SetIntByKey(s, "remoteWriteSpeed", remoteSpeed.second);
  Dictionary_SetFloatByKey(s, "remoteAvgReadSpeed", averageRead);
  Dictionary_SetFloatByKey(s, "remoteAvgWriteSpeed", averageWrite);
  Dictionary_SetFloatByKey(s, "remainingTime", remainingTime);
  Dictionary_SetIntByKey(s, "remoteMaxReadSpeed", remoteMax.first);
  Dictionary_SetIntByKey(s, "remoteMaxWriteSpeed", remoteMax.second);
  Dictionary_SetIntByKey(s, "localReadBytes", localUsage.first);
  Dictionary_SetIntByKey(s, "localWriteBytes", localUsage.second);
  Dictionary_SetIntByKey(s, "localReadSpeed", localSpeed.first);
  Dictionary_SetIntByKey(s, "localWriteSpeed", localSpeed.second);
  Dictionary_SetIntByKey(s, "localMaxReadSpeed", localMax.first);
  Dictionary_SetIntByKey(s, "localMaxWriteSpeed", localMax.second);
  Dictionary_SetBooleanByKey(s, "supportResume", true);
  Dictionary_SetBooleanByKey(s, "supportPause", true);
  Dictionary_SetBooleanByKey(s, "supportSkip", allow_skip_);
  // The open interval is added to the active or the paused time depending on the state, without
  // closing it, so the figures keep growing between state changes.
  const double since = state_time_ != 0 ? now - state_time_ : 0;
  Dictionary_SetFloatByKey(s, "activeTime", active_time_ + (paused_ ? 0 : since));
  Dictionary_SetFloatByKey(s, "pauseTime", pause_time_ + (paused_ ? since : 0));
  Dictionary_SetIntByKey(s, "retryCount", retry_count_);
  Dictionary_SetFloatByKey(s, "retryMax", max_retries_);

  // The sync triggers the change callbacks, which set status_changed_; an identical snapshot
  // therefore sends no notification.
  Dictionary_Sync(status_, scratch_, nullptr, nullptr);
  if (status_changed_) {
    status_changed_ = false;
    // The last status reaches the task before it completes.
    if (final)
      NotificationCenter_Fire("Download", "Status", Sender(), status_);
    else
      NotificationCenter_FireAfterDelay("Download", "Status", Sender(), 0, status_);
  }
  next_status_time_ = now + 1;
  Dictionary_Reset(scratch_);
}

// ---------------------------------------------------------------------------
// Pause, resume and skip

void Download::Pause() {
  core::CheckMainThread();
  if (!started_ || paused_ || Task_IsCompleted(task_)) return;
  paused_ = true;
  // A retry due later waits for the resume instead of starting by itself.
  retry_at_ = 0;
  ResetAverages();
  const double now = Time_GetCurrent();
  // Closes the active interval and opens the paused one: 10 seconds of transfer followed by 4 of
  // pause count as 10 active and 4 paused.
  if (state_time_ != 0) active_time_ += now - state_time_;
  state_time_ = now;
  // Destroying the inspector withdraws a check in progress, so no late answer can mark the request
  // done during the pause.
  inspector_.reset();
  request_->Dequeue();
}

// Ends a pause, or cuts short the wait for a retry when the download is not paused. The file is
// inspected again because bytes may have been written since the last check.
void Download::Resume() {
  if (!started_ || Task_IsCompleted(task_) || (!paused_ && retry_at_ == 0)) return;
  // The pause ends here; the send below starts the next interval.
  if (paused_ && state_time_ != 0) {
    pause_time_ += Time_GetCurrent() - state_time_;
    // Cleared so that Send, which adds an open interval to the paused time when it continues a
    // file, does not add this one again.
    state_time_ = 0;
  }
  retry_at_ = 0;
  paused_ = skipped_ = size_known_ = false;
  range_retry_ = true;
  Task_ClearErrors(task_);
  Send();
}

// Completes the task without an error, provided allowSkip was set. Earlier errors are cleared
// first, and the final status carries the skipped flag before the task completes.
void Download::Skip() {
  if (!started_ || Task_IsCompleted(task_)) return;
  if (!allow_skip_) {
    Task_Log(task_, "Skip refused: \"allowSkip\" is not set");
    return;
  }
  skipped_ = true;
  Task_ClearErrors(task_);
  StatusPass(true);
  ObservePasses(false);
  Task_Complete(task_, nullptr);
}

}  // namespace

}  // namespace workflow

// ===========================================================================

void* Download_Create(TaskStruct* task) {
  core::CheckHandle(task, kTaskClassId);
  return (new workflow::Download(task))->Handle();
}

void Download_AddRef(void* download) {
  // Called for its class check alone; the reference count is kept by the class layer.
  workflow::Download::FromHandle(download);
  Class_AddRef(download);
}

void Download_Release(void** download) {
  core::CheckPointer(download);
  // An empty handle is accepted and ignored, but the pointer to it must not be null.
  if (!*download) return;
  workflow::Download::FromHandle(*download);
  Class_Release(download);
}

// The function table through which the task code creates and holds downloads without knowing the
// class.
const ITask kDownloadTaskType{"Download", Download_Create, Download_AddRef, Download_Release};
