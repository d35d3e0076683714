// The system's own words for an error it reported, as the program shows
// every text: UTF-8, on one line.
#pragma once

#include <string>
#include <system_error>

namespace varlo {

// Without the line end and closing full stop some systems add, so the text
// fits inside a sentence of ours. An error of another category than the
// system's gives its category's message.
std::string SystemErrorText(const std::error_code& error);

}  // namespace varlo
