// Who made a release: an Ed25519 signature of its manifest, which names the
// SHA-256 of every image, so the signature answers for the images too. The
// signature travels in the release beside the manifest and names the key it
// was made with by a short id; the keys a computer trusts are `.pub` files
// in its keys folders. Everything read here comes from outside: every text
// is bounded and parsed strictly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varlo {

inline constexpr const char* kSignatureEntryName = "manifest.sig";
inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;
inline constexpr std::size_t kKeyIdDigits = 16;  // hex digits of the key's SHA-256
inline constexpr std::size_t kMaxSignatureEntryBytes = 1024;
inline constexpr std::size_t kMaxKeyFileBytes = 4096;
inline constexpr std::size_t kMaxKeyCommentBytes = 200;
// Per keys folder: a folder that holds more is read only this far.
inline constexpr std::size_t kMaxTrustedKeyFiles = 64;
inline constexpr const char* kPublicKeyExtension = ".pub";
inline constexpr const char* kSecretKeyExtension = ".key";

using KeyBytes = std::array<std::uint8_t, kKeyBytes>;

struct PublicKey {
  std::string id;       // kKeyIdDigits lower-case hex digits
  KeyBytes key{};
  std::string comment;  // who signs with it
};

// The secret half is wiped when the object goes.
struct SecretKey {
  SecretKey() = default;
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();
  KeyBytes seed{};
  PublicKey pub;
};

struct ManifestSignature {
  std::string keyId;
  std::array<std::uint8_t, kSignatureBytes> bytes{};
};

// The first kKeyIdDigits hex digits of the key's SHA-256.
std::string KeyIdOf(const KeyBytes& key);

// A new key pair from the system's random source; none (with `why`) when
// there is no randomness to be had.
std::optional<SecretKey> GenerateKey(const std::string& comment, std::string& why);

// The files' texts, one line each:
//   NAME.pub: "varlo-ed25519 KEYID PUBLICHEX COMMENT"
//   NAME.key: "varlo-ed25519-secret KEYID SEEDHEX COMMENT"
//   manifest.sig: "varlo-ed25519 KEYID SIGNATUREHEX"
std::string FormatPublicKey(const PublicKey& key);
std::string FormatSecretKey(const SecretKey& key);
std::string FormatSignature(const ManifestSignature& signature);
// Each refuses what is not exactly its form; a key whose id is not its own
// is refused too (a file could otherwise pass one key off as another).
std::optional<PublicKey> ParsePublicKey(std::string_view text, std::string& why);
std::optional<SecretKey> ParseSecretKey(std::string_view text, std::string& why);
std::optional<ManifestSignature> ParseSignature(std::string_view text, std::string& why);

ManifestSignature SignManifest(const SecretKey& key, std::span<const std::uint8_t> manifest);
bool VerifyManifest(const PublicKey& key, const ManifestSignature& signature, std::span<const std::uint8_t> manifest);

enum class SignatureState {
  Signed,      // by a trusted key, and it matches
  Unsigned,    // the release carries no signature
  UnknownKey,  // signed by a key no keys folder holds
  Mismatch,    // by a trusted key, but the manifest is not what was signed
  Unreadable,  // the signature entry is not one
};

struct SignatureCheck {
  SignatureState state = SignatureState::Unsigned;
  std::string keyId;    // as the signature names it, when it names one
  std::string comment;  // the trusted key's
  std::string detail;   // Unreadable: why
  // Whether --allow-unsigned lets the release through: an unsigned release
  // or one by an unknown key proves nothing either way; a signature that
  // does not match proves the release was changed.
  bool AllowedWhenUnsigned() const { return state == SignatureState::Unsigned || state == SignatureState::UnknownKey; }
};

// `signatureEntry`: the release's signature entry, none when it has none.
SignatureCheck CheckManifestSignature(std::span<const std::uint8_t> manifest,
                                      const std::optional<std::string>& signatureEntry,
                                      const std::vector<PublicKey>& trusted);

// Why a release is refused, in one line: "unsigned", "signed by an unknown
// key 1a2b…", "signature does not match: the release was changed after
// signing"; empty for a good signature.
std::string SignatureRefusal(const SignatureCheck& check);
// Who signed, for results and records: "1a2b3c4d5e6f7a8b (Line 3 release
// key)", or "unsigned (allowed)" / "unknown key 1a2b… (allowed)".
std::string SignerText(const SignatureCheck& check);

// The `.pub` files of `folders`, in name order per folder; a file too large
// or not a key is said in `problems` and skipped, as are files beyond
// kMaxTrustedKeyFiles per folder. A folder that does not exist holds none.
std::vector<PublicKey> ReadTrustedKeys(const std::vector<std::string>& folders, std::vector<std::string>& problems);

}  // namespace varlo
