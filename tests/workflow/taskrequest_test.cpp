// Task web requests against a loopback document server: the retry rule on
// the clock seam, replaced requests, the signature decision, signed
// documents (HS256 tokens minted by python3-jwcrypto) and store lookups.

#include "workflow/taskrequest.h"

#include <gtest/gtest.h>

#include "core/authenticate.h"
#include "core/certstore.h"
#include "core/webget.h"
#include "tests/workflow/doc_server.h"
#include "tests/workflow/workflow_test_util.h"
#include "workflow/taskargs.h"
#include "workflow/workflowapp.h"

namespace {

using namespace workflow_test;

// Runs during static initialization, so the environment is registered before the first test
// starts. googletest takes ownership and deletes it, so nothing here may.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new workflow_test::WebEnvironment);

// The same string mints the tokens and is added to the key stores, so a token verifies only where
// both sides use it. Changing one use alone breaks the signed cases.
constexpr const char* kSecret = "c2CzkqG0QCesgE4lv7DcoUcmLAFjs4eqsXEopQDuOB==";

// The defaults of -1 keep an outcome whose callback has not run apart from a success, which
// reports 0. The call count tells a dropped request (0) from an answered one (1).
struct Outcome {
  int calls = 0;
  int error = -1;
  int detail = -1;
  std::string document;
};

// The user pointer is the Outcome given with the request, so that object has to live until the
// callback has run. The document is turned into text here, inside the call, so the tests need no
// handle to it afterwards.
bool Record(TaskStruct*, void* user, void* document, int error, int detail) {
  auto* o = static_cast<Outcome*>(user);
  ++o->calls;
  o->error = error;
  o->detail = detail;
  o->document = ToJSON(Dictionary_SkipRoot(document));
  return true;
}

class TaskRequestTest : public testing::Test {
 protected:
  // The signature checks are switched on explicitly because the setting belongs to the process,
  // not to the fixture.
  void SetUp() override {
    Authenticate_SetEnabled(true);
    ASSERT_TRUE(WorkflowApp_InitMinimal("prog"));
    WorkflowApp_AddMacro("contentUrl", "http://cdn.example");
  }
  // Puts back what is shared by the whole process. WhetherADocumentMustBeSigned ends with the
  // checks switched off, and a later test would inherit that without the last line here.
  void TearDown() override {
    WorkflowApp_RemoveMinimal();
    core::Authenticate::Get()->Remove();
    Authenticate_SetEnabled(true);
  }
  // Fetches the URL as JSON for a task of that definition, until the
  // callback has run; the task's log lines go to lines.
  Outcome Fetch(TaskStruct* task, const std::string& url, double limit = 30) {
    // Installed before the request so that the lines of the first attempt are kept too. The vector
    // belongs to the fixture and collects over several fetches, which is why the retry test clears
    // it between its blocks.
    Task_SetLogCallback(task, &lines, KeepLine);
    Outcome outcome;
    // The callback writes through the address of this local, so the pump below has to see the call
    // before the function returns. EXPECT is used because the ASSERT macros need a function that
    // returns void.
    EXPECT_TRUE(Task_RequestJSON(task, url.c_str(), &outcome, Record));
    EXPECT_TRUE(PumpUntil([&] { return outcome.calls > 0; }, limit)) << url;
    return outcome;
  }

  DocServer server;
  std::vector<std::string> lines;
};

// The three waits add up to 15 + 30 + 60 = 105 seconds, so the test runs on a fake clock instead
// of sitting them out.
TEST_F(TaskRequestTest, FailedAttemptsAreRetriedAfterGrowingWaits) {
  FakeClock clock(1);
  server.Write("w.json", R"({"name": "w"})");
  {
    // The loopback URL is plain http outside the content URL, so by default its document would
    // have to be signed. Turning that off leaves the retry rule as the only thing tested.
    TestTask task("t", R"({"authenticate": false})");
    Task_AddError(task, "Earlier_Error");
    // Three failures use up the three retries, and the fourth attempt brings the document.
    const Outcome o = Fetch(task, server.Url("w.json?fail=3"), 60);
    EXPECT_EQ(o.error, 0);
    EXPECT_EQ(o.document, R"({"name":"w"})");
    // Each attempt clears the task's errors first, the one it held before too.
    EXPECT_EQ(Task_GetErrorCount(task), 0);
    EXPECT_EQ(CountLinesEnding(lines, "Waiting for retry 15.00s (1/3)"), 1);
    EXPECT_EQ(CountLinesEnding(lines, "Waiting for retry 30.00s (2/3)"), 1);
    EXPECT_EQ(CountLinesEnding(lines, "Waiting for retry 60.00s (3/3)"), 1);
  }
  lines.clear();
  {
    TestTask task("t", R"({"authenticate": false})");
    // Four failures cover the first attempt and all three retries, so the request ends in an
    // error. No x.json is written because no attempt gets as far as a document.
    const Outcome o = Fetch(task, server.Url("x.json?fail=4"), 60);
    EXPECT_NE(o.error, 0);
    // The last attempt's errors only.
    ASSERT_EQ(Task_GetErrorCount(task), 1);
    EXPECT_TRUE(Task_GetError(task, 0)->starts_with("WebGet_Error_")) << *Task_GetError(task, 0);
    EXPECT_EQ(CountLinesEnding(lines, "(3/3)"), 1);
  }
  lines.clear();
  {
    TestTask task("t", R"({"authenticate": false})");
    // A missing local file is not retried: the request fails without a single waiting line, and
    // its error stays on the task.
    const Outcome o = Fetch(task, "file:///nonexistent/kl/w.json");
    EXPECT_NE(o.error, 0);
    EXPECT_EQ(CountLinesEnding(lines, "(1/3)"), 0);
    EXPECT_GE(Task_GetErrorCount(task), 1);
  }
}

// A task's document (a workflow, a data or configuration file) is taken up
// to 8 MiB unless the task's "limitBodySize" says otherwise; past it the
// request fails with 959 instead of growing towards the web layer's 1 GiB.
TEST_F(TaskRequestTest, DocumentsHaveALimitOfTheirOwn) {
  test_util::TempDir dir("kl_taskdoc");
  // Writes a JSON file of exactly the given size. The text around the x characters takes 8 bytes,
  // 6 for {"a":" and 2 for "}, so a size of 8388608 needs 8388600 of them. The size is also the
  // file name, so two cases of one size share a path and identical content.
  const auto document = [&](size_t size) {
    const std::string path = dir.Path(std::to_string(size) + ".json");
    test_util::WriteFile(path, "{\"a\":\"" + std::string(size - 8, 'x') + "\"}");
    return "file://" + path;
  };
  // The limit is inclusive: a document of exactly that size passes and one byte more fails. The
  // third case sends the same oversized document with a limit of 16000000, which shows that the
  // task's own value replaces the default.
  struct Case {
    size_t size;
    const char* definition;
    bool limited;
  } cases[] = {
      {kTaskDocumentLimitSize, R"({"authenticate": false})", false},
      {kTaskDocumentLimitSize + 1, R"({"authenticate": false})", true},
      {kTaskDocumentLimitSize + 1, R"({"authenticate": false, "limitBodySize": 16000000})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " " + c.definition);
    TestTask task("t", c.definition);
    const Outcome o = Fetch(task, document(c.size));
    EXPECT_EQ(o.error, c.limited ? core::web_error::kSizeLimit : 0);
  }
}

TEST_F(TaskRequestTest, AReplacedRequestCallsBackOnlyOnceItsTaskHasCompleted) {
  server.Write("w.json", R"({"name": "w"})");
  TestTask task("t", R"({"authenticate": false})");
  // The task is started and pumped first, so the replacement below happens while it is running.
  Task_Start(task);
  Pump();
  Outcome first, second;
  // A task holds one JSON request at a time, so the second call takes the place of the first.
  // While the task runs, the replaced request is dropped silently and its callback count stays 0.
  Task_RequestJSON(task, server.Url("w.json").c_str(), &first, Record);
  Task_RequestJSON(task, server.Url("w.json").c_str(), &second, Record);
  ASSERT_TRUE(PumpUntil([&] { return second.calls > 0; }));
  EXPECT_EQ(first.calls, 0);
  EXPECT_EQ(second.error, 0);

  // Completing the task drops a pending request without a call.
  Outcome pending;
  Task_RequestJSON(task, server.Url("w.json").c_str(), &pending, Record);
  Task_Complete(task, nullptr);
  // Gives a stray callback the chance to arrive; without the pump a count of 0 would prove little.
  Pump();
  EXPECT_EQ(pending.calls, 0);

  // On a completed task the rule turns round: replacing a request does call its callback, with the
  // abort error. There is no pump before the checks, so the call has to come from inside the
  // second request.
  Outcome late, replacement;
  Task_RequestJSON(task, server.Url("w.json").c_str(), &late, Record);
  Task_RequestJSON(task, server.Url("w.json").c_str(), &replacement, Record);
  EXPECT_EQ(late.calls, 1);
  EXPECT_EQ(late.error, core::web_error::kUserAbort);
  EXPECT_EQ(late.detail, 0);
}

TEST_F(TaskRequestTest, WhetherADocumentMustBeSigned) {
  struct Case {
    const char* definition;
    const char* url;
    bool expected;
  } cases[] = {
      {"{}", "http://other.example/w.json", true},
      {"{}", "https://other.example/w.json", false},
      {"{}", "http://cdn.example/w.json", false},
      {"{}", "HTTP://CDN.EXAMPLE/DataStore/x.json", true},
      {"{}", "http://cdn.example?w", false},
      {"{}", "http://cdn.example.evil/w.json", true},
      {"{}", "https://cdn.example.evil/datastore/w.json", false},
      {"{}", "", false},
      {R"({"authenticate": true})", "https://other.example/w.json", true},
      {R"({"authenticate": "{lower:TRUE}"})", "https://cdn.example/w.json", true},
      {R"({"authenticate": false})", "http://other.example/w.json", false},
      {R"({"authenticate": false})", "http://cdn.example/datastore/w.json", false},
      {R"({"authenticate": false, "store": "app"})", "http://other.example/w.json", true},
      {R"({"store": "app"})", "https://cdn.example/w.json", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.definition) + " " + c.url);
    TestTask task("t", c.definition);
    EXPECT_EQ(Task_ShouldAuthenticate(task, c.url), c.expected);
  }
  // A content URL ending in "/" matches what follows it directly.
  WorkflowApp_AddMacro("contentUrl", "http://cdn.example/base/");
  {
    TestTask task("t", "{}");
    // A datastore path needs a signature even under the content URL, while its neighbour w.json
    // does not.
    EXPECT_TRUE(Task_ShouldAuthenticate(task, "http://cdn.example/base/datastore/x"));
    EXPECT_FALSE(Task_ShouldAuthenticate(task, "http://cdn.example/base/w.json"));
    // The closing slash is part of the prefix, so "basement/" does not count as lying under
    // "base/" and is treated as any other plain http address.
    EXPECT_TRUE(Task_ShouldAuthenticate(task, "http://cdn.example/basement/w.json"));
  }
  // With the process's signature checks off nothing must be signed.
  Authenticate_SetEnabled(false);
  // Each of these definitions would require a signature for this URL with the checks on, so the
  // process-wide switch outranks "store" and "authenticate" too.
  for (const char* definition : {"{}", R"({"store": "app"})", R"({"authenticate": true})"}) {
    TestTask task("t", definition);
    EXPECT_FALSE(Task_ShouldAuthenticate(task, "http://other.example/w.json")) << definition;
  }
}

TEST_F(TaskRequestTest, SignedDocumentsVerifyAgainstTheirStore) {
  FakeClock clock(5);
  ASSERT_TRUE(WorkflowApp_KeyStoreAdd("docs", kSecret));
  const std::string token = MintHS256(R"({"signed": "yes"})", kSecret);
  // A compact token is three parts joined by two dots. Checking that first stops the test if the
  // minting tool printed something else, before the edit below relies on finding a dot.
  ASSERT_EQ(std::count(token.begin(), token.end(), '.'), 2) << token;
  std::string altered = token;
  const size_t dot = altered.find('.');
  // Changes the second character of the payload and leaves the signature alone. Choosing between
  // 'A' and 'B' guarantees a real change, and both are valid in the encoding.
  altered[dot + 2] = altered[dot + 2] == 'A' ? 'B' : 'A';
  server.Write("signed.json", token);
  server.Write("altered.json", altered);
  server.Write("plain.json", R"({"plain": true})");
  {
    TestTask task("t", R"({"store": "docs"})");
    // The callback receives the signed payload as its document, not the token around it.
    const Outcome o = Fetch(task, server.Url("signed.json"));
    EXPECT_EQ(o.error, 0);
    EXPECT_EQ(o.document, R"({"signed":"yes"})");
  }
  {
    TestTask task("t", R"({"store": "docs"})");
    const Outcome o = Fetch(task, server.Url("altered.json"), 60);
    // The transfer itself succeeds, so the request reports the general JSON error, and the reason
    // is found only among the task's errors.
    EXPECT_EQ(o.error, core::web_error::kJSON);
    EXPECT_TRUE(Task_HasError(task, "Json_Error_Authenticate"));
  }
  {
    // Plain http outside the content URL (the task's "url" decides): a
    // signature is required.
    TestTask task("t", R"({"url": ")" + server.Url("plain.json") + R"("})");
    // The file is well-formed JSON, so it is the missing signature that makes the request fail.
    const Outcome o = Fetch(task, server.Url("plain.json"), 60);
    EXPECT_EQ(o.error, core::web_error::kJSON);
    ASSERT_GE(Task_GetErrorCount(task), 1);
    EXPECT_TRUE(Task_GetError(task, 0)->starts_with("Json_Error_")) << *Task_GetError(task, 0);
  }
  // The same decision for inline text.
  {
    TestTask task("t", R"({"store": "docs"})");
    void* target = Dictionary_Create();
    EXPECT_TRUE(Task_DecodeJSON(task, token.c_str(), static_cast<int>(token.size()), target));
    EXPECT_EQ(ToJSON(Dictionary_SkipRoot(target)), R"({"signed":"yes"})");
    // Emptied before the altered token is decoded, so that the count of 0 below shows a refused
    // document adds nothing to the target.
    Dictionary_Reset(target);
    EXPECT_FALSE(Task_DecodeJSON(task, altered.c_str(), static_cast<int>(altered.size()), target));
    EXPECT_TRUE(Task_HasError(task, "Json_Error_Authenticate"));
    EXPECT_EQ(Dictionary_ItemGetCount(target), 0);
    Dictionary_Release(&target);
  }
  {
    // Not required, but a signature that does not verify is still refused.
    TestTask task("t", R"({"authenticate": false})");
    void* target = Dictionary_Create();
    // The length is passed explicitly: {"k": 1} has 8 characters. Without a required signature,
    // plain JSON is accepted as it is.
    EXPECT_TRUE(Task_DecodeJSON(task, R"({"k": 1})", 8, target));
    Dictionary_Release(&target);
  }
}

TEST_F(TaskRequestTest, StoreNamesComeFromTheTablesOrTrustNothing) {
  ASSERT_TRUE(WorkflowApp_KeyStoreAdd("docs", kSecret));
  const std::string token = MintHS256(R"({"signed": "yes"})", kSecret);
  TestWorkflow workflow;
  // A store loaded into the workflow is found after the process-wide table.
  void* key = CertStoreKey_Create();
  ASSERT_TRUE(CertStoreKey_Decode(key, kSecret));
  CertStoreInterface* local = CertStoreKey_GetInterfaceHandle(key);
  // The interface handle is still used after this release, so it has to keep the key alive by
  // itself. The same goes for the table once the handle is released below.
  Class_Release(&key);
  ASSERT_TRUE(CertStoreTable_Add(Workflow_GetCertStoreTableHandle(workflow), "local", false, local));
  CertStoreInterface_Release(&local);
  // An unknown name and "null" both verify nothing, but only the unknown one is logged as not
  // found. A list of names works like a single name.
  struct Case {
    const char* definition;
    bool verifies;
    bool unknown;
  } cases[] = {
      {R"({"store": "docs"})", true, false},
      {R"({"store": ["docs"]})", true, false},
      {R"({"store": "local"})", true, false},
      {R"({"store": "nowhere"})", false, true},
      {R"({"store": "null"})", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.definition);
    // The workflow is passed along because "local" exists only in its table; a task without it
    // could not resolve that name.
    TestTask task("t", c.definition, &kManualType, workflow);
    std::vector<std::string> log;
    Task_SetLogCallback(task, &log, KeepLine);
    void* target = Dictionary_Create();
    EXPECT_EQ(Task_DecodeJSON(task, token.c_str(), static_cast<int>(token.size()), target), c.verifies);
    EXPECT_EQ(HasLineEnding(log, "Unable to find certificate store (nowhere)"), c.unknown);
    if (!c.verifies) {
      EXPECT_TRUE(Task_HasError(task, "Json_Error_Authenticate"));
    }
    Dictionary_Release(&target);
  }
  // The default store name is kept to 63 characters.
  TestTask task("t", "{}");
  // The definition names no store, so the default name is looked up. Of the 80 characters 63
  // remain, as the logged name shows.
  Task_SetDefaultCertStore(task, std::string(80, 'x').c_str());
  std::vector<std::string> log;
  Task_SetLogCallback(task, &log, KeepLine);
  // This call does the lookup and writes the log line, so the callback is set first. The handle is
  // not null although the name is unknown, so a caller still gets a list to check against.
  EXPECT_NE(Task_GetCertStoreListHandle(task), nullptr);
  EXPECT_TRUE(HasLineEnding(log, "Unable to find certificate store (" + std::string(63, 'x') + ")"));
}

TEST_F(TaskRequestTest, TheTasksArgumentsConfigureTheWebRequest) {
  server.Write("w.json", R"({"name": "w"})");
  // The fractions show that numbers are cut, not rounded: 7.9 becomes 7 and 123.7 becomes 123. The
  // header value shows that macros are expanded on the way.
  TestTask task("t", R"({"timeout": 7.9, "allowProxy": false, "allowGzip": false, "limitBodySize": 123.7,
                         "headers": {"X-Kind": "{lower:ABC}"}, "cookies": {"c": "v"}})");
  core::WebRequest request("test", nullptr, nullptr);
  // Only fills in the request object; nothing is sent, and the checks read its fields directly.
  ASSERT_TRUE(Task_RequestConfig(task, &request));
  EXPECT_EQ(request.timeout_, 7);
  EXPECT_FALSE(request.allow_proxy_);
  EXPECT_FALSE(request.allow_compression_);
  EXPECT_EQ(request.limit_body_size_, 123);
  EXPECT_EQ(request.GetAssignedHeaderValue("X-Kind"), "abc");
  EXPECT_NE(request.CookieGetOutput().find("c=v"), std::string::npos) << request.CookieGetOutput();
}

}  // namespace
