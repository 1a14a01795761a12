// Usage: kl_singleinstance_helper send NAME TIMEOUT ARG...
//          exits 10 when it got the guard, 0 when its arguments reached the
//          holder as {"args": [...]}, 1 when they could not be sent;
//        kl_singleinstance_helper hold NAME
//          takes the guard and ends without releasing it, as a crash would;
//        kl_singleinstance_helper stall NAME MS
//          takes the guard, stops polling for MS, then polls for 300 ms and
//          ends normally; exits 3 when a message reached it, else 0.
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "core/dictionary.h"
#include "core/json.h"
#include "core/singleinstance.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  auto guard = core::AppTrack::Create(argv[2]);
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
