#pragma once
// Reading the demo page back from the screen of a private X server: a
// capture by ImageMagick's import, the page's squares (one per step of
// demo.js) classified by colour at their places, and the time stamps of
// the program's log lines.

#include <chrono>
#include <cstdio>
#include <ctime>
#include <cctype>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/core/test_util.h"
#include "tests/gui/gui_harness.h"

namespace demo_screen {

// The page's squares: square i spans x 24+72i .. 72+72i, y 24 .. 72 of the
// page (demo.css), one per step of demo.js.
inline constexpr int kSquares = 9;

// Where a click lands on the page (demo.css): the middle of the button that
// opens a page of another origin, and of the link to the game page.
struct Point {
  int x, y;
};
inline constexpr Point kPopupButton{144, 380};
inline constexpr Point kGameLink{60, 428};

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// A capture of the whole screen in binary PPM.
class Screen {
 public:
  bool Capture(const std::string& path) {
    std::string output;
    return test_util::RunCommand("import -window root -depth 8 ppm:" + path, &output) == 0 && Load(path);
  }
  // An image file, converted to PPM beside it.
  bool Convert(const std::string& image) {
    std::string output;
    return test_util::RunCommand("/usr/bin/convert '" + image + "' -depth 8 ppm:'" + image + ".ppm'", &output) == 0 &&
           Load(image + ".ppm");
  }
  bool Load(const std::string& path) {
    const std::string bytes = test_util::ReadFile(path);
    std::istringstream in(bytes);
    std::string magic;
    int max = 0;
    in >> magic >> width_ >> height_ >> max;
    if (magic != "P6" || max != 255 || width_ <= 0 || height_ <= 0) return false;
    in.get();
    pixels_ = bytes.substr(static_cast<size_t>(in.tellg()));
    return pixels_.size() >= static_cast<size_t>(width_) * height_ * 3;
  }
  Rgb At(int x, int y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return {-1, -1, -1};
    const size_t at = (static_cast<size_t>(y) * width_ + x) * 3;
    return {static_cast<unsigned char>(pixels_[at]), static_cast<unsigned char>(pixels_[at + 1]),
            static_cast<unsigned char>(pixels_[at + 2])};
  }

 private:
  int width_ = 0, height_ = 0;
  std::string pixels_;
};

enum class Square { kPending, kGreen, kRed, kOther };

inline Square Classify(const Rgb& c) {
  auto near = [](int v, int want) { return v >= want - 24 && v <= want + 24; };
  if (near(c.r, 0) && near(c.g, 176) && near(c.b, 0)) return Square::kGreen;
  if (near(c.r, 208) && near(c.g, 0) && near(c.b, 0)) return Square::kRed;
  if (near(c.r, 128) && near(c.g, 128) && near(c.b, 128)) return Square::kPending;
  return Square::kOther;
}

// The squares as the screen shows them, from the page's origin; each one
// must show one colour over its middle 16 x 16 pixels, else kOther.
inline std::vector<Square> ReadSquares(const Screen& screen, int originX, int originY, int count = kSquares) {
  std::vector<Square> squares;
  for (int i = 0; i < count; ++i) {
    const int left = originX + 24 + 72 * i + 16;
    const int top = originY + 24 + 16;
    Square seen = Classify(screen.At(left, top));
    for (int y = top; y < top + 16 && seen != Square::kOther; ++y)
      for (int x = left; x < left + 16; ++x)
        if (Classify(screen.At(x, y)) != seen) seen = Square::kOther;
    squares.push_back(seen);
  }
  return squares;
}

inline std::string Describe(const std::vector<Square>& squares) {
  std::string out;
  for (Square s : squares) out += s == Square::kGreen ? 'G' : s == Square::kRed ? 'R' : s == Square::kPending ? '.' : '?';
  return out;
}

// The time stamp of the first log line holding text ("2026-12-27T07:31:17.574+00 ...").
inline std::optional<std::chrono::system_clock::time_point> LoggedAt(const std::string& log, const std::string& text) {
  const size_t at = log.find(text);
  if (at == std::string::npos) return std::nullopt;
  const size_t begin = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
  std::tm tm{};
  int millis = 0;
  if (std::sscanf(log.c_str() + begin, "%d-%d-%dT%d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &millis) != 7)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(millis);
}

// The X id of the program's visible window with that exact title.
inline std::string FindWindow(const std::string& title, double seconds) {
  std::string id;
  gui_harness::WaitFor([&] {
    std::string out;
    test_util::RunCommand("xdotool search --onlyvisible --name '^" + title + "$'", &out);
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line))
      if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) {
        id = line;
        return true;
      }
    return false;
  }, seconds);
  return id;
}

inline std::string Title(const std::string& window) {
  const std::string out = test_util::Shell("xprop -id " + window + " _NET_WM_NAME");
  std::smatch m;
  return std::regex_search(out, m, std::regex("= \"(.*)\"")) ? m[1].str() : out;
}

// The absolute position of the window's content (the page's origin).
inline std::pair<int, int> Origin(const std::string& window) {
  const std::string out = test_util::Shell("xwininfo -id " + window);
  std::smatch x, y;
  std::regex_search(out, x, std::regex("Absolute upper-left X:\\s+(-?\\d+)"));
  std::regex_search(out, y, std::regex("Absolute upper-left Y:\\s+(-?\\d+)"));
  return {x.empty() ? -1 : std::stoi(x[1]), y.empty() ? -1 : std::stoi(y[1])};
}

// Captures (into capture) until no square of the window's page is pending
// any more; the last reading.
inline std::vector<Square> WaitForSquares(const std::string& window, const std::string& capture, double seconds) {
  std::vector<Square> squares;
  gui_harness::WaitFor([&] {
    Screen screen;
    if (!screen.Capture(capture)) return false;
    const auto [x, y] = Origin(window);
    squares = ReadSquares(screen, x, y);
    for (Square s : squares)
      if (s != Square::kGreen && s != Square::kRed) return false;
    return true;
  }, seconds);
  return squares;
}

// A clean run of the demo logs neither of these: the event queue grows
// only when something is wrong, and every block is freed by the exit.
inline std::vector<std::string> NoiseIn(const std::string& log) {
  std::vector<std::string> found;
  for (const char* line : {"Detected the increase of event queue", "Not all memory was free'd"})
    if (log.find(line) != std::string::npos) found.emplace_back(line);
  return found;
}

}  // namespace demo_screen
