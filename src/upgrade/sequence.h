// The worker that upgrades the master, roll or yaw unit: a machine of
// numbered steps driven by one loop, from the control panel's update mode to
// the unit's restart into its new application.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

#include "link/linked_device.h"
#include "upgrade/run_events.h"
#include "upgrade/firmware_image.h"
#include "upgrade/prepare.h"

namespace varlo {

// The machine's steps, in the order a clean run takes them. The numbers are
// the ones the debug trace prints ("step.value==7").
enum class Step : int {
  PanelUpdateMode = 0,  // the control panel into update mode
  PanelVersion = 1,     // steps 1 to 4: the four versions
  MasterVersion = 2,
  RollVersion = 3,
  YawVersion = 4,
  Bootloader = 5,       // the target into its boot loader
  FirmwareInfo = 6,     // the image's geometry
  Erase = 7,
  FirstPage = 8,        // no phase: the page count starts again
  PageInfo = 9,         // steps 9 to 11, per page
  BlockData = 10,
  Write = 11,
  CrcCheck = 12,        // the flash check after the last page
  Restart = 13,         // back into the application
};

// The number the trace prints for `step`.
constexpr int StepNumber(Step step) { return static_cast<int>(step); }

// Where a step stands between its passes.
enum class SubState : int {
  Send = 0,        // the current request goes out next
  Await = 1,       // its reply is awaited
  AskedState = 2,  // a follow-up question went out; its answer is awaited
  Settle = 3,      // steps 0, 5 and 13: the unit is given time before it is asked
};

// The progress bar of a run: the range is the page count plus
// kProgressBeyondPages, the position is the current page plus
// kProgressFirstPage while pages go out, and the end of the range after the
// restart. Front-ends that name the phase from the position use the same.
inline constexpr std::uint32_t kProgressFirstPage = 2;
inline constexpr std::uint32_t kProgressBeyondPages = 5;
constexpr std::uint32_t ProgressRange(std::uint32_t pageCount) { return pageCount + kProgressBeyondPages; }
constexpr std::uint32_t ProgressAtPage(std::uint32_t page) { return page + kProgressFirstPage; }

// The machine's position, one per run (a station runs several at once). Only
// `value` is touched outside the worker (the launch resets it).
struct UpgradeStep {
  std::atomic<Step> value{Step::PanelUpdateMode};
  bool entered = false;            // the current step's entry actions have run
  SubState subState = SubState::Send;
  unsigned retries = 0;
  std::uint32_t currentPage = 0;
  std::int64_t stepClock = 0;      // clock reading at the step's last send or reception
  // The versions of master, roll and yaw as steps 2 to 4 read them, none
  // where the run did not get that far. For reports once the run has ended.
  std::array<std::optional<std::array<std::uint8_t, 6>>, 3> versions{};
};

// The worker body. Runs the whole upgrade on `device.Channel()`, every wait
// on `device.Waits()`; tells the progress as it goes and, at its end, logs
// LOG_UPGRADE_DONE or LOG_UPGRADE_FAILED. True after
// success. `image` and `prepared` must stay unchanged until it returns.
bool RunUpgradeSequence(LinkedDevice& device, RunEvents& port, const FirmwareImage& image,
                        const PreparedUpgrade& prepared, UpgradeStep& step);

}  // namespace varlo
