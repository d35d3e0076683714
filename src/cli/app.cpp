/*
 * Turns the command line into one command's run. RunCommands builds the parser from a table of
 * rows, each naming a command and how to make it, parses, and then hands the chosen command an
 * Invocation with the options, streams and device source. Help and parse errors end the call
 * before a command runs. RunCli does the same with the tool's own table.
 */
#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "cli/command.h"
#include "cli/commands.h"
#include "cli/err_writer.h"

namespace varlo::cli {

namespace {

// A wait must be a number of seconds: NaN passes a range check (every
// comparison with it is false) and would then become any integer at all.
const CLI::Validator kFiniteSeconds(
    [](std::string& value) {
      char* end = nullptr;
      const double seconds = std::strtod(value.c_str(), &end);
      // strtod leaves `end` at the start when it reads no number, as for "abc"; "nan" and "inf" it
      // does read, and isfinite refuses them. An empty string tells CLI11 that the value is valid.
      return end != value.c_str() && std::isfinite(seconds) ? std::string()
                                                            : "not a finite number of seconds: '" + value + "'";
    },
    "SECONDS");

}  // namespace

int RunCommands(std::span<const CommandRow> table, int argc, char** argv, std::ostream& out, std::ostream& err,
                std::shared_ptr<DeviceSource> source, bool replaying) {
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
  app.add_option("--language", language, "ID of a Config.xml language block for the log texts (upper or lower case alike)");
  app.add_option("--record", options.record,
                 "Record the device conversation in FILE (every report both ways, with its time); "
                 "with --device all, one file per device (FILE-1, FILE-2, ... before its extension)");
  app.add_option("--profile", options.profile,
                 "With --device all upgrade: run the station from this locked profile (its release, keys, log "
                 "folder and upgrade on plug), see docs/station-profile.md");

  // People put the device and the output's form after the command as often
  // as before it ("upgrade --device all ..."): a command hands what it does
  // not know to the tool's own options. Every subcommand made below inherits
  // this.
  app.fallthrough();

  // Each row's own part of the command line, beside the command it makes.
  std::vector<std::pair<CLI::App*, std::unique_ptr<Command>>> commands;
  for (const CommandRow& row : table) {
    const std::size_t space = row.path.rfind(' ');
    // "release sign" splits at its last space into the parent "release" and the command "sign".
    // The parent's row must come earlier in the table, as get_subcommand throws for a name not yet
    // added.
    CLI::App* parent = space == std::string_view::npos ? &app : app.get_subcommand(std::string(row.path.substr(0, space)));
    CLI::App* command = parent->add_subcommand(std::string(row.path.substr(space + 1)), std::string(row.description));
    // A row without `make` is only a group: it needs a subcommand after it and gets no entry in
    // `commands`.
    if (!row.make) {
      command->require_subcommand(1);
      continue;
    }
    commands.emplace_back(command, row.make());
    // Options are bound to the command object's members, so it must stay in place until parsing is
    // done. The vector may grow, since it moves the pointers and not the commands.
    commands.back().second->AddOptions(*command);
  }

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
  // Set only when the option was given, so that an empty ID on the command line still differs from
  // no option.
  if (app.count("--language")) options.language = language;
  options.commandLine.assign(argv, argv + argc);
  // A replay leaves no history and makes no recording, even if the command line asks for one.
  if (replaying) {
    options.keepHistory = false;
    options.record.clear();
  }
  for (auto& [command, run] : commands) {
    if (!command->parsed()) continue;
    // The name is the top-level command's, so "release sign" gives "release". The options and the
    // source are moved away here, which is fine only because the loop returns right after.
    const Invocation invocation{app.get_subcommands().front()->get_name(), std::move(options),
                                app.count("--device") > 0, out, err, std::move(source)};
    return run->Execute(invocation);
  }
  // A missing command is already a parse error through require_subcommand, so this is just the
  // fallback when no row's command was parsed.
  return kExitUsage;
}

int RunCli(int argc, char** argv, std::ostream& out, std::ostream& err, std::shared_ptr<DeviceSource> source,
           bool replaying) {
  return RunCommands(CommandTable(), argc, argv, out, err, std::move(source), replaying);
}

}  // namespace varlo::cli
