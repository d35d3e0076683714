/*
 * Wraps DialogModel in a Win32 dialog: window messages pass from DialogProc to Handle and on to
 * the model, and the model acts on the controls through the view methods further down. The model
 * exists from OnInitDialog on, so handlers check for it where a message may come sooner. Calls
 * meant for worker threads touch no control themselves but post or send a message to the window.
 * Each way of closing ends the model before the controls go, and m_window turns null when the
 * window is gone, after which such calls are dropped.
 */
#include "ui/win32/main_dialog.h"

#include <commctrl.h>
#include <commdlg.h>

#include <utility>

#include "app/config_lookup.h"
#include "app/dialog_controls.h"
#include "platform/win32/wide_text.h"
#include "ui/win32/picture_pixels.h"
#include "ui/win32/resource_ids.h"

namespace varlo::win32 {

namespace {

// Bold and underline are in the mask although the log uses neither: with dwEffects at 0 this
// switches both off instead of leaving them as they were.
constexpr DWORD kLogFormatMask = CFM_SIZE | CFM_COLOR | CFM_FACE | CFM_BOLD | CFM_UNDERLINE;
static_assert(kLogFormatMask == 0xE0000005);

// The control table's style bits are the system's.
static_assert(control_style::kChild == WS_CHILD && control_style::kVisible == WS_VISIBLE &&
              control_style::kBorder == WS_BORDER && control_style::kVerticalScroll == WS_VSCROLL &&
              control_style::kTabStop == WS_TABSTOP && control_style::kPushButton == BS_PUSHBUTTON &&
              control_style::kEditMultiLine == ES_MULTILINE && control_style::kEditAutoVerticalScroll == ES_AUTOVSCROLL &&
              control_style::kEditReadOnly == ES_READONLY && control_style::kStaticOwnerDrawn == SS_OWNERDRAW &&
              control_style::kComboDropDownList == CBS_DROPDOWNLIST);

// The resource script's ids are the control table's.
static_assert(IDC_BUTTON_LOAD_FIRMWARE == ControlId(DialogControl::LoadFirmware) &&
              IDC_BUTTON_UPGRADE == ControlId(DialogControl::Upgrade) &&
              IDC_BUTTON_REPLY_PROBE == ControlId(DialogControl::ReplyProbe) &&
              IDC_BUTTON_STATUS_RESTART == ControlId(DialogControl::StatusRestart) &&
              IDC_BUTTON_COMMAND_MODE == ControlId(DialogControl::CommandMode) &&
              IDC_BUTTON_EXIT == ControlId(DialogControl::Exit) && IDC_PROGRESS == ControlId(DialogControl::Progress) &&
              IDC_LOG == ControlId(DialogControl::Log) && IDC_LOGO == ControlId(DialogControl::Logo) &&
              IDC_COMBO_LANGUAGE == ControlId(DialogControl::Language) &&
              IDC_LINK_PICTURE == ControlId(DialogControl::LinkPicture) &&
              IDC_COMBO_TARGET == ControlId(DialogControl::Target));

// wchar_t has 16 bits on Windows, so the UTF-16 units carry over unchanged. The size is passed
// because a view need not end in a zero.
std::wstring Wide(std::u16string_view text) {
  return std::wstring(reinterpret_cast<const wchar_t*>(text.data()), text.size());
}

// A rich edit reads text that opens like a rich-text document as markup;
// log lines are data and must show literally.
bool OpensLikeRichText(const std::wstring& text) {
  // rfind from position 0 can match only at the start, so this is a prefix test; the same marker
  // later in a line does not count.
  return text.rfind(L"{\\rtf", 0) == 0 || text.rfind(L"{\\urtf", 0) == 0;
}

}  // namespace

// This embedded icon serves only until OnInitDialog loads the one from the file.
MainDialog::MainDialog(MainDialogSetup setup) : m_setup(std::move(setup)) {
  m_hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDR_MAINFRAME));
}

// The order matters: the model is ended while the window still exists, Destroy then runs
// WM_DESTROY through Handle, which uses the model again, and the font goes last, when no control
// of a modeless dialog uses it any more. End is thus called more than once and has to bear it.
MainDialog::~MainDialog() {
  if (m_model) m_model->End();
  Destroy();
  if (m_controlFont != nullptr) DeleteObject(m_controlFont);
}

// Returns when the dialog has ended. m_modal is set before the call because the closing handlers,
// which run inside it, choose their way out by it.
void MainDialog::RunModal(HINSTANCE instance) {
  m_modal = true;
  DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_VARLO_IAP_DIALOG), nullptr, &MainDialog::DialogProc,
                  reinterpret_cast<LPARAM>(this));
  m_window = nullptr;
}

// Returns as soon as the dialog is set up; the caller's own message loop must then serve it. The
// object must outlive the window, which keeps a plain pointer to it.
HWND MainDialog::Create(HINSTANCE instance) {
  m_modal = false;
  return CreateDialogParamW(instance, MAKEINTRESOURCEW(IDD_VARLO_IAP_DIALOG), nullptr, &MainDialog::DialogProc,
                            reinterpret_cast<LPARAM>(this));
}

void MainDialog::Destroy() {
  // Does nothing for a modal dialog, which RunModal sees to its end, or for a window already gone.
  if (HWND window = m_window.load(); window != nullptr && !m_modal) DestroyWindow(window);
}

bool MainDialog::WorkerRunning() const { return m_model && m_model->WorkerRunning(); }

// The object arrives as lParam of WM_INITDIALOG and is kept in the window's user slot for later
// messages. m_window is set before OnInitDialog, which reads it.
INT_PTR CALLBACK MainDialog::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    auto* dialog = reinterpret_cast<MainDialog*>(lParam);
    SetWindowLongPtrW(window, DWLP_USER, lParam);
    dialog->m_window = window;
    return dialog->OnInitDialog();
  }
  auto* dialog = reinterpret_cast<MainDialog*>(GetWindowLongPtrW(window, DWLP_USER));
  // Some messages, such as WM_SETFONT, come before WM_INITDIALOG, when the slot is still empty;
  // FALSE leaves them to the system.
  if (dialog == nullptr) return FALSE;
  return dialog->Handle(message, wParam, lParam);
}

// TRUE means the message is dealt with; FALSE lets the dialog manager do its usual work.
INT_PTR MainDialog::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_PAINT:
      OnPaint();
      return TRUE;
    case WM_QUERYDRAGICON:
      // One of the few messages whose answer a dialog procedure returns directly, so the icon
      // handle takes the place of TRUE.
      return reinterpret_cast<INT_PTR>(m_hIcon);
    case WM_DRAWITEM:
      OnDrawItem(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
      return TRUE;
    case WM_COMMAND:
      OnCommand(LOWORD(wParam), HIWORD(wParam));
      return TRUE;
    case WM_TIMER:
      if (wParam == kLinkTimerId && m_model) m_model->OnLinkTimerTick();
      return TRUE;
    case WM_LOG_TEXT:
      if (m_model) m_model->OnLogText(static_cast<unsigned>(wParam));
      return TRUE;
    case WM_PROGRESS:
      // Another kind of step is no step of ours.
      if (m_model && (wParam == PROGRESS_SET_RANGE || wParam == PROGRESS_SET_POS))
        m_model->OnProgress(wParam == PROGRESS_SET_RANGE ? ProgressValue::Range : ProgressValue::Position,
                            static_cast<std::uint32_t>(lParam));
      return TRUE;
    case kWmRunTask: {
      // Takes over the function that Post allocated, so it is freed after the run, also if the
      // task throws.
      std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(lParam));
      if (task && *task) (*task)();
      return TRUE;
    }
    // The window and its controls still exist at this point, so the timer can be stopped and the
    // queue emptied by handle.
    case WM_DESTROY:
      if (m_model) m_model->End();
      KillTimer(m_window, kLinkTimerId);
      DropPendingTasks();
      return FALSE;
    case WM_NCDESTROY:
      // The last message of the window: from here on Post, PostLogCode and SendProgressStep find
      // null and send nothing.
      m_window = nullptr;
      return FALSE;
    default:
      return FALSE;
  }
}

// Control handles, pictures and log format are prepared before the model is made, because the
// model gets this object to call back and may do so as early as Open. The timer starts last, so
// its first tick finds an open model.
BOOL MainDialog::OnInitDialog() {
  HWND window = m_window;
  m_progress = GetDlgItem(window, IDC_PROGRESS);
  m_log = GetDlgItem(window, IDC_LOG);
  m_comboLanguage = GetDlgItem(window, IDC_COMBO_LANGUAGE);
  m_comboTarget = GetDlgItem(window, IDC_COMBO_TARGET);

  // The icon file replaces the embedded icon, also when it cannot be read.
  const std::wstring iconPath = ToWide(m_setup.lookup.Locate(kIconFileName));
  // If loading fails the handle is null, which is why OnPaint tests it before drawing.
  m_hIcon = static_cast<HICON>(
      LoadImageW(nullptr, iconPath.c_str(), IMAGE_ICON, 0, 0, LR_LOADFROMFILE | LR_CREATEDIBSECTION));
  SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
  SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));
  LoadPictures();

  ApplyControlFonts();
  DialogModelOptions options;
  options.uiLanguage = m_setup.uiLanguage;
  options.localTime = m_setup.localTime;
  // The constructor below takes the backend by reference; this shared pointer goes along so that
  // the backend can outlive the dialog's own setup.
  options.keepAlive = m_setup.backend;
  options.historyPath = m_setup.historyPath;
  options.notices = m_setup.notices;
  // Moves the texts out of m_setup, so they can be used for one initialisation only.
  m_model = std::make_unique<DialogModel>(*this, *this, *m_setup.backend, *m_setup.clock,
                                          std::move(m_setup.texts.texts), m_setup.texts.failureReason, options);
  m_model->Open();

  if (m_setup.watchDevices) SetTimer(window, kLinkTimerId, static_cast<UINT>(kLinkTimerPeriod.count()), nullptr);
  return TRUE;
}

void MainDialog::LoadPictures() {
  // The order is relied on elsewhere: OnDrawItem takes image 0 as the logo, and LinkPicture takes
  // 1 for link up and 2 for link down.
  constexpr std::string_view kNames[] = {kLogoPictureName, kOnPictureName, kOffPictureName};
  for (std::size_t i = 0; i < m_images.size(); ++i)
    m_images[i].Load(ToWide(m_setup.lookup.Locate(kNames[i])));
}

void MainDialog::ApplyControlFonts() {
  // The format is kept as a member and applied anew for each insertion; AppendLogText changes only
  // its colour.
  m_logFormat = CHARFORMATW{};
  m_logFormat.dwMask = kLogFormatMask;
  m_logFormat.dwEffects = 0;
  m_logFormat.yHeight = kLogTextHeightTwips;
  m_logFormat.crTextColor = kLogBlack;
  lstrcpynW(m_logFormat.szFaceName, ToWide(kLogFontFace).c_str(), LF_FACESIZE);

  // Made once and kept until the destructor, since WM_SETFONT does not hand the font over to the
  // controls.
  if (m_controlFont == nullptr)
    m_controlFont = CreateFontW(kControlFontCellHeight, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, ANSI_CHARSET,
                                OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, FF_SWISS | DEFAULT_PITCH,
                                ToWide(kControlFontFace).c_str());
  for (DialogControl control : kControlFontOrder)
    SendDlgItemMessageW(m_window, ControlId(control), WM_SETFONT, reinterpret_cast<WPARAM>(m_controlFont), TRUE);
}

void MainDialog::OnPaint() {
  HWND window = m_window;
  PAINTSTRUCT paint;
  // Needed even when nothing is drawn: without BeginPaint and EndPaint the area stays invalid and
  // WM_PAINT keeps coming.
  HDC dc = BeginPaint(window, &paint);
  if (IsIconic(window)) {
    SendMessageW(window, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    RECT client;
    GetClientRect(window, &client);
    const IconOrigin origin = CentredIconOrigin(client.right - client.left, client.bottom - client.top,
                                                GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON));
    if (m_hIcon != nullptr) DrawIcon(dc, origin.x, origin.y, m_hIcon);
  }
  EndPaint(window, &paint);
  // The dialog paints over its children's areas, so the pictures come back
  // after it, each painted by its own area.
  if (!IsIconic(window)) {
    // Each area then asks for its picture through WM_DRAWITEM. No erase is requested, as
    // OnDrawItem fills the background itself. Only the children are invalidated, so this does not
    // set off another paint of the dialog.
    InvalidateRect(GetDlgItem(window, IDC_LOGO), nullptr, FALSE);
    InvalidateRect(GetDlgItem(window, IDC_LINK_PICTURE), nullptr, FALSE);
  }
}

void MainDialog::OnDrawItem(const DRAWITEMSTRUCT& item) {
  const Picture* picture = nullptr;
  if (item.CtlID == IDC_LOGO)
    picture = &m_images[0];
  else if (item.CtlID == IDC_LINK_PICTURE)
    picture = LinkPicture();
  else
    return;
  // Blended once over the dialog's own background, never over an earlier
  // copy of itself.
  FillRect(item.hDC, &item.rcItem, GetSysColorBrush(COLOR_BTNFACE));
  // Drawn from the area's top left corner, not stretched to fill it.
  picture->Draw(item.hDC, item.rcItem.left, item.rcItem.top);
}

void MainDialog::OnCommand(int control, int notification) {
  // Controls can send notifications while the dialog is still being set up; without a model there
  // is nobody to act on them.
  if (!m_model) return;
  switch (control) {
    // Enter, Escape and the title bar's close button arrive under these two ids, so no
    // notification code is checked.
    case IDOK:
    case IDCANCEL:
      EndDialogNow(control);
      return;
    case IDC_BUTTON_LOAD_FIRMWARE:
      if (notification == BN_CLICKED) OnLoadFirmware();
      return;
    case IDC_BUTTON_UPGRADE:
      if (notification == BN_CLICKED) m_model->OnUpgrade();
      return;
    case IDC_BUTTON_STATUS_RESTART:
      if (notification == BN_CLICKED) m_model->OnStatusRestart();
      return;
    case IDC_BUTTON_REPLY_PROBE:
      if (notification == BN_CLICKED) m_model->OnReplyProbe();
      return;
    case IDC_BUTTON_COMMAND_MODE:
      if (notification == BN_CLICKED) m_model->OnCommandMode();
      return;
    case IDC_BUTTON_EXIT:
      if (notification == BN_CLICKED) OnExit();
      return;
    case IDC_COMBO_LANGUAGE:
      if (notification == CBN_SELCHANGE) m_model->OnLanguageSelChange();
      return;
    case IDC_COMBO_TARGET:
      // The index is passed on as the box gives it, which is -1 (CB_ERR) when nothing is selected.
      if (notification == CBN_SELCHANGE)
        m_model->OnTargetSelChange(static_cast<int>(SendMessageW(m_comboTarget, CB_GETCURSEL, 0, 0)));
      return;
    default:
      return;
  }
}

// Read at the moment of painting, so the picture shows the link as it is then. With no model it
// counts as down.
const Picture* MainDialog::LinkPicture() const {
  const bool linkUp = m_model && m_model->LinkUp();
  return linkUp ? &m_images[1] : &m_images[2];
}

void MainDialog::OnLoadFirmware() {
  // Hands the model a way to ask for a file instead of a path, so the model decides whether and
  // when the chooser opens. A chooser given in the setup replaces the system's dialog.
  m_model->OnLoadFirmware([this] { return m_setup.chooseFirmware ? m_setup.chooseFirmware() : ChooseFirmwareFile(); });
}

std::optional<std::string> MainDialog::ChooseFirmwareFile() {
  // Zeroed because the dialog reads the buffer as its initial file name. It holds 260 * 4 = 1040
  // characters with the final zero.
  wchar_t path[MAX_PATH * 4] = {};
  OPENFILENAMEW dialog{};
  dialog.lStructSize = sizeof dialog;
  dialog.hwndOwner = m_window;
  dialog.lpstrFilter = L"Firmware Files (*.bin)\0*.bin\0\0";
  dialog.lpstrFile = path;
  dialog.nMaxFile = static_cast<DWORD>(std::size(path));
  dialog.lpstrDefExt = L"*.bin";
  dialog.Flags = OFN_HIDEREADONLY | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_EXPLORER;
  // Cancelling and a failure of the dialog, such as a path too long for the buffer, both come back
  // as no file.
  if (!GetOpenFileNameW(&dialog)) return std::nullopt;
  return FromWide(path);
}

// The quit message ends the modal dialog's own loop, so RunModal returns. A modeless dialog shares
// its caller's loop, which must go on, so there only the window is destroyed.
void MainDialog::OnExit() {
  m_model->End();
  if (m_modal)
    PostQuitMessage(0);
  else
    DestroyWindow(m_window);
}

void MainDialog::EndDialogNow(int result) {
  // Closed first, so a worker waiting on a progress step returns and nothing
  // more reaches the controls being destroyed.
  m_model->End();
  // EndDialog is for modal dialogs; a modeless one would merely be hidden by it and has to be
  // destroyed.
  if (m_modal)
    EndDialog(m_window, result);
  else
    DestroyWindow(m_window);
}

// --- LanguageView ------------------------------------------------------

void MainDialog::SetWindowTitle(std::u16string_view title) { SetWindowTextW(m_window, Wide(title).c_str()); }

void MainDialog::SetButtonCaption(LanguageButton button, std::u16string_view caption) {
  // The LanguageButton value serves directly as the control id; a button the dialog does not have
  // is skipped. The temporary wide string lives until the call returns.
  if (HWND control = GetDlgItem(m_window, button); control != nullptr) SetWindowTextW(control, Wide(caption).c_str());
}

void MainDialog::AddLanguageEntry(std::u16string_view name) {
  SendMessageW(m_comboLanguage, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Wide(name).c_str()));
}

void MainDialog::SelectLanguageEntry(int index) { SendMessageW(m_comboLanguage, CB_SETCURSEL, index, 0); }

// Gives -1 (CB_ERR) when no entry is selected.
int MainDialog::SelectedLanguageEntry() const {
  return static_cast<int>(SendMessageW(m_comboLanguage, CB_GETCURSEL, 0, 0));
}

// --- DialogView --------------------------------------------------------

void MainDialog::AppendLogText(std::string_view text, LogColor color) {
  // Colours only the text inserted now, because the format is applied at an empty selection and
  // earlier lines keep theirs.
  m_logFormat.crTextColor = color == LogColor::Red ? kLogRed : kLogBlack;
  InsertLogText(ToWide(text));
  // Posted, not sent, so the log scrolls once the message loop runs again, with the new text in
  // place.
  PostMessageW(m_log, WM_VSCROLL, SB_BOTTOM, 0);
}

// Appends in three steps whose order counts: put the caret at the end, set the format there, then
// replace the empty selection. The format thus falls on the new text, and a selection the user
// made is not overwritten.
void MainDialog::InsertLogText(const std::wstring& text) {
  if (OpensLikeRichText(text)) {
    // The opening brace on its own first, so nothing is read as markup.
    InsertLogText(text.substr(0, 1));
    // The recursion stops after one level: "{\rtf1" is split into "{" and "\rtf1", and neither
    // part opens like markup.
    InsertLogText(text.substr(1));
    return;
  }
  const LONG end = GetWindowTextLengthW(m_log);
  CHARRANGE range{end, end};
  SendMessageW(m_log, EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&range));
  // ApplyControlFonts leaves the size at 0, and the control refuses a format whose size it does
  // not know.
  m_logFormat.cbSize = sizeof m_logFormat;
  SendMessageW(m_log, EM_SETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&m_logFormat));
  SendMessageW(m_log, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
}

void MainDialog::SetLogText(std::string_view text) {
  const std::wstring wide = ToWide(text);
  // Setting the whole text would read markup too, so such text goes into the emptied log by way of
  // InsertLogText, in the colour last used.
  if (OpensLikeRichText(wide)) {
    SetWindowTextW(m_log, L"");
    InsertLogText(wide);
    return;
  }
  SetWindowTextW(m_log, wide.c_str());
}

void MainDialog::SetProgressRange(std::uint16_t upper) {
  // The message packs both limits into one argument, 16 bits each, hence the 16-bit upper limit.
  SendMessageW(m_progress, PBM_SETRANGE, 0, MAKELPARAM(0, upper));
}

void MainDialog::SetProgressPosition(std::uint32_t position) {
  SendMessageW(m_progress, PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

void MainDialog::RepaintWindow(bool /*linkUp: read again when the link area paints*/) {
  // Only marks the window and its children as invalid; the link area picks its picture when its
  // paint message is handled.
  RedrawWindow(m_window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

void MainDialog::AddTargetEntry(std::string_view name) {
  SendMessageW(m_comboTarget, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(ToWide(name).c_str()));
}

void MainDialog::SelectTargetEntry(int index) { SendMessageW(m_comboTarget, CB_SETCURSEL, index, 0); }

// --- UiThread ----------------------------------------------------------

void MainDialog::Post(std::function<void()> task) {
  // Loaded once, so the test and the post use the same handle even if the window goes away in
  // between.
  HWND window = m_window.load();
  if (window == nullptr) return;
  // The message carries a plain pointer, so ownership travels with it: the kWmRunTask handler or
  // DropPendingTasks deletes the function, or the next line does if posting fails.
  auto* carried = new std::function<void()>(std::move(task));
  if (!PostMessageW(window, kWmRunTask, 0, reinterpret_cast<LPARAM>(carried))) delete carried;
}

// A window that is gone drops what it is given, as a posted task would be.
bool MainDialog::PostLogCode(unsigned code) {
  // Posted, so the caller goes on without waiting for the log; the handler passes the code to the
  // model.
  if (HWND window = m_window.load(); window != nullptr)
    PostMessageW(window, WM_LOG_TEXT, static_cast<WPARAM>(code), kWorkerLogArgument);
  return true;
}

// Sent, not posted: the calling worker stands still until the window's thread has handled the
// step. That thread must therefore not block waiting for the worker, or neither would go on.
bool MainDialog::SendProgressStep(ProgressValue which, std::uint32_t value) {
  // Returns early, with nothing done, once the window is destroyed.
  if (HWND window = m_window.load(); window != nullptr)
    SendMessageW(window, WM_PROGRESS, which == ProgressValue::Range ? PROGRESS_SET_RANGE : PROGRESS_SET_POS,
                 static_cast<LPARAM>(value));
  return true;
}

// Deletes queued tasks without running them. Their messages would vanish with the window, and the
// functions they point to would leak.
void MainDialog::DropPendingTasks() {
  MSG message;
  while (PeekMessageW(&message, m_window, kWmRunTask, kWmRunTask, PM_REMOVE))
    delete reinterpret_cast<std::function<void()>*>(message.lParam);
}

}  // namespace varlo::win32
