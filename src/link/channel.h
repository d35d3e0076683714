// The HID channel: single reports on a device path (HidDevice) and the packet
// exchange built on them (SendPacket, ReceivePacket, DrainInput, DrainReports).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "protocol/framing.h"
#include "platform/clock.h"
#include "platform/hid_backend.h"

namespace varlo {

inline constexpr Millis kReportReadWait{50};
inline constexpr Millis kReportWriteWait{100};
inline constexpr Millis kRetryPause{100};  // between tries and drained reports
// More reads than any input queue holds (Linux keeps 64 reports per reader,
// Windows 32 unless told otherwise): a device still sending after that many
// is flooding, and a drain must end for the exchange after it, and a run's
// time limit, to come at all.
inline constexpr int kMaxDrainedReads = 64;

// Trace texts of the channel.
inline constexpr std::string_view kTraceNoWriteHandle = "读句柄无效";
inline constexpr std::string_view kTraceDeviceGone = "设备没有连接 , 设备已经断开";
inline constexpr std::string_view kTraceWriteError = "发生错误";
inline constexpr std::string_view kTraceBadPacket = "准备发数据2";
inline constexpr std::string_view kTraceFrameWriteFailed = "准备发数据3";

// A read handle and a write handle on one device path.
//
// At most one thread reads and one writes at a time, but Close may come from
// a third (the removal handler) while either is in flight. The handles are
// shared: Close cancels them and drops its references, and the system
// resource is released only when the last in-flight operation lets go of
// its copy. An operation caught by Close therefore fails, and nothing ever
// uses a handle that was closed or reused.
class HidDevice {
public:
  HidDevice(HidBackend& backend, Clock& clock) : m_backend(&backend), m_clock(&clock) {}
  ~HidDevice() { Close(); }
  HidDevice(const HidDevice&) = delete;
  HidDevice& operator=(const HidDevice&) = delete;

  // Opens `path`. A handle that can tell which device it reached is asked
  // before anything is written, and one that names another device than ours
  // is refused (NotFound): the node changed hands since it was listed.
  HidOpenResult Open(const std::string& path);
  void Close();

  // Counts every Open and Close: two equal readings mean the same open
  // device instance in between.
  std::uint64_t Generation() const;

  // Ties the channel to the open instance for one run: until EndRun, reads
  // and writes go only to that instance. Once it is closed, reopened or
  // reported gone, every read and write fails at once, so a worker of the
  // run never reaches a device that linked again.
  void BindRun();
  // Unties it, unless a later BindRun has tied it again.
  void EndRun(std::uint64_t generation);
  // The generation BindRun tied to; 0 when none.
  std::uint64_t BoundGeneration() const { return m_boundGeneration.load(); }
  // The instance the running run is tied to has gone (closed, reopened, or
  // reported gone by the system). False while no run is tied.
  bool RunDeviceLost() const;

  // Out-length 64: a report; 0: the read completed empty (true) or nothing /
  // failure / closed channel (false); -1: the device is gone (false).
  bool ReadReport(std::span<std::uint8_t, kInputDataSize> destination, int& outLength);

  // Exactly 65 bytes, waiting at most 100 ms.
  bool WriteReport(const OutputReport& report);

  bool IsOpen() const { return m_isOpen.load(); }
  Clock& clock() const { return *m_clock; }
  HidBackend& backend() const { return *m_backend; }

private:
  std::shared_ptr<HidHandle> ReadHandle() const;
  std::shared_ptr<HidHandle> WriteHandle() const;
  // The handle of the instance a bound run may use; null otherwise.
  std::shared_ptr<HidHandle> HandleForRun(const std::shared_ptr<HidHandle>& handle) const;
  void NoteGone();

  HidBackend* m_backend;
  Clock* m_clock;
  std::atomic<bool> m_isOpen{false};
  mutable std::mutex m_handleMutex;  // guards the two pointers, never held during I/O
  std::shared_ptr<HidHandle> m_readHandle;
  std::shared_ptr<HidHandle> m_writeHandle;
  std::uint64_t m_generation = 0;                  // guarded by m_handleMutex
  std::atomic<std::uint64_t> m_boundGeneration{0};  // 0: no run tied
  std::atomic<bool> m_runInstanceGone{false};       // the tied instance said it is gone
  std::array<std::uint8_t, kOutputReportSize> m_readBuffer{};
};

// The preamble report, then the command frame of `packet`.
bool SendPacket(HidDevice& channel, const CommandPacket& packet);

// Up to `tries` reads for an accepted reply frame; `payload` then holds its n
// payload bytes and `outLength` is n.
bool ReceivePacket(HidDevice& channel, std::span<std::uint8_t, kMaxPayload> payload,
                   int& outLength, int tries);

// Throws queued input away until a read fails, at most kMaxDrainedReads reads.
void DrainInput(HidDevice& channel);

// Throws queued input away while full reports keep coming, at most
// kMaxDrainedReads reads.
void DrainReports(HidDevice& channel);

}  // namespace varlo
