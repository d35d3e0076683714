// Signed releases: the keys' files, the signature in the archive, and the
// trust a release is given, over releases written and read as the tool does.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "station/release_run.h"
#include "app/release_trust.h"
#include "platform/key_files.h"
#include "platform/sha256.h"
#include "release/release_file.h"
#include "release/release_signature.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace varlo {
namespace {

namespace fs = std::filesystem;

// The clock's count keeps the folders of separate runs and tests apart. The folder goes with the
// object, so paths made with operator/ are of use only while it lives.
class TempFolder {
public:
  TempFolder() {
    m_path = fs::temp_directory_path() /
             ("varlo-sign-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(m_path);
  }
  ~TempFolder() { fs::remove_all(m_path); }
  std::string operator/(const std::string& name) const { return (m_path / name).string(); }

private:
  fs::path m_path;
};

// A gtest ASSERT needs a function that returns void, so this one uses EXPECT and hands back an
// empty key. The test has then failed already, and what follows in it says nothing more.
SecretKey NewKey(const std::string& comment) {
  std::string why;
  std::optional<SecretKey> key = GenerateKey(comment, why);
  EXPECT_TRUE(key) << why;
  return key.value_or(SecretKey{});
}

// A release of the master and the roll, as `release create` makes it.
Release Spring() {
  Release release;
  release.name = "Spring";
  // Target 1 gets version 1.0.0.0.0.1 and bytes of 0x41, target 2 version 2.0.0.0.0.1 and bytes of
  // 0x42. Nothing here is random, so a signature made over one Spring() holds for another.
  for (std::size_t target : {1, 2}) {
    ReleaseImage image;
    image.target = target;
    image.entry = std::string(target == 1 ? "master" : "roll") + "/image.bin";
    image.version = {static_cast<std::uint8_t>(target), 0, 0, 0, 0, 1};
    image.bytes.assign(3000, static_cast<std::uint8_t>(0x40 + target));
    image.sha256 = Sha256Hex(image.bytes);
    release.images.push_back(std::move(image));
  }
  return release;
}

// Only the manifest's text is signed. The images are covered through it, so a changed image leaves
// the signature good and has to be found by the image check.
std::string SignatureOf(const SecretKey& key, const Release& release) {
  const std::string manifest = ManifestText(release);
  return FormatSignature(
      SignManifest(key, std::span(reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size())));
}

// A release is fit for use only if both halves of Outcome say so: `trust` judges the signature
// against the trusted keys, and `accepted` judges the images. Neither stands in for the other.
class SignedRelease : public ::testing::Test {
protected:
  SignedRelease() : key(NewKey("Line 3")) { trusted.push_back(key.pub); }

  // `release` written with `signature`, read back, checked and trusted.
  struct Outcome {
    ReleaseTrust trust;
    bool accepted = false;
  };
  // The signature is stored as given, even if it does not belong to `release`; that is how the
  // tests bring in changed releases. An empty one means unsigned. If the file cannot be checked,
  // the empty Outcome is returned after the failure is recorded.
  Outcome Read(const Release& release, const std::string& signature, bool allowUnsigned = false) {
    const std::string path = folder / "release.zip";
    fs::remove(path);
    EXPECT_EQ(WriteRelease(path, release, signature), "");
    std::string error;
    std::optional<ReleaseCheck> check = CheckReleaseFile(path, error);
    EXPECT_TRUE(check) << error;
    if (!check) return {};
    return {CheckReleaseTrust(check->release, trusted, allowUnsigned), check->Accepted()};
  }

  TempFolder folder;
  SecretKey key;
  std::vector<PublicKey> trusted;
};

TEST_F(SignedRelease, ASignedReleaseNamesItsSigner) {
  const Outcome outcome = Read(Spring(), SignatureOf(key, Spring()));
  EXPECT_TRUE(outcome.trust.Usable()) << outcome.trust.refusal;
  EXPECT_TRUE(outcome.accepted);
  EXPECT_EQ(outcome.trust.signer, key.pub.id + " (Line 3)");
  // A key's id is the start of the SHA-256 of its public key, so it can be worked out again from
  // the key and need not be believed.
  EXPECT_EQ(key.pub.id, Sha256Hex(key.pub.key).substr(0, kKeyIdDigits));
}

// One byte changed after signing, wherever it is, never passes, not even
// with --allow-unsigned: the manifest and the signature fail the signature,
// an image fails the manifest it signs.
struct Tamper {
  const char* name;
  std::function<void(Release& release, std::string& signature)> change;
  const char* refusal;  // empty: the signature stands and the image check refuses
};

class TamperedRelease : public SignedRelease, public ::testing::WithParamInterface<Tamper> {};

TEST_P(TamperedRelease, IsRefused) {
  // The signature is made before the change, so it belongs to the release as it was. For the image
  // cases, image.sha256 is left alone as well: the manifest still equals the signed one, and only
  // the bytes disagree with it.
  Release release = Spring();
  std::string signature = SignatureOf(key, release);
  GetParam().change(release, signature);
  for (bool allowUnsigned : {false, true}) {
    const Outcome outcome = Read(release, signature, allowUnsigned);
    // An empty refusal selects the image cases, where trust must stand and acceptance must fail.
    if (*GetParam().refusal) {
      EXPECT_EQ(outcome.trust.refusal, GetParam().refusal) << "allowUnsigned " << allowUnsigned;
    } else {
      EXPECT_TRUE(outcome.trust.Usable());
      EXPECT_FALSE(outcome.accepted);
    }
  }
}

const char* const kChanged =
    "the release is refused: signature does not match: the release was changed after signing";

// The Signature case writes '1' over a '0' and '0' over anything else, so the character does
// change whatever key was generated. SignatureUnreadable puts a control character into the text,
// which fails in parsing before any comparison and so has a message of its own.
INSTANTIATE_TEST_SUITE_P(
    OneByte, TamperedRelease,
    ::testing::Values(
        // The name is in the manifest: "Spring" becomes "Sprinh".
        Tamper{"Manifest", [](Release& r, std::string&) { r.name.back() = 'h'; }, kChanged},
        Tamper{"MasterImage", [](Release& r, std::string&) { r.images[0].bytes[100] ^= 1; }, ""},
        Tamper{"RollImage", [](Release& r, std::string&) { r.images[1].bytes[2999] ^= 1; }, ""},
        Tamper{"Signature",
               [](Release&, std::string& s) { s[s.size() - 5] = s[s.size() - 5] == '0' ? '1' : '0'; }, kChanged},
        Tamper{"SignatureUnreadable", [](Release&, std::string& s) { s.insert(20, "\x1b"); },
               "the release is refused: signature does not match: the signature entry is not one"}),
    [](const auto& row) { return std::string(row.param.name); });

// Allowing unsigned releases covers a missing signature and an unknown signer, but not a signature
// that fails, as TamperedRelease shows. The signer text then ends in "(allowed)", so the exception
// stays visible wherever the signer is shown.
TEST_F(SignedRelease, UnsignedOrUnknownKeyIsRefusedUnlessAllowedAndSaidSo) {
  const SecretKey stranger = NewKey("Stranger");
  struct Case {
    std::string signature;
    std::string refusal;
    std::string allowed;
  };
  const Case cases[] = {
      {"", "the release is refused: unsigned (--allow-unsigned lets it through)", "unsigned (allowed)"},
      {SignatureOf(stranger, Spring()),
       "the release is refused: signed by an unknown key " + stranger.pub.id + " (--allow-unsigned lets it through)",
       "unknown key " + stranger.pub.id + " (allowed)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Read(Spring(), c.signature).trust.refusal, c.refusal);
    const Outcome allowed = Read(Spring(), c.signature, true);
    EXPECT_TRUE(allowed.trust.Usable());
    EXPECT_EQ(allowed.trust.signer, c.allowed);
  }
}

TEST(KeyFiles, KeysReadBackAndAKeyPassedOffAsAnotherIsRefused) {
  const SecretKey key = NewKey("Ann at line 3");
  std::string why;
  const auto secret = ParseSecretKey(FormatSecretKey(key), why);
  ASSERT_TRUE(secret) << why;
  EXPECT_EQ(secret->pub.key, key.pub.key);
  const auto pub = ParsePublicKey(FormatPublicKey(key.pub), why);
  ASSERT_TRUE(pub) << why;
  EXPECT_EQ(pub->id, key.pub.id);
  EXPECT_EQ(pub->comment, "Ann at line 3");

  const SecretKey other = NewKey("Mallory");
  // The line holds one key under the id of another. Parsing must work the id out from the key and
  // compare, or a stranger's key could be listed under a known id.
  std::string line = FormatPublicKey(other.pub);
  line.replace(line.find(other.pub.id), kKeyIdDigits, key.pub.id);
  EXPECT_FALSE(ParsePublicKey(line, why));
  EXPECT_NE(why.find("not the key's own"), std::string::npos) << why;
  // In turn: a line without its key, a second line, a control character in the text, and a file
  // one byte over the bound.
  for (const std::string& bad : {std::string("varlo-ed25519 ") + key.pub.id, FormatPublicKey(key.pub) + "second line\n",
                                FormatPublicKey(key.pub).insert(10, "\t"), std::string(kMaxKeyFileBytes + 1, 'a')})
    EXPECT_FALSE(ParsePublicKey(bad, why)) << bad;
}

// The second call must fail and leave the first text in place, since a secret key written over
// could not be recovered. The mode is compared in full, so any right for the group or for others
// fails the test.
TEST(KeyFiles, ASecretKeyFileIsNewAndTheOwnersOnly) {
  TempFolder folder;
  const std::string path = folder / "line.key";
  EXPECT_EQ(CreateNewFile(path, "first\n", true), "");
  EXPECT_NE(CreateNewFile(path, "second\n", true).find("exists already"), std::string::npos);
  std::ifstream file(path);
  std::string text;
  std::getline(file, text);
  EXPECT_EQ(text, "first");
#ifndef _WIN32
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);
#endif
}

TEST(TrustedKeys, OnlyKeyFilesAreReadAndWhatIsNoKeyIsSaid) {
  TempFolder folder;
  const std::string keys = folder / "keys";
  fs::create_directories(keys);
  const SecretKey key = NewKey("Line 3");
  std::ofstream(keys + "/line3.pub") << FormatPublicKey(key.pub);
  std::ofstream(keys + "/notes.txt") << FormatPublicKey(NewKey("not a .pub").pub);
  std::ofstream(keys + "/broken.pub") << "varlo-ed25519 0011 zz\n";
  std::ofstream(keys + "/huge.pub") << std::string(kMaxKeyFileBytes + 10, 'x');
  std::vector<std::string> problems;
  const std::vector<PublicKey> read = ReadTrustedKeys({keys, folder / "absent"}, problems);
  ASSERT_EQ(read.size(), 1U);
  EXPECT_EQ(read[0].id, key.pub.id);
  // The two problems are broken.pub and huge.pub. A file that does not end in .pub and a folder
  // that does not exist are passed over without a word.
  EXPECT_EQ(problems.size(), 2U);

  // With the three .pub files already there, this makes six more than the bound.
  for (std::size_t i = 0; i < kMaxTrustedKeyFiles + 3; ++i)
    std::ofstream(keys + "/k" + std::to_string(1000 + i) + ".pub") << FormatPublicKey(NewKey("many").pub);
  problems.clear();
  // The bound counts files and not good keys. The figure is certain only if the files are taken in
  // name order: broken and huge come before the k files and use up two places, and line3 comes
  // after them and is dropped.
  EXPECT_EQ(ReadTrustedKeys({keys}, problems).size(), kMaxTrustedKeyFiles - 2);  // broken and huge count too
  EXPECT_NE(problems.front().find("more than"), std::string::npos);
}

}  // namespace
}  // namespace varlo
