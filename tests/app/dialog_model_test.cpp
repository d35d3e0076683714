/*
 * Drives the window's model without a real window, on emulated devices and virtual time. A test
 * presses buttons and ticks the link timer through the model, a worker thread carries out the
 * upgrade, and what it sends waits in a queue that the test thread runs. The recording view then
 * holds what a user would have seen. Teardown ends the model and waits for its workers while the
 * view, queue and devices still exist. The two-device tests add a removal hook and a way to stop
 * the worker in the middle of a run.
 */
#include "app/dialog_model.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/recording_view.h"
#include "history/upgrade_history.h"
#include "app/window_recording.h"
#include "config/config_loader.h"
#include "config/log_texts.h"
#include "emulator/device_emulator.h"
#include "emulator/emulated_hid_backend.h"
#include "platform/utf.h"
#include "support/dialog_texts.h"
#include "upgrade/run_lines.h"

namespace varlo {
namespace {

using test::QueuedUiThread;
using test::RecordingView;

constexpr std::uint16_t kChineseUi = 0x0804;  // makes block 1 current

// The content depends only on the byte's index, so the same name and size give the same path and
// the same bytes again. Byte 8 is 8 * 31 + 7 = 255, and byte 9 is 286, which the mask cuts to 30.
std::string WriteImage(const std::string& name, std::size_t size) {
  const std::string path = (std::filesystem::path(::testing::TempDir()) / name).string();
  std::ofstream file(path, std::ios::binary);
  for (std::size_t i = 0; i < size; ++i) file.put(static_cast<char>((i * 31 + 7) & 0xFF));
  return path;
}

class DialogModelTest : public ::testing::Test {
protected:
  // The model takes references to the view, queue, backend and clock, so it is built in the body,
  // once those members exist.
  DialogModelTest() {
    DialogModelOptions options;
    options.uiLanguage = kChineseUi;
    options.localTime = test::NineFiveSeven;
    model = std::make_unique<DialogModel>(view, ui, backend, clock, test::NamedTextBlocks(), "", options);
    model->Open();
  }

  // End comes first because it frees a worker that waits for the window; waiting without it could
  // last forever, as nobody runs the queue by then. The reset follows while the members the model
  // refers to are still alive.
  ~DialogModelTest() override {
    model->End();
    model->WaitUntilWorkersEnd();
    model.reset();
  }

  // The failed assertion in here leaves only this helper, not the calling test, which then goes on
  // without a link.
  void Link() {
    model->OnLinkTimerTick();
    ui.RunPending();
    ASSERT_TRUE(model->LinkUp());
  }

  // Runs the window until the run's last line has been shown.
  void RunToTheEnd() {
    // Either last line ends the wait, zh-18 for success or zh-17 for failure, so a failed run
    // shows up as a failed check and not as a hang. The second pass over the queue shows what the
    // worker posted after that line. The texts are those of block 1, so the window must be in that
    // language.
    ui.RunUntil([&] { return view.HasLine("zh-18") || view.HasLine("zh-17"); });
    model->WaitUntilWorkersEnd();
    ui.RunPending();
  }

  VirtualClock clock;
  DeviceEmulator emulator{clock};
  EmulatedHidBackend backend{emulator};
  RecordingView view;
  QueuedUiThread ui;
  std::unique_ptr<DialogModel> model;
};

TEST_F(DialogModelTest, OpensWithTheCurrentBlocksCaptionsTargetEntryOneAndTheOffPicture) {
  EXPECT_EQ(model->CurrentLanguage(), 1);
  EXPECT_EQ(view.title, u"zh-2");
  EXPECT_EQ(view.captions[kButtonLoadFirmware], u"zh-3");
  EXPECT_EQ(view.captions[kButtonExit], u"zh-7");
  EXPECT_EQ(view.captions[kButtonCommandMode], u"zh-8");
  EXPECT_EQ(view.languages, (std::vector<std::u16string>{u"en-1", u"zh-1"}));
  EXPECT_EQ(view.selectedLanguage, 1);
  // Only two targets are offered, named from the first block.
  EXPECT_EQ(view.targets, (std::vector<std::string>{"en-19", "en-20"}));
  EXPECT_EQ(view.selectedTarget, 1);
  EXPECT_EQ(model->TargetIndex(), 1);
  EXPECT_EQ(view.repaints, std::vector<bool>{false});
  EXPECT_TRUE(view.log.empty());
}

TEST_F(DialogModelTest, ConfigProblemOpensTheLogWithItsRedReason) {
  RecordingView other;
  QueuedUiThread otherUi;
  // The texts and the reason are passed separately: the window works with the built-in block and
  // still says why the configured one is absent.
  DialogModel withProblem(other, otherUi, backend, clock, BuiltInEnglishTexts(), "the file was not found");
  withProblem.Open();
  ASSERT_EQ(other.log.size(), 1U);
  EXPECT_EQ(other.log[0].text, ConfigFailureLine("the file was not found"));
  EXPECT_EQ(other.log[0].color, LogColor::Red);
  EXPECT_FALSE(other.title.empty());
}

TEST_F(DialogModelTest, TimerLinksWithConnectLineOnPictureAndIdentityLine) {
  model->OnLinkTimerTick();
  // The link is up as soon as the tick returns. The log is read after the queue has run, when
  // queued lines have arrived too.
  EXPECT_TRUE(model->LinkUp());
  ui.RunPending();
  ASSERT_EQ(view.log.size(), 2U);
  EXPECT_EQ(view.log[0].text, "[09:05:07] zh-13\r\n");
  EXPECT_EQ(view.log[1].text, "[09:05:07] 设备ID：Varlo emulator\r\n");
  EXPECT_EQ(view.log[1].color, LogColor::Black);
  EXPECT_EQ(view.repaints.back(), true);

  backend.Unplug();
  ui.RunPending();  // the removal notice reaches the window through the queue
  EXPECT_FALSE(model->LinkUp());
  EXPECT_EQ(view.log.back().text, "[09:05:07] zh-14\r\n");
  EXPECT_EQ(view.repaints.back(), false);
}

// Two emulated devices on one bus; only the plugged ones are listed.
class TwoDevices final : public HidBackend {
public:
  // Holds pointers to parts it does not own, so both ports must outlive it. The order of the
  // arguments is the order of the listing.
  TwoDevices(EmulatedHidBackend& first, EmulatedHidBackend& second) : m_parts{&first, &second} {}
  std::vector<HidInterfaceInfo> Enumerate() override {
    std::vector<HidInterfaceInfo> all;
    for (auto* part : m_parts)
      for (auto& info : part->Enumerate()) all.push_back(info);
    return all;
  }
  HidOpenResult Open(const std::string& path, HidHandles& handles) override {
    for (auto* part : m_parts)
      if (part->path() == path) return part->Open(path, handles);
    return HidOpenResult::Fail(HidOpenStatus::NotFound);
  }
  void SetRemovalHandler(std::function<void(const std::string&)> handler) override {
    // The wrapper is installed even when the handler is empty, so beforeRemoval still hears of
    // removals then. It reads beforeRemoval when the device goes, not when the handler is set, so
    // the hook may be set later. It also captures this, so the bus must stay at its address.
    for (auto* part : m_parts)
      part->SetRemovalHandler([this, handler](const std::string& path) {
        if (beforeRemoval) beforeRemoval(path);
        if (handler) handler(path);
      });
  }

  // Hears of a removal first, on the thread that caused it.
  std::function<void(const std::string&)> beforeRemoval;

private:
  std::array<EmulatedHidBackend*, 2> m_parts;
};

// The window's queue, noting the virtual time each log code was posted at.
// It can also hold the worker in a progress step, as a window busy with
// something else (a probe) does.
class TimedUiThread final : public UiThread {
public:
  explicit TimedUiThread(Clock& clock) : m_clock(clock) {}
  void Post(std::function<void()> task) override { queue.Post(std::move(task)); }
  // Notes the code with the virtual time of the call and queues nothing itself. The time is taken
  // on the posting thread, so it does not depend on when the window gets round to its queue.
  bool PostLogCode(unsigned code) override {
    std::lock_guard guard(m_mutex);
    m_posted.emplace_back(code, m_clock.NowMs());
    return false;
  }
  bool SendProgressStep(ProgressValue which, std::uint32_t argument) override {
    std::unique_lock lock(m_mutex);
    // The comparison is >= so that a run whose steps jump past the exact position is held too. The
    // request is cleared at once, which makes it hold a single time; later steps pass straight
    // through.
    if (m_holdAt && which == ProgressValue::Position && argument >= *m_holdAt) {
      m_holdAt.reset();
      m_holding = true;
      queue.Post([] {});  // wakes a window waiting for it in RunUntil
      // The wait gives up the mutex, so the window can read m_holding and ReleaseWorker can clear
      // it. The predicate keeps a spurious wakeup from letting the worker go early.
      m_changed.wait(lock, [&] { return !m_holding; });
    }
    return false;
  }

  // Gives the time of the first posting if a code was posted more than once, and no value if it
  // was not posted.
  std::optional<std::int64_t> PostedAt(unsigned code) const {
    std::lock_guard guard(m_mutex);
    for (const auto& [posted, at] : m_posted)
      if (posted == code) return at;
    return std::nullopt;
  }
  // Must be set before the run passes the position, so the test calls it before it starts the
  // upgrade.
  void HoldWorkerAtPosition(std::uint32_t position) {
    std::lock_guard guard(m_mutex);
    m_holdAt = position;
  }
  // Runs the window until the worker is held.
  void RunUntilWorkerHeld() {
    queue.RunUntil([&] {
      std::lock_guard guard(m_mutex);
      return m_holding;
    });
  }
  // The lock is dropped before the notification so that the woken worker can take it at once. With
  // no worker held this changes nothing, which the fixture's destructor relies on.
  void ReleaseWorker() {
    {
      std::lock_guard guard(m_mutex);
      m_holding = false;
    }
    m_changed.notify_all();
  }

  QueuedUiThread queue;

private:
  Clock& m_clock;
  // Guards the posted codes and both hold fields, which the worker and the test thread share. It
  // is mutable so that the const PostedAt can lock it.
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::pair<unsigned, std::int64_t>> m_posted;
  std::optional<std::uint32_t> m_holdAt;
  bool m_holding = false;
};

// A master upgrade on the first of two devices; the second is off the bus.
class RunOnFirstOfTwo : public ::testing::Test {
protected:
  // Static because it runs in the constructor's initializer list, when the members declared after
  // the first emulator do not exist yet.
  static EmulatorOptions FirstOptions(std::optional<std::uint64_t> unplugAfterReports) {
    EmulatorOptions options;
    options.faults.unplugAfterReports = unplugAfterReports;
    return options;
  }

  explicit RunOnFirstOfTwo(std::optional<std::uint64_t> unplugAfterReports = std::nullopt)
      : first(clock, FirstOptions(unplugAfterReports)) {
    // Off the bus before the model opens, so the first timer tick can link only emulator:0.
    secondPort.Unplug();
    // Takes the time on the thread that caused the removal, before the window hears of it. That
    // thread may be the worker, hence the atomic.
    bus.beforeRemoval = [this](const std::string&) { unplugAt.store(clock.NowMs()); };
    DialogModelOptions options;
    options.localTime = test::NineFiveSeven;
    model = std::make_unique<DialogModel>(view, ui, bus, clock, test::NamedTextBlocks(), "", options);
    model->Open();
  }
  ~RunOnFirstOfTwo() override {
    // A worker held in SendProgressStep waits on this queue's own condition, which the model knows
    // nothing about. Without the release, waiting for the workers would not return if a test
    // stopped early.
    ui.ReleaseWorker();
    model->End();
    model->WaitUntilWorkersEnd();
  }

  // The order is required: an upgrade is refused without a link and again without an image. The 10
  // * 1024 bytes make 10 pages, enough to interrupt the run around the third.
  void StartUpgrade() {
    model->OnLinkTimerTick();
    ui.queue.RunPending();
    ASSERT_TRUE(model->LinkUp());
    model->OnLoadFirmware(WriteImage("relink.bin", 10 * 1024));
    ASSERT_EQ(model->OnUpgrade().result, LaunchResult::Started);
  }

  std::size_t Lines(const std::string& text) const {
    std::size_t n = 0;
    // Compares the whole line, with the fixed timestamp and the line end, so counting "en-1" would
    // not pick up "en-14".
    for (const auto& line : view.log) n += line.text == "[09:05:07] " + text + "\r\n" ? 1 : 0;
    return n;
  }

  VirtualClock clock;
  DeviceEmulator first;
  DeviceEmulator second{clock};
  EmulatedHidBackend firstPort{first, "emulator:0"};
  EmulatedHidBackend secondPort{second, "emulator:1"};
  TwoDevices bus{firstPort, secondPort};
  RecordingView view;
  TimedUiThread ui{clock};
  std::unique_ptr<DialogModel> model;
  // Stays at -1 until a removal happens, which lets a test tell that the device did leave; virtual
  // time starts no lower than 0.
  std::atomic<std::int64_t> unplugAt{-1};
};

class RunWhoseDeviceLeaves : public RunOnFirstOfTwo {
protected:
  RunWhoseDeviceLeaves() : RunOnFirstOfTwo(600) {}  // in the middle of the third page
};

TEST_F(RunWhoseDeviceLeaves, EndsAsFailedWithinASecondInsteadOfWaitingForTheRunLimit) {
  StartUpgrade();
  ui.queue.RunUntil([&] { return view.HasLine("en-17"); });
  model->WaitUntilWorkersEnd();
  ui.queue.RunPending();
  ASSERT_GE(unplugAt.load(), 0);
  const auto failedAt = ui.PostedAt(LOG_UPGRADE_FAILED);
  ASSERT_TRUE(failedAt);
  // Both times come from the virtual clock, so the 1000 ms are simulated and a slow machine does
  // not affect the check.
  EXPECT_LE(*failedAt - unplugAt.load(), 1000);
  EXPECT_EQ(model->LastRunEnd(), RunEnd::Failed);
  EXPECT_EQ(Lines("en-14"), 1U);  // the one line that says the device went away
  EXPECT_EQ(Lines("en-17"), 1U);
}

TEST_F(RunOnFirstOfTwo, ADifferentDeviceLinkedMidRunNeverReceivesAReportOfThatRun) {
  // The worker is held in a progress step on page 3 while the window sees
  // the device go, and its timer links a different one.
  ui.HoldWorkerAtPosition(2 + 3);
  StartUpgrade();
  ui.RunUntilWorkerHeld();
  firstPort.Unplug();
  // The removal notice is still in the queue after the unplug; the model lets go of the first
  // device only when it runs. The second one is plugged in after that, so the next tick has to
  // look for a new device.
  ui.queue.RunPending();
  ASSERT_FALSE(model->LinkUp());
  secondPort.Replug();
  ASSERT_EQ(model->OnLinkTimerTick().kind, LinkTick::Linked);
  ASSERT_EQ(model->Device().Path(), "emulator:1");
  const std::int64_t relinkedAt = clock.NowMs();
  // Taken after linking because the probe has already sent reports to this device. An equal count
  // at the end then means that the old run added none.
  const std::uint64_t probeReports = second.Snapshot().hostReports;

  ui.ReleaseWorker();
  // Waits for success as well as failure, so a run that carried on to the second device would fail
  // the checks below and not hang here.
  ui.queue.RunUntil([&] { return view.HasLine("en-17") || view.HasLine("en-18"); });
  model->WaitUntilWorkersEnd();
  ui.queue.RunPending();
  EXPECT_EQ(model->LastRunEnd(), RunEnd::Failed);
  const auto failedAt = ui.PostedAt(LOG_UPGRADE_FAILED);
  ASSERT_TRUE(failedAt);
  // Measured from the new link, not from the unplug: the worker was held until then and could not
  // notice anything.
  EXPECT_LE(*failedAt - relinkedAt, 1000);
  const EmulatorRecord record = second.Snapshot();
  EXPECT_EQ(record.hostReports, probeReports);
  EXPECT_EQ(record.Unit(0xE4)->pagesWritten, 0U);
  EXPECT_TRUE(model->LinkUp());  // the new device stays linked for the next run
  EXPECT_FALSE(model->Busy());
}

TEST(DialogModelRelink, ADeviceWithoutIdentityShowsNoEarlierDevicesText) {
  VirtualClock clock;
  DeviceEmulator named(clock);
  EmulatorOptions anonymousOptions;
  // This device links like the other but gives no identity text, which is the case where a
  // leftover text from the first device could show.
  anonymousOptions.answerIdentity = false;
  DeviceEmulator anonymous(clock, anonymousOptions);
  EmulatedHidBackend first(named, "emulator:0");
  EmulatedHidBackend second(anonymous, "emulator:1");
  second.Unplug();
  TwoDevices bus(first, second);
  RecordingView view;
  QueuedUiThread ui;
  DialogModelOptions options;
  options.localTime = test::NineFiveSeven;
  DialogModel model(view, ui, bus, clock, test::NamedTextBlocks(), "", options);
  model.Open();

  model.OnLinkTimerTick();
  ui.RunPending();
  ASSERT_TRUE(view.HasLine("Varlo emulator"));
  first.Unplug();
  second.Replug();
  ui.RunPending();
  ASSERT_FALSE(model.LinkUp());
  // Emptied so that the size check below counts only the second link's lines: the connect line,
  // and no identity line after it.
  view.log.clear();
  model.OnLinkTimerTick();
  ui.RunPending();
  ASSERT_TRUE(model.LinkUp());
  ASSERT_EQ(view.log.size(), 1U);
  EXPECT_EQ(view.log[0].text, "[09:05:07] en-13\r\n");
  model.End();
}

TEST_F(DialogModelTest, MasterUpgradeRunsToUpgradeFinishedWithTheBarAtItsEnd) {
  Link();
  // 3 * 1024 - 100 is 2972 bytes: two full pages and a part of a third, which still counts as a
  // page.
  const std::string path = WriteImage("master.bin", 3 * 1024 - 100);
  model->OnLoadFirmware(path);
  ui.RunPending();
  EXPECT_EQ(view.log.back().text, "[09:05:07] zh-12 master.bin\r\n");

  const UpgradeOutcome started = model->OnUpgrade();
  EXPECT_EQ(started.result, LaunchResult::Started);
  RunToTheEnd();
  EXPECT_EQ(view.log.back().text, "[09:05:07] zh-18\r\n");
  EXPECT_EQ(model->LastRunEnd(), RunEnd::Done);
  EXPECT_FALSE(model->Busy());
  // The bar has one step for each of the 3 pages and 5 for the rest of the run, 8 in all.
  EXPECT_EQ(view.range, 3U + 5U);
  EXPECT_EQ(view.position, view.range);
  const EmulatorRecord record = emulator.Snapshot();
  EXPECT_TRUE(record.violations.empty());
  EXPECT_EQ(record.Unit(0xE4)->pagesWritten, 3U);
}

TEST_F(DialogModelTest, EveryRunIsRecordedAtItsEndAndAnUnwritableHistoryLeavesTheLogAsItIs) {
  const std::filesystem::path folder = std::filesystem::path(::testing::TempDir()) / "window-history";
  // Clears what an aborted earlier run may have left; the file is appended to by runs, so old
  // records would spoil the count of one.
  std::filesystem::remove_all(folder);
  std::vector<std::string> problems;
  // The old model is ended and destroyed before the new one is built, since both use the same
  // view, queue and backend. The new one starts without a link or an image, so it links here and
  // the caller loads the image again.
  const auto reopen = [&](const std::string& historyPath) {
    model->End();
    model.reset();
    DialogModelOptions options;
    options.uiLanguage = kChineseUi;
    options.localTime = test::NineFiveSeven;
    options.historyPath = historyPath;
    options.historyProblem = [&](const std::string& line) { problems.push_back(line); };
    model = std::make_unique<DialogModel>(view, ui, backend, clock, test::NamedTextBlocks(), "", options);
    model->Open();
    Link();
  };
  const auto upgrade = [&] {
    ASSERT_EQ(model->OnUpgrade().result, LaunchResult::Started);
    RunToTheEnd();
    // The success line has to be the last one even when the history cannot be written: that
    // problem goes to historyProblem, not to the log.
    EXPECT_EQ(view.log.back().text, "[09:05:07] zh-18\r\n");
  };

  const std::string path = HistoryPath(folder.string());
  reopen(path);
  model->OnLoadFirmware(WriteImage("recorded.bin", 2 * 1024));
  upgrade();
  const std::vector<HistoryRecord> records = ReadHistory(path);
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].program, "Varlo_IAP");
  EXPECT_EQ(records[0].unit, "master");
  EXPECT_EQ(records[0].imageName, "recorded.bin");
  EXPECT_EQ(records[0].outcome, "done");
  // Stored as the keyword, not the phrase; a master run that succeeded rests on the unit's flash
  // CRC.
  EXPECT_EQ(records[0].verified, std::vector<std::string>{"flash-crc"});
  EXPECT_EQ(records[0].versionsBefore.size(), 3U);

  // A file stands where the history's folder would go: said once, twice run.
  std::ofstream(folder / "blocked");
  reopen(HistoryPath((folder / "blocked").string()));
  model->OnLoadFirmware(WriteImage("recorded.bin", 2 * 1024));
  upgrade();
  upgrade();
  // Two runs met the same blocked folder, but the model reported it once.
  EXPECT_EQ(problems.size(), 1U);
  std::filesystem::remove_all(folder);
}

TEST_F(DialogModelTest, UpgradeRefusalsAreValuesAsWellAsLines) {
  // Neither link nor image exists here, and the missing link is the one reported, so it is checked
  // first.
  EXPECT_EQ(model->OnUpgrade().result, LaunchResult::NotConnected);
  Link();
  EXPECT_EQ(model->OnUpgrade().result, LaunchResult::NoFirmware);
  ui.RunPending();
  EXPECT_EQ(view.log.back().text, "[09:05:07] zh-16\r\n");
  EXPECT_EQ(view.log.back().color, LogColor::Red);
}

TEST_F(DialogModelTest, LanguageSwitchRelabelsTitleAndButtonsWhileOldLinesStay) {
  Link();
  const auto before = view.log;
  // The model reads the choice back from the view, so the view is changed before the handler is
  // called.
  view.selectedLanguage = 0;
  model->OnLanguageSelChange();
  EXPECT_EQ(model->CurrentLanguage(), 0);
  EXPECT_EQ(view.title, u"en-2");
  EXPECT_EQ(view.captions[kButtonUpgrade], u"en-4");
  EXPECT_EQ(view.captions[kButtonReplyProbe], u"en-5");
  // Unchanged by the switch, because the target names come from the first block whatever the
  // current language is.
  EXPECT_EQ(view.targets, (std::vector<std::string>{"en-19", "en-20"}));
  model->OnLogText(LOG_NOT_CONNECTED);
  ASSERT_EQ(view.log.size(), before.size() + 1);
  // Compares just the earlier lines; the one added since then lies beyond the end of the range.
  EXPECT_TRUE(std::equal(before.begin(), before.end(), view.log.begin(),
                         [](const auto& a, const auto& b) { return a.text == b.text; }));
  EXPECT_EQ(view.log.back().text, "[09:05:07] en-15\r\n");
}

TEST_F(DialogModelTest, TargetChangeLogsSelectedAndReleasesTheImage) {
  model->OnLoadFirmware(WriteImage("any.bin", 1024));
  ui.RunPending();
  ASSERT_TRUE(model->Image().loaded);
  EXPECT_TRUE(model->OnTargetSelChange(0));
  EXPECT_EQ(model->TargetIndex(), 0);
  // The prefix and the target's name are joined without a space, and the line carries no timestamp
  // or translated text.
  EXPECT_EQ(view.log.back().text, "Selecteden-19\r\n");
  EXPECT_EQ(view.log.back().color, LogColor::Black);
  // The image was chosen for the previous target, so it must be loaded again before the new one
  // can be upgraded.
  EXPECT_FALSE(model->Image().loaded);
}

// A release written to one unit's flash would pass every image check and be
// reported verified; it is refused by its content, whatever its name.
TEST_F(DialogModelTest, AReleaseChosenAsAnImageIsRefusedInRedAndThePreviousImageKept) {
  const std::string held = WriteImage("held.bin", 1024);
  model->OnLoadFirmware(held);
  ui.RunPending();
  ASSERT_TRUE(model->Image().loaded);
  const std::string release = (std::filesystem::path(::testing::TempDir()) / "spring.bin").string();
  {
    std::ofstream file(release, std::ios::binary);
    // These four bytes are the signature that opens a ZIP file. The rest is filler, so the refusal
    // cannot depend on a readable archive.
    file << "PK\x03\x04" << std::string(2000, 'x');
  }
  model->OnLoadFirmware(release);
  ui.RunPending();
  EXPECT_EQ(view.log.back().color, LogColor::Red);
  EXPECT_NE(view.log.back().text.find(release + " is a release file, not a unit's image"), std::string::npos)
      << view.log.back().text;
  EXPECT_TRUE(model->Image().loaded);
  EXPECT_EQ(model->Image().filePath, held);
}

TEST_F(DialogModelTest, TargetChangeWhileBusyIsRefusedAndThePreviousEntryShownAgain) {
  model->OnLoadFirmware(WriteImage("held.bin", 1024));
  ui.RunPending();
  const std::size_t lines = view.log.size();
  // Taking the run claim makes the model busy without a worker, so the refusal is tested with no
  // timing involved.
  model->Device().Claim().Take();
  view.selectedTarget = 0;  // the user picked entry 0
  EXPECT_FALSE(model->OnTargetSelChange(0));
  // The test had set the view to 0, so a 1 here shows that the model wrote the old choice back.
  EXPECT_EQ(view.selectedTarget, 1);
  EXPECT_EQ(model->TargetIndex(), 1);
  EXPECT_TRUE(model->Image().loaded);
  EXPECT_EQ(view.log.size(), lines);
}

TEST_F(DialogModelTest, TheFileButtonWhileBusyOpensNoChooserAndKeepsTheImage) {
  model->OnLoadFirmware(WriteImage("kept.bin", 1024));
  ui.RunPending();
  const std::size_t lines = view.log.size();
  // A mark other than the starting value, so that a reset of the bar would be seen.
  view.position = 7;
  model->Device().Claim().Take();
  int choosersOpened = 0;
  const std::string other = WriteImage("other.bin", 2048);
  // The chooser is passed as a function so that the model can refuse before it opens one; counting
  // its calls shows whether it did.
  model->OnLoadFirmware([&]() -> std::optional<std::string> {
    ++choosersOpened;
    return other;
  });
  ui.RunPending();
  EXPECT_EQ(choosersOpened, 0);
  EXPECT_EQ(model->Image().filePath, WriteImage("kept.bin", 1024));
  EXPECT_EQ(view.position, 7U);  // not even the bar is reset
  EXPECT_EQ(view.log.size(), lines);

  // Ends the claim taken above, and the same call now goes through, which shows that only the busy
  // state blocked it.
  model->Device().Claim().EndRun();
  model->OnLoadFirmware([&]() -> std::optional<std::string> {
    ++choosersOpened;
    return other;
  });
  ui.RunPending();
  EXPECT_EQ(choosersOpened, 1);
  EXPECT_EQ(model->Image().filePath, other);
}

TEST_F(DialogModelTest, TheThousandthLineClearsTheViewDirectLinesDoNotCount) {
  model->OnLogText(8);
  model->Events().Log({LINE_UNIT_REPLY, "direct"});
  // With the call before the direct line this makes 1 + 998 = 999 counted lines, one short of the
  // limit.
  for (int i = 2; i <= 999; ++i) model->OnLogText(8);
  EXPECT_EQ(view.log.size(), 1000U);  // 999 timestamped lines and the direct one
  model->OnLogText(LOG_FILE_OPEN_FAILED);
  // The view is cleared before the thousandth line is shown, so that line is not lost and stands
  // alone.
  ASSERT_EQ(view.log.size(), 1U);
  EXPECT_EQ(view.log[0].text, "[09:05:07] zh-9\r\n");
  EXPECT_EQ(view.log[0].color, LogColor::Red);
  // The line that caused the clearing counts as the first of the new round, so 998 more reach 999
  // and the next one clears the view again.
  for (int i = 2; i <= 999; ++i) model->OnLogText(8);
  EXPECT_EQ(view.log.size(), 999U);
  model->OnLogText(8);
  EXPECT_EQ(view.log.size(), 1U);
}

TEST_F(DialogModelTest, ProgressRangeKeepsTheLow16Bits) {
  model->OnProgress(ProgressValue::Range, 0x00010005U);
  // 0x00010005 loses its upper half and leaves 5. The position is not held to the range: 9 is
  // passed on as it is.
  EXPECT_EQ(view.range, 5U);
  model->OnProgress(ProgressValue::Position, 9);
  EXPECT_EQ(view.position, 9U);
}

TEST_F(DialogModelTest, EndingWhileAWorkerIsBlockedInAProgressSendNeitherDeadlocksNorShowsMore) {
  Link();
  model->OnLoadFirmware(WriteImage("end.bin", 4 * 1024));
  ui.RunPending();
  // The count before the start is the baseline: one more posting means that the worker has reached
  // its first send.
  const std::size_t posted = ui.Posted();
  ASSERT_EQ(model->OnUpgrade().result, LaunchResult::Started);
  // The worker's first progress send waits for the window, which is not
  // running its queue.
  ui.WaitForPosted(posted + 1);
  // Noted while the worker is blocked, so whatever appears later was shown after End.
  const auto shown = view.log.size();
  const auto position = view.position;
  model->End();
  model->WaitUntilWorkersEnd();  // returns: the send gave up, later ones drop
  ui.RunPending();               // queued before End: runs, shows nothing
  EXPECT_EQ(view.log.size(), shown);
  EXPECT_EQ(view.position, position);
  // An ended model also refuses input from the window, not only output from its workers.
  EXPECT_FALSE(model->OnTargetSelChange(0));
}

// A recording that cannot be written says so in the window's log: once
// before the window is open (the file cannot be made), or later from a
// worker's thread (the disk filled up).
TEST(DialogModelNotices, LinesFromOutsideShowInRedBeforeAndAfterOpening) {
  VirtualClock clock;
  DeviceEmulator emulator{clock};
  EmulatedHidBackend backend{emulator};
  RecordingView view;
  QueuedUiThread ui;
  auto notices = std::make_shared<WindowNotices>();
  // Said before a model exists, so the notices object has to keep the line until the window opens
  // and can show it.
  notices->Say("before");
  DialogModelOptions options;
  options.localTime = test::NineFiveSeven;
  options.notices = notices;
  DialogModel model(view, ui, backend, clock, test::NamedTextBlocks(), "", options);
  model.Open();
  // Joined at once, so the line has been handed over before the queue runs, while it still comes
  // from a thread other than the window's.
  std::thread([&notices] { notices->Say("after"); }).join();
  ui.RunPending();
  std::vector<std::string> red;
  for (const auto& line : view.log)
    if (line.color == LogColor::Red) red.push_back(line.text);
  // Compared as a list, so the order counts too, and neither line carries a timestamp.
  EXPECT_EQ(red, (std::vector<std::string>{"before", "after"}));
  model.End();
}

}  // namespace
}  // namespace varlo
