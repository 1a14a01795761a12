#pragma once
// The rig of the end-to-end sync tests: the sync driver (kl_sync_driver)
// against the content server on 127.0.0.1, run to its end or killed; the
// server's request log tells which pieces and deltas travelled, and the
// tree checker (content_checker.py) gives its verdict on the install
// folder against a version.

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "core/dictionary.h"
#include "tests/base/content_rig.h"
#include "tests/base/storage_rig.h"

namespace {

namespace fs = std::filesystem;
using storage_rig::Json;

// One line of the server's request log.
struct Hit {
  std::string method, path;
  int status = 0;
};

std::string Str(void* dictionary, const char* key) {
  return Dictionary_GetStringByKey(dictionary, key).value_or("");
}

// The served folder is srv/ below the rig's folder; the driver installs
// into install/ with its state in state/ and pending/.
class SyncRig {
 public:
  std::string Srv(const std::string& rel) { return dir.Path("srv") + (rel.empty() ? "" : "/" + rel); }
  int Produce(const std::string& args) { return content_rig::ProduceOk(args); }
  static std::string TreeDigest(const std::string& path) {
    std::string out;
    content_rig::Check("digest " + path, &out);
    return out;
  }

  // The sync configuration for the version id's objects, with the ignore
  // list when one is set. remote: the "remote" item's JSON, else one
  // httpPiece storage; kRemoteFromCatalog leaves the item out for the
  // catalog's configuration to give.
  static constexpr const char* kRemoteFromCatalog = "-";
  std::string Config(const std::string& id, const std::string& extra = "", const std::string& remote = "") {
    const std::string path = dir.Path("sync.json");
    std::string remoteItem;
    if (remote.empty())
      remoteItem = ",\"remote\":{\"type\":\"httpPiece\",\"url\":\"" + server->Url("/" + id + "/") +
                   "\",\"flags\":\"vcdiff\"}";
    else if (remote != kRemoteFromCatalog)
      remoteItem = ",\"remote\":" + remote;
    test_util::WriteFile(
        path, "{\"repository\":\"game\",\"metafile\":\"" + dir.Path("state/metafile.json") + "\",\"alias\":\"" +
                  server->Url("/alias.json") + "\",\"catalog\":\"" + server->Url("") + "\",\"local\":{\"type\":\"file\"," +
                  "\"path\":\"" + dir.Path("install") + "/\"" +
                  (ignore.empty() ? "" : ",\"ignore\":\"" + ignore + "\"") + "}," +
                  "\"pending\":{\"type\":\"filePiece\",\"path\":\"" + dir.Path("pending") + "/\"}" + remoteItem +
                  extra + "}");
    return path;
  }
  std::string Driver(const std::string& config, const std::string& args) {
    return std::string(test_paths::Built("kl_sync_driver")) + " --config " + config + " " + args + " >" +
           dir.Path("out") + " 2>" + dir.Path("err");
  }
  // Runs the driver to its end; its exit code.
  int Run(const std::string& config, const std::string& args = "") {
    std::string ignored;
    // In a subshell: RunCommand's own 2>&1 must not take the driver's stderr.
    return test_util::RunCommand("(timeout 180 " + Driver(config, args) + ")", &ignored);
  }
  std::string Errors() { return test_util::ReadFile(dir.Path("err")); }
  // The requests the last run could have in flight: the configured 12, or
  // the count the repository raised that to for small pieces.
  size_t PoolSize() {
    const std::string log = Errors();
    const size_t at = log.find(") raised to ");
    return at == std::string::npos ? 12 : std::strtoul(log.c_str() + at + 12, nullptr, 10);
  }
  // Whether the last run had a real storage cleanup (not its stand-in).
  bool CleanupBuilt() { return Errors().find("Storage cleanup is not built yet") == std::string::npos; }
  // The last dump the driver printed.
  std::unique_ptr<Json> LastDump() {
    std::ifstream in(dir.Path("out"));
    std::string line, last;
    while (std::getline(in, line))
      if (!line.empty()) last = line;
    auto json = std::make_unique<Json>(last);
    return json;
  }
  std::vector<Hit> Hits() {
    std::vector<Hit> hits;
    std::istringstream in(server->Log());
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      Json j(line);
      Hit h{Str(j.root, "method"), Str(j.root, "path"), 0};
      int32_t status = 0;
      Dictionary_GetInt32ByKey(j.root, "status", &status);
      h.status = status;
      hits.push_back(h);
    }
    return hits;
  }
  void ClearLog() { mark = Hits().size(); }
  std::vector<Hit> NewHits() {
    std::vector<Hit> all = Hits();
    return std::vector<Hit>(all.begin() + static_cast<long>(std::min(mark, all.size())), all.end());
  }
  // Digests (hex) of the piece (or delta) objects fetched, by kind.
  static std::multiset<std::string> Fetched(const std::vector<Hit>& hits, const std::string& kind) {
    std::multiset<std::string> out;
    for (const Hit& h : hits) {
      if (h.method != "GET" || h.path.find("/" + kind + "/") == std::string::npos) continue;
      const size_t slash = h.path.rfind('/');
      const size_t dot = h.path.find('.', slash);
      out.insert(h.path.substr(slash + 1, dot == std::string::npos ? std::string::npos : dot - slash - 1));
    }
    return out;
  }
  // The checker's verdict on the install folder against a version.
  struct Verdict {
    std::vector<std::string> problems, extra;
    std::vector<int> bad_pieces;
  };
  // extra: more arguments of the checker ("--build DIR").
  Verdict Check(const std::string& id, const std::string& extra = "") {
    std::string out;
    content_rig::Check("verdict " + dir.Path("install") + " --version " + Srv(id) + " --pending " + dir.Path("pending") +
                           extra,
                       &out);
    Verdict v;
    Json j(out);
    void* list = nullptr;
    if (!Dictionary_GetListByKey(j.root, "problems", &list) || !list) {
      v.problems.push_back("unreadable: " + out);
      return v;
    }
    for (int i = 0; i < Dictionary_ItemGetCount(list); ++i) {
      void* p = nullptr;
      Dictionary_GetListByIndex(list, i, &p);
      void* first = nullptr;
      Dictionary_ItemFindByIndex(p, 0, nullptr, &first);
      void* second = nullptr;
      Dictionary_ItemFindByIndex(p, 1, nullptr, &second);
      const std::string what = Dictionary_ItemGetString(p, first).value_or("");
      if (what == "piece") {
        int32_t index = -1;
        Dictionary_ItemGetInt32(p, second, &index);
        v.bad_pieces.push_back(index);
      }
      v.problems.push_back(what + " " + Dictionary_ItemGetString(p, second).value_or(""));
    }
    Dictionary_GetListByKey(j.root, "extra", &list);
    for (int i = 0; list && i < Dictionary_ItemGetCount(list); ++i) {
      void* item = nullptr;
      Dictionary_ItemFindByIndex(list, i, nullptr, &item);
      v.extra.push_back(Dictionary_ItemGetString(list, item).value_or(""));
    }
    return v;
  }
  // The piece digests (hex) of a version, in order.
  std::vector<std::string> Digests(const std::string& id) {
    Json model(test_util::ReadFile(Srv(id + "/model.json")));
    std::vector<std::string> out;
    void* list = nullptr;
    Dictionary_GetListByKey(model.root, "digests", &list);
    for (int i = 0; list && i < Dictionary_ItemGetCount(list); ++i) {
      void* item = nullptr;
      Dictionary_ItemFindByIndex(list, i, nullptr, &item);
      out.push_back(Dictionary_ItemGetString(list, item).value_or(""));
    }
    return out;
  }

  // Folders below root that hold nothing.
  static std::vector<std::string> EmptyFolders(const std::string& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_directory() && !e.is_symlink() && fs::is_empty(e.path())) out.push_back(e.path().string());
    return out;
  }

  // An integer below nested dictionaries: IntAt(root, {"dump", "copy"}, "flags").
  static int64_t IntAt(void* root, std::initializer_list<const char*> path, const char* key) {
    void* at = root;
    for (const char* k : path)
      if (!at || !Dictionary_GetDictionaryByKey(at, k, &at)) return -1;
    int64_t value = -1;
    if (at) Dictionary_GetInt64ByKey(at, key, &value);
    return value;
  }

  test_util::TempDir dir{"kl_sync"};
  std::unique_ptr<content_rig::Server> server;
  // The local storage's ignore list, when there is one.
  std::string ignore;
  size_t mark = 0;
};

}  // namespace
