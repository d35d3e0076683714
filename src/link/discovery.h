// Finding the device among the present HID interfaces, probing it, and the
// link timer and removal logic of the window (toolkit-free).
#pragma once

#include <cstdint>
#include <string>

#include "link/device_context.h"
#include "platform/dialog_port.h"
#include "protocol/identifiers.h"

namespace varlo {

inline constexpr unsigned kLinkTimerId = 1;
inline constexpr Millis kLinkTimerPeriod{500};
inline constexpr Millis kProbeAnswerPause{1500};  // for the identity reply
inline constexpr Millis kProbeStatePause{500};    // before and after the state query

inline constexpr unsigned DBT_DEVICEARRIVAL = 0x8000;
inline constexpr unsigned DBT_DEVICEREMOVECOMPLETE = 0x8004;
inline constexpr unsigned DBT_DEVTYP_DEVICEINTERFACE = 5;

bool IsMatchingInterface(const HidInterfaceInfo& info);

// Walks the present interfaces; true when a matching one passed the probe.
// `devicePath` holds the last interface examined either way.
bool FindDevice(DeviceContext& context);

// Probes `devicePath` on a temporary channel.
bool ProbeDevice(DeviceContext& context);

// The identity text: data bytes 3.. up to the first zero, as UTF-8.
std::string IdentityText(std::span<const std::uint8_t, kInputDataSize> data);

// The link timer's tick.
void OnLinkTimer(DeviceContext& context, DialogPort& port, unsigned timerId);

// A device-change event; `path` is the record's device path for interface
// events. Returns true for every event.
bool OnDeviceChange(DeviceContext& context, DialogPort& port, unsigned event,
                    unsigned deviceType, const std::string& path);

// Case-insensitive comparison of device paths, as the system's notices differ
// in letter case from the listed paths.
bool SameDevicePath(const std::string& a, const std::string& b);

}  // namespace varlo
