// What a station costs: N devices served by one varlo-iap-emulator process
// (--count N), upgraded at once by a station in this process, on the real
// clock. Prints, per run, each device's time against the protocol's floor
// (the same upgrade on a virtual clock, where the host costs nothing), this
// process's processor time and its memory growth per device.
//
//   station_bench EMULATOR tool N [PAGES]     the tool's station core
//   station_bench EMULATOR window N [PAGES]   the station window (offscreen)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <QApplication>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/config_lookup.h"
#include "app/device_source.h"
#include "station/station.h"
#include "emulator/device_emulator.h"
#include "emulator/emulated_hid_backend.h"
#include "ui/station/station_window.h"

// Times the same firmware image twice: once on a virtual clock in FloorMs, then against a spawned
// emulator process on the real clock. The devices folder ties the two processes together: the
// child gets it as an argument, this process through the environment, which must be set before the
// device source is made. Either Station or StationWindow then runs the upgrades while memory is
// sampled, and both paths fill the one Measured that Report prints as ratios to the floor.
extern char** environ;

namespace varlo {
namespace {

constexpr int kDefaultPages = 64;
constexpr Millis kSamplePause{100};

// The fixed seed gives the same bytes on every run, so the floor and the measured upgrades stay
// comparable between runs.
FirmwareImage Image(std::uint32_t pages) {
  FirmwareImage image;
  image.size = pages * static_cast<std::uint32_t>(kPageSize);
  image.bytes.resize(image.size);
  std::uint32_t x = 12345;
  for (auto& b : image.bytes) {
    x = x * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat quickly; bit 0 merely
    // alternates. From 12345 the first step wraps to 87628868, whose top byte is 5.
    b = static_cast<std::uint8_t>(x >> 24);
  }
  image.loaded = true;
  image.filePath = "bench.bin";
  return image;
}

// Shared by the floor and the core run so that both do the same work. Counted from zero, index 1
// of the names is "master". The log text callback returns an empty LogText, which leaves text
// lookup out of the cost.
StationOptions Options(const FirmwareImage& image) {
  StationOptions options;
  options.targetIndex = 1;
  options.image = image;
  options.targetNames = {"panel", "master", "roll", "yaw"};
  options.upgradeOnPlug = true;
  options.logText = [](unsigned, const std::string&) { return LogText{}; };
  return options;
}

// The floor: one device, the emulator's default timing, a virtual clock.
std::int64_t FloorMs(const FirmwareImage& image) {
  // Declared in order of dependence: locals are destroyed in reverse, so the station goes before
  // the backend, emulator and clock it was given.
  VirtualClock clock;
  DeviceEmulator emulator(clock, EmulatorOptions{});
  EmulatedHidBackend backend(emulator);
  Station station(backend, clock, Options(image), {});
  station.Poll();
  station.WaitUntilIdle();
  // front() needs at least one record, and the elapsed time is read only after the wait for idle.
  return station.Snapshot().front().elapsedMs;
}

double CpuSeconds() {
  // RUSAGE_SELF covers all threads of this process but not the emulator child, whose work
  // therefore stays out of the figure. User and system time are added.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Gives the resident size at this moment, not a peak, so callers keep the maximum themselves.
// Returns 0 when the entry is not found.
long RssKb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
    status.ignore(1 << 10, '\n');
  }
  return 0;
}

pid_t StartEmulator(const std::string& emulator, const std::string& dir, int count) {
  const std::string countText = std::to_string(count);
  std::vector<std::string> args = {emulator, "--devices-dir", dir, "--count", countText};
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must be complete before this loop and stay
  // alive until the spawn returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Discards the child's standard output so that only the report appears there; its standard error
  // is still inherited.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  posix_spawn(&pid, emulator.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

struct Measured {
  std::vector<StationRecord> records;
  double wallS = 0;
  double cpuS = 0;
  long rssBeforeKb = 0;
  long rssPeakKb = 0;
};

// Ratios divide by the floor: with a floor of 20000 ms, a device that took 25000 ms shows as
// 1.250.
void Report(const char* what, int count, std::uint32_t pages, std::int64_t floorMs, const Measured& m) {
  const auto seconds = [](std::int64_t ms) { return static_cast<double>(ms) / 1000.0; };
  const double floor = static_cast<double>(floorMs);
  std::int64_t worst = 0, best = INT64_MAX;
  int done = 0;
  for (const auto& r : m.records) {
    worst = std::max(worst, r.elapsedMs);
    best = std::min(best, r.elapsedMs);
    done += r.state == StationState::Done;
  }
  std::printf("%s, %d devices, %u pages: %d done; floor %.2f s; per device %.2f-%.2f s = %.3f-%.3f x floor\n", what,
              count, pages, done, seconds(floorMs), seconds(best), seconds(worst), static_cast<double>(best) / floor,
              static_cast<double>(worst) / floor);
  // CPU is a share of one core, so several busy threads can pass 100 %. Growth from 20480 to 30720
  // KiB over 10 devices gives 1.00 MiB each.
  std::printf("  process CPU %.2f s in %.2f s = %.1f %% of one core; memory %ld -> %ld KiB, %.2f MiB per device\n",
              m.cpuS, m.wallS, 100.0 * m.cpuS / m.wallS, m.rssBeforeKb, m.rssPeakKb,
              static_cast<double>(m.rssPeakKb - m.rssBeforeKb) / 1024.0 / count);
}

}  // namespace
}  // namespace varlo

int main(int argc, char** argv) {
  using namespace varlo;
  if (argc < 4) {
    std::fprintf(stderr, "usage: station_bench EMULATOR tool|window N [PAGES]\n");
    return 2;
  }
  const std::string emulator = argv[1];
  const std::string mode = argv[2];
  const int count = std::atoi(argv[3]);
  const auto pages = static_cast<std::uint32_t>(argc > 4 ? std::atoi(argv[4]) : kDefaultPages);
  const FirmwareImage image = Image(pages);
  const std::int64_t floorMs = FloorMs(image);

  QTemporaryDir work;
  const std::string dir = work.path().toStdString() + "/devices";
  setenv("VARLO_IAP_DEVICES_DIR", dir.c_str(), 1);  // where the host looks for virtual devices
  const pid_t child = StartEmulator(emulator, dir, count);
  const auto source = MakeDeviceSource(kDeviceAuto);
  // Every device offered before the station looks.
  for (int i = 0; i < 100 && static_cast<int>(source->backend->Enumerate().size()) < count; ++i)
    RealClock().Sleep(kSamplePause);

  Measured m;
  // The baseline comes after the floor run and the device source, but before any station or window
  // exists. In window mode the cost of QApplication and the window therefore counts as growth and
  // CPU time too.
  m.rssBeforeKb = RssKb();
  const double cpuBefore = CpuSeconds();
  const std::int64_t start = RealClock().NowMs();
  int exit = 0;
  if (mode == "window") {
    // Qt is shown only the program name, not the bench's own arguments. It keeps a reference to
    // this count, which must outlive the application.
    int qtArgc = 1;
    QApplication application(qtArgc, argv);
    StartupTexts texts = LoadStartupTexts();
    qt::StationWindow window(StationWindowSetup{*source->backend, RealClock(), std::move(texts.loaded.texts), 0, {}});
    window.show();
    const QString file = work.filePath(QStringLiteral("bench.bin"));
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // window loads it.
    std::ofstream(file.toStdString(), std::ios::binary)
        .write(reinterpret_cast<const char*>(image.bytes.data()), image.size);
    window.LoadFirmwareFile(file);
    window.OnUpgradeOnPlug(true);
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
      m.rssPeakKb = std::max(m.rssPeakKb, RssKb());
      const auto records = window.Model()->Snapshot();
      // The count is checked first because all_of is true for an empty list, which would end the
      // run before any device was seen.
      const bool ended = static_cast<int>(records.size()) >= count &&
                         std::all_of(records.begin(), records.end(), [](const StationRecord& r) { return !r.result.empty(); });
      if (ended) {
        // Copied here because the window and its model are gone once this block ends.
        m.records = records;
        application.quit();
      }
    });
    sampler.start(static_cast<int>(kSamplePause.count()));
    exit = application.exec();
  } else {
    Station station(*source->backend, RealClock(), Options(image), {});
    // One poll is enough, since the devices were waited for above. The loop then only samples
    // memory every 100 ms, so the wall time can run up to about one pause past the real end.
    station.Poll();
    while (station.Busy()) {
      m.rssPeakKb = std::max(m.rssPeakKb, RssKb());
      RealClock().Sleep(kSamplePause);
    }
    m.records = station.Snapshot();
  }
  m.wallS = static_cast<double>(RealClock().NowMs() - start) / 1000.0;
  m.cpuS = CpuSeconds() - cpuBefore;
  m.rssPeakKb = std::max(m.rssPeakKb, RssKb());
  // The child is stopped and reaped before the return, where the temporary folder it serves from
  // is removed.
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  Report(mode == "window" ? "station window" : "station core", count, pages, floorMs, m);
  return exit;
}
