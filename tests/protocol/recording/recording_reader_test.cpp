// The recording's lines as written and as read back: escaping that keeps a
// hostile value on its line, and a reader that refuses every kind of broken
// file with a message instead of crashing or guessing.
#include <gtest/gtest.h>

#include <filesystem>

#include "protocol/recording/recording_format.h"
#include "protocol/recording/recording_reader.h"
#include "protocol/recording/recording_writer.h"
#include "support/temp_file.h"

namespace varlo::recording {
namespace {

// 130 digits are the 65 bytes of a host report, and 4 + 124 digits below are the 64 of a device
// report. The reader refuses other sizes.
const std::string kHost(130, '0');
const std::string kDevice = "aa55" + std::string(124, '1');

std::string Header(const std::string& device = "0483:572B:0200") {
  return "# varlo-iap recording\n# format=1\n# program=varlo-iap 0.1.0\n# command=varlo-iap upgrade -t master fw.bin\n"
         "# device=" + device + "\n";
}

// The value holds a newline followed by what would pass for an event and a header line. Its own
// backslash must be escaped as well, or UnescapeValue would take it for the start of an escape and
// the round trip would fail.
TEST(RecordingFormat, ValuesCannotForgeLines) {
  const std::string hostile = "Varlo\n12 D gone\r\n# device=1234:5678:0000\\x\x01\x7f";
  const std::string escaped = EscapeValue(hostile);
  EXPECT_EQ(escaped.find('\n'), std::string::npos);
  EXPECT_EQ(escaped.find('\r'), std::string::npos);
  EXPECT_EQ(UnescapeValue(escaped), hostile);
  // A value over the bound is cut to it, so only values that fit come back whole.
  EXPECT_EQ(EscapeValue(std::string(5000, 'a')).size(), kMaxValueBytes);
}

// The empty last word is the one most easily lost: it survives only if joining marks it in some
// way, since blanks alone separate the others. A quote left open gives no words at all rather than
// a guess at them.
TEST(RecordingFormat, CommandLineSurvivesBlanksAndQuotes) {
  const std::vector<std::string> words = {"varlo-iap", "upgrade", "-t", "master", "C:\\My Files\\fw \"new\".bin", ""};
  EXPECT_EQ(SplitCommandLine(JoinCommandLine(words)), words);
  EXPECT_EQ(SplitCommandLine("a \"unclosed"), std::nullopt);
}

// Digits are written in lower case and read in either case. Half a byte or a character that is no
// digit refuses the whole text.
TEST(RecordingFormat, HexRoundTripsAndRefusesOddText) {
  const std::vector<std::uint8_t> bytes = {0x00, 0xAB, 0xFF};
  EXPECT_EQ(ToHex(bytes), "00abff");
  EXPECT_EQ(FromHex("00ABff"), bytes);
  EXPECT_EQ(FromHex("0"), std::nullopt);
  EXPECT_EQ(FromHex("zz"), std::nullopt);
}

TEST(RecordingReader, ReadsEventsAndTheHeader) {
  const auto read = ReadRecordingText(Header() + "# identity=Varlo\\nunit\n0 O /dev/hidraw0\n5 H " + kHost +
                                      "\n7 D " + kDevice + "\n8 D empty\n9 W timeout " + kHost + "\n12 D gone\n");
  ASSERT_TRUE(read.recording) << read.error;
  const Recording& r = *read.recording;
  EXPECT_EQ(r.Header("identity"), "Varlo\nunit");
  EXPECT_EQ(r.CommandLine(), (std::vector<std::string>{"varlo-iap", "upgrade", "-t", "master", "fw.bin"}));
  ASSERT_EQ(r.events.size(), 6u);
  // Only the H line counts as a host report. The W line carries the same 65 bytes, but it is an
  // event of another kind.
  EXPECT_EQ(r.hostReports, 1u);
  EXPECT_EQ(r.events[1].kind, EventKind::Host);
  EXPECT_EQ(r.events[1].bytes.size(), 65u);
  EXPECT_EQ(r.events[2].kind, EventKind::Device);
  EXPECT_EQ(r.events[2].ms, 7);
  EXPECT_EQ(r.events[5].kind, EventKind::DeviceGone);
  EXPECT_FALSE(r.cutOff);
  // An empty string means that the recording fits the device; otherwise the string is the refusal.
  EXPECT_EQ(CheckRecordedDevice(r, "0483:572B:0200"), "");
}

// The missing newline marks the last line as cut off. The reader then drops that line, keeps the
// events before it and sets cutOff, so two bytes of a device report do not refuse the recording as
// an ended line of a wrong size would.
TEST(RecordingReader, CutOffLastLineIsLeftOutAndSaid) {
  const auto read = ReadRecordingText(Header() + "5 H " + kHost + "\n7 D aa55");
  ASSERT_TRUE(read.recording) << read.error;
  EXPECT_TRUE(read.recording->cutOff);
  EXPECT_EQ(read.recording->events.size(), 1u);
}

// `name` becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores. `text` is the whole recording, and `message` is searched for anywhere in the error,
// so its place in the sentence may change.
struct BadCase {
  const char* name;
  std::string text;
  const char* message;  // a part of the refusal
};

class RefusedRecording : public ::testing::TestWithParam<BadCase> {};

TEST_P(RefusedRecording, SaysWhy) {
  const auto read = ReadRecordingText(GetParam().text);
  EXPECT_FALSE(read.recording);
  EXPECT_NE(read.error.find(GetParam().message), std::string::npos) << read.error;
}

INSTANTIATE_TEST_SUITE_P(
    Files, RefusedRecording,
    ::testing::Values(
        BadCase{"Empty", "", "empty"},
        BadCase{"NotARecording", "hello\nworld\n", "not a recording"},
        BadCase{"OtherVersion", "# varlo-iap recording\n# format=2\n", "format version \"2\""},
        BadCase{"NoVersion", "# varlo-iap recording\n# program=x\n", "format version on line 2"},
        BadCase{"CutInHeader", "# varlo-iap recording\n# form", "ends inside its header"},
        BadCase{"NoDevice", "# varlo-iap recording\n# format=1\n", "no device was opened"},
        BadCase{"GarbageLine", Header() + "5 H " + kHost + "\n\x01\x02garbage\n", "line 7: not an event"},
        BadCase{"UnknownTag", Header() + "5 X 00\n", "unknown event"},
        BadCase{"ShortHostReport", Header() + "5 H 00aa\n", "a host report must be 65 bytes"},
        BadCase{"BadHex", Header() + "5 D " + std::string(128, 'g') + "\n", "a device report must be 64 bytes"},
        BadCase{"TimeBackwards", Header() + "5 H " + kHost + "\n4 H " + kHost + "\n", "time goes backwards"},
        BadCase{"NegativeTime", Header() + "-5 H " + kHost + "\n", "no time"},
        BadCase{"EnormousLine", Header() + "5 H " + std::string(100000, '0') + "\n", "longer than 4096"},
        BadCase{"EndlessHeader", [] {
                  std::string text = Header();
                  // Header() has lines of its own already, so kMaxHeaderLines more pass the bound
                  // whether or not those count.
                  for (std::size_t i = 0; i < kMaxHeaderLines; ++i) text += "# key" + std::to_string(i) + "=x\n";
                  return text;
                }(), "header lines"}),
    [](const ::testing::TestParamInfo<BadCase>& p) { return std::string(p.param.name); });

// Reading does not compare devices: the recording is read without complaint, and only
// CheckRecordedDevice refuses it. Whoever uses a recording must call both.
TEST(RecordingReader, RefusesARecordingOfAnotherDevice) {
  const auto read = ReadRecordingText(Header("1234:5678:0100") + "5 H " + kHost + "\n");
  ASSERT_TRUE(read.recording);
  EXPECT_NE(CheckRecordedDevice(*read.recording, "0483:572B:0200").find("another device (1234:5678:0100)"),
            std::string::npos);
}

TEST(RecordingReader, FileReaderBoundsItsLines) {
  test::TempFile file;
  // The last line is 10 MiB with no newline. It is refused for its length and not left out as a
  // cut-off line, so the length bound comes before the rule for cut-off lines.
  file.Write(Header() + std::string(10 * 1024 * 1024, 'x'));
  const auto read = ReadRecordingFile(file.path());
  EXPECT_FALSE(read.recording);
  EXPECT_NE(read.error.find("longer than 4096"), std::string::npos) << read.error;
  EXPECT_NE(ReadRecordingFile(file.path() + ".missing").error.find("cannot open"), std::string::npos);
}

// What a recording may hold is bounded before it takes the memory: its size
// on disk is refused unread, its events counted as they are read.
TEST(RecordingReader, RefusesAFileLargerThanTheBoundUnread) {
  test::TempFile file;
  file.Write(Header());
  std::filesystem::resize_file(file.path(), kMaxRecordingBytes + 1);  // sparse: nothing to read
  const auto read = ReadRecordingFile(file.path());
  EXPECT_FALSE(read.recording);
  EXPECT_NE(read.error.find("larger than"), std::string::npos) << read.error;
}

TEST(RecordingReader, RefusesMoreEventsThanTheBound) {
  std::string text = Header();
  // "0 O\n" is four bytes, and one event more than the bound is added. The events all have time 0,
  // which the reader takes: time may stand still but not go back.
  text.reserve(text.size() + (kMaxEvents + 1) * 4);
  for (std::size_t i = 0; i <= kMaxEvents; ++i) text += "0 O\n";
  const auto read = ReadRecordingText(text);
  EXPECT_FALSE(read.recording);
  EXPECT_NE(read.error.find("events: refused"), std::string::npos) << read.error;
}

TEST(RecordingWriter, WritesAHeaderTheReaderTakesAndFlushesEveryLine) {
  test::TempFile file;
  // The clock starts at 1000, yet the event below is read back with 42: times in a recording count
  // from its start and not from the clock's zero.
  VirtualClock clock(1000);
  RecordingWriter writer(file.path(), {"varlo-iap 0.1.0", {"varlo-iap", "state", "-t", "roll"}}, clock, {});
  writer.Header(kKeyDevice, "0483:572B:0200");
  clock.Advance(Millis{42});
  const std::vector<std::uint8_t> report(65, 0x11);
  writer.Bytes(kTagHost, report);
  // Read while the writer is still open: nothing waits in a buffer.
  const auto read = ReadRecordingText(file.Text());
  ASSERT_TRUE(read.recording) << read.error;
  EXPECT_EQ(read.recording->CommandLine(), (std::vector<std::string>{"varlo-iap", "state", "-t", "roll"}));
  ASSERT_EQ(read.recording->events.size(), 1u);
  EXPECT_EQ(read.recording->events[0].ms, 42);
  // The test never set "os"; the writer adds it by itself.
  EXPECT_FALSE(read.recording->Header("os").empty());
}

// Both writes after the failed opening are calls a caller may still make. They must neither throw
// nor warn again, so that a failed recording does not disturb the work being recorded; Failed()
// tells of it afterwards.
TEST(RecordingWriter, AFileThatCannotBeWrittenIsToldOnceAndChangesNothing) {
  VirtualClock clock;
  std::vector<std::string> warnings;
  RecordingWriter writer("/nonexistent-folder/x/rec.txt", {"varlo-iap 0.1.0", {}}, clock,
                         [&warnings](const std::string& message) { warnings.push_back(message); });
  writer.Bytes(kTagHost, std::vector<std::uint8_t>(65, 0));
  writer.Header(kKeyDevice, "x");
  EXPECT_TRUE(writer.Failed());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("cannot write the recording"), std::string::npos);
}

}  // namespace
}  // namespace varlo::recording
