// The fault campaign: many whole upgrades, from the button press to the last
// outcome, against the in-process emulated device on the virtual clock, each
// with a random mix of the device's faults. Every run must end in exactly one
// of: LOG_UPGRADE_DONE over a flash byte-identical to the padded image;
// LOG_UPGRADE_FAILED with the run claim given back and the worker gone; or a refusal of
// the launch. Never success over a wrong flash, never a run that outlives its
// own time limit.
//
//   varlo-campaign [--runs N] [--seed S] [--max-pages P] [--jobs J] [--every-run] [--replay] [--quiet]
//
// Prints a table of outcomes by fault kind and the slowest run; exits 1 when
// any run broke a rule (each such run is printed with its seed, which replays
// it: --seed <seed> --runs 1). The launch and then the run's workers take
// turns on one virtual clock, so a seed replays its run exactly; --replay
// runs each seed twice and counts a difference as a broken rule. A worker
// that never ends is parked by the clock's watchdog and counted.
//
// Around the run stand the window and the bus: a removal reaches the window
// at once and ends the link; for a replug, the window's link timer finds
// the device again on a thread of its own. The device that comes back may
// be another one (another identity, a fresh state) on the same port, and a
// second host may try to take the device during the run.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "campaign_world.h"
#include "run_limits.h"

namespace varlo {
namespace {

constexpr std::uint32_t kMaxUnitPages = 704;   // larger images are refused at launch
constexpr std::uint32_t kMaxPanelPages = 255;  // idem for the control panel

// The faults a run may carry; a run with several counts under each.
enum Fault : std::size_t {
  kClean,
  kChunkLoss,
  kBareChunkLoss,
  kReplyLoss,
  kCorruptSum,
  kStrayReport,
  kWrongPageBitmap,
  kRefusedErase,
  kRefusedWrite,
  kSilentUnit,
  kUnplug,
  kUnplugReplug,
  kReplugOther,
  kSecondHost,
  kStartsInBootloader,
  kFaultCount,
};
constexpr std::array<const char*, kFaultCount> kFaultNames{
    "none (clean run)", "chunk loss <=5%",  "repair chunk loss <=5%", "reply loss <=20%", "corrupted sums",
    "stray reports",    "wrong-page bitmaps", "refused erases",        "refused writes",   "silent unit",
    "unplug",           "unplug and replug",  "another device on replug", "second host mid-run",
    "target in boot loader"};


enum class Outcome { Done, Failed, Refused };

struct Tally {
  std::uint64_t runs = 0, done = 0, failed = 0, refused = 0, hung = 0, violations = 0, broken = 0;
  std::int64_t slowestMs = 0;
};

struct RunPlan {
  std::uint64_t seed = 0;
  int targetIndex = 1;
  std::uint32_t fileBytes = 0;
  EmulatorOptions options;
  std::array<bool, kFaultCount> faults{};
  std::optional<std::int64_t> replugAfterMs;  // with an unplug: back on the bus this much later
  std::optional<EmulatorOptions> other;       // the device that comes back instead, fresh
  std::optional<std::int64_t> secondHostAtMs;  // another host tries the device then

  std::string Describe() const {
    std::string text = "seed " + std::to_string(seed) + ", target " + std::to_string(targetIndex) + ", " +
                       std::to_string(fileBytes) + " bytes, faults:";
    for (std::size_t f = 0; f < kFaultCount; ++f)
      if (faults[f]) text += std::string(" [") + kFaultNames[f] + "]";
    return text;
  }
};

// Mostly small images, so that ten thousand runs fit in minutes, with the
// largest sizes still drawn regularly.
std::uint32_t DrawPages(std::mt19937_64& rng, std::uint32_t maxPages) {
  const double u = std::uniform_real_distribution<double>(0, 1)(rng);
  std::uint32_t high = 8;
  if (u > 0.60) high = 64;
  if (u > 0.85) high = 256;
  if (u > 0.95) high = maxPages;
  high = std::min(high, maxPages);
  return std::uniform_int_distribution<std::uint32_t>(1, high)(rng);
}

RunPlan Plan(std::uint64_t seed, std::uint32_t maxPages) {
  std::mt19937_64 rng(seed);
  const auto chance = [&rng](double p) { return std::bernoulli_distribution(p)(rng); };
  const auto uniform = [&rng](double low, double high) { return std::uniform_real_distribution<double>(low, high)(rng); };

  RunPlan plan;
  plan.seed = seed;
  plan.targetIndex = std::uniform_int_distribution<int>(0, 3)(rng);
  const std::uint8_t target = UpgradeTargets[static_cast<std::size_t>(plan.targetIndex)];
  const bool panel = plan.targetIndex == kPanelTargetIndex;
  // Now and then one page beyond what the launch accepts.
  const std::uint32_t limit = std::min(maxPages, panel ? kMaxPanelPages : kMaxUnitPages);
  const std::uint32_t pages = chance(0.01) ? limit + 1 : DrawPages(rng, limit);
  plan.fileBytes = std::uniform_int_distribution<std::uint32_t>((pages - 1) * 1024 + 1, pages * 1024)(rng);

  EmulatorOptions& o = plan.options;
  o.faults.seed = static_cast<std::uint32_t>(seed);
  UnitOptions& unit = o.Unit(target);
  if (panel || chance(0.3)) {
    // The panel takes its image only from its boot loader; the launch sends
    // it there when it runs its application.
    if (chance(0.5)) {
      unit.runState = RunState::Bootloader;
      plan.faults[kStartsInBootloader] = true;
      if (!panel && chance(0.5)) unit.version = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    }
  }
  o.panelMode = chance(0.5) ? 1 : 0;

  const double p = 0.25;  // each fault joins a run with this chance
  if (chance(p)) plan.faults[kChunkLoss] = true, o.faults.dropChunk = uniform(0, 0.05);
  if (chance(p)) plan.faults[kBareChunkLoss] = true, o.faults.dropBareChunk = uniform(0, 0.05);
  if (chance(p)) {
    plan.faults[kReplyLoss] = true;
    o.faults.dropReply = uniform(0, 0.20);
    o.faults.dropReplyAfterReplies = std::uniform_int_distribution<std::uint64_t>(0, 40)(rng);
  }
  if (chance(p)) plan.faults[kCorruptSum] = true, o.faults.corruptSum = uniform(0, 0.10);
  if (chance(p)) plan.faults[kStrayReport] = true, o.faults.strayReport = uniform(0, 0.10);
  if (chance(p)) plan.faults[kWrongPageBitmap] = true, o.faults.wrongPageBitmap = uniform(0, 0.05);
  if (chance(p)) plan.faults[kRefusedErase] = true, o.faults.refuseErase = std::uniform_int_distribution<int>(1, 5)(rng);
  if (chance(p)) plan.faults[kRefusedWrite] = true, o.faults.refuseWrite = std::uniform_int_distribution<int>(1, 5)(rng);
  if (chance(0.03)) {
    plan.faults[kSilentUnit] = true;
    o.faults.silentUnits.insert(UpgradeTargets[std::uniform_int_distribution<std::size_t>(0, 3)(rng)]);
  }
  if (chance(0.15)) {
    // Somewhere in the run: a page costs about 140 host reports.
    const std::uint64_t reports = std::uint64_t{pages} * 140 + 120;
    o.faults.unplugAfterReports = std::uniform_int_distribution<std::uint64_t>(1, reports)(rng);
    if (chance(0.5)) {
      plan.faults[kUnplugReplug] = true;
      plan.replugAfterMs = std::uniform_int_distribution<std::int64_t>(0, 5000)(rng);
    } else {
      plan.faults[kUnplug] = true;
    }
  }
  // Drawn after everything else, so that each seed keeps the run it had
  // before these faults existed, apart from them.
  if (plan.faults[kUnplugReplug] && chance(0.5)) {
    // What a unit fresh from the shelf looks like.
    plan.faults[kUnplugReplug] = false;
    plan.faults[kReplugOther] = true;
    EmulatorOptions& other = plan.other.emplace();
    other.identity = "Varlo emulator, second unit";
    other.faults.seed = static_cast<std::uint32_t>(seed) + 1;
    other.panelMode = chance(0.5) ? 1 : 0;
    if (chance(0.5)) other.Unit(target).runState = RunState::Bootloader;
  }
  if (chance(0.1)) {
    plan.faults[kSecondHost] = true;
    // Somewhere in the launch or the run: a page takes about 150 ms.
    plan.secondHostAtMs = std::uniform_int_distribution<std::int64_t>(0, std::int64_t{pages} * 150 + 3000)(rng);
  }
  if (std::none_of(plan.faults.begin(), plan.faults.end(), [](bool f) { return f; })) plan.faults[kClean] = true;
  return plan;
}

FirmwareImage MakeImage(const RunPlan& plan) {
  FirmwareImage image;
  std::mt19937 rng(static_cast<std::uint32_t>(plan.seed * 2654435761u));
  image.bytes.resize(plan.fileBytes);
  for (auto& b : image.bytes) b = static_cast<std::uint8_t>(rng());
  PadToWholePages(image.bytes);
  image.size = static_cast<std::uint32_t>(image.bytes.size());
  image.loaded = true;
  return image;
}

struct RunResult {
  Outcome outcome = Outcome::Refused;
  bool hung = false;  // stopped by the watchdog
  std::int64_t workerMs = 0;
  // From the device's removal to the run's outcome, when a worker was
  // running at the removal.
  std::optional<std::int64_t> removalToOutcomeMs;
  std::int64_t removedAtMs = -1;  // on the run's clock, launch included; -1: never
  std::uint64_t hostReports = 0;  // what the run wrote to its device
  std::uint64_t otherDeviceReports = 0;  // what it wrote to the device that came back instead
  bool wentOnAfterRemoval = false, secondHostIn = false, disturbed = false;
  bool otherDeviceLinked = false;    // the window linked the device that came back instead
  bool secondHostWhileHeld = false;  // the second host came while the window held the device
  std::vector<std::string> violations;  // of the run's tie to its device and of the claim
  std::vector<std::string> broken;  // the rules this run broke, violations included
};

// Far beyond any limit a run keeps: only a worker that never ends gets there.
std::int64_t WatchdogMs(const RunPlan& plan, const FirmwareImage& image) {
  const std::int64_t runLimit = plan.targetIndex == kPanelTargetIndex
                                    ? kPanelAckLimitMs * (image.PageCount() + 1) + kPanelSettleMs
                                    : kRunLimitMs + kLastPassMs;
  return kLaunchLimitMs + 2 * runLimit;
}

RunResult RunOne(const RunPlan& plan) {
  RunResult result;
  const FirmwareImage image = MakeImage(plan);
  const std::uint8_t target = UpgradeTargets[static_cast<std::size_t>(plan.targetIndex)];

  // The launch runs on this thread, then its workers take turns on the
  // clock, so that the run is the same whenever its seed is replayed.
  auto world = std::make_unique<RunWorld>(plan.options, plan.other, WatchdogMs(plan, image));
  RunWorld& w = *world;
  LockstepClock& clock = w.clock;
  LinkedDevice& device = w.device;
  CampaignPort& port = w.port;
  device.Channel().Open(kEmulatorDevicePath);
  device.RecordLink({kEmulatorDevicePath, ""}, "");

  // What the window does when the device goes: its removal handling at
  // once, and, for a replug, its link timer finding a device again on its
  // own thread. The removal arrives on the thread whose write pulled the
  // plug, which goes on at once.
  const std::optional<std::int64_t> replugAfterMs = plan.replugAfterMs;
  w.bus.SetRemovalHandler([&w, replugAfterMs](const std::string& path) {
    if (w.removalAtMs >= 0) return;
    w.removalAtMs = w.clock.NowMs();
    w.workerAtRemoval = w.launcher && w.launcher->IsRunning();
    HandleRemovalNotice(w.device, w.port, path);
    if (!replugAfterMs) return;
    w.window = w.clock.StartAt(w.removalAtMs + *replugAfterMs, [&w] {
      w.bus.Replug();
      LinkTimerTick(w.device, w.port);
    });
    w.windowId = w.window.get_id();
  });
  if (plan.secondHostAtMs) {
    w.secondHost = clock.StartAt(*plan.secondHostAtMs, [&w] { TrySecondHost(w); });
    w.secondHostId = w.secondHost.get_id();
  }

  const TargetNames names{"Control panel", "Master", "Roll", "Yaw"};
  w.launcher = std::make_unique<UpgradeLauncher>(device, port);
  UpgradeLauncher& launcher = *w.launcher;
  launcher.SetPageSumOutput(nullptr);
  const LaunchOutcome launch = launcher.Launch(plan.targetIndex, image, names);
  // Read from this thread's own waits: the workers wait for their turn.
  if (clock.SpentBy(std::this_thread::get_id()) > kLaunchLimitMs) result.broken.push_back("the launch outlived its pauses");
  const bool workerStarted = launcher.LastRun() != nullptr;
  if (workerStarted != (launch.result == LaunchResult::Started))
    result.broken.push_back("the launch's outcome does not say whether a worker started");
  clock.DriverLeaves(!workerStarted ? 0 : plan.targetIndex == kPanelTargetIndex ? 2 : 1);
  const bool ended = clock.WaitForWorkers([&launcher] { return launcher.IsRunning(); });
  // The window's timer and the second host end once they have had their turn.
  if (ended) w.JoinHelpers();
  if (!ended || clock.Expired()) {
    result.hung = true;
    result.broken.push_back("a worker never ended: stopped by the watchdog at " + std::to_string(clock.Now()) +
                            " ms of virtual time");
    w.DetachHelpers();
    world.release();  // its parked threads keep using it
    return result;
  }
  const RunEnd runEnd = launcher.LastRunEnd();
  result.workerMs = clock.SpentBy(port.Worker());
  if (workerStarted) {
    const std::int64_t limit = plan.targetIndex == kPanelTargetIndex
                                   ? kPanelAckLimitMs * (image.PageCount() + 1) + kPanelSettleMs
                                   : kRunLimitMs + kLastPassMs;
    if (result.workerMs > limit)
      result.broken.push_back("the run outlived its time limit: " + std::to_string(result.workerMs) + " ms");
  }
  w.launcher.reset();
  w.bus.SetRemovalHandler(nullptr);

  const std::vector<unsigned> logs = port.Logs();
  const auto count = [&logs](unsigned code) { return std::count(logs.begin(), logs.end(), code); };
  const auto done = count(LOG_UPGRADE_DONE), failed = count(LOG_UPGRADE_FAILED);
  if (done + failed > 1) result.broken.push_back("more than one outcome");
  if (workerStarted && done + failed == 0) result.broken.push_back("a worker ended without an outcome");
  if (workerStarted && runEnd != (done == 1 ? RunEnd::Done : RunEnd::Failed))
    result.broken.push_back("the run's end and its log line disagree");
  if (device.Claim().Held()) result.broken.push_back("the claim left held");
  if (done == 1) {
    result.outcome = Outcome::Done;
    const std::vector<std::uint8_t> flash = w.first.emulator().Flash(target);
    if (flash.size() < image.bytes.size() || !std::equal(image.bytes.begin(), image.bytes.end(), flash.begin()))
      result.broken.push_back("SILENT CORRUPTION: success over a flash that differs from the image");
  } else if (failed == 1) {
    result.outcome = Outcome::Failed;
  }

  // The run belongs to the instance it started on.
  result.removedAtMs = w.removalAtMs;
  if (w.removalAtMs >= 0 && w.workerAtRemoval) {
    result.removalToOutcomeMs = port.OutcomeAtMs() - w.removalAtMs;
    result.wentOnAfterRemoval = done == 1 || *result.removalToOutcomeMs > kRemovalEndMs;
    if (done == 1) result.violations.push_back("the run went on to success after its device was removed");
    if (*result.removalToOutcomeMs > kRemovalEndMs)
      result.violations.push_back("the run ended " + std::to_string(*result.removalToOutcomeMs) +
                                  " ms after its device was removed");
  }
  if (w.other) {
    result.otherDeviceReports = w.other->ReportsByOthersThan({w.windowId, w.secondHostId});
    if (result.otherDeviceReports > 0)
      result.violations.push_back(std::to_string(result.otherDeviceReports) + " reports of the run reached the other device");
  }
  result.otherDeviceLinked = w.other && w.other->ReportsBy(w.windowId) > 0 && device.LinkUp();
  result.secondHostWhileHeld = w.secondHostJudged;
  result.secondHostIn = !w.secondHostGotIn.empty() || (w.secondHostJudged && w.first.ReportsBy(w.secondHostId) > 0);
  if (!w.secondHostGotIn.empty()) result.violations.push_back("a second host got in: " + w.secondHostGotIn);
  if (w.secondHostJudged && w.first.ReportsBy(w.secondHostId) > 0)
    result.violations.push_back("a second host wrote to the device the window holds");
  result.hostReports = w.first.ReportsByOthersThan({w.secondHostId});
  result.broken.insert(result.broken.end(), result.violations.begin(), result.violations.end());
  return result;
}

std::string RemovalText(const RunResult& result) {
  if (result.removedAtMs < 0) return "";
  std::string text = "; the device left at " + std::to_string(result.removedAtMs) + " ms of the run's clock";
  if (result.removalToOutcomeMs) text += ", the outcome came " + std::to_string(*result.removalToOutcomeMs) + " ms later";
  return text;
}

void PrintTable(const std::array<Tally, kFaultCount>& byFault, const Tally& all, const std::string& slowest) {
  std::printf("\n| Fault kind (runs may carry several) | Runs | Done, flash identical | Failed, claim given back | "
              "Launch refused | Never ended (watchdog) | Device tie or claim violated | Rule broken (all) | "
              "Slowest run (virtual s) |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  const auto row = [](const char* name, const Tally& t) {
    std::printf("| %s | %llu | %llu | %llu | %llu | %llu | %llu | %llu | %.1f |\n", name,
                static_cast<unsigned long long>(t.runs), static_cast<unsigned long long>(t.done),
                static_cast<unsigned long long>(t.failed), static_cast<unsigned long long>(t.refused),
                static_cast<unsigned long long>(t.hung), static_cast<unsigned long long>(t.violations),
                static_cast<unsigned long long>(t.broken), static_cast<double>(t.slowestMs) / 1000.0);
  };
  for (std::size_t f = 0; f < kFaultCount; ++f) row(kFaultNames[f], byFault[f]);
  row("**all runs**", all);
  std::printf("\nSlowest run: %s\n", slowest.c_str());
}

int Main(int argc, char** argv) {
  std::uint64_t runs = 10000, seed = 1;
  std::uint32_t maxPages = kMaxUnitPages;
  bool quiet = false;
  unsigned jobs = 1;
  bool everyRun = false;
  bool replay = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&]() -> std::uint64_t {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a number\n", argv[i]);
        std::exit(2);
      }
      return std::strtoull(argv[++i], nullptr, 10);
    };
    if (arg == "--runs") runs = value();
    else if (arg == "--seed") seed = value();
    else if (arg == "--max-pages") maxPages = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(value(), 1, kMaxUnitPages));
    else if (arg == "--quiet") quiet = true;
    else if (arg == "--every-run") everyRun = true;
    else if (arg == "--replay") replay = true;
    else if (arg == "--jobs") jobs = static_cast<unsigned>(std::clamp<std::uint64_t>(value(), 1, 64));
    else {
      std::fprintf(stderr, "usage: %s [--runs N] [--seed S] [--max-pages P] [--jobs J] [--every-run] [--replay] [--quiet]\n", argv[0]);
      return 2;
    }
  }

  std::array<Tally, kFaultCount> byFault{};
  Tally all;
  std::string slowest = "none";
  struct {
    std::uint64_t runsWritingToOther = 0, reportsToOther = 0, secondHostsIn = 0, disturbed = 0, wentOn = 0;
    std::uint64_t otherDevicesLinked = 0, secondHostsWhileHeld = 0;
    std::uint64_t removalsMidRun = 0, longestEndSeed = 0;
    std::int64_t longestEndMs = -1;
  } counts;
  std::uint64_t slowestSeed = 0;
  std::mutex mutex;  // guards the tallies, the slowest run and the output
  std::atomic<std::uint64_t> next{0};
  const auto work = [&] {
    for (std::uint64_t r = next++; r < runs; r = next++) {
      const RunPlan plan = Plan(seed + r, maxPages);
      RunResult result = RunOne(plan);
      if (plan.secondHostAtMs && !result.hung) {
        // Refused, the second host leaves no trace: the run is the one it
        // would have been without it.
        RunPlan alone = plan;
        alone.secondHostAtMs.reset();
        const RunResult without = RunOne(alone);
        if (without.outcome != result.outcome || without.workerMs != result.workerMs ||
            without.hostReports != result.hostReports) {
          result.disturbed = true;
          const std::string text = "a second host disturbed the run: " + std::to_string(result.workerMs) + " ms and " +
                                   std::to_string(result.hostReports) + " reports, without it " +
                                   std::to_string(without.workerMs) + " ms and " + std::to_string(without.hostReports);
          result.violations.push_back(text);
          result.broken.push_back(text);
        }
      }
      if (replay && !result.hung) {
        // The seed must tell the whole run: the same again, to the millisecond.
        const RunResult again = RunOne(plan);
        if (again.outcome != result.outcome || again.workerMs != result.workerMs || again.hung)
          result.broken.push_back("not reproducible from its seed: " + std::to_string(result.workerMs) + " ms, then " +
                                  std::to_string(again.workerMs) + " ms");
      }
      const auto add = [&result](Tally& t) {
        ++t.runs;
        switch (result.outcome) {
          case Outcome::Done: ++t.done; break;
          case Outcome::Failed: ++t.failed; break;
          case Outcome::Refused: ++t.refused; break;
        }
        if (result.hung) ++t.hung;
        if (!result.violations.empty()) ++t.violations;
        if (!result.broken.empty()) ++t.broken;
        t.slowestMs = std::max(t.slowestMs, result.workerMs);
      };
      std::lock_guard guard(mutex);
      // Ties go to the lowest seed, so the report does not depend on which
      // thread finished first.
      if (result.workerMs > all.slowestMs || (result.workerMs == all.slowestMs && plan.seed < slowestSeed)) {
        slowest = plan.Describe() + ": " + std::to_string(result.workerMs) + " ms of virtual time" + RemovalText(result);
        slowestSeed = plan.seed;
      }
      add(all);
      if (result.otherDeviceReports > 0) ++counts.runsWritingToOther, counts.reportsToOther += result.otherDeviceReports;
      if (result.secondHostIn) ++counts.secondHostsIn;
      if (result.otherDeviceLinked) ++counts.otherDevicesLinked;
      if (result.secondHostWhileHeld) ++counts.secondHostsWhileHeld;
      if (result.disturbed) ++counts.disturbed;
      if (result.wentOnAfterRemoval) ++counts.wentOn;
      if (result.removalToOutcomeMs) {
        ++counts.removalsMidRun;
        if (*result.removalToOutcomeMs > counts.longestEndMs ||
            (*result.removalToOutcomeMs == counts.longestEndMs && plan.seed < counts.longestEndSeed)) {
          counts.longestEndMs = *result.removalToOutcomeMs;
          counts.longestEndSeed = plan.seed;
        }
      }
      for (std::size_t f = 0; f < kFaultCount; ++f)
        if (plan.faults[f]) add(byFault[f]);
      for (const auto& rule : result.broken)
        std::printf("RULE BROKEN: %s (%s)\n", rule.c_str(), plan.Describe().c_str());
      if (everyRun) {
        const char* outcome = result.hung                        ? "never ended"
                              : result.outcome == Outcome::Done   ? "done"
                              : result.outcome == Outcome::Failed ? "failed"
                                                                  : "refused";
        std::printf("run: %s in %lld ms (%s)%s\n", outcome, static_cast<long long>(result.workerMs),
                    plan.Describe().c_str(), RemovalText(result).c_str());
      }
      if (!quiet && all.runs % 500 == 0) std::fprintf(stderr, "%llu runs\n", static_cast<unsigned long long>(all.runs));
    }
  };
  // Runs are independent; several at once keep the virtual clock's yields
  // from leaving the processor idle.
  std::vector<std::thread> threads;
  for (unsigned j = 1; j < jobs; ++j) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  std::printf("Runs: %llu, seeds %llu to %llu, images up to %u pages\n", static_cast<unsigned long long>(runs),
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed + runs - 1), maxPages);
  PrintTable(byFault, all, slowest);
  std::printf("\nRemovals while a worker ran: %llu; runs that went on after one (success, or an outcome later "
              "than %lld ms): %llu; longest from a removal to the outcome: %lld ms (seed %llu)\n",
              static_cast<unsigned long long>(counts.removalsMidRun), static_cast<long long>(kRemovalEndMs),
              static_cast<unsigned long long>(counts.wentOn), static_cast<long long>(counts.longestEndMs),
              static_cast<unsigned long long>(counts.longestEndSeed));
  std::printf("Runs in which the window linked the other device: %llu; reports of a run that reached it: %llu, in "
              "%llu runs\n",
              static_cast<unsigned long long>(counts.otherDevicesLinked),
              static_cast<unsigned long long>(counts.reportsToOther),
              static_cast<unsigned long long>(counts.runsWritingToOther));
  std::printf("Second hosts that came while the window held the device: %llu; let in: %llu; runs a second host "
              "disturbed: %llu\n",
              static_cast<unsigned long long>(counts.secondHostsWhileHeld),
              static_cast<unsigned long long>(counts.secondHostsIn), static_cast<unsigned long long>(counts.disturbed));
  std::printf("\nSilent corruptions, crashes, overlong runs, double outcomes, device tie or claim violated: "
              "%llu runs broke a rule\n",
              static_cast<unsigned long long>(all.broken));
  return all.broken == 0 ? 0 : 1;
}

}  // namespace
}  // namespace varlo

int main(int argc, char** argv) { return varlo::Main(argc, argv); }
