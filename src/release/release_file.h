// A release of the whole device: one zip archive with the images of any of
// the four units and a manifest that says, per unit, which entry is its
// image, the version the unit reports once it runs that image and the
// image's SHA-256. The reader trusts nothing in the file: every size is
// bounded before anything is allocated for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/unit_version.h"

namespace varlo {

inline constexpr int kReleaseFormatVersion = 1;
inline constexpr const char* kManifestEntryName = "manifest.xml";
inline constexpr std::size_t kMaxReleaseImageBytes = 1'048'576;  // a firmware file's own limit
inline constexpr std::size_t kMaxManifestBytes = 64 * 1024;
// The manifest and four images, with room for a note or two.
inline constexpr std::size_t kMaxReleaseEntries = 16;
inline constexpr std::size_t kMaxReleaseNameBytes = 200;
// The whole file, read into memory once: four images of at most 1 MiB, the
// manifest and the signature take a small part of it, so only a file that
// is no release reaches it.
inline constexpr std::size_t kMaxReleaseFileBytes = 64 * 1024 * 1024;


struct ReleaseImage {
  std::size_t target = 0;            // target index: 0 panel, 1 master, 2 roll, 3 yaw
  std::string entry;                 // the image's name inside the archive
  UnitVersion version{};          // what the unit reports once it runs the image
  std::string sha256;                // the manifest's, lower-case hex, of the file as shipped
  std::vector<std::uint8_t> bytes;   // the file as shipped (not padded)
};

struct Release {
  int format = kReleaseFormatVersion;
  std::string name;
  std::vector<ReleaseImage> images;  // in target order, at most one per unit
  // The manifest's bytes as stored: what a signature answers for.
  std::vector<std::uint8_t> manifest;
  // The signature entry's text; none in a release that carries none.
  std::optional<std::string> signature;

  const ReleaseImage* ImageFor(std::size_t target) const;
};

struct ReleaseRead {
  std::optional<Release> release;
  // Of the very bytes the archive was read from, lower-case hex: what the
  // check shows and the history records is what was unpacked, even if the
  // file changes a moment later.
  std::string fileSha256;
  std::string error;  // why not, in words, when there is no release
};

// Reads the archive at `path` (UTF-8): a regular file, read once, whole. The
// images' SHA-256 are read from the manifest, not checked: the caller
// compares them with the bytes.
ReleaseRead ReadRelease(const std::string& path);
// The same for an archive already in memory.
ReleaseRead ReadReleaseBytes(std::span<const std::uint8_t> archive);

// The manifest `WriteRelease` writes for `release`: the same bytes every time
// for the same fields, so that it can be signed before it is written.
std::string ManifestText(const Release& release);

// Writes `release` to `path` (UTF-8), computing nothing: the caller fills in
// every field, and `signature`, when not empty, is the signature entry of
// ManifestText(release). Empty on success, otherwise why not.
std::string WriteRelease(const std::string& path, const Release& release, const std::string& signature = {});

// Whether the file at `path` begins like a zip archive.
bool LooksLikeRelease(const std::string& path);

// The one line that refuses the release at `path` where a unit's image was
// asked for: written to a unit's flash, the archive would pass every check
// an image has and be reported verified.
std::string ReleaseGivenAsImageLine(const std::string& path);

}  // namespace varlo
