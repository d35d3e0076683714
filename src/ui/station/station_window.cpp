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

#include <atomic>
#include <cstdio>
#include <memory>

#include "app/language_choice.h"
#include "station/release_run.h"
#include "app/release_trust.h"
#include "app/station_profile.h"
#include "station/station_records.h"
#include "app/window_recording.h"
#include "config/log_texts.h"
#include "platform/utf.h"
#include "protocol/units.h"
#include "release/release_file.h"
#include "upgrade/restart_check.h"
#include "upgrade/verified.h"

namespace varlo::qt {

namespace {

constexpr int kTileColumns = 4;
constexpr int kTileWidth = 230;

QString FromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Text from the device shown as one plain line: no control characters.
QString DeviceText(const std::string& text) {
  QString shown = FromUtf8(text);
  for (QChar& c : shown)
    if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format) c = QChar(u'?');
  return shown;
}

QString Versions(const StationRecord& r) {
  static constexpr const char* kLetters[] = {"master ", "roll ", "yaw "};
  QStringList parts;
  for (std::size_t unit = 0; unit < r.versions.size(); ++unit) {
    if (!r.versions[unit]) continue;
    QString version;
    for (std::size_t i = 0; i < r.versions[unit]->size(); ++i)
      version += QStringLiteral("%1%2").arg(i ? "." : "").arg((*r.versions[unit])[i], 2, 16, QChar(u'0')).toUpper();
    parts << QString::fromLatin1(kLetters[unit]) + version;
  }
  return parts.isEmpty() ? QStringLiteral("versions: -") : parts.join(QStringLiteral(", "));
}

QString Elapsed(std::int64_t ms) { return QStringLiteral("%1 s").arg(static_cast<double>(ms) / 1000.0, 0, 'f', 1); }

// The word, and the colour behind it, for each state; the word says it
// without the colour.
struct Look {
  QString word;
  const char* colour;
};
Look LookOf(const StationRecord& r) {
  switch (r.state) {
    case StationState::Done: return {QStringLiteral("DONE"), "#c8e6c9"};
    case StationState::Failed: return {r.abandoned ? QStringLiteral("ABANDONED") : QStringLiteral("FAILED"), "#ffcdd2"};
    case StationState::Running: return {QStringLiteral("RUNNING"), "#bbdefb"};
    case StationState::Waiting: break;
  }
  return {r.linked ? QStringLiteral("WAITING") : QStringLiteral("LINKING"), "#eeeeee"};
}

QString PhaseLine(const StationRecord& r) {
  if (r.state == StationState::Running) {
    const std::string unit = RunningUnitText(r);
    if (unit.empty()) return FromUtf8(r.release ? "reading versions" : PhaseText(r.phase));
    return FromUtf8(unit + ": " + PhaseText(r.phase));
  }
  if (r.state == StationState::Waiting) return r.linked ? QStringLiteral("waiting for start") : QStringLiteral("linking");
  if (!r.restart.empty()) return FromUtf8(r.result + ", " + RestartPhrase(r.restart));
  return FromUtf8(r.result);
}

// A release's units as they stand, or nothing for a single image.
QString UnitsLine(const StationRecord& r) { return FromUtf8(ReleaseUnitsText(r)); }

// What a run's result rests on, as the tool and the history say it.
QString Guarantees(const StationRecord& r) {
  if (!r.units.empty()) return UnitsLine(r);
  if (r.verified.empty()) return QStringLiteral("-");
  std::string text = GuaranteePhrase(r.verified);
  if (!r.restart.empty()) text += "; " + RestartPhrase(r.restart);
  return FromUtf8(text);
}

// A null port: the file's refusal comes back as a log code to show.
class FileCheckPort final : public RunEvents {
public:
  void Log(unsigned code) override { lastCode = code; }
  void Progress(ProgressValue, std::uint32_t) override {}
  void ResetProgress() override {}
  void Line(std::string_view text, LogColor) override { lastLine = std::string(text); }
  void ClearLog() override {}
  unsigned lastCode = LOG_FILE_LOADED;
  std::string lastLine;
};

}  // namespace

// One attached device.
class StationTile final : public QFrame {
public:
  explicit StationTile(QWidget* parent) : QFrame(parent) {
    setFrameShape(QFrame::StyledPanel);
    setFocusPolicy(Qt::TabFocus);  // reachable from the keyboard, so read out
    setFixedWidth(kTileWidth);
    auto* layout = new QVBoxLayout(this);
    for (QLabel** label : {&m_state, &m_location, &m_identity, &m_versions, &m_phase, &m_units, &m_elapsed}) {
      *label = new QLabel(this);
      (*label)->setTextFormat(Qt::PlainText);  // device text is data, never markup
      layout->addWidget(*label);
    }
    m_versions->setWordWrap(true);
    m_phase->setWordWrap(true);
    m_units->setWordWrap(true);
    m_units->setObjectName(QStringLiteral("tileUnits"));
    QFont bold = m_state->font();
    bold.setBold(true);
    m_state->setFont(bold);
    m_progress = new QProgressBar(this);
    m_progress->setRange(0, 100);
    layout->insertWidget(5, m_progress);
    m_state->setObjectName(QStringLiteral("tileState"));
    m_phase->setObjectName(QStringLiteral("tilePhase"));
    m_progress->setObjectName(QStringLiteral("tileProgress"));
  }

  void Show(const StationRecord& r) {
    const Look look = LookOf(r);
    setStyleSheet(QStringLiteral("StationTile, QFrame { background: %1; }").arg(QString::fromLatin1(look.colour)));
    m_state->setText(look.word);
    m_location->setText(DeviceText(r.location));
    m_identity->setText(r.identity.empty() ? QStringLiteral("(no identity)") : DeviceText(r.identity));
    m_versions->setText(Versions(r));
    m_phase->setText(PhaseLine(r));
    m_units->setText(UnitsLine(r));
    m_units->setVisible(!r.units.empty());
    m_progress->setValue(static_cast<int>(r.percent));
    m_elapsed->setText(r.started ? Elapsed(r.elapsedMs) : QString());
    const QString name = QStringLiteral("Device %1").arg(DeviceText(r.location));
    setAccessibleName(name);
    setAccessibleDescription(QStringLiteral("%1, %2, %3 percent").arg(look.word, m_phase->text()).arg(r.percent));
    m_progress->setAccessibleName(name + QStringLiteral(" progress"));
  }

private:
  QLabel* m_state = nullptr;
  QLabel* m_location = nullptr;
  QLabel* m_identity = nullptr;
  QLabel* m_versions = nullptr;
  QLabel* m_phase = nullptr;
  QLabel* m_units = nullptr;  // a release's units and how each came out
  QLabel* m_elapsed = nullptr;
  QProgressBar* m_progress = nullptr;
};

StationWindow::StationWindow(StationWindowSetup setup, QWidget* parent) : QWidget(parent), m_setup(std::move(setup)) {
  setWindowTitle(QStringLiteral("Varlo_IAP Station"));
  auto* layout = new QVBoxLayout(this);

  auto* top = new QHBoxLayout;
  m_target = new QComboBox(this);
  for (const std::string& name : TargetNamesOf(m_setup.texts)) m_target->addItem(FromUtf8(name));
  m_target->setCurrentIndex(1);
  m_target->setAccessibleName(QStringLiteral("Target unit"));
  m_file = new QPushButton(Shared(kTextLoadFirmware), this);
  m_file->setAccessibleName(Shared(kTextLoadFirmware));
  m_fileLabel = new QLabel(QStringLiteral("No firmware file"), this);
  m_fileLabel->setTextFormat(Qt::PlainText);
  m_fileLabel->setObjectName(QStringLiteral("file"));
  // A release's name, signer and versions wrap rather than push the buttons out.
  m_fileLabel->setWordWrap(true);
  m_start = new QPushButton(Shared(kTextUpgrade), this);
  m_start->setObjectName(QStringLiteral("start"));
  m_start->setAccessibleName(Shared(kTextUpgrade));
  m_start->setEnabled(false);
  m_onPlug = new QCheckBox(QStringLiteral("&Upgrade on plug"), this);
  m_onPlug->setObjectName(QStringLiteral("upgradeOnPlug"));
  m_onPlug->setAccessibleName(QStringLiteral("Upgrade on plug"));
  auto* targetLabel = new QLabel(QStringLiteral("&Target:"), this);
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

  m_status = new QLabel(QStringLiteral("Choose the target unit and the firmware file; the attached devices show here."), this);
  m_status->setTextFormat(Qt::PlainText);
  m_status->setObjectName(QStringLiteral("status"));
  m_status->setAccessibleName(QStringLiteral("Station status"));
  layout->addWidget(m_status);

  auto* gridHolder = new QWidget(this);
  m_grid = new QGridLayout(gridHolder);
  m_grid->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setWidget(gridHolder);
  scroll->setAccessibleName(QStringLiteral("Devices"));
  layout->addWidget(scroll, 5);

  m_results = new QTableWidget(0, 8, this);
  m_results->setObjectName(QStringLiteral("results"));
  m_results->setHorizontalHeaderLabels({QStringLiteral("Device"), QStringLiteral("Identity"), QStringLiteral("Versions read"),
                                        QStringLiteral("Image SHA-256"), QStringLiteral("Signer"), QStringLiteral("Guarantee"),
                                        QStringLiteral("Result"), QStringLiteral("Duration")});
  m_results->horizontalHeader()->setStretchLastSection(true);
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
  resize(kTileColumns * (kTileWidth + 12) + 40, 800);
  if (!m_setup.profile.empty()) LoadProfile(QString::fromStdString(m_setup.profile));
}

StationWindow::~StationWindow() {
  m_lookTimer->stop();
  m_redrawTimer->stop();
  m_station.reset();  // waits for the runs' threads
}

QString StationWindow::Shared(unsigned position) const {
  return QString::fromStdU16String(m_setup.texts.Text(position, m_setup.block));
}

bool StationWindow::Busy() const { return m_station && m_station->Busy(); }

void StationWindow::OnChooseFile() {
  const QString path = QFileDialog::getOpenFileName(this, Shared(kTextLoadFirmware), QString(),
                                                    QStringLiteral("Firmware or release files (*.bin *.zip);;All files (*)"));
  if (!path.isEmpty()) LoadFirmwareFile(path);
}

std::vector<std::string> StationWindow::KeyFolders() const {
  return m_setup.keyFolders.empty() ? TrustedKeyFolders() : m_setup.keyFolders;
}

bool StationWindow::Refuse(const QString& why) {
  m_status->setText(why);
  m_status->setStyleSheet(QStringLiteral("color: red"));
  return false;
}

bool StationWindow::LoadFirmwareFile(const QString& path) {
  if (m_station || !m_setup.profile.empty()) return false;  // picked once per station run; never with a profile
  FirmwareImage image;
  FileCheckPort port;
  const std::string utf8 = path.toStdString();
  std::shared_ptr<const ReleaseCheck> release;
  if (LooksLikeRelease(utf8)) {
    // Every image is checked before any device is touched.
    std::string error;
    std::optional<ReleaseCheck> check = CheckReleaseFile(utf8, error);
    if (!check) return Refuse(FromUtf8(error));
    std::vector<std::string> problems;
    const ReleaseTrust trust = CheckReleaseTrust(check->release, m_setup.allowUnsigned, problems, KeyFolders());
    for (const std::string& problem : problems) std::fprintf(stderr, "Varlo_IAP_Station: %s\n", problem.c_str());
    if (!trust.Usable()) return Refuse(FromUtf8(trust.refusal));
    check->signer = trust.signer;
    for (const ReleaseUnitCheck& unit : check->units) {
      if (unit.Accepted()) continue;
      const std::string why = !unit.sha256Matches ? "its SHA-256 does not match the manifest"
                              : unit.refusal      ? *unit.refusal
                                                  : "it is empty";
      return Refuse(FromUtf8("The release is refused: the " + std::string(kUnitNames[unit.image->target]) +
                             " image " + why));
    }
    if (!check->Accepted()) return Refuse(QStringLiteral("The release is refused: it holds no image"));
    release = std::make_shared<const ReleaseCheck>(std::move(*check));
  } else if (!LoadFirmware(image, utf8, port)) {
    return Refuse(FromUtf8(LogTextFor(m_setup.texts, m_setup.block, port.lastCode, {utf8, {}}).text));
  }
  StartStation(release, std::move(image), utf8);
  return true;
}

bool StationWindow::LoadProfile(const QString& path) {
  // Nothing of the profile is the operator's to change, whatever comes of it.
  m_target->setEnabled(false);
  m_file->setEnabled(false);
  m_file->hide();
  m_onPlug->setEnabled(false);
  m_start->setEnabled(false);
  std::string why;
  const std::optional<StationProfile> profile = ReadStationProfile(path.toStdString(), why);
  if (!profile) return Refuse(FromUtf8(why));
  std::vector<std::string> problems;
  const std::vector<PublicKey> keys = ReadTrustedKeys(KeyFolders(), problems);
  for (const std::string& problem : problems) std::fprintf(stderr, "Varlo_IAP_Station: %s\n", problem.c_str());
  std::optional<ReleaseCheck> check = LoadProfileRelease(*profile, keys, why);
  if (!check) return Refuse(FromUtf8(why));
  if (!profile->logDir.empty()) {
    m_records = StationRecords::Open(profile->logDir, "release", profile->release, why);
    if (!m_records) return Refuse(FromUtf8(why));
  }
  m_onPlug->setChecked(profile->upgradeOnPlug);
  m_stop->show();
  StartStation(std::make_shared<const ReleaseCheck>(std::move(*check)), {}, profile->release);
  QStringList versions;
  for (const ReleaseUnitCheck& unit : m_station->Release()->units)
    versions << FromUtf8(std::string(kUnitNames[unit.image->target]) + " " + FormatUnitVersion(unit.image->version));
  m_fileLabel->setText(m_fileLabel->text() + QStringLiteral("\nProfile %1: %2")
                                                 .arg(FromUtf8(FirmwareFileName(path.toStdString())),
                                                      versions.join(QStringLiteral(", "))));
  return true;
}

void StationWindow::StartStation(std::shared_ptr<const ReleaseCheck> release, FirmwareImage image,
                                 const std::string& utf8) {
  StationOptions options;
  options.targetIndex = m_target->currentIndex();
  options.image = std::move(image);
  options.release = release;
  options.allowOlder = m_setup.allowOlder;
  if (!m_setup.recordFile.empty()) {
    const recording::RunHeader header{recording::ProgramVersionText("Varlo_IAP_Station"), {"Varlo_IAP_Station"}};
    // Said from a run's thread, which must not touch a widget.
    options.deviceBackend = RecordEachDevice(m_setup.recordFile, header, [](const std::string& line) {
      std::fprintf(stderr, "Varlo_IAP_Station: %s\n", line.c_str());
    });
  }
  options.targetNames = TargetNamesOf(m_setup.texts);
  options.upgradeOnPlug = m_onPlug->isChecked();
  options.clockFor = m_setup.clockFor;
  options.program = "Varlo_IAP_Station";
  options.historyPath = m_setup.historyPath;
  // Said from a run's thread, which must not touch a widget.
  options.historyProblem = [](const std::string& line) { std::fprintf(stderr, "Varlo_IAP_Station: %s\n", line.c_str()); };
  const LanguageTexts* texts = &m_setup.texts;
  const std::size_t block = m_setup.block;
  options.logText = [texts, block, utf8](unsigned code, const std::string& identity) {
    return LogTextFor(*texts, block, code, {utf8, identity});
  };
  // The runs report on their own threads; the window reads the snapshot
  // on its timer instead, so no event touches a widget. Only a run's
  // records are written from its thread as it ends: its log and trace are
  // let go soon after.
  Station::Listener listener;
  if (m_records) {
    auto owner = std::make_shared<std::atomic<Station*>>(nullptr);
    listener = [owner, records = m_records.get()](const StationEvent& event) {
      Station* station = owner->load();
      if (event.kind != StationEventKind::Ended || !station) return;
      records->Write(event.record, station->RunLog(event.record.id), station->RunTrace(event.record.id),
                     station->ImageSha256());
    };
    m_station = std::make_unique<Station>(m_setup.backend, m_setup.clock, std::move(options), std::move(listener));
    owner->store(m_station.get());
  } else {
    m_station = std::make_unique<Station>(m_setup.backend, m_setup.clock, std::move(options), std::move(listener));
  }
  m_target->setEnabled(false);
  m_file->setEnabled(false);
  m_start->setEnabled(true);
  const QString what = release ? QStringLiteral("release \"%1\", signed: %2, ")
                                     .arg(DeviceText(release->release.name), DeviceText(release->signer))
                               : QString();
  m_fileLabel->setText(what + FromUtf8(FirmwareFileName(utf8)) + QStringLiteral("  SHA-256 ") +
                       FromUtf8(m_station->ImageSha256().substr(0, 16)) + QStringLiteral("..."));
  m_status->setStyleSheet({});
  m_status->setText(QStringLiteral("Looking for devices."));
  m_station->Poll();
  m_lookTimer->start(kStationLookMs);
  m_redrawTimer->start(kStationRedrawMs);
  OnRedrawTimer();
}

void StationWindow::OnStart() {
  if (m_station) m_station->StartWaiting();
  OnRedrawTimer();
}

void StationWindow::OnStop() {
  // The running upgrades finish; no device is taken after them.
  if (m_station) m_station->StopTaking();
  m_start->setEnabled(false);
  m_stop->setEnabled(false);
}

void StationWindow::OnUpgradeOnPlug(bool on) {
  if (m_station) m_station->SetUpgradeOnPlug(on);
}

void StationWindow::OnLookTimer() {
  if (m_station) m_station->Poll();
}

void StationWindow::OnRedrawTimer() {
  if (!m_station) return;
  const std::vector<StationRecord> records = m_station->Snapshot();
  std::set<int> shown;
  int index = 0;
  int done = 0, failed = 0, running = 0, waiting = 0;
  for (const StationRecord& r : records) {
    if (!r.present) continue;
    shown.insert(r.id);
    StationTile*& tile = m_tiles[r.id];
    if (!tile) {
      tile = new StationTile(m_grid->parentWidget());
      tile->setObjectName(QStringLiteral("tile%1").arg(r.id));
    }
    m_grid->addWidget(tile, index / kTileColumns, index % kTileColumns);
    ++index;
    tile->Show(r);
    done += r.state == StationState::Done;
    failed += r.state == StationState::Failed;
    running += r.state == StationState::Running;
    waiting += r.state == StationState::Waiting;
  }
  for (auto it = m_tiles.begin(); it != m_tiles.end();) {
    if (shown.count(it->first)) {
      ++it;
      continue;
    }
    delete it->second;  // the device went away; its result stays in the table
    it = m_tiles.erase(it);
  }
  for (const StationRecord& r : records)
    if (!r.result.empty() && !m_resultIds.count(r.id)) AddResultRow(r);
  QString status = QStringLiteral("%1 attached: %2 waiting, %3 running, %4 done, %5 failed")
                       .arg(shown.size())
                       .arg(waiting)
                       .arg(running)
                       .arg(done)
                       .arg(failed);
  // A device the station cannot have is said with the system's reason, not
  // left out as if it were not there.
  for (const StationEvent& unopenable : m_station->Unopenable())
    status += u'\n' + DeviceText(unopenable.record.location) + QStringLiteral(": ") + FromUtf8(unopenable.text);
  m_status->setText(status);
}

void StationWindow::AddResultRow(const StationRecord& r) {
  m_resultIds.insert(r.id);
  const int row = m_results->rowCount();
  m_results->insertRow(row);
  const QString sha = r.started ? FromUtf8(m_station->ImageSha256()) : QStringLiteral("-");
  const ReleaseCheck* release = m_station->Release();
  const QString signer = release ? DeviceText(release->signer) : QStringLiteral("-");
  const QStringList cells = {DeviceText(r.location), DeviceText(r.identity), Versions(r), sha, signer,
                             Guarantees(r),
                             r.abandoned ? QStringLiteral("ABANDONED: ") + FromUtf8(r.result) : FromUtf8(r.result),
                             r.started ? Elapsed(r.elapsedMs) : QStringLiteral("-")};
  for (int c = 0; c < cells.size(); ++c) m_results->setItem(row, c, new QTableWidgetItem(cells[c]));
}

void StationWindow::OnSaveResults() {
  const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Save results"), QStringLiteral("station.csv"),
                                                    QStringLiteral("CSV files (*.csv)"));
  if (path.isEmpty()) return;
  if (!SaveResults(path)) m_status->setText(QStringLiteral("The results could not be saved to ") + path);
}

bool StationWindow::SaveResults(const QString& path) const {
  const auto quoted = [](const QString& cell) { return FromUtf8(CsvCell(cell.toStdString())); };
  QString csv;
  QStringList header;
  for (int c = 0; c < m_results->columnCount(); ++c) header << quoted(m_results->horizontalHeaderItem(c)->text());
  csv += header.join(u',') + u'\n';
  for (int row = 0; row < m_results->rowCount(); ++row) {
    QStringList cells;
    for (int c = 0; c < m_results->columnCount(); ++c) cells << quoted(m_results->item(row, c)->text());
    csv += cells.join(u',') + u'\n';
  }
  return ReplaceFileWhole(path.toStdString(), csv.toStdString());
}

}  // namespace varlo::qt
