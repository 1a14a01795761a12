// The notification end point against a python peer written from the wire
// protocol (its own de-chunking and RC4): what the end point streams, what
// it fires of the peer's stream, one-time keys, the elevated allow-list,
// one remote per host and port, and the worker's connection filter.

#include "workflow/notificationendpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/asyncsocket.h"
#include "core/cmdline.h"
#include "core/platform_process.h"
#include "core/time.h"
#include "core/webserver.h"
#include "tests/core/web_rig.h"
#include "tests/test_paths.h"
#include "tests/workflow/doc_server.h"
#include "tests/workflow/workflow_test_util.h"

namespace {

using namespace workflow_test;

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new SocketWebEnvironment);

std::string PeerScript() { return test_paths::SourceDir() + "/tests/workflow/endpoint_peer.py"; }

// The JSON lines a peer printed so far.
std::vector<std::string> Lines(const web_rig::Child& child) {
  // Only text closed by a line feed counts, so a line the child has half written is left out until
  // a later call finds it whole: "a\nb" gives just "a".
  std::vector<std::string> lines;
  const std::string out = child.Output();
  size_t at = 0;
  for (size_t end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) lines.push_back(out.substr(at, end - at));
  return lines;
}

// Declared in this namespace, it hides the function of the same name that the using directive
// brings in from workflow_test, so unqualified calls below take this one.
bool Holds(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The first line holding text, or "" (lines of the peer's two connections interleave).
std::string LineWith(const web_rig::Child& child, std::string_view text) {
  for (const std::string& line : Lines(child))
    if (line.find(text) != std::string::npos) return line;
  return {};
}

bool AnyLineHas(const web_rig::Child& child, std::string_view text) { return !LineWith(child, text).empty(); }

// Fixture around one started end point per test. The end point is driven by hand: Until pumps and
// calls Process on every round, so a test that waits for the end point goes through Until and not
// through a sleep. Tests that need another kind of end point delete this one and put the new one
// in the same member, where TearDown finds it.
class EndPointTest : public testing::Test {
 protected:
  void SetUp() override {
    // CI runs as root: this process plays the user-interface side.
    core::internal::SetElevatedProvider([] { return false; });
    endPoint = NotificationEndPoint_Create();
    // A fatal failure in SetUp skips the test body, but TearDown still runs.
    ASSERT_TRUE(NotificationEndPoint_Start(endPoint));
    // Start returning true is not yet enough: a test asks for its URL only after the Running
    // notification has come in.
    ASSERT_TRUE(Until([&] { return seen.Count("NotificationEndPoint", "Running") > 0; }));
  }
  void TearDown() override {
    // Stop and Delete act on whatever end point the member holds by now, which may be one the test
    // created itself. The provider is cleared afterwards so that a test's idea of elevation does
    // not reach the next test.
    NotificationEndPoint_Stop(endPoint);
    NotificationEndPoint_Delete(&endPoint);
    core::internal::SetElevatedProvider(nullptr);
    Pump();
  }
  template <typename Condition>
  bool Until(Condition condition, double limit = 20) {
    return PumpUntil(
        [&] {
          // Process goes first, so the condition already sees what this round has fired or
          // changed. The result is false when the limit passes, which the callers assert on or,
          // for a plain delay, ignore.
          NotificationEndPoint_Process(endPoint);
          return condition();
        },
        limit);
  }
  // Runs the protocol peer against a fresh URL; it serves these events.
  void StartPeer(const std::string& events, const std::string& pid = "") {
    // The file has to be complete before the peer starts, since the peer gets only its path on the
    // command line.
    test_util::WriteFile(dir.Path("events.json"), events);
    url = NotificationEndPoint_GetWebServerURL(endPoint);
    // A fatal assertion in a helper ends the helper alone; the test that called StartPeer goes on
    // with its next statement.
    ASSERT_FALSE(url.empty());
    std::vector<std::string> argv{test_util::kPython, PeerScript(), "peer", url, dir.Path("events.json")};
    // The process id is an extra last argument, passed only by the test that has the peer claim
    // one.
    if (!pid.empty()) argv.push_back(pid);
    ASSERT_TRUE(peer.Start(argv, dir.Path("peer")));
  }
  std::string Probe(const std::string& target) {
    web_rig::Child probe;
    // The counter gives each probe an output file of its own, so one probe's answer is never read
    // as another's.
    const std::string out = dir.Path("probe" + std::to_string(probes++));
    probe.Start({test_util::kPython, PeerScript(), "probe", target}, out);
    // The probe waits for an answer from this very process, so the end point must be kept going
    // until the child has exited; simply blocking on the child could leave both sides waiting.
    EXPECT_TRUE(Until([&] { return !probe.Running(); }, 30));
    return test_util::ReadFile(out);
  }
  void Fire(const char* type, const char* name, const char* json) {
    // A null json fires the event with no info object at all, which is a different case from an
    // empty dictionary. An object made here is released here once the event has been fired.
    void* info = json ? FromJSON(json) : nullptr;
    NotificationCenter_Fire(type, name, "tester", info);
    if (info) Dictionary_Release(&info);
  }

  NotificationEndPoint* endPoint = nullptr;
  // As a member it is constructed before SetUp runs, so it is already recording when the first
  // Running is fired.
  Notifications seen{{"NotificationEndPoint", "Test", "Task", "WorkflowRun"}};
  test_util::TempDir dir{"kl_endpoint"};
  web_rig::Child peer;
  std::string url;
  int probes = 0;
};

// The peer's list mixes events that must be fired with two that must not: a keep-alive and an
// event without a sender. The second half goes the other way, firing local events and reading what
// the peer printed of them.
TEST_F(EndPointTest, StreamsEventsToAPeerAndFiresWhatThePeerStreams) {
  StartPeer(R"([{"type":"Test","notification":"FromPeer","sender":"s1","arguments":{"x":"y"}},
               {"type":"NotificationEndPoint","notification":"KeepAlive","sender":"s1"},
               {"type":"Test","notification":"NoSender"},
               {"type":"Test","notification":"FromPeer","sender":"s2","arguments":{"x":"z"}},
               {"type":"Task","notification":"Start","sender":"t1","arguments":{}},
               {"type":"WorkflowRun","notification":"Start","sender":"t2","arguments":{"_remote":{}}}])");
  ASSERT_TRUE(Until([&] { return AnyLineHas(peer, "\"status\""); }));
  const std::string head = LineWith(peer, "\"status\"");
  EXPECT_NE(head.find("\"status\": 200"), std::string::npos) << head;
  EXPECT_NE(head.find("[\"Transfer-Encoding\", \"chunked\"]"), std::string::npos) << head;
  // An end point that is not a worker names its own process here; the worker test below expects
  // this header to be absent.
  EXPECT_NE(head.find("[\"EndPoint-PID\", \"" + std::to_string(getpid()) + "\"]"), std::string::npos) << head;
  EXPECT_NE(head.find(std::string("[\"EndPoint-ID\", \"") + NotificationEndPoint_GetInstanceId(endPoint) + "\"]"),
            std::string::npos)
      << head;

  // The end point connected back with the peer's own key and is connected.
  ASSERT_TRUE(Until([&] { return seen.Count("NotificationEndPoint", "Connected") > 0; }));
  EXPECT_TRUE(NotificationEndPoint_IsConnected(endPoint));
  // This is the last event in the peer's list. Once it is seen the earlier ones have been handled,
  // so a count of zero below means dropped and not merely late.
  ASSERT_TRUE(Until([&] { return seen.Count("WorkflowRun", "Start") > 0; }));
  const auto fromPeer = seen.Infos("Test", "FromPeer");
  ASSERT_EQ(fromPeer.size(), 2u);
  // The peer's arguments arrive with isRemote added, the mark that keeps such an event from being
  // streamed back.
  EXPECT_EQ(fromPeer[0], R"({"x":"y","isRemote":true})");
  EXPECT_EQ(fromPeer[1], R"({"x":"z","isRemote":true})");
  EXPECT_EQ(seen.Count("Test", "NoSender"), 0u);
  EXPECT_EQ(seen.Count("NotificationEndPoint", "KeepAlive"), 0u);
  // Not elevated: nothing is filtered.
  EXPECT_EQ(seen.Count("Task", "Start"), 1u);

  // Several events, each its own chunk under one key stream.
  Fire("Test", "Hello", R"({"n":1,"canLocal":true})");
  // This event and the next must stay here: one forbids sending with canRemote false, the other
  // counts as having come from a peer. Of the five events fired, three reach the stream.
  Fire("Test", "Quiet", R"({"canRemote":false})");
  Fire("Test", "Echo", R"({"isRemote":true})");
  Fire("Test", "Bare", nullptr);
  Fire("Test", "Hello", R"({"n":2,"canRemote":true})");
  // The second Hello is fired last, so its arrival shows that the two withheld events are not just
  // still on their way.
  ASSERT_TRUE(Until([&] { return AnyLineHas(peer, "\"n\": 2"); }));
  std::vector<std::string> events;
  for (const std::string& line : Lines(peer))
    if (line.find("\"sender\": \"tester\"") != std::string::npos) events.push_back(line);
  ASSERT_EQ(events.size(), 3u);
  // The canLocal member is gone from what was sent, while canRemote in the third event is passed
  // on.
  EXPECT_NE(events[0].find(R"("type": "Test", "notification": "Hello", "sender": "tester", "arguments": {"n": 1})"),
            std::string::npos)
      << events[0];
  // The brace right after the sender shows that an event without info is sent with no arguments
  // member, not with an empty one.
  EXPECT_NE(events[1].find(R"("notification": "Bare", "sender": "tester"})"), std::string::npos) << events[1];
  EXPECT_NE(events[2].find(R"("arguments": {"n": 2, "canRemote": true})"), std::string::npos) << events[2];
  // What came from the peer was not sent back.
  EXPECT_FALSE(AnyLineHas(peer, "FromPeer"));
  // Ids count the connection's events.
  int previous = -1;
  for (const std::string& line : Lines(peer)) {
    // The id is a quoted number, and the 7 skips the key, colon, space and opening quote. With
    // previous starting at -1 the first id must be 0, and a gap or a repeat fails. Lines without
    // an id, such as the status line, are passed over.
    const size_t at = line.find("\"id\": \"");
    if (at == std::string::npos) continue;
    const int id = std::atoi(line.c_str() + at + 7);
    EXPECT_EQ(id, previous + 1);
    previous = id;
  }

  // The peer's end ends both directions.
  peer.Stop();
  ASSERT_TRUE(Until([&] { return seen.Count("NotificationEndPoint", "Disconnected") > 0; }));
  EXPECT_TRUE(Until([&] { return !NotificationEndPoint_IsConnected(endPoint); }));
}

TEST_F(EndPointTest, APeerWhoseKeepAlivesStopIsDisconnected) {
  // The fake clock starts from the current time and moves on only through Advance, so the test
  // does not have to sit through the real intervals.
  FakeClock clock(0, Time_GetCurrent());
  StartPeer("[]");
  ASSERT_TRUE(Until([&] { return seen.Count("NotificationEndPoint", "Connected") > 0; }));
  // Our own keep-alive recurs every 8 s; the peer sends none.
  FakeClock::Advance(8.5);
  // A peer's keep-alives are not fired as notifications, as the first test shows, so those counted
  // here are the end point's own. Waiting for the first one before advancing again keeps the two
  // intervals apart.
  ASSERT_TRUE(Until([&] { return seen.Count("NotificationEndPoint", "KeepAlive") >= 1; }));
  // A silence of 8.5 seconds is still tolerated; after the second step it has grown to 17 seconds
  // and the peer is dropped.
  EXPECT_EQ(seen.Count("NotificationEndPoint", "Disconnected"), 0u);
  FakeClock::Advance(8.5);
  ASSERT_TRUE(Until([&] { return seen.Count("NotificationEndPoint", "KeepAlive") >= 2; }));
  EXPECT_TRUE(Until([&] { return seen.Count("NotificationEndPoint", "Disconnected") == 1; }));
  // The peer heard our keep-alives.
  EXPECT_TRUE(Until([&] { return AnyLineHas(peer, "\"KeepAlive\""); }));
}

TEST_F(EndPointTest, AnElevatedEndPointLetsOnlyItsListIn) {
  // The end point from SetUp was made while the process counted as not elevated, so it is replaced
  // by one created under the new provider.
  NotificationEndPoint_Delete(&endPoint);
  core::internal::SetElevatedProvider([] { return true; });
  endPoint = NotificationEndPoint_Create();
  // The Running of the first end point is still recorded; without clearing it the wait below would
  // succeed at once, before the new one is up.
  seen.Clear();
  ASSERT_TRUE(NotificationEndPoint_Start(endPoint));
  ASSERT_TRUE(Until([&] { return seen.Count("NotificationEndPoint", "Running") > 0; }));
  StartPeer(R"([{"type":"Task","notification":"Start","sender":"t1","arguments":{}},
               {"type":"Test","notification":"FromPeer","sender":"s1"},
               {"type":"task","notification":"pause","sender":"t1"},
               {"type":"WorkflowRun","notification":"Start","sender":"t2","arguments":{"_remote":{"url":"u"}}}])");
  // The one event let through is also the last in the list, so the zero counts after it cover
  // events that have already been handled.
  ASSERT_TRUE(Until([&] { return seen.Count("WorkflowRun", "Start") > 0; }));
  EXPECT_EQ(seen.Infos("WorkflowRun", "Start")[0], R"({"_remote":{"url":"u"},"isRemote":true})");
  EXPECT_EQ(seen.Count("Task", "Start"), 0u);
  EXPECT_EQ(seen.Count("Test", "FromPeer"), 0u);
  EXPECT_EQ(seen.Count("task", "pause") + seen.Count("Task", "Pause"), 0u) << "not recorded under these types";
}

TEST_F(EndPointTest, KeysServeOnceAndRefusedRequestsNeverConnectBack) {
  StartPeer("[]");
  // The status 200 shows that the key in url has been used, which makes it the spent key among the
  // targets below.
  ASSERT_TRUE(Until([&] { return AnyLineHas(peer, "\"status\": 200"); }));
  // The base keeps its final slash, so a key can be appended directly, and base alone is a request
  // with an empty key.
  const std::string base = url.substr(0, url.rfind('/') + 1);
  const std::string fresh = NotificationEndPoint_GetWebServerURL(endPoint);
  const std::string withdrawn = NotificationEndPoint_GetWebServerURL(endPoint);
  EXPECT_TRUE(NotificationEndPoint_RemoveWebServerURL(endPoint, withdrawn.c_str()));
  EXPECT_FALSE(NotificationEndPoint_RemoveWebServerURL(endPoint, "no-slash"));
  const std::string key = fresh.substr(fresh.rfind('/') + 1);
  // In order: a spent key, a withdrawn one, the fresh key with four characters too many, the same
  // key cut to 31, no key, and one that was never issued. The two near misses must not use up the
  // fresh key, which is probed after the loop.
  for (const std::string& target : {url, withdrawn, base + key + "0000", base + key.substr(0, 31), base,
                                    base + "0123456789abcdef0123456789abcdef0123"}) {
    const std::string out = Probe(target);
    EXPECT_NE(out.find("\"status\": 403"), std::string::npos) << target << ": " << out;
    // The probe also reports whether the end point connected to it. A refused request must not
    // cause that, or anyone without a key could make this process open connections.
    EXPECT_NE(out.find("\"called_back\": false"), std::string::npos) << target << ": " << out;
  }
  // The unused key still serves, and connects back.
  const std::string out = Probe(fresh);
  EXPECT_NE(out.find("\"status\": 200"), std::string::npos) << out;
  EXPECT_NE(out.find("\"called_back\": true"), std::string::npos) << out;
}

// Counts connections to a loopback port of its own.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the kernel picks a free one; getsockname below reads back which.
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 8);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() {
    for (int fd : accepted_) close(fd);
    close(fd_);
  }
  int Port() const { return port_; }
  // Takes every connection waiting now without blocking, as the poll time-out is 0, and returns
  // the total since construction. The sockets stay open until the destructor, so the end point
  // does not see its remote hang up while a test is still counting.
  int Accepted() {
    pollfd p{fd_, POLLIN, 0};
    while (poll(&p, 1, 0) > 0) accepted_.push_back(accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
    return static_cast<int>(accepted_.size());
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
};

TEST_F(EndPointTest, OneRemotePerHostAndPort) {
  Listener a;
  Listener b;
  const std::string hostA = "http://127.0.0.1:" + std::to_string(a.Port()) + "/";
  // Both calls for the first listener succeed although their keys differ, yet they must share one
  // connection: host and port identify a remote, not the key.
  EXPECT_TRUE(NotificationEndPoint_AddEndPoint(endPoint, (hostA + "0123456789abcdef0123456789abcdef").c_str()));
  EXPECT_TRUE(NotificationEndPoint_AddEndPoint(endPoint, (hostA + "ffffffffffffffffffffffffffffffff").c_str()));
  EXPECT_TRUE(NotificationEndPoint_AddEndPoint(
      endPoint, ("http://127.0.0.1:" + std::to_string(b.Port()) + "/0123456789abcdef0123456789abcdef").c_str()));
  // A host outside the loopback range is turned down by the call itself.
  EXPECT_FALSE(NotificationEndPoint_AddEndPoint(endPoint, "http://192.0.2.1:80/0123456789abcdef0123456789abcdef"));
  EXPECT_TRUE(Until([&] { return a.Accepted() >= 1 && b.Accepted() >= 1; }));
  // The condition never holds, so this just keeps the end point running for half a second, time in
  // which an unwanted second connection would show up. Its result is false by design.
  Until([] { return false; }, 0.5);
  EXPECT_EQ(a.Accepted(), 1);
  EXPECT_EQ(b.Accepted(), 1);
  EXPECT_TRUE(NotificationEndPoint_Process(endPoint));
}

TEST_F(EndPointTest, APeerThatStopsReadingLosesItsStream) {
  // A raw client that asks with a valid key and never reads.
  url = NotificationEndPoint_GetWebServerURL(endPoint);
  // The last colon stands before the port, and atoi stops at the slash that follows the digits.
  const int port = std::atoi(url.c_str() + url.rfind(':') + 1);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  // Set before connecting, so the small window applies from the start and the kernel takes in
  // little on behalf of a client that does not read.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The path is the key with its leading slash. The request is written by hand because the peer
  // script would read its stream.
  const std::string request = "GET " + url.substr(url.rfind('/')) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nEndPoint-ID: slow\r\n\r\n";
  ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  ASSERT_TRUE(Until([&] { return NotificationEndPoint_IsConnected(endPoint); }));
  // 80 events of 1 MiB pile up unsent.
  std::string big(1 << 20, 'a');
  void* info = Dictionary_Create();
  Dictionary_SetStringByKey(info, "blob", big);
  // That is 80 times 1048576, or 83886080 bytes of text before JSON and chunk framing. Processing
  // after each event lets the end point notice the growing backlog while events are still coming
  // in.
  for (int i = 0; i < 80; ++i) {
    NotificationCenter_Fire("Test", "Big", "tester", info);
    NotificationEndPoint_Process(endPoint);
  }
  Dictionary_Release(&info);
  // Reading again, the peer gets what the server held already, then the end
  // of the stream: the rest was dropped.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  size_t received = 0;
  bool ended = false;
  std::vector<char> buffer(1 << 16);
  EXPECT_TRUE(Until(
      [&] {
        for (;;) {
          // On the non-blocking socket a positive count is data, 0 is the end of the stream and -1
          // usually means nothing to read yet. The last case returns false, so Until pumps the end
          // point and tries again.
          const ssize_t got = read(fd, buffer.data(), buffer.size());
          if (got > 0) {
            received += static_cast<size_t>(got);
            continue;
          }
          ended = got == 0;
          return ended;
        }
      },
      60));
  EXPECT_TRUE(ended);
  // Together with the end of the stream this shows that the backlog was cut off and not delivered
  // late.
  EXPECT_LT(received, workflow::kEndPointOutputLimit);
  EXPECT_TRUE(Until([&] { return !NotificationEndPoint_IsConnected(endPoint); }));
  close(fd);
}

// A worker's end point takes a peer's "EndPoint-PID" at its word only when
// it names the process that started the worker, and sends none itself.
TEST_F(EndPointTest, AWorkerTrustsOnlyItsParentsProcessId) {
  // Static, so that the lambda can use it without a capture while the test changes who appears to
  // own a connection.
  static int owner = 0;
  workflow::internal::SetSocketOwnerFunction([](const unsigned char*, int, int* pid) {
    *pid = owner;
    return true;
  });
  const char* const args[] = {"worker", "--wfworker"};
  // The first claim is the parent's id plus 100000, hence not the parent; the second is the parent
  // itself. Only the second may add to the trusted processes.
  for (const int claimed : {static_cast<int>(getppid()) + 100000, static_cast<int>(getppid())}) {
    // The command line has to be in place before Create, so that the end point is made as a
    // worker's.
    CommandLine_Init(2, args);
    NotificationEndPoint_Delete(&endPoint);
    endPoint = NotificationEndPoint_Create();
    // Drops the Running and Connected of the previous end point or round, which would otherwise
    // end the waits below too early.
    seen.Clear();
    ASSERT_TRUE(NotificationEndPoint_Start(endPoint));
    ASSERT_TRUE(Until([&] { return seen.Count("NotificationEndPoint", "Running") > 0; }));
    owner = 4242;  // the peer's own connection
    // Without this the peer's own connection would not be let in either, and its claim would never
    // be read.
    NotificationEndPoint_TrustPid(endPoint, owner);
    peer.Stop();
    StartPeer("[]", std::to_string(claimed));
    ASSERT_TRUE(Until([&] { return seen.Count("NotificationEndPoint", "Connected") > 0; })) << claimed;
    ASSERT_TRUE(Until([&] { return AnyLineHas(peer, "\"status\""); }));
    EXPECT_FALSE(Holds(LineWith(peer, "\"status\""), "EndPoint-PID")) << LineWith(peer, "\"status\"");
    // A connection from the claimed process: answered (403) when trusted,
    // else held and let go without a byte.
    owner = claimed;
    // The answer matters only as a sign of who gets through: a 403 means the request was read and
    // its key refused, a status of 0 that no response came at all.
    const std::string out = Probe(url.substr(0, url.rfind('/') + 1) + "00000000000000000000000000000000");
    if (claimed == static_cast<int>(getppid()))
      EXPECT_TRUE(Holds(out, "\"status\": 403")) << out;
    else
      EXPECT_TRUE(Holds(out, "\"status\": 0")) << out;
    // Undoes this round's CommandLine_Init before the next round, or a later test, sets up its own
    // end point.
    CommandLine_Remove();
  }
  workflow::internal::SetSocketOwnerFunction(nullptr);
}

// ---------------------------------------------------------------------------
// The worker's filter

double g_now = 100;
int g_owner = 0;

// Drives the filter directly, with time and socket owner both under the test's control. Acceptance
// takes a loopback address, a suitable port and a trusted owner together; the first group of
// checks breaks one of these at a time.
TEST(EndPointFilterTest, TrustedProcessesPassOthersAreHeldASecondThenRefused) {
  Time_CurrentOverride([] { return g_now; });
  workflow::internal::SetSocketOwnerFunction([](const unsigned char*, int, int* pid) {
    *pid = g_owner;
    return g_owner != 0;
  });
  workflow::NotificationEndPointFilter filter;
  using F = core::WebServerFilter;
  const unsigned char loopback[4] = {127, 0, 0, 1};
  const unsigned char other[4] = {127, 0, 0, 2};
  g_owner = 4242;
  filter.TrustPid(4242);
  EXPECT_EQ(filter.ValidateConnection(loopback, 40000, g_now), F::kAccepted);
  // The lookup still names the trusted process, so it is the address alone that refuses this one,
  // and the port alone in the next check.
  EXPECT_EQ(filter.ValidateConnection(other, 40000, g_now), F::kRefused);
  EXPECT_EQ(filter.ValidateConnection(loopback, 80, g_now), F::kRefused);
  g_owner = 0;
  // An owner that cannot be found is refused at once; only a known process that is not yet trusted
  // is held.
  EXPECT_EQ(filter.ValidateConnection(loopback, 40001, g_now), F::kRefused);

  g_owner = 777;
  // The hold runs from this first attempt at 100: at 100.5 the connection is still undecided, at
  // 101.1 more than a second has passed and it is refused.
  EXPECT_EQ(filter.ValidateConnection(loopback, 40002, g_now), F::kUndecided);
  g_now += 0.5;
  EXPECT_EQ(filter.ValidateConnection(loopback, 40002, g_now), F::kUndecided);
  g_now += 0.6;
  EXPECT_EQ(filter.ValidateConnection(loopback, 40002, g_now), F::kRefused);
  // Held afresh on its next attempt; trusting it lets it in at once.
  EXPECT_EQ(filter.ValidateConnection(loopback, 40003, g_now), F::kUndecided);
  // Trust belongs to the process and not to the port, and it takes effect on a connection already
  // being held, without waiting out its second.
  filter.TrustPid(777);
  EXPECT_EQ(filter.ValidateConnection(loopback, 40003, g_now), F::kAccepted);
  // Both overrides are global to the process, so they are taken back for the tests that run after
  // this one.
  workflow::internal::SetSocketOwnerFunction(nullptr);
  Time_CurrentOverride(nullptr);
}

}  // namespace
