/*
 * Keeps two images, the view and the popup, and two popup rectangles: popupRect_ is the one the
 * engine announced last, composedRect_ the one merging uses. OnPaint updates the image that was
 * painted, merges the popup into the view, brings composedRect_ up to date and passes the view to
 * the target. Merging overwrites page pixels in the view image, so a popup that moves or closes
 * needs fresh paints from the engine.
 */
#include "browser/cef/offscreenrender.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace browser::cef {
namespace {

constexpr double kMinScale = 1.0;
constexpr double kMaxScale = 11.25;
constexpr double kSameScale = 1.1920928955078125e-07;

PaintRect FromNative(const NativeRect& r) { return {r.x, r.y, r.width, r.height}; }

bool HasArea(const PaintRect& r) { return r.width >= 1 && r.height >= 1; }

}  // namespace

// Never answers an empty view: a failed size query gives 1 x 1, and a window of 0 x 300 gives 1 x
// 300.
void OffscreenRender::GetViewRect(PaintRect& rect) {
  int width = 0;
  int height = 0;
  if (!target_.GetWindowSize(width, height)) width = height = 0;
  rect = {0, 0, std::max(width, 1), std::max(height, 1)};
}

bool OffscreenRender::GetScreenInfo(ViewScreenInfo& info) {
  NativeScreenInfo screen{};
  if (!target_.GetScreenInfo(screen)) return false;
  const double scale = screen.scaleFactor;
  // Compares with the scale the engine brought in info, not with scale_; a difference this small
  // counts as none and leaves everything as it was.
  if (std::fabs(scale - static_cast<double>(info.deviceScaleFactor)) <= kSameScale) return false;
  // Written as a negated range test so that a NaN, for which both comparisons are false, is
  // refused as well.
  if (!(scale >= kMinScale && scale <= kMaxScale)) return false;
  // Kept for OnPopupSize, which scales the popup rectangle with it.
  scale_ = scale;
  info.deviceScaleFactor = static_cast<float>(scale);
  info.rect = {screen.x, screen.y, screen.width, screen.height};
  info.availableRect = FromNative(screen.workArea);
  return true;
}

bool OffscreenRender::GetScreenPoint(int viewX, int viewY, int& screenX, int& screenY) {
  screenX = viewX + target_.GetWindowX();
  screenY = viewY + target_.GetWindowY();
  return true;
}

// Showing needs no work here, as the rectangle and pixels come with later calls. Hiding drops the
// popup image and asks for a view paint, because the popup's pixels are still part of view_.
// composedRect_ stays until that paint notices the difference.
void OffscreenRender::OnPopupShow(bool show) {
  if (show) return;
  popupRect_ = {};
  popup_.clear();
  popup_.shrink_to_fit();
  popupWidth_ = popupHeight_ = 0;
  target_.Invalidate(PaintElement::kView);
}

void OffscreenRender::OnPopupSize(const PaintRect& rect) {
  // Cuts towards zero, each value by itself: 101 at scale 1.5 is 151.5 and becomes 151.
  const auto scaled = [&](int v) { return static_cast<int>(std::trunc(v * scale_)); };
  popupRect_ = {scaled(rect.x), scaled(rect.y), scaled(rect.width), scaled(rect.height)};
}

void OffscreenRender::OnPaint(PaintElement type, std::span<const PaintRect> dirty, const void* buffer, int width,
                              int height) {
  const auto* pixels = static_cast<const uint8_t*>(buffer);
  if (type == PaintElement::kView) {
    PaintView(dirty, pixels, width, height);
  } else {
    PaintPopup(pixels, width, height);
  }
  // Merges at the rectangle recorded by the previous paint; one announced since then is recorded
  // just below and used from the next paint on.
  MergePopup();
  if (popupRect_ != composedRect_) {
    // The old rectangle was in use and has changed, so the popup has to be painted again to fit
    // the new one.
    if (type == PaintElement::kView && HasArea(composedRect_)) target_.Invalidate(PaintElement::kPopup);
    composedRect_ = popupRect_;
  }
  target_.OnViewChange(view_.data(), view_.size(), viewWidth_, viewHeight_);
}

void OffscreenRender::PaintView(std::span<const PaintRect> dirty, const uint8_t* buffer, int width, int height) {
  // After a size change the old rows no longer line up with the new stride, so patching single
  // rectangles wouldn't do.
  bool whole = width != viewWidth_ || height != viewHeight_;
  if (dirty.size() == 1 && dirty[0] == PaintRect{0, 0, width, height}) whole = true;
  viewWidth_ = width;
  viewHeight_ = height;
  if (width < 1 || height < 1) return;
  const size_t stride = static_cast<size_t>(width) * 4;
  // With an unchanged size this keeps the existing pixels, which the partial copies below build
  // on.
  view_.resize(stride * static_cast<size_t>(height));
  if (!buffer) return;
  if (whole) {
    std::memcpy(view_.data(), buffer, view_.size());
    return;
  }
  for (const PaintRect& r : dirty) {
    // Engine rectangles lie inside the view; a stray one is cut to it.
    const int x0 = std::clamp(r.x, 0, width);
    const int y0 = std::clamp(r.y, 0, height);
    // x0 as the lower bound keeps the width from going negative before it becomes a size_t. In a
    // view 100 wide, x = -10 with width 30 gives x0 = 0 and x1 = 20, so 20 pixels are copied.
    const int x1 = std::clamp(r.x + std::max(r.width, 0), x0, width);
    const int y1 = std::clamp(r.y + std::max(r.height, 0), y0, height);
    const size_t bytes = static_cast<size_t>(x1 - x0) * 4;
    if (!bytes) continue;
    for (int row = y0; row < y1; ++row) {
      // One offset serves both sides, since buffer and view have the same stride.
      const size_t offset = static_cast<size_t>(row) * stride + static_cast<size_t>(x0) * 4;
      std::memcpy(view_.data() + offset, buffer + offset, bytes);
    }
  }
}

// The popup bitmap can be a pixel larger than the scaled rectangle at
// fractional scales: the image keeps the rectangle's size and takes what of
// the bitmap falls inside it.
void OffscreenRender::PaintPopup(const uint8_t* buffer, int width, int height) {
  if (!HasArea(popupRect_)) return;
  popupWidth_ = popupRect_.width;
  popupHeight_ = popupRect_.height;
  const size_t stride = static_cast<size_t>(popupWidth_) * 4;
  // Starts from zeroed pixels, which remain wherever the bitmap is smaller than the rectangle.
  popup_.assign(stride * static_cast<size_t>(popupHeight_), 0);
  if (!buffer || width < 1 || height < 1) return;
  // Source rows step by the bitmap's own width: for a rectangle 151 wide and a bitmap 152 wide,
  // 604 of each 608 bytes are copied.
  const size_t columns = static_cast<size_t>(std::min(width, popupWidth_)) * 4;
  const int rows = std::min(height, popupHeight_);
  for (int row = 0; row < rows; ++row)
    std::memcpy(popup_.data() + static_cast<size_t>(row) * stride,
                buffer + static_cast<size_t>(row) * static_cast<size_t>(width) * 4, columns);
}

// Copies the popup image into the view at the composed rectangle, keeping
// every read inside the popup image and every write inside the view.
void OffscreenRender::MergePopup() {
  if (popup_.empty() || view_.empty() || !HasArea(composedRect_)) return;
  // The popup image may have another size than composedRect_, as the two are updated at different
  // moments.
  const int w = std::min(composedRect_.width, popupWidth_);
  const int h = std::min(composedRect_.height, popupHeight_);
  const int x0 = std::max(composedRect_.x, 0);
  const int y0 = std::max(composedRect_.y, 0);
  const int x1 = std::min(composedRect_.x + w, viewWidth_);
  const int y1 = std::min(composedRect_.y + h, viewHeight_);
  if (x1 <= x0 || y1 <= y0) return;
  const size_t viewStride = static_cast<size_t>(viewWidth_) * 4;
  const size_t popupStride = static_cast<size_t>(popupWidth_) * 4;
  const size_t bytes = static_cast<size_t>(x1 - x0) * 4;
  for (int y = y0; y < y1; ++y) {
    // Skips the part of the popup cut off at the left or top: at x = -5, x0 is 0 and reading
    // starts 5 pixels, or 20 bytes, into the row.
    const size_t from = static_cast<size_t>(y - composedRect_.y) * popupStride +
                        static_cast<size_t>(x0 - composedRect_.x) * 4;
    std::memcpy(view_.data() + static_cast<size_t>(y) * viewStride + static_cast<size_t>(x0) * 4, popup_.data() + from,
                bytes);
  }
}

}  // namespace browser::cef
