// Button 1001: the upgrade launch. It takes the device's run claim, brings
// the chosen unit into its boot loader and starts the workers on detached
// threads: RunUpgradeSequence for the master, roll and yaw units,
// RunPanelTransfer with RunPanelListener for the control panel.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "link/linked_device.h"
#include "upgrade/maintenance.h"
#include "upgrade/run_events.h"
#include "upgrade/run_lines.h"
#include "upgrade/firmware_image.h"
#include "upgrade/panel_transfer.h"
#include "upgrade/prepare.h"
#include "upgrade/sequence.h"

namespace varlo {

// The line the launch refuses `image` with for target `targetIndex` before it
// asks the device anything, or none when the image fits the target. Also for
// whoever checks a file before it reaches a device.
std::optional<RunLineCode> ImageRefusalCode(int targetIndex, const FirmwareImage& image);
std::optional<std::string_view> ImageRefusal(int targetIndex, const FirmwareImage& image);

// A unit sent to its boot loader needs this long before it answers again.
inline constexpr Millis kPanelRestartPause{2000};
inline constexpr Millis kUnitRestartPause{1000};

// What button 1001 did. The log lines say the same in words.
enum class LaunchResult {
  Ignored,            // the device was claimed, or no such target: nothing done
  NotConnected,       // LOG_NOT_CONNECTED
  NoFirmware,         // LOG_NO_FIRMWARE
  TooLarge,           // refused before the device was asked anything
  CommandModeFailed,  // the control panel did not enter command mode
  NotInBoot,          // the target is not in, and was not sent to, its boot loader
  NoThread,           // the system gave no worker thread; LOG_UPGRADE_FAILED
  Started,            // the workers run; the run's end comes later
};

struct LaunchOutcome {
  LaunchResult result = LaunchResult::Ignored;
  // The target's answer to the run-state question, when it was asked.
  std::optional<UnitStateAnswer> state;
};

// How a started run ended, set by its worker before it leaves the claim.
// Everything one run's workers read: made at launch, replaced at the next
// launch, and kept alive by the workers themselves for as long as they run.
struct UpgradeRun {
  // The launch's own copy: the window may release or reload its image (a
  // change of target does) while the worker still reads this one.
  FirmwareImage image;
  PreparedUpgrade prepared;
  UpgradeStep step;
  PanelTransferLink panelLink;  // ackReceived and the listener's stop
  int targetIndex = 0;
  // The main channel's open instance the run is tied to (HidDevice::BindRun).
  std::uint64_t generation = 0;
  // Set before `end`: the run ended because its device went away or was
  // replaced.
  std::atomic<bool> deviceLost{false};
  std::atomic<RunEnd> end{RunEnd::Running};
};

class UpgradeLauncher {
public:
  // `device` and `port` must outlive every worker. Without an `owner` the
  // destructor waits for the workers to make sure of it. With one, every
  // worker holds the owner (which keeps `device` and `port` alive) until it
  // ends, and the destructor waits for nobody: a window may close while an
  // upgrade runs, and the launcher may even be destroyed by the last worker.
  UpgradeLauncher(LinkedDevice& device, RunEvents& port, std::weak_ptr<const void> owner = {});
  ~UpgradeLauncher();
  UpgradeLauncher(const UpgradeLauncher&) = delete;
  UpgradeLauncher& operator=(const UpgradeLauncher&) = delete;

  // Button 1001 for target `targetIndex` (0 control panel, 1 master, 2 roll,
  // 3 yaw) with the held `image`; names from the first language block.
  // Window thread only. Returns once the workers are started, or at once
  // when it refuses; does nothing while the device's claim is held.
  LaunchOutcome Launch(int targetIndex, const FirmwareImage& image, const TargetNames& names);

  // Where the control panel's page sums go, as hexadecimal lines; standard
  // output unless changed, nowhere for null. Set it while no worker runs.
  void SetPageSumOutput(std::ostream* output) { m_pageSumOutput = output; }

  // Whether the run's workers still run; the device's claim says the same
  // for whoever holds no launcher.
  bool IsRunning() const { return m_device.Claim().WorkersRunning(); }
  // Blocks until every worker has ended. For tests and the command-line
  // tool; the window never waits for a worker.
  void WaitUntilIdle() const { m_device.Claim().WaitUntilNoWorkers(); }

  // The latest run's data, or null before the first started run.
  std::shared_ptr<const UpgradeRun> LastRun() const { return m_run; }

  // How a started run ended; Running before the first or while it runs.
  // Its events tell the same (RunEvents::Result).
  RunEnd LastRunEnd() const { return m_run ? m_run->end.load() : RunEnd::Running; }

private:
  LaunchOutcome LaunchPanel(const FirmwareImage& image, const std::string& name);
  LaunchOutcome LaunchUnit(int targetIndex, const FirmwareImage& image, const std::string& name);
  void Refuse(const LogEntry& line);
  LaunchResult Start(const std::shared_ptr<UpgradeRun>& run, std::vector<std::function<bool()>> bodies);
  LaunchResult NoThread(const UpgradeRun& run);

  LinkedDevice& m_device;
  RunEvents& m_port;
  std::weak_ptr<const void> m_owner;
  bool m_workersHoldOwner;
  std::ostream* m_pageSumOutput;
  std::shared_ptr<UpgradeRun> m_run;
};

}  // namespace varlo
