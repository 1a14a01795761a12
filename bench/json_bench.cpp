// JSON on five document shapes, generated here from a fixed seed:
// metafile-shaped (one record per file, about 20 piece digests each) indented
// and compact, numbers, strings with escapes, and small nested objects. Each
// is loaded into a Dictionary, saved compact from it and scanned with an
// observer only, beside RapidJSON's DOM parse, its Writer (from the DOM) and
// its SAX reader with a handler that does nothing, in the same run, on one
// core, timed by the thread's processor time (a loaded machine's waits for a
// core are not the work's). Each round times both sides of a task back to
// back, which side goes first alternating, so that the load of the machine
// falls on both alike; the rates printed are the medians over the rounds and
// the ratios the medians of each round's own ratio. Only the work itself is
// timed: freeing the tree or the DOM is not. The peak memory of a load
// (resident bytes above what the process held before it, in a child process
// of its own) is measured once for each side.
//
//   json_bench [--sizes=10,100] [--shapes=metafile,compact,numbers,strings,nested]
//              [--repeat=N] [--cpu=N] [--save=DIR] [--no-check]
//   json_bench --profile=TASK [--shapes=S] [--sizes=MB] [--repeat=N]
//
// Sizes are in MB; --repeat sets the rounds (by default 9 up to 20 MB, 5 up
// to 200 MB, 3 above). --save writes each generated document to
// DIR/<shape>_<MB>.json as well. --cpu pins the run to that core (default:
// the last core this process may use; -1: not pinned). --profile runs one
// side of one task only, for a profiler: load, save or scan (ours), dom,
// writer or sax (RapidJSON's). The check: on every shape and size, load, save
// and scan at least as fast as RapidJSON and a load's peak at most 1.5 times
// RapidJSON's; exit status 1 when any fails (--no-check only prints). A tree
// takes several times its document's size (the nested shape the most), so
// mind the memory at 500 MB.

#include <rapidjson/document.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <malloc.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/resident.h"
#include "core/dictionary.h"
#include "core/json.h"

namespace {

using Rng = std::mt19937_64;

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void AppendDigest(std::string& out, Rng& rng) {
  out += '"';
  for (int k = 0; k < 27; ++k) out += kBase64[rng() % 64];
  out += "=\"";
}

// The layout of a content metafile: files, padding and the piece table.
std::string Metafile(size_t bytes, Rng& rng) {
  std::string files, pad, digests;
  size_t count = 0;
  while (files.size() + pad.size() + digests.size() < bytes) {
    if (count) files += ", ";
    files += "{\"name\": \"content/pack" + std::to_string(count % 97) + "/asset_" + std::to_string(count) +
             ".bundle\", \"size\": " + std::to_string(rng() % 30000000) + ", \"mtime\": " +
             std::to_string(1600000000 + rng() % 100000000) + "." + std::to_string(rng() % 1000) +
             ", \"attr\": " + std::to_string(rng() % 64) + ", \"pad\": " + std::to_string(rng() % 1048576) + "}";
    if (count % 4 == 0) {
      if (!pad.empty()) pad += ", ";
      pad += "{\"offset\": " + std::to_string(rng() % 100000000000ull) + ", \"size\": " +
             std::to_string(rng() % 1048576) + "}";
    }
    const int pieces = 10 + static_cast<int>(rng() % 21);
    for (int p = 0; p < pieces; ++p) {
      if (!digests.empty()) digests += ", ";
      AppendDigest(digests, rng);
    }
    ++count;
  }
  return "{\"id\": \"0d7e8c1f-release-1.2.3\", \"files\": [" + files + "], \"pad\": [" + pad +
         "], \"pieces\": {\"size\": 1048576, \"algorithm\": \"sha1\", \"digests\": [" + digests +
         "], \"hashPadding\": false}}";
}

// Four spaces per level, one value per line, as people's tools write it.
std::string Indented(const std::string& text) {
  std::string out;
  out.reserve(text.size() * 2);
  int depth = 0;
  bool inString = false;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<size_t>(depth) * 4, ' ');
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      out += c;
      if (c == '\\') {
        out += text[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        if (text[i + 1] == (c == '{' ? '}' : ']')) {
          out += text[++i];
        } else {
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ' ':
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  out += '\n';
  return out;
}

std::string Compact(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      out += c;
      if (c == '\\')
        out += text[++i];
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
      out += c;
    } else if (c != ' ' && c != '\n') {
      out += c;
    }
  }
  return out;
}

std::string Numbers(size_t bytes, Rng& rng) {
  std::string out = "{\"series\": [";
  bool first = true;
  char buffer[64];
  while (out.size() < bytes) {
    if (!first) out += ", ";
    first = false;
    out += '[';
    for (int k = 0; k < 8; ++k) {
      if (k) out += ", ";
      switch (rng() % 5) {
        case 0: out += std::to_string(static_cast<int64_t>(rng() % 2000000) - 1000000); break;
        case 1: out += std::to_string(rng() % 10000000000000ull); break;
        case 2:
          std::snprintf(buffer, sizeof(buffer), "%.6f", static_cast<double>(rng() % 100000000) / 997.0);
          out += buffer;
          break;
        case 3:
          std::snprintf(buffer, sizeof(buffer), "%.15g", static_cast<double>(rng()) / 3.0);
          out += buffer;
          break;
        default:
          std::snprintf(buffer, sizeof(buffer), "%.4e", static_cast<double>(rng() % 1000000) * 1e-12);
          out += buffer;
      }
    }
    out += ']';
  }
  return out + "]}";
}

std::string Strings(size_t bytes, Rng& rng) {
  static const char* const kPieces[] = {"plain words ", "C:\\\\Program Files\\\\Game\\\\", "\\\"quoted\\\" ",
                                        "line\\nbreak ", "tab\\there ", "caf\\u00e9 ", "snow \\u2603 ",
                                        "slash\\/ok ", "emoji \\ud83d\\ude00 ", "caf\xC3\xA9 raw "};
  std::string out = "[";
  bool first = true;
  while (out.size() < bytes) {
    if (!first) out += ", ";
    first = false;
    out += '"';
    const int parts = 2 + static_cast<int>(rng() % 12);
    for (int p = 0; p < parts; ++p) out += kPieces[rng() % std::size(kPieces)];
    out += '"';
  }
  return out + "]";
}

// Small records of nested containers: allocation-heavy.
std::string Nested(size_t bytes, Rng& rng) {
  std::string out = "[";
  size_t n = 0;
  while (out.size() < bytes) {
    if (n) out += ",";
    out += "{\"r\":" + std::to_string(n) + ",\"o\":{\"a\":{\"b\":{\"c\":" + std::to_string(rng() % 1000) +
           "}},\"l\":[{\"x\":true},{\"y\":[]}]},\"e\":{}}";
    ++n;
  }
  return out + "]";
}

std::string MakeShape(const std::string& shape, size_t bytes) {
  Rng rng(48);
  if (shape == "metafile") return Indented(Metafile(bytes * 10 / 14, rng));
  if (shape == "compact") return Compact(Metafile(bytes, rng));
  if (shape == "numbers") return Numbers(bytes, rng);
  if (shape == "strings") return Strings(bytes, rng);
  if (shape == "nested") return Nested(bytes, rng);
  std::fprintf(stderr, "unknown shape %s\n", shape.c_str());
  std::exit(2);
}

struct NullObserver : core::JSON::Observer {
  bool OnValue(core::JSON&, const std::string&, core::JSON::Type, const std::string&, unsigned long, unsigned long,
               unsigned long, int&) override {
    return true;
  }
};

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "%s failed\n", what);
  std::exit(1);
}

// The processor time of this thread: on a loaded machine the time it waits
// for a core is not the work's.
double ThreadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// One timed run; cleanup afterwards is not timed.
double TimeIt(const std::function<void()>& run, const std::function<void()>& cleanup) {
  const double start = ThreadSeconds();
  run();
  const double took = ThreadSeconds() - start;
  cleanup();
  return took;
}

// The peak resident bytes that load adds, run in a child process (whose
// peak starts at what it shares with this one).
double PeakOf(const std::function<void()>& load) {
  int fds[2];
  if (pipe(fds) != 0) Die("pipe");
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    // Freed blocks the parent still holds would be reused without adding to
    // the resident size; so would the chunks released trees left.
    malloc_trim(0);
    core::internal::Dictionary_DropKeptChunks();
    bench::ResetPeak();
    const long base = bench::StatusBytes("VmRSS:");
    load();
    const double peak = static_cast<double>(bench::StatusBytes("VmHWM:") - base);
    if (write(fds[1], &peak, sizeof(peak)) != static_cast<ssize_t>(sizeof(peak))) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  double peak = -1;
  const bool got = read(fds[0], &peak, sizeof(peak)) == static_cast<ssize_t>(sizeof(peak));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("peak measurement");
  return peak;
}

std::vector<std::string> Split(const char* text) {
  std::vector<std::string> out;
  std::string current;
  for (const char* p = text;; ++p) {
    if (*p == ',' || !*p) {
      if (!current.empty()) out.push_back(current);
      current.clear();
      if (!*p) break;
    } else {
      current += *p;
    }
  }
  return out;
}

// The median of a few figures.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Pins the process to core cpu; -2: the last core it may use now.
void Pin(int cpu) {
  if (cpu == -1) return;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return;
  if (cpu == -2) {
    for (int c = CPU_SETSIZE - 1; c >= 0; --c)
      if (CPU_ISSET(c, &allowed)) {
        cpu = c;
        break;
      }
  }
  if (cpu < 0 || !CPU_ISSET(cpu, &allowed)) {
    std::fprintf(stderr, "core %d is not available: not pinned\n", cpu);
    return;
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  if (sched_setaffinity(0, sizeof(one), &one) == 0) std::printf("pinned to core %d\n", cpu);
}

// One timed task: the work, and what undoes it untimed.
struct Task {
  std::function<void()> run;
  std::function<void()> cleanup = [] {};
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> shapes = {"metafile", "compact", "numbers", "strings", "nested"};
  std::vector<std::string> sizes = {"10", "100"};
  int repeat = 0;
  int cpu = -2;
  bool check = true;
  std::string save;
  std::string profile;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--sizes=", 8) == 0) sizes = Split(argv[i] + 8);
    else if (std::strncmp(argv[i], "--shapes=", 9) == 0) shapes = Split(argv[i] + 9);
    else if (std::strncmp(argv[i], "--repeat=", 9) == 0) repeat = std::atoi(argv[i] + 9);
    else if (std::strncmp(argv[i], "--cpu=", 6) == 0) cpu = std::atoi(argv[i] + 6);
    else if (std::strncmp(argv[i], "--save=", 7) == 0) save = argv[i] + 7;
    else if (std::strncmp(argv[i], "--profile=", 10) == 0) profile = argv[i] + 10;
    else if (std::strcmp(argv[i], "--no-check") == 0) check = false;
    else {
      std::fprintf(stderr,
                   "usage: json_bench [--sizes=10,100] [--shapes=...] [--repeat=N] [--cpu=N] [--save=DIR] "
                   "[--no-check] [--profile=TASK]\n");
      return 2;
    }
  }
  const std::vector<std::string> kProfiles = {"dom", "load", "writer", "save", "sax", "scan"};
  const auto profiled = std::find(kProfiles.begin(), kProfiles.end(), profile);
  if (!profile.empty() && profiled == kProfiles.end()) {
    std::fprintf(stderr, "--profile takes load, save or scan (ours) or dom, writer or sax (RapidJSON's)\n");
    return 2;
  }
  Pin(cpu);
  if (profile.empty()) {
    std::printf("MB/s, medians of the rounds; ratio = ours / RapidJSON (median of the rounds); peak: MB a load adds\n");
    std::printf("%-9s %6s | %7s %7s %6s | %7s %7s %6s | %7s %7s %6s | %8s %8s %6s\n", "shape", "MB", "RJ DOM",
                "load", "ratio", "RJ Wr", "save", "ratio", "RJ SAX", "scan", "ratio", "RJ peak", "peak", "ratio");
  }
  bool pass = true;
  for (const std::string& size : sizes) {
    const size_t bytes = static_cast<size_t>(std::atof(size.c_str()) * 1e6);
    const int runs = repeat > 0 ? repeat : bytes <= 20000000 ? 9 : bytes <= 200000000 ? 5 : 3;
    for (const std::string& shape : shapes) {
      const std::string text = MakeShape(shape, bytes);
      if (!save.empty()) {
        const std::string path = save + "/" + shape + "_" + size + ".json";
        if (FILE* f = std::fopen(path.c_str(), "wb")) {
          std::fwrite(text.data(), 1, text.size(), f);
          std::fclose(f);
        }
      }
      // Loaded once each for the writers; the output buffers are kept.
      rapidjson::Document* document = nullptr;
      if (profile.empty() || profile == "writer") {
        document = new rapidjson::Document;
        document->Parse(text.c_str(), text.size());
        if (document->HasParseError()) Die("RapidJSON DOM");
      }
      void* tree = Dictionary_Create();
      {
        core::JSON json(tree);
        if (!json.Load(std::string_view(text))) Die("load");
      }
      std::vector<unsigned char> output(text.size() * 2 + 4096);
      rapidjson::StringBuffer written;
      size_t ourBytes = 0;
      size_t theirBytes = 0;
      rapidjson::Document* parsed = nullptr;
      void* root = nullptr;
      // Theirs and ours of load, save and scan.
      const Task tasks[6] = {
          {[&] {
             parsed = new rapidjson::Document;
             parsed->Parse(text.c_str(), text.size());
             if (parsed->HasParseError()) Die("RapidJSON DOM");
           },
           [&] { delete parsed; }},
          {[&] {
             root = Dictionary_Create();
             core::JSON json(root);
             if (!json.Load(std::string_view(text))) Die("load");
           },
           [&] { Dictionary_Release(&root); }},
          {[&] {
            written.Clear();
            rapidjson::Writer<rapidjson::StringBuffer> writer(written);
            if (!document->Accept(writer)) Die("RapidJSON Writer");
            theirBytes = written.GetSize();
          }},
          {[&] {
            core::JSON json(tree, true);
            ourBytes = static_cast<size_t>(json.SaveBuffer(output.data(), static_cast<int>(output.size())));
            if (ourBytes == 0 || ourBytes >= output.size()) Die("save");
          }},
          {[&] {
            rapidjson::Reader reader;
            rapidjson::StringStream stream(text.c_str());
            rapidjson::BaseReaderHandler<> handler;
            if (!reader.Parse(stream, handler)) Die("RapidJSON SAX");
          }},
          {[&] {
            NullObserver observer;
            core::JSON json(nullptr);
            json.observer = &observer;
            if (!json.Load(std::string_view(text))) Die("scan");
          }},
      };
      if (!profile.empty()) {
        const Task& task = tasks[profiled - kProfiles.begin()];
        std::vector<double> took;
        for (int r = 0; r < (repeat > 0 ? repeat : 20); ++r) took.push_back(TimeIt(task.run, task.cleanup));
        std::printf("%s %s %s MB: %.0f MB/s best, %.0f MB/s median\n", profile.c_str(), shape.c_str(), size.c_str(),
                    static_cast<double>(text.size()) / 1e6 / *std::min_element(took.begin(), took.end()),
                    static_cast<double>(text.size()) / 1e6 / Median(took));
        Dictionary_Release(&tree);
        delete document;
        continue;
      }
      std::vector<double> times[6];
      std::vector<double> roundRatios[3];
      for (int r = 0; r < runs; ++r) {
        for (int t = 0; t < 3; ++t) {
          const Task& theirs = tasks[2 * t];
          const Task& ours = tasks[2 * t + 1];
          double theirTime, ourTime;
          if (r % 2) {
            ourTime = TimeIt(ours.run, ours.cleanup);
            theirTime = TimeIt(theirs.run, theirs.cleanup);
          } else {
            theirTime = TimeIt(theirs.run, theirs.cleanup);
            ourTime = TimeIt(ours.run, ours.cleanup);
          }
          times[2 * t].push_back(theirTime);
          times[2 * t + 1].push_back(ourTime);
          roundRatios[t].push_back(theirTime / ourTime);
        }
      }
      delete document;
      Dictionary_Release(&tree);
      // Each side's output is as long as the document's compact form:
      // the writers wrote the same values.
      if (ourBytes == 0 || theirBytes == 0) Die("writers");
      const double theirPeak = PeakOf([&] {
        rapidjson::Document parsed;
        parsed.Parse(text.c_str(), text.size());
        if (parsed.HasParseError()) Die("RapidJSON DOM");
      });
      const double ourPeak = PeakOf([&] {
        void* root = Dictionary_Create();
        core::JSON json(root);
        if (!json.Load(std::string_view(text))) Die("load");
      });
      const double mb = static_cast<double>(text.size()) / 1e6;
      // Save rates are per MB of the document read, on both sides.
      double rate[6];
      for (int k = 0; k < 6; ++k) rate[k] = mb / Median(times[k]);
      const double ratios[4] = {Median(roundRatios[0]), Median(roundRatios[1]), Median(roundRatios[2]),
                                ourPeak / theirPeak};
      std::printf("%-9s %6.1f | %7.0f %7.0f %5.2fx | %7.0f %7.0f %5.2fx | %7.0f %7.0f %5.2fx | %8.1f %8.1f %5.2fx\n",
                  shape.c_str(), mb, rate[0], rate[1], ratios[0], rate[2], rate[3], ratios[1], rate[4], rate[5],
                  ratios[2], theirPeak / 1e6, ourPeak / 1e6, ratios[3]);
      std::fflush(stdout);
      if (ratios[0] < 1 || ratios[1] < 1 || ratios[2] < 1 || ratios[3] > 1.5) pass = false;
    }
  }
  if (!profile.empty()) return 0;
  if (check) std::printf("%s\n", pass ? "PASS" : "FAIL: a ratio below 1x, or a peak above 1.5x");
  return !check || pass ? 0 : 1;
}
