// `station-profile create`: the line's engineer fixes the release a station
// runs, the keys it must be signed by, the log folder and "upgrade on plug";
// `--device all --profile FILE upgrade` runs the station from that profile.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app/release_trust.h"
#include "app/station_profile.h"
#include "cli/command.h"
#include "cli/commands.h"
#include "cli/json_line.h"
#include "cli/release_cli.h"
#include "platform/key_files.h"

namespace varlo::cli {

namespace {

std::string Absolute(const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute =
      std::filesystem::absolute(std::filesystem::path(std::u8string(path.begin(), path.end())), error);
  if (error) return path;
  const std::u8string text = absolute.lexically_normal().u8string();
  return std::string(text.begin(), text.end());
}

struct StationProfileArgs {
  std::string release;
  std::vector<std::string> keyIds;
  std::string logDir;
  bool upgradeOnPlug = false;
  std::string output;
};

int CmdStationProfileCreate(Session& session, const StationProfileArgs& args) {
  constexpr const char* kCommand = "station-profile create";
  StationProfile profile;
  // Absolute: a relative path in the file is the profile's folder's, which
  // need not be the folder the command ran in.
  profile.release = Absolute(args.release);
  profile.logDir = args.logDir.empty() ? std::string() : Absolute(args.logDir);
  profile.upgradeOnPlug = args.upgradeOnPlug;
  std::string why;
  std::optional<ReleaseCheck> check = CheckReleaseFile(args.release, why);
  if (!check) {
    session.Error(why);
    return session.Finish(kCommand, kExitUsage);
  }
  profile.releaseSha256 = check->fileSha256;
  // The release must already pass what the station will ask of it.
  std::vector<std::string> problems;
  const ReleaseTrust trust = CheckReleaseTrust(check->release, false, problems);
  if (!trust.Usable()) {
    session.Error(trust.refusal);
    return session.Finish(kCommand, kExitUsage);
  }
  profile.keyIds = args.keyIds.empty() ? std::vector<std::string>{trust.signature.keyId} : args.keyIds;
  // Parsed back as the station will parse it: a key id or a path the
  // station would refuse is refused now.
  if (!ParseStationProfile(FormatStationProfile(profile), {}, why)) {
    session.Error(why);
    return session.Finish(kCommand, kExitUsage);
  }
  if (std::find(profile.keyIds.begin(), profile.keyIds.end(), trust.signature.keyId) == profile.keyIds.end()) {
    session.Error("the release is signed by " + trust.signer + ", a key the profile would not name");
    return session.Finish(kCommand, kExitUsage);
  }
  if (why = CreateNewFile(args.output, FormatStationProfile(profile), false); !why.empty()) {
    session.Error(why);
    return session.Finish(kCommand, kExitUsage);
  }
  if (!session.Options().json)
    session.Out() << "Wrote the station profile " << TerminalSafe(args.output) << ": release \""
                  << TerminalSafe(check->release.name) << "\" signed by " << TerminalSafe(trust.signer) << '\n';
  return session.Finish(kCommand, kExitOk, std::nullopt,
                        {{"file", args.output}, {"release", check->release.name}, {"signer", trust.signer}});
}

class StationProfileCreateCommand final : public SessionCommand {
public:
  void AddOptions(CLI::App& command) override {
    command.add_option("--release", m_args.release, "The signed release the station runs")->required();
    command.add_option("--key", m_args.keyIds,
                       "Key id the release must be signed by (repeatable; default: the key that signed it)");
    command.add_option("--log-dir", m_args.logDir, "The station's records go here");
    command.add_flag("--upgrade-on-plug", m_args.upgradeOnPlug, "Upgrade each device as it is plugged in");
    command.add_option("-o,--output", m_args.output, "Profile file to write (never over an existing one)")->required();
  }

protected:
  int Run(Session& session, const Invocation&) override { return CmdStationProfileCreate(session, m_args); }

private:
  StationProfileArgs m_args;
};

}  // namespace

std::unique_ptr<Command> MakeStationProfileCreateCommand() { return std::make_unique<StationProfileCreateCommand>(); }

int CmdStationFromProfile(Session& session, const std::string& path, StationCommand command) {
  std::string why;
  const std::optional<StationProfile> profile = ReadStationProfile(path, why);
  if (!profile) {
    session.Error(why);
    return session.Finish("upgrade", kExitUsage);
  }
  std::vector<std::string> problems;
  const std::vector<PublicKey> keys = ReadTrustedKeys(TrustedKeyFolders(), problems);
  for (const std::string& problem : problems) session.Error(problem);
  std::optional<ReleaseCheck> check = LoadProfileRelease(*profile, keys, why);
  if (!check) {
    session.Error(why);
    return session.Finish("upgrade", kExitUsage);
  }
  command.file = profile->release;
  command.release = true;
  command.checked = std::make_shared<const ReleaseCheck>(std::move(*check));
  command.logDir = profile->logDir;
  command.loop = profile->upgradeOnPlug;
  return CmdStation(session, command);
}

}  // namespace varlo::cli
