// Decoding speed on about 100 MB of target: the launcher's decoder on the
// windows converted from an xdelta3 delta, beside `xdelta3 -d` on that very
// standard delta, in the same run.
//
// Needs xdelta3 and /usr/bin/python3; the pair is made once in /tmp.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/class.h"
#include "core/vcdiff.h"
#include "tests/core/vcdiff_oracle.h"

namespace {

struct Workload {
  std::string dir;
  vcdiff_oracle::Pair pair;
  std::vector<vcdiff_oracle::Record> records;
  std::string standard_delta;
  std::string error;
};

// An updated file: runs of the old one with edits, fresh bytes, fills and
// repeats, over 100 MiB of target.
std::vector<std::pair<std::string, Workload*>> g_workloads;

Workload& Load(const char* name, const vcdiff_oracle::Recipe& recipe) {
  auto& cache = g_workloads;
  for (auto& [n, w] : cache)
    if (n == name) return *w;
  auto* w = new Workload;
  cache.emplace_back(name, w);
  w->dir = vcdiff_oracle::TempDir();
  w->pair = vcdiff_oracle::MakePair(42, recipe);
  std::string stats;
  // A source window as large as the source, so matches are found all over it.
  w->error = vcdiff_oracle::Produce(w->dir, w->pair, true, "-B 134217728", "--no-check", &w->records, &stats,
                                    &w->standard_delta);
  if (w->error.empty()) {
    std::string out;
    void* decoder = VCDiffDecoder_Create();
    if (!vcdiff_oracle::DecodeRecords(decoder, w->records, w->pair.source, &out) || out != w->pair.target)
      w->error = "decoded target differs";
    Class_Release(&decoder);
    std::fprintf(stderr, "%s: %zu windows, delta %zu bytes, %s", name, w->records.size(),
                 vcdiff_oracle::ReadFile(w->standard_delta).size(), stats.c_str());
  }
  return *w;
}

constexpr size_t kSize = 100u << 20;
const vcdiff_oracle::Recipe kPatch{kSize, kSize, 60, 25, 5, 10, 4096, 0};
const vcdiff_oracle::Recipe kDense{kSize, kSize, 60, 25, 5, 10, 64, 10};

void Decode(benchmark::State& state, const char* name, const vcdiff_oracle::Recipe& recipe) {
  Workload& w = Load(name, recipe);
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  std::string out(w.pair.target.size(), '\0');
  auto* buffer = reinterpret_cast<uint8_t*>(out.data());
  const auto* source = reinterpret_cast<const uint8_t*>(w.pair.source.data());
  void* decoder = VCDiffDecoder_Create();
  for (auto _ : state) {
    int position = 0;
    for (const vcdiff_oracle::Record& r : w.records) {
      VCDiffDecoder_SetDeltaBuffer(decoder, reinterpret_cast<const uint8_t*>(r.window.data()),
                                   static_cast<uint32_t>(r.window.size()));
      VCDiffDecoder_Init(decoder);
      VCDiffDecoder_SetSourceBuffer(decoder, source + r.position, static_cast<uint32_t>(r.length));
      if (!VCDiffDecoder_Decode(decoder, buffer, position + static_cast<int>(r.target_length), &position)) {
        state.SkipWithError("decode failed");
        break;
      }
    }
    benchmark::DoNotOptimize(buffer);
    benchmark::ClobberMemory();
  }
  Class_Release(&decoder);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}

// The standard tool on the standard delta; its output goes to /dev/null.
void Xdelta3(benchmark::State& state, const char* name, const vcdiff_oracle::Recipe& recipe) {
  Workload& w = Load(name, recipe);
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  const std::string command =
      "xdelta3 -d -f -B 134217728 -s " + w.dir + "/source -c " + w.standard_delta + " > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("xdelta3 -d failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.pair.target.size()));
}

void BM_VCDiffDecodePatch(benchmark::State& state) { Decode(state, "patch", kPatch); }
void BM_Xdelta3DecodePatch(benchmark::State& state) { Xdelta3(state, "patch", kPatch); }
void BM_VCDiffDecodeDense(benchmark::State& state) { Decode(state, "dense", kDense); }
void BM_Xdelta3DecodeDense(benchmark::State& state) { Xdelta3(state, "dense", kDense); }

BENCHMARK(BM_VCDiffDecodePatch)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_Xdelta3DecodePatch)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_VCDiffDecodeDense)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_Xdelta3DecodeDense)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  int status;
  for (auto& [name, w] : g_workloads)
    if (!w->dir.empty()) vcdiff_oracle::Run("rm -rf " + w->dir, &status);
  return 0;
}
