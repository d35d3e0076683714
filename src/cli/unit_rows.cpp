/*
 * Renders one unit's release result as text and JSON fields, with "no answer" standing in for a
 * missing version.
 */
#include "cli/unit_rows.h"

#include "protocol/units.h"

namespace varlo::cli {

std::string VersionOrNone(const std::optional<UnitVersion>& version) {
  return version ? FormatUnitVersion(*version) : "no answer";
}

JsonLine& AddUnitRow(JsonLine& line, const UnitRow& row) {
  // The target indexes the name table unchecked, so it must be a valid unit index.
  return line.Add("unit", kUnitNames[row.plan.target])
      .Add("before", VersionOrNone(row.plan.current))
      .Add("release", FormatUnitVersion(row.plan.release))
      .Add("plan", PlanActionText(row.plan.action))
      .Add("result", UnitResultText(row.result))
      .Add("after", VersionOrNone(row.after))
      .Add("confirmed", row.confirmed);
}

}  // namespace varlo::cli
