/*
 * Shows the upgrade of a set of devices in one of three forms: JSON lines on the output stream,
 * plain event lines on the error stream, or a live table redrawn in place there. Single events
 * arrive through OnEvent and whole sets of records through Draw, which remembers how many lines it
 * drew so that they can be erased later. One mutex guards the writing and that memory, and the
 * helpers that write or erase rely on their caller holding it. Finish comes last: it leaves the
 * final drawing standing, reports the totals and returns the exit code.
 */
#include "cli/station_view.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "cli/json_line.h"
#include "cli/unit_rows.h"
#include "protocol/units.h"
#include "upgrade/restart_check.h"
#include "upgrade/verified.h"

namespace varlo::cli {

namespace {

// Plain progress lines at most every this many percent, and on a phase change.
constexpr unsigned kPlainProgressStep = 10;

// Gives two upper-case hex digits per byte, joined by dots: 1, 10 and four zeros become
// "01.0A.00.00.00.00". The buffer holds exactly a dot, two digits and the ending null.
std::string Dotted(const std::array<std::uint8_t, 6>& bytes) {
  std::string text;
  char part[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(part, sizeof part, i ? ".%02X" : "%02X", bytes[i]);
    text += part;
  }
  return text;
}

// The tests go from special to general: a waiting device that is neither linked nor started reads
// "linking", any other waiting one "waiting". A started release with no running unit to name reads
// "reading versions". States past running show their result.
std::string PhaseWords(const StationRecord& r) {
  if (!r.linked && r.state == StationState::Waiting && !r.started) return "linking";
  if (r.state == StationState::Waiting) return "waiting";
  if (r.state == StationState::Running) {
    if (!r.started) return "starting";
    const std::string unit = RunningUnitText(r);
    return unit.empty() ? (r.release ? "reading versions" : PhaseText(r.phase)) : unit + ": " + PhaseText(r.phase);
  }
  return r.result;
}

// What a run rests on, for the table.
std::string Guarantees(const StationRecord& r) { return r.verified.empty() ? "-" : GuaranteePhrase(r.verified); }
std::string Restart(const StationRecord& r) { return r.restart.empty() ? "-" : RestartPhrase(r.restart); }


// The text comes back ready for the terminal, so callers print it as it is. "(linking)" lasts only
// while a present device waits unlinked without a result; after that an empty identity reads "(no
// identity)".
std::string Identity(const StationRecord& r) {
  if (!r.linked && r.present && r.result.empty() && r.state == StationState::Waiting) return "(linking)";
  return r.identity.empty() ? "(no identity)" : TerminalSafe(r.identity);
}

std::string Pad(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// Rows of text as columns as wide as their widest cell.
void PrintColumns(std::ostream& out, const std::vector<std::vector<std::string>>& rows) {
  // Rows may differ in length, so widths grows to the longest one. Cells of 3 and 7 characters are
  // both padded to 7 and followed by two spaces. The last cell is not padded, and each row needs
  // at least one cell because back() is called on it.
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  for (const auto& row : rows) {
    for (std::size_t c = 0; c + 1 < row.size(); ++c) out << Pad(row[c], widths[c]) << "  ";
    out << row.back() << '\n';
  }
}

void AddDevice(JsonLine& line, const StationRecord& r) {
  line.Add("device", static_cast<long long>(r.id)).Add("location", r.location).Add("identity", r.identity);
}

// Optional keys are left out when there is nothing to say: a version that was not read has no key,
// and repeat and abandoned appear only when true.
void AddOutcome(JsonLine& line, const StationRecord& r) {
  static constexpr const char* kVersionKeys[] = {"masterVersion", "rollVersion", "yawVersion"};
  line.Add("state", StationStateWord(r.state)).Add("result", r.result);
  if (!r.verified.empty()) line.Add("verified", r.verified);
  if (!r.restart.empty()) line.Add("restart", r.restart);
  for (std::size_t unit = 0; unit < r.versions.size(); ++unit)
    if (r.versions[unit]) line.Add(kVersionKeys[unit], Dotted(*r.versions[unit]));
  line.Add("durationMs", static_cast<long long>(r.elapsedMs));
  if (r.repeat) line.Add("repeat", true);
  if (r.abandoned) line.Add("abandoned", true);
}

}  // namespace

// Units without a version are skipped, not shown as blank: with the first and third read, the text
// holds "m=" and "y=" parts with one space between them.
std::string VersionsText(const StationRecord& record) {
  static constexpr const char* kLetters[] = {"m=", "r=", "y="};
  std::string text;
  for (std::size_t unit = 0; unit < record.versions.size(); ++unit) {
    if (!record.versions[unit]) continue;
    if (!text.empty()) text += ' ';
    text += kLetters[unit] + Dotted(*record.versions[unit]);
  }
  return text.empty() ? "-" : text;
}

// Minutes are not split off: 12345 ms gives "12.3 s" and 65000 ms gives "65.0 s".
std::string DurationText(std::int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
  return text;
}

// The empty case has to come first, because all_of is true for an empty range and would report
// success. Two of three devices done gives 1, as one still waiting counts like a failure here.
int StationExitCode(const std::vector<StationRecord>& records) {
  if (records.empty()) return 3;
  const bool all = std::all_of(records.begin(), records.end(),
                               [](const StationRecord& r) { return r.state == StationState::Done; });
  return all ? 0 : 1;
}

StationView::StationView(std::ostream& out, std::ostream& err, StationViewOptions options)
    : m_out(out), m_err(err), m_options(std::move(options)) {}

// The lock lasts for the whole event, so an ended device's unit lines and result line stay
// together. In live mode only an Unopenable event is written, because the rest is left to the
// table; the erasing sequence and the message go out in the same write.
void StationView::OnEvent(const StationEvent& event) {
  std::lock_guard guard(m_mutex);
  if (m_options.json)
    EventJson(event);
  else if (!m_options.live)
    EventPlain(event);
  else if (event.kind == StationEventKind::Unopenable)
    // Not a device line to redraw: a device the station cannot have.
    m_err.Write(ClearLive() + "[" + TerminalSafe(event.record.location) + "] " + TerminalSafe(event.text) + '\n');
}

void StationView::EventJson(const StationEvent& event) {
  const StationRecord& r = event.record;
  JsonLine line;
  switch (event.kind) {
    case StationEventKind::Appeared: line.Add("event", "device").Add("status", "appeared"); break;
    case StationEventKind::Linked: line.Add("event", "device").Add("status", "linked"); break;
    case StationEventKind::Started: line.Add("event", "device").Add("status", "started"); break;
    case StationEventKind::Removed: line.Add("event", "device").Add("status", "removed"); break;
    case StationEventKind::Unopenable:
      line.Add("event", "device").Add("status", "unopenable").Add("reason", event.text);
      break;
    case StationEventKind::Progress:
      line.Add("event", "progress")
          .Add("percent", static_cast<long long>(r.percent))
          .Add("phase", PhaseKeyword(r.phase.phase));
      if (r.phase.phase == UpgradePhase::Write)
        line.Add("page", static_cast<long long>(r.phase.page)).Add("pages", static_cast<long long>(r.phase.pages));
      break;
    case StationEventKind::Log:
      line.Add("event", "log").Add("text", event.text).Add("color", event.color == LogColor::Red ? "red" : "black");
      break;
    case StationEventKind::Ended:
      // Unit lines go out before the result line, whose flush also covers them. The case then
      // returns, since it has added the device fields itself.
      UnitsJson(r);
      line.Add("event", "result").Add("ok", r.state == StationState::Done).Add("command", "upgrade");
      line.Add("target", m_options.target);
      if (m_options.release) line.Add("signer", m_options.signer);
      AddDevice(line, r);
      AddOutcome(line, r);
      m_out << line.Str() << '\n' << std::flush;
      return;
  }
  AddDevice(line, r);
  m_out << line.Str() << '\n' << std::flush;
}

void StationView::UnitsJson(const StationRecord& r) {
  for (const UnitRow& row : r.units) {
    JsonLine line;
    line.Add("event", "unit");
    AddDevice(line, r);
    AddUnitRow(line, row)
        .Add("signer", m_options.signer)
        .Add("verified", RowGuarantees(row))
        .Add("durationMs", static_cast<long long>(row.durationMs));
    m_out << line.Str() << '\n';
  }
}

void StationView::EventPlain(const StationEvent& event) {
  const StationRecord& r = event.record;
  const std::string who = "[" + TerminalSafe(r.location) + "] " + Identity(r) + ": ";
  std::string text;
  switch (event.kind) {
    case StationEventKind::Appeared: text = "appeared"; break;
    case StationEventKind::Linked: text = "linked"; break;
    case StationEventKind::Started: text = "upgrade started"; break;
    case StationEventKind::Removed: text = "removed"; break;
    case StationEventKind::Log:
    case StationEventKind::Unopenable: text = TerminalSafe(event.text); break;
    case StationEventKind::Ended:
      text = r.state == StationState::Done ? "done: " + r.result : r.result;
      if (!r.restart.empty()) text += ", " + RestartPhrase(r.restart);
      break;
    // While pages are being written, a line appears only for the first page or at a multiple of
    // ten: 37% on page 12 is dropped, 40% is shown, and 37% on page 1 is shown. Other phases pass
    // this test at any percentage.
    case StationEventKind::Progress:
      // Only a new phase, or another step of the percentage, is worth a line.
      if (r.percent % kPlainProgressStep != 0 && r.phase.phase == UpgradePhase::Write && r.phase.page > 1) return;
      // A release's unit that just ended says so in its log line.
      if (!r.units.empty() && !r.unitRunning) return;
      text = "progress " + std::to_string(r.percent) + "% (" + PhaseText(r.phase) + ")";
      if (const std::string unit = RunningUnitText(r); !unit.empty()) text = unit + ": " + text;
      break;
  }
  if (text.empty()) return;
  m_err.Write(who + text + '\n');
}

// Each step moves the cursor up one line and erases that line, so three drawn lines need three
// steps and leave the cursor where the first began. The caller must write the returned text,
// because the count is already reset and a second call returns nothing. Call it with m_mutex held.
std::string StationView::ClearLive() {
  std::string erase;
  for (std::size_t i = 0; i < m_drawnLines; ++i) erase += "\x1b[1A\x1b[2K";
  m_drawnLines = 0;
  return erase;
}

// An unchanged table is skipped only if it is still on the screen. After Note or an Unopenable
// event has erased it, m_drawn still matches but m_drawnLines is 0; with three devices, 3 differs
// from 0 and the table is drawn again.
void StationView::Draw(const std::vector<StationRecord>& records) {
  if (!m_options.live) return;
  std::string text;
  std::size_t lines = 0;
  for (const StationRecord& r : records) {
    char percent[8];
    std::snprintf(percent, sizeof percent, "%3u%%", r.percent);
    text += Pad(TerminalSafe(r.location), 24) + ' ' + Pad(Identity(r), 20) + ' ' + Pad(StationStateWord(r.state), 8) +
            ' ' + percent + "  " + TerminalSafe(PhaseWords(r)) + '\n';
    ++lines;
  }
  std::lock_guard guard(m_mutex);
  // The terminal is written only when a line changed.
  if (text == m_drawn && lines == m_drawnLines) return;
  m_err.Write(ClearLive() + text);
  m_drawn = std::move(text);
  m_drawnLines = lines;
}

void StationView::Note(const std::string& text) {
  std::lock_guard guard(m_mutex);
  if (m_options.json) {
    m_out << JsonLine().Add("event", "station").Add("message", text).Str() << '\n' << std::flush;
    return;
  }
  m_err.Write(ClearLive() + "varlo-iap: " + text + '\n');
}

// Devices still waiting or running are in neither count: of five devices, three done, one failed
// and one running give 5, 3 and 1.
StationCounts CountsOf(const std::vector<StationRecord>& records) {
  StationCounts counts;
  counts.devices = static_cast<long long>(records.size());
  for (const StationRecord& r : records) {
    counts.done += r.state == StationState::Done;
    counts.failed += r.state == StationState::Failed;
  }
  return counts;
}

// Without the test for zero devices, an empty run would be ok, since 0 equals 0. The line is
// returned unwritten, so that Finish can add its closing fields to it.
JsonLine StationView::SummaryLine(const StationCounts& counts, const std::string& imageSha256) const {
  JsonLine line;
  line.Add("event", "summary")
      .Add("ok", counts.devices > 0 && counts.done == counts.devices)
      .Add("command", "upgrade")
      .Add("target", m_options.target)
      .Add("imageSha256", imageSha256);
  if (m_options.release) line.Add("signer", m_options.signer);
  line.Add("devices", counts.devices).Add("done", counts.done).Add("failed", counts.failed);
  return line;
}

void StationView::Summary(const StationCounts& counts, const std::string& imageSha256) {
  if (!m_options.json) return;
  const JsonLine line = SummaryLine(counts, imageSha256);
  std::lock_guard guard(m_mutex);
  m_out << line.Str() << '\n' << std::flush;
}

int StationView::Finish(const std::vector<StationRecord>& records, const std::string& imageSha256, bool interrupted,
                        bool abandoned) {
  const int exit = StationExitCode(records);
  if (m_options.json) {
    JsonLine line = SummaryLine(CountsOf(records), imageSha256);
    line.Add("interrupted", interrupted).Add("abandoned", abandoned).Add("exit", static_cast<long long>(exit));
    std::lock_guard guard(m_mutex);
    m_out << line.Str() << '\n' << std::flush;
    return exit;
  }
  // Draw takes m_mutex itself, so it has to run before the lock below.
  Draw(records);
  std::lock_guard guard(m_mutex);
  m_drawnLines = 0;  // the last drawing stays above the table
  m_drawn.clear();
  if (records.empty()) return exit;
  const std::string sha = imageSha256.substr(0, 16) + "...";
  std::vector<std::vector<std::string>> rows;
  // PrintColumns lines cells up by position, so the heading and the device rows must add theirs in
  // the same order and under the same release tests: seven columns for a release, eight for an
  // image.
  rows.push_back({"DEVICE", "IDENTITY", "VERSIONS READ", m_options.release ? "RELEASE SHA-256" : "IMAGE SHA-256"});
  if (m_options.release) rows.back().push_back("SIGNER");
  if (!m_options.release) rows.back().insert(rows.back().end(), {"GUARANTEE", "RESTART"});
  rows.back().insert(rows.back().end(), {"DURATION", "RESULT"});
  for (const StationRecord& r : records) {
    // The usual result, "upgraded", is not repeated: a finished device then reads just "done",
    // while another result follows in brackets. An abandoned run replaces the whole text, whatever
    // its state.
    std::string result = r.state == StationState::Done ? "done" : StationStateWord(r.state);
    if (!r.result.empty() && r.result != "upgraded") result += " (" + r.result + ")";
    if (r.abandoned) result = "ABANDONED (" + r.result + ")";
    rows.push_back({TerminalSafe(r.location), Identity(r), VersionsText(r), r.started ? sha : "-"});
    if (m_options.release) rows.back().push_back(TerminalSafe(m_options.signer));
    if (!m_options.release) rows.back().insert(rows.back().end(), {Guarantees(r), Restart(r)});
    rows.back().insert(rows.back().end(), {r.started ? DurationText(r.elapsedMs) : "-", TerminalSafe(result)});
  }
  m_out << "\n";
  PrintColumns(m_out, rows);
  if (m_options.release) {
    // Each device's units, as the tool's own release run shows them.
    std::vector<std::vector<std::string>> units = {
        {"DEVICE", "UNIT", "BEFORE", "RELEASE", "RESULT", "NOW", "CONFIRMATION"}};
    for (const StationRecord& r : records)
      for (const UnitRow& row : r.units)
        units.push_back({TerminalSafe(r.location), std::string(kUnitNames[row.plan.target]),
                         VersionOrNone(row.plan.current), FormatUnitVersion(row.plan.release),
                         UnitResultText(row.result), VersionOrNone(row.after), ConfirmationText(row)});
    // The heading row is always there, so a size of 1 means that no device has units and the table
    // is left out.
    if (units.size() > 1) {
      m_out << "\n";
      PrintColumns(m_out, units);
    }
  }
  m_out << (m_options.release ? "release SHA-256 " : "image SHA-256 ") << imageSha256 << "\n";
  long long done = 0;
  for (const StationRecord& r : records) done += r.state == StationState::Done;
  m_out << done << " of " << records.size() << " devices upgraded";
  if (interrupted) m_out << " (stopped by the user" << (abandoned ? "; running upgrades ABANDONED" : "") << ")";
  m_out << "\n" << std::flush;
  return exit;
}

}  // namespace varlo::cli
