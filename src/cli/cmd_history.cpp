// The history of upgrades: written after every upgrade the tool runs, and
// shown by `varlo-iap history`.
#include <atomic>
#include <iomanip>

#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "cli/json_line.h"
#include "cli/release_cli.h"
#include "platform/sha256.h"
#include "upgrade/verified.h"

namespace varlo::cli {

namespace {
// Widths for setw, which pads but does not cut: a longer value pushes the rest of its row to the
// right. A time such as 2026-12-01T08:00:00Z has 20 characters, so 22 leaves two spaces after it.
constexpr int kTimeColumn = 22;
constexpr int kUnitColumn = 8;
constexpr int kOutcomeColumn = 16;
constexpr int kVersionColumn = 19;

// A history that cannot be written is said once per run, not per unit.
std::atomic<bool> g_historyProblemSaid{false};

// The guarantees' phrases, as the tool and the station say them.
std::string Joined(const std::vector<std::string>& items) {
  std::string text;
  // The separator goes in front of each phrase but the first, so two items give "A, B" with
  // nothing trailing.
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + GuaranteePhrase(item);
  // A dash stands for an empty list, so the row still shows something after "rests on:".
  return text.empty() ? "-" : text;
}
}  // namespace

void RecordHistory(Session& session, const HistoryRecord& record) {
  if (!session.Options().keepHistory) return;
  const std::string why = AppendHistory(UserHistoryPath(), record);
  // exchange runs only when there is a failure, so a successful write does not use up the one
  // message. It returns the old value, so of several threads failing together just one goes on to
  // report.
  if (why.empty() || g_historyProblemSaid.exchange(true)) return;
  // The upgrade itself stands; only its trace is missing.
  session.Error("the upgrade history was not written: " + why);
}

// Records the launcher's last run, so it must be called before that launcher starts another.
void RecordUnitUpgrade(Session& session, int target, const FirmwareImage& image, const UpgradeLauncher& launcher,
                       bool done, std::int64_t durationMs) {
  const std::shared_ptr<const UpgradeRun> run = launcher.LastRun();
  // Without a run there was no upgrade to record, and a target outside 0 to kTargetCount - 1 names
  // no unit.
  if (!run || target < 0 || target >= kTargetCount) return;
  HistoryRecord record = UnitUpgradeRecord(session.Device(), "varlo-iap", target, image, run.get(), done, durationMs);
  // Only a failed upgrade is renamed: a device pulled out after its unit was done keeps the
  // outcome the record already has. Either the session or the run may be the one that noticed the
  // loss.
  if (!done && (session.DeviceRemoved() || run->deviceLost.load())) record.outcome = "device removed";
  RecordHistory(session, record);
}

// Reads the records in the order ReadHistory gives them and prints those that pass both filters.
// With `since` "2026-12-01", a record of 2026-12-01T08:00:00Z stays, because a text sorts after
// its own prefix, while one of 2026-11-30 is skipped.
int CmdHistory(Session& session, const std::optional<std::string>& device, const std::string& since) {
  const std::string path = UserHistoryPath();
  std::size_t shown = 0;
  // std::left stays set on the stream, and the rows below count on it; setw holds for one value
  // only and is therefore repeated. JSON output gets no heading, as each of its lines must be an
  // object.
  if (!session.Options().json)
    session.Out() << std::left << std::setw(kTimeColumn) << "time" << std::setw(kUnitColumn) << "unit"
                  << std::setw(kOutcomeColumn) << "outcome" << std::setw(kVersionColumn) << "version" << "device, image\n";
  for (const HistoryRecord& r : ReadHistory(path)) {
    // ISO times in UTC compare as texts; a date alone takes its whole day.
    if (!since.empty() && r.time < since) continue;
    // An exact comparison with the stored location, so the device has to be written as the history
    // has it.
    if (device && r.deviceLocation != *device) continue;
    // Counted after both filters, so the total reported at the end is the number of records shown
    // and not of those in the file.
    ++shown;
    if (session.Options().json) {
      JsonLine line;
      line.Add("event", "history").Add("time", r.time).Add("program", r.program).Add("deviceLocation", r.deviceLocation)
          .Add("deviceIdentity", r.deviceIdentity).Add("unit", r.unit).Add("imageName", r.imageName)
          .Add("imageSha256", r.imageSha256).Add("releaseName", r.releaseName).Add("releaseSha256", r.releaseSha256)
          .Add("signer", r.signer).Add("targetVersion", r.targetVersion).Add("verified", r.verified).Add("outcome", r.outcome)
          .Add("durationMs", static_cast<long long>(r.durationMs));
      // One key per unit whose earlier version is known, made from the unit's name: a unit X adds
      // "XVersionBefore". The set of keys can thus differ from line to line.
      for (const auto& [unit, version] : r.versionsBefore) line.Add(unit + "VersionBefore", version);
      session.Out() << line.Str() << '\n';
      continue;
    }
    // The texts come from a file, so they pass through TerminalSafe before they reach the
    // terminal. With a release the last column reads "RELEASE (IMAGE)", otherwise the image's name
    // alone.
    session.Out() << std::setw(kTimeColumn) << TerminalSafe(r.time) << std::setw(kUnitColumn) << TerminalSafe(r.unit)
                  << std::setw(kOutcomeColumn) << TerminalSafe(r.outcome) << std::setw(kVersionColumn)
                  << (r.targetVersion.empty() ? "-" : TerminalSafe(r.targetVersion)) << TerminalSafe(r.deviceLocation)
                  << ", " << TerminalSafe(r.releaseName.empty() ? r.imageName : r.releaseName + " (" + r.imageName + ")")
                  << (r.signer.empty() ? "" : "; signed: " + TerminalSafe(r.signer)) << "; rests on: " << TerminalSafe(Joined(r.verified)) << "; " << r.durationMs << " ms by "
                  << TerminalSafe(r.program) << '\n';
  }
  // A missing match is no failure: the command ends with kExitOk and a count of 0.
  return session.Finish("history", kExitOk, std::nullopt,
                        {{"file", path}, {"records", static_cast<long long>(shown)}});
}

namespace {

class HistoryCommand final : public SessionCommand {
public:
  void AddOptions(CLI::App& command) override {
    command.add_option("--since", m_since,
                       "Only upgrades at or after this UTC time, e.g. 2026-12-01 or 2026-12-01T08:00:00Z");
  }

protected:
  // A device named on the command line narrows the history to it.
  int Run(Session& session, const Invocation& invocation) override {
    // The test is whether --device was given, not what it holds: the option has a default, which
    // would otherwise filter the history without being asked.
    return CmdHistory(session, invocation.deviceGiven ? std::optional(invocation.options.device) : std::nullopt,
                      m_since);
  }

private:
  // Empty means no lower limit.
  std::string m_since;
};

}  // namespace

std::unique_ptr<Command> MakeHistoryCommand() { return std::make_unique<HistoryCommand>(); }

}  // namespace varlo::cli
