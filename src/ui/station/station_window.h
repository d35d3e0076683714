// The station window: the technician picks the target unit and the
// firmware file once; one tile per attached device shows its run; a start
// button upgrades every waiting device and "Upgrade on plug" does so for
// each device as it arrives; the results table below can be saved as CSV.
// A thin front-end of the station core: worker threads never touch a
// widget, the window reads the station's snapshot on its own timer.
#pragma once

#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "station/station.h"
#include "station/station_records.h"
#include "config/language_texts.h"

class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QPushButton;
class QTableWidget;
class QTimer;

namespace varlo::qt {

class StationTile;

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

// How often the window looks for devices and redraws the tiles.
inline constexpr int kStationLookMs = 500;
inline constexpr int kStationRedrawMs = 250;

class StationWindow final : public QWidget {
  Q_OBJECT

public:
  explicit StationWindow(StationWindowSetup setup, QWidget* parent = nullptr);
  ~StationWindow() override;

  // What the file button does once a file is chosen: a firmware file for
  // the chosen target, or a release for every unit; false (with the red
  // line shown) when the file cannot be used. The choice is then fixed.
  bool LoadFirmwareFile(const QString& path);
  // What the window does with a profile: its release checked against the
  // profile and shown read-only; false (with the red line shown, nothing
  // to start) when the profile or its release is refused.
  bool LoadProfile(const QString& path);
  // The results table as CSV, written whole; false when it could not be.
  bool SaveResults(const QString& path) const;

  // Null until a firmware file is loaded.
  Station* Model() { return m_station.get(); }
  // Runs are linking or running: closing now leaves them behind.
  bool Busy() const;

public slots:
  void OnChooseFile();
  void OnStart();
  void OnStop();
  void OnUpgradeOnPlug(bool on);
  void OnSaveResults();
  void OnLookTimer();
  void OnRedrawTimer();

private:
  QString Shared(unsigned position) const;
  void AddResultRow(const StationRecord& record);
  bool Refuse(const QString& why);
  std::vector<std::string> KeyFolders() const;
  // Starts the station with the loaded release, or with `image` for the
  // chosen target; `file` names what was loaded.
  void StartStation(std::shared_ptr<const ReleaseCheck> release, FirmwareImage image, const std::string& file);

  StationWindowSetup m_setup;
  std::unique_ptr<Station> m_station;

  QComboBox* m_target = nullptr;
  QPushButton* m_file = nullptr;
  QLabel* m_fileLabel = nullptr;
  QPushButton* m_start = nullptr;
  QPushButton* m_stop = nullptr;  // with a profile only
  QCheckBox* m_onPlug = nullptr;
  QLabel* m_status = nullptr;
  QGridLayout* m_grid = nullptr;
  QTableWidget* m_results = nullptr;
  QPushButton* m_save = nullptr;
  QTimer* m_lookTimer = nullptr;
  QTimer* m_redrawTimer = nullptr;

  std::unique_ptr<StationRecords> m_records;  // the profile's log folder
  std::map<int, StationTile*> m_tiles;
  std::set<int> m_resultIds;
};

}  // namespace varlo::qt
