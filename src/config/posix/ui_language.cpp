/*
 * Reads the four locale variables from the process environment, unset ones as empty, and lets
 * UiLanguageFromEnvironment choose the identifier.
 */
#include "config/ui_language.h"

#include <cstdlib>
#include <string_view>

namespace varlo {

namespace {

std::string_view Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string_view() : std::string_view(value);
}

}  // namespace

std::uint16_t UserUiLanguage() {
  return UiLanguageFromEnvironment({Env("LANGUAGE"), Env("LC_ALL"), Env("LC_MESSAGES"), Env("LANG")});
}

}  // namespace varlo
