#include "config/ui_language.h"

#include <windows.h>

namespace varlo {

// Windows knows the user's display language itself; the locale variables
// are a POSIX convention nobody sets there.
std::uint16_t UserUiLanguage() { return GetUserDefaultUILanguage(); }

}  // namespace varlo
