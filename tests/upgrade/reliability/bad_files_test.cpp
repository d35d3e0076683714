// Files the user may hand the program, however odd: each gives one clear
// outcome, never a hang, a crash or half a result.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/config_loader.h"
#include "upgrade/run_events.h"
#include "upgrade/firmware_image.h"

namespace varlo {
namespace {

namespace fs = std::filesystem;

class LogCodes final : public RunEvents {
public:
  void Log(const LogEntry& entry) override { codes.push_back(entry.code); }
  void Progress(ProgressValue, std::uint32_t) override {}
  void ResetProgress() override {}
  void ClearLog() override {}
  void Phase(UpgradePhase) override {}
  void Result(const RunResult&) override {}
  std::vector<unsigned> codes;
};

// The UTF-8 path the program is handed for a file.
std::string Utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// A folder of its own per test, removed afterwards.
class Scratch {
public:
  Scratch() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& c : name)
      if (c == '/') c = '_';
    m_dir = fs::temp_directory_path() / ("varlo-bad-" + std::to_string(std::random_device{}()) + "-" + name);
    fs::create_directories(m_dir);
  }
  ~Scratch() {
    std::error_code ignored;
    fs::permissions(m_dir, fs::perms::owner_all, ignored);
    fs::remove_all(m_dir, ignored);
  }
  // Names are UTF-8, as the program takes them.
  fs::path Path(const std::string& name) const { return m_dir / fs::path(std::u8string(name.begin(), name.end())); }
  fs::path Write(const std::string& name, const std::string& bytes) const {
    std::ofstream(Path(name), std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return Path(name);
  }

private:
  fs::path m_dir;
};

// --- Firmware files -------------------------------------------------------

struct FirmwareCase {
  const char* name;
  std::function<fs::path(const Scratch&)> make;
  unsigned code;
  std::uint32_t pages;  // held afterwards; 0 for nothing held
};
void PrintTo(const FirmwareCase& c, std::ostream* os) { *os << c.name; }

class BadFirmwareFile : public ::testing::TestWithParam<FirmwareCase> {};

TEST_P(BadFirmwareFile, GivesOneClearOutcome) {
  const FirmwareCase& c = GetParam();
  Scratch scratch;
  const fs::path path = c.make(scratch);
  if (path.empty()) GTEST_SKIP() << "the case cannot be set up here (every file readable, or no FIFOs)";
  FirmwareImage image;
  LogCodes port;
  const bool loaded = LoadFirmware(image, Utf8(path), port);
  EXPECT_EQ(port.codes, std::vector<unsigned>{c.code});
  EXPECT_EQ(loaded, c.pages > 0);
  EXPECT_EQ(image.loaded, c.pages > 0);
  EXPECT_EQ(image.PageCount(), c.pages);
  if (loaded) {
    EXPECT_EQ(image.bytes.size(), std::size_t{c.pages} * kPageSize);
  }
}

fs::path SizedFile(const Scratch& s, std::size_t length) {
  return s.Write("image.bin", std::string(length, '\x5A'));
}

std::vector<FirmwareCase> FirmwareCases() {
  return {
      {"Empty", [](const Scratch& s) { return SizedFile(s, 0); }, LOG_FILE_READ_FAILED, 0},
      {"OneByte", [](const Scratch& s) { return SizedFile(s, 1); }, LOG_FILE_LOADED, 1},
      {"ExactlyTheLimit", [](const Scratch& s) { return SizedFile(s, kMaxFirmwareSize); }, LOG_FILE_LOADED, 1024},
      {"OneByteOverTheLimit", [](const Scratch& s) { return SizedFile(s, kMaxFirmwareSize + 1); }, LOG_FILE_TOO_LARGE,
       0},
      {"Missing", [](const Scratch& s) { return s.Path("missing.bin"); }, LOG_FILE_OPEN_FAILED, 0},
      {"Unreadable",
       [](const Scratch& s) {
         const fs::path path = SizedFile(s, 100);
#ifdef _WIN32
         // Permissions here only make a file read-only: it stays readable.
         (void)path;
         return fs::path();
#else
         fs::permissions(path, fs::perms::none);
         // Root reads whatever the permissions say.
         return ::access(path.c_str(), R_OK) == 0 ? fs::path() : path;
#endif
       },
       LOG_FILE_OPEN_FAILED, 0},
      {"Directory",
       [](const Scratch& s) {
         fs::create_directory(s.Path("folder.bin"));
         return s.Path("folder.bin");
       },
       LOG_FILE_OPEN_FAILED, 0},
      // Opening a FIFO for reading waits for a writer that never comes.
      {"Fifo",
       [](const Scratch& s) {
#ifdef _WIN32
         (void)s;  // no FIFOs in the file system here
         return fs::path();
#else
         const fs::path path = s.Path("pipe.bin");
         return ::mkfifo(path.c_str(), 0600) == 0 ? path : fs::path();
#endif
       },
       LOG_FILE_OPEN_FAILED, 0},
      {"NonAsciiName", [](const Scratch& s) { return s.Write("固件_ünïcode_🚀.bin", std::string(3000, '\x01')); },
       LOG_FILE_LOADED, 3},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, BadFirmwareFile, ::testing::ValuesIn(FirmwareCases()),
                         [](const ::testing::TestParamInfo<FirmwareCase>& p) { return std::string(p.param.name); });

#ifndef _WIN32
// The path turns into a FIFO and back while the window loads it, over and
// over: a check of the path followed by an open of the path would sooner or
// later open the FIFO and wait there for a writer. Each load must end, with
// the file or with a refusal.
TEST(FirmwareFileRace, APathTurningIntoAFifoNeverHangsTheLoad) {
  constexpr int kLoads = 3000;
  constexpr auto kHangLimit = std::chrono::seconds(30);  // far beyond what the loads take
  Scratch scratch;
  const fs::path regular = SizedFile(scratch, 2048);
  const fs::path fifo = scratch.Path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path path = scratch.Path("fw.bin");
  const fs::path next = scratch.Path("next");
  fs::create_symlink(regular, path);
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    for (bool toFifo = true; !stop.load(); toFifo = !toFifo) {
      std::error_code ignored;
      fs::remove(next, ignored);
      fs::create_symlink(toFifo ? fifo : regular, next, ignored);
      fs::rename(next, path, ignored);
    }
  });
  std::atomic<int> loaded{0}, refused{0};
  auto loads = std::async(std::launch::async, [&] {
    for (int i = 0; i < kLoads; ++i) {
      FirmwareImage image;
      LogCodes port;
      if (LoadFirmware(image, Utf8(path), port))
        ++loaded;
      else
        ++refused;
    }
  });
  const bool ended = loads.wait_for(kHangLimit) == std::future_status::ready;
  stop = true;
  flipper.join();
  if (!ended) {
    // Lets a load stuck in the FIFO's open go, so the test can end.
    for (int i = 0; i < 100 && loads.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready; ++i) {
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
    }
  }
  loads.wait();
  EXPECT_TRUE(ended) << "a load waited in the FIFO";
  EXPECT_EQ(loaded + refused, kLoads);
  // The path left naming the file: it loads as any file does.
  fs::remove(path);
  fs::create_symlink(regular, path);
  FirmwareImage image;
  LogCodes port;
  EXPECT_TRUE(LoadFirmware(image, Utf8(path), port));
}
#endif

// --- Config.xml -----------------------------------------------------------

constexpr const char* kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<varlo_iap><help_url>h</help_url>";
constexpr const char* kTail = "</varlo_iap>\n";

std::string Block(const std::string& id, const std::string& firstText = "English") {
  std::string xml = "<language ID=\"" + id + "\"><name>" + firstText + "</name>";
  for (int p = 2; p <= 22; ++p) xml += "<t>P" + std::to_string(p) + "</t>";
  return xml + "</language>";
}

struct ConfigCase {
  const char* name;
  std::function<std::string()> content;
  bool fromFile;                 // the file's blocks are used, else the built-in English one
  std::uint32_t blocks;          // blocks the window then has
  std::size_t firstTextLength;   // UTF-16 units of position 1 in block 0
};
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class BadConfigFile : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(BadConfigFile, GivesTheWindowTextsToShow) {
  const ConfigCase& c = GetParam();
  Scratch scratch;
  const fs::path path = scratch.Write("Config.xml", c.content());
  const WindowTexts window = LoadWindowTexts(Utf8(path));
  EXPECT_EQ(window.failureReason.empty(), c.fromFile) << window.failureReason;
  EXPECT_EQ(window.texts.blockCount, c.blocks);
  ASSERT_GE(window.texts.blockCount, 1u);
  for (const auto& position : window.texts.texts) EXPECT_EQ(position.size(), window.texts.blockCount);
  if (c.fromFile) {
    EXPECT_EQ(window.texts.Text(1, 0).size(), c.firstTextLength);
  }
  EXPECT_FALSE(window.texts.Text(kTextUpgrade, 0).empty()) << "the upgrade button needs a caption";
}

std::string Nested(int levels) {
  std::string xml = kHead + Block("English");
  for (int i = 0; i < levels; ++i) xml += "<n>";
  for (int i = 0; i < levels; ++i) xml += "</n>";
  return xml + kTail;
}

std::vector<ConfigCase> ConfigCases() {
  const std::size_t englishBuiltIn = BuiltInEnglishTexts().Text(1, 0).size();
  const std::string whole = std::string(kHead) + Block("English") + kTail;
  return {
      {"Truncated", [whole] { return whole.substr(0, whole.size() / 2); }, false, 1, englishBuiltIn},
      {"BinaryGarbage",
       [] {
         std::string bytes(4096, '\0');
         std::uint32_t x = 1;
         for (char& b : bytes) b = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
         return bytes;
       },
       false, 1, englishBuiltIn},
      // Megabytes: a large comment before the one block, up to the size cap;
      // past it the file is refused unread.
      {"ThreeMegabytes",
       [] { return std::string(kHead) + "<!--" + std::string(3 << 20, 'x') + "-->" + Block("English") + kTail; },
       true, 1, 7},
      {"OverTheSizeCap",
       [] {
         const std::string block = Block("English");
         const std::size_t padding = kMaxConfigFileSize + 1 - std::strlen(kHead) - block.size() - std::strlen(kTail) - 7;
         return std::string(kHead) + "<!--" + std::string(padding, 'x') + "-->" + block + kTail;
       },
       false, 1, englishBuiltIn},
      // Ten thousand levels of elements. Deep recursion must not take the
      // program down; the parser refuses such depth and the window falls
      // back to its own texts.
      {"NestedTenThousandLevels", [] { return Nested(10000); }, false, 1, englishBuiltIn},
      {"TenThousandLanguageBlocks",
       [] {
         std::string xml = kHead;
         for (int i = 0; i < 10000; ++i) xml += Block("L" + std::to_string(i), "Language " + std::to_string(i));
         return xml + kTail;
       },
       true, 10000, 10},
      {"OneMegabyteText", [] { return std::string(kHead) + Block("English", std::string(1 << 20, 'a')) + kTail; }, true,
       1, std::size_t{1} << 20},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, BadConfigFile, ::testing::ValuesIn(ConfigCases()),
                         [](const ::testing::TestParamInfo<ConfigCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace varlo
