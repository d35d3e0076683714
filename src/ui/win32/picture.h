// One of the dialog's PNG pictures: decoded once into a 32-bit top-down
// bitmap with premultiplied alpha, drawn at its own size with per-pixel
// blending. A picture that failed to load is empty and draws nothing.
#pragma once

#include <windows.h>

#include <string>

namespace varlo::win32 {

class Picture {
public:
  Picture() = default;
  ~Picture();
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;

  // Needs COM initialised on the calling thread. False leaves the picture
  // empty.
  bool Load(const std::wstring& path);

  bool Empty() const { return m_bitmap == nullptr; }

  // Top-left corner at (x, y) of `dc`; whatever exceeds the DC's surface is
  // cut off by it.
  void Draw(HDC dc, int x, int y) const;

private:
  void Reset();

  HBITMAP m_bitmap = nullptr;
  int m_width = 0;
  int m_height = 0;
};

}  // namespace varlo::win32
