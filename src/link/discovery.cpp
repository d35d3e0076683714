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

bool ProbeDevice(DeviceContext& context) {
  HidDevice probe(context.backend, context.clock);
  if (!probe.Open(context.devicePath)) return false;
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

bool FindDevice(DeviceContext& context) {
  for (const HidInterfaceInfo& info : context.backend.Enumerate()) {
    if (info.path.empty()) continue;  // the detail record could not be read
    context.devicePath = info.path;
    if (IsMatchingInterface(info) && ProbeDevice(context)) return true;
  }
  return false;
}

void OnLinkTimer(DeviceContext& context, DialogPort& port, unsigned timerId) {
  if (timerId != kLinkTimerId || context.linkUp.load()) return;
  if (!FindDevice(context)) return;
  context.mainChannel.Open(context.devicePath);  // a failure shows as failed exchanges later
  context.linkUp.store(true);
  port.PostLog(LOG_DEVICE_CONNECTED);
  port.ResetProgress();
}

bool SameDevicePath(const std::string& a, const std::string& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

bool OnDeviceChange(DeviceContext& context, DialogPort& port, unsigned event,
                    unsigned deviceType, const std::string& path) {
  if (event == DBT_DEVICEREMOVECOMPLETE && deviceType == DBT_DEVTYP_DEVICEINTERFACE &&
      SameDevicePath(path, context.devicePath)) {
    port.PostLog(LOG_DEVICE_REMOVED);
    context.linkUp.store(false);
    context.mainChannel.Close();
    context.busy.store(false);
  }
  return true;
}

}  // namespace varlo
