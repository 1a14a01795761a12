/*
 * Header blocks go into an XCacheTracker through ReadHeaders, and the tests then check what it
 * counted along three ways out: the JSON dump read back by python, the queued analytics events,
 * and the debug log. Each chain of servers and verbs becomes a path below its host, with the
 * counters at its end. Dumping does not reset the counts, so a tracker can be fed and read again.
 * The command line, the log's filename and the analytics queue are process-wide, so the fixture
 * sets them before each test that uses it.
 */
#include "core/xcachetracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/analytics.h"
#include "core/cmdline.h"
#include "core/dictionary.h"
#include "core/log.h"
#include "tests/core/test_util.h"

namespace {

using core::XCacheTracker;

// python's json module reads the statistics file and prints every counter
// as "path=value", one a line, sorted; the path's parts are joined by " > ".
constexpr const char* kReadDump = R"(
import json, sys
def walk(node, path, out):
    for key, value in node.items():
        if isinstance(value, dict):
            walk(value, path + [key], out)
        else:
            out.append(' > '.join(path + [key]) + '=' + json.dumps(value))
out = []
walk(json.load(open(sys.argv[1], encoding='utf-8')), [], out)
print('\n'.join(sorted(out)))
)";

// Ends every header with CRLF and closes the block with an empty line, as in an HTTP response
// head. Callers pass the lines without line ends.
std::string Block(const std::vector<std::string>& lines) {
  std::string block = "HTTP/1.1 200 OK\r\n";
  for (const std::string& line : lines) block += line + "\r\n";
  return block + "\r\n";
}

class XCacheTest : public ::testing::Test {
 protected:
  // The switch makes Dump write its file, and the log's filename decides the folder and the stem
  // of that file. Both must be in place before a test dumps.
  void SetUp() override {
    const char* argv[] = {"prog", "--xcache"};
    CommandLine_Init(2, argv);
    core::Log().SetFilename(dir_.Path("host.developer.log").c_str());
    // Disabling empties the queue of events another test left.
    Analytics_SetEnabled(false);
    Analytics_SetEnabled(true);
  }
  void TearDown() override {
    // The command line and the log's filename outlive the fixture object, so they are put back
    // here for whichever test runs next.
    CommandLine_Remove();
    core::Log().SetFilename("");
  }

  // The name follows from the log's: host.developer.log gives host.developer.xcache.json. Change
  // it together with the filename set in SetUp.
  std::string DumpFile() const { return dir_.Path("host.developer.xcache.json"); }

  // The counters of the tracker's statistics, as python reads the dump.
  std::vector<std::string> Counters(const XCacheTracker& tracker) {
    // Without the removal, a Dump that wrote nothing would leave the previous counters to be read
    // as new ones. With it, python fails to open the file and the exit code check reports it.
    std::remove(DumpFile().c_str());
    tracker.Dump();
    test_util::WriteFile(dir_.Path("read.py"), kReadDump);
    std::string out;
    EXPECT_EQ(test_util::RunCommand(std::string(test_util::kPython) + " " + dir_.Path("read.py") + " " + DumpFile(),
                                    &out),
              0)
        << out;
    std::vector<std::string> lines;
    for (size_t start = 0; start < out.size();) {
      const size_t end = out.find('\n', start);
      // Skips empty lines. For a tracker without counters python prints a lone newline, which must
      // give an empty list and not one empty string.
      if (end > start) lines.push_back(out.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return lines;
  }

  // The "WebGetXCache" events queued for one host: "from|verb|requests|bytes".
  static std::vector<std::string> Events(const std::string& host) {
    test_util::Root queued;
    Analytics_Dump(queued);
    std::vector<std::string> out;
    void* item = nullptr;
    // The current item serves as both the position and the output, so the loop needs no second
    // handle.
    for (bool more = Dictionary_ItemGetFirst(queued, &item); more; more = Dictionary_ItemGetNext(queued, item, &item)) {
      void* event = nullptr;
      if (!Dictionary_ItemGetDictionaryHandle(queued, item, &event)) continue;
      if (Dictionary_GetStringByKey(event, "event").value_or("") != "WebGetXCache") continue;
      if (Dictionary_GetStringByKey(event, "host").value_or("") != host) continue;
      int64_t requests = 0;
      // A missing byte count is told apart by the return value of the lookup and shown as "-", so
      // it cannot be mistaken for a count of 0.
      int64_t bytes = -1;
      Dictionary_GetInt64ByKey(event, "requests", &requests);
      const bool hasBytes = Dictionary_GetInt64ByKey(event, "bytes", &bytes);
      out.push_back(Dictionary_GetStringByKey(event, "from").value_or("?") + "|" +
                    Dictionary_GetStringByKey(event, "verb").value_or("?") + "|" + std::to_string(requests) + "|" +
                    (hasBytes ? std::to_string(bytes) : "-"));
    }
    // Sorting frees the expectations from the order in which the tracker queues its chains.
    std::sort(out.begin(), out.end());
    return out;
  }

  test_util::TempDir dir_{"kl_xcache"};
};

using Lines = std::vector<std::string>;

TEST_F(XCacheTest, TheThreeFamiliesAndWhatIsNoHeader) {
  struct Case {
    const char* name;
    Lines headers;
    // What ReadHeaders must return. An unrecognised block must also leave no counter behind, not
    // even a request.
    bool recognised;
    // In python's sorted order, so bytes comes before requests and requests before
    // responsesWithBytes.
    Lines counters;
  } cases[] = {
      {"Akamai: the X-Cache layers, then X-Cache-Remote",
       {"X-Cache: TCP_MISS from a1 (AkamaiGHost/10.0.0-1) (-)", "X-Cache-Remote: TCP_HIT from p1 (AkamaiGHost/9) (-)",
        "Content-Length: 100"},
       true,
       {"h > a1 > TCP_MISS > p1 > TCP_HIT > bytes=100", "h > a1 > TCP_MISS > p1 > TCP_HIT > requests=1",
        "h > a1 > TCP_MISS > p1 > TCP_HIT > responsesWithBytes=1"}},
      {"Fastly: X-Cache and X-Served-By paired by position",
       {"X-Served-By: s1, s2", "X-Cache: MISS, HIT", "Content-Length: 7"},
       true,
       {"h > s1 > MISS > s2 > HIT > bytes=7", "h > s1 > MISS > s2 > HIT > requests=1",
        "h > s1 > MISS > s2 > HIT > responsesWithBytes=1"}},
      {"Fastly with one server: the shorter list decides",
       {"X-Served-By: s1", "X-Cache: MISS, HIT", "Content-Length: 7"},
       true,
       {"h > s1 > MISS > bytes=7", "h > s1 > MISS > requests=1", "h > s1 > MISS > responsesWithBytes=1"}},
      {"LimeLight: every X-Cache line that reads verb from server",
       {"X-Cache: HIT from edge1.cdn[3]", "X-Cache: MISS from shield", "X-Cache: weird"},
       true,
       {"h > edge1.cdn[3] > HIT > shield > MISS > requests=1"}},
      {"no Content-Length: a request without bytes",
       {"X-Cache: HIT from edge1"},
       true,
       {"h > edge1 > HIT > requests=1"}},
      {"a length that is no number counts no bytes",
       {"X-Cache: HIT from edge1", "Content-Length: 12abc"},
       true,
       {"h > edge1 > HIT > requests=1"}},
      {"a bare verb without X-Served-By is no header", {"X-Cache: HIT", "Content-Length: 3"}, false, {}},
      {"an Akamai remote without X-Cache layers is no header",
       {"X-Cache-Remote: TCP_HIT from p1", "Content-Length: 3"},
       false,
       {}},
      {"nothing at all", {"Content-Type: text/plain"}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tracker for each case: they all use the host "h", and their counts would otherwise add
    // up.
    XCacheTracker tracker;
    EXPECT_EQ(tracker.ReadHeaders("h", Block(c.headers)), c.recognised);
    EXPECT_EQ(Counters(tracker), c.counters);
  }
}

TEST_F(XCacheTest, CountsAddUpAndTotalsFollowTheVerbs) {
  XCacheTracker tracker;
  const std::string akamai =
      Block({"X-Cache: TCP_MISS from a1 (x)", "X-Cache-Remote: TCP_HIT from p1 (y)", "Content-Length: 100"});
  // Three responses of 100 bytes and one without a length share a chain: 300 bytes, 4 requests,
  // but only 3 responsesWithBytes. The last counter is what an average size has to be divided by.
  for (int i = 0; i < 3; ++i) tracker.ReadHeaders("totals.test", akamai);
  tracker.ReadHeaders("totals.test", Block({"X-Cache: TCP_MISS from a1", "X-Cache-Remote: TCP_HIT from p1"}));
  EXPECT_EQ(Counters(tracker), (Lines{"totals.test > a1 > TCP_MISS > p1 > TCP_HIT > bytes=300",
                                      "totals.test > a1 > TCP_MISS > p1 > TCP_HIT > requests=4",
                                      "totals.test > a1 > TCP_MISS > p1 > TCP_HIT > responsesWithBytes=3"}));
  const std::string log = test_util::CaptureDebugLog([&] {
    // The capture starts the log afresh; the dump still goes to the folder.
    core::Log().SetFilename(dir_.Path("host.developer.log").c_str());
    tracker.Dump();
  });
  const size_t totals = log.find("XCacheTotal");
  ASSERT_NE(totals, std::string::npos) << log;
  const size_t host = log.find("totals.test (Dictionary)", totals);
  // Each search starts where the one before matched, which ties the verb to this host below the
  // totals. If the host was not found, the search starts at npos and finds nothing, so both can be
  // asserted afterwards.
  const size_t verb = log.find("TCP_MISS (Dictionary)", host);
  ASSERT_NE(host, std::string::npos) << log;
  ASSERT_NE(verb, std::string::npos) << log;
  // In the totals a verb leads straight to the next verb, and the last one holds the request count
  // itself: 3 + 1 = 4. In the tree by server the same verb is a dictionary of counters.
  EXPECT_NE(log.find("TCP_HIT=4 (Int64)", verb), std::string::npos) << log;
}

TEST_F(XCacheTest, EveryChainIsOneEvent) {
  XCacheTracker tracker;
  tracker.ReadHeaders("two.test", Block({"X-Served-By: s1, s2", "X-Cache: MISS, HIT", "Content-Length: 10"}));
  tracker.ReadHeaders("two.test", Block({"X-Served-By: s1, s2", "X-Cache: MISS, HIT", "Content-Length: 5"}));
  tracker.ReadHeaders("two.test", Block({"X-Served-By: s3", "X-Cache: HIT"}));
  // A chain that is a prefix of another is still its own chain.
  tracker.ReadHeaders("two.test", Block({"X-Served-By: s1", "X-Cache: MISS", "Content-Length: 1"}));
  EXPECT_TRUE(tracker.SendAnalyticsEvent());
  // The first two responses merge into one event with 2 requests and 10 + 5 = 15 bytes. "s1,s2"
  // sorts before "s1|" because a comma is less than a bar.
  EXPECT_EQ(Events("two.test"), (Lines{"s1,s2|MISS,HIT|2|15", "s1|MISS|1|1", "s3|HIT|1|-"}));

  XCacheTracker empty;
  // With nothing counted there is no event to send, and the return value says so.
  EXPECT_FALSE(empty.SendAnalyticsEvent());
}

// Feeds more layers, chains and hosts than the tracker keeps. Input beyond a cap must not make the
// rest of the block count as unrecognised: both deep blocks still return true.
TEST_F(XCacheTest, HostileHeadersAreCapped) {
  XCacheTracker tracker;
  std::string servers = "X-Served-By: ";
  std::string verbs = "X-Cache: ";
  for (int i = 0; i < 10000; ++i) {
    servers += (i ? ", s" : "s") + std::to_string(i);
    verbs += i ? ", MISS" : "MISS";
  }
  EXPECT_TRUE(tracker.ReadHeaders("deep.test", Block({servers, verbs})));
  std::string akamai;
  for (int i = 0; i < 5000; ++i) akamai += "X-Cache: TCP_MISS from a" + std::to_string(i) + "\r\n";
  EXPECT_TRUE(tracker.ReadHeaders("deep2.test", "HTTP/1.1 200 OK\r\n" + akamai + "X-Cache-Remote: TCP_HIT from p\r\n\r\n"));
  // One host with 100 different chains. It comes before the 300 hosts below so that it has its
  // place before the host cap is reached.
  for (int i = 0; i < 100; ++i)
    tracker.ReadHeaders("wide.test", Block({"X-Cache: HIT from e" + std::to_string(i)}));
  for (int i = 0; i < 300; ++i) tracker.ReadHeaders(("h" + std::to_string(i) + ".test").c_str(), Block({"X-Cache: HIT from e"}));

  const Lines counters = Counters(tracker);
  size_t deepest = 0;
  int wide = 0;
  std::vector<std::string> hosts;
  for (const std::string& line : counters) {
    // Counts the separators of a path, one less than its parts. One layer gives "host > server >
    // verb > requests=1", so 3, which is 1 + 2 * 1.
    const size_t depth = static_cast<size_t>(std::count(line.begin(), line.end(), '>'));
    deepest = std::max(deepest, depth);
    const std::string host = line.substr(0, line.find(' '));
    if (hosts.empty() || hosts.back() != host) hosts.push_back(host);
    // Every chain of this host was seen once, so each one kept shows exactly one such line.
    if (host == "wide.test" && line.ends_with("requests=1")) ++wide;
  }
  std::sort(hosts.begin(), hosts.end());
  hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
  // host, then a server and a verb per layer, then the counter.
  EXPECT_EQ(deepest, 1 + 2 * static_cast<size_t>(XCacheTracker::kMaxLayers));
  EXPECT_EQ(wide, XCacheTracker::kMaxChainsPerHost);
  EXPECT_EQ(hosts.size(), static_cast<size_t>(XCacheTracker::kMaxHosts));
  // Counted chains go on counting after the caps were reached.
  tracker.ReadHeaders("wide.test", Block({"X-Cache: HIT from e0"}));
  const Lines again = Counters(tracker);
  // e0 was the first chain of its host and so lies within the cap; its second response raises the
  // count from 1 to 2.
  EXPECT_NE(std::find(again.begin(), again.end(), "wide.test > e0 > HIT > requests=2"), again.end());
  EXPECT_TRUE(tracker.SendAnalyticsEvent());
  EXPECT_EQ(Events("wide.test").size(), static_cast<size_t>(XCacheTracker::kMaxChainsPerHost));
}

TEST_F(XCacheTest, NoFileWithoutTheSwitch) {
  // SetUp has installed a command line with the switch, so it is removed before one without it
  // goes in.
  CommandLine_Remove();
  const char* argv[] = {"prog"};
  CommandLine_Init(1, argv);
  XCacheTracker tracker;
  tracker.ReadHeaders("h", Block({"X-Cache: HIT from e"}));
  const std::string log = test_util::CaptureDebugLog([&] { tracker.Dump(); });
  // The switch governs the file only: the counters still reach the debug log.
  EXPECT_NE(log.find("HIT (Dictionary)"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(DumpFile()));
}

// Blanks and tabs in any number separate the words, "from" matches in either case, and the server
// ends at the next blank, so trailing comments are dropped. A verb without both "from" and a
// server is refused.
TEST(XCacheParseTest, FromVerbHeaders) {
  struct Case {
    const char* text;
    bool ok;
    const char* verb;
    const char* server;
  } cases[] = {
      {"TCP_HIT from a1", true, "TCP_HIT", "a1"},
      {"  TCP_HIT   FROM  a1.b[2]  (comment) (-)", true, "TCP_HIT", "a1.b[2]"},
      {"TCP_HIT\tfrom\ta1", true, "TCP_HIT", "a1"},
      {"TCP_HIT to a1", false, "", ""},
      {"TCP_HIT from", false, "", ""},
      {"HIT", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    XCacheTracker::XCacheHeader header;
    EXPECT_EQ(XCacheTracker::ParseFromVerbHeader(c.text, header), c.ok) << c.text;
    // After a refusal the header's contents are not checked, so the empty strings in those rows
    // are only fillers.
    if (!c.ok) continue;
    EXPECT_EQ(header.verb, c.verb) << c.text;
    EXPECT_EQ(header.server, c.server) << c.text;
  }
}

}  // namespace
