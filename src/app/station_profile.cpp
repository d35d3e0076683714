/*
 * Turns a station profile's text into a StationProfile and back, and loads the release it fixes.
 * ReadStationProfile reads a bounded piece of the file and hands it, with the file's folder, to
 * ParseStationProfile, which stops at the first bad line. LoadProfileRelease then holds the
 * release file against the parsed profile. Failures come back as an empty optional with the reason
 * in `why`.
 */
#include "app/station_profile.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>

#include "app/release_trust.h"
#include "platform/utf8_file.h"

namespace varlo {

namespace {

constexpr std::string_view kHeader = "# varlo-iap station profile";

// The length is exact and upper-case digits fail, so accepted values can later be compared as
// plain strings.
bool IsLowerHex(std::string_view text, std::size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A relative path is the profile folder's. Text alone: a value that is no
// valid UTF-8 must not make the path conversion throw.
std::string Resolved(const std::string& value, const std::string& folder) {
  // The value must not be empty, since front() is read at once. With folder /line, a.rel becomes
  // /line/a.rel, while /a.rel and C:/a.rel stay as they are.
  const bool absolute = value.front() == '/' || value.front() == '\\' ||
                        (value.size() > 2 && value[1] == ':' && (value[2] == '/' || value[2] == '\\'));
  if (absolute || folder.empty()) return value;
  return folder + "/" + value;
}

}  // namespace

// `why` has to be empty on entry: the closing checks take any text in it as a refusal.
std::optional<StationProfile> ParseStationProfile(std::string_view text, const std::string& folder, std::string& why) {
  if (text.size() > kMaxProfileBytes) {
    why = "the profile is larger than " + std::to_string(kMaxProfileBytes) + " bytes";
    return std::nullopt;
  }
  StationProfile profile;
  std::set<std::string> seen;
  bool format = false;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto fail = [&](const std::string& what) {
      why = "line " + std::to_string(number) + " of the profile " + what;
      return std::nullopt;
    };
    // Comment lines are checked too, as this comes before they are skipped. The cast keeps UTF-8
    // bytes of 0x80 and up from counting as negative where char is signed.
    for (char c : line)
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return fail("holds a control character");
    if (line.empty() || line.front() == '#') continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return fail("is not NAME=VALUE");
    const std::string name(line.substr(0, equals));
    const std::string value(line.substr(equals + 1));
    // Only key may repeat; a second line for another name is refused rather than overriding the
    // first.
    if (name != "key" && !seen.insert(name).second) return fail("sets " + name + " a second time");
    if (name == "format") {
      if (value != std::to_string(kProfileFormatVersion))
        return fail("has format " + value + "; this tool reads format " + std::to_string(kProfileFormatVersion));
      format = true;
    } else if (name == "release") {
      if (value.empty()) return fail("names no release");
      profile.release = Resolved(value, folder);
    } else if (name == "release-sha256") {
      if (!IsLowerHex(value, 64)) return fail("gives no SHA-256 of 64 lower-case hex digits");
      profile.releaseSha256 = value;
    } else if (name == "key") {
      if (!IsLowerHex(value, kKeyIdDigits)) return fail("names no key id of " + std::to_string(kKeyIdDigits) + " hex digits");
      // Tested before the push, so 16 keys fit and the 17th is refused; a repeated id counts
      // again.
      if (profile.keyIds.size() == kMaxProfileKeys) return fail("names more than " + std::to_string(kMaxProfileKeys) + " keys");
      profile.keyIds.push_back(value);
    } else if (name == "log-dir") {
      profile.logDir = value.empty() ? value : Resolved(value, folder);
    } else if (name == "upgrade-on-plug") {
      if (value != "yes" && value != "no") return fail("says upgrade-on-plug neither yes nor no");
      profile.upgradeOnPlug = value == "yes";
    } else {
      return fail("sets an unknown name \"" + name + "\"");
    }
  }
  // The first missing name gives the reason. log-dir and upgrade-on-plug may be left out, which
  // means no log folder and no upgrade on plug.
  if (!format) why = "the profile names no format";
  else if (profile.release.empty()) why = "the profile names no release";
  else if (profile.releaseSha256.empty()) why = "the profile fixes no release-sha256";
  else if (profile.keyIds.empty()) why = "the profile names no key the release must be signed by";
  if (!why.empty()) return std::nullopt;
  return profile;
}

// The header starts with #, so the parser skips it. Paths are written as given; a relative one is
// resolved when the profile is read back.
std::string FormatStationProfile(const StationProfile& profile) {
  std::string text = std::string(kHeader) + "\nformat=" + std::to_string(kProfileFormatVersion) + "\n";
  text += "release=" + profile.release + "\n";
  text += "release-sha256=" + profile.releaseSha256 + "\n";
  for (const std::string& key : profile.keyIds) text += "key=" + key + "\n";
  if (!profile.logDir.empty()) text += "log-dir=" + profile.logDir + "\n";
  text += std::string("upgrade-on-plug=") + (profile.upgradeOnPlug ? "yes" : "no") + "\n";
  return text;
}

std::optional<StationProfile> ReadStationProfile(const std::string& path, std::string& why) {
  std::FILE* file = OpenRegularFileUtf8(path);
  if (!file) {
    why = "cannot open the station profile " + path;
    return std::nullopt;
  }
  // One byte more than allowed is asked for: a file of 16385 bytes or more fills the buffer, and
  // the parser's size check then refuses it instead of parsing a cut-off text.
  std::string text(kMaxProfileBytes + 1, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), file));
  std::fclose(file);
  // A bare file name has an empty parent, and Resolved then leaves relative paths unchanged.
  const std::u8string folder =
      std::filesystem::path(std::u8string(path.begin(), path.end())).parent_path().u8string();
  auto profile = ParseStationProfile(text, std::string(folder.begin(), folder.end()), why);
  if (!profile) why = path + ": " + why;
  return profile;
}

std::optional<ReleaseCheck> LoadProfileRelease(const StationProfile& profile, const std::vector<PublicKey>& keys,
                                               std::string& why) {
  std::optional<ReleaseCheck> check = CheckReleaseFile(profile.release, why);
  if (!check) return std::nullopt;
  if (check->fileSha256 != profile.releaseSha256) {
    why = "the release " + profile.release + " no longer matches the profile: its SHA-256 is " +
          check->fileSha256.substr(0, 16) + "..., the profile fixes " + profile.releaseSha256.substr(0, 16) + "...";
    return std::nullopt;
  }
  // Passing false means no option can let an unsigned release through with a profile.
  const ReleaseTrust trust = CheckReleaseTrust(check->release, keys, false);
  if (!trust.Usable()) {
    why = trust.refusal;
    return std::nullopt;
  }
  // A key trusted on this computer is not enough; the profile has to name it as well.
  if (std::find(profile.keyIds.begin(), profile.keyIds.end(), trust.signature.keyId) == profile.keyIds.end()) {
    why = "the release is refused: it is signed by " + trust.signer + ", a key the profile does not name";
    return std::nullopt;
  }
  if (!check->Accepted()) {
    why = "the release is refused: an image does not match its manifest or cannot be taken by its unit";
    return std::nullopt;
  }
  check->signer = trust.signer;
  return check;
}

}  // namespace varlo
