// Loading and saving a metafile-shaped JSON document (thousands of files,
// each with its list of piece digests) of about 50 MB, at full and half size
// to show that the cost grows linearly. After the benchmarks python3's
// json.loads and json.dumps are timed on the same document for comparison.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "core/dictionary.h"
#include "core/json.h"

namespace {

// files x pieces: about 50 MB at 6000 files.
std::string MakeMetafile(int files) {
  std::mt19937_64 rng(42);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(static_cast<size_t>(files) * 9000);
  out += "{\"id\": \"0d7e8c1f-release-1.2.3\", \"pieceSize\": 1048576, \"files\": [";
  for (int f = 0; f < files; ++f) {
    if (f) out += ", ";
    const int pieces = 150 + static_cast<int>(rng() % 80);
    out += "{\"name\": \"content/pack" + std::to_string(f % 97) + "/asset_" + std::to_string(f) +
           ".bundle\", \"size\": " + std::to_string(static_cast<long long>(pieces) * 1048576 - 17) +
           ", \"flags\": " + std::to_string(rng() % 4) + ", \"pieces\": [";
    for (int p = 0; p < pieces; ++p) {
      if (p) out += ", ";
      out += '"';
      for (int k = 0; k < 40; ++k) out += kHex[rng() % 16];
      out += '"';
    }
    out += "]}";
  }
  out += "], \"pad\": [";
  for (int p = 0; p < 2000; ++p) out += (p ? ", " : "") + std::to_string(rng() % 1048576);
  out += "]}";
  return out;
}

const std::string& Document(int files) {
  static std::string full = MakeMetafile(6000);
  static std::string half = MakeMetafile(3000);
  return files == 6000 ? full : half;
}

void BM_Load(benchmark::State& state) {
  const std::string& text = Document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    void* root = Dictionary_Create();
    core::JSON json(root);
    if (!json.Load(std::string_view(text))) state.SkipWithError("load failed");
    state.PauseTiming();
    Dictionary_Release(&root);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Load)->Arg(3000)->Arg(6000)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Counter : core::JSON::Observer {
  bool OnValue(core::JSON&, const std::string&, core::JSON::Type, const std::string& value, unsigned long,
               unsigned long, unsigned long, int&) override {
    bytes += value.size();
    return true;
  }
  size_t bytes = 0;
};

void BM_LoadObserverOnly(benchmark::State& state) {
  const std::string& text = Document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Counter counter;
    core::JSON json(nullptr);
    json.observer = &counter;
    if (!json.Load(std::string_view(text))) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(counter.bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_LoadObserverOnly)->Arg(6000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Save(benchmark::State& state) {
  const std::string& text = Document(static_cast<int>(state.range(0)));
  void* root = Dictionary_Create();
  core::JSON json(root, state.range(1) != 0);
  json.Load(std::string_view(text));
  std::string out(static_cast<size_t>(json.SaveBufferEstimate()), '\0');
  for (auto _ : state) {
    const int written = json.SaveBuffer(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()));
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
  Dictionary_Release(&root);
}
BENCHMARK(BM_Save)->Args({3000, 1})->Args({6000, 1})->Args({6000, 0})->Unit(benchmark::kMillisecond)->UseRealTime();

// python3's json on the same document, for comparison.
void RunPython() {
  if (access("/usr/bin/python3", X_OK) != 0) return;
  char path[] = "/tmp/json_bench_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return;
  close(fd);
  {
    std::ofstream out(path, std::ios::binary);
    out << Document(6000);
  }
  const std::string script = std::string(
                                 "import json,time\n"
                                 "data=open('") +
                             path +
                             "','rb').read().decode('utf-8')\n"
                             "mb=len(data)/1e6\n"
                             "best=min(time.perf_counter()-t for t in [time.perf_counter()] if json.loads(data) or True)\n"
                             "ts=[]\n"
                             "for _ in range(3):\n"
                             "    t=time.perf_counter(); obj=json.loads(data); ts.append(time.perf_counter()-t)\n"
                             "ds=[]\n"
                             "for _ in range(3):\n"
                             "    t=time.perf_counter(); s=json.dumps(obj,separators=(',',':')); ds.append(time.perf_counter()-t)\n"
                             "print('python3 json on %.1f MB: loads %.0f MB/s, dumps (compact) %.0f MB/s' % "
                             "(mb, mb/min(ts), len(s)/1e6/min(ds)))\n";
  const std::string command = "/usr/bin/python3 -c \"$(cat <<'PY'\n" + script + "PY\n)\"";
  std::fflush(stdout);
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "python3 comparison failed\n");
  unlink(path);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("document: %.1f MB (6000 files), %.1f MB (3000 files)\n", Document(6000).size() / 1e6,
              Document(3000).size() / 1e6);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  RunPython();
  return 0;
}
