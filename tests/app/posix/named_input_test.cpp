// Every file the tool or a window reads by its name, given something that is
// not a regular file: a FIFO (whose open waits for a writer that may never
// come), a folder or a device. Each reader refuses it at once, and none reads
// from it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "app/station_profile.h"
#include "config/config_loader.h"
#include "history/upgrade_history.h"
#include "platform/utf8_file.h"
#include "protocol/recording/recording_reader.h"
#include "release/release_file.h"
#include "station/release_run.h"
#include "support/recording_port.h"
#include "upgrade/firmware_image.h"

namespace varlo {
namespace {

namespace fs = std::filesystem;

// Long enough for any reader that does not wait; a reader still inside its
// open after it is let go by a writer, so a fault fails instead of hanging.
constexpr auto kRescueAfter = std::chrono::seconds(20);

struct Reader {
  const char* name;
  // What the reader said: empty when it took the file.
  std::function<std::string(const std::string& path)> refusal;
};

const Reader kReaders[] = {
    {"Release", [](const std::string& path) { std::string error; return CheckReleaseFile(path, error) ? "" : error; }},
    {"ReleaseSniffed", [](const std::string& path) { return LooksLikeRelease(path) ? "" : std::string("no"); }},
    {"Recording", [](const std::string& path) { return recording::ReadRecordingFile(path).error; }},
    {"Config",
     [](const std::string& path) {
       LanguageTexts texts;
       return LoadConfig(texts, path).failureReason;
     }},
    {"Firmware",
     [](const std::string& path) {
       FirmwareImage image;
       test::RecordingPort port;
       return LoadFirmware(image, path, port) ? "" : std::string("refused");
     }},
    {"StationProfile",
     [](const std::string& path) {
       std::string why;
       return ReadStationProfile(path, why) ? "" : why;
     }},
    {"History", [](const std::string& path) { return ReadHistory(path).empty() ? std::string("none") : ""; }},
    {"ReleaseImageFile",
     [](const std::string& path) {
       std::string why;
       return ReadWholeFile(path, 1 << 20, why) ? "" : why;
     }},
};

class NamedInput : public ::testing::TestWithParam<Reader> {
protected:
  void SetUp() override {
    m_folder = fs::temp_directory_path() / ("varlo-named-input-" + std::to_string(::getpid()));
    fs::remove_all(m_folder);
    fs::create_directories(m_folder);
  }
  void TearDown() override { fs::remove_all(m_folder); }

  fs::path m_folder;
};

TEST_P(NamedInput, AFifoIsRefusedWithoutWaitingForAWriter) {
  const fs::path fifo = m_folder / "input.bin";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool rescued = false;
  std::string refusal;
  std::thread reader([&] {
    std::string said = GetParam().refusal(fifo.string());
    std::lock_guard guard(mutex);
    refusal = std::move(said);
    done = true;
    finished.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    if (!finished.wait_for(lock, kRescueAfter, [&] { return done; })) {
      rescued = true;
      // A writer that comes and goes lets a reader stuck in its open go on.
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    }
  }
  reader.join();
  EXPECT_FALSE(rescued) << "the reader waited inside the FIFO's open";
  EXPECT_FALSE(refusal.empty());
}

TEST_P(NamedInput, AFolderAndADeviceAreRefused) {
  EXPECT_FALSE(GetParam().refusal(m_folder.string()).empty());
  EXPECT_FALSE(GetParam().refusal("/dev/null").empty());
}

INSTANTIATE_TEST_SUITE_P(Readers, NamedInput, ::testing::ValuesIn(kReaders),
                         [](const ::testing::TestParamInfo<Reader>& p) { return std::string(p.param.name); });

TEST(OpenRegularFile, SaysWhyNot) {
  std::string why;
  EXPECT_EQ(OpenRegularFileUtf8("/dev/null", why), nullptr);
  EXPECT_EQ(why, kNotRegularFile);
  EXPECT_EQ(OpenRegularFileUtf8("/nonexistent-folder/x.bin", why), nullptr);
  EXPECT_NE(why.find("No such file"), std::string::npos) << why;
}

}  // namespace
}  // namespace varlo
