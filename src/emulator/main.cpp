// varlo-iap-emulator: the whole device as a virtual USB device on a Unix
// socket (a named pipe on Windows), for rehearsing upgrades (with faults)
// without hardware.
#include <CLI/CLI.hpp>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "emulator/device_emulator.h"
#include "emulator/record_json.h"
#include "platform/json_escape.h"
#include "emulator/serve_device.h"
#include "platform/sha256.h"
#include "emulator/served_stack.h"
#include "protocol/command_set.h"
#include "protocol/unit_version.h"
#include "release/release_file.h"
#include "protocol/units.h"

namespace {

using varlo::RunState;

// Enough for a tray of devices on a hub, few enough for one process's threads.
constexpr int kMaxDevices = 64;

// Separators are dropped wherever they stand, so 01.02.00.00.00.07 and 010200000007 both give the
// bytes 1, 2, 0, 0, 0, 7. What remains must be 12 characters, read as six pairs in base 16.
// Another length or an unreadable pair gives nullopt, which Apply turns into its message.
std::optional<std::array<std::uint8_t, 6>> ParseVersion(std::string text) {
  std::string digits;
  for (char c : text)
    if (c != '.' && c != ':' && c != ' ') digits.push_back(c);
  if (digits.size() != 12) return std::nullopt;
  std::array<std::uint8_t, 6> version{};
  for (std::size_t i = 0; i < 6; ++i) {
    std::size_t used = 0;
    try {
      version[i] = static_cast<std::uint8_t>(std::stoul(digits.substr(2 * i, 2), &used, 16));
    } catch (const std::exception&) {
      return std::nullopt;
    }
    // stoul stops quietly at the first character it cannot use: "1g" would pass as 1 with one
    // character used. Asking for both characters refuses such a pair.
    if (used != 2) return std::nullopt;
  }
  return version;
}

// Throws when the text does not start with a number in base 16; main catches that and returns 2.
// The text 0483 becomes 0x0483, that is 1155.
std::uint16_t ParseHex16(const std::string& text) { return static_cast<std::uint16_t>(std::stoul(text, nullptr, 16)); }

// What the command line says of one unit, held as text until Apply moves it into the unit's
// options. The parser is bound to these strings by reference, so they have to live until the parse
// is over. An empty version means that none was given.
struct UnitFlags {
  std::string state = "app";
  std::string version;
};

// The parser's check admits app and boot alone, so whatever is not boot means the application.
// Without a version the unit keeps the one its options already hold. By the time this returns
// false the reason is on stderr, and main only has to return 2.
bool Apply(const UnitFlags& flags, varlo::UnitOptions& unit, const char* name) {
  unit.runState = flags.state == "boot" ? RunState::Bootloader : RunState::Application;
  if (!flags.version.empty()) {
    const auto version = ParseVersion(flags.version);
    if (!version) {
      std::cerr << "varlo-iap-emulator: the " << name << " version needs six hex bytes, e.g. 01.02.00.00.00.07\n";
      return false;
    }
    unit.version = *version;
  }
  return true;
}

// Whole or not at all: a reader never sees half a record.
bool WriteSummary(const std::string& path, const varlo::DeviceEmulator& emulator) {
  // Beside the target, so that the rename stays within one folder and only changes a name.
  const std::string partial = path + ".partial";
  {
    // The inner block ends the stream, and so closes the file, before the rename below. Text still
    // in the stream's buffer would otherwise be missing under the final name.
    std::ofstream out(partial, std::ios::trunc);
    out << varlo::RecordToJson(emulator.Snapshot());
    if (!out) {
      std::cerr << "varlo-iap-emulator: cannot write the summary to " << path << "\n";
      return false;
    }
  }
  std::error_code error;
  std::filesystem::rename(partial, path, error);  // replaces the last record
  if (error) {
    std::cerr << "varlo-iap-emulator: cannot write the summary to " << path << "\n";
    return false;
  }
  return true;
}

// How a device leaves and comes back for a line that runs for a shift.
struct Replug {
  varlo::Millis pause{0};  // unplugged time between two plug-ins; 0: no replugging
  int plugIns = 0;         // per device; 0: until stopped
  int failEvery = 0;       // every n-th plug-in keeps the unplug fault; 0: every one
};

// One line of JSON per plug-in, appended as the device goes: the device's
// name, identity and plug-in, and what it ended with (the flash digests
// among it). Appended whole under the lock, so devices never mix lines.
void AppendPlugIn(const std::string& path, std::mutex& mutex, const std::string& name, const std::string& identity,
                  int plugIn, const varlo::DeviceEmulator& emulator) {
  // Line breaks would spread the object over several lines, and JSON needs none between its
  // tokens.
  std::string record = varlo::RecordToJson(emulator.Snapshot());
  std::erase(record, '\n');
  const std::string line = "{\"device\": " + varlo::JsonQuoted(name) + ", \"identity\": " +
                           varlo::JsonQuoted(identity) + ", \"plugIn\": " + std::to_string(plugIn) +
                           ", \"record\": " + record + "}\n";
  // The snapshot and the text are finished before the lock is taken, so a device waits only while
  // another appends to the file.
  std::lock_guard guard(mutex);
  // Append mode keeps the lines of earlier plug-ins, and those of earlier runs with the same path.
  // A failed write is reported, but the device goes on and the exit code stays as it is.
  std::ofstream out(path, std::ios::app);
  out << line;
  if (!out) std::cerr << "varlo-iap-emulator: cannot write the summary to " << path << "\n";
}

// Each device on its own thread: served until its upgrade completed (or its
// unplug fault fired), unplugged, and after the pause plugged in again at
// the same place as a fresh device with its own identity ("IDENTITY-k-n").
int ServeReplugging(const std::vector<varlo::EmulatorOptions>& devices,
                    const std::vector<varlo::VirtualDeviceOptions>& names, const Replug& replug,
                    const std::string& summaryPath) {
  // On POSIX this blocks SIGTERM and SIGINT. A thread started earlier would have them open, and a
  // signal delivered there would end the process at once instead of letting each device finish its
  // round and write its line.
  varlo::PrepareStop();  // before the threads, which inherit it
  std::mutex summaryMutex;
  std::atomic<bool> failed{false};
  // Runs on the thread of device k for all its plug-ins. It holds this function's locals by
  // reference, which works because every thread is joined before the return.
  const auto serve = [&](std::size_t k) {
    for (int plugIn = 1; replug.plugIns == 0 || plugIn <= replug.plugIns; ++plugIn) {
      varlo::EmulatorOptions fresh = devices[k];
      // The plug-in number goes behind whatever identity the device has: IDENTITY-2 becomes
      // IDENTITY-2-3 on the third plug-in, and an empty identity becomes plain 3.
      fresh.identity += (fresh.identity.empty() ? "" : "-") + std::to_string(plugIn);
      // With failEvery 3, plug-ins 3, 6 and 9 keep the fault, while 1 and 2 leave a remainder and
      // lose it. Only the copy is changed, so the next plug-in starts from the full options again.
      if (replug.failEvery > 0 && plugIn % replug.failEvery != 0) fresh.faults.unplugAfterReports.reset();
      varlo::DeviceEmulator emulator(varlo::RealClock(), fresh);
      varlo::VirtualDeviceOptions name = names[k];
      // Set whatever the command line says: the loop depends on the serve call coming back after
      // an upgrade, or the device would never be plugged in again.
      name.exitAfterUpgrade = true;
      const varlo::ServeEnd end = varlo::ServeVirtualDevices({{&emulator, name}});
      // Written before the end is judged, so a plug-in that failed leaves its line too.
      if (!summaryPath.empty()) AppendPlugIn(summaryPath, summaryMutex, name.id.name, fresh.identity, plugIn, emulator);
      // Only this device gives up; the others run on, and the failure shows in the exit code once
      // all threads are joined.
      if (end != varlo::ServeEnd::Ended) {
        failed = true;
        return;
      }
      // Slept in slices of 50 ms so that a stop is noticed soon: a pause of 120 ms takes three
      // slices, 150 ms in all. On POSIX the stop signal stays pending, so every device's thread
      // finds it here.
      for (varlo::Millis waited{0}; waited < replug.pause; waited += varlo::Millis{50}) {
        if (varlo::StopRequested()) return;
        varlo::RealClock().Sleep(varlo::Millis{50});
      }
      // Catches a stop that came during the last slice, before another device is plugged in.
      if (varlo::StopRequested()) return;
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < devices.size(); ++k) threads.emplace_back(serve, k);
  for (auto& thread : threads) thread.join();
  return failed ? 1 : 0;
}

}  // namespace

// Binds the options to variables, parses, turns the texts into options, then serves: through
// ServeReplugging when a pause is given, otherwise with one call for all devices. Once the parse
// has passed, 2 stands for arguments or a setup that cannot be used and 1 for a run that went
// wrong.
int main(int argc, char** argv) {
  CLI::App app{"Plays the Varlo device (control panel, master, roll and yaw units) as a virtual USB device.\n"
               "Prints the socket path on start; unplugging is ending the process."};

  varlo::EmulatorOptions options;
  varlo::VirtualDeviceOptions device;
  std::string vendor = "0483", product = "572b", release = "0200";
  app.add_option("--devices-dir", device.devicesDir, varlo::DevicesDirHelp())
      ->capture_default_str();
  app.add_option("--name", device.id.name, "Device name in the socket file name")->capture_default_str();
  app.add_option("--vendor", vendor, "Vendor id, four hex digits")->capture_default_str();
  app.add_option("--product", product, "Product id, four hex digits")->capture_default_str();
  app.add_option("--release", release, "Version number, four hex digits")->capture_default_str();

  UnitFlags panel, master, roll, yaw;
  const std::vector<std::string> states = {"app", "boot"};
  // Gives a unit its two options under its own prefix, such as --roll-state and --roll-version.
  // The flags are only bound here and get their values at the parse.
  const auto unitOptions = [&](UnitFlags& flags, const std::string& name) {
    app.add_option("--" + name + "-state", flags.state, "Run state of the " + name + " at start")
        ->check(CLI::IsMember(states))
        ->capture_default_str()
        ->group("Units");
    app.add_option("--" + name + "-version", flags.version, "Six version bytes of the " + name + ", hex")
        ->group("Units");
  };
  unitOptions(panel, "panel");
  unitOptions(master, "master");
  unitOptions(roll, "roll");
  unitOptions(yaw, "yaw");
  int panelMode = 0;
  app.add_option("--panel-mode", panelMode, "Panel mode at start: 0 normal, 1 command mode")
      ->check(CLI::Range(0, 255))
      ->capture_default_str()
      ->group("Units");
  app.add_option("--identity", options.identity, "Text answered to the identity query")
      ->capture_default_str()
      ->group("Units");
  bool noIdentity = false;
  app.add_flag("--no-identity", noIdentity, "Leave the identity query unanswered")->group("Units");

  int latency = 1, erase = 500, pageWrite = 5, restart = 100;
  app.add_option("--latency-ms", latency, "Delay of every reply")->capture_default_str()->group("Timing");
  app.add_option("--erase-ms", erase, "Time an erase takes")->capture_default_str()->group("Timing");
  app.add_option("--page-write-ms", pageWrite, "Time a page write takes")->capture_default_str()->group("Timing");
  app.add_option("--restart-ms", restart, "Time a unit restart takes")->capture_default_str()->group("Timing");

  // Most fault options write straight into options.faults through this reference. Those that need
  // a lookup or a test first go into a local and are moved over after the parse.
  auto& f = options.faults;
  app.add_option("--seed", f.seed, "Seed of every fault drawn")->capture_default_str()->group("Faults");
  app.add_option("--drop-chunk", f.dropChunk, "Probability a numbered chunk is lost")->group("Faults");
  app.add_option("--drop-bare-chunk", f.dropBareChunk, "Probability a bare repair chunk is lost")->group("Faults");
  app.add_option("--drop-reply", f.dropReply, "Probability a reply is lost")->group("Faults");
  app.add_option("--drop-reply-after", f.dropReplyAfterReplies, "Lose replies only after this many")
      ->group("Faults");
  app.add_option("--drop-reply-after-request", f.dropReplyAfterRequest,
                 "Lose replies only once this request was seen, e.g. ORDER_ERASE")
      ->group("Faults");
  app.add_option("--corrupt-sum", f.corruptSum, "Probability a reply's report sum is wrong")->group("Faults");
  app.add_option("--stray", f.strayReport, "Probability an unsolicited report follows a reply")->group("Faults");
  app.add_option("--wrong-page-bitmap", f.wrongPageBitmap, "Probability a chunk bitmap names another page")
      ->group("Faults");
  app.add_option("--refuse-erase", f.refuseErase, "Refuse the first n erases")->group("Faults");
  app.add_option("--refuse-write", f.refuseWrite, "Refuse the first n page writes")->group("Faults");
  std::vector<std::string> silent;
  app.add_option("--silent-unit", silent, "Unit that never answers: panel, master, roll, yaw")
      ->check(CLI::IsMember(std::vector<std::string>(varlo::kUnitNames.begin(), varlo::kUnitNames.end())))
      ->group("Faults");
  std::vector<std::string> invalidState;
  app.add_option("--invalid-state-unit", invalidState, "Unit whose run-state answer names no state: panel, master, roll, yaw")
      ->check(CLI::IsMember(std::vector<std::string>(varlo::kUnitNames.begin(), varlo::kUnitNames.end())))
      ->group("Faults");
  std::uint64_t unplugAfter = 0;
  app.add_option("--unplug-after", unplugAfter, "Unplug after this many host reports (0: never)")
      ->group("Faults");

  std::vector<std::string> imageVersions;
  app.add_option("--image-version", imageVersions,
                 "SHA256=VERSION: after an upgrade with the image of this SHA-256 (padded to whole pages, as "
                 "'varlo-iap check' prints it), the unit reports this version; repeatable")
      ->group("Units");
  std::vector<std::string> releases;
  app.add_option("--release-file", releases, "Every image of this release file makes its unit report the "
                                             "release's version once upgraded with it; repeatable")
      ->group("Units");

  std::string summaryPath;
  app.add_option("--summary", summaryPath, "Write the record as JSON here after each host connection and at exit")
      ->group("Run");
  app.add_flag("--exit-after-upgrade", device.exitAfterUpgrade,
               "Exit by itself once an upgrade completed (after --exit-grace-ms)")
      ->group("Run");
  int grace = 2000;
  app.add_option("--exit-grace-ms", grace, "Time left to the host after a completed upgrade")
      ->capture_default_str()
      ->group("Run");

  Replug replug;
  int replugMs = 0;
  app.add_option("--replug-ms", replugMs,
                 "Unplug each device once an upgrade completed (after --exit-grace-ms) and plug it in again as a "
                 "fresh device (identity IDENTITY-n) after this pause; 0: never")
      ->check(CLI::NonNegativeNumber)
      ->group("Run");
  app.add_option("--plug-ins", replug.plugIns, "With --replug-ms: plug-ins of each device before the process ends (0: "
                                               "until stopped)")
      ->check(CLI::NonNegativeNumber)
      ->group("Run");
  app.add_option("--fail-every", replug.failEvery,
                 "With --replug-ms: the --unplug-after fault only on every n-th plug-in (0: on each)")
      ->check(CLI::NonNegativeNumber)
      ->group("Faults");

  int count = 1;
  app.add_option("--count", count,
                 "Devices served by this process, each with its own name and identity (NAME-k, IDENTITY-k)")
      ->check(CLI::Range(1, kMaxDevices))
      ->capture_default_str()
      ->group("Device");
  varlo::ServeChoice served;
  app.add_option("--replay", served.replayPath, "Answer from this recording instead of emulating")->group("Replay");
  app.add_flag("--replay-relaxed", served.relaxed,
               "Let through host repeats and skip recorded repeats instead of ending at the first difference")
      ->group("Replay");
  app.add_option("--record", served.recordPath, "Record what is served in the recording format")->group("Replay");

  // The macro returns from main on a bad command line and on --help, so the code below sees parsed
  // and checked values only. Until this line the bound variables still hold their defaults.
  CLI11_PARSE(app, argc, argv);

  try {
    device.id.vendorId = ParseHex16(vendor);
    device.id.productId = ParseHex16(product);
    device.id.versionNumber = ParseHex16(release);
  } catch (const std::exception&) {
    std::cerr << "varlo-iap-emulator: vendor, product and release are four hex digits\n";
    return 2;
  }
  if (!Apply(panel, options.panel, "panel") || !Apply(master, options.master, "master") ||
      !Apply(roll, options.roll, "roll") || !Apply(yaw, options.yaw, "yaw"))
    return 2;
  // The parser has held the value to 0 to 255, so the cast loses nothing.
  options.panelMode = static_cast<std::uint8_t>(panelMode);
  options.answerIdentity = !noIdentity;
  options.timing.reportLatency = varlo::Millis{latency};
  options.timing.eraseTime = varlo::Millis{erase};
  options.timing.pageWriteTime = varlo::Millis{pageWrite};
  options.timing.restartTime = varlo::Millis{restart};
  device.exitGrace = varlo::Millis{grace};
  for (const auto& name : silent) {
    // The check above admits known names only.
    f.silentUnits.insert(varlo::UpgradeTargets[*varlo::TargetIndexOf(std::string_view(name))]);
  }
  // The faults are kept by unit address, not by name. The index found is the place in target
  // order, which UpgradeTargets shares: roll is 2, so the set gets UpgradeTargets[2]. The option's
  // check makes the dereference valid.
  for (const auto& name : invalidState)
    f.invalidStateUnits.insert(varlo::UpgradeTargets[*varlo::TargetIndexOf(std::string_view(name))]);
  // Left alone at 0, because a value of 0 in the options would be a set fault and not the "never"
  // of the help text.
  if (unplugAfter > 0) f.unplugAfterReports = unplugAfter;

  for (const auto& pair : imageVersions) {
    // Without an equals sign the version is nullopt and the hash empty, so the one test below
    // refuses that pair as well.
    const auto equals = pair.find('=');
    const auto version = equals == std::string::npos ? std::nullopt : varlo::ParseUnitVersion(pair.substr(equals + 1));
    std::string hash = pair.substr(0, equals == std::string::npos ? 0 : equals);
    // A digest may be typed in either case; the map is keyed by its lower-case form.
    for (char& c : hash) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!version || hash.size() != 64) {
      std::cerr << "varlo-iap-emulator: --image-version needs SHA256=VERSION, 64 hex digits and six hex bytes\n";
      return 2;
    }
    // A digest given twice keeps the later version.
    options.imageVersions[hash] = *version;
  }
  for (const auto& path : releases) {
    const varlo::ReleaseRead read = varlo::ReadRelease(path);
    if (!read.release) {
      std::cerr << "varlo-iap-emulator: " << read.error << "\n";
      return 2;
    }
    for (const varlo::ReleaseImage& image : read.release->images) {
      // The unit's flash holds the image padded to whole pages.
      std::vector<std::uint8_t> padded = image.bytes;
      varlo::PadToWholePages(padded);
      // Release files are taken after --image-version, so where both name the same padded image,
      // the release's version replaces the one given by hand.
      options.imageVersions[varlo::Sha256Hex(padded)] = image.version;
    }
  }

  served.commandLine.assign(argv, argv + argc);
  // The stack built further down wraps the first emulator only, so further devices would be
  // neither replayed nor recorded.
  if (count > 1 && (!served.replayPath.empty() || !served.recordPath.empty())) {
    std::cerr << "varlo-iap-emulator: --count serves emulated devices only; --replay and --record take one\n";
    return 2;
  }
  // ServeReplugging makes its own emulators and does not build the stack that replays and records,
  // so these options would have no effect there.
  if (replugMs > 0 && (!served.replayPath.empty() || !served.recordPath.empty())) {
    std::cerr << "varlo-iap-emulator: --replug-ms serves emulated devices only\n";
    return 2;
  }
  // Several devices differ in name and identity only; each keeps its own
  // state, faults included.
  std::vector<std::unique_ptr<varlo::DeviceEmulator>> emulators;
  std::vector<varlo::VirtualDeviceOptions> names;
  std::vector<varlo::EmulatorOptions> owns;
  for (int k = 1; k <= count; ++k) {
    varlo::EmulatorOptions own = options;
    varlo::VirtualDeviceOptions ownDevice = device;
    if (count > 1) {
      // Padded, so that name order is number order.
      std::string number = std::to_string(k);
      // With 12 devices, 3 becomes 03 and 12 stays as it is. As k is at most count, its text is
      // never the longer one and the subtraction cannot wrap around.
      number.insert(0, std::to_string(count).size() - number.size(), '0');
      ownDevice.id.name += "-" + number;
      if (!own.identity.empty()) own.identity += "-" + number;
    }
    // From here on one index walks both lists: entry k - 1 of owns and of names belongs to device
    // k.
    owns.push_back(own);
    names.push_back(ownDevice);
  }
  // Branches off before any emulator is made, since each plug-in builds a fresh one. The summary
  // is then a file that grows by a line per plug-in, not a single record that is replaced.
  if (replugMs > 0) {
    replug.pause = varlo::Millis{replugMs};
    return ServeReplugging(owns, names, replug, summaryPath);
  }
  for (const varlo::EmulatorOptions& own : owns)
    emulators.push_back(std::make_unique<varlo::DeviceEmulator>(varlo::RealClock(), own));
  // There is a first one, as count is at least 1. The emulators are held by pointer, so this
  // reference and the addresses offered below stay valid until main returns.
  varlo::DeviceEmulator& emulator = *emulators.front();
  if (options.answerIdentity) served.identity = options.identity;
  varlo::ServedStack stack;
  std::string error;
  if (!stack.Build(emulator, served, names.front(), error)) {
    std::cerr << "varlo-iap-emulator: " << error << "\n";
    return 2;
  }
  // Null while the device is emulated. This pointer decides below whether the summary is the
  // emulator's record or the report of the replay.
  const varlo::ReplayDevice* replay = stack.replay();
  // After each connection too, so that a long soak can check every run.
  if (!summaryPath.empty() && !replay && count == 1)
    names.front().onConnectionEnded = [&] { WriteSummary(summaryPath, emulator); };
  // Several devices: an array of their records, in name order.
  const auto writeAll = [&] {
    std::ofstream out(summaryPath, std::ios::trunc);
    out << "[";
    // The separator goes before each record: a line break for the first, a comma and a line break
    // for the later ones. So no comma trails before the closing bracket, which JSON would not
    // allow.
    for (std::size_t i = 0; i < emulators.size(); ++i)
      out << (i ? ",\n" : "\n") << varlo::RecordToJson(emulators[i]->Snapshot());
    out << "\n]\n";
    if (!out) std::cerr << "varlo-iap-emulator: cannot write the summary to " << summaryPath << "\n";
    return static_cast<bool>(out);
  };
  // The first device is offered through the stack, the others as bare emulators. The list is built
  // only now, after names.front() has received its callback.
  std::vector<varlo::OfferedDevice> offered{{&stack.device(), names.front()}};
  for (std::size_t i = 1; i < emulators.size(); ++i) offered.push_back({emulators[i].get(), names[i]});
  // Comes back when serving is over. Only a run that never started skips the summary; a failed one
  // still writes it and shows its failure in the last return.
  const auto end = varlo::ServeVirtualDevices(offered);
  if (end == varlo::ServeEnd::NotStarted) return 1;
  if (replay) std::cerr << varlo::ReplayReportText(replay->Report()) << std::flush;
  if (!summaryPath.empty()) {
    if (replay) {
      std::ofstream out(summaryPath, std::ios::trunc);
      out << varlo::ReplayReportJson(replay->Report());
      if (!out) {
        std::cerr << "varlo-iap-emulator: cannot write the summary to " << summaryPath << "\n";
        return 1;
      }
    } else if (count == 1 ? !WriteSummary(summaryPath, emulator) : !writeAll()) {
      return 1;
    }
  }
  // A recording that did not match fails the process even when serving itself ended well, so a
  // script can go by the exit code.
  if (replay && replay->Report().outcome == varlo::ReplayReport::Outcome::Mismatch) return 1;
  return end == varlo::ServeEnd::Failed ? 1 : 0;
}
