/*
 * Checks that upgrade records appended to a history file can be read back, including after damaged
 * lines, with several writers at once and where the file cannot be written. The fixture gives each
 * test a folder of its own, and a single path derived from it serves both appending and reading.
 * Tests either append sample records through the real writer or plant raw text past it, to create
 * lines the writer would not leave behind. An empty string from the append means success; any
 * other text is the reason it failed.
 */
#include "history/upgrade_history.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/locked_append.h"
#include "upgrade/verified.h"

namespace varlo {
namespace {

namespace fs = std::filesystem;

// The folder is removed before as well as after a test: appends add to an existing file, so
// leftovers of a run that never reached its destructor would upset the record counts. Nothing
// creates the folder here, which leaves that to the first append or to WriteRaw.
class UpgradeHistoryTest : public ::testing::Test {
protected:
  UpgradeHistoryTest() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    folder = fs::path(::testing::TempDir()) / (std::string("history-") + info->name());
    fs::remove_all(folder);
    path = HistoryPath(folder.string());
  }
  ~UpgradeHistoryTest() override { fs::remove_all(folder); }

  static HistoryRecord Record(const std::string& unit, std::int64_t durationMs) {
    HistoryRecord record;
    record.time = "2026-12-15T10:00:00Z";
    record.program = "varlo-iap";
    record.deviceLocation = "/dev/hidraw3";
    // A line break and quotes inside a value would split or end the record early unless the writer
    // escapes them.
    record.deviceIdentity = "line\nbreak \"quoted\"";
    record.unit = unit;
    record.versionsBefore = {{"master", "01.00.00.00.00.00"}};
    record.verified = {"flash-crc"};
    record.outcome = "done";
    record.durationMs = durationMs;
    return record;
  }

  // Binary mode keeps each newline a single byte on Windows too. The stream is a temporary, so it
  // is closed and its text written out when the statement ends, before a test reads the file.
  void WriteRaw(const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
  }

  fs::path folder;
  std::string path;
};

TEST_F(UpgradeHistoryTest, ARecordReadsBackAsWrittenOnOneLineWhateverTheDeviceSaid) {
  ASSERT_EQ(AppendHistory(path, Record("yaw", 1234)), "");
  const std::vector<HistoryRecord> records = ReadHistory(path);
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].unit, "yaw");
  EXPECT_EQ(records[0].deviceIdentity, "line\nbreak \"quoted\"");
  EXPECT_EQ(records[0].versionsBefore, Record("yaw", 0).versionsBefore);
  EXPECT_EQ(records[0].verified, std::vector<std::string>{"flash-crc"});
  EXPECT_EQ(records[0].durationMs, 1234);
  // The first newline found is also the last character, which proves in one comparison that the
  // line is terminated and has no break inside it.
  EXPECT_EQ(HistoryLine(records[0]).find('\n'), HistoryLine(records[0]).size() - 1);
}

TEST_F(UpgradeHistoryTest, TheReaderSkipsWhatIsNoRecordAndALineACrashCutShort) {
  // Between two good records stand plain text, an array, an object with a unit but nothing else,
  // and an empty line; a record cut off inside its unit ends the file. None of them may hide the
  // good record that follows.
  WriteRaw(HistoryLine(Record("master", 1)) + "not json\n[1,2]\n{\"unit\":\"roll\"}\n\n" +
           HistoryLine(Record("roll", 2)) + "{\"time\":\"2026-12-15T10:00:00Z\",\"unit\":\"ya");
  const std::vector<HistoryRecord> records = ReadHistory(path);
  ASSERT_EQ(records.size(), 2U);
  EXPECT_EQ(records[0].unit, "master");
  EXPECT_EQ(records[1].unit, "roll");
}

TEST_F(UpgradeHistoryTest, AnAppendAfterACutShortLineEndsItFirstSoTheNewRecordSurvives) {
  // The planted fragment has no newline. Written straight after it, the new record would become
  // part of the same broken line and be skipped along with it.
  WriteRaw(HistoryLine(Record("master", 1)) + "{\"time\":\"2026-12-15T10:00:00Z\",\"un");
  ASSERT_EQ(AppendHistory(path, Record("yaw", 2)), "");
  const std::vector<HistoryRecord> records = ReadHistory(path);
  ASSERT_EQ(records.size(), 2U);
  EXPECT_EQ(records[1].unit, "yaw");
}

TEST_F(UpgradeHistoryTest, AppendsFromManyWritersAtOnceNeitherInterleaveNorGetLost) {
  constexpr int kWriters = 4;
  constexpr int kRecordsEach = 50;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([this, w] {
      HistoryRecord record = Record("master", 0);
      // Long enough that a torn write would show.
      record.imageName = std::string(3000, static_cast<char>('a' + w));
      for (int i = 0; i < kRecordsEach; ++i) {
        // Encodes the writer in the thousands, which works because `i` stays below 1000: writer
        // 2's record 37 gets 2037, and 2037 / 1000 gives 2 again, so its image name must be all
        // 'c'.
        record.durationMs = w * 1000 + i;
        EXPECT_EQ(AppendHistory(path, record), "");
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  const std::vector<HistoryRecord> records = ReadHistory(path);
  // 4 writers with 50 records each must leave 200; fewer would mean that records were lost or
  // damaged beyond reading.
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kWriters * kRecordsEach));
  for (const HistoryRecord& r : records)
    EXPECT_EQ(r.imageName, std::string(3000, static_cast<char>('a' + r.durationMs / 1000)));
}

// Files written before the guarantees had keywords still read, as keywords,
// and every keyword has the one phrase the tool and the station say.
TEST_F(UpgradeHistoryTest, OlderWordsForWhatARunRestsOnReadAsTheKeywords) {
  WriteRaw(R"({"time":"2026-12-01T10:00:00Z","unit":"panel","verified":["page acknowledgements","version confirmed"]})"
           "\n"
           R"({"time":"2026-12-01T10:01:00Z","unit":"roll","verified":["flash CRC","something newer"]})"
           "\n");
  const std::vector<HistoryRecord> records = ReadHistory(path);
  ASSERT_EQ(records.size(), 2U);
  EXPECT_EQ(records[0].verified, (std::vector<std::string>{"acknowledged-only", "version-confirmed"}));
  // A word with no known keyword is kept as it stands, so a file from a newer program loses
  // nothing when read here.
  EXPECT_EQ(records[1].verified, (std::vector<std::string>{"flash-crc", "something newer"}));
  EXPECT_EQ(GuaranteePhrase("flash-crc"), "flash CRC confirmed by the unit");
  // Acknowledgements alone do not show what is in the flash, so this phrase must not claim that
  // anything was verified.
  EXPECT_EQ(GuaranteePhrase("acknowledged-only").find("verified"), std::string::npos);
  EXPECT_EQ(GuaranteePhrase("version-confirmed"), "version confirmed");
  EXPECT_EQ(GuaranteePhrase("something newer"), "something newer");
}

TEST_F(UpgradeHistoryTest, AHistoryThatCannotBeWrittenSaysWhy) {
  // A file where the folder would have to be.
  fs::create_directories(folder);
  // The parent folder is made first, as the stream could not create this blocking file without it.
  std::ofstream(folder / kHistoryFolderName) << "in the way";
  EXPECT_NE(AppendHistory(path, Record("master", 1)), "");
  EXPECT_NE(AppendHistory("", Record("master", 1)), "");
  // A history that cannot be reached reads as having no records, not as an error.
  EXPECT_TRUE(ReadHistory(path).empty());
}

}  // namespace
}  // namespace varlo
