// The device conversation pinned byte for byte: every report the host writes
// during a master upgrade, a control-panel upgrade and a probe of the
// emulated device, compared with a recording checked in beside this file.
// The recordings were made from the code before the protocol module existed;
// a refactoring that changes one byte, one wait or one log line fails here.
//
// To record again after a deliberate change of the conversation:
//   VARLO_RECORD_CONVERSATION=1 ctest -R Conversation
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "emulator/device_emulator.h"
#include "emulator/emulated_hid_backend.h"
#include "link/discovery.h"
#include "upgrade/link_events.h"
#include "upgrade/maintenance.h"
#include "support/images.h"
#include "support/recording_port.h"
#include "support/trace_capture.h"
#include "upgrade/launch.h"

namespace varlo {
namespace {

// The in-process backend with a tap on the write side: each report is noted
// with the clock's time (when `timed`) before the emulator sees it.
class TappedBackend final : public HidBackend {
public:
  TappedBackend(HidBackend& inner, Clock& clock, bool timed) : m_inner(inner), m_clock(clock), m_timed(timed) {}

  std::vector<HidInterfaceInfo> Enumerate() override { return m_inner.Enumerate(); }
  HidOpenResult Open(const std::string& path, HidHandles& handles) override {
    HidHandles inner;
    const HidOpenResult opened = m_inner.Open(path, inner);
    if (!opened) return opened;
    handles.read = inner.read;
    handles.write = std::make_shared<Tap>(*this, inner.write);
    Note("open " + path);
    return opened;
  }
  void SetRemovalHandler(std::function<void(const std::string&)> handler) override {
    m_inner.SetRemovalHandler(std::move(handler));
  }

  std::vector<std::string> Lines() const {
    std::lock_guard guard(m_mutex);
    return m_lines;
  }
  void Note(const std::string& line) {
    std::lock_guard guard(m_mutex);
    m_lines.push_back(line);
  }

private:
  class Tap final : public HidHandle {
  public:
    Tap(TappedBackend& owner, std::shared_ptr<HidHandle> inner) : m_owner(owner), m_inner(std::move(inner)) {}
    HidReadStatus Read(InputData& destination, Millis wait) override { return m_inner->Read(destination, wait); }
    HidWriteStatus Write(const OutputReport& report, Millis wait) override {
      std::string line = m_owner.m_timed ? std::to_string(m_owner.m_clock.NowMs()) + " " : std::string();
      static constexpr char kDigits[] = "0123456789ABCDEF";
      for (std::uint8_t b : report) {
        line.push_back(kDigits[b >> 4]);
        line.push_back(kDigits[b & 0x0F]);
      }
      m_owner.Note(line);
      return m_inner->Write(report, wait);
    }
    void Cancel() override { m_inner->Cancel(); }

  private:
    TappedBackend& m_owner;
    std::shared_ptr<HidHandle> m_inner;
  };

  HidBackend& m_inner;
  Clock& m_clock;
  const bool m_timed;
  mutable std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

const TargetNames kNames = {"Panel", "Master", "Roll", "Yaw"};

// Three pages, the last ending in 300 bytes of padding. The seed gives the
// bytes the recordings were made with.
FirmwareImage Image() { return test::PatternImage(3, {.seed = 1196526008, .shortBy = 300}); }

// Line ends of the window's lines shown as \r\n, so the file is plain text.
std::string Visible(const std::string& line) {
  std::string out;
  for (char c : line) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else out.push_back(c);
  }
  return out;
}

std::string PortText(const test::RecordingPort& port) {
  std::string text;
  for (const auto& e : port.Events()) {
    switch (e.kind) {
      case test::PortEvent::Log: text += "log " + std::to_string(e.code) + "\n"; break;
      case test::PortEvent::Progress:
        text += "progress " + std::to_string(e.code) + " " + std::to_string(e.argument) + "\n";
        break;
      case test::PortEvent::ResetProgress: text += "reset progress\n"; break;
      case test::PortEvent::Line: text += "line " + Visible(e.text) + (e.color == LogColor::Red ? " (red)\n" : "\n"); break;
      case test::PortEvent::Blank: text += "blank\n"; break;
    }
  }
  return text;
}

// One conversation: the reports written, then the trace, then what the window
// was told.
std::string Transcript(const TappedBackend& tap, const std::vector<std::string>& trace,
                       const test::RecordingPort& port) {
  std::string text = "# reports\n";
  for (const auto& l : tap.Lines()) text += l + "\n";
  text += "# trace\n";
  for (const auto& l : trace) text += l + "\n";
  text += "# window\n" + PortText(port);
  return text;
}

void Compare(const std::string& name, const std::string& actual) {
  const std::string path = std::string(VARLO_CONVERSATION_DIR) + "/" + name + ".txt";
  if (const char* record = std::getenv("VARLO_RECORD_CONVERSATION"); record && std::string(record) == "1") {
    std::ofstream(path, std::ios::binary) << actual;
    GTEST_SKIP() << "recorded " << path;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "no recording at " << path;
  std::stringstream expected;
  expected << in.rdbuf();
  // Line by line, so a failure names the first difference.
  std::istringstream a(actual), e(expected.str());
  std::string al, el;
  int line = 0;
  for (;;) {
    ++line;
    const bool moreA = static_cast<bool>(std::getline(a, al));
    const bool moreE = static_cast<bool>(std::getline(e, el));
    if (!moreA && !moreE) break;
    ASSERT_EQ(moreA ? al : "<end>", moreE ? el : "<end>") << name << " line " << line;
  }
}

struct World {
  // Without `realClock` everything runs on the virtual clock and the reports
  // carry their times.
  explicit World(EmulatorOptions options, bool timed, Clock* realClock = nullptr)
      : clock(realClock ? *realClock : virtualClock),
        emulator(clock, std::move(options)),
        backend(emulator),
        tap(backend, clock, timed),
        device(tap, clock) {}
  ~World() { EXPECT_EQ(emulator.Snapshot().violations.size(), allowedViolations); }

  std::size_t allowedViolations = 0;

  VirtualClock virtualClock;
  Clock& clock;
  DeviceEmulator emulator;
  EmulatedHidBackend backend;
  TappedBackend tap;
  LinkedDevice device;
  test::RecordingPort port;
};

TEST(Conversation, MasterUpgrade) {
  test::TraceCapture trace;
  World world({}, true);
  ASSERT_TRUE(world.device.Channel().Open(kEmulatorDevicePath));
  world.device.RecordLink({}, "");
  const FirmwareImage image = Image();
  {
    UpgradeLauncher launcher(world.device, world.port);
    launcher.Launch(1, image, kNames);
    launcher.WaitUntilIdle();
  }
  EXPECT_EQ(world.emulator.Snapshot().Unit(kMasterAddress)->upgradesCompleted, 1U);
  Compare("master_upgrade", Transcript(world.tap, trace.Lines(), world.port));
}

TEST(Conversation, PanelUpgrade) {
  // Two workers hand the acknowledgements over a flag; on a shared virtual
  // clock a starved listener would let the transfer give up, so they run on
  // the real clock (a few seconds) and the times are left out.
  World world({}, false, &RealClock());
  ASSERT_TRUE(world.device.Channel().Open(kEmulatorDevicePath));
  world.device.RecordLink({}, "");
  const FirmwareImage image = Image();
  {
    UpgradeLauncher launcher(world.device, world.port);
    launcher.SetPageSumOutput(nullptr);
    launcher.Launch(0, image, kNames);
    launcher.WaitUntilIdle();
  }
  EXPECT_EQ(world.emulator.Snapshot().Unit(kPanelAddress)->upgradesCompleted, 1U);
  Compare("panel_upgrade", Transcript(world.tap, {}, world.port));
}

TEST(Conversation, ProbeAnswered) {
  World world({}, true);
  LinkTimerTick(world.device, world.port);
  EXPECT_TRUE(world.device.LinkUp());
  world.tap.Note("identity " + world.device.IdText());
  Compare("probe_answered", Transcript(world.tap, {}, world.port));
}

TEST(Conversation, ProbeUnanswered) {
  EmulatorOptions options;
  options.answerIdentity = false;
  World world(options, true);
  // The probe sends its state query without a preamble, as the device expects
  // of it; the emulator notes that as the one departure from the rules.
  world.allowedViolations = 1;
  LinkTimerTick(world.device, world.port);
  EXPECT_TRUE(world.device.LinkUp());
  EXPECT_EQ(world.emulator.Snapshot().Violations(ViolationKind::MissingPreamble), 1U);
  Compare("probe_unanswered", Transcript(world.tap, {}, world.port));
}

TEST(Conversation, MaintenanceButtons) {
  World world({}, true);
  ASSERT_TRUE(world.device.Channel().Open(kEmulatorDevicePath));
  world.device.RecordLink({}, "");
  SwitchToCommandMode(world.device, world.port);
  QueryStatusAndRestart(world.device, world.port, 1, kNames);
  ProbeReply(world.device, world.port, 2, kNames);
  QueryStatusAndRestart(world.device, world.port, 0, kNames);
  ProbeReply(world.device, world.port, 0, kNames);
  Compare("maintenance_buttons", Transcript(world.tap, {}, world.port));
}

}  // namespace
}  // namespace varlo
