// Finding the device among the present HID interfaces, probing it, linking it
// and forgetting it when it goes. Reports nothing: the caller tells the user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "link/linked_device.h"
#include "protocol/identifiers.h"

namespace varlo {

inline constexpr Millis kLinkTimerPeriod{500};
inline constexpr Millis kProbeAnswerPause{1500};  // for the identity reply
inline constexpr Millis kProbeStatePause{500};    // before and after the state query

bool IsMatchingInterface(const HidInterfaceInfo& info);

// What probing one interface learned.
struct ProbeResult {
  bool passed = false;  // it answered the identity query, or took the state query
  HidOpenResult open = HidOpenResult::Ok();  // how opening it went
  std::string identity;  // untrusted text from the device; empty when it told none
};

// What one walk of the interfaces met.
struct FindResult {
  // The first candidate that passed the probe, with what it answered.
  std::optional<Candidate> found;
  std::string identity;
  // The first matching interface whose probe could not even open it, and
  // why; empty path when there was none. A device the user may not open is
  // not "no device".
  std::string unopenedPath;
  HidOpenResult unopened = HidOpenResult::Ok();
  std::string unopenedHolder;  // who holds it, when it was in use and the system can tell
  // The interface the walk ended on when it had the device's identifiers,
  // empty when it ended on another (a mouse, a keyboard); none when it met
  // no interface at all.
  std::optional<std::string> endedOnMatching;
};

// Walks the present interfaces; `found` when a matching one that the
// context's choice accepts passed the probe. A device another channel has
// claimed is passed over: the next matching one is tried. Changes nothing
// in the context.
FindResult FindDeviceReporting(const LinkedDevice& context);
std::optional<Candidate> FindDevice(const LinkedDevice& context);

// Probes the interface at `path` on a temporary channel of its own.
ProbeResult ProbeInterface(HidBackend& backend, Clock& clock, const std::string& path);

// The identity text: data bytes 3.. up to the first zero, as UTF-8.
std::string IdentityText(std::span<const std::uint8_t, kInputDataSize> data);

// What a tick of the link timer did.
struct LinkTick {
  enum Kind {
    Ignored,        // the link is already up
    NoDevice,       // nothing matching answered the probe
    Linked,         // the main channel is open
    ProbeOpenFailed,  // a matching interface could not be opened for the probe
    MainOpenFailed,   // the probe passed but the main channel did not open
  } kind = Ignored;
  std::string path;                        // the interface concerned
  HidOpenResult open = HidOpenResult::Ok();  // why it did not open
  std::string holder;                      // who holds it, for InUse, where known
};

// One tick of the link timer (every kLinkTimerPeriod): nothing while the
// link is up, else finds the device and opens the main channel. A main
// channel that does not open leaves the link down, so the next tick tries
// again.
LinkTick FindAndLink(LinkedDevice& context);

// The system's notice that the interface at `path` has gone: true when it
// was the device, whose link is then down and its channel closed. Arrivals
// need no notice: the next tick finds the device.
bool ForgetRemovedDevice(LinkedDevice& context, const std::string& path);

// Why a device could not be opened, for a person: "this user may not open
// it (Permission denied)", "it is in use by pid 4711 (varlo-iap)"; `holder`
// names who holds it, where known.
std::string OpenRefusalText(const HidOpenResult& open, const std::string& holder);

// Case-insensitive comparison of device paths, as the system's notices differ
// in letter case from the listed paths.
bool SameDevicePath(const std::string& a, const std::string& b);

}  // namespace varlo
