// What a finished upgrade of a unit can answer for, in one set of words: a
// keyword for whatever a script or a file reads, and one phrase for a person,
// the same in the tool's lines, the station and the history.
#pragma once

#include <string>
#include <string_view>

namespace varlo {

// A unit compares its flash with the image's segment CRCs before it is
// restarted; the control panel's transfer has no such check, only an
// acknowledgement per page.
enum class Verified { None, FlashCrc, AcknowledgedOnly };

// What a run of `target` that ended (`done`: in success) rests on.
Verified VerifiedFor(int target, bool done);

const char* VerifiedKeyword(Verified verified);  // "none", "flash-crc", "acknowledged-only"
const char* VerifiedPhrase(Verified verified);

// A release run's own check beyond the unit's run: the unit reports the
// release's version once it restarted.
inline constexpr const char* kVersionConfirmedKeyword = "version-confirmed";

// The keyword for a guarantee as a record names it: a keyword stays itself,
// the words older history files wrote become their keyword, anything else
// stays as it was.
std::string GuaranteeKeyword(std::string_view word);
// The phrase for a keyword of GuaranteeKeyword; an unknown word as it is.
std::string GuaranteePhrase(std::string_view keyword);

}  // namespace varlo
