/*
 * Checks which folder a configuration file is taken from and what the startup texts become when it
 * is found or missing. The fixture builds three Config folders under a temporary root, the tests
 * put files into some of them, and the lookup's answers are compared as plain strings. The last
 * test looks at the default folder list alone.
 */
#include "app/config_lookup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace varlo {
namespace {

namespace fs = std::filesystem;

class ConfigLookupTest : public ::testing::Test {
protected:
  // The order of the names fixes the indexes used below: folders[0] is cwd, [1] is exe and [2] is
  // data. The member initializer of root has already run here, although it stands further down.
  ConfigLookupTest() {
    for (const char* name : {"cwd", "exe", "data"}) {
      const fs::path folder = root / name / "Config";
      fs::create_directories(folder);
      lookup.folders.push_back(folder.string() + "/");
    }
  }
  ~ConfigLookupTest() override { fs::remove_all(root); }

  // The temporary stream is closed at the end of the statement, so the file is complete on disk
  // before a lookup reads it.
  void Put(const char* where, std::string_view name, const std::string& text = "x") {
    std::ofstream(root / where / "Config" / std::string(name)) << text;
  }

  // A folder per case: the cases run side by side as separate processes.
  fs::path root = fs::path(::testing::TempDir()) /
                  (std::string("varlo-config-lookup-") +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  ConfigLookup lookup;
};

TEST_F(ConfigLookupTest, EachFileComesFromTheFirstFolderThatHoldsIt) {
  Put("exe", kConfigFileName);
  Put("data", kConfigFileName);
  Put("cwd", kOnPictureName);
  Put("data", kOnPictureName);
  Put("data", kOffPictureName);
  EXPECT_EQ(lookup.Locate(kConfigFileName), lookup.folders[1] + "Config.xml");
  EXPECT_EQ(lookup.Locate(kOnPictureName), lookup.folders[0] + "ON.png");
  EXPECT_EQ(lookup.Locate(kOffPictureName), lookup.folders[2] + "OFF.png");
  // Nowhere: the first place looked, so a failure names it.
  EXPECT_EQ(lookup.Locate(kIconFileName), lookup.folders[0] + "logo.ico");
}

TEST_F(ConfigLookupTest, StartupTextsReadTheFoundFileOrFallBackWithTheReason) {
  StartupTexts missing = LoadStartupTexts(lookup);
  EXPECT_FALSE(missing.loaded.failureReason.empty());
  EXPECT_EQ(missing.loaded.texts.blockCount, 1U);  // the built-in English block

  std::string blocks = "<r><help_url>h</help_url>";
  for (const char* id : {"English", "German"}) {
    blocks += std::string("<language ID=\"") + id + "\">";
    for (int i = 1; i <= 22; ++i) blocks += "<t>" + std::string(id) + std::to_string(i) + "</t>";
    blocks += "</language>";
  }
  // Only the last folder gets the file, so the lookup has to pass two empty ones first.
  Put("data", kConfigFileName, blocks + "</r>");
  StartupTexts found = LoadStartupTexts(lookup);
  EXPECT_TRUE(found.loaded.failureReason.empty());
  EXPECT_EQ(found.configPath, lookup.folders[2] + "Config.xml");
  EXPECT_EQ(found.loaded.texts.blockCount, 2U);
}

TEST(ConfigLookupDefault, LooksInTheWorkingDirectoryThenBesideTheProgramThenTheDataFolder) {
  const ConfigLookup lookup = ConfigLookup::Default();
  ASSERT_EQ(lookup.folders.size(), 3U);
  // Compared as text, doubled slashes included: an equivalent but normalized path would not match.
  EXPECT_EQ(lookup.folders[0], ".//Config//");
  EXPECT_EQ(lookup.folders[1], ExecutableFolder() + "Config/");
  EXPECT_EQ(lookup.folders[2], std::string(kInstalledDataDir) + "/Config/");
}

}  // namespace
}  // namespace varlo
