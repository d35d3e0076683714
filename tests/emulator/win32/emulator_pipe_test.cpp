// varlo-iap-emulator.exe as its own process, reached like hardware through
// the Windows virtual-device backend: listing, discovery's probe, an
// upgrade over the pipe proven by the flash's SHA-256, and the removal
// notice when it ends.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/child_process.h"
#include "platform/sha256.h"
#include "link/channel.h"
#include "link/linked_device.h"
#include "link/discovery.h"
#include "platform/vdev/win32/system_backend.h"
#include "platform/vdev/vdev_backend.h"
#include "platform/win32/wide_text.h"
#include "support/scripted_host.h"
#include "support/recording_port.h"
#include "support/removal_recorder.h"
#include "upgrade/prepare.h"
#include "upgrade/sequence.h"

namespace varlo::test {
namespace {

namespace fs = std::filesystem;

constexpr Millis kNoticeWait{10'000};

// A prefix of this test run's own, so parallel runs never meet.
std::string TestPrefix(const char* test) {
  return R"(\\.\pipe\varlo-iap-test)" + std::to_string(::GetCurrentProcessId()) + test;
}

fs::path EmulatorProgram() { return ProgramBesideTests(VARLO_EMULATOR_FROM_TESTS); }

// The emulator's first line of output is its pipe's path.
class EmulatorProcess : public ChildProcess {
public:
  explicit EmulatorProcess(const std::vector<std::string>& args) : ChildProcess(EmulatorProgram(), args) {}
};

struct TempFile {
  explicit TempFile(const char* name) {
    path = (fs::temp_directory_path() / (std::to_string(::GetCurrentProcessId()) + name)).string();
  }
  ~TempFile() {
    std::error_code ec;
    fs::remove(path, ec);
  }
  std::string path;
};

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(EmulatorPipe, DiscoveryFindsItAndAnUpgradeLandsThenRemovalNotice) {
  const std::string prefix = TestPrefix("a");
  TempFile summary("-summary-a.json");
  EmulatorProcess process({"--devices-dir", prefix, "--name", "rehearsal", "--roll-state", "boot", "--identity",
                           "EMU-42", "--erase-ms", "20", "--exit-after-upgrade", "--exit-grace-ms", "300",
                           "--summary", summary.path});
  ASSERT_TRUE(process.started()) << EmulatorProgram();
  const std::string pipePath = process.ReadLine();
  ASSERT_EQ(pipePath, prefix + "-0483-572b-0200-rehearsal");
  EXPECT_TRUE(IsVirtualDevicePath(pipePath));

  VirtualDeviceBackend backend(prefix);
  backend.LookFor({0x0483, 0x572B, 0x0200, "rehearsal"});
  RemovalRecorder removed(backend);
  const auto listed = backend.Enumerate();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].path, pipePath);
  EXPECT_TRUE(IsMatchingInterface(listed[0]));

  // The product's discovery: the probe opens and closes, then the main
  // channel opens; the device keeps its state in between.
  LinkedDevice context(backend, RealClock());
  const FindResult found = FindDeviceReporting(context);
  ASSERT_TRUE(found.found);
  EXPECT_EQ(found.found->path, pipePath);
  EXPECT_EQ(found.identity, "EMU-42");
  HidDevice channel(backend, RealClock());
  ASSERT_TRUE(channel.Open(pipePath));
  ScriptedHost host(channel);
  const Bytes image = MakeImage(3, 21);
  ASSERT_TRUE(host.Upgrade(kRollAddress, image));

  EXPECT_EQ(process.Wait(), 0);
  EXPECT_EQ(removed.WaitFor(1, RealClock(), kNoticeWait.count()), std::vector<std::string>{pipePath});
  InputData data{};
  int length = 0;
  EXPECT_FALSE(channel.ReadReport(data, length));
  EXPECT_EQ(length, -1);
  EXPECT_TRUE(backend.Enumerate().empty());

  const std::string json = ReadText(summary.path);
  EXPECT_NE(json.find("\"imageSha256\": \"" + Sha256Hex(image) + "\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"violations\": []"), std::string::npos) << json;
  EXPECT_NE(json.find("\"upgradesCompleted\": 1"), std::string::npos) << json;
}

// The product's own upgrade sequence, on the real clock, against the
// separate process; a second host at the same time hears it is in use.
TEST(EmulatorPipe, ProductSequenceUpgradesThroughThePipe) {
  const std::string prefix = TestPrefix("b");
  TempFile summary("-summary-b.json");
  EmulatorProcess process({"--devices-dir", prefix, "--master-state", "boot", "--erase-ms", "50",
                           "--exit-after-upgrade", "--exit-grace-ms", "1500", "--summary", summary.path});
  ASSERT_TRUE(process.started());
  const std::string pipePath = process.ReadLine();
  ASSERT_FALSE(pipePath.empty());

  VirtualDeviceBackend backend(prefix);
  ASSERT_EQ(backend.Enumerate().size(), 1u) << "the default device is found without being named";
  LinkedDevice context(backend, RealClock());
  ASSERT_TRUE(context.Channel().Open(pipePath));
  {
    // Another host (a backend of its own, as another process has) is told
    // the device is in use.
    VirtualDeviceBackend otherHost(prefix);
    HidDevice second(otherHost, RealClock());
    EXPECT_EQ(second.Open(pipePath).status, HidOpenStatus::InUse);
    EXPECT_TRUE(otherHost.QueryClaim(pipePath).claimed);
  }
  context.RecordLink({}, "");
  FirmwareImage image;
  const Bytes bytes = MakeImage(8, 99);
  image.bytes = bytes;
  image.size = static_cast<std::uint32_t>(bytes.size());
  image.loaded = true;
  RecordingPort port;
  UpgradeStep step;
  const PreparedUpgrade prepared = PrepareUpgrade(kMasterAddress, image, port);
  EXPECT_TRUE(RunUpgradeSequence(context, port, image, prepared, step));

  EXPECT_EQ(process.Wait(), 0);
  const std::string json = ReadText(summary.path);
  EXPECT_NE(json.find("\"imageSha256\": \"" + Sha256Hex(bytes) + "\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"violations\": []"), std::string::npos) << json;
}

// The Windows programs' backend: the emulator's pipe is listed beside the
// system's HID interfaces, and discovery links it, not one of those.
TEST(EmulatorPipe, TheSystemBackendFindsItAmongTheHidInterfaces) {
  const std::string prefix = TestPrefix("d");
  EmulatorProcess process({"--devices-dir", prefix, "--identity", "EMU-7"});
  ASSERT_TRUE(process.started());
  const std::string pipePath = process.ReadLine();
  ASSERT_FALSE(pipePath.empty());

  const auto backend = MakeSystemHidBackend(prefix);
  const auto listed = backend->Enumerate();
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed.front().path, pipePath);
  LinkedDevice context(*backend, RealClock());
  const FindResult found = FindDeviceReporting(context);
  ASSERT_TRUE(found.found);
  EXPECT_EQ(found.found->path, pipePath);
  EXPECT_EQ(found.identity, "EMU-7");
  EXPECT_TRUE(context.Channel().Open(pipePath));
}

// Every device of one process is listed without its name being known
// beforehand, wine included, and none once the process has gone (even
// killed, when it could not tidy up).
TEST(EmulatorPipe, EveryServedDeviceIsListedAndNoneAfterTheProcessEnds) {
  const std::string prefix = TestPrefix("e");
  EmulatorProcess process({"--devices-dir", prefix, "--name", "bench", "--count", "4"});
  ASSERT_TRUE(process.started());
  std::vector<std::string> served;
  for (int i = 0; i < 4; ++i) served.push_back(process.ReadLine());
  ASSERT_EQ(served.back(), prefix + "-0483-572b-0200-bench-4");

  VirtualDeviceBackend backend(prefix);
  std::vector<std::string> listed;
  for (const HidInterfaceInfo& info : backend.Enumerate()) listed.push_back(info.path);
  EXPECT_EQ(listed, served);
  const auto system = MakeSystemHidBackend(prefix);
  std::size_t found = 0;
  for (const HidInterfaceInfo& info : system->Enumerate()) found += info.path.rfind(prefix, 0) == 0;
  EXPECT_EQ(found, 4u);

  process.Kill();
  EXPECT_TRUE(backend.Enumerate().empty());
}

TEST(EmulatorPipe, RefusesATakenNameAndAPrefixThatIsNoPipe) {
  const std::string prefix = TestPrefix("c");
  EmulatorProcess first({"--devices-dir", prefix});
  ASSERT_TRUE(first.started());
  ASSERT_FALSE(first.ReadLine().empty());
  EmulatorProcess second({"--devices-dir", prefix});
  EXPECT_EQ(second.ReadLine(), "");
  EXPECT_EQ(second.Wait(), 1);
  EmulatorProcess elsewhere({"--devices-dir", R"(C:\varlo-iap-devices)"});
  EXPECT_EQ(elsewhere.ReadLine(), "");
  EXPECT_EQ(elsewhere.Wait(), 1);
}

}  // namespace
}  // namespace varlo::test
