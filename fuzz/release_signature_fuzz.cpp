// A release's signature entry and the key files of a keys folder come from
// anywhere. Parsing one must end in a value or a reason, never a crash; what
// is parsed must print back to a line that parses to the same; and a
// signature checked against a key must never be taken for a good one unless
// it is.
#include <cstdint>
#include <string>
#include <string_view>

#include "release/release_signature.h"
#include "require.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varlo;
  using fuzz::Require;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string why;

  if (const auto signature = ParseSignature(text, why)) {
    Require(signature->keyId.size() == kKeyIdDigits, "a whole key id");
    const auto again = ParseSignature(FormatSignature(*signature), why);
    Require(again && again->keyId == signature->keyId && again->bytes == signature->bytes, "a signature reads back");
  } else {
    Require(!why.empty(), "a signature or a reason");
  }

  why.clear();
  if (const auto key = ParsePublicKey(text, why)) {
    Require(key->id == KeyIdOf(key->key), "a key's id is its own");
    Require(key->comment.size() <= kMaxKeyCommentBytes, "a comment within its limit");
    const auto again = ParsePublicKey(FormatPublicKey(*key), why);
    Require(again && again->key == key->key && again->comment == key->comment, "a public key reads back");
  } else {
    Require(!why.empty(), "a public key or a reason");
  }

  // Any signature the input holds, as if by a trusted key, over the input:
  // it matches only if someone holding that key's secret made it, which the
  // fuzzer is not.
  static const PublicKey trusted = [] {
    std::string unused;
    return GenerateKey("fuzz", unused)->pub;
  }();
  if (auto signature = ParseSignature(text, why)) {
    signature->keyId = trusted.id;
    const SignatureCheck check = CheckManifestSignature(std::span(data, size), FormatSignature(*signature), {trusted});
    Require(check.state == SignatureState::Mismatch, "no signature matches without the secret key");
    Require(!SignatureRefusal(check).empty(), "a mismatch is refused");
  }
  return 0;
}
