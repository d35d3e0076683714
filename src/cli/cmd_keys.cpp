// Signing keys and signed releases: `release keygen` makes a key pair,
// `release sign` signs a release made before, and `release create --sign`
// signs as it writes. The secret key is read here and nowhere else, and
// never shown: errors name its file, not its content.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "cli/command.h"
#include "cli/json_line.h"
#include "cli/release_cli.h"
#include "platform/key_files.h"
#include "platform/utf8_file.h"
#include "release/release_signature.h"

namespace varlo::cli {

namespace {

// A path made from a u8string is read as UTF-8 on every platform; from a plain std::string,
// Windows would take the bytes in its code page.
std::filesystem::path PathOf(const std::string& utf8) { return std::filesystem::path(std::u8string(utf8.begin(), utf8.end())); }

}  // namespace

// Returns the key, or nullopt once the reason has been reported, so a caller only has to choose
// its exit code.
std::optional<SecretKey> LoadSecretKey(Session& session, const std::string& path) {
  std::FILE* file = OpenRegularFileUtf8(path);
  if (!file) {
    session.Error("cannot open the secret key " + path);
    return std::nullopt;
  }
  // One byte more than a key file may have: a file that fills the buffer is too long, while one of
  // exactly kMaxKeyFileBytes still passes.
  std::string text(kMaxKeyFileBytes + 1, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), file));
  std::fclose(file);
  std::string why;
  // A file that is too long is not parsed at all. `why` then stays empty, and the message below
  // ends after "is no secret key".
  std::optional<SecretKey> key = text.size() > kMaxKeyFileBytes ? std::nullopt : ParseSecretKey(text, why);
  // The text held the secret: it does not outlive this function.
  for (char& c : text) *static_cast<volatile char*>(&c) = 0;
  if (!key) session.Error(path + " is no secret key" + (why.empty() ? "" : ": " + why));
  return key;
}

// What gets signed is the manifest's text, not the images themselves. Any change in what
// ManifestText writes therefore changes the bytes a signature has to match.
std::string SignatureEntry(const SecretKey& key, const Release& release) {
  const std::string manifest = ManifestText(release);
  return FormatSignature(SignManifest(
      key, std::span(reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size())));
}

// Settles everything that can be refused before it writes: first the signer's text, then the key,
// then whether the public file exists. Only after that are the secret and the public file made, in
// this order.
int CmdReleaseKeygen(Session& session, const std::string& name, const std::string& comment) {
  // Without a comment the key is named after its file.
  std::string signer = comment;
  if (signer.empty()) {
    const std::u8string base = PathOf(name).filename().u8string();
    signer.assign(base.begin(), base.end());
  }
  // The limit counts bytes, not characters, and holds for a name taken from the file as well as
  // for a given comment.
  if (signer.size() > kMaxKeyCommentBytes) {
    session.Error("the comment is longer than " + std::to_string(kMaxKeyCommentBytes) + " bytes");
    return session.Finish("release keygen", kExitUsage);
  }
  for (char c : signer)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      session.Error("the comment must be one line of printable text");
      return session.Finish("release keygen", kExitUsage);
    }
  std::string why;
  const std::optional<SecretKey> key = GenerateKey(signer, why);
  if (!key) {
    session.Error(why);
    return session.Finish("release keygen", kExitFailed);
  }
  const std::string secretPath = name + kSecretKeyExtension;
  const std::string publicPath = name + kPublicKeyExtension;
  // Neither file is written over: a lost secret key cannot be made again.
  std::error_code ignored;
  // Looked at before the secret key is written, so that a public file already in place does not
  // leave a new secret key without its partner.
  if (std::filesystem::exists(PathOf(publicPath), ignored)) {
    session.Error(publicPath + " exists already: a key file is never written over");
    return session.Finish("release keygen", kExitUsage);
  }
  std::string secret = FormatSecretKey(*key);
  why = CreateNewFile(secretPath, secret, true);
  // The volatile writes are kept by the compiler although nothing reads the string again. They
  // come before `why` is tested, so the text is cleared when the file could not be written too.
  for (char& c : secret) *static_cast<volatile char*>(&c) = 0;
  if (!why.empty()) {
    session.Error(why);
    return session.Finish("release keygen", kExitUsage);
  }
  if (why = CreateNewFile(publicPath, FormatPublicKey(key->pub), false); !why.empty()) {
    session.Error(why);
    return session.Finish("release keygen", kExitFailed);
  }
  if (!session.Options().json)
    session.Out() << "Wrote the secret key " << TerminalSafe(secretPath) << " (keep it to yourself) and the public key "
                  << TerminalSafe(publicPath) << "\nKey id " << key->pub.id << ", signer \"" << TerminalSafe(signer)
                  << "\": copy " << TerminalSafe(publicPath) << " into the keys folder of every computer that is to trust it\n";
  // The result names both files and the key id but carries nothing of the secret key's content.
  return session.Finish("release keygen", kExitOk, std::nullopt,
                        {{"keyId", key->pub.id}, {"comment", signer}, {"publicKey", publicPath}, {"secretKey", secretPath}});
}

// Signs a release in place: loads the key, checks the release, writes a signed copy and moves it
// over the first. Until that last move the file at `path` is untouched, so an earlier failure
// leaves it as it was.
int CmdReleaseSign(Session& session, const std::string& keyPath, const std::string& path) {
  const std::optional<SecretKey> key = LoadSecretKey(session, keyPath);
  if (!key) return session.Finish("release sign", kExitUsage);
  std::string error;
  std::optional<ReleaseCheck> check = CheckReleaseFile(path, error);
  if (!check) {
    session.Error(error);
    return session.Finish("release sign", kExitUsage);
  }
  // A signature vouches for the images: one that does not match its
  // manifest is not signed.
  if (!check->Accepted()) {
    PrintReleaseCheck(session, *check);
    return session.Finish("release sign", kExitUsage);
  }
  // Written beside and then moved over: the release is whole at every moment.
  const std::string temporary = path + ".signing";
  std::error_code ignored;
  // Clears what a run that ended before its rename may have left. The error is ignored because
  // usually there is no such file.
  std::filesystem::remove(PathOf(temporary), ignored);
  if (std::string why = WriteRelease(temporary, check->release, SignatureEntry(*key, check->release)); !why.empty()) {
    session.Error(why);
    return session.Finish("release sign", kExitFailed);
  }
  std::error_code moved;
  std::filesystem::rename(PathOf(temporary), PathOf(path), moved);
  if (moved) {
    // The rename's error is kept in its own variable, so this removal cannot overwrite the reason
    // reported next.
    std::filesystem::remove(PathOf(temporary), ignored);
    session.Error("cannot replace " + path + ": " + moved.message());
    return session.Finish("release sign", kExitFailed);
  }
  if (!session.Options().json)
    session.Out() << "Signed release \"" << TerminalSafe(check->release.name) << "\" in " << TerminalSafe(path)
                  << " with key " << key->pub.id << " (" << TerminalSafe(key->pub.comment) << ")\n";
  return session.Finish("release sign", kExitOk, std::nullopt,
                        {{"file", path}, {"keyId", key->pub.id}, {"comment", key->pub.comment}});
}

namespace {

class ReleaseKeygenCommand final : public SessionCommand {
public:
  void AddOptions(CLI::App& command) override {
    // NAME may include a folder: both extensions are added to it as given, and only its last part
    // becomes the default signer.
    command.add_option("-o,--output", m_name, "NAME of the two files (NAME.key is the secret, NAME.pub the public key)")
        ->required();
    command.add_option("--comment", m_comment, "Who signs with the key, as results name the signer (default: NAME)");
  }

protected:
  int Run(Session& session, const Invocation&) override { return CmdReleaseKeygen(session, m_name, m_comment); }

private:
  std::string m_name;     // NAME of NAME.key and NAME.pub
  std::string m_comment;  // who signs; the file's name when empty
};

class ReleaseSignCommand final : public SessionCommand {
public:
  void AddOptions(CLI::App& command) override {
    // Names without dashes are positional in CLI11 and filled in the order they are added, so
    // swapping these two lines would swap KEY and RELEASE on the command line.
    command.add_option("KEY", m_key, "Secret key file (NAME.key)")->required();
    command.add_option("RELEASE", m_release, "Release file")->required();
  }

protected:
  int Run(Session& session, const Invocation&) override { return CmdReleaseSign(session, m_key, m_release); }

private:
  std::string m_key;
  std::string m_release;
};

}  // namespace

std::unique_ptr<Command> MakeReleaseKeygenCommand() { return std::make_unique<ReleaseKeygenCommand>(); }
std::unique_ptr<Command> MakeReleaseSignCommand() { return std::make_unique<ReleaseSignCommand>(); }

}  // namespace varlo::cli
