/*
 * Checks how a Unix locale name becomes a Windows language identifier, and which of several
 * environment values decides it. A table covers the mapping, and one test ties its identifiers to
 * the UI language map, so each leads to a language name. The last test walks through the priority
 * of the environment values.
 */
#include "config/ui_language.h"

#include <cctype>
#include <string>

#include <gtest/gtest.h>

#include "config/languages.h"

namespace varlo {
namespace {

struct LocaleCase {
  const char* locale;
  std::uint16_t langId;
};

class LocaleMapping : public ::testing::TestWithParam<LocaleCase> {};

TEST_P(LocaleMapping, GivesTheWindowsIdentifier) {
  EXPECT_EQ(LangIdForLocale(GetParam().locale), GetParam().langId) << GetParam().locale;
}

// An unlisted region falls back to its language, as de_BE gives the German 0x0407. The encoding is
// ignored, while a modifier can select a script: sr_RS gives 0x0C1A and sr_RS@latin 0x081A. Names
// that match nothing give 0x0409.
INSTANTIATE_TEST_SUITE_P(
    Config, LocaleMapping,
    ::testing::Values(LocaleCase{"de_DE.UTF-8", 0x0407}, LocaleCase{"de_AT", 0x0C07}, LocaleCase{"de_BE", 0x0407},
                      LocaleCase{"zh_CN.UTF-8", 0x0804}, LocaleCase{"zh_TW.Big5", 0x0404},
                      LocaleCase{"pt_BR", 0x0416}, LocaleCase{"pt_PT.UTF-8", 0x0816}, LocaleCase{"en_US", 0x0409},
                      LocaleCase{"en_GB.UTF-8", 0x0809}, LocaleCase{"en_IN", 0x0409}, LocaleCase{"fr-CA", 0x0C0C},
                      LocaleCase{"sr_RS", 0x0C1A}, LocaleCase{"sr_RS@latin", 0x081A},
                      LocaleCase{"uz_UZ.UTF-8@cyrillic", 0x0843}, LocaleCase{"be_BY", 0x0423},
                      LocaleCase{"ca_ES.UTF-8@valencia", 0x0403}, LocaleCase{"ta_IN", 0x0449},
                      LocaleCase{"el_GR", 0x0408}, LocaleCase{"ja_JP.eucJP", 0x0411}, LocaleCase{"es", 0x0C0A},
                      LocaleCase{"es_AR", 0x2C0A}, LocaleCase{"C", 0x0409}, LocaleCase{"POSIX", 0x0409},
                      LocaleCase{"C.UTF-8", 0x0409}, LocaleCase{"", 0x0409}, LocaleCase{"eo", 0x0409},
                      LocaleCase{"_DE", 0x0409}),
    [](const auto& paramInfo) {
      // The index keeps names unique and non-empty, even for the empty locale.
      std::string name = std::to_string(paramInfo.index) + "_";
      for (const char* c = paramInfo.param.locale; *c != '\0'; ++c) {
        // The cast matters because isalnum is undefined for negative char values.
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      }
      return name;
    });

TEST(LocaleMapping, EveryIdentifierIsOneTheUiTableKnows) {
  for (const LocaleLangId& entry : LocaleLangIds()) {
    EXPECT_FALSE(PreferredLanguageId(entry.langId).empty()) << entry.locale;
  }
}

TEST(LocaleEnvironment, FollowsTheSessionsPriorities) {
  EXPECT_EQ(UiLanguageFromEnvironment({}), 0x0409);
  // An empty value counts as unset, so the next one decides.
  EXPECT_EQ(UiLanguageFromEnvironment({"", "", "", "ko_KR.UTF-8"}), 0x0412);
  EXPECT_EQ(UiLanguageFromEnvironment({"", "", "it_IT", "ko_KR"}), 0x0410);
  EXPECT_EQ(UiLanguageFromEnvironment({"", "ru_RU", "it_IT", "ko_KR"}), 0x0419);
  // LANGUAGE ranks first, its first known entry counting...
  EXPECT_EQ(UiLanguageFromEnvironment({"de:en", "", "", "en_US.UTF-8"}), 0x0407);
  // eo is unknown and skipped; nl_BE is taken before fr is looked at.
  EXPECT_EQ(UiLanguageFromEnvironment({"eo:nl_BE:fr", "", "", "en_US"}), 0x0813);
  EXPECT_EQ(UiLanguageFromEnvironment({"eo", "", "", "ja_JP"}), 0x0411);
  // ...unless the locale is C, which switches translations off.
  EXPECT_EQ(UiLanguageFromEnvironment({"de", "C", "", "fr_FR"}), 0x0409);
  // With no locale set the session counts as C, so the German entry is ignored.
  EXPECT_EQ(UiLanguageFromEnvironment({"de", "", "", ""}), 0x0409);
}

}  // namespace
}  // namespace varlo
