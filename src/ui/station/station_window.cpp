/*
 * Builds the widgets once and then keeps them in step with the station model by two timers: one
 * tick lets the station poll for devices, the other turns a fresh set of records into tiles,
 * result rows and a status line. Both timers start in Started, which runs once a file or a profile
 * has been accepted; before that there is no station and the handlers pass nothing on. The buttons
 * hand the operator's wish to the station, and the next redraw shows what came of it.
 */
#include "ui/station/station_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "app/language_choice.h"
#include "app/station_texts.h"

namespace varlo::qt {

namespace {

// Fixes both the grid position of a tile and the opening width of the window. The sixth tile,
// index 5, lands in row 5 / 4 = 1, column 5 % 4 = 1.
constexpr int kTileColumns = 4;
constexpr int kTileWidth = 230;

// The length goes along with the pointer, so a zero byte inside the text does not cut it short.
QString FromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QString DeviceText(const std::string& text) { return FromUtf8(StationDeviceText(text)); }

}  // namespace

// One attached device.
class StationTile final : public QFrame {
public:
  explicit StationTile(QWidget* parent) : QFrame(parent) {
    setFrameShape(QFrame::StyledPanel);
    setFocusPolicy(Qt::TabFocus);  // reachable from the keyboard, so read out
    setFixedWidth(kTileWidth);
    auto* layout = new QVBoxLayout(this);
    // The list order is the order from top to bottom. The members are filled through their
    // addresses, so a new label must be added here too: left out, it stays null and Show would
    // write through it.
    for (QLabel** label : {&m_state, &m_location, &m_identity, &m_versions, &m_phase, &m_units, &m_elapsed}) {
      *label = new QLabel(this);
      (*label)->setTextFormat(Qt::PlainText);  // device text is data, never markup
      layout->addWidget(*label);
    }
    // The tile's width is fixed, so these longer lines wrap and make it taller instead.
    m_versions->setWordWrap(true);
    m_phase->setWordWrap(true);
    m_units->setWordWrap(true);
    m_units->setObjectName(QStringLiteral("tileUnits"));
    QFont bold = m_state->font();
    bold.setBold(true);
    m_state->setFont(bold);
    m_progress = new QProgressBar(this);
    m_progress->setRange(0, 100);
    // Position 5 is counted among the labels already laid out: 0 to 4 are state, location,
    // identity, versions and phase, so the bar lands between phase and units. A change to the
    // label order must change this number too.
    layout->insertWidget(5, m_progress);
    m_state->setObjectName(QStringLiteral("tileState"));
    m_phase->setObjectName(QStringLiteral("tilePhase"));
    m_progress->setObjectName(QStringLiteral("tileProgress"));
  }

  // Sets every changing part of the tile from the one record, so a tile can be reused at each
  // redraw with nothing left over from the last.
  void Show(const StationRecord& r) {
    const StationLook look = StationLookOf(r);
    const QString word = FromUtf8(look.word);
    // Padded to six hex digits: 0x00FF00 must give "00ff00", not "ff00". Without Q_OBJECT the tile
    // counts as a QFrame in style sheets, so the QFrame selector colours it, and the labels as
    // well, since QLabel derives from QFrame.
    setStyleSheet(QStringLiteral("StationTile, QFrame { background: #%1; }").arg(look.rgb, 6, 16, QChar(u'0')));
    m_state->setText(word);
    m_location->setText(DeviceText(r.location));
    m_identity->setText(FromUtf8(StationIdentityLine(r)));
    m_versions->setText(FromUtf8(StationVersionsLine(r)));
    m_phase->setText(FromUtf8(StationPhaseLine(r)));
    m_units->setText(FromUtf8(StationUnitsLine(r)));
    // Hidden when the record has no units, so the tile keeps no empty line for them.
    m_units->setVisible(!r.units.empty());
    // The bar ignores a value outside its range of 0 to 100 and keeps the previous one.
    m_progress->setValue(static_cast<int>(r.percent));
    m_elapsed->setText(r.started ? FromUtf8(StationElapsed(r.elapsedMs)) : QString());
    const QString name = QStringLiteral("Device %1").arg(DeviceText(r.location));
    setAccessibleName(name);
    // Reads the phase back from its label, so it must come after the label is set; a screen reader
    // then gets the same words as the screen.
    setAccessibleDescription(QStringLiteral("%1, %2, %3 percent").arg(word, m_phase->text()).arg(r.percent));
    m_progress->setAccessibleName(name + QStringLiteral(" progress"));
  }

private:
  QLabel* m_state = nullptr;
  QLabel* m_location = nullptr;
  QLabel* m_identity = nullptr;
  QLabel* m_versions = nullptr;
  QLabel* m_phase = nullptr;
  QLabel* m_units = nullptr;  // a release's units and how each came out
  // Blank until the record says its run has started.
  QLabel* m_elapsed = nullptr;
  QProgressBar* m_progress = nullptr;
};

// Creates every widget before connecting signals, and handles a profile last. Without a profile
// the window waits here for a file, with no timer running.
StationWindow::StationWindow(StationWindowSetup setup, QWidget* parent)
    : QWidget(parent), m_model(std::move(setup)) {
  setWindowTitle(QString::fromLatin1(kStationTitle));
  auto* layout = new QVBoxLayout(this);

  auto* top = new QHBoxLayout;
  m_target = new QComboBox(this);
  for (const std::string& name : TargetNamesOf(m_model.Texts())) m_target->addItem(FromUtf8(name));
  // The list index, not the name, is what LoadFirmwareFile gives the model, so the entries must
  // keep the model's order.
  m_target->setCurrentIndex(1);
  m_target->setAccessibleName(QStringLiteral("Target unit"));
  m_file = new QPushButton(Shared(kTextLoadFirmware), this);
  m_file->setAccessibleName(Shared(kTextLoadFirmware));
  m_fileLabel = new QLabel(QString::fromLatin1(kStationNoFile), this);
  m_fileLabel->setTextFormat(Qt::PlainText);
  m_fileLabel->setObjectName(QStringLiteral("file"));
  // A release's name, signer and versions wrap rather than push the buttons out.
  m_fileLabel->setWordWrap(true);
  m_start = new QPushButton(Shared(kTextUpgrade), this);
  m_start->setObjectName(QStringLiteral("start"));
  m_start->setAccessibleName(Shared(kTextUpgrade));
  // There is no station to start yet; Started enables the button.
  m_start->setEnabled(false);
  m_onPlug = new QCheckBox(QStringLiteral("&Upgrade on plug"), this);
  m_onPlug->setObjectName(QStringLiteral("upgradeOnPlug"));
  m_onPlug->setAccessibleName(QStringLiteral("Upgrade on plug"));
  auto* targetLabel = new QLabel(QStringLiteral("&Target:"), this);
  // Lets the label's Alt+T shortcut move the focus to the box, which has no caption of its own.
  targetLabel->setBuddy(m_target);
  top->addWidget(targetLabel);
  top->addWidget(m_target);
  top->addWidget(m_file);
  top->addWidget(m_fileLabel, 1);
  m_stop = new QPushButton(QStringLiteral("&Stop"), this);
  m_stop->setObjectName(QStringLiteral("stop"));
  m_stop->setAccessibleName(QStringLiteral("Stop taking devices"));
  m_stop->hide();
  top->addWidget(m_onPlug);
  top->addWidget(m_start);
  top->addWidget(m_stop);
  layout->addLayout(top);

  m_status = new QLabel(QString::fromLatin1(kStationChooseHint), this);
  m_status->setTextFormat(Qt::PlainText);
  m_status->setObjectName(QStringLiteral("status"));
  m_status->setAccessibleName(QStringLiteral("Station status"));
  layout->addWidget(m_status);

  // A scroll area scrolls a single widget, so the grid sits on this holder, which also becomes the
  // parent of the tiles.
  auto* gridHolder = new QWidget(this);
  m_grid = new QGridLayout(gridHolder);
  m_grid->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setWidget(gridHolder);
  scroll->setAccessibleName(QStringLiteral("Devices"));
  layout->addWidget(scroll, 5);

  // The header also sets the column count: cell c of a result row goes under label c.
  const std::vector<std::string>& header = StationResultHeader();
  m_results = new QTableWidget(0, static_cast<int>(header.size()), this);
  m_results->setObjectName(QStringLiteral("results"));
  QStringList labels;
  for (const std::string& label : header) labels << FromUtf8(label);
  m_results->setHorizontalHeaderLabels(labels);
  m_results->horizontalHeader()->setStretchLastSection(true);
  // Saving writes the model's results, not the table's cells, so an edit made here would be
  // missing from the file.
  m_results->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_results->setAccessibleName(QStringLiteral("Results"));
  layout->addWidget(m_results, 2);
  m_results->setMinimumHeight(120);
  m_save = new QPushButton(QStringLiteral("&Save results as CSV..."), this);
  m_save->setAccessibleName(QStringLiteral("Save results as CSV"));
  layout->addWidget(m_save, 0, Qt::AlignRight);

  connect(m_file, &QPushButton::clicked, this, &StationWindow::OnChooseFile);
  connect(m_start, &QPushButton::clicked, this, &StationWindow::OnStart);
  connect(m_stop, &QPushButton::clicked, this, &StationWindow::OnStop);
  connect(m_onPlug, &QCheckBox::toggled, this, &StationWindow::OnUpgradeOnPlug);
  connect(m_save, &QPushButton::clicked, this, &StationWindow::OnSaveResults);
  m_lookTimer = new QTimer(this);
  connect(m_lookTimer, &QTimer::timeout, this, &StationWindow::OnLookTimer);
  m_redrawTimer = new QTimer(this);
  connect(m_redrawTimer, &QTimer::timeout, this, &StationWindow::OnRedrawTimer);
  // 4 * (230 + 12) + 40 = 1008 wide: the four tiles take 920, which leaves 88 for spacing and
  // borders.
  resize(kTileColumns * (kTileWidth + 12) + 40, 800);
  // Must stay last: it uses the buttons, the timers and the grid, and the check box has to be
  // connected for its change to reach the station.
  if (m_model.HasProfile()) LoadProfile();
}

// The timers are children and are deleted only by the base class, after m_model and m_tiles are
// gone; stopping them first keeps a tick from reaching those. The tiles are children too, so the
// map's pointers need no delete here.
StationWindow::~StationWindow() {
  m_lookTimer->stop();
  m_redrawTimer->stop();
}

QString StationWindow::Shared(unsigned position) const { return QString::fromStdU16String(m_model.Shared(position)); }

void StationWindow::OnChooseFile() {
  const QString path = QFileDialog::getOpenFileName(this, Shared(kTextLoadFirmware), QString(),
                                                    QStringLiteral("Firmware or release files (*.bin *.zip);;All files (*)"));
  if (!path.isEmpty()) LoadFirmwareFile(path);
}

// Returns false so that a caller can report and fail in one statement. The red stays until Started
// clears the style.
bool StationWindow::Refuse(const std::string& why) {
  m_status->setText(FromUtf8(why));
  m_status->setStyleSheet(QStringLiteral("color: red"));
  return false;
}

bool StationWindow::LoadFirmwareFile(const QString& path) {
  std::string refusal;
  // The check box state is passed in because a tick made before the station existed was dropped by
  // OnUpgradeOnPlug. A failure without a reason leaves the status line as it was.
  if (!m_model.LoadFile(path.toStdString(), m_target->currentIndex(), m_onPlug->isChecked(), refusal))
    return refusal.empty() ? false : Refuse(refusal);
  Started();
  return true;
}

bool StationWindow::LoadProfile() {
  // Nothing of the profile is the operator's to change, whatever comes of it.
  m_target->setEnabled(false);
  m_file->setEnabled(false);
  m_file->hide();
  m_onPlug->setEnabled(false);
  // Stays off if the profile is refused; only Started turns it on.
  m_start->setEnabled(false);
  std::string refusal;
  if (!m_model.LoadProfile(refusal)) return Refuse(refusal);
  // Disabling the box stops the operator, not this call. A change from unticked to ticked also
  // emits toggled, which passes the setting to the station.
  m_onPlug->setChecked(m_model.ProfileUpgradeOnPlug());
  m_stop->show();
  Started();
  return true;
}

// Locks target and file, since the station now runs with that choice. The plug box is left alone:
// usable after a chosen file, already disabled by a profile.
void StationWindow::Started() {
  m_target->setEnabled(false);
  m_file->setEnabled(false);
  m_start->setEnabled(true);
  m_fileLabel->setText(FromUtf8(m_model.FileLine()));
  m_status->setStyleSheet({});
  m_status->setText(QString::fromLatin1(kStationLooking));
  m_lookTimer->start(kStationLookMs);
  m_redrawTimer->start(kStationRedrawMs);
  // Draws now instead of one period later; with a station present, this also replaces the looking
  // text by the model's own status line.
  OnRedrawTimer();
}

void StationWindow::OnStart() {
  if (Station* station = m_model.station()) station->StartWaiting();
  OnRedrawTimer();
}

void StationWindow::OnStop() {
  // The running upgrades finish; no device is taken after them.
  if (Station* station = m_model.station()) station->StopTaking();
  // Stopping is final for the operator: no control turns these buttons on again. The timers keep
  // running, so upgrades under way are still drawn to their end.
  m_start->setEnabled(false);
  m_stop->setEnabled(false);
}

void StationWindow::OnUpgradeOnPlug(bool on) {
  if (Station* station = m_model.station()) station->SetUpgradeOnPlug(on);
}

void StationWindow::OnLookTimer() {
  if (Station* station = m_model.station()) station->Poll();
}

// Works in three passes over one set of records: place and update the tiles of present devices,
// delete the tiles of the others, then append new results.
void StationWindow::OnRedrawTimer() {
  if (!m_model.station()) return;
  const std::vector<StationRecord> records = m_model.Refresh();
  std::set<int> shown;
  int index = 0;
  for (const StationRecord& r : records) {
    if (!r.present) continue;
    shown.insert(r.id);
    // A reference into the map: an unknown id gets a null entry, and the new tile is stored
    // through it.
    StationTile*& tile = m_tiles[r.id];
    if (!tile) {
      tile = new StationTile(m_grid->parentWidget());
      tile->setObjectName(QStringLiteral("tile%1").arg(r.id));
    }
    // Adding a tile that is already in the grid moves it, which closes gaps: when the device at
    // index 1 leaves, the tile at index 4 goes from row 1, column 0 to row 0, column 3.
    m_grid->addWidget(tile, index / kTileColumns, index % kTileColumns);
    ++index;
    tile->Show(r);
  }
  for (auto it = m_tiles.begin(); it != m_tiles.end();) {
    if (shown.count(it->first)) {
      ++it;
      continue;
    }
    delete it->second;  // the device went away; its result stays in the table
    it = m_tiles.erase(it);
  }
  // The row count tells how many results are already drawn: with 3 rows and 5 results, rows 3 and
  // 4 are added. This relies on results being appended only; a change to an earlier one would not
  // show.
  for (int row = m_results->rowCount(); row < static_cast<int>(m_model.Results().size()); ++row) {
    const std::vector<std::string>& cells = m_model.Results()[static_cast<std::size_t>(row)];
    m_results->insertRow(row);
    for (std::size_t c = 0; c < cells.size(); ++c)
      m_results->setItem(row, static_cast<int>(c), new QTableWidgetItem(FromUtf8(cells[c])));
  }
  m_status->setText(FromUtf8(m_model.StatusLine(records)));
}

void StationWindow::OnSaveResults() {
  const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Save results"), QStringLiteral("station.csv"),
                                                    QStringLiteral("CSV files (*.csv)"));
  if (path.isEmpty()) return;
  if (!SaveResults(path)) m_status->setText(QStringLiteral("The results could not be saved to ") + path);
}

bool StationWindow::SaveResults(const QString& path) const { return m_model.SaveResults(path.toStdString()); }

}  // namespace varlo::qt
