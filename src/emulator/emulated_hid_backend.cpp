/*
 * Presents an in-process `ServedDevice` as a HID interface that can be listed, opened, claimed,
 * unplugged and plugged back in. The backend and its open handles share one `Link`, which holds
 * the plug state, the claim and a generation number that tells one stay on the bus from the next.
 * Written reports go straight into the emulator, and reads wait there for scheduled replies. An
 * unplug ends the current generation, so handles opened before it stay dead after a replug.
 */
#include "emulator/emulated_hid_backend.h"

#include <atomic>
#include <mutex>

#include "platform/claimed_handle.h"
#include "protocol/identifiers.h"

namespace varlo {

struct EmulatedHidBackend::Link {
  explicit Link(ServedDevice& e, std::string p) : emulator(e), path(std::move(p)) {}

  // Held by reference, and open handles keep the link alive, so the emulator must outlive both the
  // backend and its handles.
  ServedDevice& emulator;
  const std::string path;
  std::atomic<std::uint64_t> generation{0};  // bumped by every unplug
  std::atomic<bool> plugged{true};
  // Held by the one channel that has the device open, as a lock would be:
  // the generation it was taken in, plus one; 0 when free. A device that has
  // left the bus is no longer held, so the claim of an earlier generation
  // counts for nothing.
  std::mutex claimMutex;
  std::uint64_t claimedIn = 0;

  bool Claimed() {
    std::lock_guard guard(claimMutex);
    return claimedIn == generation.load() + 1;
  }
  bool TryClaim(std::uint64_t& token) {
    std::lock_guard guard(claimMutex);
    if (claimedIn == generation.load() + 1) return false;
    token = claimedIn = generation.load() + 1;
    return true;
  }
  // The token check keeps a late release from freeing someone else's claim. A claim in generation
  // 0 has token 1; after an unplug and replug the next has token 2, and releasing 1 then changes
  // nothing.
  void Release(std::uint64_t token) {
    std::lock_guard guard(claimMutex);
    if (claimedIn == token) claimedIn = 0;
  }
  std::mutex handlerMutex;
  std::function<void(const std::string&)> removalHandler;

  void Unplug() {
    // The exchange lets one caller through per unplug, so the generation moves once and the
    // handler is not called twice.
    if (!plugged.exchange(false)) return;
    // Must precede the wake, so that a woken reader finds its generation over and stops waiting.
    ++generation;
    emulator.DropPendingReplies();
    emulator.Wake();
    std::function<void(const std::string&)> handler;
    {
      std::lock_guard guard(handlerMutex);
      // Copied so that the call runs without the mutex; a handler that calls `SetRemovalHandler`
      // would otherwise deadlock.
      handler = removalHandler;
    }
    if (handler) handler(path);
  }
};

namespace {

class EmulatedHandle final : public HidHandle {
public:
  EmulatedHandle(std::shared_ptr<EmulatedHidBackend::Link> link)
      : m_link(std::move(link)), m_generation(m_link->generation.load()) {}

  HidReadStatus Read(InputData& destination, Millis wait) override {
    if (m_cancelled.load()) return HidReadStatus::Nothing;
    if (Gone()) return HidReadStatus::Gone;
    ServedDevice& emulator = m_link->emulator;
    const std::int64_t deadline = emulator.clock().NowMs() + wait.count();
    switch (emulator.WaitForReply(deadline, [this] { return m_cancelled.load() || Gone(); }, destination)) {
      case ServedDevice::WaitOutcome::Reply: return HidReadStatus::Report;
      case ServedDevice::WaitOutcome::TimedOut: return HidReadStatus::Nothing;
      case ServedDevice::WaitOutcome::Stopped: break;
    }
    // Cancellation wins over removal, as in the check at the top.
    return m_cancelled.load() ? HidReadStatus::Nothing : HidReadStatus::Gone;
  }

  HidWriteStatus Write(const OutputReport& report, Millis) override {
    if (m_cancelled.load()) return HidWriteStatus::Failed;
    if (Gone()) return HidWriteStatus::Gone;
    ServedDevice& emulator = m_link->emulator;
    const auto outcome = emulator.HandleHostReport(report);
    // The report that triggers the unplug still counts as written; the next write returns `Gone`.
    if (outcome.unplug) m_link->Unplug();
    return HidWriteStatus::Written;
  }

  void Cancel() override {
    m_cancelled.store(true);
    m_link->emulator.Wake();
  }

private:
  // The plug flag alone is not enough: after a replug it is true again, and only the generation
  // rules out an old handle.
  bool Gone() const { return !m_link->plugged.load() || m_link->generation.load() != m_generation; }

  std::shared_ptr<EmulatedHidBackend::Link> m_link;
  const std::uint64_t m_generation;
  std::atomic<bool> m_cancelled{false};
};

}  // namespace

EmulatedHidBackend::EmulatedHidBackend(ServedDevice& emulator, std::string path, std::string location)
    : m_link(std::make_shared<Link>(emulator, path)), m_path(std::move(path)), m_location(std::move(location)) {
  // Without a colon, `find` returns `npos`, which plus one wraps to 0, so the whole path is used.
  // "x:7" gives "emulated:7", and "x7" gives "emulated:x7".
  if (m_location.empty()) m_location = "emulated:" + m_path.substr(m_path.find(':') + 1);
}

EmulatedHidBackend::~EmulatedHidBackend() {
  std::lock_guard guard(m_link->handlerMutex);
  m_link->removalHandler = nullptr;
}

std::vector<HidInterfaceInfo> EmulatedHidBackend::Enumerate() {
  if (!m_link->plugged.load()) return {};
  return {HidInterfaceInfo{m_path, true, kDeviceVendorId, kDeviceProductId, kDeviceVersion, m_location}};
}

HidOpenResult EmulatedHidBackend::Open(const std::string& path, HidHandles& handles) {
  if (!m_link->plugged.load() || path != m_path) return HidOpenResult::Fail(HidOpenStatus::NotFound);
  std::uint64_t token = 0;
  if (!m_link->TryClaim(token)) return HidOpenResult::Fail(HidOpenStatus::InUse);
  auto handle = std::make_shared<EmulatedHandle>(m_link);
  // One object serves both directions, so cancelling either stops reads and writes alike.
  handles.read = handle;
  handles.write = handle;
  handles.ids = HidDeviceIds{kDeviceVendorId, kDeviceProductId};
  AttachClaim(handles, [link = m_link, token] { link->Release(token); });
  return HidOpenResult::Ok();
}

HidClaim EmulatedHidBackend::QueryClaim(const std::string& path) {
  if (path != m_path || !m_link->Claimed()) return {};
  return {true, "this process"};
}

void EmulatedHidBackend::SetRemovalHandler(std::function<void(const std::string& path)> handler) {
  std::lock_guard guard(m_link->handlerMutex);
  m_link->removalHandler = std::move(handler);
}

void EmulatedHidBackend::Unplug() { m_link->Unplug(); }

// Leaves the generation alone, since `Unplug` has already advanced it.
void EmulatedHidBackend::Replug() { m_link->plugged.store(true); }

bool EmulatedHidBackend::IsPlugged() const { return m_link->plugged.load(); }

}  // namespace varlo
