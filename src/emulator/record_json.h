// The emulator's record as JSON, for the summary file of the separate
// process (images travel as their SHA-256, not as bytes).
#pragma once

#include <string>

#include "emulator/device_emulator.h"

namespace varlo {

std::string RecordToJson(const EmulatorRecord& record);

}  // namespace varlo
