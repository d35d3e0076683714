/*
 * Joins two listings by device path: ListDevices gives the matching devices with their claim and
 * probe results, and Enumerate gives the interfaces and sets the order of the rows. An interface
 * whose path is in the first listing counts as a match; the others are shown only with --all. Each
 * row goes out as one JSON line or one text line, and Finish closes the command. ListCommand
 * carries the parsed flag into CmdList.
 */
#include <cstdio>
#include <map>

#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "cli/commands.h"
#include "cli/err_writer.h"
#include "cli/json_line.h"
#include "cli/outcome.h"
#include "link/device_list.h"
#include "link/discovery.h"
#include "platform/display_text.h"

namespace varlo::cli {

namespace {
// Four digits and the terminator take five of the eight bytes, so a 16-bit value is never cut:
// 0x1a becomes "001a".
std::string Hex4(std::uint16_t value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04x", value);
  return buf;
}

int CmdList(Session& session, bool all) {
  // Free devices are probed for their identity; a claimed one is left alone,
  // its holder may be in the middle of a run.
  std::map<std::string, DeviceEntry> devices;
  // The map's pair builds its key first, so the path is copied before the entry holding it is
  // moved away. Should a path come twice, the first entry stays.
  for (DeviceEntry& entry : session.ListDevices(true)) devices.emplace(entry.info.path, std::move(entry));
  int shown = 0;
  for (const HidInterfaceInfo& info : session.Enumerate()) {
    const auto device = devices.find(info.path);
    const bool match = device != devices.end();
    if (!match && !all) continue;
    ++shown;
    // Unknown attributes show as question marks in the text row; the JSON row leaves the fields
    // out instead.
    const std::string ids = info.attributesKnown ? Hex4(info.vendorId) + ":" + Hex4(info.productId) : "????:????";
    const std::string version = info.attributesKnown ? Hex4(info.versionNumber) : "????";
    const DeviceEntry* entry = match ? &device->second : nullptr;
    const bool inUse = entry && entry->claim.claimed;
    if (session.Options().json) {
      JsonLine line;
      line.Add("event", "device").Add("path", info.path).Add("match", match);
      if (info.attributesKnown)
        line.Add("vendor", Hex4(info.vendorId)).Add("product", Hex4(info.productId)).Add("version", version);
      line.Add("location", info.location);
      if (entry) {
        line.Add("device", NamingSpec(*entry)).Add("inUse", inUse);
        if (inUse && !entry->claim.holder.empty()) line.Add("holder", entry->claim.holder);
        if (entry->probed && entry->answered) line.Add("identity", DisplayText(entry->identity));
      }
      session.Out() << line.Str() << '\n';
    } else {
      std::string text = TerminalSafe(info.path) + "  " + ids + "  " + version;
      if (!info.location.empty()) text += "  " + TerminalSafe(info.location);
      if (inUse)
        text += entry->claim.holder.empty() ? "  in use" : "  in use by " + TerminalSafe(entry->claim.holder);
      else if (entry && entry->probed && entry->answered && !entry->identity.empty())
        text += "  \"" + TerminalSafe(DisplayText(entry->identity)) + "\"";
      // Without --all every row is a match, so the star would tell nothing there.
      if (all && match) text += "  *";
      session.Out() << text << '\n';
    }
  }
  // An empty listing is only remarked on: the exit code below is the same as for a full one.
  if (shown == 0 && !session.Options().json)
    ErrWriter(session.Err()).Write(all ? "no HID interfaces found\n" : "no matching device found (try --all)\n");
  return session.Finish("list", ExitCode(Listed{}));
}

class ListCommand final : public SessionCommand {
public:
  void AddOptions(CLI::App& command) override {
    command.add_flag("--all", m_all, "Also list interfaces that are not the device");
  }

protected:
  // Listing takes no device: with all it shows what auto would choose from.
  bool TakesDeviceAll() const override { return true; }
  int Run(Session& session, const Invocation&) override { return CmdList(session, m_all); }

private:
  bool m_all = false;
};

}  // namespace

std::unique_ptr<Command> MakeListCommand() { return std::make_unique<ListCommand>(); }

}  // namespace varlo::cli
