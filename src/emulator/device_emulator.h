// The whole device, from its side of the link: the control panel and the
// master, roll and yaw units behind it. Transport-free: a backend hands it
// every host report and takes the replies it schedules on the clock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/emulator_options.h"
#include "emulator/served_device.h"
#include "platform/clock.h"
#include "platform/hid_backend.h"

namespace varlo {

enum class ViolationKind {
  WrongReportSize,        // a host message that is not one 65-byte report
  BadReportId,            // report byte 0 is not 0x00
  UnframedReport,         // neither preamble, frame nor expected raw data
  BadSum,                 // report sum does not match
  BadPacket,              // start byte, length or CRC of a command frame
  UnknownFrameType,
  MissingPreamble,        // command frame not preceded by a preamble report
  UnknownRequest,         // a request the addressed unit does not know
  UnknownUnit,
  NotInCommandMode,       // request for a unit behind the panel, panel in mode 0
  NotInBootloader,        // boot-loader request to a unit running its application
  PageOutOfRange,         // page beyond the announced image or the flash
  StrayChunk,             // chunk without an announced page, or nothing missing
  IncompleteWrite,        // ORDER_WRITE of a page whose chunks did not all arrive
  PageCrcMismatch,        // written page differs from the announced page CRC
  PanelTransferRefused,   // panel transfer frame while the panel runs its application
  PanelPageSumMismatch,   // raw page does not add up to its block header's sum
  PanelPageIncomplete,    // the raw reports of a page stopped coming
};

std::string_view ViolationName(ViolationKind kind);

struct Violation {
  ViolationKind kind;
  std::string detail;
  std::int64_t atMs = 0;
};

struct UnitRecord {
  std::uint8_t address = 0;
  std::string name;            // "panel", "master", "roll", "yaw"
  RunState runState = RunState::Application;
  std::array<std::uint8_t, 6> version{};
  std::size_t imagePages = 0;  // pages of the last announced / transferred image
  std::vector<std::uint8_t> image;  // flash bytes of those pages
  std::string imageSha256;     // lower-case hex of `image`
  std::uint64_t pagesWritten = 0;
  std::uint64_t upgradesCompleted = 0;  // verified image, then restarted into the application
};

struct FaultCounts {
  std::uint64_t droppedChunks = 0;
  std::uint64_t droppedReplies = 0;
  std::uint64_t corruptedSums = 0;
  std::uint64_t strayReports = 0;
  std::uint64_t wrongPageBitmaps = 0;
  std::uint64_t refusedErases = 0;
  std::uint64_t refusedWrites = 0;
  std::uint64_t silencedRequests = 0;
  bool unplugged = false;
};

struct EmulatorRecord {
  std::array<UnitRecord, 4> units;  // panel, master, roll, yaw
  std::uint8_t panelMode = 0;
  std::uint64_t hostReports = 0;
  std::uint64_t repliesSent = 0;
  std::map<std::string, std::uint64_t> requests;  // request name -> count
  std::vector<Violation> violations;
  FaultCounts faults;

  const UnitRecord* Unit(std::uint8_t address) const;
  std::uint64_t Requests(const std::string& name) const;
  std::uint64_t Violations(ViolationKind kind) const;
};

class DeviceEmulator final : public ServedDevice {
public:
  explicit DeviceEmulator(Clock& clock, EmulatorOptions options = {});
  ~DeviceEmulator() override;
  DeviceEmulator(const DeviceEmulator&) = delete;
  DeviceEmulator& operator=(const DeviceEmulator&) = delete;

  Clock& clock() const override;

  // --- Transport side ---------------------------------------------------

  // One host-to-device message as it came off the wire, at the clock's now.
  HostReportOutcome HandleHostReport(std::span<const std::uint8_t> message) override;

  // `stop` is tested under the emulator's lock whenever the waiter wakes.
  WaitOutcome WaitForReply(std::int64_t deadlineMs, const std::function<bool()>& stop,
                           InputData& reply) override;
  void Wake() override;

  std::optional<std::int64_t> NextReplyAt() const override;
  bool TakeReadyReply(InputData& reply) override;
  void DropPendingReplies() override;

  // --- Inspection and set-up --------------------------------------------

  EmulatorRecord Snapshot() const;
  // Cheap to ask after every report: images verified and restarted into.
  std::uint64_t UpgradesCompleted() const override;
  std::vector<std::uint8_t> Flash(std::uint8_t unit) const;
  void SetRunState(std::uint8_t unit, RunState state);
  void SetPanelMode(std::uint8_t mode);

private:
  struct State;
  std::unique_ptr<State> m_state;
};

}  // namespace varlo
