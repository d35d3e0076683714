// What a station window shows of each device run, toolkit-free: the tile's
// lines, its state word and colour, the results table's cells and the CSV
// they are saved as. The Qt and the Win32 station windows both show these,
// so the two say the same about the same run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "station/station.h"

namespace varlo {

// The word, and the colour behind it (0xRRGGBB), for a run's state; the word
// says it without the colour.
struct StationLook {
  std::string word;
  std::uint32_t rgb = 0;
};
StationLook StationLookOf(const StationRecord& record);

// Text from the device or a file name, made one safe line.
std::string StationDeviceText(const std::string& text);
// "master 01.02.03.04.05.06, roll …", or "versions: -".
std::string StationVersionsLine(const StationRecord& record);
// "12.3 s".
std::string StationElapsed(std::int64_t ms);
// What the run does now, or what it came to.
std::string StationPhaseLine(const StationRecord& record);
// A release's units as they stand; empty for a single image.
std::string StationUnitsLine(const StationRecord& record);
// "(no identity)" when the device told none.
std::string StationIdentityLine(const StationRecord& record);
// "3 attached: 1 waiting, 1 running, 1 done, 0 failed" over the present runs.
std::string StationCountsLine(const std::vector<StationRecord>& records);

// The results table: its header and one row per ended run.
const std::vector<std::string>& StationResultHeader();
std::vector<std::string> StationResultCells(const StationRecord& record, const Station& station);

// Rows (the header first) as CSV, every cell quoted.
std::string StationResultsCsv(const std::vector<std::vector<std::string>>& rows);

inline constexpr const char* kStationTitle = "Varlo_IAP Station";
inline constexpr const char* kStationChooseHint =
    "Choose the target unit and the firmware file; the attached devices show here.";
inline constexpr const char* kStationNoFile = "No firmware file";
inline constexpr const char* kStationLooking = "Looking for devices.";

}  // namespace varlo
