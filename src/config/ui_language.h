// The user's UI language as a Windows language identifier, derived on Linux
// from the locale the desktop session reports.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace varlo {

inline constexpr std::uint16_t kLangIdEnglishUs = 0x0409;

// "de_DE.UTF-8" → 0x0407, "zh_CN" → 0x0804, "sr_RS@latin" → 0x081A. A known
// language with an unknown territory gives the language's usual identifier;
// "C", "POSIX", empty and unknown languages give 0x0409.
std::uint16_t LangIdForLocale(std::string_view locale);

struct LocaleLangId {
  std::string_view locale;  // "ll", "ll_CC", "ll@modifier" or "ll_CC@modifier"
  std::uint16_t langId;
};

// The whole mapping, for checks against the UI language table.
std::span<const LocaleLangId> LocaleLangIds();

// The session's locale variables as the environment holds them (empty when
// unset).
struct LocaleEnvironment {
  std::string_view language;     // LANGUAGE: colon-separated priority list
  std::string_view lcAll;        // LC_ALL
  std::string_view lcMessages;   // LC_MESSAGES
  std::string_view lang;         // LANG
};

// The messages locale is LC_ALL, else LC_MESSAGES, else LANG. LANGUAGE, when
// set, ranks before it (its first entry of a known language) unless the
// messages locale is "C" or "POSIX", which switch translations off.
std::uint16_t UiLanguageFromEnvironment(const LocaleEnvironment& env);

// UiLanguageFromEnvironment over the process environment; on Windows the
// user's UI language as the system gives it.
std::uint16_t UserUiLanguage();

}  // namespace varlo
