#include "upgrade/sequence.h"

namespace varlo {

bool RunUpgradeSequence(DeviceContext& device, DialogPort& port, const FirmwareImage&,
                        const PreparedUpgrade&, UpgradeStep& step) {
  // First landing: the step machine follows.
  step.value = 0;
  device.busy = false;
  port.PostLog(LOG_UPGRADE_FAILED);
  return false;
}

}  // namespace varlo
