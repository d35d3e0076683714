/*
 * Maps POSIX locale names to Windows language identifiers. UiLanguageFromEnvironment decides which
 * variable counts and walks the LANGUAGE list; LangIdForLocale handles a single locale and falls
 * back to US English. Both rely on KnownLangId, which splits a locale into its parts and looks
 * them up in kLocaleLangIds, from the most specific key down to the bare language. Nothing is kept
 * between calls.
 */
#include "config/ui_language.h"

#include <array>
#include <cstdlib>
#include <optional>
#include <string>

namespace varlo {

namespace {

// A bare language stands for the territory Windows treats as its default.
// Only languages with a Windows identifier of their own are listed; the rest
// read English.
constexpr std::array kLocaleLangIds = std::to_array<LocaleLangId>({
    {"ar", 0x0401}, {"ar_SA", 0x0401}, {"ar_IQ", 0x0801}, {"ar_EG", 0x0C01},
    {"ar_LY", 0x1001}, {"ar_DZ", 0x1401}, {"ar_MA", 0x1801}, {"ar_TN", 0x1C01},
    {"ar_OM", 0x2001}, {"ar_YE", 0x2401}, {"ar_SY", 0x2801}, {"ar_JO", 0x2C01},
    {"ar_LB", 0x3001}, {"ar_KW", 0x3401}, {"ar_AE", 0x3801}, {"ar_BH", 0x3C01},
    {"ar_QA", 0x4001},
    {"zh", 0x0804}, {"zh_CN", 0x0804}, {"zh_TW", 0x0404}, {"zh_HK", 0x0C04},
    {"zh_SG", 0x1004}, {"zh_MO", 0x1404},
    {"nl", 0x0413}, {"nl_BE", 0x0813},
    {"en", 0x0409}, {"en_GB", 0x0809}, {"en_AU", 0x0C09}, {"en_CA", 0x1009},
    {"en_NZ", 0x1409}, {"en_IE", 0x1809}, {"en_ZA", 0x1C09}, {"en_JM", 0x2009},
    {"en_AG", 0x2409}, {"en_BZ", 0x2809}, {"en_TT", 0x2C09}, {"en_ZW", 0x3009},
    {"en_PH", 0x3409},
    {"af", 0x0436}, {"sq", 0x041C}, {"hy", 0x042B}, {"az", 0x042C},
    {"az@cyrillic", 0x082C}, {"eu", 0x042D}, {"bg", 0x0402}, {"hr", 0x041A},
    {"cs", 0x0405}, {"da", 0x0406}, {"dv", 0x0465}, {"et", 0x0425},
    {"fo", 0x0438}, {"fa", 0x0429}, {"fi", 0x040B}, {"mk", 0x042F},
    {"ka", 0x0437}, {"el", 0x0408}, {"he", 0x040D}, {"iw", 0x040D},
    {"hu", 0x040E}, {"is", 0x040F}, {"id", 0x0421}, {"kk", 0x043F},
    {"ky", 0x0440}, {"lv", 0x0426}, {"lt", 0x0427}, {"ms", 0x043E},
    {"ms_BN", 0x083E}, {"mn", 0x0450}, {"nb", 0x0414}, {"no", 0x0414},
    {"nn", 0x0814}, {"pl", 0x0415}, {"pa", 0x0446}, {"ro", 0x0418},
    {"sr", 0x0C1A}, {"sr@latin", 0x081A}, {"sk", 0x041B}, {"sl", 0x0424},
    {"sw", 0x0441}, {"sv", 0x041D}, {"sv_FI", 0x081D}, {"syr", 0x045A},
    {"th", 0x041E}, {"tr", 0x041F}, {"uk", 0x0422}, {"ur", 0x0420},
    {"uz", 0x0443}, {"uz@cyrillic", 0x0843}, {"vi", 0x042A},
    {"fr", 0x040C}, {"fr_BE", 0x080C}, {"fr_CA", 0x0C0C}, {"fr_CH", 0x100C},
    {"fr_LU", 0x140C}, {"fr_MC", 0x180C},
    {"de", 0x0407}, {"de_CH", 0x0807}, {"de_AT", 0x0C07}, {"de_LU", 0x1007},
    {"de_LI", 0x1407},
    {"gu", 0x0447}, {"hi", 0x0439}, {"kn", 0x044B}, {"kok", 0x0457},
    {"mr", 0x044E}, {"sa", 0x044F}, {"ta", 0x0449}, {"te", 0x044A},
    {"it", 0x0410}, {"it_CH", 0x0810},
    {"ja", 0x0411}, {"ko", 0x0412},
    {"pt", 0x0816}, {"pt_BR", 0x0416},
    {"ru", 0x0419}, {"be", 0x0423}, {"tt", 0x0444},
    {"es", 0x0C0A}, {"es_MX", 0x080A}, {"es_GT", 0x100A}, {"es_CR", 0x140A},
    {"es_PA", 0x180A}, {"es_DO", 0x1C0A}, {"es_VE", 0x200A}, {"es_CO", 0x240A},
    {"es_PE", 0x280A}, {"es_AR", 0x2C0A}, {"es_EC", 0x300A}, {"es_CL", 0x340A},
    {"es_UY", 0x380A}, {"es_PY", 0x3C0A}, {"es_BO", 0x400A}, {"es_SV", 0x440A},
    {"es_HN", 0x480A}, {"es_NI", 0x4C0A}, {"es_PR", 0x500A},
    {"ca", 0x0403}, {"gl", 0x0456},
});

// Keys compare exactly, so the caller must pass them in the table's form: language and modifier in
// lower case, territory in upper case.
std::optional<std::uint16_t> Find(const std::string& key) {
  for (const LocaleLangId& entry : kLocaleLangIds) {
    if (entry.locale == key) return entry.langId;
  }
  return std::nullopt;
}

// Converts ASCII letters only, so the result does not depend on the C library's current locale as
// that of tolower would.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// language[_territory][.codeset][@modifier]; "-" is taken for "_" too.
std::optional<std::uint16_t> KnownLangId(std::string_view locale) {
  // "sr_RS.UTF-8@latin" splits into language "sr", territory "RS" and modifier "latin". A part
  // that is absent stays empty.
  std::string language, territory, modifier;
  std::size_t i = 0;
  for (; i < locale.size() && locale[i] != '_' && locale[i] != '-' && locale[i] != '.' &&
         locale[i] != '@';
       ++i) {
    language += Lower(locale[i]);
  }
  if (i < locale.size() && (locale[i] == '_' || locale[i] == '-')) {
    for (++i; i < locale.size() && locale[i] != '.' && locale[i] != '@'; ++i) {
      territory += Upper(locale[i]);
    }
  }
  while (i < locale.size() && locale[i] != '@') ++i;  // the codeset says nothing of language
  if (i < locale.size()) {
    for (++i; i < locale.size(); ++i) modifier += Lower(locale[i]);
  }
  if (language.empty()) return std::nullopt;

  const std::string withTerritory = territory.empty() ? language : language + "_" + territory;
  // The modifier keys come first: "sr_RS@latin" misses, then "sr@latin" gives 0x081A. Tried after
  // the plain keys, they would lose to "sr", which gives 0x0C1A.
  if (!modifier.empty()) {
    if (auto id = Find(withTerritory + "@" + modifier)) return id;
    if (auto id = Find(language + "@" + modifier)) return id;
  }
  if (auto id = Find(withTerritory)) return id;
  return Find(language);
}

bool IsPlainCLocale(std::string_view locale) {
  // Without a dot find returns npos and substr takes the whole name. "C.UTF-8" counts as "C", and
  // an empty locale counts as plain too.
  const std::string_view base = locale.substr(0, locale.find('.'));
  return base.empty() || base == "C" || base == "POSIX";
}

}  // namespace

std::span<const LocaleLangId> LocaleLangIds() { return kLocaleLangIds; }

std::uint16_t LangIdForLocale(std::string_view locale) {
  if (IsPlainCLocale(locale)) return kLangIdEnglishUs;
  return KnownLangId(locale).value_or(kLangIdEnglishUs);
}

std::uint16_t UiLanguageFromEnvironment(const LocaleEnvironment& env) {
  std::string_view messages = env.lcAll;
  if (messages.empty()) messages = env.lcMessages;
  if (messages.empty()) messages = env.lang;

  // An empty messages locale is plain as well, so with nothing but LANGUAGE set the list is not
  // consulted and the result is 0x0409.
  if (!env.language.empty() && !IsPlainCLocale(messages)) {
    std::string_view list = env.language;
    while (!list.empty()) {
      const std::size_t colon = list.find(':');
      const std::string_view entry = list.substr(0, colon);
      // Passes over "C", "POSIX" and empty entries. An unknown language also leads on to the next
      // entry: "xx:de" gives 0x0407.
      if (!IsPlainCLocale(entry)) {
        if (auto id = KnownLangId(entry)) return *id;
      }
      // The last entry has no colon. Without this break npos + 1 would wrap to 0, remove nothing
      // and repeat the same entry forever.
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  }
  return LangIdForLocale(messages);
}

// UserUiLanguage asks the system: posix/ui_language.cpp,
// win32/ui_language.cpp.

}  // namespace varlo
