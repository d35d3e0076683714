// The device's inventory: what every unit runs and which version it reports.
#include <algorithm>
#include <iomanip>

#include <CLI/CLI.hpp>

#include "app/outcomes.h"
#include "cli/command.h"
#include "cli/commands.h"
#include "cli/json_line.h"
#include "cli/release_cli.h"
#include "link/device_list.h"
#include "link/discovery.h"

namespace varlo::cli {

namespace {
// setw pads but never cuts: a unit name of 8 characters or more, or a version text of 19 or more,
// would run into the next column.
constexpr int kUnitColumn = 8;
constexpr int kVersionColumn = 19;

std::string VersionText(const UnitInventory& unit) {
  if (!unit.version) return "no answer";
  return FormatUnitVersion(*unit.version);
}

// The suffix hangs on the reported version, not on the run state, so a unit can read "boot loader,
// no application" but also "unknown, no application". A unit without a version gets the state
// alone.
std::string StateText(const UnitInventory& unit) {
  std::string text = unit.state.state == UnitRunState::Bootloader ? "boot loader"
                     : unit.state.state == UnitRunState::Application ? "application"
                                                                 : "unknown";
  if (unit.version && *unit.version == kNoApplicationVersion) text += ", no application";
  return text;
}
}  // namespace

// Keys are built from the unit's name, so renaming an entry of kUnitNames changes what scripts
// read. A unit that gave no version has no Version key, while its State and HasApplication keys
// are there in every case.
std::vector<ResultField> InventoryFields(const DeviceInventory& inventory) {
  std::vector<ResultField> fields;
  fields.emplace_back("commandMode", inventory.commandMode);
  for (std::size_t i = 0; i < inventory.units.size(); ++i) {
    const UnitInventory& unit = inventory.units[i];
    // Names go by position: inventory.units must keep the order of kUnitNames, here and in
    // PrintInventory.
    const std::string name(kUnitNames[i]);
    if (unit.version) fields.emplace_back(name + "Version", FormatUnitVersion(*unit.version));
    fields.emplace_back(name + "State", RunStateName(unit.state.state));
    // False only for a unit that reported kNoApplicationVersion; one that gave no version reads
    // true, and its missing Version key tells the two apart.
    fields.emplace_back(name + "HasApplication", !(unit.version && *unit.version == kNoApplicationVersion));
  }
  return fields;
}

void PrintInventory(std::ostream& out, const DeviceInventory& inventory) {
  // std::left stays set on the caller's stream after the return, whereas setw holds for one output
  // only and so is repeated for each cell.
  out << std::left << std::setw(kUnitColumn) << "unit" << std::setw(kVersionColumn) << "version" << "runs\n";
  for (std::size_t i = 0; i < inventory.units.size(); ++i) {
    const UnitInventory& unit = inventory.units[i];
    out << std::setw(kUnitColumn) << kUnitNames[i] << std::setw(kVersionColumn) << VersionText(unit)
        << StateText(unit) << '\n';
  }
  if (!inventory.commandMode) out << "The control panel cannot enter command mode: the units behind it were not asked\n";
}

// A unit counts once it gave a version and answered the state query; kNoApplicationVersion is an
// answer too. One silent unit, or a panel without command mode, makes the whole inventory
// incomplete.
bool InventoryComplete(const DeviceInventory& inventory) {
  for (const UnitInventory& unit : inventory.units)
    if (!unit.version || unit.state.result != StateQueryResult::Answered) return false;
  return inventory.commandMode;
}

namespace {

enum class InventoryRead { Complete, Incomplete, Removed };

// Reads the linked device's inventory and prints its table; the closing
// result is the caller's.
InventoryRead ReadAndPrint(Session& session, DeviceInventory& inventory) {
  inventory = ReadInventory(session.Device());
  // Removals are taken in after the read and before the table, so a device pulled out midway is
  // reported as removed and its partly read inventory is not printed.
  session.PumpRemovals();
  if (session.DeviceRemoved()) {
    session.Error("the device was removed while its versions were read");
    return InventoryRead::Removed;
  }
  if (!session.Options().json) PrintInventory(session.Out(), inventory);
  return InventoryComplete(inventory) ? InventoryRead::Complete : InventoryRead::Incomplete;
}

int ExitOf(InventoryRead read) {
  switch (read) {
    case InventoryRead::Complete: return kExitOk;
    case InventoryRead::Incomplete: return kExitFailed;
    case InventoryRead::Removed: return kExitNoDevice;
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new one is not handled.
  return kExitFailed;
}

// The devices --device all reads: the matching ones, once at least one of
// them is free or --wait has run out.
std::vector<DeviceEntry> DevicesToRead(Session& session) {
  Clock& clock = RealClock();
  // --wait is in seconds and may have a fraction: 2.5 becomes a deadline 2500 ms from now.
  const std::int64_t deadline = clock.NowMs() + static_cast<std::int64_t>(session.Options().waitSeconds * 1000.0);
  for (;;) {
    std::vector<DeviceEntry> devices = session.ListDevices(/*probe=*/false);
    const bool anyFree =
        std::any_of(devices.begin(), devices.end(), [](const DeviceEntry& entry) { return !entry.claim.claimed; });
    // Gives up when another pause would end past the deadline, so --wait 0 lists once and returns.
    // The list may then be empty or hold claimed devices only; the caller sorts that out.
    if (anyFree || clock.NowMs() + kLinkTimerPeriod.count() > deadline) return devices;
    clock.Sleep(kLinkTimerPeriod);
  }
}

void SayInUse(Session& session, const DeviceEntry& entry) {
  const std::string name = NamingSpec(entry);
  if (session.Options().json) {
    JsonLine line;
    line.Add("event", "device").Add("location", name).Add("inUse", true);
    if (!entry.claim.holder.empty()) line.Add("holder", entry.claim.holder);
    session.Out() << line.Str() << '\n' << std::flush;
    return;
  }
  std::string text = TerminalSafe(name) + ": in use";
  if (!entry.claim.holder.empty()) text += " by " + TerminalSafe(entry.claim.holder);
  session.Out() << text << ", not read\n" << std::flush;
}

}  // namespace

int CmdVersions(Session& session) {
  if (!session.Link()) return session.Finish("versions", kExitNoDevice);
  DeviceInventory inventory;
  const InventoryRead read = ReadAndPrint(session, inventory);
  // No fields go with a removal: the inventory may be only partly read.
  if (read == InventoryRead::Removed) return session.Finish("versions", kExitNoDevice);
  return session.Finish("versions", ExitOf(read), std::nullopt, InventoryFields(inventory));
}

// Each free device gets a session of its own, whose Finish closes that device's result; the outer
// session says what is in use and gives the summary. One device that fails does not stop the
// others.
int CmdVersionsAll(Session& session) {
  const bool json = session.Options().json;
  long long read = 0, complete = 0, inUse = 0;
  for (const DeviceEntry& entry : DevicesToRead(session)) {
    if (entry.claim.claimed) {
      // Its holder may be in the middle of a run.
      ++inUse;
      SayInUse(session, entry);
      continue;
    }
    // Counted before the link is tried, so an unreachable device ends up among the incomplete
    // ones. With three free devices, one complete, one with a silent unit and one that does not
    // link, read is 3, complete 1 and incomplete 2.
    ++read;
    std::unique_ptr<Session> device = session.ForDevice(entry);
    if (!json)
      session.Out() << (read > 1 ? "\n" : "") << "== " << TerminalSafe(NamingSpec(entry)) << " ==\n" << std::flush;
    if (!device->Link()) {
      device->Finish("versions", kExitNoDevice);
      continue;
    }
    if (!json) {
      const std::string& identity = device->Device().IdText();
      session.Out() << "identity: " << (identity.empty() ? "(no identity)" : "\"" + TerminalSafe(identity) + "\"")
                    << '\n';
    }
    DeviceInventory inventory;
    const InventoryRead outcome = ReadAndPrint(*device, inventory);
    complete += outcome == InventoryRead::Complete;
    device->Finish("versions", ExitOf(outcome), std::nullopt,
                   outcome == InventoryRead::Removed ? std::vector<ResultField>{} : InventoryFields(inventory));
  }
  // Must come before the exit code is worked out: with nothing read, complete == read would hold
  // as 0 == 0 and pass for success.
  if (read == 0) {
    session.Error(inUse > 0 ? "no free device found (every device is in use)" : "no device found");
    return session.Finish("versions", kExitNoDevice, std::nullopt, {{"devices", 0LL}, {"inUse", inUse}});
  }
  // Devices in use do not count against the result, and any shortfall gives kExitFailed, even if
  // every device was removed.
  const int exit = complete == read ? kExitOk : kExitFailed;
  if (json) {
    session.Out() << JsonLine()
                         .Add("event", "summary")
                         .Add("ok", exit == kExitOk)
                         .Add("command", "versions")
                         .Add("devices", read)
                         .Add("complete", complete)
                         .Add("incomplete", read - complete)
                         .Add("inUse", inUse)
                         .Add("exit", static_cast<long long>(exit))
                         .Str()
                  << '\n'
                  << std::flush;
  } else {
    session.Out() << '\n'
                  << read << (read == 1 ? " device read, " : " devices read, ") << read - complete
                  << " incomplete or unreachable";
    if (inUse > 0) session.Out() << ", " << inUse << " in use (not read)";
    session.Out() << '\n' << std::flush;
  }
  return exit;
}

namespace {

class VersionsCommand final : public SessionCommand {
public:
  void AddOptions(CLI::App&) override {}

protected:
  // With all: every free device's inventory, one after another.
  bool TakesDeviceAll() const override { return true; }
  // Gets to see kDeviceAll only because TakesDeviceAll returns true; Execute refuses it otherwise.
  int Run(Session& session, const Invocation&) override {
    return session.Options().device == kDeviceAll ? CmdVersionsAll(session) : CmdVersions(session);
  }
};

}  // namespace

std::unique_ptr<Command> MakeVersionsCommand() { return std::make_unique<VersionsCommand>(); }

}  // namespace varlo::cli
