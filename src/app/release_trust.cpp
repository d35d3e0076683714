/*
 * Decides whether a release's signature lets it be used: keys are read from the trusted folders,
 * the manifest is checked against them, and the outcome is a signer or a one-line refusal.
 */
#include "app/release_trust.h"

#include "app/config_lookup.h"
#include "platform/key_files.h"

namespace varlo {

std::vector<std::string> TrustedKeyFolders() {
  std::vector<std::string> folders;
  // Joined without a slash, so the executable's folder has to end with one.
  if (const std::string exe = ExecutableFolder(); !exe.empty()) folders.push_back(exe + kKeysFolderName);
  folders.push_back(std::string(kInstalledDataDir) + "/" + kKeysFolderName);
  if (const std::string user = UserConfigFolder(); !user.empty()) folders.push_back(user + "/" + kUserKeysFolder);
  return folders;
}

ReleaseTrust CheckReleaseTrust(const Release& release, const std::vector<PublicKey>& keys, bool allowUnsigned) {
  ReleaseTrust trust;
  trust.signature = CheckManifestSignature(release.manifest, release.signature, keys);
  const std::string why = SignatureRefusal(trust.signature);
  // The permission alone is not enough: the signature's own state must allow it too, so any other
  // refusal stands even with allowUnsigned set.
  if (!why.empty() && !(allowUnsigned && trust.signature.AllowedWhenUnsigned())) {
    trust.refusal = "the release is refused: " + why;
    if (trust.signature.AllowedWhenUnsigned()) trust.refusal += " (--allow-unsigned lets it through)";
    return trust;
  }
  trust.signer = SignerText(trust.signature);
  return trust;
}

ReleaseTrust CheckReleaseTrust(const Release& release, bool allowUnsigned, std::vector<std::string>& problems,
                               const std::vector<std::string>& folders) {
  return CheckReleaseTrust(release, ReadTrustedKeys(folders, problems), allowUnsigned);
}

}  // namespace varlo
