#pragma once
// The "Download" task type: one URL into one file. A header-only inspection
// (HEAD, or GET stopped after its headers) decides whether a partial file is
// resumed with a byte range, downloaded again from the start, or already
// complete; failures are retried after growing waits; the transfer can be
// paused, resumed and (when allowed) skipped; a status dictionary of bytes,
// speeds, averages and times is fired as "Download" "Status" at most once a
// second and passed on to the task. Main thread only.
//
// A name taken from the URL for a folder "outputPath" is used only when it
// names a file inside that folder: no separator, NUL, "." or "..".

#include <cstdint>
#include <memory>
#include <string>

#include "core/webrequest.h"

struct TaskStruct;

inline constexpr uint32_t kDownloadTaskClassId = 0x7c3e5a11;

// The record's functions (workflow/defaulttasks.h holds the record).
void* Download_Create(TaskStruct* task);
void Download_AddRef(void* download);
// The last release destroys the download.
void Download_Release(void** download);

namespace workflow {

// Sends the pre-request of a download and reports what it found.
class DownloadInspector : public core::WebRequest::Observer {
 public:
  class Delegate {
   public:
    virtual std::string GetOutputPath() = 0;
    // Bytes already on disk.
    virtual int64_t GetFileSize() = 0;
    virtual TaskStruct* GetTaskHandle() = 0;
    // restart: download the whole file again.
    virtual void InspectResult(bool restart) = 0;

   protected:
    ~Delegate() = default;
  };

  // A new inspector whose request was queued (HEAD when allowHead, else
  // GET, no range), or null when it could not be queued.
  static std::unique_ptr<DownloadInspector> InspectSource(Delegate* delegate, const std::string& url, bool allowHead,
                                                          bool allowResume);
  ~DownloadInspector();
  DownloadInspector(const DownloadInspector&) = delete;
  DownloadInspector& operator=(const DownloadInspector&) = delete;

  // Inspects again, with GET; false when the request could not be queued.
  bool InspectSource();
  core::WebRequest& Request() { return *request_; }

  bool ResponseHeaderDone(core::WebRequest* request, int httpStatus) override;
  void RequestDone(core::WebRequest* request) override;

 private:
  explicit DownloadInspector(Delegate* delegate);

  Delegate* delegate_;  // not owned
  std::unique_ptr<core::WebRequest> request_;
  bool answered_ = false;
};

// The full length a response names: the Content-Range total (or its end + 1),
// else the content length; -1 when unknown.
int64_t DownloadResponseTotal(const core::WebRequest& request);

}  // namespace workflow
