// Drawing and refreshing of the dock tile (see nativedock.h).

#include "core/ui/linux/nativedock.h"

#include <gdk/gdk.h>

#include <algorithm>
#include <cmath>

#include "core/time.h"

namespace {

// The light theme's control colours.
constexpr NativeDockColor kControlShadow{0.5, 0.5, 0.5, 1.0};
constexpr NativeDockColor kWhite{1.0, 1.0, 1.0, 1.0};
constexpr NativeDockColor kControl{0.93, 0.93, 0.93, 1.0};

void SetColor(cairo_t* cr, const NativeDockColor& color) {
  cairo_set_source_rgba(cr, color.red, color.green, color.blue, color.alpha);
}

void FillRect(cairo_t* cr, double x, double y, double width, double height, const NativeDockColor& color) {
  // A bar at 0 percent has width 0 and ends here.
  if (width <= 0 || height <= 0) return;
  SetColor(cr, color);
  cairo_rectangle(cr, x, y, width, height);
  cairo_fill(cr);
}

// Paints an image scaled into the rectangle.
void PaintImage(cairo_t* cr, GdkPixbuf* image, double x, double y, double width, double height) {
  const int w = gdk_pixbuf_get_width(image);
  const int h = gdk_pixbuf_get_height(image);
  if (w <= 0 || h <= 0) return;
  cairo_save(cr);
  cairo_translate(cr, x, y);
  // From here on the units are image pixels: a 64-pixel image on a 128-wide tile is scaled by 2,
  // and the rectangle below is the image's own size.
  cairo_scale(cr, width / w, height / h);
  gdk_cairo_set_source_pixbuf(cr, image, 0, 0);
  // Edges keep their colour when scaled instead of fading out.
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_rectangle(cr, 0, 0, w, h);
  cairo_fill(cr);
  cairo_restore(cr);
}

void Replace(GdkPixbuf*& slot, GdkPixbuf* image) {
  // The new reference is taken before the old one is dropped, so setting the image already held
  // can't free it.
  if (image) g_object_ref(image);
  if (slot) g_object_unref(slot);
  slot = image;
}

}  // namespace

NativeDockProgressIndicator::NativeDockProgressIndicator(double width) : width_(width) {}

void NativeDockProgressIndicator::SetAnimationFrame(int frame) {
  // One subtraction is enough because Refresh adds at most 5: 18 + 5 = 23 becomes 3. Frame 20
  // stays as it is and looks the same as frame 0.
  animation_frame_ = frame > kAnimationFrames ? frame - kAnimationFrames : frame;
}

void NativeDockProgressIndicator::DrawBackground(cairo_t* cr) const {
  FillRect(cr, 0, 0, width_, kHeight, kControlShadow);
  FillRect(cr, 1, 1, width_ - 2, kHeight - 2, kWhite);
  FillRect(cr, 2, 2, width_ - 4, kHeight - 4, kControl);
}

// With y upwards the lower edge runs from x + 10 to x + 20 and the upper one from x to x + 10, so
// the stripe leans left. It is 10 wide and repeats every 20, which makes the gaps as wide as the
// stripes.
void NativeDockProgressIndicator::DrawIndeterminateBlock(cairo_t* cr, double x) const {
  cairo_move_to(cr, x + 10, 3);
  cairo_line_to(cr, x + 20, 3);
  cairo_line_to(cr, x + 10, kHeight - 3);
  cairo_line_to(cr, x, kHeight - 3);
  cairo_close_path(cr);
  SetColor(cr, bar_color_);
  cairo_fill(cr);
}

void NativeDockProgressIndicator::Draw(cairo_t* cr) const {
  cairo_save(cr);
  // y upwards from the bar's bottom edge.
  cairo_translate(cr, 0, kHeight);
  cairo_scale(cr, 1, -1);
  DrawBackground(cr);
  if (indeterminate_) {
    cairo_save(cr);
    // The stripes start left of the bar and run past its right end; the clip keeps them inside the
    // frame.
    cairo_rectangle(cr, 3, 3, width_ - 6, kHeight - 6);
    cairo_clip(cr);
    // With width 128 and frame 7 the stripes start at -7, 13 and so on up to 113. A higher frame
    // moves them left.
    for (double x = -animation_frame_; x < width_; x += 20) DrawIndeterminateBlock(cr, x);
    cairo_restore(cr);
  } else {
    // At 50 percent a 128-wide bar is filled for 0.5 * 122 = 61 units, starting at 3.
    FillRect(cr, 3, 3, progress_ / 100.0 * (width_ - 6), kHeight - 6, bar_color_);
  }
  cairo_restore(cr);
}

NativeDockTileView::NativeDockTileView(int width, int height)
    : width_(width), height_(height), bar_(width), last_update_time_(Time_GetCurrent()) {}

NativeDockTileView::~NativeDockTileView() {
  Replace(overlay_, nullptr);
  Replace(icon_, nullptr);
}

void NativeDockTileView::SetProgress(int value) {
  if (value < -2 || value > 100 || value == progress_) return;
  progress_ = value;
  if (value == -1) {
    SetIndeterminate(true);
  } else {
    SetIndeterminate(false);
    // Hiding with -2 leaves the bar's last percentage alone, as Draw skips the bar then.
    if (value >= 0) bar_.SetProgress(value);
  }
  dirty_ = true;
}

// Keeps two flags in step: the tile's makes Refresh animate, the bar's makes it draw stripes.
// Marking the tile dirty is left to SetProgress.
void NativeDockTileView::SetIndeterminate(bool on) {
  if (on == indeterminate_) return;
  indeterminate_ = on;
  bar_.SetIndeterminate(on);
}

void NativeDockTileView::SetOverlayImage(GdkPixbuf* image) { Replace(overlay_, image); }

void NativeDockTileView::SetApplicationIcon(GdkPixbuf* image) { Replace(icon_, image); }

void NativeDockTileView::Refresh() {
  const double now = Time_GetCurrent();
  const double elapsed = now - last_update_time_;
  // Returns without touching the time stamp, so short passes add up until the interval is reached.
  if (elapsed < kRefreshInterval) return;
  if (indeterminate_) {
    // 0.125 s gives floor(2.5) = 2 frames. A pause of 1 s would give 20 and is cut to 5, so the
    // stripes don't jump.
    const int frames = static_cast<int>(std::min(5.0, std::floor(elapsed * 20)));
    bar_.SetAnimationFrame(bar_.AnimationFrame() + frames);
    dirty_ = true;
  }
  // An idle tile keeps its old time stamp, so a change after a long rest is shown on the next
  // call.
  if (!dirty_) return;
  if (display_) display_(*this);
  last_update_time_ = now;
  // Cleared after the display function, so a dirty mark set inside it does not last.
  dirty_ = false;
}

void NativeDockTileView::Draw(cairo_t* cr) const {
  if (icon_) PaintImage(cr, icon_, 0, 0, width_, height_);
  if (overlay_) PaintImage(cr, overlay_, width_ / 2.0, 0, width_ / 2.0, height_ / 2.0);
  if (progress_ != -2) {
    cairo_save(cr);
    // The bar takes the bottom 16 units, from y = 112 on a tile 128 high, and covers whatever the
    // images drew there.
    cairo_translate(cr, 0, height_ - NativeDockProgressIndicator::kHeight);
    bar_.Draw(cr);
    cairo_restore(cr);
  }
}

bool NativeDockTileView::HasContent() const { return icon_ || overlay_ || progress_ != -2; }
