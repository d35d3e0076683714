// What the emulator saw and holds, for tests, demos and the summary file.
#include "emulator/emulator_state.h"

#include "platform/sha256.h"

namespace varlo {

// The names are literals, so the returned view stays valid. There is no default case, which lets a
// compiler that checks enum switches point out a kind without a name; a value matching no case
// gives "?".
std::string_view ViolationName(ViolationKind kind) {
  switch (kind) {
    case ViolationKind::WrongReportSize: return "wrong report size";
    case ViolationKind::BadReportId: return "bad report id";
    case ViolationKind::UnframedReport: return "unframed report";
    case ViolationKind::BadSum: return "bad report sum";
    case ViolationKind::BadPacket: return "bad packet or CRC";
    case ViolationKind::UnknownFrameType: return "unknown frame type";
    case ViolationKind::MissingPreamble: return "command frame without preamble";
    case ViolationKind::UnknownRequest: return "unknown request";
    case ViolationKind::UnknownUnit: return "unknown unit";
    case ViolationKind::NotInCommandMode: return "request behind the panel outside command mode";
    case ViolationKind::NotInBootloader: return "boot-loader request while the application runs";
    case ViolationKind::PageOutOfRange: return "page out of range";
    case ViolationKind::StrayChunk: return "chunk without a page to fill";
    case ViolationKind::IncompleteWrite: return "write of an incomplete page";
    case ViolationKind::PageCrcMismatch: return "page CRC mismatch";
    case ViolationKind::PanelTransferRefused: return "panel transfer outside its boot loader";
    case ViolationKind::PanelPageSumMismatch: return "panel page sum mismatch";
    case ViolationKind::PanelPageIncomplete: return "panel page incomplete";
  }
  return "?";
}

// The pointer leads into this record, so it must not be used after the record is gone. An address
// that no unit has gives null.
const UnitRecord* EmulatorRecord::Unit(std::uint8_t address) const {
  for (const auto& unit : units)
    if (unit.address == address) return &unit;
  return nullptr;
}

// Looks the name up without inserting it, so a request not seen gives 0 and the record stays
// unchanged.
std::uint64_t EmulatorRecord::Requests(const std::string& name) const {
  const auto it = requests.find(name);
  return it == requests.end() ? 0 : it->second;
}

// Counts the entries in the list, so a kind that occurred twice gives 2.
std::uint64_t EmulatorRecord::Violations(ViolationKind kind) const {
  return static_cast<std::uint64_t>(
      std::count_if(violations.begin(), violations.end(), [kind](const Violation& v) { return v.kind == kind; }));
}

// Copies one unit's state; the caller holds the mutex. The image is the first imagePages pages, so
// imagePages must not exceed the flash. The boot loader keeps to that by checking page numbers
// before it raises the count.
UnitRecord DeviceEmulator::State::RecordOf(const Unit& unit) const {
  UnitRecord r;
  r.address = unit.address;
  r.name = unit.name;
  r.runState = unit.runState;
  r.version = unit.version;
  r.imagePages = unit.imagePages;
  r.image.assign(unit.flash.begin(), unit.flash.begin() + static_cast<std::ptrdiff_t>(unit.imagePages * kPageSize));
  // Hashed over whole pages including their padding, as TakeImageVersion does, so this value can
  // serve as a key in imageVersions.
  r.imageSha256 = Sha256Hex(r.image);
  r.pagesWritten = unit.pagesWritten;
  r.upgradesCompleted = unit.upgradesCompleted;
  return r;
}

// One lock covers the whole copy, so units, counters and violations belong to the same moment. The
// result is independent of the emulator and can be read without locking.
EmulatorRecord DeviceEmulator::Snapshot() const {
  const State& s = *m_state;
  std::lock_guard guard(s.mutex);
  EmulatorRecord record;
  for (std::size_t i = 0; i < s.units.size(); ++i) record.units[i] = s.RecordOf(s.units[i]);
  record.panelMode = s.panelMode;
  record.hostReports = s.hostReports;
  record.repliesSent = s.repliesSent;
  record.requests = s.requests;
  record.violations = s.violations;
  record.faults = s.faults;
  return record;
}

// Sums over all units under the lock; cheaper than a Snapshot, which copies and hashes the images.
std::uint64_t DeviceEmulator::UpgradesCompleted() const {
  std::lock_guard guard(m_state->mutex);
  std::uint64_t total = 0;
  for (const auto& unit : m_state->units) total += unit.upgradesCompleted;
  return total;
}

// Returns a copy of the unit's whole flash, erased parts included, or an empty vector for an
// unknown address.
std::vector<std::uint8_t> DeviceEmulator::Flash(std::uint8_t unit) const {
  std::lock_guard guard(m_state->mutex);
  const auto* u = m_state->Find(unit);
  return u ? u->flash : std::vector<std::uint8_t>{};
}

}  // namespace varlo
