// The worker that upgrades the master, roll or yaw unit: a machine of
// numbered steps driven by one loop, from the control panel's update mode to
// the unit's restart into its new application.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

#include "link/device_context.h"
#include "platform/dialog_port.h"
#include "upgrade/firmware_image.h"
#include "upgrade/prepare.h"

namespace varlo {

// The machine's position. One per process: there is never more than one run.
// Only `value` is touched outside the worker (the launch resets it).
struct UpgradeStep {
  std::atomic<int> value{0};       // current step, 0 to 13
  bool entered = false;            // the current step's entry actions have run
  int subState = 0;                // phase inside the step, 0 to 2
  unsigned retries = 0;
  std::uint32_t currentPage = 0;
  std::int64_t stepClock = 0;      // clock reading at the step's last send or reception
  // The versions of master, roll and yaw as steps 2 to 4 read them, none
  // where the run did not get that far. For reports once the run has ended.
  std::array<std::optional<std::array<std::uint8_t, 6>>, 3> versions{};
};

// The worker body. Runs the whole upgrade on `device.mainChannel`, every wait
// on `device.clock`; sends the progress as it goes and, at its end, clears
// `device.busy` and posts LOG_UPGRADE_DONE or LOG_UPGRADE_FAILED. True after
// success. `image` and `prepared` must stay unchanged until it returns.
bool RunUpgradeSequence(DeviceContext& device, DialogPort& port, const FirmwareImage& image,
                        const PreparedUpgrade& prepared, UpgradeStep& step);

}  // namespace varlo
