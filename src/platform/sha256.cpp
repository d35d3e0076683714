#include "platform/sha256.h"

#include <nettle/sha2.h>

#include <array>
#include <cstdio>

namespace varlo {

std::string Sha256Hex(std::span<const std::uint8_t> data) {
  sha256_ctx context;
  sha256_init(&context);
  // nettle takes a length of size_t: the whole buffer goes in one call.
  sha256_update(&context, data.size(), data.data());
  std::array<std::uint8_t, SHA256_DIGEST_SIZE> digest{};
  sha256_digest(&context, digest.size(), digest.data());
  std::string hex;
  hex.reserve(2 * digest.size());
  for (std::uint8_t byte : digest) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", byte);
    hex += pair;
  }
  return hex;
}

}  // namespace varlo
