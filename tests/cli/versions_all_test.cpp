// `versions --device all`: the inventory of every free device behind one
// backend, each read by its own link, as a station's technician sees it.
#include <gtest/gtest.h>

#include <sstream>

#include "app/device_source.h"
#include "cli/commands.h"
#include "support/emulator_hub.h"

namespace varlo::cli {
namespace {

using test::EmulatorHub;

// Host reports after which a device is pulled: past the link's probe, amid
// the inventory's requests (a whole read takes about twice as many).
constexpr std::uint64_t kPullAfterReports = 12;

// The exit starts at -1, which none of the expected exit codes equals.
struct ToolRun {
  int exit = -1;
  std::string out;
  std::string err;
};

// The tool on the hub's devices, as `varlo-iap [--json] --device all versions`.
ToolRun Versions(EmulatorHub& hub, bool json) {
  // The backend is lent to the source for the run, so the hub has none until it is given back
  // below.
  auto source = std::make_shared<DeviceSource>();
  source->spec = kDeviceAuto;
  source->backend = std::move(hub.backend);
  std::vector<std::string> args = {"varlo-iap", "--device", "all"};
  if (json) args.emplace_back("--json");
  args.emplace_back("versions");
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so they are taken after the last word was added:
  // growing the vector later could move the strings and leave them dangling.
  for (std::string& arg : args) argv.push_back(arg.data());
  std::ostringstream out, err;
  ToolRun run;
  run.exit = RunCli(static_cast<int>(argv.size()), argv.data(), out, err, source);
  // The source holds the backend by its base type, hence the cast. Release gives up ownership
  // before the hub takes it, so there is one owner at each point.
  hub.backend.reset(static_cast<CompositeBackend*>(source->backend.release()));
  run.out = out.str();
  run.err = err.str();
  return run;
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The second device: a yaw in its boot loader without an application and a
// roll on another version.
std::vector<EmulatorOptions> MixedPair() {
  // The first device stays plain, so whatever differs in the output must come from the second.
  auto options = EmulatorHub::Plain(2);
  options[1].yaw.runState = RunState::Bootloader;
  options[1].yaw.version = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // Six different bytes would show a swapped order in the printed 02.03.04.05.06.07.
  options[1].roll.version = {2, 3, 4, 5, 6, 7};
  return options;
}

// A unit without an application is still a complete answer: both devices count as read and the
// exit is kExitOk.
TEST(VersionsAll, EveryDeviceGetsItsHeadingAndTableThenOneSummary) {
  EmulatorHub hub(MixedPair());
  const ToolRun run = Versions(hub, false);
  EXPECT_EQ(run.exit, kExitOk) << run.out << run.err;
  const std::size_t first = run.out.find("== emulated:1 ==");
  const std::size_t second = run.out.find("== emulated:2 ==");
  // Both headings must exist before their positions are compared, since npos is larger than any
  // position.
  ASSERT_NE(first, std::string::npos) << run.out;
  ASSERT_NE(second, std::string::npos) << run.out;
  EXPECT_LT(first, second);
  EXPECT_NE(run.out.find("identity: \"unit-1\""), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("identity: \"unit-2\""), std::string::npos) << run.out;
  // The boot loader row belongs to the second device's table only.
  const std::size_t bootRow = run.out.find("boot loader, no application");
  // A position after the second heading puts the row in the second table, and the count of one
  // rules out another in the first.
  EXPECT_GT(bootRow, second) << run.out;
  EXPECT_EQ(Count(run.out, "boot loader"), 1u) << run.out;
  EXPECT_GT(run.out.find("02.03.04.05.06.07"), second) << run.out;
  EXPECT_EQ(Count(run.out, "unit    version"), 2u) << run.out;
  EXPECT_NE(run.out.find("2 devices read, 0 incomplete or unreachable"), std::string::npos) << run.out;
}

// Results are expected in the order of the devices, and the summary as the very last line.
TEST(VersionsAll, JsonHasOneResultPerDeviceAndASummary) {
  EmulatorHub hub(MixedPair());
  const ToolRun run = Versions(hub, true);
  EXPECT_EQ(run.exit, kExitOk) << run.out << run.err;
  std::vector<std::string> results;
  std::istringstream lines(run.out);
  std::string last;
  // A failed getline leaves line empty, so last takes its copy after each line that was read and
  // still holds the final one when the loop ends.
  for (std::string line; std::getline(lines, line); last = line)
    if (line.find("\"event\":\"result\"") != std::string::npos) results.push_back(line);
  ASSERT_EQ(results.size(), 2u) << run.out;
  EXPECT_NE(results[0].find("\"location\":\"emulated:1\",\"identity\":\"unit-1\""), std::string::npos) << results[0];
  EXPECT_NE(results[0].find("\"yawHasApplication\":true"), std::string::npos) << results[0];
  EXPECT_NE(results[1].find("\"location\":\"emulated:2\",\"identity\":\"unit-2\""), std::string::npos) << results[1];
  EXPECT_NE(results[1].find("\"yawState\":\"bootloader\",\"yawHasApplication\":false"), std::string::npos)
      << results[1];
  EXPECT_NE(results[1].find("\"rollVersion\":\"02.03.04.05.06.07\""), std::string::npos) << results[1];
  EXPECT_EQ(last,
            "{\"event\":\"summary\",\"ok\":true,\"command\":\"versions\",\"devices\":2,\"complete\":2,"
            "\"incomplete\":0,\"inUse\":0,\"exit\":0}");
}

// A device in use is no failure: the exit stays kExitOk, and the summary counts it apart from the
// incomplete ones. It gets no heading, since nothing was read from it.
TEST(VersionsAll, AClaimedDeviceIsNamedAndLeftAlone) {
  EmulatorHub hub(EmulatorHub::Plain(2));
  HidHandles held;  // another program's run on the first device
  // The claim goes through the hub's own backend, so it must come before Versions takes that
  // backend away.
  ASSERT_TRUE(hub.backend->Open(hub[0].path, held));
  const ToolRun run = Versions(hub, false);
  // The claim is dropped after the tool has ended; any earlier and the tool would find the device
  // free.
  held = {};
  EXPECT_EQ(run.exit, kExitOk) << run.out << run.err;
  EXPECT_NE(run.out.find("emulated:1: in use"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("== emulated:1 =="), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("== emulated:2 =="), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("1 device read, 0 incomplete or unreachable, 1 in use (not read)"), std::string::npos)
      << run.out;
  EXPECT_TRUE(hub[0].emulator->Snapshot().violations.empty());
}

// Each fault hits the first device alone. Its result carries its own exit code, 1 or 3, while the
// run as a whole ends with kExitFailed in both cases.
TEST(VersionsAll, AFailingDeviceFailsTheRunButNotTheOthers) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, as the lambdas below capture nothing.
    void (*fault)(EmulatorOptions&);
    const char* says;  // on the first device's result line
  };
  const Case cases[] = {
      {"silent roll", [](EmulatorOptions& o) { o.faults.silentUnits.insert(kRollAddress); }, "\"exit\":1"},
      {"pulled mid-read", [](EmulatorOptions& o) { o.faults.unplugAfterReports = kPullAfterReports; }, "\"exit\":3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = EmulatorHub::Plain(2);
    // The fault is set before the hub is built, because the hub makes its devices from these
    // options.
    c.fault(options[0]);
    EmulatorHub hub(options);
    const ToolRun run = Versions(hub, true);
    EXPECT_EQ(run.exit, kExitFailed) << run.out << run.err;
    std::istringstream lines(run.out);
    std::vector<std::string> results;
    for (std::string line; std::getline(lines, line);)
      if (line.find("\"event\":\"result\"") != std::string::npos) results.push_back(line);
    ASSERT_EQ(results.size(), 2u) << run.out;
    EXPECT_NE(results[0].find(c.says), std::string::npos) << results[0];
    // The second device is read to its end although the one before it failed.
    EXPECT_NE(results[1].find("\"ok\":true"), std::string::npos) << results[1];
    EXPECT_NE(run.out.find("\"devices\":2,\"complete\":1,\"incomplete\":1"), std::string::npos) << run.out;
  }
}

// Without options the hub has no devices. The tool must then say so on standard error instead of
// printing an empty summary with a good exit.
TEST(VersionsAll, NoDeviceIsTheNoDeviceExit) {
  EmulatorHub hub({});
  const ToolRun run = Versions(hub, false);
  EXPECT_EQ(run.exit, kExitNoDevice);
  EXPECT_NE(run.err.find("no device found"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace varlo::cli
