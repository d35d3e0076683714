#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdlib>
#include <iostream>

#include "cli/commands.h"
#include "cli/err_writer.h"
#include "cli/json_line.h"
#include "cli/outcome.h"
#include "cli/release_cli.h"

namespace varlo::cli {

namespace {

struct TargetOption {
  std::string text;
  int index = -1;
};

// Accepts the four names and the indices; anything else is a usage error.
void AddTarget(CLI::App* command, TargetOption& target) {
  command->add_option("--target,-t", target.text, "Target unit: panel, master, roll, yaw (or 0 to 3)")
      ->required()
      ->check(CLI::Validator(
          [](std::string& value) {
            return ParseTarget(value) ? std::string() : "unknown target '" + value + "' (panel, master, roll, yaw or 0-3)";
          },
          "TARGET"));
}

// A wait must be a number of seconds: NaN passes a range check (every
// comparison with it is false) and would then become any integer at all.
const CLI::Validator kFiniteSeconds(
    [](std::string& value) {
      char* end = nullptr;
      const double seconds = std::strtod(value.c_str(), &end);
      return end != value.c_str() && std::isfinite(seconds) ? std::string()
                                                            : "not a finite number of seconds: '" + value + "'";
    },
    "SECONDS");

}  // namespace

int RunCli(int argc, char** argv, std::ostream& out, std::ostream& err, std::shared_ptr<DeviceSource> source) {
  CLI::App app{"Varlo_IAP command-line tool: upgrade and maintain the units of a Varlo device", "varlo-iap"};
  app.require_subcommand(1);
  GlobalOptions options;
  std::string language;
  app.add_option("--device,-d", options.device,
                 "auto (the one free device; refused when there are several), "
                 "all (upgrade: every free device at once; versions: every free device's inventory), "
                 "emulator (built-in emulator), "
                 "a location as list shows it (usb:1-1.4, vdev:NAME), id:TEXT (the device that answers with TEXT), "
                 "or a device path (" +
                     std::string(kDevicePathNames.hidInterface) + " or " + kDevicePathNames.virtualDevice + ")")
      ->capture_default_str();
  app.add_option("--wait,-w", options.waitSeconds, "Keep looking for the device up to this many seconds")
      ->check(kFiniteSeconds)
      ->check(CLI::Range(0.0, 86400.0))
      ->capture_default_str();
  app.add_flag("--json", options.json, "One JSON object per line on standard output");
  app.add_flag("--trace", options.trace, "Debug trace of the conversation on standard error");
  app.add_option("--language", language, "ID of a Config.xml language block for the log texts");
  app.add_option("--record", options.record,
                 "Record the device conversation in FILE (every report both ways, with its time); "
                 "with --device all, one file per device (FILE-1, FILE-2, ... before its extension)");

  bool all = false;
  auto* list = app.add_subcommand("list", "List present HID interfaces (the matching ones unless --all)");
  list->add_flag("--all", all, "Also list interfaces that are not the device");

  TargetOption target;
  std::string file;
  bool force = false, plan = false;
  auto* upgrade = app.add_subcommand("upgrade", "Upgrade a unit with a firmware file, or the device with a release");
  AddTarget(upgrade, target);
  upgrade->get_option("--target")->required(false);
  upgrade->add_option("FILE", file, "Firmware file (*.bin, with --target) or release file")->required();
  upgrade->add_flag("--force", force, "Release: upgrade also the units that already run its version");
  StationCommand station;
  upgrade->add_flag("--loop", station.loop, "With --device all: keep upgrading devices as they are plugged in, until Ctrl-C");
  upgrade->add_option("--log-dir", station.logDir, "With --device all: one record per device run and a summary here");
  auto* check = app.add_subcommand("check", "Inspect a firmware file for a unit, or a release, without a device");
  AddTarget(check, target);
  check->get_option("--target")->required(false);
  check->add_option("FILE", file, "Firmware file (*.bin, with --target) or release file")->required();
  check->add_flag("--plan", plan, "Release: also read the device's versions and show what an upgrade would do");
  std::string since;
  auto* history = app.add_subcommand("history", "Show the upgrades recorded on this computer");
  history->add_option("--since", since, "Only upgrades at or after this UTC time, e.g. 2026-12-01 or 2026-12-01T08:00:00Z");
  ReleaseCreateArgs create;
  auto* release = app.add_subcommand("release", "Release files of the whole device");
  release->require_subcommand(1);
  auto* releaseCreate = release->add_subcommand("create", "Make a release file from unit images");
  for (std::size_t i = 0; i < kUnitNames.size(); ++i) {
    const std::string unit(kUnitNames[i]);
    auto* image = releaseCreate->add_option("--" + unit, create.files[i], "Image of the " + unit);
    releaseCreate->add_option("--" + unit + "-version", create.versions[i],
                              "Version the " + unit + " reports once it runs the image, e.g. 01.02.03.04.05.06")
        ->needs(image);
    image->needs("--" + unit + "-version");
  }
  releaseCreate->add_option("--name", create.name, "Name of the release")->required();
  releaseCreate->add_option("-o,--output", create.output, "Release file to write")->required();
  auto* state = app.add_subcommand("state", "Ask a unit whether it runs its application or its boot loader");
  AddTarget(state, target);
  auto* restart = app.add_subcommand("restart", "Restart a unit into its other program (application <-> boot loader)");
  AddTarget(restart, target);
  auto* probe = app.add_subcommand("probe", "Show a unit's raw answer to the run-state request");
  AddTarget(probe, target);
  auto* commandMode = app.add_subcommand("command-mode", "Put the control panel into command mode");
  ReplayCheckOptions replayCheck;
  auto* replay = app.add_subcommand(
      "replay-check", "Run a recording's own command against the recording and say whether the conversation is the same");
  replay->add_option("FILE", replayCheck.recording, "Recording made with --record")->required();
  replay->add_flag("--relaxed", replayCheck.relaxed, "Let through repeated polls and re-asks");
  replay->add_option("--firmware", replayCheck.firmware, "Firmware file to use instead of the recorded path");
  auto* versions = app.add_subcommand("versions", "Show every unit's version and whether it runs its application");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    out << app.help();
    return kExitOk;
  } catch (const CLI::CallForAllHelp& e) {
    out << app.help("", CLI::AppFormatMode::All);
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    ErrWriter(err).Write("varlo-iap: " + std::string(e.what()) + "\nRun with --help for usage.\n");
    return kExitUsage;
  }
  if (app.count("--language")) options.language = language;
  options.commandLine.assign(argv, argv + argc);
  // Checking a replay reruns the tool itself; that run is what is looked at.
  if (replay->parsed()) return CmdReplayCheck(replayCheck, options, out, err);

  Session session(options, out, err, std::move(source));
  if (!session.LoadTexts()) return session.Finish(app.get_subcommands().front()->get_name(), ExitCode(UsageProblem{}));
  const int index = ParseTarget(target.text).value_or(-1);
  if (list->parsed()) return CmdList(session, all);
  // A release needs no target; a firmware file cannot do without one.
  const bool releaseFile = index < 0 && (upgrade->parsed() || check->parsed()) && LooksLikeRelease(file);
  if ((upgrade->parsed() || check->parsed()) && index < 0 && !releaseFile) {
    ErrWriter(err).Message(TerminalSafe(file) + " is no release file: give --target for a firmware file");
    return kExitUsage;
  }
  if (options.device == kDeviceAll && versions->parsed()) return CmdVersionsAll(session);
  if (options.device == kDeviceAll && !upgrade->parsed()) {
    session.Error("--device all goes with upgrade (a firmware file with --target, or a release) and versions only");
    return session.Finish(app.get_subcommands().front()->get_name(), ExitCode(UsageProblem{}));
  }
  if (upgrade->parsed() && options.device == kDeviceAll) {
    station.target = index;
    station.file = file;
    station.release = releaseFile;
    station.force = force;
    return CmdStation(session, station);
  }
  if (upgrade->parsed() && (station.loop || !station.logDir.empty())) {
    session.Error("--loop and --log-dir go with --device all");
    return session.Finish("upgrade", ExitCode(UsageProblem{}), TargetKeyword(index));
  }
  if (upgrade->parsed()) return releaseFile ? CmdUpgradeRelease(session, file, force) : CmdUpgrade(session, index, file);
  if (check->parsed())
    return releaseFile ? CmdCheckRelease(session, file, plan || app.count("--device") > 0) : CmdCheck(session, index, file);
  if (releaseCreate->parsed()) return CmdReleaseCreate(session, create);
  if (history->parsed())
    return CmdHistory(session, app.count("--device") ? std::optional(options.device) : std::nullopt, since);
  if (state->parsed()) return CmdState(session, index);
  if (restart->parsed()) return CmdRestart(session, index);
  if (probe->parsed()) return CmdProbe(session, index);
  if (commandMode->parsed()) return CmdCommandMode(session);
  if (versions->parsed()) return CmdVersions(session);
  return kExitUsage;
}

}  // namespace varlo::cli
