// `upgrade --device all`: the station in the command-line tool. Every free
// matching device is upgraded at once, each by its own run; with --loop the
// station keeps taking devices as they are plugged in until Ctrl-C.
#include <csignal>
#include <cstdlib>

#include "app/config_lookup.h"
#include "app/device_source.h"
#include "app/language_choice.h"
#include "app/station.h"
#include "app/station_records.h"
#include "app/upgrade_history.h"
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

}  // namespace

int CmdStation(Session& session, const StationCommand& command) {
  const std::string keyword = command.release ? std::string(kReleaseKeyword) : TargetKeyword(command.target);
  FirmwareImage image;
  std::shared_ptr<const ReleaseCheck> release;
  session.SetFirmwarePath(command.file);
  if (command.release) {
    // Everything about the file is settled before any device is touched.
    std::optional<ReleaseCheck> check = CheckRelease(session, command.file);
    if (!check) return session.Finish("upgrade", kExitUsage);
    if (!check->Accepted()) {
      PrintReleaseCheck(session, *check);
      return session.Finish("upgrade", kExitUsage, std::nullopt,
                            {{"release", check->release.name}, {"accepted", false}});
    }
    release = std::make_shared<const ReleaseCheck>(std::move(*check));
  } else if (!LoadFirmware(image, command.file, session.Port())) {
    return session.Finish("upgrade", ExitCode(FileRefused{}), keyword);
  }

  // The texts for each run's log lines, in the language the session chose.
  const StartupTexts startup = LoadStartupTexts();
  const LanguageTexts texts = startup.loaded.texts;
  const std::size_t block = ChooseLanguageBlock(texts, session.Options().language, UserUiLanguage()).block;
  const std::string firmwarePath = command.file;

  StationViewOptions viewOptions;
  viewOptions.json = session.Options().json;
  viewOptions.live = !viewOptions.json && IsTerminal(session.Err());
  viewOptions.target = keyword;
  viewOptions.release = release != nullptr;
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
  StationOptions options;
  options.targetIndex = command.target;
  options.image = image;
  options.release = release;
  options.force = command.force;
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
  options.logText = [&texts, block, &firmwarePath](unsigned code, const std::string& identity) {
    return LogTextFor(texts, block, code, {firmwarePath, identity});
  };
  Station* stationPtr = nullptr;
  Station station(*source->backend, RealClock(), options, [&](const StationEvent& event) {
    view.OnEvent(event);
    if (event.kind != StationEventKind::Ended) return;
    if (records) records->Write(event.record, stationPtr->RunLog(event.record.id),
                                stationPtr->RunTrace(event.record.id), stationPtr->ImageSha256());
    if (command.loop) view.Summary(stationPtr->Snapshot(), stationPtr->ImageSha256());
  });
  stationPtr = &station;

  g_interrupts = 0;
  std::signal(SIGINT, OnInterrupt);
  int found = station.Poll();
  // --wait: the devices may still be on their way to the hub.
  const std::int64_t waitUntil =
      RealClock().NowMs() + static_cast<std::int64_t>(session.Options().waitSeconds * 1000.0);
  while (found == 0 && !command.loop && g_interrupts == 0 && RealClock().NowMs() + kStationLookPeriod.count() <= waitUntil) {
    RealClock().Sleep(kStationLookPeriod);
    found = station.Poll();
  }
  if (found == 0 && !command.loop) {
    session.Error("no device found");
    std::signal(SIGINT, SIG_DFL);
    view.Finish({}, station.ImageSha256(), false, false);
    return kExitNoDevice;
  }
  if (command.loop) view.Note("waiting for devices; Ctrl-C ends the station once the running upgrades are done");

  std::int64_t nextLook = RealClock().NowMs() + kStationLookPeriod.count();
  bool stopping = false;
  bool abandoned = false;
  for (;;) {
    if (g_interrupts >= 1 && !stopping) {
      stopping = true;
      station.StopTaking();
      view.Note("stopping: the running upgrades finish first (Ctrl-C again abandons them)");
    }
    if (g_interrupts >= 2) {
      abandoned = station.Busy();
      station.Abandon();
      break;
    }
    if (!command.loop || stopping) {
      if (!station.Busy()) break;
    } else if (RealClock().NowMs() >= nextLook) {
      station.Poll();
      nextLook = RealClock().NowMs() + kStationLookPeriod.count();
    }
    view.Draw(station.Snapshot());
    RealClock().Sleep(kStationDrawPause);
  }
  std::signal(SIGINT, SIG_DFL);

  const std::vector<StationRecord> final = station.Snapshot();
  if (records) records->Summary(final, station.ImageSha256(), stopping, abandoned);
  const int exit = view.Finish(final, station.ImageSha256(), stopping, abandoned);
  if (abandoned || station.Busy()) {
    // An abandoned run's worker may still be on its way out of a wait; the
    // table is written, so the process ends without waiting for it.
    session.Out().flush();
    session.Err().flush();
    if (records || traceOut) SetTraceSink({});
    RestoreConsole();
    std::_Exit(exit);
  }
  return exit;
}

}  // namespace varlo::cli
