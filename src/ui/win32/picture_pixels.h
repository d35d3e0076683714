// The pixel arithmetic of the dialog's pictures, apart from any system call so
// it can be checked on plain memory.
#pragma once

#include <cstdint>

namespace varlo::win32 {

// A 32-bit picture in memory as the decoder left it: rows `pitch` bytes apart
// (negative for a bottom-up bitmap, `bits` then pointing at the top row),
// each pixel blue, green, red, alpha.
struct PixelView {
  std::uint8_t* bits = nullptr;
  int width = 0;
  int height = 0;
  int pitch = 0;
  int bitsPerPixel = 0;
};

// Blue, green and red each become value * alpha / 255, the remainder dropped;
// alpha stays. The per-pixel blend expects this form. An empty picture or one
// of another depth is left as it is.
void PremultiplyAlpha(const PixelView& picture);

struct IconOrigin {
  int x;
  int y;
};

// Where the icon of a minimised window is drawn: centred, an odd spare pixel
// going to the left and top margins.
IconOrigin CentredIconOrigin(int clientWidth, int clientHeight, int iconWidth, int iconHeight);

}  // namespace varlo::win32
