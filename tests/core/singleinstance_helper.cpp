// Usage: kl_singleinstance_helper send NAME TIMEOUT ARG...
//          exits 10 when it got the guard, 0 when its arguments reached the
//          holder as {"args": [...]}, 1 when they could not be sent;
//        kl_singleinstance_helper hold NAME
//          takes the guard and ends without releasing it, as a crash would;
//        kl_singleinstance_helper stall NAME MS
//          takes the guard, stops polling for MS, then polls for 300 ms and
//          ends normally; exits 3 when a message reached it, else 0;
//        kl_singleinstance_helper serve NAME DELAY
//          takes the guard, writes "H\n" to stdout and polls until its stdin
//          ends, waits DELAY microseconds, then releases the guard normally;
//          exits 1 when it was busy;
//        kl_singleinstance_helper race NAME TIMEOUT DELAY
//          waits until its stdin ends and DELAY microseconds more (with a
//          negative DELAY it starts at once), then tries the guard: on a
//          win writes
//          "W <pid>\n" and polls until SIGTERM, then releases it (exit 10);
//          otherwise writes "L <pid>\n" and exits 0.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "core/dictionary.h"
#include "core/json.h"
#include "core/singleinstance.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void Report(const std::string& line) {
  const std::string text = line + " " + std::to_string(getpid()) + "\n";
  if (write(STDOUT_FILENO, text.data(), text.size()) < 0) _exit(4);
}

// True once stdin has ended (all writers closed it).
bool InputEnded(int waitMs) {
  pollfd entry{STDIN_FILENO, POLLIN, 0};
  if (poll(&entry, 1, waitMs) <= 0) return false;
  char byte;
  return read(STDIN_FILENO, &byte, 1) <= 0;
}

// Spins: a sleep would round the delay up to the timer slack.
void Delay(const char* microseconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(std::atoi(microseconds));
  while (std::chrono::steady_clock::now() < end) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  auto guard = core::AppTrack::Create(argv[2]);
  if (mode == "serve" && argc >= 4) {
    if (!guard->AcquireWithTimeout(0)) return 1;
    if (write(STDOUT_FILENO, "H\n", 2) != 2) return 4;
    while (!InputEnded(5)) guard->ReadData();
    Delay(argv[3]);
    guard.reset();
    return 0;
  }
  if (mode == "race" && argc >= 5) {
    signal(SIGTERM, [](int) { g_stop = 1; });
    if (std::atoi(argv[4]) >= 0) {
      while (!InputEnded(-1)) {
      }
      Delay(argv[4]);
    }
    if (!guard->AcquireWithTimeout(std::atoi(argv[3]))) {
      Report("L");
      return 0;
    }
    Report("W");
    while (!g_stop) {
      guard->ReadData();
      usleep(2000);
    }
    guard.reset();
    return 10;
  }
  if (mode == "hold") {
    if (!guard->AcquireWithTimeout(0)) return 1;
    _exit(0);
  }
  if (mode == "stall" && argc >= 4) {
    struct Count : core::AppTrack::Observer {
      void OnData(std::string_view) override { ++messages; }
      int messages = 0;
    } count;
    guard->SetObserver(&count);
    if (!guard->AcquireWithTimeout(0)) return 1;
    usleep(static_cast<useconds_t>(std::atoi(argv[3])) * 1000);
    for (int i = 0; i < 30; ++i) {
      guard->ReadData();
      usleep(10000);
    }
    return count.messages > 0 ? 3 : 0;
  }
  if (mode != "send" || argc < 4) return 2;
  if (guard->AcquireWithTimeout(std::atoi(argv[3]))) return 10;
  // A root holding one unnamed object writes as that JSON object.
  void* message = Dictionary_Create();
  void* object = Dictionary_AddDictionary(message, nullptr, nullptr);
  void* args = nullptr;
  Dictionary_AddList(object, "args", &args, nullptr);
  for (int i = 4; i < argc; ++i) Dictionary_AddString(args, nullptr, argv[i], nullptr);
  std::ostringstream text;
  text << core::JSON(message, true);
  Dictionary_Release(&message);
  return guard->WriteData(text.str()) ? 0 : 1;
}
