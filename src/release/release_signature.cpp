/*
 * Turns Ed25519 keys and manifest signatures into single lines of text and back, signs and
 * verifies manifests with nettle, and boils a release's signature down to one SignatureState.
 * Keys, seeds and signatures share one line shape, so their parsers go through the same OneLine,
 * Split and FromHex steps; the two key parsers then recompute the id from the key itself. A check
 * runs from the entry's text to a lookup of its key id among the trusted keys, and only then to
 * the cryptographic test. ReadTrustedKeys builds that trusted list from folders, and nothing is
 * kept between calls.
 */
#include "release/release_signature.h"

#include <nettle/eddsa.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/key_files.h"
#include "platform/sha256.h"
#include "platform/utf8_file.h"

namespace varlo {

namespace {

// Opens public key lines and signature lines alike; the hex length tells those apart, 64 digits
// against 128. Split compares whole words, so a secret key's line does not pass as a public one
// although its magic begins the same.
constexpr std::string_view kPublicMagic = "varlo-ed25519";
constexpr std::string_view kSecretMagic = "varlo-ed25519-secret";

std::string Hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is refused: one spelling per key
}

// The length test comes first and keeps 2 * i + 1 inside the text. "2f" becomes 2 << 4 | 15, which
// is 47. On false, `bytes` may already be partly overwritten, so callers must drop it.
bool FromHex(std::string_view text, std::span<std::uint8_t> bytes) {
  if (text.size() != bytes.size() * 2) return false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = HexDigit(text[2 * i]);
    const int low = HexDigit(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return true;
}

// One line: its line end taken off; none when it holds another line or any
// control character (a comment is shown to people and must stay one line).
std::optional<std::string_view> OneLine(std::string_view text) {
  // The order matters: "\r\n" loses both characters this way round. Just one line end is taken
  // off, so a second one is left for the loop below to refuse.
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  // Without the cast, a signed char would make the bytes of UTF-8 letters negative and so refuse
  // them as control characters.
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
  return text;
}

// "MAGIC ID HEX[ REST]": the four fields; none when the form is not that.
struct Fields {
  // The fields are views into the line given to Split and are valid only as long as that text
  // lives.
  std::string_view magic, id, hex, rest;
};
std::optional<Fields> Split(std::string_view line, bool withRest) {
  Fields fields;
  std::string_view* parts[] = {&fields.magic, &fields.id, &fields.hex};
  for (std::string_view* part : parts) {
    const std::size_t space = line.find(' ');
    *part = line.substr(0, space);
    if (part->empty()) return std::nullopt;
    line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    // Only the hex field may end the line; a magic or an id with nothing after it is refused. Two
    // spaces in a row make an empty field, which is refused above.
    if (space == std::string_view::npos && part != parts[2]) return std::nullopt;
  }
  // The remainder is not split further, so a comment may hold spaces.
  fields.rest = line;
  if (!withRest && !fields.rest.empty()) return std::nullopt;
  return fields;
}

// A key file's line: its key bytes, the id it claims and its comment.
bool ReadKeyLine(std::string_view text, std::string_view magic, KeyBytes& bytes, std::string& id,
                 std::string& comment, std::string& why, const char* what) {
  // The size is tested before the text is scanned. Oversized, many-lined and malformed texts all
  // end in the same "not a ..." reason.
  const auto line = text.size() > kMaxKeyFileBytes ? std::nullopt : OneLine(text);
  const auto fields = line ? Split(*line, true) : std::nullopt;
  if (!fields || fields->magic != magic) {
    why = std::string("not a ") + what;
    return false;
  }
  if (!FromHex(fields->hex, bytes)) {
    why = std::string("the ") + what + " is not " + std::to_string(kKeyBytes * 2) + " lower-case hex digits";
    return false;
  }
  if (fields->rest.size() > kMaxKeyCommentBytes) {
    why = "the comment is longer than " + std::to_string(kMaxKeyCommentBytes) + " bytes";
    return false;
  }
  // This id is only what the file claims. The callers compare it, because a secret key's id comes
  // from the public half, which must first be derived from the seed read here.
  id = std::string(fields->id);
  comment = std::string(fields->rest);
  return true;
}

}  // namespace

SecretKey::~SecretKey() {
  // A plain store loop the compiler may drop; through a volatile pointer it may not.
  volatile std::uint8_t* bytes = seed.data();
  // Each copy wipes its own seed. The declared destructor and copy operations leave the class
  // without a move, so even a "moved" key is copied and its source is wiped here too.
  for (std::size_t i = 0; i < seed.size(); ++i) bytes[i] = 0;
}

std::string KeyIdOf(const KeyBytes& key) { return Sha256Hex(key).substr(0, kKeyIdDigits); }

std::optional<SecretKey> GenerateKey(const std::string& comment, std::string& why) {
  SecretKey key;
  if (!FillRandom(key.seed)) {
    why = "the system gives no random bytes: no key was made";
    return std::nullopt;
  }
  // The public half follows from the seed alone, and the id is taken over the public half, so both
  // files of a pair carry the same id.
  ed25519_sha512_public_key(key.pub.key.data(), key.seed.data());
  key.pub.id = KeyIdOf(key.pub.key);
  key.pub.comment = comment;
  return key;
}

// The comment goes out as given: ParsePublicKey reads the line back only if it holds no control
// character and at most kMaxKeyCommentBytes bytes.
std::string FormatPublicKey(const PublicKey& key) {
  std::string line = std::string(kPublicMagic) + ' ' + key.id + ' ' + Hex(key.key);
  if (!key.comment.empty()) line += ' ' + key.comment;
  return line + '\n';
}

// Only the seed is written; ParseSecretKey derives the public key from it again.
std::string FormatSecretKey(const SecretKey& key) {
  std::string line = std::string(kSecretMagic) + ' ' + key.pub.id + ' ' + Hex(key.seed);
  if (!key.pub.comment.empty()) line += ' ' + key.pub.comment;
  return line + '\n';
}

std::string FormatSignature(const ManifestSignature& signature) {
  return std::string(kPublicMagic) + ' ' + signature.keyId + ' ' + Hex(signature.bytes) + '\n';
}

std::optional<PublicKey> ParsePublicKey(std::string_view text, std::string& why) {
  PublicKey key;
  std::string id;
  if (!ReadKeyLine(text, kPublicMagic, key.key, id, key.comment, why, "public key")) return std::nullopt;
  key.id = KeyIdOf(key.key);
  if (id != key.id) {
    why = "the key id " + id + " is not the key's own (" + key.id + ")";
    return std::nullopt;
  }
  return key;
}

std::optional<SecretKey> ParseSecretKey(std::string_view text, std::string& why) {
  SecretKey key;
  std::string id;
  if (!ReadKeyLine(text, kSecretMagic, key.seed, id, key.pub.comment, why, "secret key")) return std::nullopt;
  ed25519_sha512_public_key(key.pub.key.data(), key.seed.data());
  key.pub.id = KeyIdOf(key.pub.key);
  if (id != key.pub.id) {
    why = "the key id " + id + " is not the key's own";
    return std::nullopt;
  }
  return key;
}

std::optional<ManifestSignature> ParseSignature(std::string_view text, std::string& why) {
  const auto line = text.size() > kMaxSignatureEntryBytes ? std::nullopt : OneLine(text);
  const auto fields = line ? Split(*line, false) : std::nullopt;
  ManifestSignature signature;
  // The fields are tested before they are used, and the id must be 16 lower-case hex digits, the
  // spelling KeyIdOf produces.
  if (!fields || fields->magic != kPublicMagic || fields->id.size() != kKeyIdDigits ||
      !std::all_of(fields->id.begin(), fields->id.end(), [](char c) { return HexDigit(c) >= 0; }) ||
      !FromHex(fields->hex, signature.bytes)) {
    why = "the signature entry is not one";
    return std::nullopt;
  }
  signature.keyId = std::string(fields->id);
  return signature;
}

ManifestSignature SignManifest(const SecretKey& key, std::span<const std::uint8_t> manifest) {
  ManifestSignature signature;
  signature.keyId = key.pub.id;
  // Ed25519 signing is deterministic: the same key and manifest give the same bytes. `pub` must
  // belong to `seed`, as GenerateKey and ParseSecretKey see to.
  ed25519_sha512_sign(key.pub.key.data(), key.seed.data(), manifest.size(), manifest.data(), signature.bytes.data());
  return signature;
}

bool VerifyManifest(const PublicKey& key, const ManifestSignature& signature, std::span<const std::uint8_t> manifest) {
  return ed25519_sha512_verify(key.key.data(), manifest.size(), manifest.data(), signature.bytes.data()) != 0;
}

SignatureCheck CheckManifestSignature(std::span<const std::uint8_t> manifest,
                                      const std::optional<std::string>& signatureEntry,
                                      const std::vector<PublicKey>& trusted) {
  SignatureCheck check;
  // A fresh SignatureCheck is already Unsigned, so a release without an entry needs nothing set.
  if (!signatureEntry) return check;
  const auto signature = ParseSignature(*signatureEntry, check.detail);
  if (!signature) {
    check.state = SignatureState::Unreadable;
    return check;
  }
  // Set before the lookup, so that an unknown key can still be named in the refusal.
  check.keyId = signature->keyId;
  // The first key with this id wins, so if a key lies in two folders the comment comes from the
  // earlier one. The id only selects the key; the verification below uses all its bytes.
  const auto key = std::find_if(trusted.begin(), trusted.end(), [&](const PublicKey& k) { return k.id == check.keyId; });
  if (key == trusted.end()) {
    check.state = SignatureState::UnknownKey;
    return check;
  }
  check.comment = key->comment;
  check.state = VerifyManifest(*key, *signature, manifest) ? SignatureState::Signed : SignatureState::Mismatch;
  return check;
}

std::string SignatureRefusal(const SignatureCheck& check) {
  switch (check.state) {
    case SignatureState::Signed: return {};
    case SignatureState::Unsigned: return "unsigned";
    case SignatureState::UnknownKey: return "signed by an unknown key " + check.keyId;
    case SignatureState::Mismatch: return "signature does not match: the release was changed after signing";
    case SignatureState::Unreadable: return "signature does not match: " + check.detail;
  }
  // Reached only by a value outside the enum; the text is not empty, so it still counts as a
  // refusal.
  return "unsigned";
}

std::string SignerText(const SignatureCheck& check) {
  switch (check.state) {
    case SignatureState::Signed: return check.keyId + (check.comment.empty() ? "" : " (" + check.comment + ")");
    case SignatureState::Unsigned: return "unsigned (allowed)";
    case SignatureState::UnknownKey: return "unknown key " + check.keyId + " (allowed)";
    case SignatureState::Mismatch:
    case SignatureState::Unreadable: break;
  }
  return "refused";
}

std::vector<PublicKey> ReadTrustedKeys(const std::vector<std::string>& folders, std::vector<std::string>& problems) {
  std::vector<PublicKey> keys;
  for (const std::string& folder : folders) {
    std::error_code error;
    const std::filesystem::path root(std::u8string(folder.begin(), folder.end()));
    std::vector<std::filesystem::path> files;
    // The error_code forms do not throw for a folder that is missing or unreadable: the error ends
    // the loop and the files listed so far are kept.
    for (std::filesystem::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
      if (it->path().extension() != kPublicKeyExtension) continue;
      files.push_back(it->path());
      // A folder of thousands of files is no folder of keys: listing stops
      // well before memory or time would matter.
      if (files.size() > 4 * kMaxTrustedKeyFiles) break;
    }
    // Directory order is unspecified, so sorting has to come before the cut for the names kept to
    // be the first of those listed.
    std::sort(files.begin(), files.end());
    if (files.size() > kMaxTrustedKeyFiles) {
      problems.push_back(folder + " holds more than " + std::to_string(kMaxTrustedKeyFiles) +
                         " key files: only the first are read");
      files.resize(kMaxTrustedKeyFiles);
    }
    for (const std::filesystem::path& file : files) {
      const std::u8string name8 = file.u8string();
      const std::string name(name8.begin(), name8.end());
      std::FILE* stream = OpenRegularFileUtf8(name);
      if (!stream) continue;
      // One byte more than allowed: 4096 bytes read is a full but acceptable file, 4097 shows it
      // is too large without reading the rest.
      std::string text(kMaxKeyFileBytes + 1, '\0');
      text.resize(std::fread(text.data(), 1, text.size(), stream));
      std::fclose(stream);
      std::string why;
      // An oversized file never reaches the parser and leaves `why` empty, which is how the
      // message below tells the two cases apart.
      const auto key = text.size() > kMaxKeyFileBytes ? std::nullopt : ParsePublicKey(text, why);
      if (!key) {
        problems.push_back(name + " is skipped: " + (why.empty() ? "larger than a key file" : why));
        continue;
      }
      keys.push_back(*key);
    }
  }
  return keys;
}

}  // namespace varlo
