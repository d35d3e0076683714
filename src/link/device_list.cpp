/*
 * Turns a device text into a DeviceSpec and lists the matching interfaces it can be compared with.
 * A spec is used in two ways: Choice converts it into the filter that discovery applies while
 * walking, and SpecMatches tests it against entries already listed. Identity specs need a listing
 * made with probing, since the identity comes from the probe's answer.
 */
#include "link/device_list.h"

#include <array>
#include <string_view>

#include "link/discovery.h"

namespace varlo {

namespace {

constexpr std::string_view kIdentityPrefix = "id:";
// Linux USB port paths and Windows location paths ("usb:"), the emulator's
// virtual devices ("vdev:") and the in-process emulated one ("emulated:").
constexpr std::array<std::string_view, 3> kLocationPrefixes{"usb:", "vdev:", "emulated:"};

}  // namespace

bool IsLocationText(const std::string& text) {
  // The text must be longer than the prefix: "usb:1-1.4" is a location, while a bare "usb:" is not
  // and ends up as a path.
  for (std::string_view prefix : kLocationPrefixes)
    if (text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

DeviceSpec ParseDeviceSpec(const std::string& text) {
  if (text == "auto") return {DeviceSpec::Kind::Auto, {}};
  if (text.compare(0, kIdentityPrefix.size(), kIdentityPrefix) == 0)
    return {DeviceSpec::Kind::Identity, text.substr(kIdentityPrefix.size())};
  if (IsLocationText(text)) return {DeviceSpec::Kind::Location, text};
  return {DeviceSpec::Kind::Path, text};
}

DeviceChoice DeviceSpec::Choice() const {
  DeviceChoice choice;
  switch (kind) {
    case Kind::Auto: break;
    case Kind::Path: choice.path = text; break;
    case Kind::Location: choice.location = text; break;
    // The identity is optional rather than merely empty, so an empty text still demands an empty
    // answer, whereas an empty path or location accepts any device.
    case Kind::Identity: choice.identity = text; break;
  }
  return choice;
}

std::vector<DeviceEntry> ListMatchingDevices(HidBackend& backend, Clock& clock, bool probe) {
  std::vector<DeviceEntry> entries;
  for (HidInterfaceInfo& info : backend.Enumerate()) {
    if (info.path.empty() || !IsMatchingInterface(info)) continue;
    DeviceEntry entry;
    // Asked while info still holds its path; the next statement moves it into the entry.
    entry.claim = backend.QueryClaim(info.path);
    entry.info = std::move(info);
    if (probe && !entry.claim.claimed) {
      ProbeResult probed = ProbeInterface(backend, clock, entry.info.path);
      entry.probed = true;
      entry.answered = probed.passed;
      entry.identity = std::move(probed.identity);
      // Claimed between the question and the probe.
      if (probed.open.status == HidOpenStatus::InUse) {
        entry.probed = false;
        entry.claim = backend.QueryClaim(entry.info.path);
        // Set by hand because the holder may have let go again before the second query, and the
        // entry must still count as claimed, having no probe result.
        entry.claim.claimed = true;
      }
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::string NamingSpec(const DeviceEntry& entry) {
  return entry.info.location.empty() ? entry.info.path : entry.info.location;
}

bool SpecMatches(const DeviceSpec& spec, const DeviceEntry& entry) {
  switch (spec.kind) {
    case DeviceSpec::Kind::Auto: return true;
    // Compared exactly, letter case included, unlike SameDevicePath.
    case DeviceSpec::Kind::Path: return entry.info.path == spec.text;
    case DeviceSpec::Kind::Location: return entry.info.location == spec.text;
    case DeviceSpec::Kind::Identity: return entry.probed && entry.answered && entry.identity == spec.text;
  }
  return false;
}

}  // namespace varlo
