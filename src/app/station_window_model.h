// The station window without a toolkit: what the technician's choices come
// to (a firmware file for the chosen target, a release for every unit, or a
// locked profile), the station started with them, and the results of the
// runs that ended. The Qt and the Win32 station windows are thin views of
// it; neither holds a decision of its own.
//
// One thread: the window's. The station's runs report on their own threads
// into the station's snapshot, which the window reads on its timer.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/language_texts.h"
#include "station/station.h"
#include "station/station_records.h"

namespace varlo {

struct StationWindowSetup {
  HidBackend& backend;
  Clock& clock;
  LanguageTexts texts;
  std::size_t block = 0;  // the language block of the shared texts
  // Tests give each emulated device its own virtual clock.
  std::function<Clock&(const std::string& path)> clockFor;
  // Where every started run is recorded; nowhere when empty.
  std::string historyPath;
  // Each device's conversation is recorded to this file, numbered per device
  // (RecordingFileForDevice); nothing is recorded when empty.
  std::string recordFile;
  // The folders of the keys a release must be signed by; the product's
  // (TrustedKeyFolders) when empty.
  std::vector<std::string> keyFolders;
  // A release without a trusted signature, or one older than what a
  // device's units run, is taken too.
  bool allowUnsigned = false;
  bool allowOlder = false;
  // A locked station profile: the window runs its release and offers the
  // operator start and stop only. None when empty.
  std::string profile;
};

// What both station programs start with over `backend`: the texts of the
// Config folder in the user's language, the user's history, a recording
// when VARLO_IAP_RECORD asks for one, and the command line's --profile
// FILE, --allow-unsigned and --allow-older (the program's name left out).
// Nothing, with `error` set, on any other argument.
std::optional<StationWindowSetup> StationSetupFromArguments(HidBackend& backend,
                                                            const std::vector<std::string>& arguments,
                                                            std::string& error);

// How often a station window looks for devices and redraws the tiles.
inline constexpr int kStationLookMs = 500;
inline constexpr int kStationRedrawMs = 250;

// The program name the station window's runs are recorded under.
inline constexpr const char* kStationProgram = "Varlo_IAP_Station";

class StationWindowModel {
public:
  explicit StationWindowModel(StationWindowSetup setup);
  ~StationWindowModel();  // waits for the runs' threads
  StationWindowModel(const StationWindowModel&) = delete;
  StationWindowModel& operator=(const StationWindowModel&) = delete;

  // A firmware file for target `targetIndex`, or a release for every unit;
  // the station then starts. False with `refusal` set (a line to show in
  // red) when the file cannot be used, or when a station already runs.
  bool LoadFile(const std::string& path, int targetIndex, bool upgradeOnPlug, std::string& refusal);
  // The setup's profile: its release checked against the profile, and the
  // station started with it. False with `refusal` set when refused.
  bool LoadProfile(std::string& refusal);
  // Whether the profile asks for upgrade on plug; valid after LoadProfile.
  bool ProfileUpgradeOnPlug() const { return m_profileOnPlug; }

  bool HasProfile() const { return !m_setup.profile.empty(); }
  // What was loaded, for the line beside the file button.
  const std::string& FileLine() const { return m_fileLine; }

  // Null until a file or the profile was loaded.
  Station* station() { return m_station.get(); }
  bool Busy() const { return m_station && m_station->Busy(); }

  // The station's runs now; a run that ended since the last look gets its
  // results row (and its records in the profile's log folder).
  std::vector<StationRecord> Refresh();
  // The counts of the devices by state, then one line per device the
  // station cannot open, with the system's reason.
  std::string StatusLine(const std::vector<StationRecord>& records) const;
  // The results table's rows, one per ended run, in the order they ended.
  const std::vector<std::vector<std::string>>& Results() const { return m_results; }
  // The results with their header as CSV, written whole; false when not.
  bool SaveResults(const std::string& path) const;

  // A text of the shared language block (button captions).
  std::u16string Shared(unsigned position) const;
  const LanguageTexts& Texts() const { return m_setup.texts; }
  const StationWindowSetup& Setup() const { return m_setup; }

private:
  std::vector<std::string> KeyFolders() const;
  void Start(std::shared_ptr<const ReleaseCheck> release, FirmwareImage image, const std::string& file,
             int targetIndex, bool upgradeOnPlug);

  StationWindowSetup m_setup;
  std::unique_ptr<StationRecords> m_records;  // the profile's log folder
  std::unique_ptr<Station> m_station;
  std::string m_fileLine;
  bool m_profileOnPlug = false;
  std::vector<std::vector<std::string>> m_results;
  std::set<int> m_resultIds;
};

}  // namespace varlo
