/*
 * Runs a skin web server against real HTTP clients and checks what it serves, who may reach which
 * path and which script calls it accepts. The server is advanced by the test thread, so client
 * processes run beside it while that thread pumps; curl makes single requests and a Python client
 * makes a series on one connection. The fixture attaches a container before each test and
 * afterwards resets the skin settings, which are shared by the whole process. The last tests call
 * the path filter and the creation parser directly, without a client.
 */
#include "skin/skinwebserver.h"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/asyncsocket.h"
#include "core/class.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/notification.h"
#include "core/thread.h"
#include "skin/skinapp.h"
#include "skin/skincontent.h"
#include "skin/skinfile.h"
#include "tests/core/webserver_rig.h"
#include "tests/skin/skin_test_util.h"

namespace {

using webserver_rig::Program;

// Threads, queues, sockets and the interop core with one script class,
// "Test.Echo", whose calls answer {"returnValue": "echo " + text}.
class Environment : public ::testing::Environment {
 public:
  // Starts the subsystems from threads upwards. TearDown removes them in exactly the reverse
  // order, so none outlives one that was started before it.
  void SetUp() override {
    Thread_Init();
    EventQueue_Init();
    NotificationCenter_Init();
    AsyncSocket_Init();
    Interop_Init();
    Interop_Add("test", nullptr, nullptr, Create, nullptr, nullptr);
  }
  void TearDown() override {
    Interop_Remove();
    AsyncSocket_Remove();
    NotificationCenter_Remove();
    EventQueue_Remove();
    Thread_Remove();
  }
  // Counts accepted creations over the whole run and is not reset, so tests compare it with a
  // value taken earlier.
  static inline int creates = 0;

 private:
  // Looks only at text, so the answer is the same whichever method is called; without text it is
  // "echo " alone.
  static bool Invoke(void*, void* args, void* result) {
    Dictionary_SetStringByKey(result, "returnValue", "echo " + Dictionary_GetStringByKey(args, "text").value_or(""));
    return true;
  }
  // Create leaves the context untouched, so there is nothing to free and clearing the pointer is
  // enough.
  static int Release(void** context) {
    *context = nullptr;
    return 0;
  }
  static bool Create(const char* className, char*, int, void*, InteropExecuteFunction, InteropInvokeFunction* invoke,
                     InteropReleaseFunction* release, InteropProcessFunction*, void**) {
    // Another class name is declined before the count goes up. The creation of Test.Other further
    // down gets its 400 this way.
    if (std::strcmp(className, "Test.Echo") != 0) return false;
    ++creates;
    *invoke = Invoke;
    *release = Release;
    return true;
  }
};
// Initialized at namespace scope so that the environment is registered before the tests run.
// GoogleTest takes ownership and deletes it.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new Environment);

// A tracked object standing for a window.
struct Window {
  Window() : handle(Dictionary_Create()) { Class_TrackInstance(handle); }
  // Instances made for this window go first, while its handle is still tracked. The dictionary is
  // released last, because both calls before it need the handle.
  ~Window() {
    Interop_RemoveInstancesActiveInRequester(handle);
    Class_UntrackInstance(handle);
    Dictionary_Release(&handle);
  }
  std::string id() const { return Class_ConvertToInstanceId(handle); }
  void* handle;
};

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  int port = 0;
  std::string error;
  std::string Header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? "<none>" : it->second;
  }
};

struct Request {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;
  // Without a value the key is left out of the JSON for the client, which is different from
  // sending an empty string.
  std::optional<std::string> body;
};

// One curl answer: status, header block and body.
struct CurlReply {
  int exit = -1;
  int status = 0;
  std::string headers;
  std::string body;
  std::string errors;
};

// A started skin web server whose address is the content URL.
class Server : public webserver_rig::Pumped {
 public:
  // The depth, external paths and callback are set before the start. The constructor then pumps
  // until the server runs and has an address, since Port and Origin parse that address and have
  // nothing to work on before.
  Server(int depth, void* externalPaths, const std::string& dir) : dir_(dir) {
    handle_ = SkinWebServer_Create();
    SkinWebServer_SetEnableChildAccess(handle_, depth);
    SkinWebServer_SetExternallyAccessiblePaths(handle_, externalPaths);
    // The lambda captures nothing and reaches the object through the user pointer, so the Server
    // must stay in place for as long as the callback is set.
    SkinWebServer_SetListenChangedCallback(handle_, this, [](void* user, void*, const unsigned char*, int) {
      ++static_cast<Server*>(user)->listenChanges;
      return true;
    });
    EXPECT_TRUE(SkinWebServer_Start(handle_));
    EXPECT_TRUE(PumpUntil([&] { return SkinWebServer_IsRunning(handle_) && !Address().empty(); }));
    skin::internal::SkinApp_SetContentUrl(Address());
  }
  // Clears the content URL so that a later test does not find the address of a server that is
  // gone.
  ~Server() {
    skin::internal::SkinApp_SetContentUrl("");
    SkinWebServer_Delete(&handle_);
  }

  void* handle() { return handle_; }
  std::string Address() { return SkinWebServer_GetAddressPath(handle_); }
  std::string Origin() { return Address().substr(0, Address().size() - 1); }
  int Port() { return std::stoi(Address().substr(Address().rfind(':') + 1)); }

  // One turn of the pump: the server, queued events and interop each advance on this thread, then
  // a short wait keeps the loop from spinning. A test that blocked on its client instead would
  // leave the server unprocessed and the client without an answer.
  void Pass() override {
    SkinWebServer_Process(handle_);
    EventQueue_Flush(nullptr);
    Interop_Process();
    Thread_Wait(1);
  }

  // curl with its arguments before the URL of path; wrapper goes first.
  CurlReply Curl(const std::string& path, std::vector<std::string> options = {},
                 const std::vector<std::string>& wrapper = {}) {
    const std::string serial = std::to_string(++calls_);
    const std::string body = dir_ + "/curl" + serial + ".body";
    const std::string headers = dir_ + "/curl" + serial + ".head";
    std::vector<std::string> argv = wrapper;
    // --path-as-is stops curl from folding dot segments, so /x/../app.json reaches the server as
    // written. Body and headers go to files, which leaves the status code alone on standard
    // output.
    for (const std::string& a : {std::string(webserver_rig::kCurl), std::string("-sS"), std::string("--path-as-is"),
                                 std::string("-o"), body, std::string("-D"), headers, std::string("-w"),
                                 std::string("%{http_code}")})
      argv.push_back(a);
    argv.insert(argv.end(), options.begin(), options.end());
    // The path must begin with a slash, which is dropped in favour of the one ending the address.
    // //app.json therefore still goes out with two slashes.
    argv.push_back(Address() + path.substr(1));
    Program program(argv, dir_);
    CurlReply reply;
    reply.exit = Run(program);
    // Curl prints 000 when no response arrived, which becomes a status of 0.
    reply.status = std::atoi(program.Output().c_str());
    reply.headers = test_util::ReadFile(headers);
    reply.body = test_util::ReadFile(body);
    reply.errors = program.Errors();
    return reply;
  }

  // The requests in turn on one kept-alive http.client connection.
  std::vector<Reply> Python(const std::vector<Request>& requests, const std::vector<std::string>& wrapper = {}) {
    std::string text = "[";
    for (const Request& r : requests) {
      if (text.size() > 1) text += ",";
      text += "{\"method\":" + Quote(r.method) + ",\"path\":" + Quote(r.path) + ",\"headers\":{";
      bool first = true;
      for (const auto& [name, value] : r.headers) {
        text += (first ? "" : ",") + Quote(name) + ":" + Quote(value);
        first = false;
      }
      text += "}";
      if (r.body) text += ",\"body\":" + Quote(*r.body);
      text += "}";
    }
    text += "]";
    const std::string input = dir_ + "/requests" + std::to_string(++calls_) + ".json";
    test_util::WriteFile(input, text);
    std::vector<std::string> argv = wrapper;
    argv.push_back(test_util::kPython);
    argv.push_back(test_paths::SourceDir() + "/tests/skin/skinwebserver_client.py");
    argv.push_back(std::to_string(Port()));
    Program program(argv, dir_, input);
    // Not fatal: a failing client is reported with its error output, and whatever it printed is
    // still parsed.
    EXPECT_EQ(Run(program), 0) << program.Errors();
    return Parse(program.Output());
  }

  int listenChanges = 0;

 private:
  static std::string Quote(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        char escaped[8];
        std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
        out += escaped;
      } else {
        out += c;
      }
    }
    return out + "\"";
  }
  static std::vector<Reply> Parse(const std::string& output) {
    std::vector<Reply> replies;
    void* document = Dictionary_Create();
    {
      core::JSON json(document);
      EXPECT_TRUE(json.Load(output)) << output;
    }
    void* root = Dictionary_SkipRootContainer(document);
    void* item = nullptr;
    for (bool more = Dictionary_ItemGetFirst(root, &item); more; more = Dictionary_ItemGetNext(root, item, &item)) {
      void* d = nullptr;
      Dictionary_ItemGetDictionaryHandle(root, item, &d);
      Reply r;
      int64_t value = 0;
      // Assigned only when the key is found, so a reply without a status or port keeps the 0 it
      // started with.
      if (Dictionary_GetInt64ByKey(d, "status", &value)) r.status = static_cast<int>(value);
      if (Dictionary_GetInt64ByKey(d, "port", &value)) r.port = static_cast<int>(value);
      r.error = Dictionary_GetStringByKey(d, "error").value_or("");
      // Bytes above 0x7f came as latin-1 code points.
      const std::string body = Dictionary_GetStringByKey(d, "body").value_or("");
      // Folds each two-byte UTF-8 sequence back into the one byte the server sent. Byte 0xe9
      // arrives as 0xc3 0xa9: 0xc3 & 0x1f is 3, shifted left by 6 gives 0xc0, and 0xa9 & 0x3f adds
      // 0x29, which makes 0xe9 again.
      for (size_t i = 0; i < body.size(); ++i) {
        const auto c = static_cast<unsigned char>(body[i]);
        if (c >= 0xc0 && i + 1 < body.size()) {
          r.body.push_back(static_cast<char>(((c & 0x1f) << 6) | (static_cast<unsigned char>(body[++i]) & 0x3f)));
        } else {
          r.body.push_back(static_cast<char>(c));
        }
      }
      void* headers = nullptr;
      if (Dictionary_GetDictionaryByKey(d, "headers", &headers)) {
        void* h = nullptr;
        for (bool m = Dictionary_ItemGetFirst(headers, &h); m; m = Dictionary_ItemGetNext(headers, h, &h))
          r.headers[Dictionary_ItemGetKey(headers, h).value_or("")] = Dictionary_ItemGetString(headers, h).value_or("");
      }
      replies.push_back(std::move(r));
    }
    Dictionary_Release(&document);
    return replies;
  }

  void* handle_ = nullptr;
  std::string dir_;
  // Static because several Server objects write into the same directory; the shared count gives
  // each curl or Python run its own file names.
  static inline int calls_ = 0;
};

// Searches the raw header block line by line and returns the first value whose name matches in any
// letter case. The status line has no colon and is passed over. Unlike Reply::Header, this does
// not depend on how a client spelled the names.
std::string HeaderOf(const std::string& block, const std::string& name) {
  std::istringstream lines(block);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon != std::string::npos && String_CompareWithoutCase(line.substr(0, colon).c_str(), name.c_str()))
      return line.substr(line.find_first_not_of(' ', colon + 1));
  }
  return "<none>";
}

// A curl or python run outside this process's tree (setsid forks it and
// waits), and as another user where this process may switch to one.
std::vector<std::string> Stranger() {
  std::vector<std::string> wrapper = {"/usr/bin/setsid", "-f", "-w"};
  // Only root can take on another user id. Under other accounts the client keeps the user and is a
  // stranger by its process tree alone.
  if (geteuid() == 0)
    for (const char* a : {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"})
      wrapper.push_back(a);
  return wrapper;
}
const std::vector<std::string> kStranger = Stranger();

class SkinWebServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test_util::TempDir("kl_skinwebserver");
    chmod(dir_->Path("").c_str(), 0777);  // the other user writes its output here
    archive_ = dir_->Path("skin.zip");
    skin_test::MakeArchive(archive_);
    container_ = dir_->Path("skin.bin");
    skin_test::MakeContainer(container_, archive_);
  }
  static void TearDownTestSuite() { delete dir_; }
  // A fatal failure here keeps the test body from running without a skin; TearDown is still
  // called.
  void SetUp() override { ASSERT_TRUE(SkinFile_Attach(container_.c_str())); }
  void TearDown() override {
    SkinFile_Remove();
    // These settings belong to the process and not to the fixture, so a value left by one test
    // would change the outcome of the next.
    skin::SkinHandler::access_level_ = skin::kSkinContentAccessAll;
    skin::internal::SkinApp_SetDataStore({});
    skin::internal::SkinApp_SetDevServer("");
    skin::internal::SkinApp_SetCEFEnabled(false);
  }
  // Takes the expected content from the archive itself, independently of the server under test.
  static std::string Bytes(const std::string& name) { return skin_test::EntryBytes(archive_, name); }

  static test_util::TempDir* dir_;
  static std::string archive_;
  static std::string container_;
};
test_util::TempDir* SkinWebServerTest::dir_ = nullptr;
std::string SkinWebServerTest::archive_;
std::string SkinWebServerTest::container_;

TEST_F(SkinWebServerTest, ServesContentToCurl) {
  Server server(1, nullptr, dir_->Path(""));
  EXPECT_EQ(server.Address(), "http://127.0.0.1:" + std::to_string(server.Port()) + "/");
  EXPECT_GE(server.listenChanges, 1);
  // Listening on the loopback address only.
  const std::string listening =
      test_util::Shell("ss -ltnH 'sport = :" + std::to_string(server.Port()) + "' | awk '{print $4}'");
  // ss prints one line for each listening socket, so a second listener on this port, say on an
  // IPv6 address, would add a line and break the comparison.
  EXPECT_EQ(listening, "127.0.0.1:" + std::to_string(server.Port()) + "\n");

  const std::string page = Bytes("index.html");
  const std::string size = std::to_string(page.size());
  struct Case {
    std::string path;
    std::vector<std::string> options;
    int status;
    std::optional<std::string> body;  // nothing: not looked at
    std::string headerName;
    std::string headerValue;
  };
  // Ranges include both ends: 100-199 is 100 bytes from offset 100, and -7 is the last seven. A
  // range that starts at the size begins just past the last byte, hence 416. With -z the entry is
  // sent only if it is newer than the date, so 2035 gives 304 and 2001 the full page.
  const std::vector<Case> cases = {
      {"/index.html", {}, 200, page, "Content-Length", size},
      {"/Images/Logo.PNG", {}, 200, Bytes("Images/Logo.PNG"), "Content-Type", "image/png"},
      {"/index.html", {"--compressed"}, 200, page, "Content-Encoding", "gzip"},
      {"/index.html", {"-r", "100-199"}, 206, page.substr(100, 100), "Content-Range", "bytes 100-199/" + size},
      {"/index.html", {"-r", "-7"}, 206, page.substr(page.size() - 7), "Content-Length", "7"},
      {"/index.html", {"-r", size + "-"}, 416, "", "Content-Range", "bytes */" + size},
      {"/index.html", {"-z", "Mon, 01 Jan 2035 00:00:00 GMT"}, 304, "", "Last-Modified", "<none>"},
      {"/index.html", {"-z", "Mon, 01 Jan 2001 00:00:00 GMT"}, 200, page, "Content-Length", size},
      {"/index.html", {"-I"}, 200, std::nullopt, "Content-Length", size},
      {"/index.html?query=1", {}, 200, page, "Content-Length", size},
      {"/empty.txt", {}, 200, "", "Content-Length", "0"},
      {"/missing.png", {}, 404, "", "Content-Length", "0"},
      // The configuration, however it is spelled, and names above the root.
      {"/APP.JSON", {}, 403, "", "", ""},
      {"/app.json", {}, 403, "", "", ""},
      {"//app.json", {}, 403, "", "", ""},
      {"/x/%2e/../app.json", {}, 400, "", "", ""},
      {"/x/../app.json", {}, 400, "", "", ""},
      {"/%2e%2e%2f", {}, 400, "", "", ""},
      {"/%61pp.json", {}, 403, "", "", ""},
      {"/./app.json", {}, 403, "", "", ""},
      {"/%252e%252e/index.html", {}, 404, "", "", ""},
      {"/datastore", {}, 404, "", "", ""},
      {"/", {}, 404, "", "", ""},
      // The script interface takes no call without the skin's origin.
      {"/instances/", {}, 403, "", "", ""},
  };
  // Escapes are decoded once. /%61pp.json becomes /app.json and is refused with 403, while
  // %252e%252e becomes the literal name %2e%2e, which is no parent reference but an entry that
  // does not exist, so it gets 404.
  for (const Case& c : cases) {
    std::string shown = c.path;
    for (const std::string& o : c.options) shown += " " + o;
    SCOPED_TRACE(shown);
    const CurlReply r = server.Curl(c.path, c.options);
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.status, c.status);
    // The -I row sets no body, because curl then writes the headers to the file where a body would
    // go.
    if (c.body) {
      EXPECT_TRUE(r.body == *c.body) << r.body.size() << " bytes";
    }
    if (!c.headerName.empty()) {
      EXPECT_EQ(HeaderOf(r.headers, c.headerName), c.headerValue);
    }
  }

  // Asked for gzip without decoding it: the stored deflate data as one member.
  const CurlReply raw = server.Curl("/data/big.txt", {"-H", "Accept-Encoding: gzip"});
  EXPECT_EQ(raw.status, 200);
  // The length has to count the compressed bytes that were sent, not the size of the unpacked
  // entry.
  EXPECT_EQ(HeaderOf(raw.headers, "Content-Length"), std::to_string(raw.body.size()));
  const std::string served = dir_->Path("served.gz");
  test_util::WriteFile(served, raw.body);
  EXPECT_EQ(skin_test::Fixture("gzcheck " + served + " " + archive_ + " data/big.txt"), "ok\n");

  const std::string store = R"({"stored": true})";
  skin::internal::SkinApp_SetDataStore(std::vector<uint8_t>(store.begin(), store.end()));
  const CurlReply data = server.Curl("/datastore");
  EXPECT_EQ(data.status, 200);
  EXPECT_EQ(data.body, store);
  // The level is a static member, so the change reaches the server while it runs. It hides the
  // data store, which answered 200 a moment ago, but leaves the entries of the skin readable.
  skin::SkinHandler::access_level_ = skin::kSkinContentAccessContent;
  EXPECT_EQ(server.Curl("/datastore").status, 404);
  EXPECT_EQ(server.Curl("/index.html").status, 200);
}

TEST_F(SkinWebServerTest, ADirectoryPackageKeepsToItsFolder) {
  // SetUp attached the container; it is taken away here so that the directory attached below is
  // the skin being served.
  SkinFile_Remove();
  const std::string root = dir_->Path("folder");
  std::filesystem::create_directories(root + "/pkg/sub");
  test_util::WriteFile(root + "/pkg/index.html", "<p>inside</p>");
  test_util::WriteFile(root + "/pkg/sub/page.html", "<p>below</p>");
  test_util::WriteFile(root + "/secret.txt", "beside the package");
  // A relative target is resolved from the folder of the link, so this leads from pkg to the
  // secret file beside it. The name lies inside the package, the content does not.
  std::filesystem::create_symlink("../secret.txt", root + "/pkg/link.txt");
  ASSERT_TRUE(SkinFile_Attach((root + "/pkg").c_str()));
  Server server(1, nullptr, dir_->Path(""));
  EXPECT_EQ(server.Curl("/index.html").body, "<p>inside</p>");
  EXPECT_EQ(server.Curl("/sub/../index.html", {"--path-as-is"}).status, 400);
  EXPECT_EQ(server.Curl("/sub//page.html").body, "<p>below</p>");
  for (const char* path : {"/../secret.txt", "/%2e%2e/secret.txt", "/sub/%2e%2e%2f%2e%2e%2fsecret.txt",
                           "/..%5csecret.txt", "/link.txt", "//secret.txt", "/secret.txt"}) {
    const CurlReply r = server.Curl(path);
    // The spellings may be refused with different codes, so any error status will do.
    EXPECT_GE(r.status, 400) << path << " exit " << r.exit << ": " << r.errors;
    // The secret file starts with this word, so its content would be noticed under any status.
    EXPECT_EQ(r.body.find("beside"), std::string::npos) << path;
  }
}

TEST_F(SkinWebServerTest, AMissFromTheSkinsBrowserKeepsItsConnection) {
  Server server(1, nullptr, dir_->Path(""));
  std::vector<Request> requests;
  for (int i = 0; i < 8; ++i) {
    requests.push_back({"GET", "/missing" + std::to_string(i) + ".png", {}, std::nullopt});
    requests.push_back({"GET", "/index.html", {}, std::nullopt});
  }
  const std::vector<Reply> replies = server.Python(requests);
  ASSERT_EQ(replies.size(), requests.size());
  // Even indexes are the misses and odd ones the page. An unchanged port shows that no miss made
  // the client open a new connection.
  for (size_t i = 0; i < replies.size(); ++i) {
    EXPECT_EQ(replies[i].status, i % 2 ? 200 : 404) << i << " " << replies[i].error;
    EXPECT_EQ(replies[i].port, replies[0].port) << i;
  }
  EXPECT_EQ(replies[1].body, Bytes("index.html"));
}

TEST_F(SkinWebServerTest, StrangersReachOnlyExternalPathsAndTheirMissesCount) {
  void* paths = Dictionary_Create();
  // A pattern may be written with or without its leading slash; this one and the next show both
  // forms.
  Dictionary_AddString(paths, "docs", "locale/*", nullptr);
  Dictionary_AddString(paths, "icon", "/favicon.ico", nullptr);
  {
    // Our own children at depth 0 are strangers too.
    Server server(0, paths, dir_->Path(""));
    EXPECT_EQ(server.Curl("/locale/en.json").body, Bytes("locale/en.json"));
    EXPECT_EQ(server.Curl("/locale").status, 404);
    EXPECT_EQ(server.Curl("/index.html").status, 403);
    EXPECT_EQ(server.Curl("/Locale/en.json").status, 403);
    EXPECT_EQ(server.Curl("/localefile").status, 403);
  }
  {
    // Outside the process tree and another user, at the depth the host sets.
    Server server(1, paths, dir_->Path(""));
    EXPECT_EQ(server.Curl("/locale/en.json", {}, kStranger).body, Bytes("locale/en.json"));
    const CurlReply refused = server.Curl("/index.html", {}, kStranger);
    EXPECT_EQ(refused.status, 403) << refused.errors;
    EXPECT_EQ(server.Curl("/index.html").status, 200);  // our child
    // A missing favicon does not count; repeated misses block the port.
    std::vector<Request> requests;
    // The list comes to 6 + 1 + 6 + 1 = 14 requests. Index 6 is the external file, index 7 the
    // first miss that counts, and the last one asks for the file of index 6 again.
    for (int i = 0; i < 6; ++i) requests.push_back({"GET", "/favicon.ico", {}, std::nullopt});
    requests.push_back({"GET", "/locale/en.json", {}, std::nullopt});
    for (int i = 0; i < 6; ++i) requests.push_back({"GET", "/locale/missing.json", {}, std::nullopt});
    requests.push_back({"GET", "/locale/en.json", {}, std::nullopt});
    const std::vector<Reply> replies = server.Python(requests, kStranger);
    ASSERT_EQ(replies.size(), requests.size());
    for (int i = 0; i < 6; ++i) EXPECT_EQ(replies[i].status, 404) << i;
    EXPECT_EQ(replies[6].status, 200);
    EXPECT_EQ(replies[7].status, 404);
    // The same path succeeded at index 6, so this 403 comes from the misses in between and not
    // from the path.
    EXPECT_EQ(replies.back().status, 403);
  }
  {
    // Without external paths a stranger is not served at all.
    Server server(0, nullptr, dir_->Path(""));
    const CurlReply r = server.Curl("/locale/en.json");
    // An HTTP error alone would leave curl's exit code at 0, since --fail is not given. A non-zero
    // code means that no proper answer came at all, unlike the 403 a stranger gets when external
    // paths are set.
    EXPECT_NE(r.exit, 0);
    EXPECT_NE(r.status, 200);
  }
  // The test keeps ownership of the dictionary and releases it only after the servers that were
  // given it are gone.
  Dictionary_Release(&paths);
}

TEST_F(SkinWebServerTest, ThisProcessHasFullAccess) {
  // The same settings turned curl away in the test before; here the request comes from a thread of
  // this very process.
  Server server(0, nullptr, dir_->Path(""));
  const int port = server.Port();
  std::string answer;
  // The exchange blocks until the server answers, so it needs its own thread while this one pumps.
  std::thread client([&] {
    answer = test_util::LoopbackExchange(
        port, "GET /empty.txt HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n");
  });
  std::atomic<bool> joined{false};
  // Turns the blocking join into a flag that the pump can poll. The answer is read after this
  // thread has been joined too, when nobody writes to it any more.
  std::thread waiter([&] {
    client.join();
    joined = true;
  });
  EXPECT_TRUE(server.PumpUntil([&] { return joined.load(); }));
  waiter.join();
  EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer;
}

TEST_F(SkinWebServerTest, TheScriptInterfaceAnswersTheSkinsPagesOnly) {
  Server server(1, nullptr, dir_->Path(""));
  Window window;
  const std::string origin = server.Origin();
  const std::pair<std::string, std::string> bridge = {kSkinWebServerBridgeHeader, "1"};
  const std::map<std::string, std::string> own = {{"Origin", origin}, bridge};
  const std::string create = R"({"typename": "Test.Echo", "window": ")" + window.id() + R"("})";
  const int before = Environment::creates;

  // Refused on the head, before anything is made: the skin's own origin
  // without the bridge header (a beacon or a form from a sandboxed frame),
  // a foreign origin, no origin, a GET with a foreign referer.
  const std::vector<Reply> refused = server.Python({
      {"POST", "/instances/", {{"Origin", origin}}, create},
      {"POST", "/instances/", {{"Origin", origin}, {kSkinWebServerBridgeHeader, ""}}, create},
      {"POST", "/instances/", {{"Origin", "http://evil.test"}, bridge}, create},
      {"POST", "/instances/", {{"Origin", "null"}, bridge}, create},
      {"POST", "/instances/", {bridge}, create},
      {"POST", "/instances/", {{"Referer", origin + "/index.html"}, bridge}, create},
      {"GET", "/instances/", {{"Referer", "http://evil.test/" + origin}, bridge}, std::nullopt},
      {"GET", "/instances/", {{"Referer", origin + "/index.html"}}, std::nullopt},
  });
  // The seventh request has a referer on a foreign host with the skin's origin further along in
  // it, so finding the origin somewhere in the header must not be enough. The sixth shows that a
  // matching referer does not replace the Origin of a POST.
  ASSERT_EQ(refused.size(), 8u);
  for (const Reply& r : refused) {
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.Header("connection"), "close");
  }
  // An unchanged count shows that the refusals came before interop was asked to create anything.
  EXPECT_EQ(Environment::creates, before);

  std::vector<Reply> made = server.Python({{"POST", "/instances/", own, create}});
  ASSERT_EQ(made.size(), 1u);
  ASSERT_EQ(made[0].status, 201);
  // The body of the 201 is the bare instance id, which then becomes the last part of the
  // instance's path.
  const std::string id = made[0].body;
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(made[0].Header("content-length"), std::to_string(id.size()));
  EXPECT_EQ(Environment::creates, before + 1);

  const std::string at = "/instances/" + id;
  // The order matters: the DELETE that succeeds comes last, because the requests before it need
  // the instance. The HEAD with a referer passes without an Origin, and the one with neither is
  // refused.
  const std::vector<Reply> replies = server.Python({
      {"POST", at, own, R"({"method": "say", "text": "hi"})"},
      {"HEAD", at, {{"Referer", origin + "/index.html"}, bridge}, std::nullopt},
      {"HEAD", at, {bridge}, std::nullopt},
      {"PUT", at, own, "{}"},
      {"GET", at, own, std::nullopt},
      {"POST", at, own, "not json"},
      {"POST", at, {{"Origin", "http://evil.test"}, bridge}, R"({"method": "say", "text": "hi"})"},
      {"POST", "/instances/", own, R"({"typename": "Test.Echo"})"},
      {"POST", "/instances/", own, R"({"typename": "Test.Other", "window": ")" + window.id() + R"("})"},
      {"POST", "/instances/", own, "{"},
      {"DELETE", "/instances/no-such-instance", own, std::nullopt},
      {"DELETE", at, own, std::nullopt},
  });
  ASSERT_EQ(replies.size(), 12u);
  // In the order of the requests. PUT gets 501 as a method the server does not offer anywhere, GET
  // gets 405 as one it offers but not for an instance. The two Allow headers below differ in the
  // same way.
  const int expected[] = {200, 200, 403, 501, 405, 400, 403, 400, 400, 400, 404, 200};
  for (size_t i = 0; i < replies.size(); ++i) EXPECT_EQ(replies[i].status, expected[i]) << i << replies[i].error;
  EXPECT_EQ(replies[0].body, R"({"returnValue":"echo hi"})");
  EXPECT_EQ(replies[3].Header("allow"), "GET, HEAD, POST, DELETE, OPTIONS");
  EXPECT_EQ(replies[4].Header("allow"), "DELETE, HEAD, POST");
  for (size_t i = 1; i < replies.size(); ++i) EXPECT_EQ(replies[i].body, "") << i;
  // Pumps until interop no longer knows the instance, so that the second DELETE meets an id that
  // is gone.
  server.PumpUntil([&] { return !Interop_DispatchHasInstance(id.c_str()); }, 10);
  EXPECT_EQ(server.Python({{"DELETE", at, own, std::nullopt}})[0].status, 404);

  // No script interface with the framework on, or without its access bit.
  skin::internal::SkinApp_SetCEFEnabled(true);
  // The request that created an instance above now gets 404 and not 403, as if the path did not
  // exist.
  EXPECT_EQ(server.Python({{"POST", "/instances/", own, create}})[0].status, 404);
  skin::internal::SkinApp_SetCEFEnabled(false);
  skin::SkinHandler::access_level_ = skin::kSkinContentAccessContent;
  EXPECT_EQ(server.Python({{"POST", "/instances/", own, create}})[0].status, 404);
  EXPECT_EQ(Environment::creates, before + 1);
}

TEST_F(SkinWebServerTest, ADevelopmentServerIsAnOriginAndGetsItsPreflight) {
  Server server(1, nullptr, dir_->Path(""));
  Window window;
  skin::internal::SkinApp_SetDevServer("http://localhost:5173");
  const std::vector<Reply> replies = server.Python({
      {"OPTIONS",
       "/instances/",
       {{"Origin", "http://localhost:5173"}, {"Access-Control-Request-Headers", "x-qvx-bridge"}},
       std::nullopt},
      {"OPTIONS", "/anything/at/all", {}, std::nullopt},
      {"POST",
       "/instances/",
       {{"Origin", "http://localhost:5173"}, {kSkinWebServerBridgeHeader, "1"}},
       R"({"typename": "Test.Echo", "window": ")" + window.id() + R"("})"},
      {"GET", "/index.html", {}, std::nullopt},
  });
  ASSERT_EQ(replies.size(), 4u);
  // The preflight without an Origin and the plain GET carry these headers as well, so they follow
  // from the development server setting and not from what the request says.
  for (const Reply& r : replies) {
    EXPECT_EQ(r.Header("access-control-allow-origin"), "http://localhost:5173");
    EXPECT_EQ(r.Header("access-control-allow-methods"), "GET, HEAD, POST, DELETE, OPTIONS");
    EXPECT_EQ(r.Header("access-control-allow-headers"), kSkinWebServerBridgeHeader);
  }
  EXPECT_EQ(replies[0].status, 200);
  EXPECT_EQ(replies[1].status, 200);
  EXPECT_EQ(replies[2].status, 201);
  EXPECT_EQ(replies[3].status, 200);
}

TEST(SkinWebServerFilterTest, PathsMatchAsTheyAreServed) {
  void* paths = Dictionary_Create();
  Dictionary_AddString(paths, "a", "/img/*.png", nullptr);
  Dictionary_AddString(paths, "b", "docs/*", nullptr);
  // The values hold the patterns; the keys can be as different as a and #accessiblePath without
  // changing the result.
  Dictionary_AddString(paths, "#accessiblePath", "oauth/done", nullptr);
  skin::SkinWebServerFilter filter(false, 0, paths);
  using F = core::WebServerFilter;
  const std::vector<std::pair<const char*, bool>> cases = {
      {"/img/a.png", true},       {"/img/sub/a.png", true},         {"/img/a.jpg", false},
      {"/docs", true},            {"/docs/x/y.html", true},         {"/docsx", false},
      {"/DOCS/x", false},         {"/oauth/done", true},            {"/oauth/done/x", false},
      {"/docs/%2e%2e/index.html", false}, {"/docs/x/%2E%2E/%2e%2e/app.json", false}, {"/docs/%2e%2e/docs/a", true},
      {"//docs/a", true},         {"/docs/../../etc/passwd", false}, {"/index.html", false},
  };
  for (const auto& [path, allowed] : cases) {
    EXPECT_EQ(filter.ValidatePath(path, F::kRestricted), allowed) << path;
    // With full access the patterns play no part, and the paths just refused pass too.
    EXPECT_TRUE(filter.ValidatePath(path, F::kAccepted)) << path;
  }
  // An item that is no string ends the search.
  void* bad = Dictionary_Create();
  Dictionary_AddInt(bad, "n", 1, nullptr);
  Dictionary_AddString(bad, "b", "docs/*", nullptr);
  EXPECT_FALSE(skin::SkinWebServerFilter(false, 0, bad).ValidatePath("/docs/a", F::kRestricted));
  EXPECT_FALSE(skin::SkinWebServerFilter(false, 0, nullptr).ValidatePath("/docs/a", F::kRestricted));
  Dictionary_Release(&bad);
  Dictionary_Release(&paths);
}

TEST(SkinWebServerParseTest, CreationBodies) {
  // Parsing needs a server handle, but the server does not have to be started.
  void* server = SkinWebServer_Create();
  struct Case {
    const char* body;
    bool ok;
    const char* instanceId;
  };
  // typename and window are both required and must be strings in an object; instanceId may be left
  // out. An array holding the right names does not count.
  for (const Case& c : std::vector<Case>{{R"({"typename": "A.B", "window": "w"})", true, ""},
                                         {R"({"typename": "A.B", "window": "w", "instanceId": "i"})", true, "i"},
                                         {R"({"typename": "A.B"})", false, ""},
                                         {R"({"typename": 1, "window": "w"})", false, ""},
                                         {R"(["typename", "window"])", false, ""},
                                         {"", false, ""},
                                         {"{", false, ""}}) {
    // The id starts with a value so that the first row proves a missing instanceId overwrites it
    // with an empty string. After a failure the three outputs are not looked at.
    std::string type, window, id = "before";
    EXPECT_EQ(SkinWebServer_ParseCreateInstance(server, c.body, type, window, id), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(type, "A.B");
      EXPECT_EQ(window, "w");
      EXPECT_EQ(id, c.instanceId);
    }
  }
  SkinWebServer_Delete(&server);
  // Deleting also clears the caller's pointer, so the handle cannot be used again by mistake.
  EXPECT_EQ(server, nullptr);
}

}  // namespace
