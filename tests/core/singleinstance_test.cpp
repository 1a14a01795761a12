#include "tests/test_paths.h"
#include "core/singleinstance.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/dictionary.h"
#include "core/json.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Inbox : core::AppTrack::Observer {
  void OnData(std::string_view data) override { messages.emplace_back(data); }
  std::vector<std::string> messages;
};

std::string ShmPath(const std::string& appName) { return "/dev/shm" + core::internal::AppTrack_ObjectName(appName); }

bool Exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Starts the helper with its stdin and stdout on the given descriptors.
pid_t SpawnWith(const std::vector<std::string>& args, int in, int out) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Reads one line from a blocking descriptor ("" at its end).
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

int Wait(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Python(const std::string& code) {
  const std::string command = "/usr/bin/python3 -c \"" + code + "\"";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char buffer[256];
  while (fgets(buffer, sizeof(buffer), pipe)) out += buffer;
  pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = std::string("kl-guard-") + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override { shm_unlink(core::internal::AppTrack_ObjectName(name_).c_str()); }

  // Polls the holder until the probe or message of another thread is over.
  static void PollFor(core::AppTrack& holder, std::chrono::milliseconds span) {
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
      holder.ReadData();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::string name_;
};

TEST_F(SingleInstanceTest, ObjectNameIsTheCutMD5OfTheName) {
  for (const std::string name : {"Tallow", "kethra-EXCLUSIVE", "a b"}) {
    const std::string expected = Python("import hashlib; print('/' + hashlib.md5(b'" + name + "').hexdigest()[:29])");
    EXPECT_EQ(core::internal::AppTrack_ObjectName(name), expected);
    EXPECT_EQ(expected.size(), 30u);
  }
}

TEST_F(SingleInstanceTest, EmptyNameRunsWithoutAnObject) {
  auto guard = core::AppTrack::Create("");
  EXPECT_TRUE(guard->AcquireWithTimeout(0));
  EXPECT_FALSE(Exists(ShmPath("")));
  EXPECT_FALSE(guard->ReadData());
  EXPECT_FALSE(guard->WriteData("x"));
}

TEST_F(SingleInstanceTest, FirstHoldsPrivateObjectAndReleasesItAtExit) {
  {
    auto first = core::AppTrack::Create(name_);
    ASSERT_TRUE(first->AcquireWithTimeout(0));
    EXPECT_TRUE(first->AcquireWithTimeout(0));  // already mapped
    struct stat info {};
    ASSERT_EQ(stat(ShmPath(name_).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, geteuid());
    EXPECT_EQ(info.st_size, 4116);
    EXPECT_EQ(Python("print(open('" + ShmPath(name_) + "', 'rb').read(12).split(b'\\\\0')[0].decode())"),
              std::to_string(getpid()));

    // A second guard of the same name: refused at once with no timeout, and
    // refused after its probe when the holder answers.
    auto second = core::AppTrack::Create(name_);
    EXPECT_FALSE(second->AcquireWithTimeout(0));
    auto third = core::AppTrack::Create(name_);
    std::atomic<bool> done{false};
    std::thread poller([&] {
      while (!done) {
        first->ReadData();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    EXPECT_FALSE(third->AcquireWithTimeout(1000));
    done = true;
    poller.join();
  }
  EXPECT_FALSE(Exists(ShmPath(name_)));
  auto next = core::AppTrack::Create(name_);
  EXPECT_TRUE(next->AcquireWithTimeout(0));
}

TEST_F(SingleInstanceTest, SimultaneousStartsHaveOneWinner) {
  for (int round = 0; round < 20; ++round) {
    std::vector<std::unique_ptr<core::AppTrack>> guards;
    for (int i = 0; i < 8; ++i) guards.push_back(core::AppTrack::Create(name_));
    std::atomic<int> ready{0};
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (auto& guard : guards) {
      threads.emplace_back([&, g = guard.get()] {
        ++ready;
        while (ready < 8) {
        }
        if (g->AcquireWithTimeout(0)) ++winners;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners, 1) << "round " << round;
  }
}

// Rounds of a holder (another process) that releases its guard while eight
// more processes start: three that are already probing it, and five that
// start as it leaves, one after another over a few hundred microseconds.
// However the hand-over falls, at most one of them may hold the guard.
void HandOverRounds(const std::string& name, int rounds) {
  const std::string object = core::internal::AppTrack_ObjectName(name);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(name + " round " + std::to_string(round));
    shm_unlink(object.c_str());
    int go[2];
    int report[2];
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const pid_t holder =
        SpawnWith({KL_SINGLEINSTANCE_HELPER, "serve", name, std::to_string(40 * (round % 5))}, go[0], report[1]);
    ASSERT_GT(holder, 0);
    ASSERT_EQ(ReadLine(report[0]), "H");
    std::vector<pid_t> starters;
    for (int i = 0; i < 3; ++i)
      starters.push_back(SpawnWith({KL_SINGLEINSTANCE_HELPER, "race", name, "1000", "-1"}, go[0], report[1]));
    // Time for the probers to start and mark the holder (it answers them).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < 5; ++i)
      starters.push_back(SpawnWith(
          {KL_SINGLEINSTANCE_HELPER, "race", name, i == 4 ? "1000" : "0", std::to_string(40 * i)}, go[0],
          report[1]));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    close(go[0]);
    close(report[1]);
    close(go[1]);  // the holder leaves, the others start
    int winners = 0;
    std::string lines;
    for (size_t i = 0; i < starters.size(); ++i) {
      const std::string line = ReadLine(report[0]);
      lines += line + "; ";
      if (line.starts_with("W")) ++winners;
    }
    EXPECT_LE(winners, 1) << lines;
    for (pid_t starter : starters) kill(starter, SIGTERM);
    EXPECT_EQ(Wait(holder), 0);
    for (pid_t starter : starters) {
      const int code = Wait(starter);
      EXPECT_TRUE(code == 0 || code == 10) << code;
    }
    close(report[0]);
    if (::testing::Test::HasFailure()) return;
  }
}

// 50 rounds, in ten lanes of five (each lane its own name) to save time.
TEST_F(SingleInstanceTest, HolderLeavingWhileOthersStartLeavesOneHolder) {
  std::vector<std::thread> lanes;
  for (int lane = 0; lane < 10; ++lane)
    lanes.emplace_back([&, lane] { HandOverRounds(name_ + "-" + std::to_string(lane), 5); });
  for (auto& t : lanes) t.join();
  for (int lane = 0; lane < 10; ++lane)
    shm_unlink(core::internal::AppTrack_ObjectName(name_ + "-" + std::to_string(lane)).c_str());
}

// A umask that takes the owner's bits must not make a start that meets
// the object being made misjudge it and run as well.
TEST_F(SingleInstanceTest, SimultaneousStartsUnderATightUmaskHaveOneWinner) {
  const mode_t previous = umask(0277);
  for (int round = 0; round < 1000; ++round) {
    std::vector<std::unique_ptr<core::AppTrack>> guards;
    for (int i = 0; i < 8; ++i) guards.push_back(core::AppTrack::Create(name_));
    std::atomic<int> ready{0};
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (auto& guard : guards) {
      threads.emplace_back([&, g = guard.get()] {
        ++ready;
        while (ready < 8) {
        }
        if (g->AcquireWithTimeout(0)) ++winners;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners, 1) << "round " << round;
    struct stat info {};
    EXPECT_EQ(stat(ShmPath(name_).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    guards.clear();
    if (HasFailure()) break;
  }
  umask(previous);
}

// A holder that died (SIGKILL) leaves its process id in the object; it
// never blocks a start, with any timeout, and neither does that id once
// another process has it.
TEST_F(SingleInstanceTest, ADeadHolderNeverBlocksEvenWhenItsIdIsReused) {
  for (const bool reused : {false, true}) {
    SCOPED_TRACE(reused ? "id reused by a live process" : "id of the dead holder");
    ASSERT_EQ(Wait(Spawn({KL_SINGLEINSTANCE_HELPER, "hold", name_})), 0);
    ASSERT_TRUE(Exists(ShmPath(name_)));
    if (reused) {
      // Process 1 runs for as long as the machine does.
      const int fd = open(ShmPath(name_).c_str(), O_RDWR);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(pwrite(fd, "1\0\0\0\0\0\0\0", 8, 0), 8);
      close(fd);
    }
    auto quick = core::AppTrack::Create(name_);
    const auto start = Clock::now();
    EXPECT_TRUE(quick->AcquireWithTimeout(0));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
    // And it holds the object as a live holder does.
    auto second = core::AppTrack::Create(name_);
    EXPECT_FALSE(second->AcquireWithTimeout(0));
    second.reset();
    quick.reset();
    EXPECT_FALSE(Exists(ShmPath(name_)));
  }
}

// The process id the object names as its holder, read as another program
// would.
std::string HolderText(const std::string& appName) {
  return Python("print(open('" + ShmPath(appName) + "', 'rb').read(12).split(b'\\\\0')[0].decode())");
}

// Starts the helper in "stall" mode (holds the guard without polling for ms)
// and waits until it holds.
pid_t SpawnStalledHolder(const std::string& appName, int ms) {
  const pid_t pid = Spawn({KL_SINGLEINSTANCE_HELPER, "stall", appName, std::to_string(ms)});
  for (int i = 0; pid > 0 && i < 500 && !(Exists(ShmPath(appName)) && HolderText(appName) == std::to_string(pid)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return pid;
}

// A holder that lives but does not poll yet (an instance still starting up,
// say) is the running instance: a start that times out waiting for it hands
// its message over instead of taking the guard, and the message reaches the
// holder once it polls.
TEST_F(SingleInstanceTest, ALiveHolderThatDoesNotAnswerYetIsRunning) {
  const pid_t first = SpawnStalledHolder(name_, 2500);
  ASSERT_GT(first, 0);
  ASSERT_EQ(HolderText(name_), std::to_string(first));
  auto second = core::AppTrack::Create(name_);
  const auto start = Clock::now();
  EXPECT_FALSE(second->AcquireWithTimeout(1000));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(950));
  // Its id stays readable, to find its window by.
  EXPECT_EQ(second->GetHolderProcessId(), first);
  EXPECT_TRUE(second->WriteData("hello"));
  second.reset();
  EXPECT_EQ(Wait(first), 3);  // the message reached it
  EXPECT_FALSE(Exists(ShmPath(name_)));
}

// A start waiting for a live holder gets in as soon as the holder leaves or
// dies within the timeout (a restart waits for the instance before it).
TEST_F(SingleInstanceTest, AStartWaitingForALiveHolderGetsInWhenItLeavesOrDies) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "leaves");
    int go[2];
    int report[2];
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const pid_t holder = SpawnWith({KL_SINGLEINSTANCE_HELPER, "serve", name_, "0"}, go[0], report[1]);
    ASSERT_GT(holder, 0);
    close(go[0]);
    close(report[1]);
    ASSERT_EQ(ReadLine(report[0]), "H");
    close(report[0]);
    std::thread ending([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (killed) kill(holder, SIGKILL);
      close(go[1]);
    });
    auto next = core::AppTrack::Create(name_);
    const auto start = Clock::now();
    EXPECT_TRUE(next->AcquireWithTimeout(5000));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(3000));
    ending.join();
    Wait(holder);
    EXPECT_EQ(HolderText(name_), std::to_string(getpid()));
  }
}

// A refused start may try again (after killing the other instances): it
// holds the guard only when the holder is gone by then.
TEST_F(SingleInstanceTest, ARefusedStartThatTriesAgainHoldsOnlyOnceTheHolderIsGone) {
  const pid_t first = SpawnStalledHolder(name_, 4000);
  ASSERT_GT(first, 0);
  auto second = core::AppTrack::Create(name_);
  ASSERT_FALSE(second->AcquireWithTimeout(0));
  EXPECT_FALSE(second->AcquireWithTimeout(0));
  EXPECT_EQ(HolderText(name_), std::to_string(first));
  kill(first, SIGKILL);
  Wait(first);
  EXPECT_TRUE(second->AcquireWithTimeout(1000));
  EXPECT_EQ(HolderText(name_), std::to_string(getpid()));
  auto third = core::AppTrack::Create(name_);
  EXPECT_FALSE(third->AcquireWithTimeout(0));
}

// Where the system cannot tell whether a holder lives, a holder that does
// not answer a probe in time is taken over.
TEST_F(SingleInstanceTest, OldHolderKeepsOffTheNewHoldersGuard) {
  struct LiveLocksOff {
    LiveLocksOff() { core::internal::SetAppTrackLiveLocks(false); }
    ~LiveLocksOff() { core::internal::SetAppTrackLiveLocks(true); }
  } off;
  // The old holder (another process) stops polling long enough for a
  // prober to take over, then wakes up, polls and exits normally.
  const pid_t old = SpawnStalledHolder(name_, 2500);
  ASSERT_GT(old, 0);
  ASSERT_EQ(HolderText(name_), std::to_string(old));

  auto taker = core::AppTrack::Create(name_);
  ASSERT_TRUE(taker->AcquireWithTimeout(1000));
  EXPECT_EQ(HolderText(name_), std::to_string(getpid()));
  Inbox inbox;
  taker->SetObserver(&inbox);
  {
    auto sender = core::AppTrack::Create(name_);
    ASSERT_FALSE(sender->AcquireWithTimeout(0));
    ASSERT_TRUE(sender->WriteData("hello"));
  }
  // The old holder neither takes the new holder's message nor clears or
  // removes its object when it exits.
  EXPECT_EQ(Wait(old), 0);
  ASSERT_TRUE(Exists(ShmPath(name_)));
  EXPECT_EQ(HolderText(name_), std::to_string(getpid()));
  EXPECT_TRUE(taker->ReadData());
  EXPECT_EQ(inbox.messages, std::vector<std::string>{"hello"});
  taker.reset();
  EXPECT_FALSE(Exists(ShmPath(name_)));
}

TEST_F(SingleInstanceTest, MessagesAreCutAndQueueForTheSlot) {
  auto holder = core::AppTrack::Create(name_);
  ASSERT_TRUE(holder->AcquireWithTimeout(0));
  Inbox inbox;
  holder->SetObserver(&inbox);
  auto sender = core::AppTrack::Create(name_);
  ASSERT_FALSE(sender->AcquireWithTimeout(0));

  std::string big(5000, 'a');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(sender->WriteData(big));
  // A second message waits until the holder has taken the first.
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    PollFor(*holder, std::chrono::milliseconds(800));
  });
  const auto start = Clock::now();
  EXPECT_TRUE(sender->WriteData("second"));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(450));
  late.join();
  holder->ReadData();
  ASSERT_EQ(inbox.messages.size(), 2u);
  EXPECT_EQ(inbox.messages[0], big.substr(0, 4096));
  EXPECT_EQ(inbox.messages[1], "second");
  // The slot is free and cleared again.
  EXPECT_EQ(Python("d = open('" + ShmPath(name_) + "', 'rb').read(); print(d[12:].count(0), len(d))"), "4104 4116");
}

TEST_F(SingleInstanceTest, SecondStartHandsItsCommandLineToTheFirst) {
  auto holder = core::AppTrack::Create(name_);
  ASSERT_TRUE(holder->AcquireWithTimeout(0));
  Inbox inbox;
  holder->SetObserver(&inbox);
  const pid_t child = Spawn({KL_SINGLEINSTANCE_HELPER, "send", name_, "1000", "--skin=/tmp/a b", "launch"});
  ASSERT_GT(child, 0);
  int status = 0;
  pid_t ended = 0;
  while ((ended = waitpid(child, &status, WNOHANG)) == 0) {
    holder->ReadData();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(ended, child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  holder->ReadData();
  ASSERT_EQ(inbox.messages.size(), 1u);
  void* document = Dictionary_Create();
  ASSERT_TRUE(core::JSON(document).Load(inbox.messages[0]));
  std::vector<std::string> args;
  Dictionary_EnumerateListString(Dictionary_SkipRoot(document), "args", [&](const std::string& a) {
    args.push_back(a);
    return true;
  });
  EXPECT_EQ(args, (std::vector<std::string>{"--skin=/tmp/a b", "launch"})) << inbox.messages[0];
  Dictionary_Release(&document);
}

// An object that someone else may write is never used, and never removed.
TEST_F(SingleInstanceTest, PlantedObjectWithWrongModeOrOwnerIsRefused) {
  struct Case {
    const char* label;
    mode_t mode;
    bool foreignOwner;
  };
  for (const Case& c : {Case{"mode 0666", 0666, false}, Case{"mode 0640", 0640, false}, Case{"other owner", 0600, true}}) {
    SCOPED_TRACE(c.label);
    const std::string object = core::internal::AppTrack_ObjectName(name_);
    shm_unlink(object.c_str());
    const int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4116), 0);
    ASSERT_EQ(fchmod(fd, c.mode), 0);
    if (c.foreignOwner && (geteuid() == 65534 || fchown(fd, 65534, 65534) != 0)) {
      close(fd);
      GTEST_LOG_(INFO) << "cannot give the object another owner without root; case skipped";
      continue;
    }
    auto* bytes = static_cast<char*>(mmap(nullptr, 4116, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    close(fd);
    ASSERT_NE(bytes, MAP_FAILED);
    std::strcpy(bytes, "4242");

    auto guard = core::AppTrack::Create(name_);
    EXPECT_TRUE(guard->AcquireWithTimeout(1000));  // runs, without the object
    EXPECT_FALSE(guard->ReadData());
    EXPECT_FALSE(guard->WriteData("injected?"));
    guard.reset();
    EXPECT_STREQ(bytes, "4242");
    EXPECT_TRUE(Exists(ShmPath(name_)));
    munmap(bytes, 4116);
  }
}

}  // namespace
