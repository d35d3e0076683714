/*
 * Walks the HID interfaces, probes the matching ones on a temporary channel and opens the main
 * channel on the first that passes. FindAndLink drives this while the link is down:
 * FindDeviceReporting returns what the walk met without touching the context, and FindAndLink then
 * stores the watched path and, after a successful open, the link. ForgetRemovedDevice is the way
 * back, comparing a removal notice with the linked or watched path. Failures travel as values,
 * with the open status and holder kept for the caller to put into words.
 */
#include "link/discovery.h"

#include <algorithm>

#include "platform/system_error_text.h"
#include "platform/trace.h"
#include "platform/utf.h"
#include "protocol/probe_frames.h"

namespace varlo {

bool IsMatchingInterface(const HidInterfaceInfo& info) {
  // Without known attributes the ids mean nothing, so such an interface never matches.
  return info.attributesKnown && info.vendorId == kDeviceVendorId &&
         info.productId == kDeviceProductId && info.versionNumber == kDeviceVersion;
}

std::string IdentityText(std::span<const std::uint8_t, kInputDataSize> data) {
  const auto bytes = IdentityBytes(data);
  const std::string raw(bytes.begin(), bytes.end());
  if (IsValidUtf8(raw)) return raw;
  // Not UTF-8: read it as Latin-1 so that every byte stays visible as itself.
  std::string text;
  for (unsigned char c : raw) {
    if (c < 0x80) {
      text.push_back(static_cast<char>(c));
    } else {
      // Two-byte UTF-8: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
      text.push_back(static_cast<char>(0xC0 | (c >> 6)));
      text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return text;
}

ProbeResult ProbeInterface(HidBackend& backend, Clock& clock, const std::string& path) {
  ProbeResult result;
  HidDevice probe(backend, clock);
  result.open = probe.Open(path);
  if (!result.open) return result;
  if (!probe.WriteReport(PreambleReport()) || !probe.WriteReport(IdentityQueryReport())) {
    probe.Close();
    return result;
  }
  // The probe blocks its caller: 1.5 s when this read succeeds, 2.5 s of pauses when it goes on to
  // the state query, plus the time spent in I/O.
  clock.Sleep(kProbeAnswerPause);
  InputData data{};
  int length = 0;
  if (probe.ReadReport(data, length)) {
    // An empty read also passes the probe but leaves the identity empty.
    if (length == static_cast<int>(kInputDataSize)) result.identity = IdentityText(data);
    probe.Close();
    result.passed = true;
    return result;
  }
  clock.Sleep(kProbeStatePause);
  if (!probe.WriteReport(ProbeStateQueryReport())) {
    probe.Close();
    return result;
  }
  clock.Sleep(kProbeStatePause);
  // The result is ignored: that the state query could be written is enough to pass.
  probe.ReadReport(data, length);
  probe.Close();
  result.passed = true;
  return result;
}

FindResult FindDeviceReporting(const LinkedDevice& context) {
  FindResult result;
  for (const HidInterfaceInfo& info : context.Backend().Enumerate()) {
    if (info.path.empty()) continue;  // the detail record could not be read
    const bool matching = IsMatchingInterface(info);
    // Overwritten for each interface with a path, before the choice is applied, so it describes
    // the last one met: a matching device followed by a mouse leaves an empty string.
    result.endedOnMatching = matching ? info.path : std::string();
    if (!matching || !context.Choice().AcceptsInterface(info)) continue;
    ProbeResult probe = ProbeInterface(context.Backend(), context.Waits(), info.path);
    if (probe.passed) {
      // A device with another identity is passed over, not recorded as unopened, since its probe
      // did open it.
      if (context.Choice().identity && probe.identity != *context.Choice().identity) continue;
      result.found = Candidate{info.path, info.location};
      result.identity = std::move(probe.identity);
      return result;
    }
    // Only the first failure is kept, and the walk goes on: a busy first device does not stop a
    // free second one from being found.
    if (!probe.open && result.unopenedPath.empty()) {
      result.unopenedPath = info.path;
      result.unopened = probe.open;
      if (probe.open.status == HidOpenStatus::InUse) result.unopenedHolder = context.Backend().QueryClaim(info.path).holder;
    }
  }
  return result;
}

std::optional<Candidate> FindDevice(const LinkedDevice& context) { return FindDeviceReporting(context).found; }

LinkTick FindAndLink(LinkedDevice& context) {
  LinkTick tick;
  if (context.LinkUp()) return tick;
  const FindResult found = FindDeviceReporting(context);
  // An empty string clears the watch, while no value, from a walk that met no interface, leaves
  // the earlier watched path in place.
  if (found.endedOnMatching) context.Watch(*found.endedOnMatching);
  if (!found.found) {
    tick.kind = found.unopenedPath.empty() ? LinkTick::NoDevice : LinkTick::ProbeOpenFailed;
    tick.path = found.unopenedPath;
    tick.open = found.unopened;
    tick.holder = found.unopenedHolder;
    return tick;
  }
  const Candidate& candidate = *found.found;
  tick.path = candidate.path;
  // A link over a channel that did not open would only fail every exchange
  // until the device is unplugged; staying down lets the next tick retry.
  tick.open = context.Channel().Open(candidate.path);
  if (!tick.open) {
    // Another process may have claimed the device between the probe and now.
    if (tick.open.status == HidOpenStatus::InUse) tick.holder = context.Backend().QueryClaim(candidate.path).holder;
    tick.kind = LinkTick::MainOpenFailed;
    return tick;
  }
  // Recorded only after the open succeeded, because this raises the link flag that makes later
  // ticks return at once.
  context.RecordLink(candidate, found.identity);
  tick.kind = LinkTick::Linked;
  return tick;
}

bool SameDevicePath(const std::string& a, const std::string& b) {
  // Paths of different length compare unequal, and only the letters A to Z are folded, whatever
  // the locale.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

bool ForgetRemovedDevice(LinkedDevice& context, const std::string& path) {
  // Without a link only the matching interface the last walk ended on is
  // the device's; another (a mouse, a keyboard) says nothing about it.
  const std::string& watched = context.LinkUp() ? context.Path() : context.WatchedPath();
  // An empty watched path must not match, or a notice with an empty path would end the run.
  if (watched.empty() || !SameDevicePath(path, watched)) return false;
  context.Forget();
  return true;
}

std::string OpenRefusalText(const HidOpenResult& open, const std::string& holder) {
  std::string reason;
  switch (open.status) {
    case HidOpenStatus::AccessDenied: reason = "this user may not open it"; break;
    case HidOpenStatus::InUse:
      reason = holder.empty() ? "it is in use by another program" : "it is in use by " + holder;
      break;
    case HidOpenStatus::NotFound: reason = "it is no longer there"; break;
    default: reason = "the system refused"; break;
  }
  // An error of 0 adds no system text, leaving the reason alone.
  if (open.error) reason += " (" + SystemErrorText(open.error) + ")";
  return reason;
}

}  // namespace varlo
