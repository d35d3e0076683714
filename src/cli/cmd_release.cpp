// Release files: making one, and looking at one before any unit is written.
#include <iomanip>

#include "cli/json_line.h"
#include "cli/release_cli.h"
#include "platform/log_line.h"
#include "platform/sha256.h"
#include "platform/utf8_file.h"
#include "upgrade/launch.h"

namespace varlo::cli {

namespace {

constexpr int kUnitColumn = 8;
// Four images of at most 1 MiB each, stored, with the manifest and room to
// spare; only for the release file's own hash.
constexpr std::size_t kMaxReleaseFileBytes = 32 * 1024 * 1024;
constexpr int kVersionColumn = 19;

// The whole file, when it is readable and holds 1 to `limit` bytes.
std::optional<std::vector<std::uint8_t>> ReadWholeFile(const std::string& path, std::size_t limit, std::string& why) {
  std::FILE* file = OpenFileUtf8(path, "rb");
  if (!file) {
    why = "cannot open " + path;
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes(limit + 1);
  const std::size_t read = std::fread(bytes.data(), 1, bytes.size(), file);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) why = "cannot read " + path;
  else if (read == 0) why = path + " is empty";
  else if (read > limit) why = path + " is larger than " + std::to_string(limit) + " bytes";
  if (failed || read == 0 || read > limit) return std::nullopt;
  bytes.resize(read);
  return bytes;
}

// The image an upgrade sends for `bytes`: padded with 0xFF to whole pages.
FirmwareImage PaddedImage(const std::vector<std::uint8_t>& bytes, const std::string& name) {
  FirmwareImage image;
  image.fileSize = static_cast<std::uint32_t>(bytes.size());
  image.size = static_cast<std::uint32_t>((bytes.size() + kPageSize - 1) / kPageSize * kPageSize);
  image.bytes = bytes;
  image.bytes.resize(image.size, 0xFF);
  image.filePath = name;
  image.loaded = image.size > 0;
  return image;
}

std::string VersionOrNone(const std::optional<UnitVersion>& version) {
  return version ? FormatUnitVersion(*version) : "no answer";
}

}  // namespace

bool ReleaseCheck::Accepted() const {
  for (const ReleaseUnitCheck& unit : units)
    if (!unit.Accepted()) return false;
  return !units.empty();
}

const ReleaseUnitCheck* ReleaseCheck::For(std::size_t target) const {
  for (const ReleaseUnitCheck& unit : units)
    if (unit.image->target == target) return &unit;
  return nullptr;
}

std::optional<ReleaseCheck> CheckRelease(Session& session, const std::string& path) {
  ReleaseRead read = ReadRelease(path);
  if (!read.release) {
    session.Error(read.error);
    return std::nullopt;
  }
  ReleaseCheck check;
  check.release = std::move(*read.release);
  std::string why;
  if (const auto whole = ReadWholeFile(path, kMaxReleaseFileBytes, why)) check.fileSha256 = Sha256Hex(*whole);
  for (const ReleaseImage& image : check.release.images) {
    ReleaseUnitCheck unit;
    unit.image = &image;
    unit.firmware = PaddedImage(image.bytes, image.entry);
    unit.fileSha256 = Sha256Hex(image.bytes);
    unit.imageSha256 = Sha256Hex(std::span(unit.firmware.bytes.data(), unit.firmware.size));
    unit.sha256Matches = unit.fileSha256 == image.sha256;
    if (!unit.firmware.loaded) unit.refusal = "the image is empty";
    else if (auto refusal = ImageRefusal(static_cast<int>(image.target), unit.firmware))
      unit.refusal = std::string(WithoutLineEnd(*refusal));
    check.units.push_back(std::move(unit));
  }
  return check;
}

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

std::vector<PlannedUnit> PlanRelease(const ReleaseCheck& check, const DeviceInventory& inventory, bool force) {
  std::vector<PlannedUnit> plan;
  for (std::size_t target : kReleaseUpgradeOrder) {
    const ReleaseUnitCheck* unit = check.For(target);
    if (!unit) continue;
    PlannedUnit planned;
    planned.target = target;
    planned.current = inventory.units[target].version;
    planned.release = unit->image->version;
    const bool current = planned.current && *planned.current == planned.release;
    planned.action = current && !force ? PlanAction::AlreadyCurrent : PlanAction::Upgrade;
    plan.push_back(planned);
  }
  return plan;
}

const char* PlanActionText(PlanAction action) {
  return action == PlanAction::Upgrade ? "upgrade" : "already current";
}

int CmdReleaseCreate(Session& session, const ReleaseCreateArgs& args) {
  Release release;
  release.name = args.name;
  if (release.name.empty() || release.name.size() > kMaxReleaseNameBytes) {
    session.Error("a release needs a name of 1 to " + std::to_string(kMaxReleaseNameBytes) + " bytes");
    return session.Finish("release create", kExitUsage);
  }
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
    image.entry = unitName + "/" + FirmwareFileName(args.files[target]);
    image.version = *version;
    image.sha256 = Sha256Hex(*bytes);
    image.bytes = std::move(*bytes);
    // A release the upgrade would refuse is no release.
    if (const auto refusal = ImageRefusal(static_cast<int>(target), PaddedImage(image.bytes, image.entry))) {
      session.Error(unitName + ": " + std::string(WithoutLineEnd(*refusal)));
      return session.Finish("release create", kExitUsage);
    }
    release.images.push_back(std::move(image));
  }
  if (release.images.empty()) {
    session.Error("a release needs the image of at least one unit");
    return session.Finish("release create", kExitUsage);
  }
  if (std::string why = WriteRelease(args.output, release); !why.empty()) {
    session.Error(why);
    return session.Finish("release create", kExitFailed);
  }
  if (!session.Options().json)
    session.Out() << "Wrote release \"" << TerminalSafe(release.name) << "\" with " << release.images.size()
                  << (release.images.size() == 1 ? " image to " : " images to ") << TerminalSafe(args.output) << '\n';
  return session.Finish("release create", kExitOk, std::nullopt,
                        {{"file", args.output}, {"name", release.name},
                         {"images", static_cast<long long>(release.images.size())}});
}

int CmdCheckRelease(Session& session, const std::string& path, bool plan) {
  const std::optional<ReleaseCheck> check = CheckRelease(session, path);
  if (!check) return session.Finish("check", kExitUsage);
  PrintReleaseCheck(session, *check);
  std::vector<ResultField> fields = {{"release", check->release.name}, {"accepted", check->Accepted()}};
  if (!check->Accepted()) return session.Finish("check", kExitFailed, std::nullopt, fields);
  if (!plan) return session.Finish("check", kExitOk, std::nullopt, fields);

  if (!session.Link()) return session.Finish("check", kExitNoDevice, std::nullopt, fields);
  const DeviceInventory inventory = ReadInventory(session.Device());
  if (!inventory.commandMode) {
    session.Error("the control panel cannot enter command mode: no plan without the units' versions");
    return session.Finish("check", kExitFailed, std::nullopt, fields);
  }
  std::size_t upgrades = 0;
  if (!session.Options().json)
    session.Out() << std::left << std::setw(kUnitColumn) << "unit" << std::setw(kVersionColumn) << "current"
                  << std::setw(kVersionColumn + 4) << "    release" << "plan\n";
  for (const PlannedUnit& unit : PlanRelease(*check, inventory, false)) {
    if (unit.action == PlanAction::Upgrade) ++upgrades;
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
      session.Out() << std::setw(kUnitColumn) << kUnitNames[unit.target] << std::setw(kVersionColumn)
                    << VersionOrNone(unit.current) << " -> " << std::setw(kVersionColumn) << FormatUnitVersion(unit.release)
                    << PlanActionText(unit.action) << '\n';
    }
  }
  fields.emplace_back("upgrades", static_cast<long long>(upgrades));
  return session.Finish("check", kExitOk, std::nullopt, fields);
}

}  // namespace varlo::cli
