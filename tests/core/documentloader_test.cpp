// ctest-labels: tsan
// The document loader against the fixture server's files: parser choice,
// digests and required signatures (tokens minted by python3-jwt), includes
// (merged as python's json and yaml say), the error callback and saving.

#include "core/documentloader.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/certstore.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/str.h"
#include "core/thread.h"
#include "core/time.h"
#include "core/webget.h"
#include "tests/core/test_util.h"
#include "tests/core/web_rig.h"

namespace {

using web_rig::Fixture;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new web_rig::Environment);

std::string Json(void* dictionary) {
  core::JSON json(dictionary, true);
  std::string out(static_cast<size_t>(std::max(json.SaveBufferEstimate(), 1)), '\0');
  out.resize(static_cast<size_t>(json.SaveBuffer(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()))));
  return out;
}

std::pair<int, int> Error(void* handle) {
  int code = -1, extended = -1;
  AsyncHTTP_GetLastError(handle, &code, &extended);
  return {code, extended};
}

class DocumentLoaderTest : public ::testing::Test {
 protected:
  void Write(const std::string& name, const std::string& text) { test_util::WriteFile(server_.Docs(name), text); }
  std::string Url(const std::string& name, const std::string& type = {}) {
    return server_.Url("/file/" + name + (type.empty() ? "" : "?ct=" + type));
  }
  // Loads and waits for the end of the load (success or failure).
  bool Load(core::AsyncHTTPStruct& loader, const std::string& url, bool requireSignature = false) {
    if (!AsyncHTTP_Load(&loader, url.c_str(), requireSignature)) return false;
    return web_rig::PumpUntil([&] { return !AsyncHTTP_IsAlive(&loader); });
  }
  // Mints a token with python3-jwt: alg HS256 with the secret, or ES256 with a new key whose public key
  // (SubjectPublicKeyInfo, base64) comes back through *key.
  std::string Mint(const std::string& payload, const std::string& alg, const std::string& secret, std::string* key) {
    test_util::TempDir dir;
    test_util::WriteFile(dir.Path("mint.py"), R"(
import base64, json, sys, jwt
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec
alg, secret, payload = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
if alg == "HS256":
    print(jwt.encode(payload, base64.b64decode(secret), algorithm="HS256"))
else:
    k = ec.generate_private_key(ec.SECP256R1())
    spki = k.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    print(base64.b64encode(spki).decode())
    print(jwt.encode(payload, k, algorithm="ES256"))
)");
    const std::string out =
        test_util::Shell(std::string(test_util::kPython) + " " + dir.Path("mint.py") + " " + alg + " " + secret + " '" + payload + "'");
    if (alg == "HS256") return std::string(StringTrim(out));
    const size_t line = out.find('\n');
    *key = out.substr(0, line);
    return std::string(StringTrim(std::string_view(out).substr(line + 1)));
  }
  static CertStoreInterface* KeyStore(const std::string& base64) {
    void* key = CertStoreKey_Create();
    EXPECT_TRUE(CertStoreKey_Decode(key, base64.c_str()));
    CertStoreInterface* store = CertStoreKey_GetInterfaceHandle(key);
    Class_Release(&key);
    return store;
  }

  Fixture server_;
};

TEST_F(DocumentLoaderTest, TheParserFollowsTheExtensionThenTheContentType) {
  Write("doc.JSON", R"({"kind":"json"})");
  Write("doc.yml", "kind: yaml\n");
  Write("doc.xml", "<kind>xml</kind>");
  Write("json.bin", R"({"kind":"typed json"})");
  Write("yaml.bin", "kind: typed yaml\n");
  struct Case {
    std::string url;
    std::string result;
  };
  core::AsyncHTTPStruct byName;
  AsyncHTTP_SetParser(&byName, core::kAsyncHttpParserAuto);
  ASSERT_TRUE(Load(byName, Url("doc.JSON")));
  EXPECT_EQ(Json(AsyncHTTP_GetDictionaryHandle(&byName)), R"({"kind":"json"})");
  // The extension's choice stays: a later ".bin" is read as JSON whatever it says.
  ASSERT_TRUE(Load(byName, Url("yaml.bin", "text/x-yaml")));
  EXPECT_EQ(Error(&byName).first, core::web_error::kJSON);

  const Case cases[] = {
      {Url("doc.yml"), R"({"kind":"yaml"})"},
      {Url("doc.xml"), R"("kind":"xml")"},  // elements are items of the root
      {Url("json.bin", "application/json;%20charset=utf-8"), R"({"kind":"typed json"})"},
      {Url("yaml.bin", "text/vnd.yaml"), R"({"kind":"typed yaml"})"},
  };
  for (const Case& c : cases) {
    core::AsyncHTTPStruct loader;
    AsyncHTTP_SetParser(&loader, core::kAsyncHttpParserAuto);
    ASSERT_TRUE(Load(loader, c.url));
    EXPECT_TRUE(AsyncHTTP_IsOk(&loader)) << c.url;
    EXPECT_EQ(Json(AsyncHTTP_GetDictionaryHandle(&loader)), c.result) << c.url;
  }
  // By content type the kind stays "by the document": the next load decides anew.
  core::AsyncHTTPStruct typed;
  AsyncHTTP_SetParser(&typed, core::kAsyncHttpParserAuto);
  ASSERT_TRUE(Load(typed, Url("json.bin", "application/json")));
  ASSERT_TRUE(Load(typed, Url("yaml.bin", "text/x-yaml")));
  EXPECT_EQ(Json(AsyncHTTP_GetDictionaryHandle(&typed)), R"({"kind":"typed yaml"})");
  // Nothing chosen on a fresh loader: an empty result, no error.
  core::AsyncHTTPStruct none;
  AsyncHTTP_SetParser(&none, core::kAsyncHttpParserAuto);
  AsyncHTTP_SetKeepOriginal(&none, true);
  ASSERT_TRUE(Load(none, Url("json.bin")));
  EXPECT_TRUE(AsyncHTTP_IsOk(&none));
  EXPECT_EQ(Json(AsyncHTTP_GetDictionaryHandle(&none)), "");
  ASSERT_NE(AsyncHTTP_GetOriginal(&none), nullptr);
  EXPECT_EQ(*AsyncHTTP_GetOriginal(&none), R"({"kind":"typed json"})");
}

TEST_F(DocumentLoaderTest, ARequiredSignatureIsOnlyEverMetByAVerifiedToken) {
  const std::string secret = "c2VjcmV0LWtleS1mb3ItdGhlLWxvYWRlci10ZXN0cyE=";
  std::string ecKey;
  Write("hs.json", Mint(R"({"who":"hs"})", "HS256", secret, nullptr));
  Write("es.json", Mint(R"({"who":"es"})", "ES256", "-", &ecKey));
  // Its include has no store to verify against, so it fails the signed parent.
  Write("hs-include.json", Mint(R"({"who":"hs","include":["plain.json"]})", "HS256", secret, nullptr));
  std::string forged = test_util::ReadFile(server_.Docs("hs.json"));
  forged.back() = forged.back() == 'A' ? 'B' : 'A';
  Write("forged.json", forged);
  Write("plain.json", R"({"who":"plain"})");
  Write("plain.xml", "<who>plain</who>");
  Write("plain.yaml", "who: plain\n");
  const std::string plain = R"({"who":"plain"})";
  const std::string plainCrc = Hash_QuickString(&kCRCInterface, plain.data(), plain.size());
  const std::string plainSha = Hash_QuickString(&kSHA256Interface, plain.data(), plain.size());
  CertStoreInterface* hsStore = KeyStore(secret);
  CertStoreInterface* esStore = KeyStore(ecKey);
  struct Case {
    const char* file;
    CertStoreInterface* store;
    bool require;
    std::string digest;
    std::pair<int, int> error;
    const char* result;
  };
  const Case cases[] = {
      {"hs.json", hsStore, true, "", {0, 0}, R"({"who":"hs"})"},
      {"es.json", esStore, true, "", {0, 0}, R"({"who":"es"})"},
      {"forged.json", hsStore, true, "", {core::web_error::kJSON, core::JSON::kErrorAuthenticate}, ""},
      {"hs.json", esStore, true, "", {core::web_error::kJSON, core::JSON::kErrorAuthenticate}, ""},
      {"hs-include.json", hsStore, true, "", {core::web_error::kJSON, core::JSON::kErrorUnknown}, ""},
      {"hs-include.json", hsStore, false, "", {0, 0}, R"({"who":"plain"})"},
      {"plain.json", hsStore, true, "", {core::web_error::kJSON, core::JSON::kErrorDecodeSignature}, ""},
      {"plain.json", nullptr, true, "", {core::web_error::kJSON, core::JSON::kErrorUnknown}, ""},
      {"plain.json", hsStore, false, "", {0, 0}, R"({"who":"plain"})"},  // the token decode fails first
      {"forged.json", hsStore, false, "", {0, 0}, R"({"who":"hs"})"},  // loaded, not verified
      {"plain.xml", hsStore, true, "", {core::web_error::kJSON, core::JSON::kErrorDecodeSignature}, ""},
      {"plain.yaml", hsStore, true, "", {core::web_error::kJSON, core::JSON::kErrorDecodeSignature}, ""},
      {"plain.json", nullptr, true, plainCrc, {core::web_error::kJSON, core::JSON::kErrorUnknown}, ""},
      {"plain.json", nullptr, true, plainSha, {0, 0}, R"({"who":"plain"})"},  // a strong digest stands in
  };
  for (const Case& c : cases) {
    core::AsyncHTTPStruct loader;
    AsyncHTTP_SetParser(&loader, core::kAsyncHttpParserAuto);
    AsyncHTTP_SetCertStoreHandle(&loader, c.store);
    ASSERT_TRUE(AsyncHTTP_SetDigest(&loader, c.digest.c_str()));
    ASSERT_TRUE(Load(loader, Url(c.file), c.require));
    const std::pair<int, int> error = Error(&loader);
    EXPECT_EQ(error.first, c.error.first) << c.file << " " << c.require << " " << c.digest;
    if (c.error.first == core::web_error::kJSON && c.error.second != core::JSON::kErrorUnknown) {
      EXPECT_EQ(error.second, c.error.second) << c.file;
    }
    EXPECT_EQ(Json(AsyncHTTP_GetDictionaryHandle(&loader)), c.result) << c.file;
  }
  CertStoreInterface_Release(&hsStore);
  CertStoreInterface_Release(&esStore);
}

TEST_F(DocumentLoaderTest, DigestsChooseTheirAlgorithmByLength) {
  const std::string body = R"({"a":1})";
  Write("d.json", body);
  core::AsyncHTTPStruct loader;
  EXPECT_FALSE(AsyncHTTP_SetDigest(&loader, std::string(39, 'a').c_str()));
  EXPECT_FALSE(AsyncHTTP_SetHashAlgorithm(&loader, "SHA999"));
  EXPECT_TRUE(AsyncHTTP_SetHashAlgorithm(&loader, nullptr));
  std::string sha1 = Hash_QuickString(&kSHA1Interface, body.data(), body.size());
  for (char& ch : sha1) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_TRUE(AsyncHTTP_SetDigest(&loader, sha1.c_str()));
  ASSERT_TRUE(Load(loader, Url("d.json")));
  EXPECT_TRUE(AsyncHTTP_IsOk(&loader));
  std::string wrong = sha1;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  ASSERT_TRUE(AsyncHTTP_SetDigest(&loader, wrong.c_str()));
  ASSERT_TRUE(Load(loader, Url("d.json")));
  EXPECT_EQ(Error(&loader), std::make_pair(core::web_error::kHashFailure, 0));
  EXPECT_EQ(Json(AsyncHTTP_GetDictionaryHandle(&loader)), "");
}

TEST_F(DocumentLoaderTest, IncludesMergeInDocumentOrderAsPythonMergesThem) {
  // The second include answers first: the merge still follows the list.
  Write("root.json", R"({"name":"root","keep":{"x":"1","y":"2"},"include":["slow.json?delay=0.3","fast.json"]})");
  Write("fast.json", R"({"name":"fast","keep":{"y":"fast"},"extra":[1,2],"include":["leaf.json"]})");
  Write("leaf.json", R"({"leaf":true,"keep":{"z":"leaf"}})");
  Write("slow.json", R"({"name":"slow","keep":{"x":"slow","y":"slow"},"extra":[9]})");
  Write("root.yaml", "name: root\ninclude:\n  - a.yaml\n  - b.yaml\nnested:\n  k: root\n");
  Write("a.yaml", "nested:\n  k: a\n  a: only\n");
  Write("b.yaml", "nested:\n  k: b\n");
  for (const char* entry : {"root.json", "root.yaml"}) {
    core::AsyncHTTPStruct loader;
    AsyncHTTP_SetParser(&loader, core::kAsyncHttpParserAuto);
    ASSERT_TRUE(Load(loader, Url(entry)));
    ASSERT_TRUE(AsyncHTTP_IsOk(&loader)) << Error(&loader).first;
    const std::string ours = Json(AsyncHTTP_GetDictionaryHandle(&loader));
    EXPECT_EQ(ours.find("include"), std::string::npos) << ours;
    test_util::TempDir dir;
    test_util::WriteFile(dir.Path("ours.json"), ours);
    std::string output;
    EXPECT_EQ(test_util::RunPython("include_oracle.py", server_.Docs() + " " + entry + " " + dir.Path("ours.json"),
                                   &output),
              0)
        << output;
  }
}

TEST_F(DocumentLoaderTest, CyclesDepthSchemesAndFailuresStopTheIncludes) {
  Write("a.json", R"({"include":["b.json"]})");
  Write("b.json", R"({"include":["a.json"]})");
  for (int i = 0; i < 10; ++i)
    Write("d" + std::to_string(i) + ".json", "{\"level" + std::to_string(i) + "\":1,\"include\":[\"d" + std::to_string(i + 1) + ".json\"]}");
  Write("d10.json", R"({"bottom":1})");
  Write("d2-only.json", R"({"include":["d9.json"]})");
  Write("local.json", R"({"include":["file:///etc/hostname"]})");
  Write("missing.json", R"({"include":["a-leaf.json","nowhere.json"]})");
  Write("a-leaf.json", R"({"x":1})");
  Write("big-parent.json", R"({"include":["big.json"]})");
  Write("big.json", "{\"pad\":\"" + std::string(5000, 'p') + "\"}");
  struct Case {
    const char* file;
    int error;
  };
  const Case cases[] = {
      {"a.json", core::web_error::kInvalidContent},
      {"d0.json", core::web_error::kInvalidContent},  // nine levels below the root
      {"d2-only.json", 0},
      {"local.json", core::web_error::kInvalidContent},
      {"missing.json", 404},
      {"big-parent.json", core::web_error::kSizeLimit},
  };
  for (const Case& c : cases) {
    core::AsyncHTTPStruct loader;
    AsyncHTTP_SetLimitSize(&loader, 1000);
    ASSERT_TRUE(Load(loader, Url(c.file)));
    EXPECT_EQ(Error(&loader).first, c.error) << c.file;
  }
}

struct Calls {
  static int Answer(void*, void* user, int count, int kind, int code, int, double& resume) {
    auto* self = static_cast<Calls*>(user);
    self->log.push_back({count, kind, code});
    resume = Time_GetCurrent() + 15;
    return self->answer;
  }
  struct Call {
    int count, kind, code;
    bool operator==(const Call&) const = default;
  };
  std::vector<Call> log;
  int answer = 4;
};

TEST_F(DocumentLoaderTest, StatusesAndTheRetryProtocolOfTheErrorCallback) {
  Write("ok.json", R"({"ok":1})");
  core::AsyncHTTPStruct loader;
  Calls calls;
  AsyncHTTP_SetErrorCallback(&loader, &calls, Calls::Answer);
  ASSERT_TRUE(Load(loader, server_.Url("/status/404")));
  EXPECT_EQ(Error(&loader), std::make_pair(404, 0));
  EXPECT_FALSE(loader.load_complete);  // the owner retries
  EXPECT_GT(loader.resume_time, Time_GetCurrent() + 10);
  ASSERT_TRUE(Load(loader, server_.Url("/status/304")));
  EXPECT_EQ(Error(&loader), std::make_pair(304, 0));
  calls.answer = core::kAsyncHttpGiveUp;
  ASSERT_TRUE(Load(loader, server_.Url("/status/500")));
  EXPECT_TRUE(loader.load_complete);
  EXPECT_EQ(calls.log, (std::vector<Calls::Call>{{0, 1, 404}, {1, 1, 304}, {2, 1, 500}}));
  void* dump = Dictionary_Create();
  loader.Dump(dump);
  int64_t count = -1;
  Dictionary_GetInt64ByKey(dump, "errorCount", &count);
  EXPECT_EQ(count, 2);
  Dictionary_Release(&dump);
  // A success after failures starts the count again.
  ASSERT_TRUE(Load(loader, Url("ok.json")));
  EXPECT_TRUE(loader.load_complete);
  EXPECT_TRUE(AsyncHTTP_IsOk(&loader));
  EXPECT_LE(loader.resume_time, Time_GetCurrent());
}

TEST_F(DocumentLoaderTest, SavingWritesTheDocumentBack) {
  Write("s.json", R"({"list":[1,2,3],"name":"saved"})");
  test_util::TempDir dir;
  core::AsyncHTTPStruct empty;
  EXPECT_TRUE(AsyncHTTP_Save(&empty, ""));
  EXPECT_TRUE(empty.save_complete && empty.load_complete);
  core::AsyncHTTPStruct none;
  AsyncHTTP_SetParser(&none, core::kAsyncHttpParserAuto);
  ASSERT_TRUE(AsyncHTTP_Save(&none, dir.Path("none.json").c_str()));
  EXPECT_EQ(Error(&none).first, core::web_error::kUnderflow);

  core::AsyncHTTPStruct loader;
  ASSERT_TRUE(Load(loader, Url("s.json")));
  ASSERT_TRUE(AsyncHTTP_SetHashAlgorithm(&loader, "SHA256"));
  ASSERT_TRUE(AsyncHTTP_Save(&loader, dir.Path("out.json").c_str()));
  ASSERT_TRUE(web_rig::PumpUntil([&] { return !AsyncHTTP_IsAlive(&loader); }));
  EXPECT_TRUE(loader.save_complete);
  const std::string saved = test_util::ReadFile(dir.Path("out.json"));
  std::string output;
  EXPECT_EQ(test_util::RunCommand(std::string(test_util::kPython) +
                                      " -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                                      "sys.exit(d != {\"list\": [1, 2, 3], \"name\": \"saved\"})' " +
                                      dir.Path("out.json"),
                                  &output),
            0)
      << saved;
  void* dump = Dictionary_Create();
  loader.Dump(dump);
  const char* digest = nullptr;
  ASSERT_TRUE(Dictionary_GetStringPtrByKey(dump, "digest", &digest));
  EXPECT_EQ(digest, Hash_QuickString(&kSHA256Interface, saved.data(), saved.size()));
  Dictionary_Release(&dump);

  // The bytes as received, when kept; a limit below them refuses.
  core::AsyncHTTPStruct kept;
  AsyncHTTP_SetKeepOriginal(&kept, true);
  ASSERT_TRUE(Load(kept, Url("s.json")));
  ASSERT_TRUE(AsyncHTTP_Save(&kept, dir.Path("kept.json").c_str()));
  ASSERT_TRUE(web_rig::PumpUntil([&] { return !AsyncHTTP_IsAlive(&kept); }));
  EXPECT_EQ(test_util::ReadFile(dir.Path("kept.json")), R"({"list":[1,2,3],"name":"saved"})");
  AsyncHTTP_SetLimitSize(&kept, 5);
  ASSERT_TRUE(AsyncHTTP_Save(&kept, dir.Path("limited.json").c_str()));
  EXPECT_EQ(Error(&kept).first, core::web_error::kSizeLimit);
}

// A worker thread with its own queue loads; its completion runs there.
struct Worker {
  static void* Run(void* data) {
    auto* self = static_cast<Worker*>(data);
    self->loader.event_queue = Thread_GetEventQueue(Thread_GetCurrentId());
    AsyncHTTP_SetBuildCallback(&self->loader, self, Built);
    AsyncHTTP_Load(&self->loader, self->url.c_str(), false);
    while (!self->loader.load_complete) {
      Thread_Wait(5);
      Thread_Tick();
    }
    EventQueue* queue = self->loader.event_queue;
    self->loader.Reset();
    self->loader.event_queue = nullptr;
    EventQueue_Release(&queue);
    self->done = true;
    return nullptr;
  }
  static bool Built(void* handle, void* user, int&, int&) {
    auto* self = static_cast<Worker*>(user);
    self->built_here = Thread_GetCurrentId() == self->thread_id.load();
    self->result = Json(AsyncHTTP_GetDictionaryHandle(handle));
    return true;
  }
  core::AsyncHTTPStruct loader;
  std::string url;
  std::atomic<int32_t> thread_id{0};
  std::atomic<bool> done{false};
  bool built_here = false;
  std::string result;
};

TEST_F(DocumentLoaderTest, ALoadFromAWorkerCompletesOnTheWorkersQueue) {
  Write("w.json", R"({"include":["w2.json"],"from":"worker"})");
  Write("w2.json", R"({"also":"included"})");
  Worker worker;
  worker.url = Url("w.json");
  Thread* thread = nullptr;
  ASSERT_TRUE(Thread_Begin(&thread, &worker, Worker::Run));
  worker.thread_id = Thread_GetId(thread);
  ASSERT_TRUE(web_rig::PumpUntil([&] { return worker.done.load(); }));
  ASSERT_TRUE(Thread_Join(10000, &thread));
  EXPECT_TRUE(worker.built_here);
  EXPECT_EQ(worker.result, R"({"from":"worker","also":"included"})");
  // The request reset the completion posted to the main thread runs there.
  for (int i = 0; i < 5; ++i) EventQueue_Flush(nullptr);
}

TEST(DocumentLoaderDeathTest, AWrongHandleEndsTheProcess) {
  int notALoader[32] = {};
  EXPECT_DEATH(AsyncHTTP_IsAlive(notALoader), "Class mismatch pointer");
  EXPECT_DEATH(AsyncHTTP_IsAlive(nullptr), "Pointer is NULL");
}

}  // namespace
