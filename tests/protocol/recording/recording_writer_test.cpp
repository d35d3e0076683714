// Where a recording is created: a file of this user's alone, never through
// a symbolic link, and never over a file that is not a recording.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/types.h>
#endif

#include <filesystem>
#include <fstream>
#include <sstream>

#include "protocol/recording/recording_format.h"
#include "protocol/recording/recording_writer.h"

namespace varlo::recording {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the line endings as they are on disk. A file that cannot be opened reads as
// empty text, so an empty result does not prove that the file exists.
std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class RecordingCreation : public ::testing::Test {
protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() /
            ("recording-creation-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The seed and the test's name can be the same in a later run, so what an interrupted run left
    // behind is cleared before the folder is made.
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
  }
  void TearDown() override { fs::remove_all(m_dir); }

  // Writes one event to `path`; the warnings it gave.
  std::vector<std::string> Record(const fs::path& path) {
    std::vector<std::string> warnings;
    VirtualClock clock;
    RecordingWriter writer(path.string(), {"varlo-iap 0.1.0", {"varlo-iap"}}, clock,
                           [&warnings](const std::string& message) { warnings.push_back(message); });
    writer.Event(kTagHost, "00");
    return warnings;
  }

  fs::path m_dir;
};

TEST_F(RecordingCreation, ANewRecordingAndOneReplacedAreWholeAndPrivate) {
  const fs::path path = m_dir / "rec.txt";
  EXPECT_TRUE(Record(path).empty());
  const std::string first = Read(path);
  EXPECT_EQ(first.rfind(std::string(kMagicLine) + "\n", 0), 0u) << first;
  // An earlier, longer recording leaves nothing of its own behind.
  std::ofstream(path, std::ios::app | std::ios::binary) << std::string(4096, '~') << "\n";
  // The '~' bytes were appended, so the magic line still comes first and the file still counts as
  // a recording. Writing over it from the start without emptying it would leave the tail in place.
  EXPECT_TRUE(Record(path).empty());
  EXPECT_EQ(Read(path).find('~'), std::string::npos);
#ifndef _WIN32
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
  // A name made empty beforehand holds nothing to lose.
  const fs::path empty = m_dir / "made-before.txt";
  // The temporary stream creates the file and closes it at once. It has no magic line, so it is
  // taken only because it is empty.
  std::ofstream{empty};
  EXPECT_TRUE(Record(empty).empty());
  EXPECT_EQ(Read(empty).rfind(std::string(kMagicLine), 0), 0u);
}

TEST_F(RecordingCreation, WhatIsNotARecordingIsRefusedAndLeftAsItIs) {
  const fs::path notes = m_dir / "notes.txt";
  std::ofstream(notes, std::ios::binary) << "someone's notes\n";
  const std::vector<std::string> warnings = Record(notes);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("is not a file this program wrote"), std::string::npos) << warnings[0];
  EXPECT_EQ(Read(notes), "someone's notes\n");
}

#ifndef _WIN32
// The link to nowhere matters by itself: a plain open for writing would follow it and create
// absent.txt, which the last check looks for. A FIFO opened for writing normally blocks until a
// reader comes, so a writer that opened it before looking at its type could hang here.
TEST_F(RecordingCreation, ALinkOrAFifoIsRefusedWithoutTouchingWhatItNames) {
  const fs::path target = m_dir / "target.txt";
  std::ofstream(target, std::ios::binary) << "kept\n";
  struct Case {
    const char* name;
    fs::path path;
    const char* said;
  };
  const Case cases[] = {
      {"link to a file", m_dir / "to-file.txt", "is a symbolic link"},
      {"link to nowhere", m_dir / "to-nowhere.txt", "is a symbolic link"},
      {"fifo", m_dir / "fifo", "is not a regular file"},
  };
  fs::create_symlink(target, cases[0].path);
  fs::create_symlink(m_dir / "absent.txt", cases[1].path);
  ASSERT_EQ(::mkfifo(cases[2].path.c_str(), 0600), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> warnings = Record(c.path);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(c.said), std::string::npos) << warnings[0];
  }
  EXPECT_EQ(Read(target), "kept\n");
  EXPECT_FALSE(fs::exists(m_dir / "absent.txt"));
}
#endif

}  // namespace
}  // namespace varlo::recording
