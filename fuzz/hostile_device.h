// A device whose every answer the fuzz input chooses.
//
// An honest emulated device stands behind it; each read the host makes takes
// one operation from the input: pass the device's reply on, lose it, change a
// byte of it (with or without a valid frame around the change), put a report
// of the input's own in its place, complete empty, fail at once, or drop off
// the bus. Writes reach the device and are recorded, unless the input made
// the next one fail. Once the input is used up the device answers honestly,
// so short inputs still reach the end of a run.
//
// Once per run the input may also re-link the device: it leaves the bus in
// the middle of a read and is back at once, as itself or as another device
// in a fresh state, and the removal handler (the window's removal handling
// and its link timer) runs on the reading thread before the read returns.
// Every write that then reaches the device from anything but that handler
// is counted: a run must never write to the device that linked again.
//
// The one thing the device never does is claim a flash check it cannot back:
// a reply that would confirm the image while the emulated flash does not hold
// it is turned into a refusal before the host sees it. A success the host
// reports is then a success the device really had.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "emulator/device_emulator.h"
#include "upgrade/run_events.h"
#include "platform/hid_backend.h"

namespace varlo::fuzz {

inline constexpr const char* kHostilePath = "hostile:0";

// Reads the fuzz input front to back; zero once it is used up.
class ByteStream {
public:
  explicit ByteStream(std::span<const std::uint8_t> data) : m_data(data) {}
  std::uint8_t Next() { return m_pos < m_data.size() ? m_data[m_pos++] : 0; }
  bool Empty() const { return m_pos >= m_data.size(); }

private:
  std::span<const std::uint8_t> m_data;
  std::size_t m_pos = 0;
};

class HostileBackend final : public HidBackend {
public:
  HostileBackend(DeviceEmulator& emulator, Clock& clock, std::span<const std::uint8_t> operations);
  ~HostileBackend() override;

  std::vector<HidInterfaceInfo> Enumerate() override;
  HidOpenResult Open(const std::string& path, HidHandles& handles) override;
  void SetRemovalHandler(std::function<void(const std::string& path)> handler) override;

  // Which delivered payloads confirm the flash check, and whether the device
  // holds the image at that moment. Set before the run starts.
  void GuardFlashCheck(std::function<bool(std::span<const std::uint8_t>)> confirmsCheck,
                       std::function<bool()> holdsImage);

  std::vector<OutputReport> HostReports() const;
  // A confirmation of the flash check reached the host (and was true).
  bool FlashCheckConfirmed() const;

  struct Relink {
    std::int64_t removedAtMs = 0;
    std::size_t reportsBefore = 0;    // host reports the first device had received
    std::int64_t handlerMs = 0;       // virtual time the removal handler took
    bool otherDevice = false;         // another device came back
    std::uint64_t writesFromRun = 0;  // writes that reached it from outside the handler
  };
  // The re-link the input made, if any.
  std::optional<Relink> Relinked() const;

  struct Shared;

private:
  std::shared_ptr<Shared> m_shared;
};

// What device code told the window, kept for the properties.
class RecordingPort final : public RunEvents {
public:
  void Log(const LogEntry& entry) override;
  void Progress(ProgressValue, std::uint32_t) override {}
  void ResetProgress() override {}
  void ClearLog() override {}
  void Phase(UpgradePhase) override {}
  void Result(const RunResult&) override {}

  std::vector<unsigned> Logs() const;
  std::vector<std::string> Lines() const;
  // The thread that posted an upgrade's outcome: the worker whose own waits
  // tell whether it kept to its limits.
  std::thread::id Worker() const;

private:
  mutable std::mutex m_mutex;
  std::vector<unsigned> m_logs;
  std::thread::id m_worker;
  std::vector<std::string> m_lines;
};

}  // namespace varlo::fuzz
