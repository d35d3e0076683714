// The recording of one device conversation: what a line holds, and the
// escaping and hexadecimal writing both the writer and the reader use. The
// format itself is described for people in docs/recording-format.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varlo::recording {

// The first line of every recording, and the one version this program reads
// and writes. A reader meeting another version refuses the file rather than
// guess at its lines.
inline constexpr std::string_view kMagicLine = "# varlo-iap recording";
inline constexpr int kFormatVersion = 1;

// No line of a well-formed recording comes near this (a host report is 65
// bytes, 130 hex digits; header values are cut to kMaxValueBytes before
// escaping); a longer line is refused instead of read into memory.
inline constexpr std::size_t kMaxLineLength = 4096;
inline constexpr std::size_t kMaxValueBytes = 1000;

// Header keys.
inline constexpr std::string_view kKeyFormat = "format";
inline constexpr std::string_view kKeyProgram = "program";
inline constexpr std::string_view kKeyCommand = "command";
inline constexpr std::string_view kKeyOs = "os";
inline constexpr std::string_view kKeyStarted = "started";
inline constexpr std::string_view kKeyDevice = "device";      // VVVV:PPPP:RRRR
inline constexpr std::string_view kKeyPath = "path";
inline constexpr std::string_view kKeyLocation = "location";  // USB location, where the system tells it
inline constexpr std::string_view kKeyIdentity = "identity";

// Event tags, the second word of an event line.
inline constexpr std::string_view kTagHost = "H";    // a host report that was written
inline constexpr std::string_view kTagDevice = "D";  // a device report the host read, or "empty", "gone"
inline constexpr std::string_view kTagWriteFailed = "W";  // a write that did not go out: status and bytes
inline constexpr std::string_view kTagOpen = "O";    // the host opened the device at this path
inline constexpr std::string_view kDeviceEmpty = "empty";
inline constexpr std::string_view kDeviceGone = "gone";

// Lower-case hex digits, two per byte, nothing between.
std::string ToHex(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> FromHex(std::string_view text);

// A header value on one line: backslash, control characters and DEL are
// escaped (\\, \n, \r, \t, \xHH), so a newline in a device's identity or in
// the command line cannot start a line of its own. Cut to kMaxValueBytes.
std::string EscapeValue(std::string_view value);
std::string UnescapeValue(std::string_view escaped);

// "0483:572B:0200".
std::string DeviceIdText(std::uint16_t vendor, std::uint16_t product, std::uint16_t version);

// The command line as one value: the words joined by blanks, a word that is
// empty or holds a blank, a quote or a backslash in double quotes.
std::string JoinCommandLine(const std::vector<std::string>& words);
// The inverse; nullopt for an unclosed quote.
std::optional<std::vector<std::string>> SplitCommandLine(std::string_view line);

}  // namespace varlo::recording
