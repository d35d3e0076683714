// Release files: making one, and looking at one before any unit is written.
#include <iomanip>

#include <CLI/CLI.hpp>

#include "app/release_trust.h"
#include "cli/command.h"
#include "cli/json_line.h"
#include "cli/release_cli.h"
#include "platform/sha256.h"
#include "upgrade/launch.h"

namespace varlo::cli {

namespace {

// Column widths for the text tables. setw pads but never cuts: a version written like
// 01.02.03.04.05.06 has 17 characters, which leaves two spaces in a column of 19.
constexpr int kUnitColumn = 8;
constexpr int kVersionColumn = 19;

std::string VersionOrNone(const std::optional<UnitVersion>& version) {
  return version ? FormatUnitVersion(*version) : "no answer";
}

}  // namespace

// Empty means the file could not be checked or its trust was refused, and the reason has already
// gone to session.Error, so a caller only picks the exit code. A returned check is not yet an
// accepted one: its images may still be refused, and callers must ask Accepted().
std::optional<ReleaseCheck> CheckRelease(Session& session, const std::string& path, bool allowUnsigned) {
  std::string error;
  std::optional<ReleaseCheck> check = CheckReleaseFile(path, error);
  if (!check) {
    session.Error(error);
    return check;
  }
  std::vector<std::string> problems;
  const ReleaseTrust trust = CheckReleaseTrust(check->release, allowUnsigned, problems);
  // Problems are reported even when the release turns out usable; only the refusal below ends the
  // check.
  for (const std::string& problem : problems) session.Error(problem);
  if (!trust.Usable()) {
    session.Error(trust.refusal);
    return std::nullopt;
  }
  // The signer comes from the trust check, not from CheckReleaseFile, so it is filled in here
  // before the output below and the callers read it.
  check->signer = trust.signer;
  if (session.Options().json)
    session.Out() << JsonLine().Add("event", "signature").Add("signer", check->signer).Str() << '\n';
  else
    session.Out() << "Signature: " << TerminalSafe(check->signer) << '\n';
  return check;
}

// In JSON each image becomes one event and no overall verdict is written; CmdCheckRelease puts
// that into its result fields. The text form ends with the verdict.
void PrintReleaseCheck(Session& session, const ReleaseCheck& check) {
  if (session.Options().json) {
    for (const ReleaseUnitCheck& unit : check.units) {
      JsonLine line;
      line.Add("event", "releaseImage")
          .Add("unit", kUnitNames[unit.image->target])
          .Add("entry", unit.image->entry)
          .Add("version", FormatUnitVersion(unit.image->version))
          .Add("size", static_cast<long long>(unit.image->bytes.size()))
          .Add("pages", static_cast<long long>(unit.firmware.PageCount()))
          .Add("fileSha256", unit.fileSha256)
          .Add("imageSha256", unit.imageSha256)
          .Add("sha256Matches", unit.sha256Matches)
          .Add("accepted", unit.Accepted());
      if (unit.refusal) line.Add("refusal", *unit.refusal);
      session.Out() << line.Str() << '\n';
    }
    return;
  }
  std::ostream& out = session.Out();
  out << "Release \"" << TerminalSafe(check.release.name) << "\" (format " << check.release.format << "), "
      << check.units.size() << (check.units.size() == 1 ? " image\n" : " images\n");
  for (const ReleaseUnitCheck& unit : check.units) {
    // std::left stays set on the stream, but setw holds for the next item only, so each column
    // sets its width anew.
    out << "  " << std::left << std::setw(kUnitColumn) << kUnitNames[unit.image->target]
        << std::setw(kVersionColumn) << FormatUnitVersion(unit.image->version) << TerminalSafe(unit.image->entry)
        << ", " << unit.image->bytes.size() << " bytes, " << unit.firmware.PageCount() << " pages\n"
        << "          SHA-256 " << unit.fileSha256
        << (unit.sha256Matches ? " matches the manifest\n" : " does NOT match the manifest (" + unit.image->sha256 + ")\n");
    if (unit.refusal) out << "          refused: " << *unit.refusal << '\n';
  }
  out << (check.Accepted() ? "The release is complete and every unit takes its image\n"
                           : "The release is refused: nothing will be written from it\n");
}

// Gathers the whole release in memory and writes it as the last step, so a bad name, version or
// image leaves no output file behind. Those refusals exit with kExitUsage; a failed write exits
// with kExitFailed.
int CmdReleaseCreate(Session& session, const ReleaseCreateArgs& args) {
  // The key first: a release that was to be signed is not written unsigned.
  std::optional<SecretKey> key;
  // The assignment inside the condition runs only when a key was named. Without one, key stays
  // empty and the release is written unsigned.
  if (!args.signKey.empty() && !(key = LoadSecretKey(session, args.signKey)))
    return session.Finish("release create", kExitUsage);
  Release release;
  release.name = args.name;
  // The limit counts bytes, not characters: a UTF-8 name with accented letters reaches it sooner.
  if (release.name.empty() || release.name.size() > kMaxReleaseNameBytes) {
    session.Error("a release needs a name of 1 to " + std::to_string(kMaxReleaseNameBytes) + " bytes");
    return session.Finish("release create", kExitUsage);
  }
  // The index is the unit: files, versions and kUnitNames must keep the same order. An empty path
  // means the release leaves that unit out.
  for (std::size_t target = 0; target < args.files.size(); ++target) {
    if (args.files[target].empty()) continue;
    const std::string unitName(kUnitNames[target]);
    const auto version = ParseUnitVersion(args.versions[target]);
    if (!version) {
      session.Error("--" + unitName + "-version needs six hex bytes, e.g. 01.02.03.04.05.06");
      return session.Finish("release create", kExitUsage);
    }
    std::string why;
    auto bytes = ReadWholeFile(args.files[target], kMaxReleaseImageBytes, why);
    if (!bytes) {
      session.Error(why);
      return session.Finish("release create", kExitUsage);
    }
    ReleaseImage image;
    image.target = target;
    // The unit's name in front keeps two entries apart when both units' files have the same name.
    image.entry = unitName + "/" + FirmwareFileName(args.files[target]);
    image.version = *version;
    // The hash must be taken before the next statement moves the bytes into the image.
    image.sha256 = Sha256Hex(*bytes);
    image.bytes = std::move(*bytes);
    // A release the upgrade would refuse is no release.
    if (const auto refusal = ReleaseImageRefusal(target, PaddedReleaseImage(image.bytes, image.entry))) {
      session.Error(unitName + ": " + *refusal);
      return session.Finish("release create", kExitUsage);
    }
    release.images.push_back(std::move(image));
  }
  // The parser requires a name and an output file but no image, so a command line without one gets
  // as far as this.
  if (release.images.empty()) {
    session.Error("a release needs the image of at least one unit");
    return session.Finish("release create", kExitUsage);
  }
  // The signature is made from the complete release, so all images must be in it by now.
  // WriteRelease returns the reason it failed, or an empty string on success.
  if (std::string why = WriteRelease(args.output, release, key ? SignatureEntry(*key, release) : std::string());
      !why.empty()) {
    session.Error(why);
    return session.Finish("release create", kExitFailed);
  }
  if (!session.Options().json)
    session.Out() << "Wrote release \"" << TerminalSafe(release.name) << "\" with " << release.images.size()
                  << (release.images.size() == 1 ? " image to " : " images to ") << TerminalSafe(args.output)
                  << (key ? ", signed with key " + key->pub.id + " (" + TerminalSafe(key->pub.comment) + ")" : "")
                  << '\n';
  return session.Finish("release create", kExitOk, std::nullopt,
                        {{"file", args.output}, {"name", release.name},
                         {"images", static_cast<long long>(release.images.size())},
                         {"signer", key ? key->pub.id + " (" + key->pub.comment + ")" : std::string("unsigned")}});
}

// Works in stages, each needing the one before: the file is checked, its images are judged, and
// only with plan is a device linked and compared. An unusable file gives kExitUsage, a refused
// image kExitFailed.
int CmdCheckRelease(Session& session, const std::string& path, bool plan, const ReleasePermissions& permissions) {
  const std::optional<ReleaseCheck> check = CheckRelease(session, path, permissions.allowUnsigned);
  if (!check) return session.Finish("check", kExitUsage);
  PrintReleaseCheck(session, *check);
  // Shared by the exits below, so a failed link or command-mode entry still reports the verdict on
  // the file.
  std::vector<ResultField> fields = {
      {"release", check->release.name}, {"signer", check->signer}, {"accepted", check->Accepted()}};
  if (!check->Accepted()) return session.Finish("check", kExitFailed, std::nullopt, fields);
  if (!plan) return session.Finish("check", kExitOk, std::nullopt, fields);

  if (!session.Link()) return session.Finish("check", kExitNoDevice, std::nullopt, fields);
  const DeviceInventory inventory = ReadInventory(session.Device());
  if (!inventory.commandMode) {
    session.Error("the control panel cannot enter command mode: no plan without the units' versions");
    return session.Finish("check", kExitFailed, std::nullopt, fields);
  }
  std::size_t upgrades = 0;
  std::size_t downgrades = 0;
  // The rows put " -> " between the two versions, so the release heading starts with four spaces
  // and is four wider. Both then reach the plan column at 8 + 19 + 4 + 19 = 50.
  if (!session.Options().json)
    session.Out() << std::left << std::setw(kUnitColumn) << "unit" << std::setw(kVersionColumn) << "current"
                  << std::setw(kVersionColumn + 4) << "    release" << "plan\n";
  for (const PlannedUnit& unit : PlanRelease(*check, inventory, false)) {
    // Other actions are listed but not counted, so the two totals may be less than the number of
    // rows.
    if (unit.action == PlanAction::Upgrade) ++upgrades;
    if (unit.action == PlanAction::Downgrade) ++downgrades;
    if (session.Options().json) {
      session.Out() << JsonLine()
                           .Add("event", "plan")
                           .Add("unit", kUnitNames[unit.target])
                           .Add("current", VersionOrNone(unit.current))
                           .Add("release", FormatUnitVersion(unit.release))
                           .Add("action", PlanActionText(unit.action))
                           .Str()
                    << '\n';
    } else {
      // Relies on the std::left that the heading set on this stream; without it these columns
      // would be padded on the wrong side.
      session.Out() << std::setw(kUnitColumn) << kUnitNames[unit.target] << std::setw(kVersionColumn)
                    << VersionOrNone(unit.current) << " -> " << std::setw(kVersionColumn) << FormatUnitVersion(unit.release)
                    << PlanActionText(unit.action) << '\n';
    }
  }
  // Added only once the plan is complete: a result without these fields had no plan, which differs
  // from a plan with zero upgrades.
  fields.emplace_back("upgrades", static_cast<long long>(upgrades));
  fields.emplace_back("downgrades", static_cast<long long>(downgrades));
  // Only a hint: downgrades do not change the exit code of the check.
  if (downgrades > 0 && !session.Options().json)
    session.Out() << "An upgrade refuses this device unless --allow-older is given\n";
  return session.Finish("check", kExitOk, std::nullopt, fields);
}

namespace {

class ReleaseCreateCommand final : public SessionCommand {
public:
  void AddOptions(CLI::App& command) override {
    // A unit's image and the version it reports go together or not at all.
    for (std::size_t i = 0; i < kUnitNames.size(); ++i) {
      const std::string unit(kUnitNames[i]);
      // The parser writes straight into m_args, at the same index that CmdReleaseCreate later
      // reads as the target.
      CLI::Option* image = command.add_option("--" + unit, m_args.files[i], "Image of the " + unit);
      command
          .add_option("--" + unit + "-version", m_args.versions[i],
                      "Version the " + unit + " reports once it runs the image, e.g. 01.02.03.04.05.06")
          ->needs(image);
      // Names the version option by its text, which CLI11 looks up at once, so that option must
      // already have been added.
      image->needs("--" + unit + "-version");
    }
    command.add_option("--name", m_args.name, "Name of the release")->required();
    command.add_option("-o,--output", m_args.output, "Release file to write")->required();
    command.add_option("--sign", m_args.signKey, "Sign the release with this secret key (NAME.key)");
  }

protected:
  int Run(Session& session, const Invocation&) override { return CmdReleaseCreate(session, m_args); }

private:
  ReleaseCreateArgs m_args;
};

}  // namespace

std::unique_ptr<Command> MakeReleaseCreateCommand() { return std::make_unique<ReleaseCreateCommand>(); }

}  // namespace varlo::cli
