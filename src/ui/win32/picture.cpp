/*
 * Decodes an image file with WIC and draws the result with GDI. Load runs file, first frame, BGRA
 * converter and DIB section in turn, and each step needs the one before it. The bitmap stays in a
 * local variable until its pixels are copied and premultiplied; only then do the members take it,
 * so an early return leaves the picture empty after the Reset at the top. Draw relies on that
 * premultiplied form.
 */
#include "ui/win32/picture.h"

#include <wincodec.h>

#include "ui/win32/picture_pixels.h"

namespace varlo::win32 {

namespace {

// Releases a COM interface when it goes out of scope.
template <typename T>
class ComRef {
public:
  ComRef() = default;
  ~ComRef() {
    if (m_pointer != nullptr) m_pointer->Release();
  }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  // For one use per object: a second call would let the new pointer overwrite the old one without
  // a Release.
  T** Out() { return &m_pointer; }
  T* operator->() const { return m_pointer; }
  T* Get() const { return m_pointer; }

private:
  T* m_pointer = nullptr;
};

}  // namespace

Picture::~Picture() { Reset(); }

void Picture::Reset() {
  if (m_bitmap != nullptr) DeleteObject(m_bitmap);
  m_bitmap = nullptr;
  m_width = 0;
  m_height = 0;
}

bool Picture::Load(const std::wstring& path) {
  Reset();
  ComRef<IWICImagingFactory> factory;
  if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                              reinterpret_cast<void**>(factory.Out()))))
    return false;
  ComRef<IWICBitmapDecoder> decoder;
  if (FAILED(factory->CreateDecoderFromFilename(path.c_str(), nullptr, GENERIC_READ, WICDecodeMetadataCacheOnDemand,
                                                decoder.Out())))
    return false;
  ComRef<IWICBitmapFrameDecode> frame;
  if (FAILED(decoder->GetFrame(0, frame.Out()))) return false;
  // Straight (not premultiplied) alpha, so the premultiplication below is
  // the only one.
  ComRef<IWICFormatConverter> converter;
  if (FAILED(factory->CreateFormatConverter(converter.Out())) ||
      FAILED(converter->Initialize(frame.Get(), GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                                   WICBitmapPaletteTypeCustom)))
    return false;
  UINT width = 0;
  UINT height = 0;
  // 0x4000 is 16384, so the largest buffer is 16384 * 4 * 16384 = 1,073,741,824 bytes, and pitch *
  // height below still fits a 32-bit UINT.
  if (FAILED(converter->GetSize(&width, &height)) || width == 0 || height == 0 || width > 0x4000 || height > 0x4000)
    return false;

  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = static_cast<LONG>(width);
  info.bmiHeader.biHeight = -static_cast<LONG>(height);  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap == nullptr) return false;
  const UINT pitch = width * 4;
  if (FAILED(converter->CopyPixels(nullptr, pitch, pitch * height, static_cast<BYTE*>(bits)))) {
    // No member holds the bitmap yet, so Reset would not free it.
    DeleteObject(bitmap);
    return false;
  }
  PremultiplyAlpha({static_cast<std::uint8_t*>(bits), static_cast<int>(width), static_cast<int>(height),
                    static_cast<int>(pitch), 32});
  GdiFlush();
  m_bitmap = bitmap;
  m_width = static_cast<int>(width);
  m_height = static_cast<int>(height);
  return true;
}

void Picture::Draw(HDC dc, int x, int y) const {
  if (m_bitmap == nullptr) return;
  HDC source = CreateCompatibleDC(dc);
  if (source == nullptr) return;
  HGDIOBJ previous = SelectObject(source, m_bitmap);
  // The constant alpha of 255 leaves the blend to each pixel's own alpha.
  BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
  AlphaBlend(dc, x, y, m_width, m_height, source, 0, 0, m_width, m_height, blend);
  SelectObject(source, previous);
  DeleteDC(source);
}

}  // namespace varlo::win32
