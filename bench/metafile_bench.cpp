// Name lookups in a metafile of 100,000 files: 100,000 prefix lookups (the
// cleanup asks one per file), the same number of exact lookups, and the
// read and build of the document itself. The document is generated here
// from a fixed seed: 100 folders, names of mixed case, one SHA-1 digest per
// 4 MiB piece.
//
//   metafile_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "base/metafile.h"
#include "core/encoding.h"
#include "core/eventqueue.h"
#include "core/thread.h"

namespace {

constexpr int kFiles = 100000;

struct Corpus {
  Corpus() {
    std::mt19937_64 rng(42);
    document = "{\"id\":\"bench\",\"files\":[";
    int64_t total = 0;
    for (int i = 0; i < kFiles; ++i) {
      std::string name = "Folder" + std::to_string(i % 100) + "/Sub" + std::to_string(i % 7) + "/file_" +
                         std::to_string(i) + ".Dat";
      const int64_t size = static_cast<int64_t>(rng() % 200000);
      total += size;
      if (i) document += ',';
      document += "{\"name\":\"" + name + "\",\"size\":" + std::to_string(size) + ",\"mtime\":1600000000}";
      names.push_back(name);
    }
    const int64_t pieces = total / 4194304 + 1;
    document += "],\"pieces\":{\"size\":4194304,\"algorithm\":\"SHA1\",\"digests\":[";
    const std::vector<unsigned char> digest(20, 0x5a);
    const std::string text = core::Base64::Encode(digest);
    for (int64_t i = 0; i < pieces; ++i) document += (i ? ",\"" : "\"") + text + "\"";
    document += "]}}";
    // Lookups in a shuffled order: folders, folder/sub, and whole names in
    // another case.
    for (int i = 0; i < kFiles; ++i) {
      const std::string& n = names[static_cast<size_t>(rng() % kFiles)];
      switch (i % 3) {
        case 0: prefixes.push_back(n.substr(0, n.find('/') + 1)); break;
        case 1: prefixes.push_back(n.substr(0, n.rfind('/') + 1)); break;
        default: {
          std::string lower = n;
          for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          prefixes.push_back(lower);
        }
      }
    }
    metafile = MetaFile_Create();
    int code = 0;
    if (!base::internal::MetaFile_ReadDocument(metafile, document.data(), document.size(), &code, nullptr))
      std::abort();
  }
  std::string document;
  std::vector<std::string> names;
  std::vector<std::string> prefixes;
  void* metafile = nullptr;
};

Corpus& Get() {
  static Corpus corpus;
  return corpus;
}

void BM_PrefixLookups100k(benchmark::State& state) {
  Corpus& c = Get();
  const base::FileList& files = MetaFile_GetFileList(c.metafile);
  size_t found = 0;
  for (auto _ : state) {
    for (const std::string& p : c.prefixes) found += files.FindByNamePrefix(p) != files.end();
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(c.prefixes.size()));
}
BENCHMARK(BM_PrefixLookups100k)->Unit(benchmark::kMillisecond);

void BM_NameLookups100k(benchmark::State& state) {
  Corpus& c = Get();
  const base::FileList& files = MetaFile_GetFileList(c.metafile);
  size_t found = 0;
  for (auto _ : state) {
    for (const std::string& n : c.names) found += files.FindByName(n) != files.end();
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(c.names.size()));
}
BENCHMARK(BM_NameLookups100k)->Unit(benchmark::kMillisecond);

void BM_ReadAndBuild100k(benchmark::State& state) {
  Corpus& c = Get();
  void* metafile = MetaFile_Create();
  for (auto _ : state) {
    int code = 0;
    if (!base::internal::MetaFile_ReadDocument(metafile, c.document.data(), c.document.size(), &code, nullptr))
      state.SkipWithError("read failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(c.document.size()));
  MetaFile_Delete(&metafile);
}
BENCHMARK(BM_ReadAndBuild100k)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Deleting a handle leaves the main queue, so there must be one.
  Thread_Init();
  EventQueue_Init();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  EventQueue_Remove();
  Thread_Remove();
  return 0;
}
