// The host side of virtual devices: naming, the folder's trust rule, and a
// connection's three read outcomes against a socket the test serves itself.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "link/channel.h"
#include "platform/vdev/vdev_backend.h"
#include "support/removal_recorder.h"

namespace varlo {
namespace {

namespace fs = std::filesystem;
using test::RemovalRecorder;

constexpr std::int64_t kNoticeWaitMs = 5000;

// A private folder per test. mkdtemp creates the outer one with mode 0700, and the inner one gets
// the same mode because the backend lists nothing from a folder with any other.
struct TempDir {
  TempDir() {
    // mkdtemp writes the generated name over the X characters, so this must be a writable array,
    // not a pointer to a literal.
    char pattern[] = "/tmp/varlo-vdev-test-XXXXXX";
    path = ::mkdtemp(pattern);
    devices = path + "/devices";
    ::mkdir(devices.c_str(), 0700);
  }
  ~TempDir() {
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path;
  std::string devices;
};

// A listening virtual-device socket served by the test itself.
struct TestSocket {
  // SOCK_SEQPACKET keeps message boundaries, so one send arrives as one report of exactly that
  // size. Once listen has run, the kernel completes a client's connect by itself, which lets a
  // test open a channel first and call Accept afterwards on the same thread.
  explicit TestSocket(const std::string& socketPath) : path(socketPath) {
    listenFd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listenFd, 2), 0);
  }
  // Closes the descriptors but leaves the socket file in place; the test or TempDir removes it.
  ~TestSocket() {
    if (peerFd >= 0) ::close(peerFd);
    ::close(listenFd);
  }
  // Blocks until a client has connected, so the channel is opened first. SendBytes needs the
  // descriptor this stores.
  void Accept() { peerFd = ::accept(listenFd, nullptr, nullptr); }
  void SendBytes(std::size_t size, std::uint8_t fill) {
    std::vector<std::uint8_t> message(size, fill);
    ASSERT_EQ(::send(peerFd, message.data(), size, 0), static_cast<ssize_t>(size));
  }
  std::string path;
  int listenFd = -1;
  int peerFd = -1;
};

TEST(VirtualDeviceName, RoundTripAndRejects) {
  const auto id = ParseVirtualDeviceName("0483-572b-0200-emu.sock");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->vendorId, 0x0483);
  EXPECT_EQ(id->productId, 0x572B);
  EXPECT_EQ(id->versionNumber, 0x0200);
  EXPECT_EQ(id->name, "emu");
  EXPECT_EQ(VirtualDeviceFileName(*id), "0483-572b-0200-emu.sock");
  // Each bad name breaks one rule: an upper-case hex digit, an empty name, no suffix, three digits
  // instead of four, a slash in the name, a wrong separator, and text after the suffix.
  for (const char* bad : {"0483-572B-0200-emu.sock", "0483-572b-0200-.sock", "0483-572b-0200-emu",
                          "483-572b-0200-emu.sock", "0483-572b-0200-e/u.sock", "0483_572b-0200-emu.sock",
                          "0483-572b-0200-emu.sock.bak"})
    EXPECT_FALSE(ParseVirtualDeviceName(bad)) << bad;
}

// Sets or clears an environment variable for one scope.
class ScopedEnv {
public:
  // A null value clears the variable. The old value is copied because the pointer from getenv may
  // not survive setenv. The name is kept as a bare pointer and must outlive this object.
  ScopedEnv(const char* name, const char* value) : m_name(name) {
    if (const char* old = std::getenv(name)) m_old = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { m_old ? ::setenv(m_name, m_old->c_str(), 1) : ::unsetenv(m_name); }
  // A copy would restore the variable a second time, at the end of its own scope.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  const char* m_name;
  std::optional<std::string> m_old;
};

TEST(VirtualDeviceFolder, DefaultIsTheSessionsRuntimeFolderWhenThereIsOne) {
  const std::string tmpDefault = "/tmp/varlo-iap-" + std::to_string(::getuid()) + "/devices";
  struct Case {
    const char* devicesDir;
    const char* runtimeDir;
    std::string expected;
  };
  // An explicit devices folder wins over the runtime folder and is used as it stands, with nothing
  // appended. A runtime folder that is unset, empty or relative falls back to the per-user folder
  // under /tmp.
  for (const Case& c : {Case{nullptr, "/run/user/1000", "/run/user/1000/varlo-iap/devices"},
                        Case{"/srv/devs", "/run/user/1000", "/srv/devs"},
                        Case{nullptr, nullptr, tmpDefault},
                        Case{nullptr, "", tmpDefault},
                        Case{nullptr, "relative/dir", tmpDefault}}) {
    // Both variables are set or cleared for each row, so the environment the tests run in cannot
    // change the result.
    ScopedEnv devices(kDevicesDirEnv, c.devicesDir);
    ScopedEnv runtime(kRuntimeDirEnv, c.runtimeDir);
    EXPECT_EQ(DefaultVirtualDeviceDir(), c.expected) << (c.runtimeDir ? c.runtimeDir : "(unset)");
  }
}

TEST(VirtualDeviceFolder, OnlyAPrivateRealDirectoryIsTrusted) {
  TempDir temp;
  std::string why;
  EXPECT_TRUE(IsTrustedDeviceDir(temp.devices, &why)) << why;

  ::chmod(temp.devices.c_str(), 0750);
  EXPECT_FALSE(IsTrustedDeviceDir(temp.devices, &why));
  EXPECT_EQ(why, "has a mode other than 0700");
  ::chmod(temp.devices.c_str(), 0700);

  // The mode is back to 0700 by now, so the link's target would pass by itself and only the link
  // can be the reason for the refusal.
  const std::string link = temp.path + "/link";
  ASSERT_EQ(::symlink(temp.devices.c_str(), link.c_str()), 0);
  EXPECT_FALSE(IsTrustedDeviceDir(link, &why));
  EXPECT_EQ(why, "is a symbolic link");
  EXPECT_FALSE(IsTrustedDeviceDir(temp.path + "/absent"));
}

// The same backend object lists two devices and then none after the chmod, although the sockets
// are still there: trust is checked at each listing, not once at construction.
TEST(VirtualDeviceBackend, ListsSocketsOfATrustedFolderOnly) {
  TempDir temp;
  TestSocket device(temp.devices + "/0483-572b-0200-emu.sock");
  TestSocket other(temp.devices + "/1234-abcd-0001-x.sock");
  // A plain file with a device's name is not a device.
  { std::ofstream(temp.devices + "/0483-572b-0200-file.sock") << "x"; }

  VirtualDeviceBackend backend(temp.devices);
  auto listed = backend.Enumerate();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].path, device.path);
  EXPECT_TRUE(listed[0].attributesKnown);
  EXPECT_EQ(listed[0].vendorId, 0x0483);
  EXPECT_EQ(listed[0].productId, 0x572B);
  EXPECT_EQ(listed[0].versionNumber, 0x0200);
  EXPECT_EQ(listed[1].vendorId, 0x1234);

  ::chmod(temp.devices.c_str(), 0755);
  EXPECT_TRUE(backend.Enumerate().empty());
}

TEST(VirtualDeviceBackend, ASecondChannelHearsInUseUntilTheFirstCloses) {
  TempDir temp;
  TestSocket device(temp.devices + "/0483-572b-0200-emu.sock");
  // Two backends, as two processes would have: the lock is per open file.
  VirtualDeviceBackend first(temp.devices);
  VirtualDeviceBackend second(temp.devices);
  ASSERT_EQ(first.Enumerate().size(), 1U);  // the claim file beside it is no device
  EXPECT_EQ(first.Enumerate()[0].location, "vdev:emu");
  HidDevice holder(first, RealClock());
  HidDevice other(second, RealClock());
  ASSERT_TRUE(holder.Open(device.path));
  // Counted again while the claim is held, since the claim file must not show up as a second
  // device.
  EXPECT_EQ(first.Enumerate().size(), 1U);

  EXPECT_EQ(other.Open(device.path).status, HidOpenStatus::InUse);
  const HidClaim claim = second.QueryClaim(device.path);
  EXPECT_TRUE(claim.claimed);
  EXPECT_EQ(claim.holder.rfind("pid " + std::to_string(::getpid()), 0), 0U) << claim.holder;
  // Refused before connecting: the device's one connection stays the holder's.
  device.Accept();
  ASSERT_GE(device.peerFd, 0);
  // The holder's connection has just been accepted, so a readable listening socket would mean that
  // a second one is queued. The zero timeout suffices because the refused Open has already
  // returned.
  pollfd pending{device.listenFd, POLLIN, 0};
  EXPECT_EQ(::poll(&pending, 1, 0), 0) << "the refused channel connected";

  holder.Close();
  EXPECT_FALSE(second.QueryClaim(device.path).claimed);
  EXPECT_TRUE(other.Open(device.path));
}

// ReadReport tells its outcomes apart by the result and the length together: false with 0 for no
// usable report, true with 64 for a report, false with -1 once the device is gone.
TEST(VirtualDeviceBackend, ReadOutcomes) {
  TempDir temp;
  TestSocket device(temp.devices + "/0483-572b-0200-emu.sock");
  VirtualDeviceBackend backend(temp.devices);
  EXPECT_TRUE(IsVirtualDevicePath(device.path));
  HidDevice channel(backend, RealClock());
  ASSERT_TRUE(channel.Open(device.path));
  device.Accept();

  InputData data{};
  int length = 0;
  EXPECT_FALSE(channel.ReadReport(data, length));  // nothing within 50 ms
  EXPECT_EQ(length, 0);

  device.SendBytes(10, 0x11);  // the wrong size: a failed read
  EXPECT_FALSE(channel.ReadReport(data, length));
  EXPECT_EQ(length, 0);

  // The report that follows the short message is read normally, so a wrong size neither closes the
  // channel nor leaves bytes behind.
  device.SendBytes(64, 0x22);
  EXPECT_TRUE(channel.ReadReport(data, length));
  EXPECT_EQ(length, 64);
  EXPECT_EQ(data[63], 0x22);

  ASSERT_TRUE(channel.WriteReport(PreambleReport()));
  std::uint8_t received[128];
  // 65 bytes go out against 64 coming in: a leading byte precedes the data, which is why the
  // preamble is found at index 1.
  EXPECT_EQ(::recv(device.peerFd, received, sizeof received, 0), 65);
  EXPECT_EQ(received[1], kPreambleByte);

  ::close(device.peerFd);
  // Keeps the destructor from closing the same descriptor number a second time.
  device.peerFd = -1;
  EXPECT_FALSE(channel.ReadReport(data, length));
  EXPECT_EQ(length, -1);
}

TEST(VirtualDeviceBackend, RefusesWhatIsNotAVirtualDevice) {
  TempDir temp;
  VirtualDeviceBackend backend(temp.devices);
  HidHandles handles;
  // The name is well formed, so the refusal has to come from the file not being a socket.
  const std::string file = temp.devices + "/0483-572b-0200-file.sock";
  { std::ofstream(file) << "x"; }
  EXPECT_FALSE(backend.Open(file, handles));
  EXPECT_FALSE(backend.Open(temp.devices + "/0483-572b-0200-absent.sock", handles));
  EXPECT_FALSE(handles.read);
}

// Works on the raw handle instead of a channel so that the test can choose the read's wait. The
// device never accepts or sends, so the read has nothing to return until Cancel ends it.
TEST(VirtualDeviceBackend, CloseEndsAReadInFlight) {
  TempDir temp;
  TestSocket device(temp.devices + "/0483-572b-0200-emu.sock");
  VirtualDeviceBackend backend(temp.devices);
  HidHandles handles;
  ASSERT_TRUE(backend.Open(device.path, handles));
  std::atomic<bool> returned{false};
  std::thread reader([&] {
    InputData data{};
    handles.read->Read(data, Millis{10'000});
    returned.store(true);
  });
  // Gives the reader time to enter the read, so that Cancel normally meets one already waiting.
  RealClock().Sleep(Millis{30});
  const std::int64_t start = RealClock().NowMs();
  handles.read->Cancel();
  reader.join();
  EXPECT_TRUE(returned.load());
  // The limit is half the read's own wait of 10,000 ms, so a read that Cancel failed to wake and
  // that merely timed out would not pass.
  EXPECT_LT(RealClock().NowMs() - start, 5000);
}

TEST(VirtualDeviceBackend, RemovalNoticeWhenTheSocketFileGoes) {
  TempDir temp;
  auto device = std::make_unique<TestSocket>(temp.devices + "/0483-572b-0200-emu.sock");
  VirtualDeviceBackend backend(temp.devices);
  // The recorder is in place before the file goes, so the removal happens while someone is
  // listening.
  RemovalRecorder removed(backend);
  // Copied because the reset below destroys the object that owns the string. That reset only
  // closes the socket; the unlink after it is what removes the file.
  const std::string path = device->path;
  device.reset();
  ::unlink(path.c_str());
  EXPECT_EQ(removed.WaitFor(1, RealClock(), kNoticeWaitMs), std::vector<std::string>{path});
}

}  // namespace
}  // namespace varlo
