// The dock tile's drawing, read back pixel by pixel from an image surface,
// and its refresh rules on a test clock.

#include "core/ui/linux/nativedock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/time.h"

namespace {

struct Rgb {
  int r, g, b;
};

constexpr Rgb kBar{30, 104, 208};
constexpr Rgb kShadow{128, 128, 128};
constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kControl{237, 237, 237};
constexpr Rgb kIcon{0, 0, 255};
constexpr Rgb kOverlay{255, 0, 0};

// The tile drawn into a fresh surface of its size.
class Drawing {
 public:
  explicit Drawing(const NativeDockTileView& tile)
      : surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, tile.Width(), tile.Height())) {
    cairo_t* cr = cairo_create(surface_);
    tile.Draw(cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface_);
  }
  ~Drawing() { cairo_surface_destroy(surface_); }
  Drawing(const Drawing&) = delete;
  Drawing& operator=(const Drawing&) = delete;

  // Pixels are premultiplied 0xAARRGGBB words.
  uint32_t At(int x, int y) const {
    const unsigned char* data = cairo_image_surface_get_data(surface_);
    return *reinterpret_cast<const uint32_t*>(data + y * cairo_image_surface_get_stride(surface_) + x * 4);
  }
  int Alpha(int x, int y) const { return At(x, y) >> 24; }
  bool Is(int x, int y, Rgb want) const {
    const uint32_t p = At(x, y);
    const int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
    return (p >> 24) == 0xff && std::abs(r - want.r) <= 1 && std::abs(g - want.g) <= 1 && std::abs(b - want.b) <= 1;
  }
  std::string Describe(int x, int y) const {
    char text[32];
    std::snprintf(text, sizeof(text), "(%d,%d)=%08x", x, y, At(x, y));
    return text;
  }

 private:
  cairo_surface_t* surface_;
};

GdkPixbuf* Solid(Rgb color, int size) {
  GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
  gdk_pixbuf_fill(image, (static_cast<uint32_t>(color.r) << 24) | (color.g << 16) | (color.b << 8) | 0xff);
  return image;
}

// The tile's bar occupies its bottom 16 rows; its middle row.
constexpr int kSize = NativeDockTileView::kSize;
constexpr int kBarTop = kSize - 16;
constexpr int kBarMiddle = kBarTop + 8;

double g_now = 1000;
double TestClock() { return g_now; }

class DockTile : public testing::Test {
 protected:
  void SetUp() override {
    g_now = 1000;
    Time_CurrentOverride(TestClock);
  }
  void TearDown() override { Time_CurrentOverride(nullptr); }
};

TEST_F(DockTile, HalfFilledBarAfterIndeterminate) {
  NativeDockTileView tile;
  tile.SetProgress(-1);
  EXPECT_TRUE(tile.Indeterminate());
  tile.SetProgress(50);
  EXPECT_FALSE(tile.Indeterminate());
  EXPECT_FALSE(tile.Bar().Indeterminate());
  EXPECT_EQ(tile.Bar().Progress(), 50);
  const Drawing d(tile);
  // The frame: shadow, white, control colour from the outside in.
  EXPECT_TRUE(d.Is(0, kBarMiddle, kShadow)) << d.Describe(0, kBarMiddle);
  EXPECT_TRUE(d.Is(1, kBarMiddle, kWhite)) << d.Describe(1, kBarMiddle);
  EXPECT_TRUE(d.Is(2, kBarMiddle, kControl)) << d.Describe(2, kBarMiddle);
  EXPECT_TRUE(d.Is(64, kBarTop, kShadow)) << d.Describe(64, kBarTop);
  // Filled from x = 3 over half of the inner 122 points, at every height.
  for (int y = kBarTop + 3; y < kSize - 3; ++y) {
    EXPECT_TRUE(d.Is(3, y, kBar)) << d.Describe(3, y);
    EXPECT_TRUE(d.Is(63, y, kBar)) << d.Describe(63, y);
    EXPECT_TRUE(d.Is(64, y, kControl)) << d.Describe(64, y);
    EXPECT_TRUE(d.Is(124, y, kControl)) << d.Describe(124, y);
  }
  // Above the bar: nothing (no icon).
  EXPECT_EQ(d.Alpha(64, kBarTop - 1), 0);
}

TEST_F(DockTile, IndeterminateStripes) {
  NativeDockTileView tile;
  tile.SetProgress(-1);
  const Drawing d(tile);
  // Each stripe is 10 points wide and slants: at the middle row it spans
  // x + 5 to x + 15, lower rows further right.
  EXPECT_TRUE(d.Is(10, kBarMiddle, kBar)) << d.Describe(10, kBarMiddle);
  EXPECT_TRUE(d.Is(20, kBarMiddle, kControl)) << d.Describe(20, kBarMiddle);
  EXPECT_TRUE(d.Is(30, kBarMiddle, kBar)) << d.Describe(30, kBarMiddle);
  EXPECT_TRUE(d.Is(4, kBarTop + 3, kBar)) << d.Describe(4, kBarTop + 3);
  EXPECT_TRUE(d.Is(4, kSize - 4, kControl)) << d.Describe(4, kSize - 4);
  EXPECT_TRUE(d.Is(16, kSize - 4, kBar)) << d.Describe(16, kSize - 4);
  // The stripes stay inside the frame.
  EXPECT_TRUE(d.Is(2, kBarMiddle, kControl));
  EXPECT_TRUE(d.Is(64, kBarTop + 2, kControl));
}

TEST_F(DockTile, AnimationMovesTheStripes) {
  NativeDockProgressIndicator bar(128);
  bar.SetAnimationFrame(20);
  EXPECT_EQ(bar.AnimationFrame(), 20);
  bar.SetAnimationFrame(25);
  EXPECT_EQ(bar.AnimationFrame(), 5);

  NativeDockTileView tile;
  tile.SetProgress(-1);
  g_now += 0.25;  // 5 frames of 1/20 s
  tile.Refresh();
  EXPECT_EQ(tile.Bar().AnimationFrame(), 5);
  const Drawing d(tile);
  // Shifted left by 5: the middle row's stripe now spans 0 to 10.
  EXPECT_TRUE(d.Is(5, kBarMiddle, kBar)) << d.Describe(5, kBarMiddle);
  EXPECT_TRUE(d.Is(15, kBarMiddle, kControl)) << d.Describe(15, kBarMiddle);
  // A long pause advances at most 5 frames.
  g_now += 10;
  tile.Refresh();
  EXPECT_EQ(tile.Bar().AnimationFrame(), 10);
}

TEST_F(DockTile, IconOverlayAndNoBar) {
  NativeDockTileView tile;
  GdkPixbuf* icon = Solid(kIcon, 32);
  GdkPixbuf* overlay = Solid(kOverlay, 10);
  tile.SetApplicationIcon(icon);
  tile.SetOverlayImage(overlay);
  g_object_unref(icon);
  g_object_unref(overlay);
  EXPECT_EQ(tile.Progress(), -2);
  const Drawing d(tile);
  EXPECT_TRUE(d.Is(10, 10, kIcon));
  EXPECT_TRUE(d.Is(63, 63, kIcon));
  // The overlay covers the top-right quarter.
  EXPECT_TRUE(d.Is(64, 0, kOverlay));
  EXPECT_TRUE(d.Is(127, 63, kOverlay));
  EXPECT_TRUE(d.Is(100, 64, kIcon));
  // No bar at -2.
  EXPECT_TRUE(d.Is(1, kBarMiddle, kIcon));
  EXPECT_TRUE(d.Is(64, kBarMiddle, kIcon));
  tile.SetOverlayImage(nullptr);
  const Drawing without(tile);
  EXPECT_TRUE(without.Is(100, 10, kIcon));
  EXPECT_TRUE(tile.HasContent());
}

TEST_F(DockTile, ProgressOutsideTheRangeOrRepeatedChangesNothing) {
  NativeDockTileView tile;
  EXPECT_FALSE(tile.HasContent());
  tile.SetProgress(30);
  EXPECT_TRUE(tile.Dirty());
  tile.SetDirty(false);
  for (int value : {101, -3, 30, 1000, -100}) {
    tile.SetProgress(value);
    EXPECT_EQ(tile.Progress(), 30) << value;
    EXPECT_FALSE(tile.Dirty()) << value;
  }
  tile.SetProgress(-2);
  EXPECT_TRUE(tile.Dirty());
  EXPECT_FALSE(tile.HasContent());
  // Hiding keeps the bar's last value for when it shows again.
  EXPECT_EQ(tile.Bar().Progress(), 30);
}

TEST_F(DockTile, RedrawsAtMostEveryEighthOfASecond) {
  NativeDockTileView tile;
  int redraws = 0;
  tile.SetDisplay([&](NativeDockTileView&) { ++redraws; });
  tile.SetProgress(50);
  // Less than 0.125 s since the tile was made.
  g_now += 0.1;
  tile.Refresh();
  EXPECT_EQ(redraws, 0);
  g_now += 0.03;
  tile.Refresh();
  tile.Refresh();
  EXPECT_EQ(redraws, 1);
  EXPECT_FALSE(tile.Dirty());
  tile.SetProgress(60);
  g_now += 0.07;
  tile.Refresh();
  EXPECT_EQ(redraws, 1);
  g_now += 0.06;
  tile.Refresh();
  EXPECT_EQ(redraws, 2);
  // Nothing changed: no redraw however long it waits.
  g_now += 5;
  tile.Refresh();
  EXPECT_EQ(redraws, 2);
  // An animating bar redraws on every due refresh.
  tile.SetProgress(-1);
  for (int i = 0; i < 3; ++i) {
    g_now += 0.13;
    tile.Refresh();
    tile.Refresh();
  }
  EXPECT_EQ(redraws, 5);
}

}  // namespace
