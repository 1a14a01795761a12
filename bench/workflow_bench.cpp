// A "Queue" of N "Log" tasks run to its end in a workflow, at 1,000, 10,000
// and 100,000 tasks: tasks per second and the peak memory of each run. The
// document (one Log definition per task, and the queue naming them all) is
// generated here; its load is timed apart. Each size runs in a child process
// of its own, so that its peak is its own, with the core allocator installed
// as the program runs it. The 1,000-task run is the flat line: the time per
// task at the largest size may be at most 1.5 times its time per task, and
// the largest run must stay within 3 s and 400 MB.
//
//   workflow_bench [--sizes=1000,10000,100000] [--repeat=N] [--here]
//
// --here runs each size once in this process (for profilers).
// Pin it to one core (taskset -c N) for stable figures. Exit status 1 when a
// check fails.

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

struct Figures {
  double load = 0;     // seconds
  double run = 0;      // seconds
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

// The best of repeat runs, each in a child process.
Figures Measure(int tasks, int repeat) {
  Figures best;
  best.run = 1e9;
  for (int r = 0; r < repeat; ++r) {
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
    if (f.run < best.run) {
      const double peak = std::max(best.peak, f.peak);
      best = f;
      best.peak = peak;
    } else {
      best.peak = std::max(best.peak, f.peak);
    }
    best.ok = f.ok;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = {1000, 10000, 100000};
  int repeat = 3;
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
  std::printf("Queue of N Log tasks, best of %d (of 7 or more up to 10,000); per task relative to the smallest run "
              "(the flat line)\n",
              repeat);
  std::printf("%8s | %8s %8s %12s %10s %8s | %10s\n", "tasks", "load s", "run s", "tasks/s", "us/task", "ratio",
              "peak MB");
  if (here) InitChild();
  bool pass = true;
  double flat = 0;
  for (const int tasks : sizes) {
    // The short runs are the most easily disturbed: more of them.
    const Figures f = here ? RunOnce(tasks) : Measure(tasks, tasks <= 10000 ? std::max(repeat, 7) : repeat);
    const double perTask = f.run / tasks;
    if (flat == 0) flat = perTask;
    const double ratio = perTask / flat;
    std::printf("%8d | %8.3f %8.3f %12.0f %10.2f %7.2fx | %10.1f%s\n", tasks, f.load, f.run, tasks / f.run,
                perTask * 1e6, ratio, f.peak, f.ok ? "" : "  (queue failed)");
    std::fflush(stdout);
    if (!f.ok) pass = false;
    if (tasks != sizes.front() && ratio > 1.5) pass = false;
    if (tasks >= 100000 && (f.load + f.run > 3.0 * tasks / 100000 || f.peak > 400.0 * tasks / 100000)) pass = false;
  }
  std::printf("%s\n", pass ? "PASS" : "FAIL: per task over 1.5x the flat line, or over 3 s / 400 MB per 100,000");
  return pass ? 0 : 1;
}
