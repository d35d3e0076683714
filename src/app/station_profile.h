// A locked station profile: the one release a production line's station
// runs (its path and its SHA-256), the keys it must be signed by, the log
// folder and whether devices are upgraded as they are plugged in. The line's
// engineer writes it (`varlo-iap station-profile create`, or by hand); the
// operator runs from it and can change none of it. The file is read from
// outside: bounded, parsed strictly, nothing in it runs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "station/release_run.h"
#include "release/release_signature.h"

namespace varlo {

inline constexpr std::size_t kMaxProfileBytes = 16 * 1024;
inline constexpr std::size_t kMaxProfileKeys = 16;
inline constexpr int kProfileFormatVersion = 1;

struct StationProfile {
  std::string release;        // path of the release file
  std::string releaseSha256;  // of the whole release file, lower-case hex
  std::vector<std::string> keyIds;  // the release must be signed by one of these
  std::string logDir;         // the station's records; none when empty
  bool upgradeOnPlug = false;
};

// The profile's text (see docs/station-profile.md); none, with `why`, when
// it is not exactly one. Relative paths are taken relative to `folder`.
std::optional<StationProfile> ParseStationProfile(std::string_view text, const std::string& folder, std::string& why);
std::string FormatStationProfile(const StationProfile& profile);
// Reads the file at `path` (at most kMaxProfileBytes).
std::optional<StationProfile> ReadStationProfile(const std::string& path, std::string& why);

// The profile's release, checked before any device is touched: the file
// still has the profile's SHA-256, its signature matches a key of `keys`
// that the profile names, and every image is accepted. None, with the one
// line that says why, otherwise.
std::optional<ReleaseCheck> LoadProfileRelease(const StationProfile& profile, const std::vector<PublicKey>& keys,
                                               std::string& why);

}  // namespace varlo
