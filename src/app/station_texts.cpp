/*
 * Words a StationRecord for display: its state with a colour, its versions, phase and identity,
 * the counts over many records, and the table row for a run. The functions keep no state of their
 * own and work from the record, plus the station for the image hash and signer, so windows showing
 * the same record show the same text. StationResultsCsv writes such rows out.
 */
#include "app/station_texts.h"

#include <cstdio>

#include "platform/display_text.h"
#include "station/station_records.h"
#include "upgrade/restart_check.h"
#include "upgrade/verified.h"

namespace varlo {

namespace {

// Two digits and the terminator fill the three bytes; an eight-bit value cannot need more.
std::string Hex2(std::uint8_t value) {
  char text[3];
  std::snprintf(text, sizeof text, "%02X", value);
  return text;
}

// What a run's result rests on, as the tool and the history say it.
std::string Guarantees(const StationRecord& r) {
  // A release is told unit by unit; otherwise the text says what was verified, with the restart
  // added if there is one.
  if (!r.units.empty()) return StationUnitsLine(r);
  if (r.verified.empty()) return "-";
  std::string text = GuaranteePhrase(r.verified);
  if (!r.restart.empty()) text += "; " + RestartPhrase(r.restart);
  return text;
}

}  // namespace

StationLook StationLookOf(const StationRecord& r) {
  switch (r.state) {
    case StationState::Done: return {"DONE", 0xc8e6c9};
    case StationState::Failed: return {r.abandoned ? "ABANDONED" : "FAILED", 0xffcdd2};
    case StationState::Running: return {"RUNNING", 0xbbdefb};
    // Leaves the switch, as the word for a waiting run depends on whether it is linked yet.
    case StationState::Waiting: break;
  }
  return {r.linked ? "WAITING" : "LINKING", 0xeeeeee};
}

std::string StationDeviceText(const std::string& text) { return DisplayText(text); }

std::string StationVersionsLine(const StationRecord& r) {
  static constexpr const char* kUnits[] = {"master ", "roll ", "yaw "};
  std::string line;
  // The index picks the name from kUnits, so versions must not hold more than three entries. Units
  // without a version are left out, comma included: bytes 1, 2, 10 for the second unit alone give
  // "roll 01.02.0A".
  for (std::size_t unit = 0; unit < r.versions.size(); ++unit) {
    if (!r.versions[unit]) continue;
    if (!line.empty()) line += ", ";
    line += kUnits[unit];
    for (std::size_t i = 0; i < r.versions[unit]->size(); ++i) line += (i ? "." : "") + Hex2((*r.versions[unit])[i]);
  }
  return line.empty() ? "versions: -" : line;
}

std::string StationElapsed(std::int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
  return text;
}

std::string StationPhaseLine(const StationRecord& r) {
  if (r.state == StationState::Running) {
    const std::string unit = RunningUnitText(r);
    // With no unit to name, a release run is shown as reading versions and a single image by its
    // bare phase.
    if (unit.empty()) return r.release ? "reading versions" : PhaseText(r.phase);
    return unit + ": " + PhaseText(r.phase);
  }
  if (r.state == StationState::Waiting) return r.linked ? "waiting for start" : "linking";
  if (!r.restart.empty()) return r.result + ", " + RestartPhrase(r.restart);
  return r.result;
}

std::string StationUnitsLine(const StationRecord& r) { return ReleaseUnitsText(r); }

std::string StationIdentityLine(const StationRecord& r) {
  return r.identity.empty() ? "(no identity)" : StationDeviceText(r.identity);
}

std::string StationCountsLine(const std::vector<StationRecord>& records) {
  int attached = 0, waiting = 0, running = 0, done = 0, failed = 0;
  for (const StationRecord& r : records) {
    // A run not marked present counts nowhere, not even under its state.
    if (!r.present) continue;
    ++attached;
    waiting += r.state == StationState::Waiting;
    running += r.state == StationState::Running;
    done += r.state == StationState::Done;
    failed += r.state == StationState::Failed;
  }
  return std::to_string(attached) + " attached: " + std::to_string(waiting) + " waiting, " + std::to_string(running) +
         " running, " + std::to_string(done) + " done, " + std::to_string(failed) + " failed";
}

const std::vector<std::string>& StationResultHeader() {
  // Built once and returned by reference; the cells of StationResultCells must keep this order.
  static const std::vector<std::string> kHeader = {"Device", "Identity",  "Versions read", "Image SHA-256",
                                                   "Signer", "Guarantee", "Result",        "Duration"};
  return kHeader;
}

std::vector<std::string> StationResultCells(const StationRecord& r, const Station& station) {
  const ReleaseCheck* release = station.Release();
  // A run that never started gets a dash for hash and duration, even though the station has an
  // image.
  return {StationDeviceText(r.location),
          StationDeviceText(r.identity),
          StationVersionsLine(r),
          r.started ? station.ImageSha256() : "-",
          release ? StationDeviceText(release->signer) : "-",
          Guarantees(r),
          r.abandoned ? "ABANDONED: " + r.result : r.result,
          r.started ? StationElapsed(r.elapsedMs) : "-"};
}

std::string StationResultsCsv(const std::vector<std::vector<std::string>>& rows) {
  std::string csv;
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (c) csv += ',';
      csv += CsvCell(row[c]);
    }
    csv += '\n';
  }
  return csv;
}

}  // namespace varlo
