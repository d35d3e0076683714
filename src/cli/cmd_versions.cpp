// The device's inventory: what every unit runs and which version it reports.
#include <iomanip>

#include "app/outcomes.h"
#include "cli/json_line.h"
#include "cli/release_cli.h"

namespace varlo::cli {

namespace {
constexpr int kUnitColumn = 8;
constexpr int kVersionColumn = 19;

std::string VersionText(const UnitInventory& unit) {
  if (!unit.version) return "no answer";
  return FormatUnitVersion(*unit.version);
}

std::string StateText(const UnitInventory& unit) {
  std::string text = unit.state.state == UnitRunState::Bootloader ? "boot loader"
                     : unit.state.state == UnitRunState::Application ? "application"
                                                                 : "unknown";
  if (unit.version && *unit.version == kNoApplicationVersion) text += ", no application";
  return text;
}
}  // namespace

std::vector<ResultField> InventoryFields(const DeviceInventory& inventory) {
  std::vector<ResultField> fields;
  fields.emplace_back("commandMode", inventory.commandMode);
  for (std::size_t i = 0; i < inventory.units.size(); ++i) {
    const UnitInventory& unit = inventory.units[i];
    const std::string name(kUnitNames[i]);
    if (unit.version) fields.emplace_back(name + "Version", FormatUnitVersion(*unit.version));
    fields.emplace_back(name + "State", RunStateName(unit.state.state));
    fields.emplace_back(name + "HasApplication", !(unit.version && *unit.version == kNoApplicationVersion));
  }
  return fields;
}

void PrintInventory(std::ostream& out, const DeviceInventory& inventory) {
  out << std::left << std::setw(kUnitColumn) << "unit" << std::setw(kVersionColumn) << "version" << "runs\n";
  for (std::size_t i = 0; i < inventory.units.size(); ++i) {
    const UnitInventory& unit = inventory.units[i];
    out << std::setw(kUnitColumn) << kUnitNames[i] << std::setw(kVersionColumn) << VersionText(unit)
        << StateText(unit) << '\n';
  }
  if (!inventory.commandMode) out << "The control panel cannot enter command mode: the units behind it were not asked\n";
}

bool InventoryComplete(const DeviceInventory& inventory) {
  for (const UnitInventory& unit : inventory.units)
    if (!unit.version || unit.state.result != StateQueryResult::Answered) return false;
  return inventory.commandMode;
}

int CmdVersions(Session& session) {
  if (!session.Link()) return session.Finish("versions", kExitNoDevice);
  const DeviceInventory inventory = ReadInventory(session.Device());
  session.PumpRemovals();
  if (session.DeviceRemoved()) {
    session.Error("the device was removed while its versions were read");
    return session.Finish("versions", kExitNoDevice);
  }
  if (!session.Options().json) PrintInventory(session.Out(), inventory);
  return session.Finish("versions", InventoryComplete(inventory) ? kExitOk : kExitFailed, std::nullopt,
                        InventoryFields(inventory));
}

}  // namespace varlo::cli
