// SHA-256 of a byte buffer, as lower-case hex: the fingerprint of a firmware
// image, so that the tool's reports, the emulator's summaries and the tests
// compare images without carrying them around.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace varlo {

std::string Sha256Hex(std::span<const std::uint8_t> data);

}  // namespace varlo
