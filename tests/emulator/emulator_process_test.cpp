// varlo-iap-emulator as its own process, reached like hardware through the
// virtual-device backend: listing, probe-and-upgrade over the socket, the
// summary it writes and the removal notice when it ends.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/sha256.h"
#include "link/channel.h"
#include "link/linked_device.h"
#include "link/discovery.h"
#include "platform/vdev/vdev_backend.h"
#include "support/child_process.h"
#include "support/scripted_host.h"
#include "support/recording_port.h"
#include "support/removal_recorder.h"
#include "upgrade/prepare.h"
#include "upgrade/sequence.h"

namespace varlo::test {
namespace {

namespace fs = std::filesystem;

// An upper limit for one removal notice on the real clock.
constexpr Millis kNoticeWait{10'000};

// The emulator's first line of output is its socket's path.
struct EmulatorProcess : ChildProcess {
  // The path of the program comes from a macro, so the test starts that binary without searching
  // for it.
  explicit EmulatorProcess(const std::vector<std::string>& args) : ChildProcess(VARLO_EMULATOR_PATH, args) {}
};

// A private folder that is removed with all its contents at the end of the test. Declare it before
// the emulator process: destruction runs in reverse, so the process object goes first.
struct TempFolder {
  TempFolder() {
    // A writable array, because mkdtemp replaces the X characters in place. The pointer it returns
    // refers to this array, so the name is copied into path before the array goes away.
    char pattern[] = "/tmp/varlo-emu-test-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TempFolder() {
    // The overload with an error code does not throw on a failed removal, which would be fatal
    // inside a destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path;
};

// A file that cannot be opened gives an empty string, so the searches in the summary fail instead
// of the test crashing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(EmulatorProcess, UpgradeThroughTheSocketThenRemovalNotice) {
  TempFolder temp;
  // The folder is not created here. The emulator makes it, and its permissions are checked below.
  const std::string devices = temp.path + "/devices";
  const std::string summary = temp.path + "/summary.json";
  EmulatorProcess process({"--devices-dir", devices, "--name", "rehearsal", "--roll-state", "boot",
                           "--identity", "EMU-42", "--erase-ms", "20", "--exit-after-upgrade",
                           "--exit-grace-ms", "300", "--summary", summary});
  // Also serves as the wait for the emulator to start, as the path arrives only when it prints its
  // first line.
  const std::string socketPath = process.ReadLine();
  ASSERT_EQ(socketPath, devices + "/0483-572b-0200-rehearsal.sock");

  struct stat info {};
  ASSERT_EQ(::lstat(devices.c_str(), &info), 0);
  // The mask 07777 also covers the set-ID and sticky bits, so the mode has to be exactly
  // owner-only.
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  VirtualDeviceBackend backend(devices);
  // Registered before the emulator can end, so that its removal notice is not missed.
  RemovalRecorder removed(backend);
  const auto listed = backend.Enumerate();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].path, socketPath);
  EXPECT_EQ(listed[0].productId, 0x572B);

  // The product's discovery: the probe connects and closes, then the main
  // channel connects; the device keeps its state in between.
  LinkedDevice context(backend, RealClock());
  const FindResult found = FindDeviceReporting(context);
  ASSERT_TRUE(found.found);
  EXPECT_EQ(found.found->path, socketPath);
  EXPECT_EQ(found.identity, "EMU-42");
  HidDevice channel(backend, RealClock());
  ASSERT_TRUE(channel.Open(socketPath));
  ScriptedHost host(channel);
  const Bytes image = MakeImage(3, 21);
  ASSERT_TRUE(host.Upgrade(kRollAddress, image));

  // The emulator ends by itself; its socket goes and the host hears of it.
  EXPECT_EQ(process.Wait(), 0);
  EXPECT_EQ(removed.WaitFor(1, RealClock(), kNoticeWait.count()), std::vector<std::string>{socketPath});
  EXPECT_FALSE(fs::exists(socketPath));
  InputData data{};
  int length = 0;
  EXPECT_FALSE(channel.ReadReport(data, length));
  EXPECT_EQ(length, -1);

  const std::string json = ReadFile(summary);
  // The summary is searched as plain text, so the spacing after the colon is part of what is
  // checked. The whole text is printed when a search fails.
  EXPECT_NE(json.find("\"imageSha256\": \"" + Sha256Hex(image) + "\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"violations\": []"), std::string::npos) << json;
  EXPECT_NE(json.find("\"upgradesCompleted\": 1"), std::string::npos) << json;
}

// The product's own upgrade sequence, on the real clock, against the
// separate process: the rehearsal a technician runs.
TEST(EmulatorProcess, ProductSequenceUpgradesThroughTheSocket) {
  TempFolder temp;
  const std::string devices = temp.path + "/devices";
  const std::string summary = temp.path + "/summary.json";
  EmulatorProcess process({"--devices-dir", devices, "--master-state", "boot", "--erase-ms", "50",
                           "--exit-after-upgrade", "--exit-grace-ms",
                           "1500", "--summary", summary});
  const std::string socketPath = process.ReadLine();
  ASSERT_FALSE(socketPath.empty());

  VirtualDeviceBackend backend(devices);
  LinkedDevice context(backend, RealClock());
  ASSERT_TRUE(context.Channel().Open(socketPath));
  // Discovery is not run in this test, so the link is recorded by hand, with an empty identity,
  // before the sequence uses the context.
  context.RecordLink({}, "");
  FirmwareImage image;
  const Bytes bytes = MakeImage(8, 99);
  image.bytes = bytes;
  image.size = static_cast<std::uint32_t>(bytes.size());
  image.loaded = true;
  RecordingPort port;
  UpgradeStep step;
  // Prepared from the same image and for the same unit that the emulator starts in its bootloader.
  // The sequence receives both, so they have to belong together.
  const PreparedUpgrade prepared = PrepareUpgrade(kMasterAddress, image, port);
  EXPECT_TRUE(RunUpgradeSequence(context, port, image, prepared, step));

  EXPECT_EQ(process.Wait(), 0);
  const std::string json = ReadFile(summary);
  EXPECT_NE(json.find("\"imageSha256\": \"" + Sha256Hex(bytes) + "\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"violations\": []"), std::string::npos) << json;
}

TEST(EmulatorProcess, RefusesAFolderOthersCanEnter) {
  TempFolder temp;
  const std::string devices = temp.path + "/devices";
  // The umask may take bits away from the mode given to mkdir, so the chmod after it makes sure
  // that others really can enter.
  ASSERT_EQ(::mkdir(devices.c_str(), 0755), 0);
  ::chmod(devices.c_str(), 0755);
  EmulatorProcess process({"--devices-dir", devices});
  // An empty line means that no socket path was announced, and the exit status 1 below confirms
  // that the emulator gave up.
  EXPECT_EQ(process.ReadLine(), "");
  EXPECT_EQ(process.Wait(), 1);
}

TEST(EmulatorProcess, SummaryOnTerminationAndWrongSizedMessagesCounted) {
  TempFolder temp;
  const std::string devices = temp.path + "/devices";
  const std::string summary = temp.path + "/summary.json";
  EmulatorProcess process({"--devices-dir", devices, "--summary", summary});
  const std::string socketPath = process.ReadLine();
  ASSERT_FALSE(socketPath.empty());
  VirtualDeviceBackend backend(devices);
  // A plain socket, because the product's channel sends only full-size reports. SOCK_SEQPACKET
  // keeps message boundaries, so the emulator receives these 10 bytes as one message.
  const int raw = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds. The structure starts zeroed, so the path
  // stays terminated.
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(raw, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const std::uint8_t shortMessage[10] = {0x00, kPreambleByte};
  ASSERT_EQ(::send(raw, shortMessage, sizeof shortMessage, 0), 10);
  // A second host at the same time sees the device gone.
  {
    HidDevice second(backend, RealClock());
    // Connecting succeeds even while the first host is attached. The refusal shows only on the
    // read, which fails with length -1.
    ASSERT_TRUE(second.Open(socketPath));
    InputData data{};
    int length = 0;
    EXPECT_FALSE(second.ReadReport(data, length));
    EXPECT_EQ(length, -1);
  }
  ::close(raw);
  process.AskToEnd();
  EXPECT_EQ(process.Wait(), 0);
  const std::string json = ReadFile(summary);
  // The short message counts as a host report although it is refused, and the second host added
  // none.
  EXPECT_NE(json.find("\"hostReports\": 1"), std::string::npos) << json;
  EXPECT_NE(json.find("\"kind\": \"wrong report size\", \"detail\": \"10 bytes\""), std::string::npos) << json;
  EXPECT_FALSE(fs::exists(socketPath));
}

}  // namespace
}  // namespace varlo::test
