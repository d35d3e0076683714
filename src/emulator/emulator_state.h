// The emulator's inside, shared by the files that play its parts: report
// intake (emulator_intake.cpp), the reply queue with its faults
// (emulator_reply_queue.cpp), the control panel's raw transfer
// (emulator_panel_transfer.cpp), one unit's boot loader with its flash
// (emulator_bootloader.cpp) and the record (emulator_record.cpp). Every member
// is used under `mutex`. Not part of the emulator's interface.
#pragma once

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "emulator/device_emulator.h"
#include "protocol/command_set.h"

namespace varlo {

namespace emulator_detail {

// The raw reports of a page come back to back; a host that stops midway has
// given up, and what it sends next is no longer page data.
constexpr std::int64_t kRawReportGapMs = 1000;
constexpr std::uint8_t kApplicationModeReport = 0x00;
// Code of the unsolicited report the stray-report fault sends: one that no
// request of the command set is answered with.
constexpr std::uint8_t kStrayCommandCode = 0x0B;

enum class LastPageOp { None, Receiving, Written };

struct Unit {
  std::uint8_t address = 0;
  std::string name;
  RunState runState = RunState::Application;
  std::array<std::uint8_t, 6> version{};
  std::vector<std::uint8_t> flash;
  std::int64_t restartUntilMs = 0;  // answers nothing before this
  std::int64_t busyUntilMs = 0;     // erase or write in progress

  std::size_t announcedPages = 0;
  std::size_t imagePages = 0;
  bool verified = false;  // flash matched the host's segment CRCs since the last erase

  bool pageOpen = false;
  std::uint16_t page = 0;
  std::uint16_t pageCrc = 0;  // as Crc16 holds it: wire order, first byte high
  std::uint64_t bitmap = 0;
  std::array<std::uint8_t, kPageSize> pageBuffer{};
  LastPageOp lastOp = LastPageOp::None;
  std::uint8_t lastWriteResult = 0;
  bool lastWriteRefused = false;  // a refusal the device retries when asked again

  std::uint64_t pagesWritten = 0;
  std::uint64_t upgradesCompleted = 0;

  std::size_t Pages() const { return flash.size() / kPageSize; }
};

struct PendingReply {
  std::int64_t readyAtMs;
  InputData data;
};

inline std::uint16_t BigEndian16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

}  // namespace emulator_detail

struct DeviceEmulator::State {
  using Unit = emulator_detail::Unit;
  using PendingReply = emulator_detail::PendingReply;
  using LastPageOp = emulator_detail::LastPageOp;

  State(Clock& c, EmulatorOptions o) : clock(c), options(std::move(o)), rng(options.faults.seed) {
    const auto setUp = [](Unit& unit, std::size_t target, const UnitOptions& opts, std::size_t maxBytes) {
      unit.address = UpgradeTargets[target];
      unit.name = kUnitNames[target];
      unit.runState = opts.runState;
      unit.version = opts.version;
      const std::size_t bytes = std::min(opts.flashSize, maxBytes) / kPageSize * kPageSize;
      unit.flash.assign(bytes, 0xFF);
    };
    // In target order: panel, master, roll, yaw.
    setUp(units[0], 0, options.panel, kMaxPanelPages * kPageSize);
    setUp(units[1], 1, options.master, kMaxUnitFlash);
    setUp(units[2], 2, options.roll, kMaxUnitFlash);
    setUp(units[3], 3, options.yaw, kMaxUnitFlash);
    panelMode = options.panelMode;
  }

  Clock& clock;
  EmulatorOptions options;
  std::mt19937 rng;

  mutable std::mutex mutex;
  std::condition_variable replyQueued;
  std::deque<PendingReply> replies;
  std::int64_t lastReadyAtMs = 0;
  std::uint64_t repliesScheduled = 0;

  std::array<Unit, 4> units;
  std::uint8_t panelMode = 0;
  bool preambleSeen = false;
  Unit* transferUnit = nullptr;  // where bare chunks go
  bool unplugged = false;

  // The panel's own boot-loader transfer.
  bool rawActive = false;
  std::size_t rawRemaining = 0;
  std::size_t rawFill = 0;
  std::uint8_t rawPage = 0;
  std::uint32_t rawSum = 0;
  std::int64_t rawLastMs = 0;
  std::array<std::uint8_t, kPageSize> rawBuffer{};
  std::uint64_t rawPagesThisTransfer = 0;

  std::uint64_t hostReports = 0;
  std::uint64_t repliesSent = 0;
  std::map<std::string, std::uint64_t> requests;
  std::vector<Violation> violations;
  FaultCounts faults;
  int erasesRefused = 0;
  int writesRefused = 0;
  std::int64_t nowMs = 0;  // of the report being handled

  Unit* Find(std::uint8_t address) {
    for (auto& unit : units)
      if (unit.address == address) return &unit;
    return nullptr;
  }
  const Unit* Find(std::uint8_t address) const {
    for (const auto& unit : units)
      if (unit.address == address) return &unit;
    return nullptr;
  }
  Unit& Panel() { return units[0]; }

  // Deterministic across standard libraries, unlike the distributions.
  bool Draw(double probability);

  void Violate(ViolationKind kind, std::string detail) {
    violations.push_back({kind, std::move(detail), nowMs});
  }

  void Count(const std::string& name) { ++requests[name]; }

  bool ReplyLossArmed() const;

  void Enqueue(const InputData& data, std::int64_t readyAtMs);

  // Every report the device sends passes here, with the reply faults.
  void Send(InputData data, std::int64_t readyAtMs);

  std::int64_t ReadyAt(const Unit& unit, Millis work);

  void Reply(Unit& unit, const Payload& payload, Millis work = Millis{0});

  void Restart(Unit& unit, RunState state);
  // After a completed upgrade: the version the options give for the image the
  // unit now holds, if any.
  void TakeImageVersion(Unit& unit);

  // ---------------------------------------------------------------------

  DeviceEmulator::HostReportOutcome Handle(std::span<const std::uint8_t> message);

  void HandleReport(std::span<const std::uint8_t> message);

  void IdentityQuery();

  // --- the panel's own transfer -----------------------------------------

  bool PanelAnswers(const char* what);

  void PanelStart();

  void PanelBlock(std::span<const std::uint8_t, kInputDataSize> data);

  void RawData(std::span<const std::uint8_t, kInputDataSize> data);

  // --- command packets ------------------------------------------------

  void Packet(std::span<const std::uint8_t> p);

  void PlainCommand(Unit& unit, std::span<const std::uint8_t> p);

  void BootCommand(Unit& unit, std::span<const std::uint8_t> p);

  void FirmwareInfo(Unit& unit, std::span<const std::uint8_t> p);

  void Erase(Unit& unit, std::span<const std::uint8_t> p);

  void PageInfo(Unit& unit, std::span<const std::uint8_t> p);

  void StoreChunk(Unit& unit, std::size_t index, std::span<const std::uint8_t> bytes);

  void BlockData(Unit& unit, std::span<const std::uint8_t> p);

  void BareChunk(std::span<const std::uint8_t> p);

  void SendBitmap(Unit& unit);

  void Write(Unit& unit, std::span<const std::uint8_t> p);

  void WritePage(Unit& unit, std::uint16_t page);

  void StateRequest(Unit& unit, std::span<const std::uint8_t> p);

  void CrcCheck(Unit& unit, std::span<const std::uint8_t> p);

  // ---------------------------------------------------------------------

  UnitRecord RecordOf(const Unit& unit) const;
};

}  // namespace varlo
