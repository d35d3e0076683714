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

#include "app/station_window_model.h"

class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QPushButton;
class QTableWidget;
class QTimer;

namespace varlo::qt {

class StationTile;

class StationWindow final : public QWidget {
  Q_OBJECT

public:
  explicit StationWindow(StationWindowSetup setup, QWidget* parent = nullptr);
  ~StationWindow() override;

  // What the file button does once a file is chosen: a firmware file for
  // the chosen target, or a release for every unit; false (with the red
  // line shown) when the file cannot be used. The choice is then fixed.
  bool LoadFirmwareFile(const QString& path);
  // The results table as CSV, written whole; false when it could not be.
  bool SaveResults(const QString& path) const;

  // Null until a firmware file is loaded.
  Station* Model() { return m_model.station(); }
  // Runs are linking or running: closing now leaves them behind.
  bool Busy() const { return m_model.Busy(); }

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
  bool Refuse(const std::string& why);
  // What the window does with the setup's profile: its release checked
  // against the profile and shown read-only; false (with the red line
  // shown, nothing to start) when the profile or its release is refused.
  bool LoadProfile();
  // The controls once the station runs.
  void Started();

  StationWindowModel m_model;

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

  std::map<int, StationTile*> m_tiles;
};

}  // namespace varlo::qt
