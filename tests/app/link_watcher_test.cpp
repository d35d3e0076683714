// A device that is there but cannot be opened: the link stays down and the
// window says why, once.
#include "app/link_watcher.h"

#include <gtest/gtest.h>

#include <system_error>
#include <deque>
#include <vector>

#include "app/dialog_model.h"
#include "support/recording_view.h"
#include "config/config_loader.h"
#include "emulator/device_emulator.h"
#include "emulator/emulated_hid_backend.h"
#include "support/recording_port.h"

namespace varlo {
namespace {

using test::QueuedUiThread;
using test::RecordingView;

// The emulated device, whose opens fail as scripted (in order; an empty
// script lets them through).
class RefusingBackend final : public HidBackend {
public:
  // Keeps a reference only, so the inner backend must outlive this one.
  explicit RefusingBackend(EmulatedHidBackend& inner) : m_inner(inner) {}
  std::vector<HidInterfaceInfo> Enumerate() override { return m_inner.Enumerate(); }
  HidOpenResult Open(const std::string& path, HidHandles& handles) override {
    // Counted before the script is consulted, so refused opens count as well.
    ++opens;
    if (clock != nullptr) openTimes.push_back(clock->NowMs());
    if (!script.empty()) {
      // Copied out because pop_front destroys the entry that is returned below.
      const std::optional<HidOpenResult> next = script.front();
      script.pop_front();
      // A scripted result is returned without reaching the inner backend and leaves the handles
      // untouched; a nullopt entry is used up and falls through to the real open.
      if (next) return *next;
    }
    return m_inner.Open(path, handles);
  }
  void SetRemovalHandler(std::function<void(const std::string&)> handler) override {
    m_inner.SetRemovalHandler(std::move(handler));
  }

  std::deque<std::optional<HidOpenResult>> script;  // nullopt: let this one through
  int opens = 0;
  Clock* clock = nullptr;  // when set, each open's time is kept
  std::vector<std::int64_t> openTimes;

private:
  EmulatedHidBackend& m_inner;
};

const HidOpenResult kDenied =
    HidOpenResult::Fail(HidOpenStatus::AccessDenied, std::make_error_code(std::errc::permission_denied));

class LinkProblemTest : public ::testing::Test {
protected:
  LinkProblemTest() {
    model = std::make_unique<DialogModel>(view, ui, backend, clock, BuiltInEnglishTexts(), "");
    model->Open();
  }
  // End runs while the view, the UI queue, the backend and the clock still exist, since members
  // are destroyed only after this body.
  ~LinkProblemTest() override { model->End(); }

  // Sees only what the view has logged so far, so the tests call ui.RunPending() first.
  std::vector<std::string> RedLines() const {
    std::vector<std::string> red;
    for (const auto& line : view.log)
      if (line.color == LogColor::Red) red.push_back(line.text);
    return red;
  }

  // The order of these members matters: each is built from the one before it, from the clock up to
  // the refusing backend. The model comes last and so is destroyed first.
  VirtualClock clock;
  DeviceEmulator emulator{clock};
  EmulatedHidBackend emulated{emulator};
  RefusingBackend backend{emulated};
  RecordingView view;
  QueuedUiThread ui;
  std::unique_ptr<DialogModel> model;
};

TEST_F(LinkProblemTest, MainChannelThatWillNotOpenLeavesTheLinkDownSaysSoOnceAndIsRetried) {
  // Each tick opens twice: the probe, then the main channel.
  backend.script = {std::nullopt, kDenied, std::nullopt, kDenied};
  // Two ticks use up all four entries: each probe gets through and each main channel is denied.
  for (int tick = 0; tick < 2; ++tick) {
    const LinkTick result = model->OnLinkTimerTick();
    EXPECT_EQ(result.kind, LinkTick::MainOpenFailed);
    EXPECT_EQ(result.open.status, HidOpenStatus::AccessDenied);
    EXPECT_FALSE(model->LinkUp());
    EXPECT_FALSE(model->Device().Channel().IsOpen());
  }
  // The queued work of both ticks runs here, so a single red line shows that the second failure
  // added none.
  ui.RunPending();
  ASSERT_EQ(RedLines().size(), 1U);
  EXPECT_NE(RedLines()[0].find(kEmulatorDevicePath), std::string::npos);
  EXPECT_NE(RedLines()[0].find("may not open"), std::string::npos);
  EXPECT_FALSE(view.HasLine("Device connected"));

  // The script is empty by now, so both opens reach the emulated device and the link comes up.
  // Three ticks of two opens make the six counted below.
  EXPECT_EQ(model->OnLinkTimerTick().kind, LinkTick::Linked);
  EXPECT_EQ(backend.opens, 6);
  ui.RunPending();
  EXPECT_TRUE(view.HasLine("Device connected"));
}

TEST_F(LinkProblemTest, ProbeDeniedIsSaidOnceNotAtEveryTick) {
  // One entry per tick is enough, because a refused probe ends the tick before the main channel is
  // tried.
  backend.script = {kDenied, kDenied, kDenied};
  for (int tick = 0; tick < 3; ++tick) {
    const LinkTick result = model->OnLinkTimerTick();
    EXPECT_EQ(result.kind, LinkTick::ProbeOpenFailed);
    EXPECT_EQ(result.path, kEmulatorDevicePath);
  }
  ui.RunPending();
  ASSERT_EQ(RedLines().size(), 1U);
  EXPECT_NE(RedLines()[0].find("may not open"), std::string::npos);
  EXPECT_FALSE(model->LinkUp());
}

TEST_F(LinkProblemTest, WaitingForALinkLooksAgainEveryHalfSecondWhileAWholePeriodIsLeft) {
  // The command-line tool's --wait: ticks as the window's timer would fire
  // them, and none that would start after the time given.
  backend.clock = &clock;
  // The fifth entry would let a probe through; it stays unused unless a tick comes too many.
  backend.script = {kDenied, kDenied, kDenied, kDenied, std::nullopt};
  LinkedDevice context(backend, clock);
  test::RecordingPort port;
  LinkWatcher watcher;
  WaitForLink(context, port, watcher, clock, 1700, {});
  // After the tick at 1500 the next would fall at 2000, past the 1700 allowed, so there are four
  // opens and not five.
  EXPECT_EQ(backend.openTimes, (std::vector<std::int64_t>{0, 500, 1000, 1500}));
  EXPECT_FALSE(context.LinkUp());
  // The remaining 200 ms are not waited out: the clock stays at the last tick.
  EXPECT_EQ(clock.NowMs(), 1500);
}

TEST(LinkProblemLineTest, ProbeFailuresOtherThanDenialStayQuiet) {
  LinkTick tick;
  tick.kind = LinkTick::ProbeOpenFailed;
  tick.open = HidOpenResult::Fail(HidOpenStatus::Failed, std::make_error_code(std::errc::io_error));
  EXPECT_FALSE(IsLinkProblem(tick));
  tick.open = kDenied;
  EXPECT_TRUE(IsLinkProblem(tick));
  // The same I/O error that was quiet for the probe is a problem for the main channel, where the
  // status makes no difference.
  tick.kind = LinkTick::MainOpenFailed;
  tick.open = HidOpenResult::Fail(HidOpenStatus::Failed, std::make_error_code(std::errc::io_error));
  EXPECT_TRUE(IsLinkProblem(tick));
  // The failed open is still in the tick, so the kind alone makes this one quiet.
  tick.kind = LinkTick::NoDevice;
  EXPECT_FALSE(IsLinkProblem(tick));
}

}  // namespace
}  // namespace varlo
