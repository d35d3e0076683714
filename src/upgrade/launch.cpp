/*
 * Checks on the calling thread that an upgrade can begin, brings the target into its boot loader
 * and hands the transfer to detached threads. Launch takes the device's claim and binds the
 * channel's run, then branches to LaunchPanel or LaunchUnit; both turn away an oversized image
 * before any traffic of their own, build a shared UpgradeRun and pass it to Start. Once the claim
 * is taken, a failed launch ends the channel's run and gives the claim back, while a started one
 * leaves that to its workers.
 */
#include "upgrade/launch.h"

#include "upgrade/verified.h"

#include <functional>
#include <iostream>
#include <system_error>
#include <thread>
#include <vector>

namespace varlo {

// The refusal lines name the limits.
static_assert(kMaxVerifiablePages == 704);
static_assert(kMaxPanelTransferPages == 255);

// The limit depends on the target: the panel takes 255 pages and is refused at 256, any other unit
// takes 704 (22 segments of 32) and is refused at 705.
std::optional<RunLineCode> ImageRefusalCode(int targetIndex, const FirmwareImage& image) {
  if (targetIndex == kPanelTargetIndex) {
    if (image.PageCount() > kMaxPanelTransferPages) return LINE_TOO_LARGE_FOR_PANEL;
  } else if (image.PageCount() > kMaxVerifiablePages) {
    return LINE_TOO_LARGE_TO_VERIFY;
  }
  return std::nullopt;
}

std::optional<std::string_view> ImageRefusal(int targetIndex, const FirmwareImage& image) {
  const std::optional<RunLineCode> code = ImageRefusalCode(targetIndex, image);
  if (!code) return std::nullopt;
  return *code == LINE_TOO_LARGE_FOR_PANEL ? kLineTooLargeForPanel : kLineTooLargeToVerify;
}

UpgradeLauncher::UpgradeLauncher(LinkedDevice& device, RunEvents& port, std::weak_ptr<const void> owner)
    : m_device(device),
      m_port(port),
      m_owner(std::move(owner)),
      m_workersHoldOwner(!m_owner.expired()),
      m_pageSumOutput(&std::cout) {}

// Workers that hold the owner need no wait, and one of them may run this destructor by dropping
// the last reference: it has not left the claim yet, so it would wait for itself. Without an
// owner, the workers' raw pointers depend on this wait.
UpgradeLauncher::~UpgradeLauncher() {
  if (!m_workersHoldOwner) WaitUntilIdle();
}

// Starts every body on its own detached thread, in order, and hands them the
// claim. Each records the run's end if it is the one that decides it, then
// leaves the claim; the claim, like the run data and the owner the bodies
// hold, lives as long as its last user. A run that got no thread at all ends
// failed at once.
LaunchResult UpgradeLauncher::Start(const std::shared_ptr<UpgradeRun>& run, std::vector<std::function<bool()>> bodies) {
  const std::shared_ptr<RunClaim> claim = m_device.SharedClaim();
  if (!claim->HandTo(static_cast<int>(bodies.size()))) return NoThread(*run);
  std::shared_ptr<const void> owner = m_owner.lock();
  HidDevice* channel = &m_device.Channel();
  RunEvents* port = &m_port;
  std::size_t started = 0;
  try {
    for (auto& body : bodies) {
      const bool decidesEnd = started == 0;  // the first body is the run itself
      std::thread([claim, run, owner, channel, port, decidesEnd, work = std::move(body)]() mutable {
        const bool done = work();
        if (decidesEnd) {
          RunResult result;
          result.deviceLost = channel->RunDeviceLost();
          result.end = done ? RunEnd::Done : RunEnd::Failed;
          result.verified = VerifiedFor(run->targetIndex, done);
          // The run holds the loss and the end before Result is posted, so a listener that looks
          // there finds both; the claim's run ends only afterwards.
          run->deviceLost.store(result.deviceLost);
          channel->EndRun(run->generation);
          run->end.store(result.end);
          port->Result(result);
          claim->EndRun();
        }
        // Let go of the owner before leaving: whoever waits for the workers
        // may then destroy what the owner kept alive.
        work = nullptr;
        owner.reset();
        claim->Leave();
      }).detach();
      ++started;
    }
  } catch (const std::system_error&) {
    // The system would not give us a thread: give back the unstarted claims.
    for (std::size_t i = started; i < bodies.size(); ++i) claim->Leave();
  }
  // One thread is enough: if the panel's transfer got one and its listener did not, one claim is
  // given back and the run still counts as started.
  return started > 0 ? LaunchResult::Started : NoThread(*run);
}

// Posts no Result, as no worker will: the log line and the return value alone report the failure.
LaunchResult UpgradeLauncher::NoThread(const UpgradeRun& run) {
  m_device.Channel().EndRun(run.generation);
  m_device.Claim().GiveBack();
  m_port.Log(LOG_UPGRADE_FAILED);
  return LaunchResult::NoThread;
}

void UpgradeLauncher::Refuse(const LogEntry& line) {
  m_device.Channel().EndRun(m_device.Channel().BoundGeneration());
  m_device.Claim().GiveBack();
  m_port.Log(line);
}

LaunchOutcome UpgradeLauncher::Launch(int targetIndex, const FirmwareImage& image, const TargetNames& names) {
  // Tested before the progress is reset, so a call during a run leaves that run's progress alone.
  if (m_device.Claim().Held()) return {};
  if (targetIndex < 0 || targetIndex >= kTargetCount) return {};
  m_port.ResetProgress();
  if (!m_device.LinkUp()) {
    m_port.Log(LOG_NOT_CONNECTED);
    return {LaunchResult::NotConnected, std::nullopt};
  }
  if (!image.loaded) {
    m_port.Log(LOG_NO_FIRMWARE);
    return {LaunchResult::NoFirmware, std::nullopt};
  }
  m_device.Claim().Take();
  // The run belongs to the instance open now, from its first report on.
  m_device.Channel().BindRun();
  const std::string& name = names[static_cast<std::size_t>(targetIndex)];
  if (targetIndex == kPanelTargetIndex) return LaunchPanel(image, name);
  return LaunchUnit(targetIndex, image, name);
}

LaunchOutcome UpgradeLauncher::LaunchPanel(const FirmwareImage& image, const std::string& name) {
  LaunchOutcome outcome;
  if (const auto refusal = ImageRefusalCode(kPanelTargetIndex, image)) {
    Refuse(*refusal);
    outcome.result = LaunchResult::TooLarge;
    return outcome;
  }
  HidDevice& channel = m_device.Channel();
  DrainReports(channel);
  outcome.state = AskUnitState(channel, kPanelAddress);
  UnitRunState state = outcome.state->state;
  if (state == UnitRunState::Application) {
    // The panel has to show that it switched: after the pause it is asked again and the new answer
    // replaces the old, so one still in its application is refused below. If the order cannot be
    // sent, outcome.state keeps the Application answer although the launch ends as NotInBoot.
    if (SendPacket(channel, OrderBootloader(kPanelAddress).Packet())) {
      channel.clock().Sleep(kPanelRestartPause);
      DrainInput(channel);
      outcome.state = AskUnitState(channel, kPanelAddress);
      state = outcome.state->state;
    } else {
      state = UnitRunState::Unknown;
    }
  }
  if (state != UnitRunState::Bootloader) {
    Refuse({LINE_PANEL_NOT_IN_BOOT, name});
    outcome.result = LaunchResult::NotInBoot;
    return outcome;
  }

  auto run = std::make_shared<UpgradeRun>();
  // The workers read this copy, so the caller may release or reload its own image meanwhile.
  run->image = image;
  run->targetIndex = kPanelTargetIndex;
  run->generation = m_device.Channel().BoundGeneration();
  m_run = run;
  LinkedDevice* device = &m_device;
  RunEvents* port = &m_port;
  std::ostream* sums = m_pageSumOutput;
  // The transfer stands first because the first body's result decides the run's end; the
  // listener's true is ignored. Both share run->panelLink.
  outcome.result = Start(
      run, {[run, device, port, sums] { return RunPanelTransfer(*device, *port, run->image, run->panelLink, sums); },
            [run, device] {
              RunPanelListener(device->Channel(), run->panelLink);
              return true;
            }});
  return outcome;
}

LaunchOutcome UpgradeLauncher::LaunchUnit(int targetIndex, const FirmwareImage& image, const std::string& name) {
  LaunchOutcome outcome;
  if (const auto refusal = ImageRefusalCode(targetIndex, image)) {
    Refuse(*refusal);
    outcome.result = LaunchResult::TooLarge;
    return outcome;
  }
  if (!EnterCommandModeForUnit(m_device, m_port, InputDrain::FullReports)) {
    m_device.Channel().EndRun(m_device.Channel().BoundGeneration());
    m_device.Claim().GiveBack();
    outcome.result = LaunchResult::CommandModeFailed;
    return outcome;
  }

  const std::uint8_t target = UpgradeTargets[static_cast<std::size_t>(targetIndex)];
  HidDevice& channel = m_device.Channel();
  DrainReports(channel);
  bool inBootloader = false;
  outcome.state = AskUnitState(channel, target);
  switch (outcome.state->state) {
    case UnitRunState::Application:
      // Sent, not confirmed: the sequence itself checks the boot-loader mode.
      if (SendPacket(channel, OrderBootloader(target).Packet())) {
        channel.clock().Sleep(kUnitRestartPause);
        inBootloader = true;
      }
      break;
    case UnitRunState::Bootloader:
      inBootloader = true;
      break;
    // Nothing more is sent to a unit in an unknown state; the launch ends as NotInBoot, as it does
    // when the order above could not be sent.
    case UnitRunState::Unknown:
      break;
  }
  if (!inBootloader) {
    Refuse({LINE_UNIT_NOT_IN_BOOT, name});
    outcome.result = LaunchResult::NotInBoot;
    return outcome;
  }

  auto run = std::make_shared<UpgradeRun>();
  run->image = image;
  run->targetIndex = targetIndex;
  run->generation = m_device.Channel().BoundGeneration();
  // Works from the run's own copy, so the image must be assigned first.
  run->prepared = PrepareUpgrade(target, run->image, m_port);
  m_run = run;
  LinkedDevice* device = &m_device;
  RunEvents* port = &m_port;
  outcome.result =
      Start(run, {[run, device, port] { return RunUpgradeSequence(*device, *port, run->image, run->prepared, run->step); }});
  return outcome;
}

}  // namespace varlo
