#pragma once
// The dock tile: the application icon over the whole tile, an optional
// overlay image over its top-right quarter and a progress bar along its
// bottom edge, drawn with cairo. Refresh, called on every pass of the skin
// windows, redraws at most every 0.125 s, and only when something changed or
// the indeterminate bar animates (a frame every 1/20 s, at most 5 a redraw).
// What a redraw shows is up to the tile's display function: NativeUI_Init
// makes it the windows' icon and sends the progress to the launcher entry.
//
// The bar draws in its own coordinates with y growing upwards from its bottom
// edge; the tile draws with the origin at its top-left corner.

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <functional>

struct NativeDockColor {
  double red;
  double green;
  double blue;
  double alpha;
};

class NativeDockProgressIndicator {
 public:
  static constexpr double kHeight = 16;
  // Frames of the stripes' movement before they repeat.
  static constexpr int kAnimationFrames = 20;

  explicit NativeDockProgressIndicator(double width);

  void SetProgress(int percent) { progress_ = percent; }
  int Progress() const { return progress_; }
  void SetIndeterminate(bool on) { indeterminate_ = on; }
  bool Indeterminate() const { return indeterminate_; }
  // Values above 20 lose 20.
  void SetAnimationFrame(int frame);
  int AnimationFrame() const { return animation_frame_; }
  void SetBarColor(NativeDockColor color) { bar_color_ = color; }
  NativeDockColor BarColor() const { return bar_color_; }
  double Width() const { return width_; }

  // The frame: shadow, white and control colour, each inset by one more.
  void DrawBackground(cairo_t* cr) const;
  // One slanted stripe starting at x.
  void DrawIndeterminateBlock(cairo_t* cr, double x) const;
  // The whole bar at the current origin, in the tile's orientation.
  void Draw(cairo_t* cr) const;

 private:
  double width_;
  int animation_frame_ = 0;
  int progress_ = 0;
  bool indeterminate_ = false;
  NativeDockColor bar_color_{0.1171875, 0.40625, 0.81640625, 1.0};
};

class NativeDockTileView {
 public:
  static constexpr int kSize = 128;
  static constexpr double kRefreshInterval = 0.125;
  using Display = std::function<void(NativeDockTileView& tile)>;

  explicit NativeDockTileView(int width = kSize, int height = kSize);
  ~NativeDockTileView();
  NativeDockTileView(const NativeDockTileView&) = delete;
  NativeDockTileView& operator=(const NativeDockTileView&) = delete;

  // -2 hides the bar, -1 makes it indeterminate, 0-100 fills it; other
  // values and repeats are ignored. A change marks the tile dirty.
  void SetProgress(int value);
  int Progress() const { return progress_; }
  void SetIndeterminate(bool on);
  bool Indeterminate() const { return indeterminate_; }
  void SetDirty(bool on) { dirty_ = on; }
  bool Dirty() const { return dirty_; }
  // The tile keeps a reference; null removes the image. Neither marks dirty.
  void SetOverlayImage(GdkPixbuf* image);
  GdkPixbuf* OverlayImage() const { return overlay_; }
  void SetApplicationIcon(GdkPixbuf* image);
  GdkPixbuf* ApplicationIcon() const { return icon_; }
  void SetDisplay(Display display) { display_ = std::move(display); }

  // Advances the animation and redraws when due (clock: Time_GetCurrent).
  void Refresh();
  void Draw(cairo_t* cr) const;
  // Something to draw: an icon, an overlay or the bar.
  bool HasContent() const;
  int Width() const { return width_; }
  int Height() const { return height_; }
  const NativeDockProgressIndicator& Bar() const { return bar_; }

 private:
  int width_;
  int height_;
  NativeDockProgressIndicator bar_;
  bool indeterminate_ = false;
  int progress_ = -2;
  bool dirty_ = false;
  double last_update_time_;
  GdkPixbuf* overlay_ = nullptr;
  GdkPixbuf* icon_ = nullptr;
  Display display_;
};
