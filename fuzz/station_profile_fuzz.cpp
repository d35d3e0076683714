// A station profile is a file a line's computer reads: whatever it holds,
// parsing ends in a profile within its limits or in a reason, and a profile
// parsed prints back to a text that parses to the same.
#include <cstdint>
#include <string_view>

#include "app/station_profile.h"
#include "require.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varlo;
  using fuzz::Require;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string why;
  const auto profile = ParseStationProfile(text, "base", why);
  Require(profile.has_value() != !why.empty(), "a profile or a reason, never both");
  if (!profile) return 0;
  Require(!profile->release.empty() && profile->releaseSha256.size() == 64, "a release and its hash");
  Require(!profile->keyIds.empty() && profile->keyIds.size() <= kMaxProfileKeys, "one to the most keys");
  // Printed paths are already resolved: read back from no folder they stay.
  const auto again = ParseStationProfile(FormatStationProfile(*profile), "", why);
  Require(again && again->release == profile->release && again->releaseSha256 == profile->releaseSha256 &&
              again->keyIds == profile->keyIds && again->logDir == profile->logDir &&
              again->upgradeOnPlug == profile->upgradeOnPlug,
          "a profile reads back the same");
  return 0;
}
