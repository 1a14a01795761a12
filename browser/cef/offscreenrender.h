#pragma once
// The off-screen render state of a windowless Chromium browser: it answers
// the engine's questions about the view's geometry and screen from the skin
// window, keeps the full page image (BGRA, rows top to bottom, no padding)
// patched in place by dirty rectangles, merges an open popup widget (a
// drop-down list) into it, and hands the whole image on after every paint.
// The client handler embeds one and forwards the engine's render callbacks;
// everything runs on the engine's UI thread, the main thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/ui/nativeui.h"

namespace browser::cef {

struct PaintRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const PaintRect&) const = default;
};

// The members of the engine's screen information that the view sets.
struct ViewScreenInfo {
  float deviceScaleFactor = 1.0f;
  PaintRect rect;
  PaintRect availableRect;
};

enum class PaintElement { kView = 0, kPopup = 1 };

// What the render state needs from the window and browser around it.
class OffscreenRenderTarget {
 public:
  virtual ~OffscreenRenderTarget() = default;
  // The skin window's logical size and position.
  virtual bool GetWindowSize(int& width, int& height) = 0;
  virtual int GetWindowX() = 0;
  virtual int GetWindowY() = 0;
  // The screen of the skin window's native window.
  virtual bool GetScreenInfo(NativeScreenInfo& info) = 0;
  // Asks the engine to paint the element again.
  virtual void Invalidate(PaintElement element) = 0;
  // The whole view image after a paint; bytes are valid during the call.
  virtual void OnViewChange(const uint8_t* bytes, size_t size, int width, int height) = 0;
};

class OffscreenRender {
 public:
  explicit OffscreenRender(OffscreenRenderTarget& target) : target_(target) {}

  void GetViewRect(PaintRect& rect);
  // False keeps the engine's own values in info.
  bool GetScreenInfo(ViewScreenInfo& info);
  bool GetScreenPoint(int viewX, int viewY, int& screenX, int& screenY);
  void OnPopupShow(bool show);
  void OnPopupSize(const PaintRect& rect);
  // buffer holds width x height BGRA pixels.
  void OnPaint(PaintElement type, std::span<const PaintRect> dirty, const void* buffer, int width, int height);

  double scaleFactor() const { return scale_; }
  void SetScaleFactor(double scale) { scale_ = scale; }
  const std::vector<uint8_t>& viewImage() const { return view_; }
  int viewWidth() const { return viewWidth_; }
  int viewHeight() const { return viewHeight_; }
  const std::vector<uint8_t>& popupImage() const { return popup_; }
  const PaintRect& popupRect() const { return popupRect_; }
  const PaintRect& composedPopupRect() const { return composedRect_; }

 private:
  void PaintView(std::span<const PaintRect> dirty, const uint8_t* buffer, int width, int height);
  void PaintPopup(const uint8_t* buffer, int width, int height);
  void MergePopup();

  OffscreenRenderTarget& target_;
  double scale_ = 1.0;
  int viewWidth_ = 0;
  int viewHeight_ = 0;
  std::vector<uint8_t> view_;
  std::vector<uint8_t> popup_;
  int popupWidth_ = 0;  // the popup image's own size
  int popupHeight_ = 0;
  PaintRect popupRect_;
  PaintRect composedRect_;
};

}  // namespace browser::cef
