// The tool's subcommands as small objects: each adds its options to its own
// part of the command line and runs once the line is parsed, driving a
// button of the window through the code the window uses (check: the
// launch's own refusals, without a device) to the tool's exit code. The
// table in command_table.cpp lists them in the order --help shows them;
// RunCli builds the command line from it and runs the one the user named.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "app/device_source.h"
#include "cli/session.h"
#include "cli/target_option.h"

namespace CLI {
class App;
}

namespace varlo::cli {

// What the command line said beyond the command's own options.
struct Invocation {
  std::string name;  // the top-level subcommand ("release" for release create), for results said on its behalf
  GlobalOptions options;
  bool deviceGiven = false;  // --device was on the command line, not left at its default
  std::ostream& out;
  std::ostream& err;
  std::shared_ptr<DeviceSource> source;  // replaces the one --device names (tests, a replay); may be null
};

class Command {
public:
  virtual ~Command() = default;
  // `command` is this command's own part of the command line.
  virtual void AddOptions(CLI::App& command) = 0;
  virtual int Execute(const Invocation& invocation) = 0;
};

// A command on a session: the texts loaded in the chosen language, then
// the device --device names. Most commands are one.
class SessionCommand : public Command {
public:
  int Execute(const Invocation& invocation) final;

protected:
  // `--device all` is refused unless the command takes it.
  virtual bool TakesDeviceAll() const { return false; }
  // `--profile` is refused unless the command takes it.
  virtual bool TakesProfile() const { return false; }
  // A usage error the command line alone shows, said and turned into the
  // exit code; looked at once the texts are loaded, before --device is.
  virtual std::optional<int> UsageError(const Invocation&) { return std::nullopt; }
  virtual int Run(Session& session, const Invocation& invocation) = 0;
};

// A command whose only option is the unit it acts on, `Action` its run.
template <int (*Action)(Session&, int target)>
class UnitCommand final : public SessionCommand {
public:
  void AddOptions(CLI::App& command) override { AddTarget(command, m_target); }

protected:
  int Run(Session& session, const Invocation&) override { return Action(session, m_target.Index()); }

private:
  TargetOption m_target;
};

using MakeCommand = std::unique_ptr<Command> (*)();

struct CommandRow {
  // "list", or "release create" for a subcommand of a group.
  std::string_view path;
  // The command's line in --help.
  std::string_view description;
  // None for a group ("release"): it only holds subcommands, one of which
  // must follow it. A group's row comes before its subcommands' rows.
  MakeCommand make = nullptr;
};

// Every command of the tool, in the order --help lists them.
std::span<const CommandRow> CommandTable();

// The tool with the commands of `table`; RunCli with the tool's own.
// `replaying`: a replay-check's rerun, which writes no history and no
// recording.
int RunCommands(std::span<const CommandRow> table, int argc, char** argv, std::ostream& out, std::ostream& err,
                std::shared_ptr<DeviceSource> source, bool replaying = false);

}  // namespace varlo::cli
