// A firmware file looked at before it reaches the line: no device is needed.
#include "cli/commands.h"
#include "cli/image_check.h"
#include "cli/json_line.h"
#include "cli/outcome.h"
#include "upgrade/maintenance.h"

namespace varlo::cli {

namespace {

void PrintJson(Session& session, int target, const ImageCheck& check, const std::string& file) {
  JsonLine line;
  line.Add("event", "image")
      .Add("file", file)
      .Add("size", static_cast<long long>(check.fileSize))
      .Add("pages", static_cast<long long>(check.pages))
      .Add("padding", static_cast<long long>(check.padding))
      .Add("fileSha256", check.fileSha256)
      .Add("imageSha256", check.imageSha256);
  if (target == kPanelTargetIndex) {
    line.Add("firstPageSum", HexWord(check.firstPageSum, 8)).Add("lastPageSum", HexWord(check.lastPageSum, 8));
  } else {
    std::vector<std::string> segments;
    for (std::uint16_t crc : check.segmentCrcs) segments.push_back(HexWord(crc));
    line.Add("firstPageCrc", HexWord(check.firstPageCrc))
        .Add("lastPageCrc", HexWord(check.lastPageCrc))
        .Add("pageCrcsCrc", HexWord(check.pageCrcsCrc))
        .Add("segmentCrcs", segments);
  }
  session.Out() << line.Str() << '\n';
}

void PrintText(Session& session, int target, const ImageCheck& check, const std::string& file) {
  std::ostream& out = session.Out();
  out << TerminalSafe(FirmwareFileName(file)) << ": " << check.fileSize << " bytes, " << check.pages
      << (check.pages == 1 ? " page, " : " pages, ") << check.padding << " bytes of padding\n"
      << "  file SHA-256:  " << check.fileSha256 << '\n'
      << "  image SHA-256: " << check.imageSha256 << " (padded to whole pages)\n";
  if (target == kPanelTargetIndex) {
    out << "  page sums: first " << HexWord(check.firstPageSum, 8) << ", last " << HexWord(check.lastPageSum, 8)
        << '\n';
    return;
  }
  out << "  page CRCs: first " << HexWord(check.firstPageCrc) << ", last " << HexWord(check.lastPageCrc)
      << ", CRC of all " << HexWord(check.pageCrcsCrc) << '\n'
      << "  flash check segment CRCs (" << kPagesPerSegment << " pages each):";
  for (std::uint16_t crc : check.segmentCrcs) out << ' ' << HexWord(crc);
  out << '\n';
}

}  // namespace

int CmdCheck(Session& session, int target, const std::string& file) {
  const std::optional<std::string> keyword = TargetKeyword(target);
  FirmwareImage image;
  session.SetFirmwarePath(file);
  if (!LoadFirmware(image, file, session.Port())) return session.Finish("check", ExitCode(FileRefused{}), keyword);

  const ImageCheck check = CheckImage(target, image);
  if (session.Options().json)
    PrintJson(session, target, check, file);
  else
    PrintText(session, target, check, file);
  // The launch's own line, as the window would show it.
  if (check.refusal)
    session.Port().Line(*check.refusal, LogColor::Red);
  else if (!session.Options().json)
    session.Out() << session.TargetNames()[static_cast<std::size_t>(target)] << ": accepted\n";
  return session.Finish("check", ExitCode(Checked{!check.refusal}), keyword, {{"accepted", !check.refusal}});
}

}  // namespace varlo::cli
