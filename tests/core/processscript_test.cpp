// QVX.Process and QVX.Pipe as a page uses them: through the core provider
// and the interop dispatch, with notifications observed by a page script.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/coreinterop.h"
#include "core/encoding.h"
#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/notification.h"
#include "core/platform_path.h"
#include "core/thread.h"
#include "tests/core/test_util.h"

namespace {

const char* const kHelper = KL_PROCESS_HELPER;

// Brings up the interop layer once for the whole run and registers the "core" provider, of which
// only the creation function is supplied. The base environment comes up first and goes down last,
// so the interop layer is gone before what it stands on.
class InteropEnvironment : public test_util::CentreEnvironment {
 public:
  void SetUp() override {
    test_util::CentreEnvironment::SetUp();
    Interop_Init();
    Interop_Add("core", nullptr, nullptr, CoreInterop_CreateInstance, nullptr, nullptr);
  }
  void TearDown() override {
    Interop_RemoveInstancesActiveInRequester(nullptr);
    Interop_Remove();
    test_util::CentreEnvironment::TearDown();
  }
};
// The pointer exists so that its initialiser runs before main, which is when googletest must learn
// of the environment. Googletest owns the object and deletes it.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new InteropEnvironment);

// The receiving end of the callbacks. Create hands the address of a Page to the dispatch as
// requester together with Execute, and Execute casts that pointer back, so it has to be static and
// the Page must outlive the instances.
struct Page {
  std::vector<std::string> batches;
  static bool Execute(void* requester, const char*, const char* json) {
    static_cast<Page*>(requester)->batches.push_back(json);
    return true;
  }
  // Joins the batches so that a search does not depend on which one carried the text.
  std::string All() const {
    std::string all;
    for (const std::string& b : batches) all += b;
    return all;
  }
};

class ProcessScriptTest : public ::testing::Test {
 protected:
  // The console user becomes the effective user of the test process, so the tests do not depend on
  // who is logged in. Create answers an empty id on failure, and a failed assertion here skips the
  // test body.
  void SetUp() override {
    core::internal::SetConsoleUserProvider([] { return std::optional<uid_t>(geteuid()); });
    nc_ = Create("QVX.NotificationCenter");
    process_ = Create("QVX.Process");
    pipe_ = Create("QVX.Pipe");
    ASSERT_FALSE(nc_.empty());
    ASSERT_FALSE(process_.empty());
    ASSERT_FALSE(pipe_.empty());
  }
  // The instances go while page_ still exists, because they were created with its address. The
  // pass after that lets queued work drain before the user provider is put back.
  void TearDown() override {
    Interop_RemoveInstancesActiveInRequester(&page_);
    Pass();
    core::internal::SetConsoleUserProvider(nullptr);
  }
  std::string Create(const char* className) {
    char id[kInteropIdSize] = {};
    if (!Interop_DispatchCreateInstance(className, id, &page_, &page_, Page::Execute)) return "";
    return id;
  }
  // An empty result means the dispatch itself failed, which differs from {"returnValue":false},
  // where the method ran and said no. The tests rely on this difference.
  static std::string Call(const std::string& id, const std::string& json) {
    std::ostringstream out;
    if (!Interop_DispatchInvokeJSON(id.c_str(), json.c_str(), out)) return "";
    return out.str();
  }
  // One turn of the main loop: queued events, then notifications, then the provider. Anything the
  // provider step queues waits for the next turn, since both queues were handled before it.
  static void Pass() {
    EventQueue_Flush(nullptr);
    NotificationCenter_Process();
    Interop_Process();
  }
  // Subscribes the page to one notification of one sender. The JSON is joined without escaping, so
  // the arguments must hold no quotes or backslashes. The callback id follows from the name:
  // "Start" gives "cb-Start".
  void Observe(const std::string& type, const std::string& name, const std::string& sender) {
    ASSERT_EQ(Call(nc_, R"({"method":"addInstanceObserver","type":")" + type + R"(","notification":")" + name +
                            R"(","sender":")" + sender + R"(","callbackId":"cb-)" + name + R"("})"),
              R"({"returnValue":true})");
  }
  Page page_;
  std::string nc_, process_, pipe_;
};

// Each accepted value is read back through its getter where one is called, so a setter that
// answers true without storing anything is caught.
TEST_F(ProcessScriptTest, SettersAndGetters) {
  EXPECT_EQ(Call(process_, R"({"method":"setApplicationName","applicationName":"game"})"), R"({"returnValue":true})");
  EXPECT_EQ(Call(process_, R"({"method":"getApplicationName"})"), R"({"returnValue":"game"})");
  EXPECT_EQ(Call(process_, R"({"method":"setArguments","arguments":"-a b"})"), R"({"returnValue":true})");
  EXPECT_EQ(Call(process_, R"({"method":"getArguments"})"), R"({"returnValue":"-a b"})");
  EXPECT_EQ(Call(process_, R"({"method":"setShowWindow","showWindow":false})"), R"({"returnValue":true})");
  EXPECT_EQ(Call(process_, R"({"method":"getShowWindow"})"), R"({"returnValue":false})");
  EXPECT_EQ(Call(process_, R"({"method":"setElevationRights","elevationRights":2})"), R"({"returnValue":true})");
  EXPECT_EQ(Call(process_, R"({"method":"getElevationRights"})"), R"({"returnValue":2})");
  // An unknown digest type is refused. With a known type the value is stored in lower case: "AB"
  // comes back as "ab".
  EXPECT_EQ(Call(process_, R"({"method":"setDigest","type":"nope","value":"AB"})"), R"({"returnValue":false})");
  EXPECT_EQ(Call(process_, R"({"method":"setDigest","type":"SHA1","value":"AB"})"), R"({"returnValue":true})");
  EXPECT_EQ(Call(process_, R"({"method":"getDigest"})"), R"({"returnValue":"ab"})");
  EXPECT_EQ(Call(process_, R"({"method":"setAuthenticateCertStore","authenticateCertStore":"app"})"),
            R"({"returnValue":true})");
  EXPECT_EQ(Call(process_, R"({"method":"setAuthenticateCertStore","authenticateCertStore":"nowhere"})"),
            R"({"returnValue":false})");
  // A required parameter missing fails the call.
  EXPECT_EQ(Call(process_, R"({"method":"setArguments"})"), "");
  // Zero is refused as a buffer size; the 512 set next is what the getter returns.
  EXPECT_EQ(Call(pipe_, R"({"method":"setBufferSize","bufferSize":0})"), R"({"returnValue":false})");
  EXPECT_EQ(Call(pipe_, R"({"method":"setBufferSize","bufferSize":512})"), R"({"returnValue":true})");
  EXPECT_EQ(Call(pipe_, R"({"method":"getBufferSize"})"), R"({"returnValue":512})");
  EXPECT_EQ(Call(pipe_, R"({"method":"setOpenExisting","openExisting":true})"), R"({"returnValue":true})");
  EXPECT_EQ(Call(pipe_, R"({"method":"getOpenExisting"})"), R"({"returnValue":true})");
  EXPECT_EQ(Call(pipe_, R"({"method":"setName","name":"n"})"), R"({"returnValue":true})");
  EXPECT_EQ(Call(pipe_, R"({"method":"getName"})"), R"({"returnValue":"n"})");
}

// A stream is named by the instance id of a pipe inside an object. An unconnected stream reads
// back as an empty object.
TEST_F(ProcessScriptTest, ConnectingStreams) {
  EXPECT_EQ(Call(process_, R"({"method":"getStdout"})"), R"({"returnValue":{}})");
  EXPECT_EQ(Call(process_, R"({"method":"setStdout","stdout":{"instanceId":")" + pipe_ + R"("}})"),
            R"({"returnValue":true})");
  EXPECT_EQ(Call(process_, R"({"method":"getStdout"})"), R"({"returnValue":{"instanceId":")" + pipe_ + R"("}})");
  // A text holding the object works as well; a process is not a pipe.
  EXPECT_EQ(Call(process_, R"({"method":"setStdin","stdin":"{\"instanceId\":\")" + process_ + R"(\"}"})"),
            R"({"returnValue":false})");
  // An empty instance id disconnects the stream, so the getter returns to the empty object.
  EXPECT_EQ(Call(process_, R"({"method":"setStdout","stdout":{"instanceId":""}})"), R"({"returnValue":true})");
  EXPECT_EQ(Call(process_, R"({"method":"getStdout"})"), R"({"returnValue":{}})");
}

TEST_F(ProcessScriptTest, PageRunsAProgramAndReadsItsOutput) {
  // The observers are in place before the launch, so that no early notification is missed.
  Observe("Process", "Start", process_);
  Observe("Process", "Complete", process_);
  Observe("Pipe", "Read", pipe_);
  Call(process_, R"({"method":"setApplicationName","applicationName":")" + std::string(kHelper) + R"("})");
  Call(process_, R"({"method":"setArguments","arguments":"echo paged"})");
  Call(process_, R"({"method":"setStdout","stdout":{"instanceId":")" + pipe_ + R"("}})");
  EXPECT_EQ(Call(process_, R"({"method":"launch"})"), R"({"returnValue":true})");
  // The provider steps both instances on every pass.
  for (int i = 0; i < 3000 && page_.All().find("\"successful\"") == std::string::npos; ++i) {
    // The wait ends as soon as a completion is seen, successful or not, and gives up after 3000
    // passes with at least a millisecond between them.
    Pass();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A few more passes let notifications that are still queued, such as a pipe read, reach the page
  // before its text is copied.
  for (int i = 0; i < 5; ++i) Pass();
  const std::string all = page_.All();
  EXPECT_NE(all.find("\"successful\":true"), std::string::npos) << all;
  EXPECT_NE(all.find("\"exitCode\":0"), std::string::npos) << all;
  // Pipe data reaches the page as Base64. The six bytes of "paged\n" become the eight characters
  // cGFnZWQK with no padding, and they match when they arrive in a single read.
  const std::string encoded = core::Base64::Encode(std::span<const unsigned char>(
      reinterpret_cast<const unsigned char*>("paged\n"), 6));
  EXPECT_NE(all.find(encoded), std::string::npos) << all;
}

// The value "00" is one byte where SHA-256 has 32, so it cannot match the helper. Launch still
// answers true, and the page learns of the failure from the Complete notification.
TEST_F(ProcessScriptTest, BadDigestLaunchAnswersTrueThenFails) {
  Observe("Process", "Complete", process_);
  Call(process_, R"({"method":"setApplicationName","applicationName":")" + std::string(kHelper) + R"("})");
  Call(process_, R"({"method":"setDigest","type":"SHA256","value":"00"})");
  EXPECT_EQ(Call(process_, R"({"method":"launch"})"), R"({"returnValue":true})");
  // These passes do not sleep, so the failure has to come out of the passes themselves.
  for (int i = 0; i < 50; ++i) Pass();
  EXPECT_NE(page_.All().find("\"successful\":false"), std::string::npos) << page_.All();
}

// The text AQIDBA== decodes to the four bytes 1, 2, 3, 4. The same write is refused before start
// and accepted after it.
TEST_F(ProcessScriptTest, WritingThroughAPipe) {
  // Never started: nothing can be written.
  EXPECT_EQ(Call(pipe_, R"({"method":"write","buffer":"AQIDBA=="})"), R"({"returnValue":false})");
  // The process id in the name keeps test runs at the same time from sharing a pipe.
  const std::string name = "kl-script-pipe-" + std::to_string(getpid());
  Call(pipe_, R"({"method":"setName","name":")" + name + R"("})");
  EXPECT_EQ(Call(pipe_, R"({"method":"start"})"), R"({"returnValue":true})");
  EXPECT_EQ(Call(pipe_, R"({"method":"write","buffer":"AQIDBA=="})"), R"({"returnValue":true})");
  // Not Base64: the call fails; empty: nothing written.
  EXPECT_EQ(Call(pipe_, R"({"method":"write","buffer":"***"})"), "");
  EXPECT_EQ(Call(pipe_, R"({"method":"write","buffer":""})"), R"({"returnValue":false})");
  // A name that climbs out of the pipe folder is refused.
  Call(pipe_, R"({"method":"setName","name":"../escape"})");
  // The answer of setName was not looked at above; the refusal is expected from start, where the
  // name is put to use.
  EXPECT_EQ(Call(pipe_, R"({"method":"start"})"), R"({"returnValue":false})");
}

}  // namespace
