#include "link/discovery.h"

#include <algorithm>

#include "platform/trace.h"
#include "platform/utf.h"
#include "protocol/probe_frames.h"

namespace varlo {

bool IsMatchingInterface(const HidInterfaceInfo& info) {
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
      text.push_back(static_cast<char>(0xC0 | (c >> 6)));
      text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return text;
}

bool ProbeDevice(DeviceContext& context, HidOpenResult* openResult) {
  context.deviceIdText.clear();
  HidDevice probe(context.backend, context.clock);
  const HidOpenResult opened = probe.Open(context.devicePath);
  if (openResult != nullptr) *openResult = opened;
  if (!opened) return false;
  if (!probe.WriteReport(PreambleReport()) || !probe.WriteReport(IdentityQueryReport())) {
    probe.Close();
    return false;
  }
  context.clock.Sleep(kProbeAnswerPause);
  InputData data{};
  int length = 0;
  if (probe.ReadReport(data, length)) {
    context.deviceIdText = length == static_cast<int>(kInputDataSize) ? IdentityText(data) : std::string();
    probe.Close();
    return true;
  }
  context.clock.Sleep(kProbeStatePause);
  if (!probe.WriteReport(ProbeStateQueryReport())) {
    probe.Close();
    return false;
  }
  context.clock.Sleep(kProbeStatePause);
  probe.ReadReport(data, length);
  probe.Close();
  return true;
}

FindResult FindDeviceReporting(DeviceContext& context) {
  FindResult result;
  for (const HidInterfaceInfo& info : context.backend.Enumerate()) {
    if (info.path.empty()) continue;  // the detail record could not be read
    context.devicePath = info.path;
    context.devicePathMatches = IsMatchingInterface(info);
    if (!context.devicePathMatches || !context.choice.AcceptsInterface(info)) continue;
    context.deviceLocation = info.location;
    HidOpenResult opened = HidOpenResult::Ok();
    if (ProbeDevice(context, &opened)) {
      if (context.choice.identity && context.deviceIdText != *context.choice.identity) continue;
      result.found = true;
      return result;
    }
    if (!opened && result.unopenedPath.empty()) {
      result.unopenedPath = info.path;
      result.unopened = opened;
      if (opened.status == HidOpenStatus::InUse) result.unopenedHolder = context.backend.QueryClaim(info.path).holder;
    }
  }
  return result;
}

bool FindDevice(DeviceContext& context) { return FindDeviceReporting(context).found; }

LinkTick FindAndLink(DeviceContext& context) {
  LinkTick tick;
  if (context.linkUp.load()) return tick;
  const FindResult found = FindDeviceReporting(context);
  if (!found.found) {
    tick.kind = found.unopenedPath.empty() ? LinkTick::NoDevice : LinkTick::ProbeOpenFailed;
    tick.path = found.unopenedPath;
    tick.open = found.unopened;
    tick.holder = found.unopenedHolder;
    return tick;
  }
  tick.path = context.devicePath;
  // A link over a channel that did not open would only fail every exchange
  // until the device is unplugged; staying down lets the next tick retry.
  tick.open = context.mainChannel.Open(context.devicePath);
  if (!tick.open) {
    // Another process may have claimed the device between the probe and now.
    if (tick.open.status == HidOpenStatus::InUse) tick.holder = context.backend.QueryClaim(context.devicePath).holder;
    tick.kind = LinkTick::MainOpenFailed;
    return tick;
  }
  context.linkUp.store(true);
  tick.kind = LinkTick::Linked;
  return tick;
}

bool SameDevicePath(const std::string& a, const std::string& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

bool ForgetRemovedDevice(DeviceContext& context, const std::string& path) {
  // Without a link, `devicePath` may name whatever interface was examined
  // last (a mouse, a keyboard): its removal says nothing about the device.
  const bool concernsDevice = context.linkUp.load() || context.devicePathMatches;
  if (!concernsDevice || !SameDevicePath(path, context.devicePath)) return false;
  context.linkUp.store(false);
  context.mainChannel.Close();
  context.claim->EndRun();
  return true;
}

}  // namespace varlo
