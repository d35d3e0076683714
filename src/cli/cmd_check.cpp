// A firmware file looked at before it reaches the line: no device is needed.
#include <CLI/CLI.hpp>

#include "cli/command.h"
#include "cli/commands.h"
#include "cli/image_check.h"
#include "cli/json_line.h"
#include "cli/outcome.h"
#include "cli/release_cli.h"
#include "cli/target_option.h"
#include "panel/maintenance.h"
#include "upgrade/maintenance.h"

namespace varlo::cli {

namespace {

// The keys depend on the target: the panel's image is described by two page sums, another unit's
// by page and segment CRCs. A reader of the JSON must expect one set or the other.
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
    // One text per segment in the image's order, so a segment's place in the array is its number,
    // counted from 0.
    for (std::uint16_t crc : check.segmentCrcs) segments.push_back(HexWord(crc));
    line.Add("firstPageCrc", HexWord(check.firstPageCrc))
        .Add("lastPageCrc", HexWord(check.lastPageCrc))
        .Add("pageCrcsCrc", HexWord(check.pageCrcsCrc))
        .Add("segmentCrcs", segments);
  }
  session.Out() << line.Str() << '\n';
}

// Gives the same figures as PrintJson in the form for people, so a figure added to one usually
// belongs in the other too.
void PrintText(Session& session, int target, const ImageCheck& check, const std::string& file) {
  std::ostream& out = session.Out();
  out << TerminalSafe(FirmwareFileName(file)) << ": " << check.fileSize << " bytes, " << check.pages
      << (check.pages == 1 ? " page, " : " pages, ") << check.padding << " bytes of padding\n"
      << "  file SHA-256:  " << check.fileSha256 << '\n'
      << "  image SHA-256: " << check.imageSha256 << " (padded to whole pages)\n";
  if (target == kPanelTargetIndex) {
    out << "  page sums: first " << HexWord(check.firstPageSum, 8) << ", last " << HexWord(check.lastPageSum, 8)
        << '\n';
    // The panel's report ends here, because the CRC lines below apply to the other targets alone.
    return;
  }
  out << "  page CRCs: first " << HexWord(check.firstPageCrc) << ", last " << HexWord(check.lastPageCrc)
      << ", CRC of all " << HexWord(check.pageCrcsCrc) << '\n'
      << "  flash check segment CRCs (" << kPagesPerSegment << " pages each):";
  for (std::uint16_t crc : check.segmentCrcs) out << ' ' << HexWord(crc);
  out << '\n';
}

// Loads the file, prints its figures and then the verdict. `target` must be a valid index into
// TargetNames(), which is indexed with it unchecked. A file that cannot be loaded ends as
// FileRefused, while one that loads but breaks the unit's rules ends as Checked{false}.
int CmdCheck(Session& session, int target, const std::string& file) {
  const std::optional<std::string> keyword = TargetKeyword(target);
  FirmwareImage image;
  if (!LoadFirmware(image, file, session.Port())) return session.Finish("check", ExitCode(FileRefused{}), keyword);

  const ImageCheck check = CheckImage(target, image);
  // The figures come before the verdict and do not depend on it, so a refused image is still
  // described in full.
  if (session.Options().json)
    PrintJson(session, target, check, file);
  else
    PrintText(session, target, check, file);
  // The launch's own line, as the window would show it.
  if (check.refusal)
    session.Terminal().Line(*check.refusal, LogColor::Red);
  else if (!session.Options().json)
    session.Out() << session.TargetNames()[static_cast<std::size_t>(target)] << ": accepted\n";
  // `accepted` is the JSON reader's verdict, since the "accepted" line above is for text output
  // only. A refusal's line goes to the terminal in both forms.
  return session.Finish("check", ExitCode(Checked{!check.refusal}), keyword, {{"accepted", !check.refusal}});
}

// A firmware file against its unit's rules, or a release against its own;
// with --plan (or a device named) also what an upgrade would do to it.
class CheckCommand final : public SessionCommand {
public:
  void AddOptions(CLI::App& command) override {
    m_file.AddOptions(command);
    command.add_flag("--plan", m_plan, "Release: also read the device's versions and show what an upgrade would do");
    command.add_flag("--allow-unsigned", m_permissions.allowUnsigned,
                     "Release: look at one without a signature by a trusted key");
  }

protected:
  // Settles the file and its target from the parsed options. It reports to the invocation's error
  // stream, as it is handed no session.
  std::optional<int> UsageError(const Invocation& invocation) override { return m_file.Settle(invocation.err); }

  int Run(Session& session, const Invocation& invocation) override {
    // A value here is an exit code and ends the run before either check starts.
    if (const std::optional<int> refused = m_file.RefuseReleaseAsImage(session, "check")) return *refused;
    // What counts is that --device was typed, whatever its value: "check --device auto FILE" plans
    // for a release just as --plan does.
    if (m_file.release) return CmdCheckRelease(session, m_file.file, m_plan || invocation.deviceGiven, m_permissions);
    return CmdCheck(session, m_file.target.Index(), m_file.file);
  }

private:
  // Holds the file, its target and whether it is a release; Run takes its branch from these.
  FileForTarget m_file;
  bool m_plan = false;
  ReleasePermissions m_permissions;
};

}  // namespace

std::unique_ptr<Command> MakeCheckCommand() { return std::make_unique<CheckCommand>(); }

}  // namespace varlo::cli
