#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdlib>
#include <iostream>

#include "cli/commands.h"
#include "cli/outcome.h"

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

int RunCli(int argc, char** argv, std::ostream& out, std::ostream& err) {
  CLI::App app{"Varlo_IAP command-line tool: upgrade and maintain the units of a Varlo device", "varlo-iap"};
  app.require_subcommand(1);
  GlobalOptions options;
  std::string language;
  app.add_option("--device,-d", options.device,
                 "auto (find the device), emulator (built-in emulator), or a device path (" +
                     std::string(kDevicePathNames.hidInterface) + " or " + kDevicePathNames.virtualDevice + ")")
      ->capture_default_str();
  app.add_option("--wait,-w", options.waitSeconds, "Keep looking for the device up to this many seconds")
      ->check(kFiniteSeconds)
      ->check(CLI::Range(0.0, 86400.0))
      ->capture_default_str();
  app.add_flag("--json", options.json, "One JSON object per line on standard output");
  app.add_flag("--trace", options.trace, "Debug trace of the conversation on standard error");
  app.add_option("--language", language, "ID of a Config.xml language block for the log texts");

  bool all = false;
  auto* list = app.add_subcommand("list", "List present HID interfaces (the matching ones unless --all)");
  list->add_flag("--all", all, "Also list interfaces that are not the device");

  TargetOption target;
  std::string file;
  auto* upgrade = app.add_subcommand("upgrade", "Upgrade a unit with a firmware file");
  AddTarget(upgrade, target);
  upgrade->add_option("FILE", file, "Firmware file (*.bin)")->required();
  auto* check = app.add_subcommand("check", "Inspect a firmware file for a unit without a device");
  AddTarget(check, target);
  check->add_option("FILE", file, "Firmware file (*.bin)")->required();
  auto* state = app.add_subcommand("state", "Ask a unit whether it runs its application or its boot loader");
  AddTarget(state, target);
  auto* restart = app.add_subcommand("restart", "Restart a unit into its other program (application <-> boot loader)");
  AddTarget(restart, target);
  auto* probe = app.add_subcommand("probe", "Show a unit's raw answer to the run-state request");
  AddTarget(probe, target);
  auto* commandMode = app.add_subcommand("command-mode", "Put the control panel into command mode");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    out << app.help();
    return kExitOk;
  } catch (const CLI::CallForAllHelp& e) {
    out << app.help("", CLI::AppFormatMode::All);
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    err << "varlo-iap: " << e.what() << "\n" << "Run with --help for usage.\n";
    return kExitUsage;
  }
  if (app.count("--language")) options.language = language;

  Session session(options, out, err);
  if (!session.LoadTexts()) return session.Finish(app.get_subcommands().front()->get_name(), ExitCode(UsageProblem{}));
  const int index = ParseTarget(target.text).value_or(-1);
  if (list->parsed()) return CmdList(session, all);
  if (upgrade->parsed()) return CmdUpgrade(session, index, file);
  if (check->parsed()) return CmdCheck(session, index, file);
  if (state->parsed()) return CmdState(session, index);
  if (restart->parsed()) return CmdRestart(session, index);
  if (probe->parsed()) return CmdProbe(session, index);
  if (commandMode->parsed()) return CmdCommandMode(session);
  return kExitUsage;
}

}  // namespace varlo::cli
