/*
 * Extracts the matching entries of a zip archive for a task and reports how far it has come. Start
 * copies the task's arguments into the Unzip object, and Run works from those copies. Run first
 * sums the sizes of the matching entries, then extracts with the same pattern, since the overall
 * fraction needs the total beforehand. During extraction OnEntry resets the per-entry counters and
 * OnProgress turns positions into meter deltas and status. Both callbacks reach the shared state
 * through the user pointer set in Run.
 */
#include "workflow/unziptask.h"

#include <algorithm>
#include <climits>
#include <string>

#include "core/dictionary.h"
#include "core/meter.h"
#include "core/time.h"
#include "core/ziplayer.h"
#include "workflow/defaulttasks.h"
#include "workflow/task.h"
#include "workflow/workertask.h"
#include "workflow/workertypes.h"
#include "workflow/workflowapp.h"

namespace {

using namespace workflow::worker_types;

// How often the progress work runs while an entry is written, and how often
// each kind of status is fired.
constexpr double kProgressInterval = 0.75;
constexpr double kReportInterval = 1.0;

// The meter takes an int, so a larger count goes in pieces: 5,000,000,000 bytes are reported as
// 2,147,483,647 twice and then 705,032,706. Zero or a negative count reports nothing.
void Report(core::Meter& meter, int64_t bytes) {
  while (bytes > 0) {
    const int chunk = static_cast<int>(std::min<int64_t>(bytes, INT_MAX));
    meter.Report(chunk);
    bytes -= chunk;
  }
}

struct Unzip : Head {
  static constexpr uint32_t kClassId = kUnzipTaskClassId;
  core::MeterRW meter;
  void* entryStatus = nullptr;
  void* progressStatus = nullptr;
  // Uncompressed bytes of finished entries only, so the overall fraction moves in steps: with
  // entries of 100 and 200 bytes it is 0, then 0.33, then 1.
  int64_t completedBytes = 0;
  int64_t totalBytes = 0;
  std::string path;
  std::string pathInZip = "*";
  std::string outputDirectory;
  std::string password;
  double nextEntryReport = 0;
  double nextProgressReport = 0;
  double nextProgressCall = 0;
  // Where the last processed progress call of the current entry stood; the meter is given the
  // difference from these.
  int64_t lastPosition = 0;
  int64_t lastCompressed = 0;

  ~Unzip() {
    if (entryStatus) Dictionary_Release(&entryStatus);
    if (progressStatus) Dictionary_Release(&progressStatus);
  }

  static void Created(Unzip& r) {
    r.meter.SetParent(WorkflowApp_GetLocalMeterRW());
    r.entryStatus = Dictionary_Create();
    // Each entry report carries every entry reported so far.
    Dictionary_SetAllowDuplicates(r.entryStatus, true);
    // Reused for each progress status, which writes the same three keys again.
    r.progressStatus = Dictionary_Create();
  }

  // The test stops at the first missing argument, so only that one is logged and set as the error.
  static bool Start(Unzip& r) {
    if (!WorkerTask_RequireArgument(r.worker, "path") || !WorkerTask_RequireArgument(r.worker, "outputDirectory"))
      return false;
    Task_SetProgress(r.task, -1);
    r.path = String(r.task, "path");
    // Only an absent argument becomes "*"; an empty one is kept as given.
    r.pathInZip = Task_GetStringArgument(r.task, "pathInZip").value_or("*");
    r.outputDirectory = String(r.task, "outputDirectory");
    r.password = String(r.task, "password");
    Task_Log(r.task, "Start - %s -> %s", r.path.c_str(), r.outputDirectory.c_str());
    r.totalBytes = 0;
    return true;
  }

  static void Run(Unzip& r) {
    r.totalBytes = 0;
    r.completedBytes = 0;
    int error = 0;
    zip_t* archive = ZipArchive_Open(r.path.c_str(), core::zip_mode::kRead, &error);
    if (!archive) {
      Task_Log(r.task, "Unable to open zip archive (%s) [%d]", r.path.c_str(), error);
      WorkerTask_SetError(r.worker, "Unzip_Error_Open");
      return;
    }
    // The totals the overall fraction is taken against: the same names and
    // the same match as the extraction's.
    bool listed = true;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t index = 0; index < count; ++index) {
      zip_stat_t st;
      zip_stat_init(&st);
      // An entry that cannot be read or has no name ends the listing, and the extraction is then
      // skipped: result keeps its nonzero start value and the task gets the extract error.
      if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), ZIP_FL_ENC_GUESS, &st) != 0 ||
          !(st.valid & ZIP_STAT_NAME)) {
        listed = false;
        break;
      }
      if (ZipPath_CompareWildcard(st.name, r.pathInZip.c_str(), true) != 0) continue;
      // An entry without a known size is still extracted but adds nothing to the total.
      if (st.valid & ZIP_STAT_SIZE) r.totalBytes += static_cast<int64_t>(st.size);
    }
    int result = core::zip_error::kInternal;
    if (listed) {
      ZipExtractOptions options;
      options.pattern = r.pathInZip.c_str();
      options.ignoreCase = true;
      options.password = r.password.empty() ? nullptr : r.password.c_str();
      options.user = &r;
      options.entry = OnEntry;
      options.progress = OnProgress;
      result = ZipArchive_ExtractAll(archive, r.outputDirectory.c_str(), options);
    }
    // Closes the archive without writing anything back. It comes after the extraction on both
    // paths, as the handle is invalid afterwards.
    zip_discard(archive);
    if (result != 0) {
      Task_Log(r.task, "Unable to extract zip archive (%s) [%d]", r.path.c_str(), result);
      WorkerTask_SetError(r.worker, "Unzip_Error_Extract");
    }
  }

  // Worker thread: at the start of each entry, after its blocks and at its
  // end.
  static int OnProgress(void* user, const ZipEntryInfo& info, int64_t position) {
    // The user pointer is the one Run put in the options, so the object must outlive the
    // extraction.
    Unzip& r = Check<Unzip>(user);
    const int answer = r.cancelled.load() ? core::zip_error::kInternal : 0;
    const bool finished = position == info.size;
    const double now = Time_GetCurrent();
    // An entry's start and end are always processed, as the end adds to completedBytes. A skipped
    // call leaves lastPosition and lastCompressed alone, so its bytes are part of the next delta.
    if (position != 0 && !finished && now < r.nextProgressCall) return answer;
    r.nextProgressCall = now + kProgressInterval;

    // The compressed bytes consumed are not known mid-entry; they are
    // taken in proportion, exact at the entry's end.
    int64_t compressed = 0;
    // An empty entry is already finished at position 0; coming here again at its end adds 0 bytes
    // and a delta of 0.
    if (finished) {
      compressed = info.compressedSize;
      r.completedBytes += position;
    } else if (info.size > 0) {
      // At position 250 of 1000 with 400 compressed bytes this gives 100. The product is taken in
      // double, as it could overflow 64-bit integers for large entries.
      compressed = static_cast<int64_t>(static_cast<double>(info.compressedSize) * static_cast<double>(position) /
                                        static_cast<double>(info.size));
    }
    const int64_t readDelta = compressed - r.lastCompressed;
    const int64_t writeDelta = position - r.lastPosition;
    const double fileFraction = info.size < 1 ? 0 : static_cast<double>(position) / static_cast<double>(info.size);
    const double overall =
        r.totalBytes < 1 ? 0 : static_cast<double>(r.completedBytes) / static_cast<double>(r.totalBytes);
    Report(r.meter.Read(), readDelta);
    Report(r.meter.Write(), writeDelta);
    // Also true while both are 0, as with an archive of empty entries.
    if (r.completedBytes == r.totalBytes) r.meter.UpdateFinal();
    r.lastCompressed = compressed;
    r.lastPosition = position;
    Task_VerboseLog(r.task, 0, "Progress - File %02f Overall %.02f", fileFraction, overall);
    if (now >= r.nextProgressReport) {
      const auto [read, write] = r.meter.GetCurrentBandwidth();
      Dictionary_SetIntByKey(r.progressStatus, "localReadSpeed", read);
      Dictionary_SetIntByKey(r.progressStatus, "localWriteSpeed", write);
      Dictionary_SetFloatByKey(r.progressStatus, "progress", overall);
      Task_SetStatusWithDictionary(r.task, r.progressStatus);
      r.nextProgressReport = now + kReportInterval;
    }
    // Read again rather than returning answer, so that a cancel arriving during the report counts
    // at once.
    return r.cancelled.load() ? core::zip_error::kInternal : 0;
  }

  // Worker thread: before each entry is written.
  static void OnEntry(void* user, const ZipEntryInfo& info, const char* outputPath) {
    Unzip& r = Check<Unzip>(user);
    Task_VerboseLog(r.task, 1, "Extracting %s -> %s", info.name.c_str(), outputPath);
    const double now = Time_GetCurrent();
    // An entry that starts within a second of the last report is not added to the dictionary; only
    // the verbose log names it.
    if (now >= r.nextEntryReport) {
      Dictionary_AddString(r.entryStatus, "pathInZip", info.name.c_str(), nullptr);
      Dictionary_AddString(r.entryStatus, "outputPath", outputPath, nullptr);
      Task_SetStatusWithDictionary(r.task, r.entryStatus);
      r.nextEntryReport = now + kReportInterval;
    }
    // Left from a longer entry, the old position would make the next delta negative, and Report
    // would drop it. The status times are not reset, so their interval runs across entries.
    r.lastPosition = 0;
    r.lastCompressed = 0;
    r.nextProgressCall = 0;
  }

  static void Complete(Unzip& r) { CompleteWithProgress(r); }
};

}  // namespace

const ITask kUnzipTaskType = Record<Unzip>("Unzip");
