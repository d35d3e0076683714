// The updater against a device whose every reply the input chooses (see
// hostile_device.h), on the virtual clock. Whatever the device does, each
// run must end by its own limits, report exactly one outcome, release the
// device, and report success only over a flash that holds the image.
//
// Input: five set-up bytes, then one operation byte (and its arguments) per
// read of the host.
//   0  what runs: the upgrade sequence, the panel transfer, the probe, a
//      maintenance action, or the whole launch
//   1  target index, or which maintenance action
//   2  pages of the image and a seed for its bytes: below 0x80 1 to 3 pages;
//      from 0x80 on, the sizes around the flash check's segment edges and
//      the launch's limits (32, 33, 64, 65, 703, 704, 705 pages)
//   3  start state: target in its boot loader, without application, panel
//      in command mode, refused erases and writes
//   4  lost chunks and wrong-page bitmaps of the emulated device
// An operation byte can also re-link the device mid-run (hostile_device.h):
// the run must then fail, at once, without writing to the device that is
// back.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <cstdlib>
#include <memory>
#include <thread>

#include "emulator/device_emulator.h"
#include "hostile_device.h"
#include "link/linked_device.h"
#include "link/discovery.h"
#include "upgrade/maintenance.h"
#include "platform/trace.h"
#include "platform/utf.h"
#include "protocol/command_set.h"
#include "protocol/framing.h"
#include "run_limits.h"
#include "thread_time_clock.h"
#include "upgrade/launch.h"
#include "upgrade/link_events.h"
#include "upgrade/panel_transfer.h"
#include "upgrade/prepare.h"
#include "upgrade/sequence.h"

namespace varlo::fuzz {
namespace {

// The maintenance actions and the probe: a few bounded exchanges.
constexpr std::int64_t kActionLimitMs = 30000;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

void Require(bool holds, const char* what) {
  if (!holds) Fail(what);
}

// A segment of the flash check is 32 pages; 704 pages is the most a unit's
// launch accepts, 255 the most the control panel's transfer can count.
constexpr std::uint32_t kSegmentEdgePages[] = {32, 33, 64, 65, 703, 704, 705};
constexpr std::uint32_t kPanelTransferPages = 255;

FirmwareImage MakeImage(std::uint8_t shape, std::uint32_t maxPages = 0xFFFF) {
  FirmwareImage image;
  const std::uint32_t pages =
      std::min(maxPages, shape < 0x80 ? 1u + shape % 3u : kSegmentEdgePages[shape % std::size(kSegmentEdgePages)]);
  image.size = pages * static_cast<std::uint32_t>(kPageSize);
  image.bytes.resize(image.size);
  std::uint32_t x = 0x9E3779B9u ^ shape;
  for (auto& b : image.bytes) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  image.loaded = true;
  return image;
}

EmulatorOptions DeviceOptions(std::uint8_t target, std::uint8_t start, std::uint8_t faults) {
  EmulatorOptions options;
  UnitOptions& unit = options.Unit(target);
  if (start & 0x01) unit.runState = RunState::Bootloader;
  if (start & 0x02) unit.version = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  options.panelMode = (start & 0x04) ? 1 : 0;
  options.faults.refuseErase = (start >> 3) & 0x03;
  options.faults.refuseWrite = (start >> 5) & 0x03;
  options.faults.seed = faults;
  options.faults.dropChunk = (faults & 0x0F) / 100.0;
  options.faults.wrongPageBitmap = (faults & 0x10) ? 0.05 : 0.0;
  return options;
}

// Whether threads use the clock at the same time (the panel's transfer and
// its listener) or one at a time.
enum class Threads { OneAtATime, Concurrent };

std::unique_ptr<ThreadTimeClock> MakeClock(Threads threads) {
  return std::make_unique<ThreadTimeClock>(threads == Threads::Concurrent ? ThreadTimeClock::Users::Concurrent
                                                                          : ThreadTimeClock::Users::OneAtATime);
}

struct Rig {
  Rig(const EmulatorOptions& options, std::span<const std::uint8_t> operations, Threads threads = Threads::OneAtATime)
      : clockOwner(MakeClock(threads)),
        clock(*clockOwner),
        emulator(clock, options),
        backend(emulator, clock, operations),
        device(backend, clock) {
    device.Channel().Open(kHostilePath);
    device.RecordLink({kHostilePath, ""}, "");
    // The window: its removal handling, then its link timer, which finds the
    // device that is back and links it for the next run.
    backend.SetRemovalHandler([this](const std::string& path) {
      HandleRemovalNotice(device, windowPort, path);
      LinkTimerTick(device, windowPort);
    });
  }
  std::unique_ptr<ThreadTimeClock> clockOwner;
  ThreadTimeClock& clock;
  DeviceEmulator emulator;
  HostileBackend backend;
  LinkedDevice device;
  RecordingPort port;
  RecordingPort windowPort;  // what the window's own handling posts
};

// A success must rest on a flash check the device confirmed while it held
// the image.
void GuardFlashCheck(Rig& rig, std::uint8_t target, const FirmwareImage& image, const PreparedUpgrade& prepared) {
  const std::optional<ExpectedReply> expected = prepared.crcCheck.reply;
  rig.backend.GuardFlashCheck(
      [expected](std::span<const std::uint8_t> reply) {
        return expected && expected->Matches(reply) && expected->Result(reply) == 0;
      },
      [&rig, target, &image] {
        const auto flash = rig.emulator.Flash(target);
        return flash.size() >= image.bytes.size() && std::equal(image.bytes.begin(), image.bytes.end(), flash.begin());
      });
}

void CheckOneOutcome(const Rig& rig, bool reportedDone) {
  const auto logs = rig.port.Logs();
  Require(logs.size() == 1, "exactly one outcome is posted");
  Require(logs[0] == (reportedDone ? LOG_UPGRADE_DONE : LOG_UPGRADE_FAILED), "the posted outcome is the returned one");
}

void CheckUnitSuccess(const Rig& rig, std::uint8_t target, const FirmwareImage& image) {
  Require(rig.backend.FlashCheckConfirmed(), "success only after a confirmed flash check");
  const auto flash = rig.emulator.Flash(target);
  Require(flash.size() >= image.bytes.size() && std::equal(image.bytes.begin(), image.bytes.end(), flash.begin()),
          "success only over a flash that holds the image");
}

// From what the host wrote: the start frame, then for every page its header
// and its 16 raw reports, in order.
void CheckPanelSent(const Rig& rig, const FirmwareImage& image) {
  const auto reports = rig.backend.HostReports();
  std::size_t at = 0;
  const auto find = [&](const OutputReport& wanted) {
    while (at < reports.size() && reports[at] != wanted) ++at;
    return at++ < reports.size();
  };
  Require(find(PanelStartFrame()), "the start frame was sent");
  for (std::uint32_t page = 0; page < image.PageCount(); ++page) {
    const auto bytes = image.Page(page);
    Require(find(PanelBlockHeaderFrame(static_cast<std::uint8_t>(page), PanelPageSum(bytes))), "page header sent");
    for (std::size_t r = 0; r < kRawReportsPerPage; ++r) {
      Require(at < reports.size(), "raw data report sent");
      Require(std::equal(bytes.begin() + static_cast<std::ptrdiff_t>(r * kInputDataSize),
                         bytes.begin() + static_cast<std::ptrdiff_t>((r + 1) * kInputDataSize),
                         reports[at].begin() + 1),
              "raw data reports follow their header in order");
      ++at;
    }
  }
}

// The window's handling of a re-link runs on the thread that read, and its
// waits count against that thread's.
std::int64_t WindowMs(const Rig& rig) {
  const auto relink = rig.backend.Relinked();
  return relink ? relink->handlerMs : 0;
}

// Whether the panel had its restart order, the last report of its run,
// before its first `reports` reports ended.
bool PanelRestartOrderAmong(const Rig& rig, std::size_t reports) {
  OutputReport order{};
  if (!EncodeCommandFrame(OrderNormal(kPanelAddress).Packet(), order)) return false;
  const auto sent = rig.backend.HostReports();
  const auto end = sent.begin() + static_cast<std::ptrdiff_t>(std::min(reports, sent.size()));
  return std::find(sent.begin(), end, order) != end;
}

enum class Target { Unit, Panel };

// A run whose device left and came back before the run's last report fails,
// and nothing of it reaches the device that is back. `endMs`: when the run
// ended, where the clock tells.
void CheckRelink(const Rig& rig, Target target, bool reportedDone, std::optional<std::int64_t> endMs = std::nullopt) {
  const auto relink = rig.backend.Relinked();
  if (!relink) return;
  Require(relink->writesFromRun == 0, "nothing of the run reaches the device that linked again");
  // A unit's run looks for a removal after every pass but its last, which
  // sends and reads nothing: every removal it meets ends it as failed. The
  // panel's may leave once its restart order went out.
  const bool lastReportSent = target == Target::Panel && PanelRestartOrderAmong(rig, relink->reportsBefore);
  Require(!reportedDone || lastReportSent, "a run whose device left and came back ends as failed");
  if (endMs)
    Require(*endMs - relink->removedAtMs - relink->handlerMs <= kRemovalEndMs,
            "a run ends at once when its device leaves");
}

void CheckLines(const Rig& rig) {
  for (const auto& line : rig.port.Lines()) Require(IsValidUtf8(line), "log lines are valid UTF-8");
}

void RunSequence(std::uint8_t pick, const FirmwareImage& image, std::uint8_t start, std::uint8_t faults,
                 std::span<const std::uint8_t> operations) {
  const std::uint8_t target = UpgradeTargets[1 + pick % 3];
  Rig rig(DeviceOptions(target, start, faults), operations);
  const PreparedUpgrade prepared = PrepareUpgrade(target, image, rig.port);
  GuardFlashCheck(rig, target, image, prepared);
  UpgradeStep step;
  rig.device.Channel().BindRun();  // as the launch ties its run to the device
  const bool done = RunUpgradeSequence(rig.device, rig.port, image, prepared, step);
  const std::int64_t endMs = rig.clock.NowMs();
  Require(endMs - WindowMs(rig) <= kRunLimitMs + kLastPassMs, "the run ends by its time limit");
  CheckOneOutcome(rig, done);
  CheckRelink(rig, Target::Unit, done, endMs);
  if (done) CheckUnitSuccess(rig, target, image);
}

// The transfer alone, without the launch that refuses images too large for
// it; so only images it can count.
void RunPanel(const FirmwareImage& image, std::uint8_t start, std::uint8_t faults,
              std::span<const std::uint8_t> operations) {
  EmulatorOptions options = DeviceOptions(kPanelAddress, start, faults);
  options.panel.runState = RunState::Bootloader;
  Rig rig(options, operations, Threads::Concurrent);
  PanelTransferLink link;
  rig.device.Channel().BindRun();
  std::thread listener([&] { RunPanelListener(rig.device.Channel(), link); });
  RunPanelTransfer(rig.device, rig.port, image, link, nullptr);
  listener.join();
  Require(rig.clock.SpentBy(std::this_thread::get_id()) - WindowMs(rig) <=
              kPanelAckLimitMs * (image.PageCount() + 1) + kPanelSettleMs,
          "the transfer ends by its waits");
  const auto logs = rig.port.Logs();
  Require(logs.size() == 1, "one outcome");
  CheckRelink(rig, Target::Panel, logs[0] == LOG_UPGRADE_DONE);
  if (logs[0] == LOG_UPGRADE_DONE) CheckPanelSent(rig, image);
}

void RunProbe(std::uint8_t start, std::uint8_t faults, std::span<const std::uint8_t> operations) {
  Rig rig(DeviceOptions(kMasterAddress, start, faults), operations);
  rig.device.Channel().Close();
  const ProbeResult probe = ProbeInterface(rig.device.Backend(), rig.clock, kHostilePath);
  Require(rig.clock.NowMs() <= kActionLimitMs, "the probe ends by its pauses");
  Require(IsValidUtf8(probe.identity), "the identity text is valid UTF-8");
}

void RunMaintenance(std::uint8_t pick, std::uint8_t start, std::uint8_t faults,
                    std::span<const std::uint8_t> operations) {
  const int targetIndex = (pick >> 2) % kTargetCount;
  Rig rig(DeviceOptions(UpgradeTargets[static_cast<std::size_t>(targetIndex)], start, faults), operations);
  const TargetNames names{"Panel", "Master", "Roll", "Yaw"};
  switch (pick % 3) {
    case 0: SwitchToCommandMode(rig.device, rig.port); break;
    case 1: QueryStatusAndRestart(rig.device, rig.port, targetIndex, names); break;
    default: ProbeReply(rig.device, rig.port, targetIndex, names); break;
  }
  Require(rig.clock.NowMs() <= kActionLimitMs, "the action ends by its waits");
  Require(!rig.device.Claim().Held(), "a maintenance action leaves the device unclaimed");
  CheckLines(rig);
}

void RunLaunch(std::uint8_t pick, const FirmwareImage& image, std::uint8_t start, std::uint8_t faults,
               std::span<const std::uint8_t> operations) {
  const int targetIndex = pick % kTargetCount;
  const std::uint8_t target = UpgradeTargets[static_cast<std::size_t>(targetIndex)];
  Rig rig(DeviceOptions(target, start, faults), operations,
          targetIndex == kPanelTargetIndex ? Threads::Concurrent : Threads::OneAtATime);
  const TargetNames names{"Panel", "Master", "Roll", "Yaw"};
  {
    UpgradeLauncher launcher(rig.device, rig.port);
    launcher.SetPageSumOutput(nullptr);
    if (targetIndex != kPanelTargetIndex) {
      // The launch prepares the run itself; guard the check it will send.
      const PreparedUpgrade prepared = PrepareUpgrade(target, image, rig.port);
      GuardFlashCheck(rig, target, image, prepared);
    }
    launcher.Launch(targetIndex, image, names);
    Require(rig.clock.SpentBy(std::this_thread::get_id()) - WindowMs(rig) <= kLaunchLimitMs, "the launch ends by its waits");
    launcher.WaitUntilIdle();
  }
  const std::int64_t workerLimit = targetIndex == kPanelTargetIndex
                                       ? kPanelAckLimitMs * (image.PageCount() + 1) + kPanelSettleMs
                                       : kRunLimitMs + kLastPassMs;
  Require(rig.clock.SpentBy(rig.port.Worker()) - WindowMs(rig) <= workerLimit, "the run ends by its time limit");
  Require(!rig.device.Claim().Held(), "the claim is given back at the end");
  CheckLines(rig);
  const auto logs = rig.port.Logs();
  Require(logs.size() <= 1, "at most one outcome is posted");
  CheckRelink(rig, targetIndex == kPanelTargetIndex ? Target::Panel : Target::Unit,
              !logs.empty() && logs[0] == LOG_UPGRADE_DONE);
  if (logs.empty() || logs[0] != LOG_UPGRADE_DONE) return;
  if (targetIndex == kPanelTargetIndex)
    CheckPanelSent(rig, image);
  else
    CheckUnitSuccess(rig, target, image);
}

}  // namespace
}  // namespace varlo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varlo::fuzz;
  // The trace's formatting runs too; its lines go nowhere.
  static const bool traced = [] {
    varlo::SetTraceSink([](std::string_view) {});
    return true;
  }();
  (void)traced;
  constexpr std::size_t kSetUp = 5;
  if (size < kSetUp) return 0;
  const std::span<const std::uint8_t> operations(data + kSetUp, size - kSetUp);
  const varlo::FirmwareImage image = MakeImage(data[2]);
  switch (data[0] % 5) {
    case 0: RunSequence(data[1], image, data[3], data[4], operations); break;
    case 1: RunPanel(MakeImage(data[2], kPanelTransferPages), data[3], data[4], operations); break;
    case 2: RunProbe(data[3], data[4], operations); break;
    case 3: RunMaintenance(data[1], data[3], data[4], operations); break;
    default: RunLaunch(data[1], image, data[3], data[4], operations); break;
  }
  return 0;
}
