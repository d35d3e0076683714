// Devices that misbehave in ways the protocol does not foresee: one that
// floods the host with reports, one whose valid frames name the wrong unit
// or the wrong page, one whose identity text is not text. Each run must end
// by its own limits with one outcome, and never claim a flash it did not get.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>

#include "emulator/device_emulator.h"
#include "link/linked_device.h"
#include "link/discovery.h"
#include "upgrade/maintenance.h"
#include "platform/utf.h"
#include "upgrade/prepare.h"
#include "upgrade/sequence.h"

namespace varlo {
namespace {

constexpr const char* kPath = "misbehaving:0";
constexpr std::int64_t kRunLimitMs = 600000;
// The limit is tested between passes; the longest pass adds a few seconds.
constexpr std::int64_t kLastPassMs = 10000;

using Rewrite = std::function<void(std::span<std::uint8_t, kMaxPayload> payload, std::size_t length)>;

// The emulated device behind a wire that may rewrite its replies and fill
// every otherwise silent read with a report of zeros.
class MisbehavingBackend final : public HidBackend {
public:
  MisbehavingBackend(DeviceEmulator& emulator, Clock& clock, Rewrite rewrite, bool flood)
      : m_wire(std::make_shared<Wire>(emulator, clock, std::move(rewrite), flood)) {}

  std::vector<HidInterfaceInfo> Enumerate() override {
    return {HidInterfaceInfo{kPath, true, kDeviceVendorId, kDeviceProductId, kDeviceVersion}};
  }
  HidOpenResult Open(const std::string& path, HidHandles& handles) override {
    if (path != kPath) return HidOpenResult::Fail(HidOpenStatus::NotFound);
    handles.read = handles.write = std::make_shared<Handle>(m_wire);
    return HidOpenResult::Ok();
  }
  void SetRemovalHandler(std::function<void(const std::string&)>) override {}

  std::uint64_t FloodReports() const { return m_wire->floodReports; }

private:
  struct Wire {
    Wire(DeviceEmulator& e, Clock& c, Rewrite r, bool f) : emulator(e), clock(c), rewrite(std::move(r)), flood(f) {}
    DeviceEmulator& emulator;
    Clock& clock;
    Rewrite rewrite;
    bool flood;
    std::mutex mutex;
    std::uint64_t floodReports = 0;
  };

  class Handle final : public HidHandle {
  public:
    explicit Handle(std::shared_ptr<Wire> wire) : m_wire(std::move(wire)) {}

    HidReadStatus Read(InputData& destination, Millis wait) override {
      std::lock_guard guard(m_wire->mutex);
      DeviceEmulator& emulator = m_wire->emulator;
      Clock& clock = m_wire->clock;
      const std::int64_t deadline = clock.NowMs() + wait.count();
      const auto at = emulator.NextReplyAt();
      if (at && (m_wire->flood ? *at <= clock.NowMs() : *at <= deadline)) {
        if (*at > clock.NowMs()) clock.Sleep(Millis(*at - clock.NowMs()));
        if (emulator.TakeReadyReply(destination)) {
          Rewritten(destination);
          return HidReadStatus::Report;
        }
      }
      if (m_wire->flood) {
        ++m_wire->floodReports;
        destination.fill(0);
        return HidReadStatus::Report;
      }
      clock.Sleep(Millis(deadline - clock.NowMs()));
      return HidReadStatus::Nothing;
    }

    HidWriteStatus Write(const OutputReport& report, Millis) override {
      std::lock_guard guard(m_wire->mutex);
      m_wire->emulator.HandleHostReport(report);
      return HidWriteStatus::Written;
    }
    void Cancel() override {}

  private:
    void Rewritten(InputData& report) {
      if (!m_wire->rewrite) return;
      std::array<std::uint8_t, kMaxPayload> payload{};
      int length = 0;
      if (!DecodeReplyFrame(report, payload, length)) return;
      m_wire->rewrite(payload, static_cast<std::size_t>(length));
      EncodeFrame(FRAME_REPLY, MakePacket(std::span<const std::uint8_t>(payload.data(), std::size_t(length))), report);
    }

    std::shared_ptr<Wire> m_wire;
  };

  std::shared_ptr<Wire> m_wire;
};

class Outcomes final : public RunEvents {
public:
  void Log(const LogEntry& entry) override {
    if (const std::optional<RunLine> line = RunLineText(entry))
      lines.push_back(line->text);
    else
      codes.push_back(entry.code);
  }
  void Progress(ProgressValue, std::uint32_t) override {}
  void ResetProgress() override {}
  void ClearLog() override {}
  void Phase(UpgradePhase) override {}
  void Result(const RunResult&) override {}
  std::vector<unsigned> codes;
  std::vector<std::string> lines;
};

FirmwareImage Image(std::uint32_t pages) {
  FirmwareImage image;
  image.size = pages * static_cast<std::uint32_t>(kPageSize);
  image.bytes.resize(image.size);
  for (std::size_t i = 0; i < image.bytes.size(); ++i) image.bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 1024);
  image.loaded = true;
  return image;
}

struct Rig {
  Rig(const EmulatorOptions& options, Rewrite rewrite, bool flood)
      : emulator(clock, options), backend(emulator, clock, std::move(rewrite), flood), device(backend, clock) {
    EXPECT_TRUE(device.Channel().Open(kPath));
    device.RecordLink({kPath, ""}, "");
  }

  bool Upgrade(std::uint8_t target, const FirmwareImage& image) {
    const PreparedUpgrade prepared = PrepareUpgrade(target, image, port);
    UpgradeStep step;
    return RunUpgradeSequence(device, port, image, prepared, step);
  }

  bool FlashHolds(std::uint8_t target, const FirmwareImage& image) const {
    const auto flash = emulator.Flash(target);
    return flash.size() >= image.bytes.size() && std::equal(image.bytes.begin(), image.bytes.end(), flash.begin());
  }

  VirtualClock clock;
  DeviceEmulator emulator;
  MisbehavingBackend backend;
  LinkedDevice device;
  Outcomes port;
};

// --- Valid frames that name the wrong unit or the wrong page --------------

struct WrongFrameCase {
  const char* name;
  Rewrite rewrite;
};
void PrintTo(const WrongFrameCase& c, std::ostream* os) { *os << c.name; }

// The target's boot-loader replies (E6 T AA cmd ...) with a command `cmd`.
bool IsBootReply(std::span<const std::uint8_t> p, std::size_t length, std::uint8_t cmd) {
  return length > 5 && p[0] == kHostAddress && p[1] == kMasterAddress && p[2] == kBootPrefix && p[3] == cmd;
}

std::vector<WrongFrameCase> WrongFrameCases() {
  return {
      // Everything the master says arrives as if the roll unit had said it.
      {"EveryReplyFromAnotherUnit",
       [](std::span<std::uint8_t, kMaxPayload> p, std::size_t) {
         if (p[1] == kMasterAddress) p[1] = kRollAddress;
       }},
      {"BlockRepliesNameTheNextPage",
       [](std::span<std::uint8_t, kMaxPayload> p, std::size_t n) {
         if (IsBootReply(p, n, BOOT_BLOCK_DATA)) ++p[5];
       }},
      {"PageEchoesNameTheNextPage",
       [](std::span<std::uint8_t, kMaxPayload> p, std::size_t n) {
         if (IsBootReply(p, n, BOOT_PAGE_INFO)) ++p[5];
       }},
      {"WriteRepliesNameTheNextPage",
       [](std::span<std::uint8_t, kMaxPayload> p, std::size_t n) {
         if (IsBootReply(p, n, BOOT_WRITE)) ++p[5];
       }},
      {"FlashCheckAnswersForOtherPages",
       [](std::span<std::uint8_t, kMaxPayload> p, std::size_t n) {
         if (IsBootReply(p, n, BOOT_CRC_CHECK)) ++p[5];
       }},
  };
}

class WrongFrames : public ::testing::TestWithParam<WrongFrameCase> {};

TEST_P(WrongFrames, EndTheRunByItsLimitsWithoutClaimingTheFlash) {
  Rig rig({}, GetParam().rewrite, false);
  const FirmwareImage image = Image(2);
  EXPECT_FALSE(rig.Upgrade(kMasterAddress, image));
  EXPECT_EQ(rig.port.codes, std::vector<unsigned>{LOG_UPGRADE_FAILED});
  EXPECT_LE(rig.clock.NowMs(), kRunLimitMs + kLastPassMs);
  EXPECT_EQ(rig.emulator.Snapshot().Requests("ORDER_NORMAL"), 0u) << "the unit is not sent back to an unchecked flash";
}

INSTANTIATE_TEST_SUITE_P(Cases, WrongFrames, ::testing::ValuesIn(WrongFrameCases()),
                         [](const ::testing::TestParamInfo<WrongFrameCase>& p) { return std::string(p.param.name); });

// --- A device that floods the host with reports ---------------------------

TEST(FloodingDevice, UpgradeEndsByItsLimitsAndOnlyOverTheImage) {
  Rig rig({}, {}, true);
  const FirmwareImage image = Image(2);
  const bool done = rig.Upgrade(kMasterAddress, image);
  EXPECT_GT(rig.backend.FloodReports(), 1000u);
  EXPECT_EQ(rig.port.codes, std::vector<unsigned>{done ? LOG_UPGRADE_DONE : LOG_UPGRADE_FAILED});
  EXPECT_LE(rig.clock.NowMs(), kRunLimitMs + kLastPassMs);
  if (done) {
    EXPECT_TRUE(rig.FlashHolds(kMasterAddress, image));
  }
}

TEST(FloodingDevice, MaintenanceActionsEndWithinSeconds) {
  Rig rig({}, {}, true);
  const TargetNames names{"Panel", "Master", "Roll", "Yaw"};
  SwitchToCommandMode(rig.device, rig.port);
  QueryStatusAndRestart(rig.device, rig.port, 1, names);
  ProbeReply(rig.device, rig.port, 2, names);
  EXPECT_EQ(rig.port.lines.size() >= 3, true);
  // Three actions, each a drain, a command-mode entry and one exchange.
  EXPECT_LE(rig.clock.NowMs(), 60000);
}

// --- Identity text that is not plain text ---------------------------------

TEST(IdentityText, ControlCharactersAndInvalidUtf8StayVisibleAsValidText) {
  EmulatorOptions options;
  options.identity = std::string("Dev\x1b[2J\r\n\x07\x7f", 10) + "\xff\xc3\x28" + "\xe4\xb8";
  Rig rig(options, {}, false);
  rig.device.Channel().Close();
  const ProbeResult probe = ProbeInterface(rig.device.Backend(), rig.device.Waits(), kPath);
  ASSERT_TRUE(probe.passed);
  const std::string& text = probe.identity;
  EXPECT_TRUE(IsValidUtf8(text));
  // Every byte is kept: the bytes that are not UTF-8 turn into the letters
  // they stand for in Latin-1, so nothing the device sent is hidden.
  EXPECT_EQ(text, std::string("Dev\x1b[2J\r\n\x07\x7f", 10) + "\xc3\xbf\xc3\x83(\xc3\xa4\xc2\xb8");
}

}  // namespace
}  // namespace varlo
