// The station's records: every file whole, every row one line, whatever the
// device calls itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "platform/utf8_file.h"
#include "station/station_records.h"

namespace varlo {
namespace {

namespace fs = std::filesystem;

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class StationRecordsTest : public ::testing::Test {
protected:
  void SetUp() override {
    m_dir = (fs::temp_directory_path() / ("station-records-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                          "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                .string();
    fs::remove_all(m_dir);
  }
  void TearDown() override { fs::remove_all(m_dir); }

  static StationRecord Record(int id, std::string location, std::string identity, StationState state) {
    StationRecord r;
    r.id = id;
    r.location = std::move(location);
    r.identity = std::move(identity);
    r.state = state;
    r.started = true;
    r.result = state == StationState::Done ? "upgraded" : "failed: the device went away";
    r.startedAt = "20261215-120000";
    return r;
  }

  std::string m_dir;
};

TEST_F(StationRecordsTest, HostileIdentityStaysOneRowAndOneJsonLine) {
  std::string error;
  auto records = StationRecords::Open(m_dir + "/nested/logs", "master", "fw.bin", error);
  ASSERT_TRUE(records) << error;
  records->Write(Record(1, "usb:1-1.4", "evil\"\n,\x1b[2Jname", StationState::Done), {"[12:00:00] line"},
                 {"trace line"}, "abc");
  records->Write(Record(2, "../../etc/passwd", "", StationState::Failed), {}, {}, "abc");
  records->Summary({}, "abc", false, false);

  const std::string csv = Read(records->CsvPath());
  std::istringstream rows(csv);
  std::string row;
  int lines = 0;
  while (std::getline(rows, row)) ++lines;
  EXPECT_EQ(lines, 3) << csv;  // the header and one row per run
  EXPECT_NE(csv.find("\"evil\"\" , [2Jname\""), std::string::npos) << csv;

  const std::string json = Read(records->JsonPath());
  EXPECT_EQ(std::count(json.begin(), json.end(), '\n'), 3);
  EXPECT_NE(json.find("evil\\\"\\n,\\u001b[2Jname"), std::string::npos) << json;

  // A location never leaves the folder or hides a path in the file name.
  for (const auto& entry : fs::directory_iterator(m_dir + "/nested/logs")) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  }
  EXPECT_EQ(StationRecords::RunFileName(Record(2, "../../etc/passwd", "", StationState::Failed)),
            "20261215-120000-passwd-" + std::to_string(CurrentProcessId()) + "-2.log");
  // Two stations started in the same second have summaries of their own.
  EXPECT_NE(fs::path(records->CsvPath()).filename().string().find("-" + std::to_string(CurrentProcessId()) + ".csv"),
            std::string::npos)
      << records->CsvPath();
  const std::string run = Read(m_dir + "/nested/logs/" + StationRecords::RunFileName(Record(1, "usb:1-1.4", "", StationState::Done)));
  EXPECT_NE(run.find("result: upgraded\n"), std::string::npos);
  EXPECT_NE(run.find("--- log ---\n[12:00:00] line\n"), std::string::npos);
  EXPECT_NE(run.find("--- debug trace ---\ntrace line\n"), std::string::npos);
}

TEST_F(StationRecordsTest, ReplacingKeepsTheOldFileWholeWhenTheNewOneCannotBeWritten) {
  fs::create_directories(m_dir);
  const std::string path = m_dir + "/summary.csv";
  ASSERT_TRUE(ReplaceFileWhole(path, "a\n"));
  // What another program left under the old fixed temporary name is
  // neither used nor touched.
  std::ofstream(path + ".tmp") << "half a li";
  ASSERT_TRUE(ReplaceFileWhole(path, "a\nb\n"));
  EXPECT_EQ(Read(path), "a\nb\n");
  EXPECT_EQ(Read(path + ".tmp"), "half a li");
  // Where no temporary can be made (a name at the system's limit leaves no
  // room for one beside it), the file stays as it was.
  const std::string longest = m_dir + "/" + std::string(250, 'n');
  ASSERT_TRUE(std::ofstream(longest, std::ios::binary) << "old\n");
  EXPECT_FALSE(ReplaceFileWhole(longest, "new\n"));
  EXPECT_EQ(Read(longest), "old\n");
}

#ifndef _WIN32
TEST_F(StationRecordsTest, RecordsAreThisUsersAloneAndNeverWrittenThroughALink) {
  fs::create_directories(m_dir);
  const std::string victim = m_dir + "/victim";
  std::ofstream(victim, std::ios::binary) << "keep\n";
  const std::string path = m_dir + "/summary.csv";
  fs::create_symlink(victim, path);
  ASSERT_TRUE(ReplaceFileWhole(path, "rows\n"));
  EXPECT_EQ(Read(victim), "keep\n");
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(Read(path), "rows\n");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}
#endif

// A device's own text that a spreadsheet would evaluate stays text: the
// cell begins with an apostrophe, inside its quotes.
TEST(CsvCell, FormulaLikeCellsStayText) {
  const std::pair<std::string, std::string> cases[] = {
      {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
      {"+1", "\"'+1\""},
      {"-1", "\"'-1\""},
      {"@SUM(A1)", "\"'@SUM(A1)\""},
      {"\tcmd", "\"' cmd\""},
      {"\rcmd", "\"' cmd\""},
      {"unit=3", "\"unit=3\""},
      {"", "\"\""},
  };
  for (const auto& [cell, written] : cases) EXPECT_EQ(CsvCell(cell), written) << cell;
}

TEST_F(StationRecordsTest, AFolderThatCannotBeMadeIsRefused) {
  fs::create_directories(m_dir);
  std::ofstream(m_dir + "/file") << "x";
  std::string error;
  EXPECT_FALSE(StationRecords::Open(m_dir + "/file/logs", "master", "fw.bin", error));
  EXPECT_NE(error.find("cannot use the log folder"), std::string::npos) << error;
}

}  // namespace
}  // namespace varlo
