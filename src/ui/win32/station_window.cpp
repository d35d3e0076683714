/*
 * Connects the station dialog to m_model: the controls' choices go in, and the device records come
 * back as tiles and result rows. Create makes the dialog, and OnInitDialog fills it before Create
 * returns. A file or a profile that loads ends in Started, which opens the start button and sets
 * two timers: Look polls the devices and Redraw shows the model's state. Run adds a message loop
 * of its own; a caller that uses Create alone must pump messages and offer them to PreTranslate.
 * m_window is null again once the window is destroyed, and the other methods depend on it.
 */
#include "ui/win32/station_window.h"

#include <commctrl.h>
#include <commdlg.h>

#include <array>
#include <utility>
#include <vector>

#include "app/language_choice.h"
#include "app/station_texts.h"
#include "platform/win32/wide_text.h"
#include "ui/win32/resource_ids.h"
#include "ui/win32/station_ids.h"

namespace varlo::win32 {

namespace {

// The results list's column widths in dialog units, in the header's order.
constexpr std::array<int, 8> kResultColumnsDu = {62, 50, 110, 70, 40, 80, 90, 40};
constexpr COLORREF kRefusalRed = RGB(0xd0, 0, 0);
// Room for a path the system's file dialogs give back.
constexpr DWORD kPathChars = 32768;

// Copies unit by unit: wchar_t is 16 bits on Windows, so surrogate pairs stay intact.
std::wstring Wide(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }

// A COLORREF keeps red in its lowest byte, so 0x1E88E5 becomes 0x00E5881E.
COLORREF FromRgb(std::uint32_t rgb) { return RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF); }

TileView ViewOf(const StationRecord& r) {
  const StationLook look = StationLookOf(r);
  TileView tile;
  tile.id = r.id;
  tile.word = ToWide(look.word);
  tile.back = FromRgb(look.rgb);
  tile.location = ToWide(StationDeviceText(r.location));
  tile.identity = ToWide(StationIdentityLine(r));
  tile.versions = ToWide(StationVersionsLine(r));
  tile.phase = ToWide(StationPhaseLine(r));
  tile.units = ToWide(StationUnitsLine(r));
  tile.percent = r.percent;
  // Left empty before the start, so the tile's foot shows the percentage alone.
  tile.elapsed = r.started ? ToWide(StationElapsed(r.elapsedMs)) : std::wstring();
  return tile;
}

// Gives the path the user picked, or nullopt when the dialog is cancelled or fails.
std::optional<std::string> AskForFile(HWND owner, const std::wstring& title, bool save) {
  std::wstring path(kPathChars, L'\0');
  // The buffer must keep its full length, since nMaxFile promises it to the dialog. The suggested
  // name therefore overwrites the first 11 characters instead of being assigned.
  if (save) path.replace(0, 11, L"station.csv");
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = owner;
  // Pairs of label and pattern, each ended by a null; the literal's own terminator adds the second
  // null that closes the list.
  ofn.lpstrFilter = save ? L"CSV files (*.csv)\0*.csv\0" : L"Firmware or release files (*.bin;*.zip)\0*.bin;*.zip\0All files (*.*)\0*.*\0";
  ofn.lpstrFile = path.data();
  ofn.nMaxFile = kPathChars;
  ofn.lpstrTitle = title.c_str();
  ofn.lpstrDefExt = save ? L"csv" : nullptr;
  ofn.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_NOCHANGEDIR |
              (save ? OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST : OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST);
  if (!(save ? GetSaveFileNameW(&ofn) : GetOpenFileNameW(&ofn))) return std::nullopt;
  // Cuts the buffer at the first null, or the unused rest would be converted too.
  path.resize(wcslen(path.c_str()));
  return FromWide(path);
}

}  // namespace

StationWindow::StationWindow(StationWindowSetup setup, StationWindowHooks hooks)
    : m_model(std::move(setup)), m_hooks(std::move(hooks)) {}

StationWindow::~StationWindow() {
  // WM_DESTROY arrives during this call and still uses the members, which live until the
  // destructor's body ends.
  if (m_window) DestroyWindow(m_window);
}

HWND StationWindow::Create(HINSTANCE instance) {
  if (!RegisterStationTiles(instance)) return nullptr;
  // Loaded before the dialog is made, because OnInitDialog already sets the icon while
  // CreateDialogParamW runs.
  m_icon = LoadIconW(instance, MAKEINTRESOURCEW(IDR_MAINFRAME));
  m_accelerators = LoadAcceleratorsW(instance, MAKEINTRESOURCEW(IDR_STATION_ACCELERATORS));
  return CreateDialogParamW(instance, MAKEINTRESOURCEW(IDD_STATION_DIALOG), nullptr, &StationWindow::DialogProc,
                            reinterpret_cast<LPARAM>(this));
}

void StationWindow::Run(HINSTANCE instance) {
  // Set before the window exists, so that its WM_DESTROY ends the loop below.
  m_ownLoop = true;
  if (!Create(instance)) return;
  ShowWindow(m_window, SW_SHOW);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (PreTranslate(message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

bool StationWindow::PreTranslate(MSG& message) {
  if (!m_window) return false;
  // Shortcuts go first, since IsDialogMessageW would otherwise use up the key itself.
  if (m_accelerators && TranslateAcceleratorW(m_window, m_accelerators, &message)) return true;
  return IsDialogMessageW(m_window, &message) != FALSE;
}

INT_PTR CALLBACK StationWindow::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    auto* self = reinterpret_cast<StationWindow*>(lParam);
    SetWindowLongPtrW(window, DWLP_USER, lParam);
    self->m_window = window;
    return self->OnInitDialog();
  }
  // Messages sent before WM_INITDIALOG, such as WM_SETFONT, find no pointer here and get the
  // default handling.
  auto* self = reinterpret_cast<StationWindow*>(GetWindowLongPtrW(window, DWLP_USER));
  return self ? self->Handle(message, wParam, lParam) : FALSE;
}

BOOL StationWindow::OnInitDialog() {
  if (m_icon) {
    SendMessageW(m_window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_icon));
    SendMessageW(m_window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_icon));
  }
  SetWindowTextW(m_window, ToWide(kStationTitle).c_str());
  const HWND target = Item(IDC_STATION_TARGET);
  for (const std::string& name : TargetNamesOf(m_model.Texts()))
    SendMessageW(target, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(ToWide(name).c_str()));
  // Entries count from 0, so this presets the second target.
  SendMessageW(target, CB_SETCURSEL, 1, 0);
  SetDlgItemTextW(m_window, IDC_STATION_FILE, Wide(m_model.Shared(kTextLoadFirmware)).c_str());
  SetDlgItemTextW(m_window, IDC_STATION_START, Wide(m_model.Shared(kTextUpgrade)).c_str());
  SetDlgItemTextW(m_window, IDC_STATION_FILE_LABEL, ToWide(kStationNoFile).c_str());
  SetStatus(kStationChooseHint, false);
  // Stop belongs to a profile's station alone.
  ShowWindow(Item(IDC_STATION_STOP), SW_HIDE);
  m_tiles.Attach(Item(IDC_STATION_TILES));
  AddResultColumns();
  // Comes last: a profile that loads runs on to Redraw, which needs the attached panel and the
  // list's columns.
  if (m_model.HasProfile()) LoadProfile();
  return TRUE;
}

void StationWindow::AddResultColumns() {
  const HWND list = Item(IDC_STATION_RESULTS);
  ListView_SetExtendedListViewStyle(list, LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES | LVS_EX_DOUBLEBUFFER);
  const std::vector<std::string>& header = StationResultHeader();
  for (std::size_t c = 0; c < header.size(); ++c) {
    // A header with more columns than widths reuses the last width.
    RECT width{0, 0, c < kResultColumnsDu.size() ? kResultColumnsDu[c] : kResultColumnsDu.back(), 0};
    MapDialogRect(m_window, &width);
    std::wstring title = ToWide(header[c]);
    LVCOLUMNW column{};
    column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
    column.pszText = title.data();
    column.cx = width.right;
    column.iSubItem = static_cast<int>(c);
    ListView_InsertColumn(list, static_cast<int>(c), &column);
  }
}

INT_PTR StationWindow::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_COMMAND:
      OnCommand(LOWORD(wParam), HIWORD(wParam));
      return TRUE;
    case WM_TIMER:
      if (wParam == kStationLookTimerId) Look();
      if (wParam == kStationRedrawTimerId) Redraw();
      return TRUE;
    case WM_CTLCOLORSTATIC:
      // Only a red status gets its own colours; for other controls FALSE keeps the default ones.
      // The brush is the system's and is not to be deleted.
      if (reinterpret_cast<HWND>(lParam) == Item(IDC_STATION_STATUS) && m_statusRed) {
        const auto dc = reinterpret_cast<HDC>(wParam);
        SetTextColor(dc, kRefusalRed);
        SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
        return reinterpret_cast<INT_PTR>(GetSysColorBrush(COLOR_BTNFACE));
      }
      return FALSE;
    case WM_CLOSE:
      // Dialogs by default turn WM_CLOSE into IDCANCEL, which OnCommand ignores, so the window has
      // to be destroyed here.
      DestroyWindow(m_window);
      return TRUE;
    case WM_DESTROY:
      KillTimer(m_window, kStationLookTimerId);
      KillTimer(m_window, kStationRedrawTimerId);
      // Keeps the destructor from destroying the window twice and makes PreTranslate let later
      // messages pass.
      m_window = nullptr;
      // In a caller's loop a quit message would end the caller as well.
      if (m_ownLoop) PostQuitMessage(0);
      return TRUE;
    default:
      return FALSE;
  }
}

void StationWindow::OnCommand(int control, int notification) {
  switch (control) {
    // The notification is not checked, because a shortcut arrives with 1 there where a click has
    // BN_CLICKED. The style bit is the button's own, while IsWindowVisible would also fail when
    // the parent is hidden.
    case IDC_STATION_FILE:
      // The shortcut arrives whether the button is there or not; a profile
      // hides it, a loaded file disables it.
      if (IsWindowEnabled(Item(IDC_STATION_FILE)) && (GetWindowLongW(Item(IDC_STATION_FILE), GWL_STYLE) & WS_VISIBLE))
        OnChooseFile();
      break;
    case IDC_STATION_START:
      // The shortcut arrives whether the button is enabled or not.
      if (IsWindowEnabled(Item(IDC_STATION_START)) && Model()) {
        Model()->StartWaiting();
        Redraw();
      }
      break;
    case IDC_STATION_STOP:
      // The running upgrades finish; no device is taken after them.
      if (Model()) Model()->StopTaking();
      // Start is enabled again only through Started.
      EnableWindow(Item(IDC_STATION_START), FALSE);
      EnableWindow(Item(IDC_STATION_STOP), FALSE);
      break;
    case IDC_STATION_ON_PLUG:
      // Before a station exists the box just keeps its state, and LoadFirmwareFile reads it when a
      // file is chosen.
      if (notification == BN_CLICKED && Model())
        Model()->SetUpgradeOnPlug(IsDlgButtonChecked(m_window, IDC_STATION_ON_PLUG) == BST_CHECKED);
      break;
    case IDC_STATION_SAVE:
      OnSaveResults();
      break;
    case IDCANCEL:
      // Escape leaves a running station alone; only the window's close ends it.
      break;
    default:
      break;
  }
}

void StationWindow::OnChooseFile() {
  const std::optional<std::string> path =
      m_hooks.chooseFile ? m_hooks.chooseFile() : AskForFile(m_window, Wide(m_model.Shared(kTextLoadFirmware)), false);
  if (path) LoadFirmwareFile(*path);
}

void StationWindow::OnSaveResults() {
  const std::optional<std::string> path =
      m_hooks.chooseResultsFile ? m_hooks.chooseResultsFile() : AskForFile(m_window, L"Save results", true);
  if (path && !SaveResults(*path)) SetStatus("The results could not be saved to " + *path, true);
}

bool StationWindow::LoadFirmwareFile(const std::string& path) {
  const int target = static_cast<int>(SendMessageW(Item(IDC_STATION_TARGET), CB_GETCURSEL, 0, 0));
  const bool onPlug = IsDlgButtonChecked(m_window, IDC_STATION_ON_PLUG) == BST_CHECKED;
  std::string refusal;
  // A failure without a reason leaves the status line as it was.
  if (!m_model.LoadFile(path, target, onPlug, refusal)) return refusal.empty() ? false : Refuse(refusal);
  Started();
  return true;
}

void StationWindow::LoadProfile() {
  // Nothing of the profile is the operator's to change, whatever comes of it.
  EnableWindow(Item(IDC_STATION_TARGET), FALSE);
  ShowWindow(Item(IDC_STATION_FILE), SW_HIDE);
  EnableWindow(Item(IDC_STATION_FILE), FALSE);
  EnableWindow(Item(IDC_STATION_ON_PLUG), FALSE);
  EnableWindow(Item(IDC_STATION_START), FALSE);
  std::string refusal;
  // After a refusal the controls stay disabled, Stop stays hidden and no timer starts.
  if (!m_model.LoadProfile(refusal)) {
    Refuse(refusal);
    return;
  }
  CheckDlgButton(m_window, IDC_STATION_ON_PLUG, m_model.ProfileUpgradeOnPlug() ? BST_CHECKED : BST_UNCHECKED);
  ShowWindow(Item(IDC_STATION_STOP), SW_SHOW);
  Started();
}

void StationWindow::Started() {
  EnableWindow(Item(IDC_STATION_TARGET), FALSE);
  EnableWindow(Item(IDC_STATION_FILE), FALSE);
  // Must be enabled before the focus is moved to it below.
  EnableWindow(Item(IDC_STATION_START), TRUE);
  SetDlgItemTextW(m_window, IDC_STATION_FILE_LABEL, ToWide(m_model.FileLine()).c_str());
  SetStatus(kStationLooking, false);
  // With the timers off, nothing polls or redraws by itself, and whoever set the hook has to drive
  // both.
  if (m_hooks.timers) {
    SetTimer(m_window, kStationLookTimerId, kStationLookMs, nullptr);
    SetTimer(m_window, kStationRedrawTimerId, kStationRedrawMs, nullptr);
  }
  // A disabled control keeps no focus: the keyboard goes on at the start.
  SendMessageW(m_window, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(Item(IDC_STATION_START)), TRUE);
  Redraw();
}

bool StationWindow::Refuse(const std::string& why) {
  SetStatus(why, true);
  return false;
}

void StationWindow::SetStatus(const std::string& text, bool red) {
  // The redraw timer calls this again and again; an unchanged line is not set, so it does not
  // flicker.
  if (text == m_status && red == m_statusRed) return;
  m_status = text;
  // Stored before the text is set, because the repaint that follows asks WM_CTLCOLORSTATIC for the
  // colour.
  m_statusRed = red;
  SetDlgItemTextW(m_window, IDC_STATION_STATUS, ToWide(text).c_str());
}

void StationWindow::Look() {
  if (Station* station = Model()) station->Poll();
}

void StationWindow::Redraw() {
  if (!Model()) return;
  const std::vector<StationRecord> records = m_model.Refresh();
  std::vector<TileView> tiles;
  // Unplugged devices lose their tile, but their rows in the results list remain.
  for (const StationRecord& r : records)
    if (r.present) tiles.push_back(ViewOf(r));
  m_tiles.Show(std::move(tiles));

  const HWND list = Item(IDC_STATION_RESULTS);
  const auto& results = m_model.Results();
  // Adds only the rows the list lacks: with 3 shown and 5 results it writes rows 3 and 4. Rows
  // already shown are not rewritten, so this counts on results being added at the end.
  for (int row = ListView_GetItemCount(list); row < static_cast<int>(results.size()); ++row) {
    const std::vector<std::string>& cells = results[static_cast<std::size_t>(row)];
    for (std::size_t c = 0; c < cells.size(); ++c) {
      std::wstring text = ToWide(cells[c]);
      LVITEMW item{};
      item.mask = LVIF_TEXT;
      item.iItem = row;
      item.iSubItem = static_cast<int>(c);
      item.pszText = text.data();
      // The first cell creates the row; the others can only be set on a row that exists.
      if (c == 0) ListView_InsertItem(list, &item);
      else ListView_SetItem(list, &item);
    }
  }
  // A refusal or a failed save stays readable, because the regular status never replaces a red one
  // here.
  if (!m_statusRed) SetStatus(m_model.StatusLine(records), false);
}

}  // namespace varlo::win32
