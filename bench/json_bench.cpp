// JSON loading on five document shapes, generated here from a fixed seed:
// metafile-shaped (one record per file, about 20 piece digests each) indented
// and compact, numbers, strings with escapes, and small nested objects. Each
// is loaded into a Dictionary and scanned with an observer only, beside
// RapidJSON's DOM parse and its SAX reader with a handler that does nothing,
// in the same run, round robin, best of a few runs each. Only parsing is
// timed: freeing the tree or the DOM is not.
//
//   json_bench [--sizes=10,100] [--shapes=metafile,compact,numbers,strings,nested]
//              [--repeat=N] [--save=DIR]
//
// --save writes each generated document to DIR/<shape>_<MB>.json as well.
// Sizes are in MB. Pin it to one core (taskset -c N) for stable figures.
// A tree takes several times its document's size (the nested shape about 25
// times), so mind the memory at 500 MB.

#include <rapidjson/document.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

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

// One timed run; cleanup afterwards is not timed.
double TimeIt(const std::function<void()>& run, const std::function<void()>& cleanup) {
  const auto start = std::chrono::steady_clock::now();
  run();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  cleanup();
  return took;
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

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> shapes = {"metafile", "compact", "numbers", "strings", "nested"};
  std::vector<std::string> sizes = {"10", "100"};
  int repeat = 0;
  std::string save;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--sizes=", 8) == 0) sizes = Split(argv[i] + 8);
    else if (std::strncmp(argv[i], "--shapes=", 9) == 0) shapes = Split(argv[i] + 9);
    else if (std::strncmp(argv[i], "--repeat=", 9) == 0) repeat = std::atoi(argv[i] + 9);
    else if (std::strncmp(argv[i], "--save=", 7) == 0) save = argv[i] + 7;
    else {
      std::fprintf(stderr, "usage: json_bench [--sizes=10,100] [--shapes=...] [--repeat=N] [--save=DIR]\n");
      return 2;
    }
  }
  std::printf("MB/s, best of the runs; ratio = ours / RapidJSON\n");
  std::printf("%-9s %6s | %10s %10s %6s | %10s %10s %6s\n", "shape", "MB", "RJ DOM", "load", "ratio", "RJ SAX",
              "scan", "ratio");
  for (const std::string& size : sizes) {
    const size_t bytes = static_cast<size_t>(std::atof(size.c_str()) * 1e6);
    const int runs = repeat > 0 ? repeat : bytes <= 20000000 ? 7 : bytes <= 200000000 ? 3 : 2;
    for (const std::string& shape : shapes) {
      const std::string text = MakeShape(shape, bytes);
      if (!save.empty()) {
        const std::string path = save + "/" + shape + "_" + size + ".json";
        if (FILE* f = std::fopen(path.c_str(), "wb")) {
          std::fwrite(text.data(), 1, text.size(), f);
          std::fclose(f);
        }
      }
      double best[4] = {1e9, 1e9, 1e9, 1e9};
      for (int r = 0; r < runs; ++r) {
        {
          auto* document = new rapidjson::Document;
          best[0] = std::min(best[0], TimeIt(
                                          [&] {
                                            document->Parse(text.c_str(), text.size());
                                            if (document->HasParseError()) Die("RapidJSON DOM");
                                          },
                                          [&] { delete document; }));
        }
        {
          void* root = Dictionary_Create();
          best[1] = std::min(best[1], TimeIt(
                                          [&] {
                                            core::JSON json(root);
                                            if (!json.Load(std::string_view(text))) Die("load");
                                          },
                                          [&] { Dictionary_Release(&root); }));
        }
        best[2] = std::min(best[2], TimeIt(
                                        [&] {
                                          rapidjson::Reader reader;
                                          rapidjson::StringStream stream(text.c_str());
                                          rapidjson::BaseReaderHandler<> handler;
                                          if (!reader.Parse(stream, handler)) Die("RapidJSON SAX");
                                        },
                                        [] {}));
        best[3] = std::min(best[3], TimeIt(
                                        [&] {
                                          NullObserver observer;
                                          core::JSON json(nullptr);
                                          json.observer = &observer;
                                          if (!json.Load(std::string_view(text))) Die("scan");
                                        },
                                        [] {}));
      }
      const double mb = static_cast<double>(text.size()) / 1e6;
      double rate[4];
      for (int k = 0; k < 4; ++k) rate[k] = mb / best[k];
      std::printf("%-9s %6.1f | %10.0f %10.0f %5.2fx | %10.0f %10.0f %5.2fx\n", shape.c_str(), mb, rate[0], rate[1],
                  rate[1] / rate[0], rate[2], rate[3], rate[3] / rate[2]);
      std::fflush(stdout);
    }
  }
  return 0;
}
