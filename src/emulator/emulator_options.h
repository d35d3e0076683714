// What an emulated device looks like when it powers up, how fast it answers
// and which faults it plays. Plain data: the command-line tool and the tests
// fill it in, the emulator only reads it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "platform/clock.h"
#include "protocol/run_state.h"
#include "protocol/units.h"

namespace varlo {

// The emulator's name for the protocol's run state; a unit is always in its
// application or its boot loader, never Unknown.
using RunState = UnitRunState;

inline constexpr std::size_t kMaxUnitFlash = 1'048'576;
inline constexpr std::size_t kMaxPanelPages = 255;

struct UnitOptions {
  RunState runState = RunState::Application;
  std::array<std::uint8_t, 6> version{1, 0, 0, 0, 0, 0};
  std::size_t flashSize = kMaxUnitFlash;  // the panel keeps at most 255 pages of it
};

struct TimingModel {
  Millis reportLatency{1};  // one USB full-speed frame per report
  Millis eraseTime{500};
  Millis pageWriteTime{5};
  Millis restartTime{100};  // a restarting unit answers nothing meanwhile
};

// Every probability is drawn from one generator seeded with `seed`, in the
// order the device meets the events, so a seed replays the same faults for
// the same host conversation.
struct FaultOptions {
  std::uint32_t seed = 1;
  double dropChunk = 0;      // a numbered chunk (ORDER_BLOCK_DATA) of the host is lost
  // A bare repair chunk is lost. The next one then lands in the lost one's
  // place (bare chunks carry no index), so the page fails its CRC at write.
  double dropBareChunk = 0;
  double dropReply = 0;      // a reply is lost on its way to the host
  // Losses of replies start only after this many replies were sent ...
  std::uint64_t dropReplyAfterReplies = 0;
  // ... and, when set, only once a request of this kind was seen (a name of
  // the request counts, e.g. "ORDER_ERASE").
  std::string dropReplyAfterRequest;
  double corruptSum = 0;        // a reply leaves with a wrong report sum
  double strayReport = 0;       // after a reply, an unsolicited report follows
  double wrongPageBitmap = 0;   // a chunk bitmap names the next page instead
  int refuseErase = 0;          // the first n erases answer result 1
  int refuseWrite = 0;          // the first n page writes answer result 1
  std::set<std::uint8_t> silentUnits;       // unit addresses that never answer
  // Unit addresses whose run-state answer names no state (2): the launch
  // cannot tell where they stand and leaves them alone.
  std::set<std::uint8_t> invalidStateUnits;
  // Unit addresses whose application never starts: told to run it, they
  // restart into their boot loader again (the upgrade itself still counts).
  std::set<std::uint8_t> bootLoaderAfterRestart;
  std::optional<std::uint64_t> unplugAfterReports;  // host reports, then gone
};

// Answers a real device may give and the host must cope with.
struct ReplyQuirks {
  // The mode the panel really takes on ORDER_SETMODE_UPDATE (it asks for 1).
  std::optional<std::uint8_t> panelModeAfterSwitch;
  // Bytes of 0x00 after the panel's mode report (it is exactly 4 bytes).
  std::size_t modeReportExtraBytes = 0;
  // Bytes after every run-state reply, up to a 53-byte payload.
  std::size_t runStateExtraBytes = 0;
};

struct EmulatorOptions {
  UnitOptions panel;
  UnitOptions master;
  UnitOptions roll;
  UnitOptions yaw;
  std::uint8_t panelMode = 0;  // 0 normal, 1 command mode
  bool answerIdentity = true;
  std::string identity = "Varlo emulator";
  TimingModel timing;
  FaultOptions faults;
  ReplyQuirks quirks;
  // The version a unit reports once it runs an image, by the SHA-256 (lower-
  // case hex) of the image as its flash holds it: padded to whole pages. An
  // image not named here leaves the unit's version as it was.
  std::map<std::string, std::array<std::uint8_t, 6>> imageVersions;

  // The options of the unit at `address`; the yaw unit's for any address
  // that names none of the others.
  UnitOptions& Unit(std::uint8_t address) {
    switch (address) {
      case kPanelAddress: return panel;
      case kMasterAddress: return master;
      case kRollAddress: return roll;
      default: return yaw;
    }
  }
};

}  // namespace varlo
