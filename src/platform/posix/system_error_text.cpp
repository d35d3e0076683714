#include "platform/system_error_text.h"

namespace varlo {

// errno texts are already short single lines in the locale's encoding, which
// on the systems this builds for is UTF-8.
std::string SystemErrorText(const std::error_code& error) { return error.message(); }

}  // namespace varlo
