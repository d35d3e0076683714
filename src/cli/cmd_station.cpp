// `upgrade --device all`: the station in the command-line tool. Every free
// matching device is upgraded at once, each by its own run; with --loop the
// station keeps taking devices as they are plugged in until Ctrl-C.
#include <csignal>
#include <mutex>
#include <optional>

#include "app/config_lookup.h"
#include "app/device_source.h"
#include "app/language_choice.h"
#include "station/station.h"
#include "station/station_records.h"
#include "history/upgrade_history.h"
#include "app/window_recording.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/err_writer.h"
#include "cli/outcome.h"
#include "cli/release_cli.h"
#include "cli/station_view.h"
#include "config/ui_language.h"
#include "platform/trace.h"

namespace varlo::cli {

namespace {

// How often the station looks for devices (the link timer's own period)
// and redraws the live lines.
constexpr Millis kStationLookPeriod = kLinkTimerPeriod;
constexpr Millis kStationDrawPause{100};

volatile std::sig_atomic_t g_interrupts = 0;

extern "C" void OnInterrupt(int) {
  g_interrupts = g_interrupts + 1;
  // The handler is reset to the default by some systems after each signal.
  std::signal(SIGINT, OnInterrupt);
}

// What every device's run upgrades with: a unit's image, or a release
// whose images were all checked.
struct StationFile {
  FirmwareImage image;
  std::shared_ptr<const ReleaseCheck> release;
};

// Everything about the file is settled before any device is touched; the
// exit code when the file is refused.
std::optional<int> LoadStationFile(Session& session, const StationCommand& command, const std::string& keyword,
                                   StationFile& file) {
  if (command.checked) {
    file.release = command.checked;
    return std::nullopt;
  }
  if (!command.release) {
    if (LoadFirmware(file.image, command.file, session.Port())) return std::nullopt;
    return session.Finish("upgrade", ExitCode(FileRefused{}), keyword);
  }
  std::optional<ReleaseCheck> check = CheckRelease(session, command.file, command.allowUnsigned);
  if (!check) return session.Finish("upgrade", kExitUsage);
  if (!check->Accepted()) {
    PrintReleaseCheck(session, *check);
    return session.Finish("upgrade", kExitUsage, std::nullopt,
                          {{"release", check->release.name}, {"signer", check->signer}, {"accepted", false}});
  }
  file.release = std::make_shared<const ReleaseCheck>(std::move(*check));
  return std::nullopt;
}

StationViewOptions ViewOptions(Session& session, const std::string& keyword, const StationFile& file) {
  StationViewOptions options;
  options.json = session.Options().json;
  options.live = !options.json && IsTerminal(session.Err());
  options.target = keyword;
  options.release = file.release != nullptr;
  if (file.release) options.signer = file.release->signer;
  return options;
}

// The station's side of the runs: the file, where history problems and
// recording warnings are said, and a recording per device when asked.
StationOptions OptionsFor(Session& session, const StationCommand& command, const StationFile& file, ErrWriter err) {
  StationOptions options;
  options.targetIndex = command.target;
  options.image = file.image;
  options.release = file.release;
  options.force = command.force;
  options.allowOlder = command.allowOlder;
  options.targetNames = session.TargetNames();
  options.upgradeOnPlug = true;
  options.historyPath = UserHistoryPath();
  options.historyProblem = [err](const std::string& line) { err.Message(line); };
  if (!session.Options().record.empty()) {
    // One file per device: a station's devices talk at once, and a
    // recording replays one device's conversation.
    const recording::RunHeader header{recording::ProgramVersionText("varlo-iap"), session.Options().commandLine};
    options.deviceBackend = RecordEachDevice(session.Options().record, header, [err](const std::string& message) {
      err.Message(TerminalSafe(message));
    });
  }
  return options;
}

// Without --loop the station serves the devices there now; --wait: they
// may still be on their way to the hub. How many were found.
int LookForDevices(Station& station, const StationCommand& command, double waitSeconds) {
  int found = station.Poll();
  const std::int64_t waitUntil = RealClock().NowMs() + static_cast<std::int64_t>(waitSeconds * 1000.0);
  while (found == 0 && !command.loop && g_interrupts == 0 && RealClock().NowMs() + kStationLookPeriod.count() <= waitUntil) {
    RealClock().Sleep(kStationLookPeriod);
    found = station.Poll();
  }
  return found;
}

struct StationStop {
  bool stopping = false;   // the user asked to stop: no new device was taken
  bool abandoned = false;  // ... and again: running upgrades were left
};

// Draws the devices' lines until every run has ended, taking new devices
// all the while with --loop. Ctrl-C stops taking them; a second one
// abandons the running upgrades.
// What the growing summary counts, from the events as they come (--loop):
// a copy of the whole table at each result would cost as much as the table.
struct RunningCounts {
  std::mutex mutex;
  StationCounts counts;
  bool due = false;  // a run ended since the last summary
};

StationStop Serve(Station& station, StationView& view, const StationCommand& command, bool live,
                  RunningCounts& running) {
  std::int64_t nextLook = RealClock().NowMs() + kStationLookPeriod.count();
  StationStop stop;
  for (;;) {
    if (g_interrupts >= 1 && !stop.stopping) {
      stop.stopping = true;
      station.StopTaking();
      view.Note("stopping: the running upgrades finish first (Ctrl-C again abandons them)");
    }
    if (g_interrupts >= 2) {
      stop.abandoned = station.Busy();
      station.Abandon();
      break;
    }
    if (!command.loop || stop.stopping) {
      if (!station.Busy()) break;
    } else if (RealClock().NowMs() >= nextLook) {
      station.Poll();
      nextLook = RealClock().NowMs() + kStationLookPeriod.count();
    }
    // Every row is copied for the live lines, so only when they are shown:
    // a shift's table is thousands of rows.
    if (live) view.Draw(station.Snapshot());
    std::optional<StationCounts> summary;
    {
      std::lock_guard guard(running.mutex);
      if (running.due) summary = running.counts;
      running.due = false;
    }
    if (summary) view.Summary(*summary, station.ImageSha256());
    RealClock().Sleep(kStationDrawPause);
  }
  return stop;
}

}  // namespace

int CmdStation(Session& session, const StationCommand& command) {
  const std::string keyword = command.release ? std::string(kReleaseKeyword) : TargetKeyword(command.target);
  StationFile file;
  if (const std::optional<int> refused = LoadStationFile(session, command, keyword, file)) return *refused;

  // The texts for each run's log lines, in the language the session chose.
  const StartupTexts startup = LoadStartupTexts();
  const LanguageTexts texts = startup.loaded.texts;
  const std::size_t block = ChooseLanguageBlock(texts, session.Options().language, UserUiLanguage()).block;
  const std::string firmwarePath = command.file;

  const StationViewOptions viewOptions = ViewOptions(session, keyword, file);
  StationView view(session.Out(), session.Err(), viewOptions);
  std::unique_ptr<StationRecords> records;
  if (!command.logDir.empty()) {
    std::string error;
    records = StationRecords::Open(command.logDir, keyword, command.file, error);
    if (!records) {
      session.Error(error);
      return session.Finish("upgrade", ExitCode(UsageProblem{}), keyword);
    }
  }
  // Each run's trace goes to its own record; what no run claims goes where
  // --trace sends it.
  const bool traceOut = session.Options().trace;
  const ErrWriter err(session.Err());
  if (records || traceOut) {
    SetTraceSink([traceOut, err](std::string_view line) {
      if (!RouteStationTrace(line) && traceOut) err.Trace(line);
    });
  }

  const std::shared_ptr<DeviceSource> source = MakeDeviceSource(kDeviceAuto);
  StationOptions options = OptionsFor(session, command, file, err);
  options.logText = [&texts, block, &firmwarePath](unsigned code, const std::string& identity) {
    return LogTextFor(texts, block, code, {firmwarePath, identity});
  };
  Station* stationPtr = nullptr;
  RunningCounts running;
  Station station(*source->backend, RealClock(), options, [&](const StationEvent& event) {
    view.OnEvent(event);
    if (event.kind == StationEventKind::Linked) {
      std::lock_guard guard(running.mutex);
      ++running.counts.devices;
    }
    if (event.kind != StationEventKind::Ended) return;
    if (records) records->Write(event.record, stationPtr->RunLog(event.record.id),
                                stationPtr->RunTrace(event.record.id), stationPtr->ImageSha256());
    std::lock_guard guard(running.mutex);
    running.counts.done += event.record.state == StationState::Done;
    running.counts.failed += event.record.state == StationState::Failed;
    running.due = command.loop;
  });
  stationPtr = &station;

  g_interrupts = 0;
  std::signal(SIGINT, OnInterrupt);
  if (LookForDevices(station, command, session.Options().waitSeconds) == 0 && !command.loop) {
    session.Error("no device found");
    std::signal(SIGINT, SIG_DFL);
    view.Finish({}, station.ImageSha256(), false, false);
    return kExitNoDevice;
  }
  if (command.loop) view.Note("waiting for devices; Ctrl-C ends the station once the running upgrades are done");
  const StationStop stop = Serve(station, view, command, viewOptions.live, running);
  std::signal(SIGINT, SIG_DFL);

  const std::vector<StationRecord> final = station.Snapshot();
  if (records) records->Summary(final, station.ImageSha256(), stop.stopping, stop.abandoned);
  const int exit = view.Finish(final, station.ImageSha256(), stop.stopping, stop.abandoned);
  // The station goes before the trace sink: an abandoned run's worker, cut
  // off from its device, ends at its next exchange and still writes its
  // history record on the way out.
  return exit;
}

}  // namespace varlo::cli
