// Whether a release may be used on this computer: its signature checked
// against the keys the product trusts, before any device is touched.
#pragma once

#include <string>
#include <vector>

#include "release/release_file.h"
#include "release/release_signature.h"

namespace varlo {

inline constexpr const char* kKeysFolderName = "keys";
inline constexpr const char* kUserKeysFolder = "varlo-iap/keys";

// The folders whose `.pub` files are trusted: the keys folder beside the
// program's Config (beside the executable, and the installed one) and the
// user's own (`$XDG_CONFIG_HOME/varlo-iap/keys`, `%APPDATA%\varlo-iap\keys`).
// Not the working directory's: a folder the tool happens to run in must not
// decide whom it trusts.
std::vector<std::string> TrustedKeyFolders();

struct ReleaseTrust {
  SignatureCheck signature;
  std::string signer;   // SignerText, once the release is let through
  std::string refusal;  // why not, in one line; empty when it may be used
  bool Usable() const { return refusal.empty(); }
};

// Checks `release` against `keys`; `allowUnsigned` lets an unsigned release
// (or one by a key not trusted here) through, never one whose signature does
// not match.
ReleaseTrust CheckReleaseTrust(const Release& release, const std::vector<PublicKey>& keys, bool allowUnsigned);

// The same against the keys of `folders` (TrustedKeyFolders() unless given);
// key files that cannot be read are added to `problems`.
ReleaseTrust CheckReleaseTrust(const Release& release, bool allowUnsigned, std::vector<std::string>& problems,
                               const std::vector<std::string>& folders = TrustedKeyFolders());

}  // namespace varlo
