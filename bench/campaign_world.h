// What stands around one run of the fault campaign: the device it starts
// on, the other device that may come back in its place on the same port
// (same node, same location, another identity and a fresh state), each
// counting who wrote to it; the window's log; and a second host.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emulator/device_emulator.h"
#include "emulator/emulated_hid_backend.h"
#include "link/linked_device.h"
#include "upgrade/link_events.h"
#include "link/discovery.h"
#include "support/lockstep_clock.h"
#include "upgrade/launch.h"

namespace varlo {

// A device that notes which thread wrote each host report it received.
class TalliedDevice final : public ServedDevice {
public:
  TalliedDevice(Clock& clock, const EmulatorOptions& options) : m_device(clock, options) {}

  Clock& clock() const override { return m_device.clock(); }
  HostReportOutcome HandleHostReport(std::span<const std::uint8_t> message) override {
    {
      std::lock_guard guard(m_mutex);
      ++m_writers[std::this_thread::get_id()];
    }
    return m_device.HandleHostReport(message);
  }
  WaitOutcome WaitForReply(std::int64_t deadlineMs, const std::function<bool()>& stop, InputData& reply) override {
    return m_device.WaitForReply(deadlineMs, stop, reply);
  }
  void Wake() override { m_device.Wake(); }
  std::optional<std::int64_t> NextReplyAt() const override { return m_device.NextReplyAt(); }
  bool TakeReadyReply(InputData& reply) override { return m_device.TakeReadyReply(reply); }
  void DropPendingReplies() override { m_device.DropPendingReplies(); }
  std::uint64_t UpgradesCompleted() const override { return m_device.UpgradesCompleted(); }

  DeviceEmulator& emulator() { return m_device; }
  // Host reports written by `writer`, or by every thread but the ones given.
  std::uint64_t ReportsBy(std::thread::id writer) const {
    std::lock_guard guard(m_mutex);
    const auto it = m_writers.find(writer);
    return it == m_writers.end() ? 0 : it->second;
  }
  std::uint64_t ReportsByOthersThan(std::initializer_list<std::thread::id> allowed) const {
    std::lock_guard guard(m_mutex);
    std::uint64_t n = 0;
    for (const auto& [writer, count] : m_writers)
      if (std::find(allowed.begin(), allowed.end(), writer) == allowed.end()) n += count;
    return n;
  }

private:
  DeviceEmulator m_device;
  mutable std::mutex m_mutex;
  std::map<std::thread::id, std::uint64_t> m_writers;
};

// One port on the bus. The first device sits on it; after its unplug either
// it comes back, or the other device does, under the same path and
// location: what a technician swapping units on one cable, or a node the
// system hands out again, looks like to the host. Each device keeps its
// own claim, as two physical devices do.
class CampaignBus final : public HidBackend {
public:
  CampaignBus(TalliedDevice& first, TalliedDevice* other)
      : m_first(first, kEmulatorDevicePath), m_other(other ? std::make_unique<EmulatedHidBackend>(*other, kEmulatorDevicePath) : nullptr) {
    if (m_other) m_other->Unplug();
  }

  std::vector<HidInterfaceInfo> Enumerate() override { return Present().Enumerate(); }
  HidOpenResult Open(const std::string& path, HidHandles& handles) override { return Present().Open(path, handles); }
  HidClaim QueryClaim(const std::string& path) override { return Present().QueryClaim(path); }
  void SetRemovalHandler(std::function<void(const std::string& path)> handler) override {
    if (m_other) m_other->SetRemovalHandler(handler);
    m_first.SetRemovalHandler(std::move(handler));
  }

  // Puts a device back on the port: the other one when there is one.
  void Replug() {
    if (m_other) m_other->Replug();
    else m_first.Replug();
  }

private:
  EmulatedHidBackend& Present() { return m_first.IsPlugged() || !m_other ? m_first : *m_other; }

  EmulatedHidBackend m_first;
  std::unique_ptr<EmulatedHidBackend> m_other;
};

class CampaignPort final : public RunEvents {
public:
  explicit CampaignPort(Clock& clock) : m_clock(clock) {}
  void Log(const LogEntry& entry) override {
    const unsigned code = entry.code;
    std::lock_guard guard(m_mutex);
    m_logs.push_back(code);
    if (code == LOG_UPGRADE_DONE || code == LOG_UPGRADE_FAILED) {
      m_worker = std::this_thread::get_id();
      m_outcomeAtMs = m_clock.NowMs();
    }
  }
  std::int64_t OutcomeAtMs() const {
    std::lock_guard guard(m_mutex);
    return m_outcomeAtMs;
  }
  // The thread that posted the run's outcome: the worker whose waits count.
  std::thread::id Worker() const {
    std::lock_guard guard(m_mutex);
    return m_worker;
  }
  void Progress(ProgressValue, std::uint32_t) override {}
  void ResetProgress() override {}
  void ClearLog() override {}
  void Phase(UpgradePhase) override {}
  void Result(const RunResult&) override {}
  std::vector<unsigned> Logs() const {
    std::lock_guard guard(m_mutex);
    return m_logs;
  }

private:
  Clock& m_clock;
  mutable std::mutex m_mutex;
  std::vector<unsigned> m_logs;
  std::thread::id m_worker;
  std::int64_t m_outcomeAtMs = -1;
};

// Everything a run's threads use. Kept alive for good when the watchdog
// parked a worker that would not end: the parked thread still points here.
struct RunWorld {
  RunWorld(const EmulatorOptions& firstDevice, const std::optional<EmulatorOptions>& otherDevice, std::int64_t watchdogMs)
      : clock(watchdogMs),
        first(clock, firstDevice),
        other(otherDevice ? std::make_unique<TalliedDevice>(clock, *otherDevice) : nullptr),
        bus(first, other.get()),
        device(bus, clock),
        port(clock) {}
  LockstepClock clock;
  TalliedDevice first;
  std::unique_ptr<TalliedDevice> other;
  CampaignBus bus;
  LinkedDevice device;
  CampaignPort port;
  std::unique_ptr<UpgradeLauncher> launcher;

  // The window's link timer after a replug, and the second host.
  std::thread window, secondHost;
  std::thread::id windowId, secondHostId;
  std::int64_t removalAtMs = -1;  // written by the thread the removal came on
  bool workerAtRemoval = false;
  // What the second host met while the window held its claim.
  bool secondHostJudged = false;
  std::string secondHostGotIn;

  void DetachHelpers() {
    if (window.joinable()) window.detach();
    if (secondHost.joinable()) secondHost.detach();
  }
  void JoinHelpers() {
    if (window.joinable()) window.join();
    if (secondHost.joinable()) secondHost.join();
  }
};

// Another host, with its own device records, looks for the device and then
// names it outright, while the window holds it.
inline void TrySecondHost(RunWorld& w) {
  w.secondHostJudged = w.device.Channel().IsOpen();
  LinkedDevice host(w.bus, w.clock);
  const FindResult found = FindDeviceReporting(host);
  const HidOpenResult opened = host.Channel().Open(kEmulatorDevicePath);
  host.Channel().Close();
  if (!w.secondHostJudged) return;  // the window had let go: the device was free to take
  if (found.found) w.secondHostGotIn = "its probe passed";
  else if (opened) w.secondHostGotIn = "it opened the device";
  else if (opened.status != HidOpenStatus::InUse) w.secondHostGotIn = "it was not told the device is in use";
}

}  // namespace varlo
