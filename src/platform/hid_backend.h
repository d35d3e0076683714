// The seam between the portable program and the system's raw HID access.
//
// Everything above this header is the same on every platform; each backend
// (Linux hidraw, Windows HID with overlapped I/O, the virtual-device socket of
// the emulator, the in-process emulator) lives behind it and absorbs its own
// quirks, such as the leading report-identifier byte.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "platform/clock.h"

namespace varlo {

inline constexpr std::size_t kOutputReportSize = 65;  // report id 0x00 + 64 data bytes
inline constexpr std::size_t kInputDataSize = 64;     // data bytes, report id already removed

using OutputReport = std::array<std::uint8_t, kOutputReportSize>;
using InputData = std::array<std::uint8_t, kInputDataSize>;

// One present HID interface as the system lists it.
struct HidInterfaceInfo {
  std::string path;
  // False when the interface's attributes could not be read (no access, gone
  // between listing and asking); the numbers below are then meaningless.
  bool attributesKnown = false;
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::uint16_t versionNumber = 0;
  // Where the device sits, a name that survives a replug on the same port
  // while the path may change: "usb:1-1.4" (the USB port path), the location
  // path Windows reports, "vdev:NAME" for a virtual device. Empty when the
  // system does not say.
  std::string location;
};

// Whether another channel holds a device's exclusive claim, and who, where
// the system can tell ("pid 4711 (varlo-iap)"); empty holder otherwise.
struct HidClaim {
  bool claimed = false;
  std::string holder;
};

// The vendor and product numbers the open device itself reports.
struct HidDeviceIds {
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
};

enum class HidReadStatus {
  Report,   // a full input report arrived
  Empty,    // the read completed without data
  Nothing,  // nothing within the wait, cancelled, or the read failed
  Gone,     // the system reports the device as no longer connected
};

enum class HidWriteStatus {
  Written,   // all 65 bytes went out
  TimedOut,  // not completed within the wait; the request was cancelled
  Failed,    // failed for another reason (also: cancelled by Cancel)
  Gone,      // the system reports the device as no longer connected
};

// One open handle on a device path. Read and Write are called by at most one
// thread each at a time; Cancel and the destructor may come from any thread.
class HidHandle {
public:
  virtual ~HidHandle() = default;

  // One read of one input report, waiting at most `wait`. A timed-out request
  // is cancelled before returning, so the next read starts clean.
  virtual HidReadStatus Read(InputData& destination, Millis wait) = 0;

  // One write of exactly one 65-byte output report, waiting at most `wait`.
  virtual HidWriteStatus Write(const OutputReport& report, Millis wait) = 0;

  // Ends an operation in flight, and every later one, in failure. The system
  // resource stays allocated until the handle object is destroyed, so a
  // thread still inside Read or Write never touches a closed or reused one.
  virtual void Cancel() = 0;
};

// Why an Open did not give handles. The system's own error is kept so the
// user can be told the real reason (a node they may not open is not "no
// device").
enum class HidOpenStatus {
  Opened,
  NotFound,      // no such path, or the device is not there (any more)
  AccessDenied,  // the system refused the user access (EACCES, EPERM, ERROR_ACCESS_DENIED)
  Failed,        // anything else, including a path that is not a HID device
  InUse,         // another channel (of this or another process) holds the device's claim
};

struct HidOpenResult {
  HidOpenStatus status = HidOpenStatus::Failed;
  // In the category of the system that reported it, chosen by the backend
  // (errno values in the generic category, Windows error codes in the system
  // category), so that SystemErrorText gives the system's own words; empty
  // when none applies.
  std::error_code error;

  static HidOpenResult Ok() { return {HidOpenStatus::Opened, {}}; }
  static HidOpenResult Fail(HidOpenStatus why, std::error_code error = {}) { return {why, error}; }
  explicit operator bool() const { return status == HidOpenStatus::Opened; }
};

struct HidHandles {
  std::shared_ptr<HidHandle> read;
  std::shared_ptr<HidHandle> write;  // may be the same object as `read`
  // What the opened device says it is, asked on the open handle itself,
  // where the backend can ask: a node that changed hands between listing and
  // opening shows here before any report is written to it.
  std::optional<HidDeviceIds> ids;
};

class HidBackend {
public:
  virtual ~HidBackend() = default;

  // The present HID interfaces, in the system's order.
  virtual std::vector<HidInterfaceInfo> Enumerate() = 0;

  // Opens a read handle and a write handle on `path`. Both or neither: on
  // failure nothing stays open and the result says why.
  //
  // The handles hold the device's exclusive claim: while any channel has them
  // open, every other Open of the same device, from this process or another,
  // fails with InUse. The claim ends when the handles are cancelled or
  // destroyed, and with the process, so a crash never leaves a device locked.
  virtual HidOpenResult Open(const std::string& path, HidHandles& handles) = 0;

  // Whether the device at `path` is claimed now, without opening it for
  // reports and without disturbing the holder. A backend whose devices know
  // no claim (a scripted one) keeps this answer: never claimed.
  virtual HidClaim QueryClaim(const std::string& path) {
    (void)path;
    return {};
  }

  // Installs the function told the path of every interface that goes away.
  // It may be called on any thread; the receiver moves it to its own.
  virtual void SetRemovalHandler(std::function<void(const std::string& path)> handler) = 0;
};

}  // namespace varlo
