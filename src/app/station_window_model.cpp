/*
 * Turns the command line and the operator's file choice into a running Station, then collects rows
 * for the runs that end. StationSetupFromArguments builds the setup the model keeps; LoadFile or
 * LoadProfile checks a file against it and hands what passed to Start, which creates the station
 * once per model. From then on Refresh adds result rows from the station's snapshot, and
 * SaveResults writes the rows collected so far. The callbacks given in Start point into the model,
 * so the station has to end before the members they use.
 */
#include "app/station_window_model.h"

#include <atomic>
#include <cstdio>

#include "app/config_lookup.h"
#include "app/language_choice.h"
#include "app/release_trust.h"
#include "app/station_profile.h"
#include "app/station_texts.h"
#include "app/window_recording.h"
#include "config/log_texts.h"
#include "config/ui_language.h"
#include "history/upgrade_history.h"
#include "platform/clock.h"
#include "protocol/unit_version.h"
#include "protocol/units.h"
#include "release/release_file.h"
#include "station/release_run.h"
#include "upgrade/firmware_image.h"

namespace varlo {

namespace {

constexpr std::size_t kShownShaDigits = 16;

// Said from wherever it happens, a run's thread included: never a widget.
void SayProblem(const std::string& line) { std::fprintf(stderr, "%s: %s\n", kStationProgram, line.c_str()); }

// A null port: the file's refusal comes back as a log code to show.
class FileCheckPort final : public RunEvents {
public:
  // Each entry overwrites the last, so after a failed LoadFirmware the final code logged is the
  // one LoadFile puts into words.
  void Log(const LogEntry& entry) override { lastCode = entry.code; }
  void Progress(ProgressValue, std::uint32_t) override {}
  void ResetProgress() override {}
  void ClearLog() override {}
  void Phase(UpgradePhase) override {}
  void Result(const RunResult&) override {}
  unsigned lastCode = LOG_FILE_LOADED;
};

}  // namespace

std::optional<StationWindowSetup> StationSetupFromArguments(HidBackend& backend,
                                                            const std::vector<std::string>& arguments,
                                                            std::string& error) {
  StartupTexts texts = LoadStartupTexts();
  // Has to run before the next statement, which moves the texts away.
  const std::size_t block = ChooseLanguageBlock(texts.loaded.texts, std::nullopt, UserUiLanguage()).block;
  // Filled by position, so the order must follow the members of StationWindowSetup: the empty
  // braces are clockFor, the last two historyPath and recordFile. The members after those keep
  // their defaults.
  StationWindowSetup setup{backend, RealClock(), std::move(texts.loaded.texts), block, {}, UserHistoryPath(),
                           RecordingFileFromEnvironment().value_or("")};
  // The line's engineer starts the window with a locked profile, or allows
  // what the tool's --device all upgrade allows; the window offers none of it.
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    // The next argument is taken as the file whatever it looks like. As the last argument,
    // --profile has no file and ends in the unknown argument error.
    if (arguments[i] == "--profile" && i + 1 < arguments.size()) {
      setup.profile = arguments[++i];
    } else if (arguments[i] == "--allow-unsigned") {
      setup.allowUnsigned = true;
    } else if (arguments[i] == "--allow-older") {
      setup.allowOlder = true;
    } else {
      error = std::string(kStationProgram) + ": unknown argument (--profile FILE, --allow-unsigned, --allow-older)";
      return std::nullopt;
    }
  }
  return setup;
}

StationWindowModel::StationWindowModel(StationWindowSetup setup) : m_setup(std::move(setup)) {}

// Ends the station first: its callbacks use m_records and the texts in m_setup, which must exist
// until its runs are over.
StationWindowModel::~StationWindowModel() { m_station.reset(); }

std::u16string StationWindowModel::Shared(unsigned position) const {
  return m_setup.texts.Text(position, m_setup.block);
}

std::vector<std::string> StationWindowModel::KeyFolders() const {
  return m_setup.keyFolders.empty() ? TrustedKeyFolders() : m_setup.keyFolders;
}

bool StationWindowModel::LoadFile(const std::string& path, int targetIndex, bool upgradeOnPlug,
                                  std::string& refusal) {
  if (m_station || HasProfile()) return false;  // picked once per station run; never with a profile
  // Stays empty when the file is a release; the release pointer stays null when it is not.
  FirmwareImage image;
  std::shared_ptr<const ReleaseCheck> release;
  if (LooksLikeRelease(path)) {
    // Every image is checked before any device is touched.
    std::string error;
    std::optional<ReleaseCheck> check = CheckReleaseFile(path, error);
    if (!check) {
      refusal = error;
      return false;
    }
    std::vector<std::string> problems;
    const ReleaseTrust trust = CheckReleaseTrust(check->release, m_setup.allowUnsigned, problems, KeyFolders());
    // A key file that cannot be read is reported but refuses nothing by itself; the decision rests
    // on trust.
    for (const std::string& problem : problems) SayProblem(problem);
    if (!trust.Usable()) {
      refusal = trust.refusal;
      return false;
    }
    check->signer = trust.signer;
    for (const ReleaseUnitCheck& unit : check->units) {
      if (unit.Accepted()) continue;
      // The reasons are ranked: a hash mismatch is named even if the unit also has a refusal, and
      // an image with neither counts as empty.
      const std::string why = !unit.sha256Matches ? "its SHA-256 does not match the manifest"
                              : unit.refusal      ? *unit.refusal
                                                  : "it is empty";
      refusal = "The release is refused: the " + std::string(kUnitNames[unit.image->target]) + " image " + why;
      return false;
    }
    if (!check->Accepted()) {
      refusal = "The release is refused: it holds no image";
      return false;
    }
    release = std::make_shared<const ReleaseCheck>(std::move(*check));
  } else {
    FileCheckPort port;
    if (!LoadFirmware(image, path, port)) {
      refusal = LogTextFor(m_setup.texts, m_setup.block, port.lastCode, {path, {}}).text;
      return false;
    }
  }
  Start(release, std::move(image), path, targetIndex, upgradeOnPlug);
  return true;
}

bool StationWindowModel::LoadProfile(std::string& refusal) {
  if (m_station || !HasProfile()) return false;
  const std::optional<StationProfile> profile = ReadStationProfile(m_setup.profile, refusal);
  if (!profile) return false;
  std::vector<std::string> problems;
  // The keys go to LoadProfileRelease without m_setup.allowUnsigned, so that option has no effect
  // on a profile; allowOlder still applies through Start.
  const std::vector<PublicKey> keys = ReadTrustedKeys(KeyFolders(), problems);
  for (const std::string& problem : problems) SayProblem(problem);
  std::optional<ReleaseCheck> check = LoadProfileRelease(*profile, keys, refusal);
  if (!check) return false;
  if (!profile->logDir.empty()) {
    // Must come before Start, which attaches the record-writing listener only if m_records is set.
    // A folder that cannot be opened keeps the station from starting.
    m_records = StationRecords::Open(profile->logDir, "release", profile->release, refusal);
    if (!m_records) return false;
  }
  m_profileOnPlug = profile->upgradeOnPlug;
  Start(std::make_shared<const ReleaseCheck>(std::move(*check)), {}, profile->release, 1, m_profileOnPlug);
  // The units are read back from the station because the check was moved into it, and the line is
  // extended after Start because Start overwrites m_fileLine.
  std::string versions;
  for (const ReleaseUnitCheck& unit : m_station->Release()->units) {
    if (!versions.empty()) versions += ", ";
    versions += std::string(kUnitNames[unit.image->target]) + " " + FormatUnitVersion(unit.image->version);
  }
  m_fileLine += "\nProfile " + StationDeviceText(FirmwareFileName(m_setup.profile)) + ": " + versions;
  return true;
}

void StationWindowModel::Start(std::shared_ptr<const ReleaseCheck> release, FirmwareImage image,
                               const std::string& file, int targetIndex, bool upgradeOnPlug) {
  StationOptions options;
  options.targetIndex = targetIndex;
  options.image = std::move(image);
  options.release = release;
  options.allowOlder = m_setup.allowOlder;
  if (!m_setup.recordFile.empty()) {
    const recording::RunHeader header{recording::ProgramVersionText(kStationProgram), {kStationProgram}};
    options.deviceBackend = RecordEachDevice(m_setup.recordFile, header, SayProblem);
  }
  options.targetNames = TargetNamesOf(m_setup.texts);
  options.upgradeOnPlug = upgradeOnPlug;
  options.clockFor = m_setup.clockFor;
  options.program = kStationProgram;
  options.historyPath = m_setup.historyPath;
  options.historyProblem = SayProblem;
  // The callback keeps a pointer into m_setup, which holds because the model cannot be copied and
  // its destructor ends the station first. The file name is copied, as the caller's string may be
  // gone when a run logs.
  const LanguageTexts* texts = &m_setup.texts;
  const std::size_t block = m_setup.block;
  options.logText = [texts, block, file](unsigned code, const std::string& identity) {
    return LogTextFor(*texts, block, code, {file, identity});
  };
  // The runs report on their own threads; the window reads the snapshot
  // on its timer instead, so no event touches a widget. Only a run's
  // records are written from its thread as it ends: its log and trace are
  // let go soon after.
  Station::Listener listener;
  // The listener needs the station but has to exist before it, as the constructor takes it. So it
  // holds a shared slot that is filled afterwards; until then it reads null and drops the event.
  // The slot is atomic because run threads read it.
  auto owner = std::make_shared<std::atomic<Station*>>(nullptr);
  if (m_records) {
    listener = [owner, records = m_records.get()](const StationEvent& event) {
      Station* station = owner->load();
      if (event.kind != StationEventKind::Ended || !station) return;
      records->Write(event.record, station->RunLog(event.record.id), station->RunTrace(event.record.id),
                     station->ImageSha256());
    };
  }
  m_station = std::make_unique<Station>(m_setup.backend, m_setup.clock, std::move(options), std::move(listener));
  // Filled before Poll, so runs that begin from that first look on can have their records written.
  owner->store(m_station.get());
  const std::string what = release ? "release \"" + StationDeviceText(release->release.name) +
                                         "\", signed: " + StationDeviceText(release->signer) + ", "
                                   : std::string();
  m_fileLine = what + StationDeviceText(FirmwareFileName(file)) + "  SHA-256 " +
               m_station->ImageSha256().substr(0, kShownShaDigits) + "...";
  m_station->Poll();
}

std::vector<StationRecord> StationWindowModel::Refresh() {
  if (!m_station) return {};
  std::vector<StationRecord> records = m_station->Snapshot();
  for (const StationRecord& r : records) {
    // A run without a result has not ended. Remembering the id gives each ended run one row,
    // however often the snapshot shows it again.
    if (r.result.empty() || m_resultIds.count(r.id)) continue;
    m_resultIds.insert(r.id);
    m_results.push_back(StationResultCells(r, *m_station));
  }
  return records;
}

std::string StationWindowModel::StatusLine(const std::vector<StationRecord>& records) const {
  // Before a file is loaded there is no station to ask, and the counts stand alone.
  std::string status = StationCountsLine(records);
  if (!m_station) return status;
  // A device the station cannot have is said with the system's reason, not
  // left out as if it were not there.
  for (const StationEvent& unopenable : m_station->Unopenable())
    status += "\n" + StationDeviceText(unopenable.record.location) + ": " + unopenable.text;
  return status;
}

bool StationWindowModel::SaveResults(const std::string& path) const {
  // With no ended runs the file still gets its header line.
  std::vector<std::vector<std::string>> rows{StationResultHeader()};
  rows.insert(rows.end(), m_results.begin(), m_results.end());
  return ReplaceFileWhole(path, StationResultsCsv(rows));
}

}  // namespace varlo
