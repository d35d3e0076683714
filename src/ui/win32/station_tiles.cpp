/*
 * Lays the tiles out in a grid inside a child window, scrolls them vertically and paints them.
 * Attach stores the object's pointer in the panel's user data, and from then on WindowProc passes
 * the panel's messages to Handle. Show replaces the list and ScrollTo moves m_scroll; both only
 * invalidate, and Paint later draws from m_tiles and m_scroll. Layout is worked out afresh from
 * the client area and the parent's dialog units, so the panel's parent must be a dialog.
 */
#include "ui/win32/station_tiles.h"

#include <windowsx.h>

#include <algorithm>

namespace varlo::win32 {

namespace {

// In dialog units: a tile no narrower than this, and as high as its lines.
constexpr int kTileMinWidthDu = 130;
constexpr int kTileHeightDu = 80;
constexpr int kTileGapDu = 3;
constexpr int kTilePaddingDu = 3;
constexpr int kProgressHeightDu = 7;
// A scroll step of the arrow keys and the wheel, in dialog units.
constexpr int kScrollLineDu = 10;
constexpr COLORREF kProgressFill = RGB(0x1e, 0x88, 0xe5);
constexpr COLORREF kProgressTrack = RGB(0xff, 0xff, 0xff);
constexpr COLORREF kTileFrame = RGB(0x90, 0x90, 0x90);

// MapDialogRect scales left and right by the horizontal unit, top and bottom by the vertical one.
// With a zero origin, `right` is therefore a width in pixels and `bottom` a height, which is how
// the callers read them.
RECT DialogRect(HWND panel, int width, int height) {
  RECT r{0, 0, width, height};
  MapDialogRect(GetParent(panel), &r);
  return r;
}

// The font belongs to the parent or to the system, so callers must not delete it.
HFONT PanelFont(HWND panel) {
  auto font = reinterpret_cast<HFONT>(SendMessageW(GetParent(panel), WM_GETFONT, 0, 0));
  return font ? font : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}

}  // namespace

bool RegisterStationTiles(HINSTANCE instance) {
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof cls;
  // A class that is already registered counts as success, so a second window in the process can
  // call this again.
  if (GetClassInfoExW(instance, kStationTilesClass, &cls)) return true;
  cls.cbSize = sizeof cls;
  // No background brush: the panel paints every pixel itself.
  cls.style = CS_HREDRAW | CS_VREDRAW;
  cls.lpfnWndProc = &StationTiles::WindowProc;
  cls.hInstance = instance;
  cls.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  cls.lpszClassName = kStationTilesClass;
  return RegisterClassExW(&cls) != 0;
}

StationTiles::~StationTiles() {
  // A panel that outlives this object falls back to the plain path in WindowProc instead of
  // calling into freed memory.
  if (m_panel) SetWindowLongPtrW(m_panel, GWLP_USERDATA, 0);
  if (m_bold) DeleteObject(m_bold);
}

void StationTiles::Attach(HWND panel) {
  m_panel = panel;
  SetWindowLongPtrW(panel, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  MakeFonts();
  UpdateScroll();
}

// The bold font is a copy of the parent's current font, so this must run again whenever the
// parent's font changes. Deleting the old one is allowed because DrawTile never leaves it selected
// in a DC.
void StationTiles::MakeFonts() {
  if (m_bold) DeleteObject(m_bold);
  LOGFONTW font{};
  GetObjectW(PanelFont(m_panel), sizeof font, &font);
  font.lfWeight = FW_BOLD;
  m_bold = CreateFontIndirectW(&font);
}

void StationTiles::Show(std::vector<TileView> tiles) {
  if (tiles == m_tiles) return;
  m_tiles = std::move(tiles);
  // Before Attach the tiles are only kept; Attach then sets the scroll range for them.
  if (!m_panel) return;
  UpdateScroll();
  // Counts changes of the tiles only; scrolling, focus and font changes invalidate without it.
  ++m_repaints;
  InvalidateRect(m_panel, nullptr, FALSE);
}

SIZE StationTiles::TileSize() const {
  const RECT r = DialogRect(m_panel, kTileMinWidthDu, kTileHeightDu);
  const RECT gap = DialogRect(m_panel, kTileGapDu, kTileGapDu);
  RECT client{};
  GetClientRect(m_panel, &client);
  const int columns = Columns();
  // The columns share the width left after the first gap. Client 650, gap 5 and 3 columns give
  // (650 - 5) / 3 - 5 = 210, and 5 + 3 * (210 + 5) is 650 again. A panel narrower than one tile
  // keeps the minimum width, and the tile is cut at the right edge.
  const LONG width = (client.right - gap.right) / columns - gap.right;
  return {std::max(width, r.right), r.bottom};
}

int StationTiles::Columns() const {
  RECT client{};
  GetClientRect(m_panel, &client);
  const RECT r = DialogRect(m_panel, kTileMinWidthDu + kTileGapDu, 0);
  // One column even in a panel too narrow for a tile: the callers divide by this.
  return std::max<int>(1, static_cast<int>(client.right / std::max<LONG>(1, r.right)));
}

void StationTiles::UpdateScroll() {
  RECT client{};
  GetClientRect(m_panel, &client);
  const RECT gap = DialogRect(m_panel, kTileGapDu, kTileGapDu);
  const int columns = Columns();
  // Rounds up: 7 tiles in 3 columns make 3 rows, 6 make 2, none make 0.
  const int rows = (static_cast<int>(m_tiles.size()) + columns - 1) / columns;
  const int total = rows * (TileSize().cy + gap.bottom) + gap.bottom;
  SCROLLINFO info{sizeof info, SIF_RANGE | SIF_PAGE | SIF_POS, 0, std::max(0, total - 1),
                  static_cast<UINT>(client.bottom), 0, 0};
  // Fewer tiles or a taller panel can leave the old position past the end, so it is pulled back
  // before it goes to the bar.
  m_scroll = std::clamp(m_scroll, 0, std::max(0, total - static_cast<int>(client.bottom)));
  info.nPos = m_scroll;
  SetScrollInfo(m_panel, SB_VERT, &info, TRUE);
}

void StationTiles::ScrollTo(int position) {
  RECT client{};
  GetClientRect(m_panel, &client);
  SCROLLINFO info{sizeof info, SIF_RANGE | SIF_PAGE};
  GetScrollInfo(m_panel, SB_VERT, &info);
  // The range ends at total - 1, hence the + 1: a total of 410 and a page of 300 give 409 - 300 +
  // 1 = 110, the same limit UpdateScroll uses.
  const int last = std::max(0, info.nMax - static_cast<int>(info.nPage) + 1);
  position = std::clamp(position, 0, last);
  if (position == m_scroll) return;
  m_scroll = position;
  SCROLLINFO pos{sizeof pos, SIF_POS, 0, 0, 0, m_scroll, 0};
  SetScrollInfo(m_panel, SB_VERT, &pos, TRUE);
  InvalidateRect(m_panel, nullptr, FALSE);
}

LRESULT CALLBACK StationTiles::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* self = reinterpret_cast<StationTiles*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self) return self->Handle(message, wParam, lParam);
  // Until Attach there is no object to paint, and the class has no brush for the default handler
  // to fill with.
  if (message == WM_PAINT) {
    PAINTSTRUCT ps;
    BeginPaint(window, &ps);
    FillRect(ps.hdc, &ps.rcPaint, GetSysColorBrush(COLOR_WINDOW));
    EndPaint(window, &ps);
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

LRESULT StationTiles::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  const int line = DialogRect(m_panel, 0, kScrollLineDu).bottom;
  switch (message) {
    case WM_ERASEBKGND:
      return 1;  // painted whole in WM_PAINT
    case WM_PAINT:
      Paint();
      return 0;
    case WM_SIZE:
      // No invalidation is needed here: the class's redraw styles repaint the whole panel when its
      // size changes.
      UpdateScroll();
      return 0;
    case WM_DPICHANGED_AFTERPARENT:
      // The window scaled its font to the new monitor: the tiles follow.
      MakeFonts();
      UpdateScroll();
      InvalidateRect(m_panel, nullptr, FALSE);
      return 0;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
      InvalidateRect(m_panel, nullptr, FALSE);  // the focus frame
      return 0;
    case WM_LBUTTONDOWN:
      SetFocus(m_panel);
      return 0;
    case WM_GETDLGCODE:
      // Without this the dialog manager would take the arrow keys to move the focus between
      // controls.
      return DLGC_WANTARROWS;
    case WM_MOUSEWHEEL:
      // Three lines for each notch. With a line of 16 pixels, a delta of 120 scrolls up 120 * 3 *
      // 16 / 120 = 48 pixels. Multiplying first lets a fine wheel's delta of 30 still move 12.
      ScrollTo(m_scroll - GET_WHEEL_DELTA_WPARAM(wParam) * 3 * line / WHEEL_DELTA);
      return 0;
    case WM_KEYDOWN: {
      RECT client{};
      GetClientRect(m_panel, &client);
      switch (wParam) {
        case VK_UP: ScrollTo(m_scroll - line); return 0;
        case VK_DOWN: ScrollTo(m_scroll + line); return 0;
        case VK_PRIOR: ScrollTo(m_scroll - client.bottom); return 0;
        case VK_NEXT: ScrollTo(m_scroll + client.bottom); return 0;
        case VK_HOME: ScrollTo(0); return 0;
        // Far past the end; ScrollTo clamps it to the last position.
        case VK_END: ScrollTo(INT_MAX / 2); return 0;
        default: break;
      }
      break;
    }
    case WM_VSCROLL: {
      SCROLLINFO info{sizeof info, SIF_ALL};
      GetScrollInfo(m_panel, SB_VERT, &info);
      switch (LOWORD(wParam)) {
        case SB_LINEUP: ScrollTo(m_scroll - line); break;
        case SB_LINEDOWN: ScrollTo(m_scroll + line); break;
        case SB_PAGEUP: ScrollTo(m_scroll - static_cast<int>(info.nPage)); break;
        case SB_PAGEDOWN: ScrollTo(m_scroll + static_cast<int>(info.nPage)); break;
        case SB_THUMBTRACK:
        // nTrackPos has 32 bits, while the message itself carries only 16 bits of the position.
        case SB_THUMBPOSITION: ScrollTo(info.nTrackPos); break;
        default: break;
      }
      return 0;
    }
    default:
      break;
  }
  return DefWindowProcW(m_panel, message, wParam, lParam);
}

void StationTiles::Paint() {
  PAINTSTRUCT ps;
  const HDC screen = BeginPaint(m_panel, &ps);
  RECT client{};
  GetClientRect(m_panel, &client);
  // Drawn off screen and copied at once: the user never sees a half-drawn tile.
  const HDC dc = CreateCompatibleDC(screen);
  // Made to match the screen DC, because a fresh memory DC holds a monochrome bitmap and would
  // yield another. The minimum of 1 covers a panel of no size.
  const HBITMAP bitmap = CreateCompatibleBitmap(screen, std::max<LONG>(1, client.right), std::max<LONG>(1, client.bottom));
  const HGDIOBJ oldBitmap = SelectObject(dc, bitmap);
  FillRect(dc, &client, GetSysColorBrush(COLOR_WINDOW));
  const HGDIOBJ oldFont = SelectObject(dc, PanelFont(m_panel));
  SetBkMode(dc, TRANSPARENT);

  const RECT gap = DialogRect(m_panel, kTileGapDu, kTileGapDu);
  const SIZE tile = TileSize();
  const int columns = Columns();
  for (std::size_t i = 0; i < m_tiles.size(); ++i) {
    const int column = static_cast<int>(i) % columns;
    const int row = static_cast<int>(i) / columns;
    // With gap 5, tiles of 210 by 130, 3 columns and a scroll of 40, tile 4 is in column 1, row 1:
    // left 5 + 215 = 220, top 5 + 135 - 40 = 100.
    RECT box{gap.right + column * (tile.cx + gap.right), gap.bottom + row * (tile.cy + gap.bottom) - m_scroll, 0, 0};
    box.right = box.left + tile.cx;
    box.bottom = box.top + tile.cy;
    if (box.bottom < 0 || box.top > client.bottom) continue;
    DrawTile(dc, box, m_tiles[i]);
  }
  if (GetFocus() == m_panel) {
    RECT focus = client;
    InflateRect(&focus, -1, -1);
    DrawFocusRect(dc, &focus);
  }
  BitBlt(screen, 0, 0, client.right, client.bottom, dc, 0, 0, SRCCOPY);
  // The bitmap must be out of the DC before it can be deleted.
  SelectObject(dc, oldFont);
  SelectObject(dc, oldBitmap);
  DeleteObject(bitmap);
  DeleteDC(dc);
  EndPaint(m_panel, &ps);
}

void StationTiles::DrawTile(HDC dc, const RECT& box, const TileView& tile) const {
  const HBRUSH back = CreateSolidBrush(tile.back);
  FillRect(dc, &box, back);
  DeleteObject(back);
  const HBRUSH frame = CreateSolidBrush(kTileFrame);
  FrameRect(dc, &box, frame);
  DeleteObject(frame);

  const RECT pad = DialogRect(m_panel, kTilePaddingDu, kTilePaddingDu);
  const int progressHeight = DialogRect(m_panel, 0, kProgressHeightDu).bottom;
  TEXTMETRICW metrics{};
  GetTextMetricsW(dc, &metrics);
  const int lineHeight = metrics.tmHeight;
  RECT inner{box.left + pad.right, box.top + pad.bottom, box.right - pad.right, box.bottom - pad.bottom};
  // The progress bar and the elapsed time keep the tile's foot; the lines
  // above them wrap and are cut where they would reach it.
  const RECT elapsed{inner.left, inner.bottom - lineHeight, inner.right, inner.bottom};
  // Measured from the foot up. With an inner bottom of 120, lines of 15, padding 5 and a bar of
  // 11, the time takes 105 to 120, the bar 89 to 100, and the text must end at 84.
  const RECT bar{inner.left, elapsed.top - pad.bottom - progressHeight, inner.right, elapsed.top - pad.bottom};
  const LONG textBottom = bar.top - pad.bottom;
  SetTextColor(dc, RGB(0, 0, 0));

  LONG y = inner.top;
  // Draws one text at y and moves y below it. An empty text takes no room, so the next one moves
  // up.
  const auto line = [&](const std::wstring& text, bool wrap, HFONT font) {
    if (text.empty() || y >= textBottom) return;
    const HGDIOBJ old = font ? SelectObject(dc, font) : nullptr;
    RECT r{inner.left, y, inner.right, textBottom};
    // DT_NOPREFIX keeps an ampersand in the text as it is. DT_EDITCONTROL leaves out a last
    // wrapped line that would show only in part.
    const UINT flags = DT_NOPREFIX | DT_LEFT | (wrap ? DT_WORDBREAK | DT_EDITCONTROL : DT_SINGLELINE | DT_END_ELLIPSIS);
    RECT measure = r;
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &measure, flags | DT_CALCRECT);
    r.bottom = std::min(textBottom, y + (measure.bottom - measure.top));
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r, flags);
    y = r.bottom;
    if (old) SelectObject(dc, old);
  };
  line(tile.word, false, m_bold);
  line(tile.location, false, nullptr);
  line(tile.identity, false, nullptr);
  line(tile.versions, true, nullptr);
  line(tile.phase, true, nullptr);
  line(tile.units, true, nullptr);

  const HBRUSH track = CreateSolidBrush(kProgressTrack);
  FillRect(dc, &bar, track);
  DeleteObject(track);
  RECT done = bar;
  // The cap at 100 keeps the fill inside the bar: 45 percent of 200 pixels fills 90.
  done.right = bar.left + static_cast<LONG>((bar.right - bar.left) * static_cast<LONG>(std::min(tile.percent, 100u)) / 100);
  const HBRUSH fill = CreateSolidBrush(kProgressFill);
  FillRect(dc, &done, fill);
  DeleteObject(fill);
  const HBRUSH barFrame = CreateSolidBrush(kTileFrame);
  FrameRect(dc, &bar, barFrame);
  DeleteObject(barFrame);
  RECT elapsedBox = elapsed;
  std::wstring text = std::to_wstring(tile.percent) + L" %";
  if (!tile.elapsed.empty()) text += L"    " + tile.elapsed;
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &elapsedBox, DT_NOPREFIX | DT_SINGLELINE | DT_LEFT);
}

}  // namespace varlo::win32
