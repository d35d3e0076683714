/*
 * Checks how a device is found, linked and dropped again. FindDevice walks the enumerated
 * interfaces, passes over those whose IDs or version differ, and probes the others by opening them
 * and sending a preamble and an identity query. A silent device gets a second chance through a
 * state query. LinkTimerTick turns a find into a link and reports it to the port, and
 * HandleRemovalNotice undoes the link and ends the run. The virtual clock fixes the cost of each
 * path, and the fake's open counts show which interfaces were touched.
 */
#include "link/discovery.h"
#include "upgrade/link_events.h"

#include <gtest/gtest.h>

#include "support/fake_hid.h"
#include "support/recording_port.h"

namespace varlo {
namespace {

using test::FakeHidBackend;
using test::PortEvent;
using test::RecordingPort;

// The defaults describe a matching device, so a test names just the field it wants to be wrong.
HidInterfaceInfo Interface(std::string path, std::uint16_t version = kDeviceVersion,
                           std::uint16_t product = kDeviceProductId) {
  return {std::move(path), true, kDeviceVendorId, product, version};
}

// Carries no CRC and no report sum, and is accepted all the same. The text starts at byte 3 and
// must fit in the 61 bytes up to 63, as the copy does not check; the zeros behind it end the text.
InputData IdentityReply(std::string_view text) {
  InputData data{};
  data[0] = 0xAA;
  data[1] = 0x55;
  std::copy(text.begin(), text.end(), data.begin() + 3);
  return data;
}

class DiscoveryTest : public ::testing::Test {
protected:
  // A device that answers the identity query when it is written.
  void AnswersIdentity(const std::string& path, std::string text) {
    // Path and text are captured by value because the handler runs long after this call has
    // returned.
    backend.Device(path).onWrite = [this, path, text](const OutputReport& report) {
      if (report[1] == 0xAA && report[3] == FRAME_IDENTITY_QUERY)
        backend.QueueRead(path, {HidReadStatus::Report, IdentityReply(text)});
    };
  }

  VirtualClock clock;
  FakeHidBackend backend{clock};
  LinkedDevice context{backend, clock};
  RecordingPort port;
};

TEST_F(DiscoveryTest, AnsweredIdentityLinksAfterTheFirstPauseWithoutStateQuery) {
  backend.AddInterface(Interface("/dev/hidraw3"));
  AnswersIdentity("/dev/hidraw3", "VARLO-PANEL 2.1");
  const FindResult found = FindDeviceReporting(context);
  ASSERT_TRUE(found.found);
  EXPECT_EQ(found.identity, "VARLO-PANEL 2.1");
  // A single pause of 1500 ms lies before the identity read; the queued answer then costs no wait.
  EXPECT_EQ(clock.NowMs(), 1500);
  const auto writes = backend.Writes("/dev/hidraw3");
  ASSERT_EQ(writes.size(), 2U);  // preamble and identity query only
  EXPECT_EQ(writes[0][1], kPreambleByte);
  EXPECT_EQ(writes[1][3], FRAME_IDENTITY_QUERY);
}

TEST_F(DiscoveryTest, SilentDeviceThatAcceptsStateQueryLinksAfterAbout2600ms) {
  backend.AddInterface(Interface("/dev/hidraw0"));
  const FindResult found = FindDeviceReporting(context);
  ASSERT_TRUE(found.found);
  // 2600 ms in all, 1100 more than an answered query: the identity read first runs out after 50
  // ms, and the rest goes with the state query.
  EXPECT_EQ(clock.NowMs(), 1500 + 50 + 500 + 500 + 50);
  const auto writes = backend.Writes("/dev/hidraw0");
  ASSERT_EQ(writes.size(), 3U);
  const std::vector<std::uint8_t> head(writes[2].begin() + 1, writes[2].begin() + 12);
  // Magic AA 55, type 06, then 68, payload length 04, the payload E3 E6 AA 03 and its CRC E8 F6.
  EXPECT_EQ(head, (std::vector<std::uint8_t>{0xAA, 0x55, 0x06, 0x68, 0x04, 0xE3, 0xE6, 0xAA, 0x03, 0xE8, 0xF6}));
  EXPECT_EQ(writes[2][61], 0x00);
  // The report sum, high byte first: the eleven bytes above add up to 0x05C5, and the padding adds
  // nothing.
  EXPECT_EQ(writes[2][63], 0x05);
  EXPECT_EQ(writes[2][64], 0xC5);
  EXPECT_TRUE(found.identity.empty());
}

TEST_F(DiscoveryTest, ReadThatCompletesWithoutDataLinksWithAnEmptyIdentity) {
  // The identity read completes empty: the device is there, it said nothing,
  // so there is no state query and no text.
  backend.AddInterface(Interface("/dev/hidraw5"));
  backend.Device("/dev/hidraw5").onWrite = [this](const OutputReport& report) {
    if (report[1] == 0xAA && report[3] == FRAME_IDENTITY_QUERY)
      backend.QueueRead("/dev/hidraw5", {HidReadStatus::Empty, {}});
  };
  const FindResult found = FindDeviceReporting(context);
  ASSERT_TRUE(found.found);
  EXPECT_TRUE(found.identity.empty());
  EXPECT_EQ(clock.NowMs(), 1500);
  EXPECT_EQ(backend.Writes("/dev/hidraw5").size(), 2U);  // preamble and identity query only
}

TEST_F(DiscoveryTest, VersionMismatchIsNeverProbed) {
  backend.AddInterface(Interface("/dev/hidraw1", 0x0201));
  backend.AddInterface(Interface("/dev/hidraw2", kDeviceVersion, 0x5720));
  EXPECT_FALSE(FindDevice(context));
  // The filter works on enumeration data alone, so a device that does not match is not even
  // opened.
  EXPECT_EQ(backend.Device("/dev/hidraw1").opens, 0);
  EXPECT_EQ(backend.Device("/dev/hidraw2").opens, 0);
  EXPECT_EQ(clock.NowMs(), 0);
}

TEST_F(DiscoveryTest, FirstMatchingInterfaceThatPassesTheProbeWins) {
  backend.AddInterface(Interface("/dev/hidraw4"));
  backend.AddInterface(Interface("/dev/hidraw5"));
  backend.AddInterface(Interface("/dev/hidraw6"));
  backend.SetOpenable("/dev/hidraw4", false);
  // hidraw4 matches but cannot be opened, so the walk goes on. hidraw5 is silent yet accepts the
  // state query, which is enough, and the walk ends before hidraw6.
  const std::optional<Candidate> found = FindDevice(context);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, "/dev/hidraw5");
  EXPECT_EQ(backend.Device("/dev/hidraw6").opens, 0);
}

TEST_F(DiscoveryTest, ProbeFailsWhenTheIdentityQueryCannotBeWritten) {
  backend.AddInterface(Interface("/dev/hidraw7"));
  // Accepting the writes is the least a device must do; silence alone does not fail a probe, as
  // shown above.
  backend.Device("/dev/hidraw7").writeStatus = HidWriteStatus::Failed;
  EXPECT_FALSE(FindDevice(context));
}

TEST_F(DiscoveryTest, IdentityTextIsKeptAsDataEvenWhenNotUtf8) {
  InputData data = IdentityReply("%s<b>\xE9");
  // A byte that is not valid UTF-8 is taken as the character of that number: 0xE9 becomes U+00E9,
  // which is C3 A9 in UTF-8. Format and markup characters pass through unchanged.
  EXPECT_EQ(IdentityText(data), "%s<b>\xC3\xA9");
  InputData full{};
  std::fill(full.begin(), full.end(), 'x');
  // Without a zero byte the text runs to the end of the report: 64 - 3 = 61.
  EXPECT_EQ(IdentityText(full).size(), 61U);  // data bytes 3..63
}

TEST_F(DiscoveryTest, TimerLinksOnceAndResetsProgress) {
  backend.AddInterface(Interface("/dev/hidraw0"));
  AnswersIdentity("/dev/hidraw0", "id");
  LinkTimerTick(context, port);
  EXPECT_TRUE(context.LinkUp());
  EXPECT_TRUE(context.Channel().IsOpen());
  const std::vector<PortEvent> expected = {{PortEvent::Log, LOG_DEVICE_CONNECTED},
                                           {PortEvent::ResetProgress}};
  EXPECT_EQ(port.Events(), expected);
  // Counted after linking, so that the second tick is compared with whatever the first one needed.
  const int opens = backend.Device("/dev/hidraw0").opens;
  LinkTimerTick(context, port);  // link up: no new probe
  EXPECT_EQ(backend.Device("/dev/hidraw0").opens, opens);
}

TEST_F(DiscoveryTest, RemovalMatchesPathIgnoringCaseAndEndsTheRun) {
  backend.AddInterface(Interface("\\\\?\\hid#vid_0483&pid_572b#7&1a2b"));
  AnswersIdentity("\\\\?\\hid#vid_0483&pid_572b#7&1a2b", "id");
  LinkTimerTick(context, port);
  ASSERT_TRUE(context.LinkUp());
  // Stands for an upgrade in progress, so that the removal has a run to end.
  context.Claim().Take();
  port.Clear();

  HandleRemovalNotice(context, port, "/dev/other");
  EXPECT_TRUE(context.LinkUp());
  EXPECT_TRUE(port.Events().empty());

  // The same path in other letter case, as a removal notice may spell it differently from the
  // enumeration.
  HandleRemovalNotice(context, port, "\\\\?\\HID#VID_0483&PID_572B#7&1A2B");
  EXPECT_FALSE(context.LinkUp());
  EXPECT_FALSE(context.Claim().RunOn());
  EXPECT_FALSE(context.Channel().IsOpen());
  EXPECT_EQ(port.LogCodes(), std::vector<unsigned>{LOG_DEVICE_REMOVED});
}

TEST_F(DiscoveryTest, WhileLinkIsDownOnlyAMatchingInterfacesRemovalCounts) {
  // Another device examined last (a mouse, a keyboard) is not the device.
  backend.AddInterface(Interface("/dev/hidraw9", 0x0100));
  // Leaves the link down, because the version 0x0100 does not match.
  LinkTimerTick(context, port);
  ASSERT_FALSE(context.LinkUp());
  context.Claim().Take();
  HandleRemovalNotice(context, port, "/dev/hidraw9");
  EXPECT_TRUE(context.Claim().RunOn());
  EXPECT_TRUE(port.LogCodes().empty());

  // A matching interface whose probe failed still counts.
  backend.AddInterface(Interface("/dev/hidraw7"));
  // Matches by ID but fails the probe, so it is remembered as a candidate without being linked.
  // The claim taken earlier is still held at this point.
  backend.SetOpenable("/dev/hidraw7", false);
  LinkTimerTick(context, port);
  ASSERT_FALSE(context.LinkUp());
  HandleRemovalNotice(context, port, "/dev/hidraw7");
  EXPECT_FALSE(context.Claim().RunOn());
  EXPECT_EQ(port.LogCodes(), std::vector<unsigned>{LOG_DEVICE_REMOVED});
}

TEST_F(DiscoveryTest, ReplugIsFoundByTheNextTick) {
  backend.AddInterface(Interface("/dev/hidraw0"));
  LinkTimerTick(context, port);
  ASSERT_TRUE(context.LinkUp());
  backend.Remove("/dev/hidraw0");
  HandleRemovalNotice(context, port, "/dev/hidraw0");
  // The interface is no longer listed, so this tick must find nothing.
  LinkTimerTick(context, port);
  EXPECT_FALSE(context.LinkUp());
  // Remove marks the fake device as gone; the flag must be cleared by hand before the device can
  // answer again.
  backend.Device("/dev/hidraw0").gone = false;
  backend.AddInterface(Interface("/dev/hidraw0"));
  LinkTimerTick(context, port);
  EXPECT_TRUE(context.LinkUp());
  EXPECT_EQ(port.LogCodes(), (std::vector<unsigned>{LOG_DEVICE_CONNECTED, LOG_DEVICE_REMOVED, LOG_DEVICE_CONNECTED}));
}

TEST_F(DiscoveryTest, AWalkThatLinksNothingLeavesTheLinkedDevicesRecordsAlone) {
  backend.AddInterface(Interface("/dev/hidraw0"));
  AnswersIdentity("/dev/hidraw0", "first");
  LinkTimerTick(context, port);
  ASSERT_TRUE(context.LinkUp());
  backend.Remove("/dev/hidraw0");
  HandleRemovalNotice(context, port, "/dev/hidraw0");
  // Probed, and passed over: the choice wants another identity.
  backend.AddInterface(Interface("/dev/hidraw1"));
  AnswersIdentity("/dev/hidraw1", "second");
  backend.AddInterface(Interface("/dev/hidraw9", 0x0100));
  DeviceChoice third;
  third.identity = "third";
  context.Choose(third);
  EXPECT_EQ(LinkTimerTick(context, port).kind, LinkTick::NoDevice);
  // The one open proves that hidraw1 was really probed, and turned down for its identity rather
  // than filtered out beforehand.
  EXPECT_EQ(backend.Device("/dev/hidraw1").opens, 1);
  // Path and identity change when a device is linked, not while candidates are being examined.
  EXPECT_EQ(context.Path(), "/dev/hidraw0");
  EXPECT_EQ(context.IdText(), "first");
}

}  // namespace
}  // namespace varlo
