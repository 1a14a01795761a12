// A "Queue" of N "Log" tasks run to its end in a workflow, at 1,000, 10,000
// and 100,000 tasks: tasks per second and the peak memory of each run. The
// document (one Log definition per task, and the queue naming them all) is
// generated here; its load is timed apart. Each size runs in a child process
// of its own, so that its peak is its own, with the core allocator installed
// as the program runs it. The smallest run (1,000 tasks) is the flat line:
// the time per task at every larger size may be at most 1.5 times its time
// per task, and a run of 100,000 tasks (load and run) must stay within 3 s
// and 400 MB, in proportion for other sizes of 100,000 or more.
//
//   workflow_bench [--sizes=1000,10000,100000] [--repeat=N] [--here]
//
// Every size runs several times (--repeat, default 5; at least 9 up to
// 10,000 tasks, whose short runs a busy machine disturbs most) and the
// checks read the medians, so that neither one slow nor one lucky run
// decides; the spread is printed beside them. The peak is the largest of the
// runs; the processor time of the run is printed too, for a busy machine
// whose waits for a processor the run's own time counts. --here runs each
// size once in this process (for profilers).
// Exit status 1 when a check fails.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/resident.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/memory.h"
#include "core/notification.h"
#include "core/thread.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"

namespace {

// Resident memory from /proc, in bytes.

std::string Document(int tasks) {
  std::string text = "{\"q\": {\"type\": \"Queue\", \"actions\": [";
  for (int i = 0; i < tasks; ++i) {
    if (i) text += ", ";
    text += "\"t" + std::to_string(i) + "\"";
  }
  text += "]}";
  for (int i = 0; i < tasks; ++i)
    text += ",\n\"t" + std::to_string(i) + "\": {\"type\": \"Log\", \"message\": \"task " + std::to_string(i) + "\"}";
  return text + "}\n";
}

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Figures {
  double load = 0;     // seconds
  double run = 0;      // seconds
  double cpu = 0;      // processor seconds of the run, which waiting for a processor does not count
  double peak = 0;     // MB above the resident size before the load
  int ok = 0;          // the queue completed successfully
};

// One run in this process: load, then run the queue to its end.
Figures RunOnce(int tasks) {
  Figures f;
  const std::string text = Document(tasks);
  // The peak counts from here: the document text is the caller's.
  bench::ResetPeak();
  const long base = bench::StatusBytes("VmRSS:");
  Workflow* workflow = Workflow_Create();
  const auto t0 = std::chrono::steady_clock::now();
  if (!Workflow_LoadBuffer(workflow, text.data(), static_cast<int>(text.size()), false)) {
    std::fprintf(stderr, "workflow document did not load\n");
    std::exit(2);
  }
  const auto t1 = std::chrono::steady_clock::now();
  const double c1 = CpuSeconds();
  struct Result {
    bool done = false;
    bool successful = false;
  } result;
  Workflow_RunTask(workflow, "q", nullptr, &result, [](Workflow*, void* user, void* info) {
    auto* r = static_cast<Result*>(user);
    r->done = true;
    bool successful = false;
    Dictionary_GetBooleanByKey(info, "successful", &successful);
    r->successful = successful;
    return true;
  });
  while (!result.done) {
    EventQueue_Flush(nullptr);
    NotificationCenter_Process();
    Interop_Process();
  }
  const auto t2 = std::chrono::steady_clock::now();
  f.cpu = CpuSeconds() - c1;
  f.peak = static_cast<double>(bench::StatusBytes("VmHWM:") - base) / 1e6;
  Workflow_Release(&workflow);
  f.load = std::chrono::duration<double>(t1 - t0).count();
  f.run = std::chrono::duration<double>(t2 - t1).count();
  f.ok = result.successful ? 1 : 0;
  return f;
}

void InitChild() {
  Memory_Install(MemoryAllocator::kCore);
  Memory_SetAccounting(true);
  Thread_Init();
  EventQueue_Init();
  NotificationCenter_Init();
  WorkflowApp_InitMinimal("workflow_bench");
}

Figures RunChild(int tasks) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(2);
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    InitChild();
    const Figures f = RunOnce(tasks);
    if (write(fds[1], &f, sizeof(f)) != static_cast<ssize_t>(sizeof(f))) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  Figures f;
  const bool got = read(fds[0], &f, sizeof(f)) == static_cast<ssize_t>(sizeof(f));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "run of %d tasks failed\n", tasks);
    std::exit(1);
  }
  return f;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The runs of one size: medians of the times, the largest peak, the spread
// of the run times, and whether every run completed its queue.
struct Summary {
  Figures median;
  double fastest = 0;
  double slowest = 0;
  int runs = 0;
};

Summary Summarize(const std::vector<Figures>& runs) {
  Summary s;
  std::vector<double> load, run, cpu;
  s.median.ok = 1;
  for (const Figures& f : runs) {
    load.push_back(f.load);
    run.push_back(f.run);
    cpu.push_back(f.cpu);
    s.median.peak = std::max(s.median.peak, f.peak);
    if (!f.ok) s.median.ok = 0;
  }
  s.median.load = Median(load);
  s.median.run = Median(run);
  s.median.cpu = Median(cpu);
  s.fastest = *std::min_element(run.begin(), run.end());
  s.slowest = *std::max_element(run.begin(), run.end());
  s.runs = static_cast<int>(runs.size());
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = {1000, 10000, 100000};
  int repeat = 5;
  bool here = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--sizes=", 8) == 0) {
      sizes.clear();
      for (const char* p = argv[i] + 8; *p;) {
        sizes.push_back(std::atoi(p));
        while (*p && *p != ',') ++p;
        if (*p) ++p;
      }
    } else if (std::strncmp(argv[i], "--repeat=", 9) == 0) {
      repeat = std::max(1, std::atoi(argv[i] + 9));
    } else if (std::strcmp(argv[i], "--here") == 0) {
      here = true;
    } else {
      std::fprintf(stderr, "usage: workflow_bench [--sizes=1000,10000,100000] [--repeat=N] [--here]\n");
      return 2;
    }
  }
  std::sort(sizes.begin(), sizes.end());
  if (here)
    std::printf("Queue of N Log tasks: one run each in this process; per task against the smallest size\n");
  else
    std::printf("Queue of N Log tasks: medians of the runs (%d or more each, 9 or more up to 10,000 tasks); per task "
                "against the smallest size, the flat line\n",
                repeat);
  std::printf("%8s %5s | %8s %8s %12s %10s %8s | %17s | %8s %9s | %8s\n", "tasks", "runs", "load s", "run s",
              "tasks/s", "us/task", "ratio", "run s min..max", "cpu s", "cpu ratio", "peak MB");
  if (here) InitChild();
  // The sizes take turns, one run of each in a round, so that a change in the
  // machine's load falls on all of them alike instead of on one size.
  std::vector<std::vector<Figures>> runs(sizes.size());
  const auto countOf = [&](int tasks) { return here ? 1 : (tasks <= 10000 ? std::max(repeat, 9) : repeat); };
  int rounds = 0;
  for (const int tasks : sizes) rounds = std::max(rounds, countOf(tasks));
  for (int r = 0; r < rounds; ++r)
    for (size_t i = 0; i < sizes.size(); ++i)
      if (r < countOf(sizes[i])) runs[i].push_back(here ? RunOnce(sizes[i]) : RunChild(sizes[i]));
  std::string failures;
  double flat = 0;
  double flatCpu = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const int tasks = sizes[i];
    const Summary s = Summarize(runs[i]);
    const Figures& f = s.median;
    const double perTask = f.run / tasks;
    if (flat == 0) flat = perTask;
    const double ratio = perTask / flat;
    // The processor time per task beside it: what a busy machine's waits for
    // a processor leave out (the checks read the run's own time).
    const double cpuPerTask = f.cpu / tasks;
    if (flatCpu == 0) flatCpu = cpuPerTask;
    std::printf("%8d %5d | %8.3f %8.3f %12.0f %10.2f %7.2fx | %8.3f..%-8.3f | %8.3f %8.2fx | %8.1f%s\n", tasks,
                s.runs, f.load, f.run, tasks / f.run, perTask * 1e6, ratio, s.fastest, s.slowest, f.cpu,
                cpuPerTask / flatCpu, f.peak, f.ok ? "" : "  (queue failed)");
    const std::string label = std::to_string(tasks) + " tasks: ";
    if (!f.ok) failures += label + "a queue failed; ";
    if (tasks != sizes.front() && ratio > 1.5) failures += label + "per task over 1.5x the flat line; ";
    if (tasks >= 100000) {
      const double scale = tasks / 100000.0;
      if (f.load + f.run > 3.0 * scale) failures += label + "load and run over 3 s per 100,000; ";
      if (f.peak > 400.0 * scale) failures += label + "peak over 400 MB per 100,000; ";
    }
  }
  const bool pass = failures.empty();
  if (pass)
    std::printf("PASS\n");
  else
    std::printf("FAIL: %s\n", failures.substr(0, failures.size() - 2).c_str());
  return pass ? 0 : 1;
}
