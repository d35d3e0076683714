#include "hostile_device.h"

#include <algorithm>
#include <optional>

#include "link/discovery.h"
#include "protocol/framing.h"
#include "upgrade/run_lines.h"

namespace varlo::fuzz {

namespace {

// What one read does, from the low nibble of its operation byte. Half of the
// values pass the reply on, so mutations stay rare enough for runs to get far.
enum ReadOp : std::uint8_t {
  kDeliverLast = 7,   // 0..7: the device's reply as it is
  kLose = 8,          // the reply is lost on the way
  kFlipByte = 9,      // one byte changed; frame checks will mostly catch it
  kRewritePayload = 10,  // one payload byte changed inside a valid frame
  kRawReport = 11,    // 64 bytes of the input instead of the reply
  kOwnFrame = 12,     // a valid reply frame with a payload of the input
  kEmpty = 13,        // the read completes without data
  kFailAtOnce = 14,   // the read fails without waiting
  kGone = 15,         // the device drops off the bus for good
};
// The high nibble makes the next write fail, or re-links the device in
// place of the read (the next input byte: bit 0 brings another device back).
constexpr std::uint8_t kRelinks = 13;
constexpr std::uint8_t kWriteTimesOut = 14;
constexpr std::uint8_t kWriteFails = 15;

// The device that may come back instead: another identity, fresh from the
// shelf, in its boot loader.
EmulatorOptions OtherDeviceOptions() {
  EmulatorOptions options;
  options.identity = "Hostile, second unit";
  options.master.runState = options.roll.runState = options.yaw.runState = RunState::Bootloader;
  return options;
}

}  // namespace

struct HostileBackend::Shared {
  Shared(DeviceEmulator& e, Clock& c, std::span<const std::uint8_t> ops) : emulator(&e), clock(c), input(ops) {}

  DeviceEmulator* emulator;  // the device on the bus now
  std::unique_ptr<DeviceEmulator> otherDevice;
  Clock& clock;
  mutable std::mutex mutex;
  ByteStream input;
  std::vector<OutputReport> hostReports;
  std::optional<HidWriteStatus> nextWrite;
  bool gone = false;
  std::function<bool(std::span<const std::uint8_t>)> confirmsCheck;
  std::function<bool()> holdsImage;
  bool checkConfirmed = false;
  // Handles opened before a re-link stay gone.
  std::uint64_t instance = 0;
  std::function<void(const std::string&)> removalHandler;
  std::optional<HostileBackend::Relink> relink;
  std::thread::id handlerThread;
  bool inHandler = false;

  // Waits up to `wait` for the device's next reply.
  bool NextReply(InputData& reply, Millis wait) {
    const std::int64_t deadline = clock.NowMs() + wait.count();
    const auto at = emulator->NextReplyAt();
    if (at && *at <= deadline) {
      if (*at > clock.NowMs()) clock.Sleep(Millis(*at - clock.NowMs()));
      if (emulator->TakeReadyReply(reply)) return true;
    }
    if (deadline > clock.NowMs()) clock.Sleep(Millis(deadline - clock.NowMs()));
    return false;
  }

  // A confirmation the flash does not back becomes a refusal.
  void GuardCheck(InputData& report) {
    if (!confirmsCheck) return;
    std::array<std::uint8_t, kMaxPayload> payload{};
    int length = 0;
    if (!DecodeReplyFrame(report, payload, length)) return;
    const std::span<const std::uint8_t> reply(payload.data(), static_cast<std::size_t>(length));
    if (!confirmsCheck(reply)) return;
    if (holdsImage()) {
      checkConfirmed = true;
      return;
    }
    payload[static_cast<std::size_t>(length) - 1] = 1;
    EncodeFrame(FRAME_REPLY, MakePacket(reply), report);
  }

  HidReadStatus Read(std::uint64_t handleInstance, InputData& destination, Millis wait) {
    bool removed = false;
    const HidReadStatus status = ReadOrRemove(handleInstance, destination, wait, removed);
    if (removed) RunRemovalHandler();
    return status;
  }

  // The window hears of the removal, and its link timer finds the device
  // that is back; the reading thread waits for both, outside the lock.
  void RunRemovalHandler() {
    std::function<void(const std::string&)> handler;
    {
      std::lock_guard guard(mutex);
      handler = removalHandler;
      handlerThread = std::this_thread::get_id();
      inHandler = true;
    }
    const std::int64_t startMs = clock.NowMs();
    if (handler) handler(kHostilePath);
    const std::int64_t endMs = clock.NowMs();
    std::lock_guard guard(mutex);
    inHandler = false;
    relink->handlerMs = endMs - startMs;
  }

  HidReadStatus ReadOrRemove(std::uint64_t handleInstance, InputData& destination, Millis wait, bool& removed) {
    std::lock_guard guard(mutex);
    if (gone || handleInstance != instance) return HidReadStatus::Gone;
    const std::uint8_t op = input.Next();
    const std::uint8_t writeOp = op >> 4;
    if (writeOp == kRelinks && !relink && !inHandler) {
      relink.emplace();
      relink->removedAtMs = clock.NowMs();
      relink->reportsBefore = hostReports.size();
      relink->otherDevice = (input.Next() & 1) != 0;
      emulator->DropPendingReplies();
      if (relink->otherDevice) {
        otherDevice = std::make_unique<DeviceEmulator>(clock, OtherDeviceOptions());
        emulator = otherDevice.get();
      }
      ++instance;
      removed = true;
      return HidReadStatus::Gone;
    }
    if (writeOp == kWriteTimesOut) nextWrite = HidWriteStatus::TimedOut;
    if (writeOp == kWriteFails) nextWrite = HidWriteStatus::Failed;

    InputData report{};
    switch (op & 0x0F) {
      case kLose:
        NextReply(report, wait);
        return HidReadStatus::Nothing;
      case kFlipByte: {
        if (!NextReply(report, wait)) return HidReadStatus::Nothing;
        const std::uint8_t at = input.Next();
        report[at % kInputDataSize] = input.Next();
        break;
      }
      case kRewritePayload: {
        if (!NextReply(report, wait)) return HidReadStatus::Nothing;
        std::array<std::uint8_t, kMaxPayload> payload{};
        int length = 0;
        if (DecodeReplyFrame(report, payload, length)) {
          const std::uint8_t at = input.Next();
          payload[at % static_cast<std::size_t>(length)] = input.Next();
          EncodeFrame(FRAME_REPLY, MakePacket(std::span<const std::uint8_t>(payload.data(), std::size_t(length))),
                      report);
        }
        break;
      }
      case kRawReport:
        for (auto& b : report) b = input.Next();
        break;
      case kOwnFrame: {
        std::array<std::uint8_t, kMaxPayload> payload{};
        const std::size_t length = 1 + input.Next() % kMaxPayload;
        for (std::size_t i = 0; i < length; ++i) payload[i] = input.Next();
        EncodeFrame(FRAME_REPLY, MakePacket(std::span<const std::uint8_t>(payload.data(), length)), report);
        break;
      }
      case kEmpty:
        return HidReadStatus::Empty;
      case kFailAtOnce:
        return HidReadStatus::Nothing;
      case kGone:
        gone = true;
        emulator->DropPendingReplies();
        return HidReadStatus::Gone;
      default:
        if (!NextReply(report, wait)) return HidReadStatus::Nothing;
        break;
    }
    GuardCheck(report);
    destination = report;
    return HidReadStatus::Report;
  }

  HidWriteStatus Write(std::uint64_t handleInstance, const OutputReport& report) {
    std::lock_guard guard(mutex);
    if (gone || handleInstance != instance) return HidWriteStatus::Gone;
    if (nextWrite) {
      const HidWriteStatus status = *nextWrite;
      nextWrite.reset();
      return status;
    }
    hostReports.push_back(report);
    if (relink && !(inHandler && std::this_thread::get_id() == handlerThread)) ++relink->writesFromRun;
    if (emulator->HandleHostReport(report).unplug) gone = true;
    return HidWriteStatus::Written;
  }
};

namespace {

class HostileHandle final : public HidHandle {
public:
  HostileHandle(std::shared_ptr<HostileBackend::Shared> shared, std::uint64_t instance)
      : m_shared(std::move(shared)), m_instance(instance) {}

  HidReadStatus Read(InputData& destination, Millis wait) override {
    if (m_cancelled.load()) return HidReadStatus::Nothing;
    return m_shared->Read(m_instance, destination, wait);
  }
  HidWriteStatus Write(const OutputReport& report, Millis) override {
    if (m_cancelled.load()) return HidWriteStatus::Failed;
    return m_shared->Write(m_instance, report);
  }
  void Cancel() override { m_cancelled.store(true); }

private:
  std::shared_ptr<HostileBackend::Shared> m_shared;
  const std::uint64_t m_instance;
  std::atomic<bool> m_cancelled{false};
};

}  // namespace

HostileBackend::HostileBackend(DeviceEmulator& emulator, Clock& clock, std::span<const std::uint8_t> operations)
    : m_shared(std::make_shared<Shared>(emulator, clock, operations)) {}

HostileBackend::~HostileBackend() = default;

std::vector<HidInterfaceInfo> HostileBackend::Enumerate() {
  return {HidInterfaceInfo{kHostilePath, true, kDeviceVendorId, kDeviceProductId, kDeviceVersion}};
}

HidOpenResult HostileBackend::Open(const std::string& path, HidHandles& handles) {
  if (path != kHostilePath) return HidOpenResult::Fail(HidOpenStatus::NotFound);
  std::uint64_t instance = 0;
  {
    std::lock_guard guard(m_shared->mutex);
    instance = m_shared->instance;
  }
  auto handle = std::make_shared<HostileHandle>(m_shared, instance);
  handles.read = handle;
  handles.write = handle;
  return HidOpenResult::Ok();
}

void HostileBackend::GuardFlashCheck(std::function<bool(std::span<const std::uint8_t>)> confirmsCheck,
                                     std::function<bool()> holdsImage) {
  std::lock_guard guard(m_shared->mutex);
  m_shared->confirmsCheck = std::move(confirmsCheck);
  m_shared->holdsImage = std::move(holdsImage);
}

void HostileBackend::SetRemovalHandler(std::function<void(const std::string& path)> handler) {
  std::lock_guard guard(m_shared->mutex);
  m_shared->removalHandler = std::move(handler);
}

std::optional<HostileBackend::Relink> HostileBackend::Relinked() const {
  std::lock_guard guard(m_shared->mutex);
  return m_shared->relink;
}

std::vector<OutputReport> HostileBackend::HostReports() const {
  std::lock_guard guard(m_shared->mutex);
  return m_shared->hostReports;
}

bool HostileBackend::FlashCheckConfirmed() const {
  std::lock_guard guard(m_shared->mutex);
  return m_shared->checkConfirmed;
}

void RecordingPort::Log(const LogEntry& entry) {
  const unsigned code = entry.code;
  std::lock_guard guard(m_mutex);
  if (const std::optional<RunLine> line = RunLineText(entry)) {
    m_lines.push_back(line->text);
    return;
  }
  m_logs.push_back(code);
  if (code == LOG_UPGRADE_DONE || code == LOG_UPGRADE_FAILED) m_worker = std::this_thread::get_id();
}

std::thread::id RecordingPort::Worker() const {
  std::lock_guard guard(m_mutex);
  return m_worker;
}

std::vector<unsigned> RecordingPort::Logs() const {
  std::lock_guard guard(m_mutex);
  return m_logs;
}

std::vector<std::string> RecordingPort::Lines() const {
  std::lock_guard guard(m_mutex);
  return m_lines;
}

}  // namespace varlo::fuzz
