// The station window's devices: one tile per attached device, painted by
// the panel itself into an off-screen bitmap and copied in one piece, so a
// redraw never flickers. The panel repaints only when a tile changed.
// Window thread only.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace varlo::win32 {

// A tile as drawn: everything it shows, already in the window's words.
struct TileView {
  int id = 0;
  std::wstring word;  // the state word, bold
  COLORREF back = RGB(0xee, 0xee, 0xee);
  std::wstring location;
  std::wstring identity;
  std::wstring versions;
  std::wstring phase;
  std::wstring units;  // a release's units; empty for a single image
  unsigned percent = 0;
  std::wstring elapsed;  // empty before the start
  bool operator==(const TileView&) const = default;
};

// The window class of the panel, "VarloStationTiles", registered once per
// process before a template that holds one is made.
bool RegisterStationTiles(HINSTANCE instance);
inline constexpr const wchar_t* kStationTilesClass = L"VarloStationTiles";

class StationTiles {
public:
  StationTiles() = default;
  ~StationTiles();
  StationTiles(const StationTiles&) = delete;
  StationTiles& operator=(const StationTiles&) = delete;

  // The panel this draws: a control of the station window's template.
  void Attach(HWND panel);
  // The tiles to show, in order; repaints only when anything differs.
  void Show(std::vector<TileView> tiles);
  const std::vector<TileView>& Shown() const { return m_tiles; }
  // How many times the panel was told to repaint; tests see that an
  // unchanged look costs nothing.
  unsigned Repaints() const { return m_repaints; }

private:
  friend bool RegisterStationTiles(HINSTANCE instance);
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
  void Paint();
  void DrawTile(HDC dc, const RECT& box, const TileView& tile) const;
  // Tile size and columns from the window's dialog units: they follow the
  // font and the monitor's DPI as the template's controls do.
  SIZE TileSize() const;
  int Columns() const;
  void UpdateScroll();
  void ScrollTo(int position);
  void MakeFonts();

  HWND m_panel = nullptr;
  HFONT m_bold = nullptr;
  std::vector<TileView> m_tiles;
  int m_scroll = 0;  // pixels from the top
  unsigned m_repaints = 0;
};

}  // namespace varlo::win32
