#include <iostream>

#include <CLI/CLI.hpp>

#include "upgrade/upgrade_phase.h"
#include "cli/command.h"
#include "cli/commands.h"
#include "cli/outcome.h"
#include "cli/release_cli.h"
#include "cli/target_option.h"
#include "protocol/framing.h"
#include "platform/sha256.h"
#include "upgrade/firmware_image.h"
#include "upgrade/launch.h"
#include "upgrade/restart_check.h"
#include "upgrade/verified.h"

namespace varlo::cli {

namespace {
constexpr Millis kWorkerWatchPause{20};

// What the run read and sent, for the closing JSON result.
std::vector<ResultField> RunReport(const UpgradeLauncher& launcher, const FirmwareImage& image,
                                   std::int64_t durationMs) {
  std::vector<ResultField> fields;
  static constexpr const char* kVersionKeys[] = {"masterVersion", "rollVersion", "yawVersion"};
  if (const std::shared_ptr<const UpgradeRun> run = launcher.LastRun()) {
    for (std::size_t unit = 0; unit < run->step.versions.size(); ++unit) {
      if (!run->step.versions[unit]) continue;
      std::string hex = FormatHex(*run->step.versions[unit]);
      if (!hex.empty()) hex.pop_back();
      fields.emplace_back(kVersionKeys[unit], std::move(hex));
    }
  }
  // The image as the unit's flash holds it: the file padded to whole pages.
  fields.emplace_back("imageSha256", Sha256Hex(std::span(image.bytes.data(), image.size)));
  fields.emplace_back("pages", static_cast<long long>(image.PageCount()));
  fields.emplace_back("durationMs", static_cast<long long>(durationMs));
  return fields;
}
// One line each for what the result rests on; a script reads the same from
// the JSON result.
void ReportGuarantees(Session& session, int target, Verified verified, bool restarted) {
  const std::string& name = session.TargetNames()[static_cast<std::size_t>(target)];
  std::ostream& out = session.Out();
  out << (verified == Verified::FlashCrc ? "verified: " : "not verified: ") << name << ": " << VerifiedPhrase(verified)
      << '\n';
  out << RestartPhrase(RestartKeyword(restarted)) << ": " << name
      << (restarted ? " runs its application\n" : " did not report running its application\n");
}

int CmdUpgrade(Session& session, int target, const std::string& file) {
  const std::optional<std::string> keyword = TargetKeyword(target);
  RunEvents& port = session.Port();

  // The file first: a file that cannot be used needs no device.
  FirmwareImage image;
  if (!LoadFirmware(image, file, port)) return session.Finish("upgrade", ExitCode(FileRefused{}), keyword);

  if (!session.Link()) return session.Finish("upgrade", ExitCode(session.LinkFailure()), keyword);

  // The units' sequence counts written pages from its first-page position;
  // the panel's transfer from position 0.
  session.Terminal().SetPages(image.PageCount(), target == 0 ? 0 : kProgressFirstPage);
  UpgradeLauncher launcher(session.Device(), port);
  session.Terminal().SetPhaseSource(UnitPhases(target, image.PageCount()));
  // With --json, standard output carries JSON and nothing else.
  launcher.SetPageSumOutput(session.Options().json ? nullptr : &session.Out());
  UpgradeEnded ended;
  const std::int64_t startMs = RealClock().NowMs();
  ended.launch = launcher.Launch(target, image, session.TargetNames());
  // A removal ends the run at once (its worker sees its device gone), so
  // the answer comes without waiting for the run's time limit.
  while (launcher.IsRunning()) {
    session.PumpRemovals();
    RealClock().Sleep(kWorkerWatchPause);
  }
  launcher.WaitUntilIdle();
  const std::int64_t durationMs = RealClock().NowMs() - startMs;
  const std::optional<RunResult> result = session.Terminal().LastResult();
  session.Terminal().SetPhaseSource({});
  session.PumpRemovals();
  if (result) ended.end = result->end;
  ended.deviceRemoved = session.DeviceRemoved() || (result && result->deviceLost);
  if (ended.deviceRemoved && ended.end != RunEnd::Done) session.Error("the device was removed during the upgrade");
  RecordUnitUpgrade(session, target, image, launcher, ExitCode(ended) == kExitOk, durationMs);
  std::vector<ResultField> report = RunReport(launcher, image, durationMs);
  if (ended.launch.result == LaunchResult::Started) {
    const Verified verified = ended.deviceRemoved || !result ? Verified::None : result->verified;
    report.emplace_back("verified", VerifiedKeyword(verified));
    // The run's conversation has ended; this question is the tool's own.
    if (verified != Verified::None) {
      const bool restarted = RestartConfirmed(session.Device(), target);
      report.emplace_back("restart", RestartKeyword(restarted));
      if (!session.Options().json) ReportGuarantees(session, target, verified, restarted);
    }
  }
  return session.Finish("upgrade", ExitCode(ended), keyword, report);
}

// A firmware file for one unit, a release for the whole device; with
// --device all either goes to every free device at once.
class UpgradeCommand final : public SessionCommand {
public:
  void AddOptions(CLI::App& command) override {
    // Required but with --profile, which names the release itself.
    m_file.AddOptions(command, false);
    command.add_flag("--force", m_force, "Release: upgrade also the units that already run its version");
    command.add_flag("--allow-unsigned", m_permissions.allowUnsigned,
                     "Release: take one without a signature by a trusted key (a signature that does not match is "
                     "still refused)");
    command.add_flag("--allow-older", m_permissions.allowOlder,
                     "Release: also write units that run a later version than the release's (--force does not)");
    command.add_flag("--loop", m_station.loop,
                     "With --device all: keep upgrading devices as they are plugged in, until Ctrl-C");
    command.add_option("--log-dir", m_station.logDir,
                       "With --device all: one record per device run and a summary here");
  }

protected:
  bool TakesDeviceAll() const override { return true; }
  bool TakesProfile() const override { return true; }
  std::optional<int> UsageError(const Invocation& invocation) override {
    // Without a FILE the run says itself what is missing: a FILE, or a
    // profile given its way.
    if (m_file.file.empty()) return std::nullopt;
    return m_file.Settle(invocation.err);
  }

  int Run(Session& session, const Invocation&) override {
    const int target = m_file.target.Index();
    const std::string& profile = session.Options().profile;
    if (!profile.empty() || m_file.file.empty()) {
      if (profile.empty() || session.Options().device != kDeviceAll || !m_file.file.empty() || target >= 0) {
        session.Error(profile.empty() ? "upgrade needs a FILE"
                                      : "--profile goes with --device all upgrade, without a FILE or --target");
        return session.Finish("upgrade", ExitCode(UsageProblem{}));
      }
      m_station.force = m_force;
      m_station.allowOlder = m_permissions.allowOlder;
      return CmdStationFromProfile(session, profile, m_station);
    }
    if (const std::optional<int> refused = m_file.RefuseReleaseAsImage(session, "upgrade")) return *refused;
    if (session.Options().device == kDeviceAll) {
      m_station.target = target;
      m_station.file = m_file.file;
      m_station.release = m_file.release;
      m_station.force = m_force;
      m_station.allowUnsigned = m_permissions.allowUnsigned;
      m_station.allowOlder = m_permissions.allowOlder;
      return CmdStation(session, m_station);
    }
    if (m_station.loop || !m_station.logDir.empty()) {
      session.Error("--loop and --log-dir go with --device all");
      return session.Finish("upgrade", ExitCode(UsageProblem{}), TargetKeyword(target));
    }
    return m_file.release ? CmdUpgradeRelease(session, m_file.file, m_force, m_permissions)
                          : CmdUpgrade(session, target, m_file.file);
  }

private:
  FileForTarget m_file;
  bool m_force = false;
  ReleasePermissions m_permissions;
  StationCommand m_station;
};

}  // namespace

std::unique_ptr<Command> MakeUpgradeCommand() { return std::make_unique<UpgradeCommand>(); }

}  // namespace varlo::cli
