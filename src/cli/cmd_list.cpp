#include <cstdio>

#include "cli/commands.h"
#include "cli/json_line.h"
#include "cli/outcome.h"
#include "link/discovery.h"

namespace varlo::cli {

namespace {
std::string Hex4(std::uint16_t value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04x", value);
  return buf;
}
}  // namespace

int CmdList(Session& session, bool all) {
  int shown = 0;
  for (const HidInterfaceInfo& info : session.Enumerate()) {
    const bool match = IsMatchingInterface(info);
    if (!match && !all) continue;
    ++shown;
    const std::string ids = info.attributesKnown ? Hex4(info.vendorId) + ":" + Hex4(info.productId) : "????:????";
    const std::string version = info.attributesKnown ? Hex4(info.versionNumber) : "????";
    if (session.Options().json) {
      JsonLine line;
      line.Add("event", "device").Add("path", info.path).Add("match", match);
      if (info.attributesKnown)
        line.Add("vendor", Hex4(info.vendorId)).Add("product", Hex4(info.productId)).Add("version", version);
      session.Out() << line.Str() << '\n';
    } else {
      session.Out() << TerminalSafe(info.path) << "  " << ids << "  " << version << (all && match ? "  *" : "") << '\n';
    }
  }
  if (shown == 0 && !session.Options().json)
    session.Err() << (all ? "no HID interfaces found\n" : "no matching device found (try --all)\n");
  return session.Finish("list", ExitCode(Listed{}));
}

}  // namespace varlo::cli
