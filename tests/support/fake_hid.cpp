/*
 * Plays HID devices from state kept per path, so link code can run against scripted reads and
 * recorded writes. The backend owns that state, and each opened handle holds just a path and its
 * own cancel flag, so handles on one path share one queue. One mutex guards it all and one
 * condition variable wakes waiting calls. Callbacks are copied under the mutex and run after its
 * release.
 */
#include "support/fake_hid.h"

#include <atomic>

namespace varlo::test {

class FakeHandle final : public HidHandle {
public:
  FakeHandle(FakeHidBackend& backend, std::string path) : m_backend(backend), m_path(std::move(path)) {}

  HidReadStatus Read(InputData& destination, Millis wait) override {
    std::unique_lock lock(m_backend.m_mutex);
    // Fixed once, so wake-ups meant for other paths don't stretch the wait: a 100 ms read begun at
    // 40 ends at 140, even if woken at 90.
    const std::int64_t deadline = m_backend.m_clock.NowMs() + wait.count();
    for (;;) {
      if (m_cancelled) return HidReadStatus::Nothing;
      auto& device = m_backend.m_devices[m_path];
      // The queue comes before the gone flag, so reads queued before a removal are still
      // delivered.
      if (!device.reads.empty()) {
        ScriptedRead next = device.reads.front();
        device.reads.pop_front();
        if (next.status == HidReadStatus::Nothing) {
          // A single wait, not a loop: whatever ends it, this read returns Nothing and its script
          // entry is used up.
          if (!next.instant) m_backend.m_clock.WaitUntil(lock, m_backend.m_changed, deadline);
          return HidReadStatus::Nothing;
        }
        destination = next.data;
        return next.status;
      }
      if (device.gone) return HidReadStatus::Gone;
      if (m_backend.m_clock.NowMs() >= deadline) return HidReadStatus::Nothing;
      m_backend.m_clock.WaitUntil(lock, m_backend.m_changed, deadline);
    }
  }

  HidWriteStatus Write(const OutputReport& report, Millis wait) override {
    std::function<void(const OutputReport&)> hook;
    {
      std::unique_lock lock(m_backend.m_mutex);
      if (m_cancelled) return HidWriteStatus::Failed;
      auto& device = m_backend.m_devices[m_path];
      if (device.gone) return HidWriteStatus::Gone;
      if (device.writeStatus == HidWriteStatus::TimedOut) {
        m_backend.m_clock.WaitUntil(lock, m_backend.m_changed, m_backend.m_clock.NowMs() + wait.count());
        return HidWriteStatus::TimedOut;
      }
      if (device.writeStatus != HidWriteStatus::Written) return device.writeStatus;
      device.writes.push_back(report);
      hook = device.onWrite;
    }
    // The mutex isn't recursive, so a hook that calls QueueRead would deadlock if it ran inside
    // the block above.
    if (hook) hook(report);
    return HidWriteStatus::Written;
  }

  void Cancel() override {
    {
      std::lock_guard lock(m_backend.m_mutex);
      // Nothing resets this; a cancelled path needs a new Open.
      m_cancelled = true;
      ++m_backend.m_devices[m_path].cancels;
    }
    m_backend.m_changed.notify_all();
  }

private:
  FakeHidBackend& m_backend;
  std::string m_path;
  bool m_cancelled = false;  // guarded by the backend's mutex
};

std::vector<HidInterfaceInfo> FakeHidBackend::Enumerate() {
  std::lock_guard lock(m_mutex);
  return m_interfaces;
}

HidOpenResult FakeHidBackend::Open(const std::string& path, HidHandles& handles) {
  {
    std::lock_guard lock(m_mutex);
    if (m_unopenable.count(path)) return HidOpenResult::Fail(HidOpenStatus::Failed);
    ++m_devices[path].opens;
  }
  auto handle = std::make_shared<FakeHandle>(*this, path);
  // Both ends are one object, so Cancel through either stops reads and writes.
  handles.read = handle;
  handles.write = handle;
  return HidOpenResult::Ok();
}

void FakeHidBackend::SetRemovalHandler(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(m_mutex);
  m_removal = std::move(handler);
}

void FakeHidBackend::AddInterface(HidInterfaceInfo info) {
  std::lock_guard lock(m_mutex);
  m_interfaces.push_back(std::move(info));
}

void FakeHidBackend::SetOpenable(const std::string& path, bool openable) {
  std::lock_guard lock(m_mutex);
  if (openable) m_unopenable.erase(path); else m_unopenable.insert(path);
}

FakeDeviceState& FakeHidBackend::Device(const std::string& path) {
  std::lock_guard lock(m_mutex);
  // An unknown path gets a default entry. Map entries don't move, so the reference survives later
  // insertions.
  return m_devices[path];
}

void FakeHidBackend::QueueRead(const std::string& path, ScriptedRead read) {
  {
    std::lock_guard lock(m_mutex);
    m_devices[path].reads.push_back(read);
  }
  // Readers of all paths share this condition, so waking just one could pick the wrong reader.
  m_changed.notify_all();
}

std::vector<OutputReport> FakeHidBackend::Writes(const std::string& path) {
  std::lock_guard lock(m_mutex);
  return m_devices[path].writes;
}

void FakeHidBackend::Remove(const std::string& path) {
  std::function<void(const std::string&)> removal;
  {
    std::lock_guard lock(m_mutex);
    m_devices[path].gone = true;
    std::erase_if(m_interfaces, [&](const HidInterfaceInfo& i) { return i.path == path; });
    removal = m_removal;
  }
  m_changed.notify_all();
  if (removal) removal(path);
}

}  // namespace varlo::test
