// SHA-256 of a byte buffer, as lower-case hex: the fingerprint of an image
// the emulated device holds, so that tests and summaries compare images
// without carrying them around.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace varlo {

std::string Sha256Hex(std::span<const std::uint8_t> data);

}  // namespace varlo
