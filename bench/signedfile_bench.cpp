// Signature checks of big files: a 256 MiB PE file signed by osslsigncode
// (SHA-256 Authenticode), verified here and by `osslsigncode verify`, and a
// CMS-signed installer package holding a 256 MiB file, verified here (its
// SHA-1 file checksums included); `sha1sum` over each file gives the cost of
// reading and hashing it once. All in the same run.
//
// The files are made by the benchmark (binutils-mingw-w64 and osslsigncode,
// tests/core/x509_fixture.py and pkg_fixture.py) in BENCH_DIR (default /tmp) and deleted at the
// end.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/certstore.h"
#include "core/pe.h"
#include "core/pkg.h"
#include "tests/core/test_util.h"
#include "tests/core/x509_fixture.h"

namespace {

constexpr int64_t kBig = int64_t{256} << 20;

struct Fixture {
  std::string dir;
  std::string certs;
  std::string pe;
  std::string pkg;
  std::string error;

  Fixture() {
    const char* base = std::getenv("BENCH_DIR");
    dir = std::string(base ? base : "/tmp") + "/signedfile_bench";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    certs = dir + "/certs";
    std::filesystem::create_directories(certs);
    std::string out;
    if (test_util::RunPython("x509_fixture.py", certs, &out) != 0) {
      error = "x509_fixture.py failed: " + out;
      return;
    }
    pe = dir + "/big.exe";
    pkg = dir + "/big.pkg";
    const std::string script =
        "set -e\ncd " + dir + "\n" +
        "cat " + certs + "/leaf.pem " + certs + "/inter.pem " + certs + "/root.pem > chain.pem\n" +
        "head -c " + std::to_string(kBig) + " /dev/urandom > blob\n"
        "printf '.text\\n.globl _start\\n_start:\\n  ret\\n.data\\n.incbin \"blob\"\\n' > big.s\n"
        "x86_64-w64-mingw32-as big.s -o big.o\n"
        "x86_64-w64-mingw32-ld -e _start --subsystem console -o unsigned.exe big.o\n"
        "rm big.o blob\n"
        "osslsigncode sign -certs chain.pem -key " + certs + "/leaf.key -h sha256 -in unsigned.exe -out big.exe\n"
        "rm unsigned.exe\n";
    test_util::WriteFile(dir + "/make.sh", script);
    if (test_util::RunCommand("sh " + dir + "/make.sh", &out) != 0 ||
        test_util::RunPython("pkg_fixture.py", dir + " " + certs + " --big " + std::to_string(kBig), &out) != 0)
      error = "making the files failed: " + out;
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

Fixture& Get() {
  static Fixture fixture;
  return fixture;
}

bool Ready(benchmark::State& state) {
  if (Get().error.empty()) return true;
  state.SkipWithError(Get().error.c_str());
  return false;
}

void Count(benchmark::State& state, const std::string& path) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(std::filesystem::file_size(path)));
}

void Ours(benchmark::State& state, bool package) {
  if (!Ready(state)) return;
  x509_fixture::PinStore store;
  store.TrustDer(test_util::ReadFile(Get().certs + "/root.der"));
  const std::string& path = package ? Get().pkg : Get().pe;
  for (auto _ : state) {
    const bool ok = package ? PKGFile_Verify(store, path.c_str()) : PEFile_Verify(store, path.c_str());
    if (!ok) state.SkipWithError("not verified");
  }
  Count(state, path);
}

void Tool(benchmark::State& state, const std::string& command, const std::string& path) {
  if (!Ready(state)) return;
  for (auto _ : state) {
    std::string out;
    if (test_util::RunCommand(command + " " + path, &out) != 0) state.SkipWithError(out.c_str());
  }
  Count(state, path);
}

void PEOurs(benchmark::State& state) { Ours(state, false); }
void PEOsslsigncode(benchmark::State& state) {
  Tool(state, "osslsigncode verify -CAfile " + Get().certs + "/root.pem -in", Get().pe);
}
void PESha1sum(benchmark::State& state) { Tool(state, "sha1sum", Get().pe); }
void PackageOurs(benchmark::State& state) { Ours(state, true); }
void PackageSha1sum(benchmark::State& state) { Tool(state, "sha1sum", Get().pkg); }

BENCHMARK(PEOurs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(PEOsslsigncode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(PESha1sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(PackageOurs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(PackageSha1sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
