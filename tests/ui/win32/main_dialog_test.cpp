// The dialog of template 102 made for real (hidden from nobody, but never
// run modally): what the model's calls do to its controls.
#include "ui/win32/main_dialog.h"

#include <commctrl.h>
#include <dbt.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "emulator/device_emulator.h"
#include "emulator/emulated_hid_backend.h"
#include "platform/utf.h"
#include "platform/win32/wide_text.h"
#include "support/dialog_texts.h"
#include "support/fake_hid.h"
#include "ui/win32/resource_ids.h"
#include "ui/win32/system_restart.h"
#include "upgrade/run_lines.h"

namespace varlo::win32 {
namespace {

// The length excludes the terminator, so one more character is reserved for GetWindowTextW to
// write it. The second resize then cuts the string to the count really copied, which turns an
// empty caption into an empty string.
std::wstring TextOf(HWND window) {
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  return text;
}

class MainDialogTest : public ::testing::Test {
protected:
  // Builds the dialog in the order its parts depend on: process-wide libraries, then the setup,
  // then the window, then the log handle. When the window cannot be made the skip keeps the test
  // body from running, but TearDown still runs, so it has to cope with a half-built fixture.
  void SetUp() override {
    static const bool ready = [] {
      // Loading the library registers the rich edit window class, which must exist before a
      // template that uses it is created. The handle is never freed, so the class stays registered
      // for the later tests.
      LoadLibraryW(L"RICHED20.DLL");
      INITCOMMONCONTROLSEX controls{sizeof controls, ICC_WIN95_CLASSES};
      InitCommonControlsEx(&controls);
      CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
      return true;
    }();
    (void)ready;
    MainDialogSetup setup;
    // MakeBackend is virtual and called from SetUp rather than a constructor, so a derived
    // fixture's override runs and its members already exist by then.
    setup.backend = MakeBackend();
    setup.clock = &clock;
    setup.texts.texts = test::NamedTextBlocks();
    setup.uiLanguage = 0x0409;
    setup.localTime = test::NineFiveSeven;
    setup.watchDevices = WatchDevices();
    // Stands in for the file chooser: it counts each opening and hands back chosenFile, which is
    // empty unless a test fills it.
    setup.chooseFirmware = [this]() -> std::optional<std::string> {
      ++choosersOpened;
      return chosenFile;
    };
    dialog = std::make_unique<MainDialog>(std::move(setup));
    window = dialog->Create(GetModuleHandleW(nullptr));
    if (window == nullptr)
      GTEST_SKIP() << "no window can be made here: wine has no display (run under Xvfb, or give the prefix "
                      "the fallback driver: HKCU\\Software\\Wine\\Drivers Graphics=x11,null)";
    log = GetDlgItem(window, IDC_LOG);
  }

  virtual std::shared_ptr<HidBackend> MakeBackend() { return std::make_shared<test::FakeHidBackend>(clock); }
  virtual bool WatchDevices() const { return false; }

  void Pump() {
    MSG message;
    // The null window takes messages for every window of this thread. Peeking also lets messages
    // sent from other threads run, which frees a worker blocked in a send.
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }

  // Pumps until `done`; gives up after a generous number of rounds so a
  // fault fails the test instead of hanging it.
  template <typename Done>
  bool PumpUntil(Done done) {
    for (int round = 0; round < 5000 && !done(); ++round) {
      Pump();
      // With no handles to wait for, this sleeps until a message arrives or one millisecond
      // passes, so workers get time without the loop spinning.
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 1, QS_ALLINPUT);
    }
    // Asks once more, so a condition that came true in the very last round still counts.
    return done();
  }

  // Reads the colour of a line's first character by selecting just that character and asking for
  // the selection's format. The log's selection is left changed afterwards.
  COLORREF ColourOfLine(int line) {
    const LRESULT start = SendMessageW(log, EM_LINEINDEX, static_cast<WPARAM>(line), 0);
    CHARRANGE range{static_cast<LONG>(start), static_cast<LONG>(start + 1)};
    SendMessageW(log, EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&range));
    CHARFORMATW format{};
    // The control tells the versions of this structure apart by its size, so it must be set before
    // the call.
    format.cbSize = sizeof format;
    SendMessageW(log, EM_GETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&format));
    return format.crTextColor;
  }

  // Declared before the dialog, which keeps a pointer to it. Members are destroyed in reverse, so
  // the clock outlives the dialog.
  VirtualClock clock;
  int choosersOpened = 0;
  std::optional<std::string> chosenFile;
  std::unique_ptr<MainDialog> dialog;
  HWND window = nullptr;
  HWND log = nullptr;
};

// The texts are named by block and number, so "en-2" proves both that language 0x0409 chose the
// English block and that the caption takes its text number 2.
TEST_F(MainDialogTest, OpensLabelledWithTheChosenBlockAndTheMasterTarget) {
  EXPECT_EQ(TextOf(window), L"en-2");
  EXPECT_EQ(TextOf(GetDlgItem(window, IDC_BUTTON_LOAD_FIRMWARE)), L"en-3");
  EXPECT_EQ(TextOf(GetDlgItem(window, IDC_BUTTON_COMMAND_MODE)), L"en-8");
  HWND targets = GetDlgItem(window, IDC_COMBO_TARGET);
  EXPECT_EQ(SendMessageW(targets, CB_GETCOUNT, 0, 0), 2);
  EXPECT_EQ(SendMessageW(targets, CB_GETCURSEL, 0, 0), 1);
  EXPECT_EQ(SendMessageW(GetDlgItem(window, IDC_COMBO_LANGUAGE), CB_GETCURSEL, 0, 0), 0);

  // Picking the other language re-labels at once; the targets stay.
  SendMessageW(GetDlgItem(window, IDC_COMBO_LANGUAGE), CB_SETCURSEL, 1, 0);
  // CB_SETCURSEL does not notify the parent by itself, so the test sends the CBN_SELCHANGE a
  // user's choice would cause.
  SendMessageW(window, WM_COMMAND, MAKEWPARAM(IDC_COMBO_LANGUAGE, CBN_SELCHANGE), 0);
  EXPECT_EQ(TextOf(window), L"zh-2");
  EXPECT_EQ(TextOf(GetDlgItem(window, IDC_BUTTON_EXIT)), L"zh-7");
  EXPECT_EQ(SendMessageW(targets, CB_GETCURSEL, 0, 0), 1);
}

TEST_F(MainDialogTest, GivesTheArialControlFontToTheButtonsAndListsOnly) {
  LOGFONTW font{};
  ASSERT_NE(GetObjectW(dialog->ControlFont(), sizeof font, &font), 0);
  // A positive height asks the font mapper for a cell height, a negative one for a character
  // height, so the sign matters as much as the 17.
  EXPECT_EQ(font.lfHeight, 17);
  EXPECT_EQ(font.lfWeight, FW_NORMAL);
  EXPECT_EQ(font.lfCharSet, ANSI_CHARSET);
  EXPECT_EQ(font.lfPitchAndFamily, FF_SWISS | DEFAULT_PITCH);
  EXPECT_STREQ(font.lfFaceName, L"Arial");
  for (int control : {1000, 1001, 1002, 1003, 1005, 1006, 1013, 1015})
    EXPECT_EQ(reinterpret_cast<HFONT>(SendDlgItemMessageW(window, control, WM_GETFONT, 0, 0)), dialog->ControlFont())
        << control;
  // The log must keep out of the shared font, since its look comes from the character format
  // checked next.
  EXPECT_NE(reinterpret_cast<HFONT>(SendMessageW(log, WM_GETFONT, 0, 0)), dialog->ControlFont());

  const CHARFORMATW& format = dialog->LogFormat();
  EXPECT_EQ(format.dwMask, 0xE0000005u);
  EXPECT_EQ(format.dwEffects, 0u);
  // Rich edit heights are in twips, twenty to a point, so 250 is 12.5 points.
  EXPECT_EQ(format.yHeight, 250);
  EXPECT_STREQ(format.szFaceName, L"Arial");
}

// Code 8 has no text and yields a line with the time stamp alone, black although its lParam is the
// same 2 as that of the red lines. The direct reply gets no stamp. That makes four lines: red,
// black, black, red.
TEST_F(MainDialogTest, PostedLogCodesBecomeTimestampedLinesInTheirColours) {
  PostMessageW(window, WM_LOG_TEXT, LOG_FILE_OPEN_FAILED, 2);
  PostMessageW(window, WM_LOG_TEXT, 8, 2);
  // The posted codes must be handled before the direct call, which writes at once on this thread.
  // Without this pump "direct" would come first.
  Pump();
  dialog->Model()->Events().Log({LINE_UNIT_REPLY, "direct"});
  PostMessageW(window, WM_LOG_TEXT, LOG_NO_FIRMWARE, 2);
  Pump();
  EXPECT_EQ(TextOf(log), L"[09:05:07] en-9\r\n[09:05:07] \r\ndirect\r\n[09:05:07] en-16\r\n");
  EXPECT_EQ(ColourOfLine(0), RGB(255, 0, 0));
  EXPECT_EQ(ColourOfLine(1), RGB(0, 0, 0));
  EXPECT_EQ(ColourOfLine(2), RGB(0, 0, 0));
  EXPECT_EQ(ColourOfLine(3), RGB(255, 0, 0));
}

TEST_F(MainDialogTest, ShowsTextThatLooksLikeMarkupLiterally) {
  // A unit's reply is the device's own bytes.
  const std::string markup = "{\\rtf1 \\b bold}";
  // No pump follows, because a line logged from the window's own thread is in the control when the
  // call returns.
  dialog->Model()->Events().Log({LINE_UNIT_REPLY, markup});
  EXPECT_EQ(TextOf(log), L"{\\rtf1 \\b bold}\r\n");
}

TEST_F(MainDialogTest, TheThousandthLogLineClearsTheViewAndStartsIt) {
  // 999 sent codes and one direct line fill the view to 1000 lines. The line after them finds it
  // full, so the old text goes and the new line stands alone.
  for (int line = 0; line < 999; ++line) SendMessageW(window, WM_LOG_TEXT, LOG_UPGRADE_DONE, 0);
  dialog->Model()->Events().Log(LINE_COMMAND_MODE_FAILED);
  EXPECT_EQ(SendMessageW(log, EM_GETLINECOUNT, 0, 0), 1001);  // and the empty last one
  SendMessageW(window, WM_LOG_TEXT, LOG_UPGRADE_FAILED, 0);
  EXPECT_EQ(TextOf(log), L"[09:05:07] en-17\r\n");
}

TEST_F(MainDialogTest, ProgressMessagesSetTheBarsRangeAndPosition) {
  HWND bar = GetDlgItem(window, IDC_PROGRESS);
  // The bar's upper limit comes from the low word, 5. The high word, 1, must not turn up as the
  // lower limit, which stays 0.
  SendMessageW(window, WM_PROGRESS, PROGRESS_SET_RANGE, 0x00010005);
  EXPECT_EQ(SendMessageW(bar, PBM_GETRANGE, TRUE, 0), 0);  // low limit
  EXPECT_EQ(SendMessageW(bar, PBM_GETRANGE, FALSE, 0), 5);
  // A position past the end stops at the upper limit, so 9 reads back as 5. The unknown request 3
  // that follows must then leave the 5 in place, although its lParam is 0.
  SendMessageW(window, WM_PROGRESS, PROGRESS_SET_POS, 9);
  EXPECT_EQ(SendMessageW(bar, PBM_GETPOS, 0, 0), 5);
  SendMessageW(window, WM_PROGRESS, 3, 0);
  EXPECT_EQ(SendMessageW(bar, PBM_GETPOS, 0, 0), 5);
  SendMessageW(window, WM_PROGRESS, PROGRESS_SET_POS, 0);
  EXPECT_EQ(SendMessageW(bar, PBM_GETPOS, 0, 0), 0);
}

// The window thread's view of its messages: what was sent to its window
// procedure and what it took from its queue.
std::vector<UINT> g_sentMessages;
// Global because a hook procedure is a plain function that gets no pointer to the test. The test
// clears both lists before it sets the hooks.
std::vector<UINT> g_queuedMessages;

LRESULT CALLBACK RecordSent(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HC_ACTION) g_sentMessages.push_back(reinterpret_cast<const CWPSTRUCT*>(lParam)->message);
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

LRESULT CALLBACK RecordQueued(int code, WPARAM wParam, LPARAM lParam) {
  // This hook also runs when a message is only peeked at and left in the queue. Counting removals
  // alone records each message once.
  if (code == HC_ACTION && wParam == PM_REMOVE)
    g_queuedMessages.push_back(reinterpret_cast<const MSG*>(lParam)->message);
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

// Progress arrives as a sent message and a log line as a posted one. The worker therefore waits in
// Progress until this thread pumps, while Log returns without waiting.
TEST_F(MainDialogTest, WorkersReachTheControlsThroughTheWindowsQueue) {
  g_sentMessages.clear();
  g_queuedMessages.clear();
  HHOOK sentHook = SetWindowsHookExW(WH_CALLWNDPROC, RecordSent, nullptr, GetCurrentThreadId());
  HHOOK queuedHook = SetWindowsHookExW(WH_GETMESSAGE, RecordQueued, nullptr, GetCurrentThreadId());
  std::atomic<bool> sent{false};
  std::thread worker([&] {
    dialog->Model()->Events().Progress(ProgressValue::Position, 40);
    dialog->Model()->Events().Log(LOG_UPGRADE_DONE);
    sent = true;
  });
  // Joining before this pump would deadlock: the worker would wait for the window's thread and
  // that thread for the worker.
  EXPECT_TRUE(PumpUntil([&] { return sent.load(); }));
  worker.join();
  // The worker may have posted its log line after the last round of pumping, so the queue is
  // emptied once more before the text is read.
  Pump();
  EXPECT_EQ(SendMessageW(GetDlgItem(window, IDC_PROGRESS), PBM_GETPOS, 0, 0), 40);
  EXPECT_EQ(TextOf(log), L"[09:05:07] en-18\r\n");
  UnhookWindowsHookEx(sentHook);
  UnhookWindowsHookEx(queuedHook);
  // As real window messages, for whoever watches the dialog's traffic.
  EXPECT_NE(std::find(g_sentMessages.begin(), g_sentMessages.end(), WM_PROGRESS), g_sentMessages.end());
  EXPECT_NE(std::find(g_queuedMessages.begin(), g_queuedMessages.end(), WM_LOG_TEXT), g_queuedMessages.end());
}

// The worker is joined without any pumping, so the test ends only if Progress returns at once when
// the window is gone. A step that still waited for the window would hang in the join.
TEST_F(MainDialogTest, CancelEndsTheDialogAndReleasesAWorkerWaitingOnIt) {
  SendMessageW(window, WM_COMMAND, IDCANCEL, 0);
  EXPECT_FALSE(IsWindow(window));
  // Nobody pumps any more: a progress step must not wait for the gone window.
  std::thread worker([&] { dialog->Model()->Events().Progress(ProgressValue::Position, 1); });
  worker.join();
}

TEST_F(MainDialogTest, TheFileButtonWhileBusyOpensNoChooser) {
  // Taking the claim makes the device busy without starting a run. The second click, after EndRun,
  // shows that the claim alone held the chooser back.
  dialog->Model()->Device().Claim().Take();
  SendMessageW(window, WM_COMMAND, MAKEWPARAM(IDC_BUTTON_LOAD_FIRMWARE, BN_CLICKED), 0);
  EXPECT_EQ(choosersOpened, 0);
  dialog->Model()->Device().Claim().EndRun();
  SendMessageW(window, WM_COMMAND, MAKEWPARAM(IDC_BUTTON_LOAD_FIRMWARE, BN_CLICKED), 0);
  EXPECT_EQ(choosersOpened, 1);
}

// What the program hands the system's registration, and what it answers.
struct RestartAsked {
  static inline int calls = 0;
  // Optional, so that a null command line can be told from an empty one.
  static inline std::optional<std::wstring> commandLine;
  static inline DWORD flags = 0;
  static inline HRESULT answer = S_OK;
  // Static, with static members for its record, since the registration is passed as a plain
  // function pointer. The values outlast a call, so the test resets what it relies on in each
  // round.
  static HRESULT WINAPI Register(PCWSTR line, DWORD asked) {
    ++calls;
    commandLine = line ? std::optional<std::wstring>(line) : std::nullopt;
    flags = asked;
    return answer;
  }
};

// Runs once with success and once with an error, expecting true for S_OK alone and exactly one
// call each time. The last check goes through the default argument to the real system function.
TEST(SystemRestart, AsksForTheRestartAloneWithoutACommandLine) {
  for (const HRESULT answer : {S_OK, E_INVALIDARG}) {
    RestartAsked::calls = 0;
    RestartAsked::answer = answer;
    EXPECT_EQ(RegisterForSystemRestart(&RestartAsked::Register), answer == S_OK);
    EXPECT_EQ(RestartAsked::calls, 1);
    EXPECT_FALSE(RestartAsked::commandLine.has_value());
    EXPECT_EQ(RestartAsked::flags, static_cast<DWORD>(RESTART_NO_CRASH | RESTART_NO_HANG));
  }
  // And the system takes that registration.
  EXPECT_TRUE(RegisterForSystemRestart());
}

// The whole road of an upgrade through the dialog, on an emulated device.
class MainDialogUpgradeTest : public MainDialogTest {
protected:
  std::shared_ptr<HidBackend> MakeBackend() override { return std::make_shared<EmulatedHidBackend>(emulator); }

  // The dialog belongs to the base fixture and would otherwise be destroyed after this class's
  // emulator, which its backend refers to. It is therefore ended, its workers waited for and the
  // dialog released here. The checks cover a window that was never made.
  void TearDown() override {
    // The workers use the emulator, which goes with the fixture.
    if (dialog && dialog->Model()) {
      dialog->Model()->End();
      dialog->Model()->WaitUntilWorkersEnd();
    }
    dialog.reset();
  }

  // Built on the base fixture's clock, which exists first because base members are constructed
  // before derived ones.
  DeviceEmulator emulator{clock};
};

TEST_F(MainDialogUpgradeTest, AMasterUpgradeFillsTheBarAndEndsWithItsLine) {
  dialog->Model()->OnLinkTimerTick();
  Pump();
  ASSERT_TRUE(dialog->Model()->LinkUp());
  const std::string path = (std::filesystem::path(::testing::TempDir()) / "master.bin").string();
  {
    // The inner block closes the stream, so all bytes are on disk before the dialog loads the
    // file. 3 * 1024 - 100 is 2972 bytes: two full pages and a partial third, hence the three
    // pages written below.
    std::ofstream file(path, std::ios::binary);
    for (int i = 0; i < 3 * 1024 - 100; ++i) file.put(static_cast<char>((i * 31 + 7) & 0xFF));
  }
  dialog->Model()->OnLoadFirmware(path);
  ASSERT_EQ(dialog->Model()->OnUpgrade().result, LaunchResult::Started);
  // The worker's progress steps wait for this thread, so the run could not finish if the test
  // merely waited. The pump after it takes the final log line from the queue.
  EXPECT_TRUE(PumpUntil([&] { return !dialog->Model()->WorkerRunning(); }));
  Pump();

  EXPECT_EQ(dialog->Model()->LastRunEnd(), RunEnd::Done);
  HWND bar = GetDlgItem(window, IDC_PROGRESS);
  // One step for each of the three pages and five more for the rest of the run, so both the limit
  // and the final position are 8.
  EXPECT_EQ(SendMessageW(bar, PBM_GETRANGE, FALSE, 0), 3 + 5);
  EXPECT_EQ(SendMessageW(bar, PBM_GETPOS, 0, 0), 3 + 5);
  const std::wstring text = TextOf(log);
  // The last line is 18 characters long: 10 for the stamp, 1 space, 5 for "en-18" and 2 for the
  // line end.
  EXPECT_EQ(text.substr(text.size() - 18), L"[09:05:07] en-18\r\n");
  EXPECT_EQ(emulator.Snapshot().Unit(0xE4)->pagesWritten, 3U);
}

TEST_F(MainDialogUpgradeTest, OnlyTheLinkTimersMessageTicksTheLink) {
  // A timer message with a neighbouring id must be ignored. Only the second one, with the link
  // timer's own id, may bring the link up.
  SendMessageW(window, WM_TIMER, kLinkTimerId + 1, 0);
  Pump();
  EXPECT_FALSE(dialog->Model()->LinkUp());
  SendMessageW(window, WM_TIMER, kLinkTimerId, 0);
  Pump();
  EXPECT_TRUE(dialog->Model()->LinkUp());
}

// Removal notices on, as in the program: the link timer runs and an unplug
// reaches the dialog as the system announces it.
class MainDialogWatchingTest : public MainDialogUpgradeTest {
protected:
  bool WatchDevices() const override { return true; }

  // Counts the removal text in the whole log, so a second report of the same unplug would show as
  // 2.
  int RemovedLines() {
    const std::wstring text = TextOf(log);
    int count = 0;
    for (std::size_t at = text.find(L"en-14"); at != std::wstring::npos; at = text.find(L"en-14", at + 1)) ++count;
    return count;
  }
};

TEST_F(MainDialogWatchingTest, AnUnplugIsHandledOnce) {
  auto* backend = static_cast<EmulatedHidBackend*>(&dialog->Model()->Device().Backend());
  dialog->Model()->OnLinkTimerTick();
  Pump();
  ASSERT_TRUE(dialog->Model()->LinkUp());
  // Taken while the link is up, since the notice built below has to name the device that was
  // linked.
  const std::wstring path = ToWide(dialog->Model()->Device().Path());

  // The system tells every registration of the process: the backend's, and
  // the dialog's own should it hold one.
  backend->Unplug();
  // The structure already includes one character of dbcc_name, so adding the path's length leaves
  // room for the terminator, which the zero-filled vector supplies.
  std::vector<BYTE> record(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) + path.size() * sizeof(wchar_t));
  auto* notice = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(record.data());
  notice->dbcc_size = static_cast<DWORD>(record.size());
  notice->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  std::copy(path.begin(), path.end(), notice->dbcc_name);
  // The backend has announced the unplug already and this is the second notice of it. The link
  // must drop and the log must gain one line, not two.
  SendMessageW(window, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, reinterpret_cast<LPARAM>(notice));
  EXPECT_TRUE(PumpUntil([&] { return !dialog->Model()->LinkUp(); }));
  Pump();
  EXPECT_EQ(RemovedLines(), 1);
}

// The picture is worked out from the device's link at the time of asking: index 2 without a link,
// index 1 once one is recorded. Unlink then takes the made-up link away again.
TEST_F(MainDialogTest, TheLinkAreaPaintsTheLinkAsItIsNow) {
  // No repaint was asked for since the link changed: the area still reads it.
  EXPECT_EQ(dialog->LinkPicture(), &dialog->Pictures()[2]);
  dialog->Model()->Device().RecordLink({}, "");
  EXPECT_EQ(dialog->LinkPicture(), &dialog->Pictures()[1]);
  dialog->Model()->Device().Unlink();
}

}  // namespace
}  // namespace varlo::win32
