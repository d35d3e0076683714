// A release's per-unit result as the tool shows it, the same for one device
// and for a station's devices.
#pragma once

#include <optional>
#include <string>

#include "station/release_run.h"
#include "cli/json_line.h"

namespace varlo::cli {

// A version as a table shows it; "no answer" when the unit gave none.
std::string VersionOrNone(const std::optional<UnitVersion>& version);

// The unit's fields of a JSON "unit" line, from the unit's name to whether
// it confirmed its release version.
JsonLine& AddUnitRow(JsonLine& line, const UnitRow& row);

}  // namespace varlo::cli
