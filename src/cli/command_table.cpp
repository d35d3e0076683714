// The tool's commands. A new command is a file of its own that defines its
// Make…Command, and a row here; the rows' order is the order of --help.
#include "cli/command.h"

namespace varlo::cli {

// Each defined in the command's own file.
std::unique_ptr<Command> MakeListCommand();
// The table below takes the address of every function declared here, so a declaration without a
// matching definition in this namespace still compiles and fails only when the tool is linked.
std::unique_ptr<Command> MakeUpgradeCommand();
std::unique_ptr<Command> MakeCheckCommand();
std::unique_ptr<Command> MakeHistoryCommand();
std::unique_ptr<Command> MakeReleaseCreateCommand();
std::unique_ptr<Command> MakeReleaseKeygenCommand();
std::unique_ptr<Command> MakeReleaseSignCommand();
// The order of these declarations has no effect: this one stands before MakeStateCommand, yet its
// row is the table's last.
std::unique_ptr<Command> MakeStationProfileCreateCommand();
std::unique_ptr<Command> MakeStateCommand();
std::unique_ptr<Command> MakeRestartCommand();
std::unique_ptr<Command> MakeProbeCommand();
std::unique_ptr<Command> MakeCommandModeCommand();
std::unique_ptr<Command> MakeReplayCheckCommand();
std::unique_ptr<Command> MakeVersionsCommand();

namespace {

// A name with a space is a command inside a group: "release create" belongs to the row "release".
// The two group rows, "release" and "station-profile", give no Make function, so that member keeps
// its default; code that walks the table must expect this. Each group row stands before the rows
// of its own commands.
const CommandRow kCommands[] = {
    {"list", "List present HID interfaces (the matching ones unless --all)", MakeListCommand},
    {"upgrade", "Upgrade a unit with a firmware file, or the device with a release", MakeUpgradeCommand},
    {"check", "Inspect a firmware file for a unit, or a release, without a device", MakeCheckCommand},
    {"history", "Show the upgrades recorded on this computer", MakeHistoryCommand},
    {"release", "Release files of the whole device"},
    {"release create", "Make a release file from unit images", MakeReleaseCreateCommand},
    {"release keygen", "Make a key pair to sign releases with: NAME.key and NAME.pub", MakeReleaseKeygenCommand},
    {"release sign", "Sign a release file with a secret key, in place", MakeReleaseSignCommand},
    {"state", "Ask a unit whether it runs its application or its boot loader", MakeStateCommand},
    {"restart", "Restart a unit into its other program (application <-> boot loader)", MakeRestartCommand},
    {"probe", "Show a unit's raw answer to the run-state request", MakeProbeCommand},
    {"command-mode", "Put the control panel into command mode", MakeCommandModeCommand},
    {"replay-check",
     "Run a recording's own command against the recording and say whether the conversation is the same",
     MakeReplayCheckCommand},
    {"versions", "Show every unit's version and whether it runs its application", MakeVersionsCommand},
    {"station-profile", "Locked station profiles"},
    {"station-profile create",
     "Write a profile that fixes a station's release (and its SHA-256), keys, log folder and upgrade on plug",
     MakeStationProfileCreateCommand},
};

}  // namespace

// The span points into a constant array with static storage, so it stays valid after the call and
// callers may keep it. Its length comes from the array, so a new row needs no count changed.
std::span<const CommandRow> CommandTable() { return kCommands; }

}  // namespace varlo::cli
