// The terminal the tool writes to, one source file per platform: whether a
// standard stream shows on a terminal that takes colour and a redrawn
// progress line, and what to tell a user the system refuses the device.
#pragma once

#include <ostream>
#include <string>

namespace varlo::cli {

// Readies the standard streams once, before anything is written or any
// thread starts. On Windows a console is given UTF-16 text (so every
// language of Config.xml shows right) and escape sequences where it takes
// them; elsewhere there is nothing to do.
void PrepareConsole();

// Gives the console back the mode it had before PrepareConsole. Runs at
// exit; call it before an exit that skips the exit handlers.
void RestoreConsole();

// `stream` is the standard output or error and shows on a terminal that
// takes the escape sequences of the colour and the redrawn progress line.
bool IsTerminal(const std::ostream& stream);

// Red lines in red: a terminal, and the user has not asked for no colour.
bool ColourWanted(const std::ostream& out);

// Appended to the message about a device this user may not open.
std::string AccessDeniedAdvice();

}  // namespace varlo::cli
