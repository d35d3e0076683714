// What the tool's station shows: live lines on a terminal (one per device,
// redrawn), plain lines elsewhere (one per device and event), or JSON (every
// event with the device's location and identity, each device's own result,
// then a summary); and the closing table.
#pragma once

#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "station/station.h"
#include "cli/err_writer.h"
#include "cli/json_line.h"

namespace varlo::cli {

// The target's keyword in a station's results when every device gets a
// release.
inline constexpr const char* kReleaseKeyword = "release";

struct StationViewOptions {
  bool json = false;
  bool live = false;  // redrawn lines on a terminal (standard error)
  std::string target;  // the target's keyword, or kReleaseKeyword
  bool release = false;  // every device gets a release
  std::string signer;    // the release's, as SignerText names it
};

// What the summary counts: devices linked, and how many of them are done
// and failed.
struct StationCounts {
  long long devices = 0;
  long long done = 0;
  long long failed = 0;
};
StationCounts CountsOf(const std::vector<StationRecord>& records);

class StationView {
public:
  StationView(std::ostream& out, std::ostream& err, StationViewOptions options);

  // From the station's runs, on any thread.
  void OnEvent(const StationEvent& event);

  // Live mode: redraws the device lines from `records`. Main thread.
  void Draw(const std::vector<StationRecord>& records);

  // A plain message of the station itself (stopping, abandoning).
  void Note(const std::string& text);

  // The table (or the JSON summary) of `records`, and the exit code it
  // comes to: 0 every device done, 1 any not, 3 none.
  int Finish(const std::vector<StationRecord>& records, const std::string& imageSha256, bool interrupted,
             bool abandoned);

  // A growing summary while the station keeps running (JSON only).
  void Summary(const StationCounts& counts, const std::string& imageSha256);

private:
  void EventJson(const StationEvent& event);
  void UnitsJson(const StationRecord& record);
  void EventPlain(const StationEvent& event);
  // The escape sequences that erase the live lines drawn last.
  std::string ClearLive();
  JsonLine SummaryLine(const StationCounts& counts, const std::string& imageSha256) const;

  std::ostream& m_out;
  ErrWriter m_err;
  StationViewOptions m_options;
  std::mutex m_mutex;  // one line at a time from the runs' threads
  std::size_t m_drawnLines = 0;
  std::string m_drawn;
};

// The versions of master, roll and yaw read, "m=01.02… r=… y=…", or "-".
std::string VersionsText(const StationRecord& record);
// "12.3 s".
std::string DurationText(std::int64_t ms);
// Exit code of a finished station: 0 all done, 1 any not, 3 none found.
int StationExitCode(const std::vector<StationRecord>& records);

}  // namespace varlo::cli
