// The system's UTF-16 texts (paths, user names) and the program's UTF-8 ones.
#pragma once

#include <string>
#include <string_view>

namespace varlo {

std::string FromWide(std::wstring_view text);
// Invalid UTF-8 gives an empty text: no path of ours is ever like that.
std::wstring ToWide(std::string_view text);

}  // namespace varlo
