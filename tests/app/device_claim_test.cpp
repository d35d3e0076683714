// The exclusive claim as discovery and the device list meet it, on emulated
// devices and virtual time: a claimed device is passed over, never probed,
// and named by who holds it.
#include <gtest/gtest.h>

#include "app/link_watcher.h"
#include "emulator/device_emulator.h"
#include "emulator/emulated_hid_backend.h"
#include "link/device_list.h"
#include "link/discovery.h"
#include "upgrade/link_events.h"
#include "support/recording_port.h"

namespace varlo {
namespace {

// Emulated devices on one bus, in order; only the plugged ones are listed.
class Bus final : public HidBackend {
public:
  // The parts are borrowed, so they must outlive the bus. Their order here is the order in which
  // Enumerate lists them.
  explicit Bus(std::vector<EmulatedHidBackend*> parts) : m_parts(std::move(parts)) {}
  std::vector<HidInterfaceInfo> Enumerate() override {
    std::vector<HidInterfaceInfo> all;
    for (auto* part : m_parts)
      for (auto& info : part->Enumerate()) all.push_back(info);
    return all;
  }
  // Picks the part by exact path without asking whether it is plugged; that answer is left to the
  // part's own Open. A path that belongs to no part gives NotFound.
  HidOpenResult Open(const std::string& path, HidHandles& handles) override {
    for (auto* part : m_parts)
      if (part->path() == path) return part->Open(path, handles);
    return HidOpenResult::Fail(HidOpenStatus::NotFound);
  }
  HidClaim QueryClaim(const std::string& path) override {
    for (auto* part : m_parts)
      if (part->path() == path) return part->QueryClaim(path);
    return {};
  }
  // The one handler goes to both the first part and those after it, so a removal is heard
  // whichever device leaves.
  void SetRemovalHandler(std::function<void(const std::string&)> handler) override {
    for (auto* part : m_parts) part->SetRemovalHandler(handler);
  }

private:
  std::vector<EmulatedHidBackend*> m_parts;
};

EmulatorOptions Named(const std::string& identity) {
  EmulatorOptions options;
  options.identity = identity;
  return options;
}

class TwoDevicesTest : public ::testing::Test {
protected:
  // The declaration order matters: the emulators refer to the clock, the ports to the emulators
  // and the bus to the ports. Members are destroyed in reverse, so nothing outlives what it refers
  // to.
  VirtualClock clock;
  DeviceEmulator left{clock, Named("LEFT")};
  DeviceEmulator right{clock, Named("RIGHT")};
  EmulatedHidBackend leftPort{left, "emulator:0"};
  EmulatedHidBackend rightPort{right, "emulator:1"};
  Bus bus{{&leftPort, &rightPort}};
  test::RecordingPort port;
};

TEST_F(TwoDevicesTest, OneChannelHoldsADeviceUntilItClosesOrTheDeviceLeaves) {
  HidDevice first(bus, clock);
  HidDevice second(bus, clock);
  ASSERT_TRUE(first.Open("emulator:0"));
  // The claim belongs to one device, not to the bus: emulator:0 is refused to the second channel
  // while emulator:1 still counts as free.
  EXPECT_EQ(second.Open("emulator:0").status, HidOpenStatus::InUse);
  EXPECT_TRUE(bus.QueryClaim("emulator:0").claimed);
  EXPECT_FALSE(bus.QueryClaim("emulator:1").claimed);

  first.Close();
  EXPECT_FALSE(bus.QueryClaim("emulator:0").claimed);
  ASSERT_TRUE(second.Open("emulator:0"));

  // A device that left the bus is held by nobody when it comes back, though
  // the channel that had it is not closed yet.
  leftPort.Unplug();
  leftPort.Replug();
  EXPECT_FALSE(bus.QueryClaim("emulator:0").claimed);
  // The second channel has not called Close, so this open succeeds only because the claim ended
  // when the device left.
  EXPECT_TRUE(first.Open("emulator:0"));
}

TEST_F(TwoDevicesTest, TwoWindowsOnABenchWithTwoDevicesEachLinkTheirOwn) {
  LinkedDevice window1(bus, clock);
  LinkedDevice window2(bus, clock);
  // Both windows search the same bus. The first takes emulator:0, the first in order, and the
  // second has to pass over that claimed device to reach emulator:1.
  ASSERT_EQ(LinkTimerTick(window1, port).kind, LinkTick::Linked);
  ASSERT_EQ(LinkTimerTick(window2, port).kind, LinkTick::Linked);
  EXPECT_EQ(window1.Path(), "emulator:0");
  EXPECT_EQ(window1.IdText(), "LEFT");
  EXPECT_EQ(window1.Location(), "emulated:0");
  EXPECT_EQ(window2.Path(), "emulator:1");
  EXPECT_EQ(window2.IdText(), "RIGHT");

  // A third finds both held: it says so once, naming the holder, and
  // touches neither device.
  const std::uint64_t leftReports = left.Snapshot().hostReports;
  // The report counts are taken before the third window ticks. Finding them unchanged afterwards
  // shows that not even a probe was sent to a held device.
  const std::uint64_t rightReports = right.Snapshot().hostReports;
  LinkedDevice window3(bus, clock);
  LinkWatcher watcher;
  const LinkStep step = watcher.Tick(window3, port);
  EXPECT_EQ(step.tick.kind, LinkTick::ProbeOpenFailed);
  EXPECT_EQ(step.tick.open.status, HidOpenStatus::InUse);
  EXPECT_TRUE(step.newProblem);
  EXPECT_EQ(LinkProblemLine(step.tick), "The device at emulator:0 cannot be opened: it is in use by this process\r\n");
  // The second tick meets the same problem, so the watcher does not call it new and the user is
  // not told again.
  EXPECT_FALSE(watcher.Tick(window3, port).newProblem);
  EXPECT_EQ(left.Snapshot().hostReports, leftReports);
  EXPECT_EQ(right.Snapshot().hostReports, rightReports);

  // Once one lets go, the third links it on its next tick.
  HandleRemovalNotice(window1, port, "emulator:0");
  // The notice makes the first window drop its link, but the emulator was not unplugged, so
  // emulator:0 is still on the bus to be linked.
  EXPECT_EQ(LinkTimerTick(window3, port).kind, LinkTick::Linked);
  EXPECT_EQ(window3.Path(), "emulator:0");
}

TEST_F(TwoDevicesTest, AChoiceByLocationOrIdentityLinksOnlyThatDevice) {
  const std::pair<std::string, std::string> cases[] = {
      {"emulated:1", "emulator:1"}, {"id:RIGHT", "emulator:1"}, {"id:LEFT", "emulator:0"},
      {"emulator:1", "emulator:1"},  // a path
  };
  for (const auto& [spec, path] : cases) {
    // A new LinkedDevice for each pass, gone at the end of it. Three of the cases link emulator:1,
    // which would be found in use if an earlier pass still held it.
    LinkedDevice context(bus, clock);
    context.Choose(ParseDeviceSpec(spec).Choice());
    ASSERT_EQ(LinkTimerTick(context, port).kind, LinkTick::Linked) << spec;
    EXPECT_EQ(context.Path(), path) << spec;
  }
  LinkedDevice nobody(bus, clock);
  nobody.Choose(ParseDeviceSpec("id:NOBODY").Choice());
  // A choice that matches neither device reads as no device at all, not as one that failed to
  // open.
  EXPECT_EQ(LinkTimerTick(nobody, port).kind, LinkTick::NoDevice);
}

TEST_F(TwoDevicesTest, TheListProbesFreeDevicesOnlyAndNamesEachByItsLocation) {
  HidDevice holder(bus, clock);
  ASSERT_TRUE(holder.Open("emulator:0"));
  const std::uint64_t heldReports = left.Snapshot().hostReports;

  const std::vector<DeviceEntry> entries = ListMatchingDevices(bus, clock, true);
  // Entries follow the order of the bus, so entries[0] is the held device and entries[1] the free
  // one.
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_TRUE(entries[0].claim.claimed);
  EXPECT_EQ(entries[0].claim.holder, "this process");
  EXPECT_FALSE(entries[0].probed);
  EXPECT_EQ(left.Snapshot().hostReports, heldReports);
  EXPECT_FALSE(entries[1].claim.claimed);
  EXPECT_TRUE(entries[1].probed && entries[1].answered);
  EXPECT_EQ(entries[1].identity, "RIGHT");
  // The location is preferred here although the probe has also found the identity RIGHT.
  EXPECT_EQ(NamingSpec(entries[1]), "emulated:1");
  EXPECT_TRUE(SpecMatches(ParseDeviceSpec("id:RIGHT"), entries[1]));
  // LEFT is the identity this device would give, but a held device is not probed, so its entry has
  // no identity to compare.
  EXPECT_FALSE(SpecMatches(ParseDeviceSpec("id:LEFT"), entries[0]));  // never asked
  // A location comes from the listing and needs no open, so it still matches a device that
  // somebody else holds.
  EXPECT_TRUE(SpecMatches(ParseDeviceSpec("emulated:0"), entries[0]));
  // The probe let go of what it opened.
  EXPECT_FALSE(bus.QueryClaim("emulator:1").claimed);
}

// An identity loses its prefix, so "id:SN 0042" is kept as "SN 0042", while a location keeps it,
// so "usb:1-1.4" stays whole. "usb:" with nothing behind it does not count as a location and is
// taken as a path.
TEST(DeviceSpec, TellsPathsLocationsAndIdentitiesApart) {
  struct Case {
    const char* text;
    DeviceSpec::Kind kind;
    const char* value;
  };
  const Case cases[] = {
      {"auto", DeviceSpec::Kind::Auto, ""},
      {"usb:1-1.4", DeviceSpec::Kind::Location, "usb:1-1.4"},
      {"vdev:emu", DeviceSpec::Kind::Location, "vdev:emu"},
      {"id:SN 0042", DeviceSpec::Kind::Identity, "SN 0042"},
      {"id:", DeviceSpec::Kind::Identity, ""},  // the device that answers with no text
      {"/dev/hidraw3", DeviceSpec::Kind::Path, "/dev/hidraw3"},
      {"usb:", DeviceSpec::Kind::Path, "usb:"},
      {"\\\\?\\hid#vid_0483&pid_572b", DeviceSpec::Kind::Path, "\\\\?\\hid#vid_0483&pid_572b"},
  };
  for (const Case& c : cases) {
    const DeviceSpec spec = ParseDeviceSpec(c.text);
    // The streamed text names the table row that failed, since the rows share this one check.
    EXPECT_EQ(spec.kind, c.kind) << c.text;
    EXPECT_EQ(spec.text, c.value) << c.text;
  }
}

}  // namespace
}  // namespace varlo
