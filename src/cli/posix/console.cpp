/*
 * Answers the terminal questions from isatty and the environment; preparing and restoring do
 * nothing. Streams are recognised by address, so a string stream never counts as a terminal and
 * gets no colour.
 */
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "cli/console.h"
#include "cli/session.h"

namespace varlo::cli {

void PrepareConsole() {}

void RestoreConsole() {}

bool IsTerminal(const std::ostream& stream) {
  if (&stream == &std::cout) return ::isatty(STDOUT_FILENO) == 1;
  if (&stream == &std::cerr) return ::isatty(STDERR_FILENO) == 1;
  return false;
}

bool ColourWanted(const std::ostream& out) {
  const char* term = std::getenv("TERM");
  // NO_COLOR counts even when empty; term is tested before a string is built from it.
  return IsTerminal(out) && std::getenv("NO_COLOR") == nullptr && term && std::string(term) != "dumb";
}

std::string AccessDeniedAdvice() {
  return ". Install the udev rule " + std::string(kUdevRuleFile) +
         " (it gives the logged-in user access to the device), then reload the rules with: " +
         kUdevReloadCommand + " and plug the device in again";
}

}  // namespace varlo::cli
