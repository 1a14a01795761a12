// The off-screen render state with synthetic frames: geometry answers,
// whole and dirty-rectangle paints, the popup merge and its repaint
// requests.

#include "browser/cef/offscreenrender.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using browser::cef::OffscreenRender;
using browser::cef::PaintElement;
using browser::cef::PaintRect;
using browser::cef::ViewScreenInfo;

// Answers come from plain fields that a test sets beforehand, and calls back from the render state
// are recorded. Invalidate only notes the request and paints nothing, so tests send the following
// paint themselves.
struct FakeTarget : browser::cef::OffscreenRenderTarget {
  bool GetWindowSize(int& w, int& h) override {
    w = width;
    h = height;
    // The size is written even when the call reports failure, so a caller that ignores the result
    // would be caught using it.
    return sizeOk;
  }
  int GetWindowX() override { return x; }
  int GetWindowY() override { return y; }
  bool GetScreenInfo(NativeScreenInfo& info) override {
    info = screen;
    return screenOk;
  }
  void Invalidate(PaintElement element) override { invalidated.push_back(element); }
  void OnViewChange(const uint8_t* bytes, size_t size, int w, int h) override {
    // The bytes are copied, so a recorded change keeps its image when later paints alter the
    // buffer behind the pointer.
    changes.push_back({std::vector<uint8_t>(bytes, bytes + size), w, h});
  }
  struct Change {
    std::vector<uint8_t> bytes;
    int width;
    int height;
  };
  int width = 0, height = 0, x = 0, y = 0;
  bool sizeOk = true;
  // The second rectangle starts 30 rows down and is 30 rows shorter than the screen, so mixing up
  // the full and the available area shows in the screen information test.
  NativeScreenInfo screen{0, 0, 1920, 1080, {0, 30, 1920, 1050}, 96, 96, 1.0, true};
  bool screenOk = true;
  std::vector<PaintElement> invalidated;
  std::vector<Change> changes;
};

// width x height pixels, every byte from the seed and its offset.
std::vector<uint8_t> Frame(int width, int height, uint8_t seed) {
  // Four bytes a pixel; the cast comes first so that the product is computed in size_t and not in
  // int.
  std::vector<uint8_t> f(static_cast<size_t>(width) * height * 4);
  // Values wrap at 256: with seed 1, offset 40 gives 1 + 280 = 281, stored as 25. Two frames whose
  // seeds differ by less than 256 differ in every byte, so each pixel tells which frame it came
  // from.
  for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>(seed + i * 7);
  return f;
}

uint32_t Pixel(const std::vector<uint8_t>& image, int width, int x, int y) {
  uint32_t p;
  // Copied rather than read through a cast pointer, which would break the aliasing rules. The
  // number depends on the byte order, so it is good only for comparing pixels.
  std::memcpy(&p, image.data() + (static_cast<size_t>(y) * width + x) * 4, 4);
  return p;
}

TEST(OffscreenRenderTest, FirstPaintCopiesAllAndDirtyRectanglesOnlyTheirRows) {
  FakeTarget target;
  OffscreenRender render(target);
  const auto first = Frame(800, 600, 1);
  // Left 10, top 20, 30 wide and 5 high. On the first paint it must not limit the copy, since
  // there is no earlier image to keep the other pixels from.
  const PaintRect small[] = {{10, 20, 30, 5}};
  render.OnPaint(PaintElement::kView, small, first.data(), 800, 600);  // size changed: whole copy
  ASSERT_EQ(target.changes.size(), 1u);
  EXPECT_EQ(target.changes[0].bytes.size(), 1920000u);
  EXPECT_EQ(target.changes[0].width, 800);
  EXPECT_EQ(target.changes[0].height, 600);
  EXPECT_EQ(target.changes[0].bytes, first);

  const auto second = Frame(800, 600, 99);
  render.OnPaint(PaintElement::kView, small, second.data(), 800, 600);
  std::vector<uint8_t> expected = first;
  for (int r = 0; r < 5; ++r) {
    // For r = 0 this is (20 * 800 + 10) * 4 = 64040, the first byte of the rectangle's top row.
    // Each row copies 30 pixels of 4 bytes, the 120 below.
    const size_t offset = ((20 + r) * 800 + 10) * 4;
    std::memcpy(expected.data() + offset, second.data() + offset, 120);
  }
  // The target receives the whole image after a partial paint too: the second frame inside the
  // rectangle and the first everywhere else.
  EXPECT_EQ(target.changes.back().bytes, expected);

  // One rectangle over the whole view, and a new size, copy everything.
  struct Case {
    // The second case gives a small rectangle together with a new size, where the size must win.
    // The third changes the width by a single pixel.
    int width, height;
    PaintRect rect;
  } cases[] = {{800, 600, {0, 0, 800, 600}}, {640, 480, {1, 1, 2, 2}}, {641, 480, {0, 0, 641, 480}}};
  uint8_t seed = 3;
  for (const auto& c : cases) {
    // A new seed for each case makes leftovers of the previous image visible.
    const auto frame = Frame(c.width, c.height, seed++);
    render.OnPaint(PaintElement::kView, {&c.rect, 1}, frame.data(), c.width, c.height);
    EXPECT_EQ(target.changes.back().bytes, frame) << c.width;
    EXPECT_EQ(render.viewWidth(), c.width);
  }
}

TEST(OffscreenRenderTest, StrayDirtyRectanglesStayInsideTheView) {
  FakeTarget target;
  OffscreenRender render(target);
  const auto first = Frame(16, 8, 1);
  // An empty rectangle list is enough here, because the new size alone causes a whole copy.
  render.OnPaint(PaintElement::kView, {}, first.data(), 16, 8);
  const auto second = Frame(16, 8, 50);
  // In the 16 x 8 view the first rectangle is cut to columns and rows 0 to 1, the second to
  // columns 14 to 15 and rows 6 to 7, and the third, with a negative width, copies nothing. The
  // checks take a pixel just inside and just outside the first, the far corner, and the corner of
  // the third.
  const PaintRect rects[] = {{-4, -4, 6, 6}, {14, 6, 10, 10}, {3, 3, -2, 5}};
  render.OnPaint(PaintElement::kView, rects, second.data(), 16, 8);
  const auto& image = target.changes.back().bytes;
  EXPECT_EQ(Pixel(image, 16, 1, 1), Pixel(second, 16, 1, 1));
  EXPECT_EQ(Pixel(image, 16, 2, 2), Pixel(first, 16, 2, 2));
  EXPECT_EQ(Pixel(image, 16, 15, 7), Pixel(second, 16, 15, 7));
  EXPECT_EQ(Pixel(image, 16, 3, 3), Pixel(first, 16, 3, 3));
}

TEST(OffscreenRenderTest, ViewRectAndScreenPointComeFromTheWindow) {
  FakeTarget target;
  OffscreenRender render(target);
  struct Case {
    int width, height;
    bool ok;
    // Width and height are each raised to at least 1 on their own, so -5 x 3 becomes 1 x 3. A
    // failed size query gives 1 x 1 although the target wrote 500 x 500.
    PaintRect expected;
  } cases[] = {{0, 0, true, {0, 0, 1, 1}}, {1024, 768, true, {0, 0, 1024, 768}}, {-5, 3, true, {0, 0, 1, 3}},
               {500, 500, false, {0, 0, 1, 1}}};
  for (const auto& c : cases) {
    target.width = c.width;
    target.height = c.height;
    target.sizeOk = c.ok;
    // Starts with values that no case expects, so a rectangle left unwritten fails.
    PaintRect rect{7, 7, 7, 7};
    render.GetViewRect(rect);
    EXPECT_EQ(rect, c.expected) << c.width;
  }
  target.x = 100;
  target.y = -20;
  int sx = 0, sy = 0;
  // The window's position is added to the view point: 100 + 5 = 105 and -20 + 6 = -14. A negative
  // position is kept as it is.
  EXPECT_TRUE(render.GetScreenPoint(5, 6, sx, sy));
  EXPECT_EQ(sx, 105);
  EXPECT_EQ(sy, -14);
}

TEST(OffscreenRenderTest, ScreenInfoOnlyWhenTheScaleChangesWithinRange) {
  FakeTarget target;
  OffscreenRender render(target);
  target.screen.scaleFactor = 2.0;
  ViewScreenInfo info;  // the engine's default scale 1.0
  EXPECT_TRUE(render.GetScreenInfo(info));
  // The accepted scale is also stored in the render state, where the refused calls below must
  // leave it at 2.0.
  EXPECT_EQ(render.scaleFactor(), 2.0);
  EXPECT_EQ(info.deviceScaleFactor, 2.0f);
  EXPECT_EQ(info.rect, (PaintRect{0, 0, 1920, 1080}));
  EXPECT_EQ(info.availableRect, (PaintRect{0, 30, 1920, 1050}));

  struct Case {
    double screenScale;
    float filledIn;
    bool screenOk;
  } refused[] = {
      {2.0, 2.0f, true},          // already filled in
      {1.0 + 1e-7, 1.0f, true},   // within the float tolerance
      {0.5, 1.0f, true},          // below range
      {11.5, 1.0f, true},         // above range
      {1.5, 1.0f, false},         // no screen
  };
  for (const auto& c : refused) {
    target.screen.scaleFactor = c.screenScale;
    target.screenOk = c.screenOk;
    ViewScreenInfo again;
    again.deviceScaleFactor = c.filledIn;
    // A refused call must leave the structure alone, so the rectangle gets recognisable values
    // first.
    again.rect = {1, 2, 3, 4};
    EXPECT_FALSE(render.GetScreenInfo(again)) << c.screenScale;
    EXPECT_EQ(again.rect, (PaintRect{1, 2, 3, 4}));
    EXPECT_EQ(render.scaleFactor(), 2.0);
  }
  // 11.25 is still accepted while 11.5 was refused above, so the upper limit lies from 11.25 up
  // to, but not including, 11.5.
  target.screen.scaleFactor = 11.25;
  target.screenOk = true;
  ViewScreenInfo top;
  EXPECT_TRUE(render.GetScreenInfo(top));
}

TEST(OffscreenRenderTest, PopupSizeIsScaledAndTruncated) {
  FakeTarget target;
  OffscreenRender render(target);
  render.SetScaleFactor(1.5);
  render.OnPopupSize({10, 10, 100, 50});
  EXPECT_EQ(render.popupRect(), (PaintRect{15, 15, 150, 75}));
  // Scaled by 1.5 these are 1.5, 4.5, 7.5 and 10.5. Each value is cut down on its own, giving 1,
  // 4, 7 and 10; rounding would differ in all four.
  render.OnPopupSize({1, 3, 5, 7});
  EXPECT_EQ(render.popupRect(), (PaintRect{1, 4, 7, 10}));
}

// A 10 x 8 view of one colour and a popup of another.
class OffscreenPopupTest : public ::testing::Test {
 protected:
  // The view is painted once before each test, so its size is known and there is an image to merge
  // into.
  void SetUp() override {
    view_.assign(10 * 8 * 4, 0x11);
    render_.OnPaint(PaintElement::kView, {}, view_.data(), 10, 8);
  }
  void ShowPopup(PaintRect rect, int bitmapWidth, int bitmapHeight) {
    // The rectangle has to come before the bitmap, since a popup paint without a rectangle is
    // dropped. The bitmap's size is separate so that tests can make the two disagree.
    render_.OnPopupSize(rect);
    popup_.assign(static_cast<size_t>(bitmapWidth) * bitmapHeight * 4, 0xEE);
    render_.OnPaint(PaintElement::kPopup, {}, popup_.data(), bitmapWidth, bitmapHeight);
  }
  void RepaintView() {
    // Marking the whole view dirty brings back plain view pixels everywhere, so any '#' in the
    // picture was merged during this very paint.
    const PaintRect whole{0, 0, 10, 8};
    render_.OnPaint(PaintElement::kView, {&whole, 1}, view_.data(), 10, 8);
  }
  // The view as rows of '.' and '#' (popup colour).
  std::string Picture() {
    std::string out;
    const auto& image = target_.changes.back().bytes;
    for (int y = 0; y < 8; ++y) {
      // All four bytes of a popup pixel are 0xEE, so the comparison holds in either byte order.
      for (int x = 0; x < 10; ++x) out += Pixel(image, 10, x, y) == 0xEEEEEEEEu ? '#' : '.';
      out += '\n';
    }
    return out;
  }
  FakeTarget target_;
  // Declared after target_, which it refers to, so it is built later and destroyed first.
  OffscreenRender render_{target_};
  std::vector<uint8_t> view_;
  std::vector<uint8_t> popup_;
};

TEST_F(OffscreenPopupTest, MergedOneFrameLaterAtItsPlace) {
  ShowPopup({2, 1, 4, 3}, 4, 3);
  // The composed place trails by one paint: not merged yet, no repaint asked
  // since nothing was composed before.
  EXPECT_EQ(render_.composedPopupRect(), (PaintRect{2, 1, 4, 3}));
  EXPECT_TRUE(target_.invalidated.empty());
  // This paint merges the popup: columns 2 to 5 and rows 1 to 3, from the rectangle {2, 1, 4, 3}.
  RepaintView();
  EXPECT_EQ(Picture(),
            "..........\n"
            "..####....\n"
            "..####....\n"
            "..####....\n"
            "..........\n"
            "..........\n"
            "..........\n"
            "..........\n");
  // Moving it after a view paint asks for the popup again.
  render_.OnPopupSize({5, 4, 4, 3});
  RepaintView();
  // The list holds the requests of the whole test, so this also shows that the first repaint asked
  // for nothing.
  EXPECT_EQ(target_.invalidated, std::vector<PaintElement>{PaintElement::kPopup});
  EXPECT_EQ(render_.composedPopupRect(), (PaintRect{5, 4, 4, 3}));
}

TEST_F(OffscreenPopupTest, PopupsPastTheEdgesAreCut) {
  struct Case {
    // Only the overlap with the 10 x 8 view may be drawn. {-2, -1, 4, 3} leaves columns 0 to 1 and
    // rows 0 to 1, {8, 6, 4, 4} leaves columns 8 to 9 and rows 6 to 7, and {20, 20, 3, 3} leaves
    // nothing.
    PaintRect rect;
    int bitmapWidth, bitmapHeight;
    const char* picture;
  } cases[] = {
      {{-2, -1, 4, 3}, 4, 3,
       "##........\n##........\n..........\n..........\n..........\n..........\n..........\n..........\n"},
      {{8, 6, 4, 4}, 4, 4,
       "..........\n..........\n..........\n..........\n..........\n..........\n........##\n........##\n"},
      // A bitmap a pixel larger than the rectangle (fractional scale).
      {{0, 0, 3, 2}, 4, 3,
       "###.......\n###.......\n..........\n..........\n..........\n..........\n..........\n..........\n"},
      // A bitmap smaller than the rectangle: the rest of the rectangle is blank.
      {{0, 0, 3, 2}, 2, 1,
       "##........\n..........\n..........\n..........\n..........\n..........\n..........\n..........\n"},
      {{20, 20, 3, 3}, 3, 3,
       "..........\n..........\n..........\n..........\n..........\n..........\n..........\n..........\n"},
  };
  for (const auto& c : cases) {
    // Hiding drops the previous case's popup, so that each case starts without one.
    render_.OnPopupShow(false);
    ShowPopup(c.rect, c.bitmapWidth, c.bitmapHeight);
    RepaintView();
    std::string picture = Picture();
    EXPECT_EQ(picture, c.picture) << c.rect.x << "," << c.rect.y;
  }
}

TEST_F(OffscreenPopupTest, HidingClearsThePopupAndRepaintsTheView) {
  ShowPopup({2, 1, 4, 3}, 4, 3);
  RepaintView();
  ASSERT_FALSE(render_.popupImage().empty());
  // Emptied so that the checks below see only what showing and hiding ask for.
  target_.invalidated.clear();
  render_.OnPopupShow(true);
  EXPECT_TRUE(target_.invalidated.empty());
  render_.OnPopupShow(false);
  EXPECT_EQ(target_.invalidated, std::vector<PaintElement>{PaintElement::kView});
  EXPECT_TRUE(render_.popupImage().empty());
  // The memory itself has to be given back; clearing the vector would leave its capacity.
  EXPECT_EQ(render_.popupImage().capacity(), 0u);
  EXPECT_EQ(render_.popupRect(), PaintRect{});
  RepaintView();
  EXPECT_EQ(Picture().find('#'), std::string::npos);
  // A popup paint without a popup rectangle keeps nothing.
  render_.OnPaint(PaintElement::kPopup, {}, popup_.data(), 4, 3);
  EXPECT_TRUE(render_.popupImage().empty());
}

}  // namespace
