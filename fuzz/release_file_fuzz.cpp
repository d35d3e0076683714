// A release file comes from anywhere. Reading one must end in a release that
// keeps every limit, or in a reason, never in a crash or an allocation the
// file's declared sizes ask for; and what is read must read back the same
// once written again.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "release/release_file.h"

namespace {

void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

// One private file per process, made by mkstemp and removed at exit.
class TempFile {
public:
  explicit TempFile(const char* stem) {
    std::string name = (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    // mkstemp overwrites the six X's in place, so it needs a writable buffer, and the name is
    // final only after this call.
    const int fd = ::mkstemp(name.data());
    Require(fd >= 0, "a temporary file can be made");
    ::close(fd);
    m_path = name;
  }
  ~TempFile() { std::remove(m_path.c_str()); }
  const std::string& Path() const { return m_path; }

  // Opening with "wb" truncates, so a short input leaves no tail of a longer one written before
  // it.
  void Write(const std::uint8_t* data, std::size_t size) const {
    std::FILE* file = std::fopen(m_path.c_str(), "wb");
    // An empty input skips fwrite, so data is not touched when size is 0.
    const bool written = file != nullptr && (size == 0 || std::fwrite(data, 1, size, file) == size);
    // A null file stops at the first operand and never reaches fclose. Buffered bytes may fail to
    // reach the disk only at fclose, so its result counts too.
    Require(written && std::fclose(file) == 0, "the input is written");
  }

private:
  std::string m_path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varlo;
  // Static, so both files are made on the first input and reused by later ones; abort skips their
  // destructors.
  static const TempFile input("varlo-release-fuzz-in");
  static const TempFile output("varlo-release-fuzz-out");
  input.Write(data, size);
  const ReleaseRead read = ReadRelease(input.Path());
  // Comparing the two flags with != fails on both a release with an error and neither of them.
  Require(read.release.has_value() != !read.error.empty(), "a release or a reason, never both");
  if (!read.release) return 0;

  const Release& release = *read.release;
  Require(release.format == kReleaseFormatVersion, "only the known format is read");
  Require(!release.name.empty() && release.name.size() <= kMaxReleaseNameBytes, "a name within its limit");
  Require(!release.images.empty() && release.images.size() <= 4, "one to four images");
  std::set<std::size_t> targets;
  std::set<std::string> entries;
  for (const ReleaseImage& image : release.images) {
    // insert's second is false for a target already in the set, so a repeat such as 0, 2, 2 stops
    // at the third image.
    Require(image.target < 4 && targets.insert(image.target).second, "each unit once");
    Require(entries.insert(image.entry).second, "each image entry once");
    Require(image.bytes.size() <= kMaxReleaseImageBytes, "no image beyond its limit");
    Require(image.sha256.size() == 64, "a whole SHA-256");
  }
  // is_sorted lets equal neighbours pass; with the duplicates ruled out above, the order is
  // strictly ascending.
  Require(std::is_sorted(release.images.begin(), release.images.end(),
                         [](const ReleaseImage& a, const ReleaseImage& b) { return a.target < b.target; }),
          "images in target order");

  // WriteRelease returns its reason as text, so empty means success.
  Require(WriteRelease(output.Path(), release).empty(), "a release read can be written");
  const ReleaseRead again = ReadRelease(output.Path());
  Require(again.release.has_value(), "a release written reads back");
  // The equal image counts checked here keep the loop's index valid in both lists.
  Require(again.release->name == release.name && again.release->images.size() == release.images.size(),
          "the same release reads back");
  for (std::size_t i = 0; i < release.images.size(); ++i) {
    const ReleaseImage& a = release.images[i];
    const ReleaseImage& b = again.release->images[i];
    Require(a.target == b.target && a.entry == b.entry && a.version == b.version && a.sha256 == b.sha256 &&
                a.bytes == b.bytes,
            "every image reads back the same");
  }
  return 0;
}
