// The Win32 station window made for real over emulated devices on virtual
// clocks: its tiles, the results list and the keyboard, driven by the same
// station core the tool and the Qt window use.
#include "ui/win32/station_window.h"

#include <commctrl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/config_lookup.h"
#include "platform/win32/wide_text.h"
#include "support/emulator_hub.h"
#include "ui/win32/station_ids.h"

namespace varlo::win32 {
namespace {

namespace fs = std::filesystem;

// The process id in the name keeps test programs running side by side out of each other's files.
struct TempFolder {
  TempFolder() {
    path = fs::temp_directory_path() / ("varlo-station-win-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(path);
  }
  ~TempFolder() {
    std::error_code ec;
    // The error code overload reports failure without throwing, which a destructor must not do.
    fs::remove_all(path, ec);
  }
  fs::path path;
};

std::string WriteImage(const fs::path& folder, std::uint32_t pages) {
  const FirmwareImage image = test::PatternImage(pages);
  const fs::path path = folder / "fw.bin";
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before its path is returned.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.bytes.data()), image.size);
  return path.string();
}

std::wstring TextOf(HWND window) {
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  return text;
}

std::wstring Cell(HWND list, int row, int column) {
  wchar_t text[512] = {};
  ListView_GetItemText(list, row, column, text, static_cast<int>(std::size(text)));
  return text;
}

class StationWindowTest : public ::testing::Test {
protected:
  // Called by each test rather than by SetUp, because the devices and hooks differ. The bench is
  // made first, as the window's setup refers to its backend and clocks. A failed creation leaves
  // hwnd null for the skip macro to find.
  void Make(std::vector<EmulatorOptions> options, StationWindowHooks hooks = {}) {
    static const bool ready = [] {
      INITCOMMONCONTROLSEX controls{sizeof controls, ICC_WIN95_CLASSES | ICC_LISTVIEW_CLASSES};
      return InitCommonControlsEx(&controls) != FALSE;
    }();
    (void)ready;
    bench = std::make_unique<test::EmulatorHub>(std::move(options));
    StartupTexts texts = LoadStartupTexts();
    StationWindowSetup setup{*bench->backend, bench->stationClock, std::move(texts.loaded.texts), 0,
                             [this](const std::string& path) -> Clock& { return bench->Device(path).clock; }};
    // With the window's own timers off, looking and redrawing happen only when a test calls for
    // them.
    hooks.timers = false;
    window = std::make_unique<StationWindow>(std::move(setup), std::move(hooks));
    hwnd = window->Create(GetModuleHandleW(nullptr));
  }

  void TearDown() override {
    window.reset();  // waits for the runs before their devices go
    bench.reset();
  }

  // Routes a message as the program's loop does, then handles what it made.
  void Deliver(MSG message) {
    // A message that PreTranslate takes, such as an accelerator key, is finished and must not be
    // dispatched as well.
    if (!window->PreTranslate(message)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    Pump();
  }
  void Pump() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (window->PreTranslate(message)) continue;
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  // Plays a key press and release with or without Ctrl. The state is set before the messages,
  // since it is read while they are handled, and Ctrl is released at the end so that it does not
  // leak into the next key.
  void Key(HWND to, WPARAM key, bool control = false) {
    // The accelerator table reads the control key's state, not the message.
    BYTE keys[256] = {};
    GetKeyboardState(keys);
    keys[VK_CONTROL] = control ? 0x80 : 0;
    SetKeyboardState(keys);
    Deliver(MSG{to, WM_KEYDOWN, key, 1, 0, {}});
    Deliver(MSG{to, WM_KEYUP, key, static_cast<LPARAM>(0xC0000001), 0, {}});
    keys[VK_CONTROL] = 0;
    SetKeyboardState(keys);
  }

  // Looks, redraws and pumps until `done`; gives up after a generous number
  // of rounds so a fault fails the test instead of hanging it.
  template <typename Done>
  bool RunUntil(Done done) {
    // Each round looks at the devices, shows what was found and handles the messages that caused.
    // The short wait then gives the runs time to advance.
    for (int round = 0; round < 5000 && !done(); ++round) {
      window->Look();
      window->Redraw();
      Pump();
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 2, QS_ALLINPUT);
    }
    return done();
  }

  // Gives an empty word when no tile has this id, which is how a test sees that a tile has gone.
  std::wstring Word(int id) const {
    for (const TileView& tile : window->Tiles().Shown())
      if (tile.id == id) return tile.word;
    return {};
  }
  bool AllWords(std::initializer_list<std::pair<int, const wchar_t*>> want) const {
    for (const auto& [id, word] : want)
      if (Word(id) != word) return false;
    return true;
  }

  std::unique_ptr<test::EmulatorHub> bench;
  std::unique_ptr<StationWindow> window;
  HWND hwnd = nullptr;
  TempFolder temp;
};

// GTEST_SKIP returns from the function it stands in, so this must be a macro used in the test body
// itself. In a helper it would leave only the helper.
#define SKIP_WITHOUT_WINDOW()                                                                                     \
  if (hwnd == nullptr)                                                                                            \
  GTEST_SKIP() << "no window can be made here: wine has no display (run under Xvfb, or give the prefix the "     \
                  "fallback driver: HKCU\\Software\\Wine\\Drivers Graphics=x11,null)"

TEST_F(StationWindowTest, TilesFollowTheRunsAndTheResultsCanBeSaved) {
  auto options = test::EmulatorHub::Plain(4);
  // Indexes count from 0 and tile ids from 1, so the silent master of options[2] is the device
  // that fails on tile 3.
  options[2].faults.silentUnits.insert(kMasterAddress);
  Make(options);
  SKIP_WITHOUT_WINDOW();
  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(hwnd, IDC_STATION_START)));

  ASSERT_TRUE(window->LoadFirmwareFile(WriteImage(temp.path, 4)));
  // Linked and waiting: nothing is written before the start.
  ASSERT_TRUE(RunUntil([&] { return AllWords({{1, L"WAITING"}, {2, L"WAITING"}, {3, L"WAITING"}, {4, L"WAITING"}}); }));
  // Waiting tiles alone would not prove that nothing was written, so the device is asked as well.
  EXPECT_EQ(bench->Completed(0), 0u);
  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(hwnd, IDC_STATION_FILE))) << "the file is chosen once";

  SendMessageW(hwnd, WM_COMMAND, MAKEWPARAM(IDC_STATION_START, BN_CLICKED), 0);
  ASSERT_TRUE(RunUntil([&] { return AllWords({{1, L"DONE"}, {2, L"DONE"}, {3, L"FAILED"}, {4, L"DONE"}}); }));
  // Index 2 is left out because that device failed. The others must hold exactly the loaded image.
  for (std::size_t i : {0u, 1u, 3u}) EXPECT_EQ(bench->FlashSha(i), window->Model()->ImageSha256());
  const TileView& first = window->Tiles().Shown().front();
  EXPECT_EQ(first.phase, L"upgraded, restart confirmed");
  EXPECT_EQ(first.identity, L"unit-1");
  EXPECT_EQ(first.percent, 100u);
  EXPECT_EQ(first.back, RGB(0xc8, 0xe6, 0xc9));
  EXPECT_EQ(TextOf(GetDlgItem(hwnd, IDC_STATION_STATUS)), L"4 attached: 0 waiting, 0 running, 3 done, 1 failed");

  const HWND results = GetDlgItem(hwnd, IDC_STATION_RESULTS);
  ASSERT_TRUE(RunUntil([&] { return ListView_GetItemCount(results) == 4; }));
  bool failedRow = false;
  // Searches every row, so the test does not depend on the order in which the runs ended.
  for (int row = 0; row < 4; ++row) failedRow |= Cell(results, row, 6) == L"failed: Master Not in BOOT state";
  EXPECT_TRUE(failedRow);

  const std::string csv = (temp.path / "results.csv").string();
  ASSERT_TRUE(window->SaveResults(csv));
  std::ifstream in(csv);
  std::stringstream read;
  read << in.rdbuf();
  const std::string text = read.str();
  // Five line ends: one for each of the four results and one line more.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
  EXPECT_NE(text.find("\"failed: Master Not in BOOT state\""), std::string::npos) << text;

  // A device pulled out takes its tile along; its result stays.
  bench->operator[](0).backend->Unplug();
  // The tile goes when a later look misses the device, so this is waited for. The list must still
  // hold all four rows.
  ASSERT_TRUE(RunUntil([&] { return Word(1).empty(); }));
  EXPECT_EQ(ListView_GetItemCount(results), 4);
}

// A technician without a mouse: Ctrl+O chooses the file, F5 starts, Ctrl+S
// saves.
TEST_F(StationWindowTest, TheKeyboardAloneRunsTheStation) {
  const std::string image = WriteImage(temp.path, 3);
  const std::string csv = (temp.path / "keys.csv").string();
  int chosen = 0;
  StationWindowHooks hooks;
  // Counts the opening before returning the path, so the test can tell that a second Ctrl+O never
  // reached the chooser.
  hooks.chooseFile = [&]() -> std::optional<std::string> { return ++chosen, image; };
  hooks.chooseResultsFile = [&]() -> std::optional<std::string> { return csv; };
  Make(test::EmulatorHub::Plain(2), std::move(hooks));
  SKIP_WITHOUT_WINDOW();

  Key(hwnd, 'O', true);
  ASSERT_EQ(chosen, 1);
  ASSERT_NE(window->Model(), nullptr);
  Key(hwnd, 'O', true);
  EXPECT_EQ(chosen, 1) << "the file is chosen once";

  ASSERT_TRUE(RunUntil([&] { return AllWords({{1, L"WAITING"}, {2, L"WAITING"}}); }));
  // Sent only once both tiles wait, because the start needs devices that are linked and ready.
  Key(hwnd, VK_F5);
  ASSERT_TRUE(RunUntil([&] { return AllWords({{1, L"DONE"}, {2, L"DONE"}}); }));
  for (std::size_t i : {0u, 1u}) EXPECT_EQ(bench->FlashSha(i), window->Model()->ImageSha256());

  ASSERT_TRUE(RunUntil([&] { return ListView_GetItemCount(GetDlgItem(hwnd, IDC_STATION_RESULTS)) == 2; }));
  Key(hwnd, 'S', true);
  EXPECT_TRUE(fs::exists(csv));
}

// A file the station cannot use leaves the choice open and says why.
TEST_F(StationWindowTest, AnUnusableFileIsRefusedInRedAndTheChoiceStaysOpen) {
  Make(test::EmulatorHub::Plain(1));
  SKIP_WITHOUT_WINDOW();
  // A refused file must leave no model behind. The button stays enabled, and the last check shows
  // that a good file is still accepted after the refusal.
  EXPECT_FALSE(window->LoadFirmwareFile((temp.path / "missing.bin").string()));
  EXPECT_EQ(window->Model(), nullptr);
  EXPECT_FALSE(TextOf(GetDlgItem(hwnd, IDC_STATION_STATUS)).empty());
  EXPECT_TRUE(IsWindowEnabled(GetDlgItem(hwnd, IDC_STATION_FILE)));
  EXPECT_TRUE(window->LoadFirmwareFile(WriteImage(temp.path, 2)));
}

// Redrawn many times a second, the panel repaints only when a tile changed.
TEST_F(StationWindowTest, AnUnchangedStationCostsNoRepaint) {
  Make(test::EmulatorHub::Plain(2));
  SKIP_WITHOUT_WINDOW();
  ASSERT_TRUE(window->LoadFirmwareFile(WriteImage(temp.path, 2)));
  ASSERT_TRUE(RunUntil([&] { return AllWords({{1, L"WAITING"}, {2, L"WAITING"}}); }));
  // Taken after the tiles have settled. The thirty redraws run without a look in between, so the
  // tiles have nothing new to show and the count must not move.
  const unsigned before = window->Tiles().Repaints();
  for (int i = 0; i < 30; ++i) window->Redraw();
  EXPECT_EQ(window->Tiles().Repaints(), before);
}

}  // namespace
}  // namespace varlo::win32
