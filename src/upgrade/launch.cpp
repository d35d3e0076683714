#include "upgrade/launch.h"

#include <functional>
#include <iostream>
#include <system_error>
#include <thread>
#include <vector>

namespace varlo {

// The refusal lines name the limits.
static_assert(kMaxVerifiablePages == 704);
static_assert(kMaxPanelTransferPages == 255);

bool WorkerGate::TryClaim(int workers) {
  std::lock_guard guard(m_mutex);
  if (m_running > 0) return false;
  m_running = workers;
  return true;
}

void WorkerGate::Leave() {
  {
    std::lock_guard guard(m_mutex);
    if (m_running > 0) --m_running;
    if (m_running > 0) return;
  }
  m_idle.notify_all();
}

bool WorkerGate::IsRunning() const {
  std::lock_guard guard(m_mutex);
  return m_running > 0;
}

void WorkerGate::WaitUntilIdle() const {
  std::unique_lock lock(m_mutex);
  m_idle.wait(lock, [this] { return m_running == 0; });
}

namespace {

// Starts every body on its own detached thread, in order. Each leaves the
// gate when it returns; the gate, like the run data the bodies hold, lives as
// long as its last user.
bool StartDetached(const std::shared_ptr<WorkerGate>& gate, std::vector<std::function<void()>> bodies) {
  if (!gate->TryClaim(static_cast<int>(bodies.size()))) return false;
  std::size_t started = 0;
  try {
    for (auto& body : bodies) {
      std::thread([gate, work = std::move(body)] {
        work();
        gate->Leave();
      }).detach();
      ++started;
    }
  } catch (const std::system_error&) {
    // The system would not give us a thread: give back the unstarted claims.
    for (std::size_t i = started; i < bodies.size(); ++i) gate->Leave();
  }
  return started > 0;
}

}  // namespace

UpgradeLauncher::UpgradeLauncher(DeviceContext& device, DialogPort& port)
    : m_device(device), m_port(port), m_pageSumOutput(&std::cout), m_gate(std::make_shared<WorkerGate>()) {}

UpgradeLauncher::~UpgradeLauncher() { m_gate->WaitUntilIdle(); }

void UpgradeLauncher::Refuse(std::string_view line, LogColor color) {
  m_device.busy.store(false);
  m_port.AppendLog(line, color);
}

void UpgradeLauncher::OnUpgrade(int targetIndex, const FirmwareImage& image, const TargetNames& names) {
  if (DeviceClaimed(m_device, IsRunning())) return;
  if (targetIndex < 0 || targetIndex >= kTargetCount) return;
  m_port.ResetProgress();
  if (m_run) m_run->step.value.store(Step::PanelUpdateMode);
  if (!m_device.linkUp.load()) {
    m_port.PostLog(LOG_NOT_CONNECTED);
    return;
  }
  if (!image.loaded) {
    m_port.PostLog(LOG_NO_FIRMWARE);
    return;
  }
  m_device.busy.store(true);
  const std::string& name = names[static_cast<std::size_t>(targetIndex)];
  if (targetIndex == kPanelTargetIndex)
    LaunchPanel(image, name);
  else
    LaunchUnit(targetIndex, image, name);
}

void UpgradeLauncher::LaunchPanel(const FirmwareImage& image, const std::string& name) {
  if (image.PageCount() > kMaxPanelTransferPages) {
    Refuse(kLineTooLargeForPanel, LogColor::Red);
    return;
  }
  HidDevice& channel = m_device.mainChannel;
  DrainReports(channel);
  UnitRunState state = QueryUnitState(channel, kPanelAddress);
  if (state == RUN_STATE_APPLICATION) {
    if (SendPacket(channel, OrderBootloader(kPanelAddress).Packet())) {
      channel.clock().Sleep(kPanelRestartPause);
      DrainInput(channel);
      state = QueryUnitState(channel, kPanelAddress);
    } else {
      state = RUN_STATE_UNKNOWN;
    }
  }
  if (state != RUN_STATE_BOOTLOADER) {
    Refuse(name + std::string(kLinePanelNotInBoot), LogColor::Black);
    return;
  }

  auto run = std::make_shared<UpgradeRun>();
  run->image = image;
  m_run = run;
  DeviceContext* device = &m_device;
  DialogPort* port = &m_port;
  std::ostream* sums = m_pageSumOutput;
  const bool started = StartDetached(
      m_gate, {[run, device, port, sums] { RunPanelTransfer(*device, *port, run->image, run->panelLink, sums); },
               [run, device] { RunPanelListener(device->mainChannel, run->panelLink); }});
  if (!started) {
    m_device.busy.store(false);
    m_port.PostLog(LOG_UPGRADE_FAILED);
  }
}

void UpgradeLauncher::LaunchUnit(int targetIndex, const FirmwareImage& image, const std::string& name) {
  if (image.PageCount() > kMaxVerifiablePages) {
    Refuse(kLineTooLargeToVerify, LogColor::Red);
    return;
  }
  if (!EnterCommandModeForUnit(m_device, m_port, InputDrain::FullReports)) return;

  const std::uint8_t target = UpgradeTargets[static_cast<std::size_t>(targetIndex)];
  HidDevice& channel = m_device.mainChannel;
  DrainReports(channel);
  bool inBootloader = false;
  switch (QueryUnitState(channel, target)) {
    case RUN_STATE_APPLICATION:
      // Sent, not confirmed: the sequence itself checks the boot-loader mode.
      if (SendPacket(channel, OrderBootloader(target).Packet())) {
        channel.clock().Sleep(kUnitRestartPause);
        inBootloader = true;
      }
      break;
    case RUN_STATE_BOOTLOADER:
      inBootloader = true;
      break;
    case RUN_STATE_UNKNOWN:
      break;
  }
  if (!inBootloader) {
    Refuse(name + std::string(kLineUnitNotInBoot), LogColor::Black);
    return;
  }

  auto run = std::make_shared<UpgradeRun>();
  run->image = image;
  run->prepared = PrepareUpgrade(target, run->image, m_port);
  m_run = run;
  DeviceContext* device = &m_device;
  DialogPort* port = &m_port;
  const bool started = StartDetached(
      m_gate, {[run, device, port] { RunUpgradeSequence(*device, *port, run->image, run->prepared, run->step); }});
  if (!started) {
    m_device.busy.store(false);
    m_port.PostLog(LOG_UPGRADE_FAILED);
  }
}

}  // namespace varlo
