/*
 * Finds out over up to three tries, 500 ms apart, whether a unit runs its application, and words
 * the answer as a keyword or a phrase. Each try drains the input again, so an answer left from the
 * previous try is not read as this one's.
 */
#include "upgrade/restart_check.h"

#include "link/channel.h"
#include "upgrade/maintenance.h"
#include "protocol/command_set.h"

namespace varlo {

namespace {
constexpr const char* kConfirmedKeyword = "confirmed";
constexpr const char* kNotConfirmedKeyword = "not-confirmed";
}  // namespace

bool RestartConfirmed(LinkedDevice& device, int target) {
  HidDevice& channel = device.Channel();
  const std::uint8_t unit = UpgradeTargets[static_cast<std::size_t>(target)];
  for (int attempt = 0; attempt < kRestartCheckTries; ++attempt) {
    if (attempt > 0) channel.clock().Sleep(kRestartCheckPause);
    DrainInput(channel);
    // A failed entry uses up the try, and the unit is not asked in it.
    if (NeedsCommandMode(target) && !EnterCommandMode(channel)) continue;
    DrainReports(channel);
    if (AskUnitState(channel, unit).state == UnitRunState::Application) return true;
  }
  return false;
}

const char* RestartKeyword(bool confirmed) { return confirmed ? kConfirmedKeyword : kNotConfirmedKeyword; }

std::string RestartPhrase(std::string_view keyword) {
  if (keyword == kConfirmedKeyword) return "restart confirmed";
  if (keyword == kNotConfirmedKeyword) return "restart not confirmed";
  return std::string(keyword);
}

}  // namespace varlo
