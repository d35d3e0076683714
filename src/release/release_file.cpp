/*
 * Reads and writes a release: a zip archive with an XML manifest, an optional signature and one
 * image for each unit the manifest names. Reading loads the whole file into memory, lists the
 * archive's entries, parses the manifest and then fetches the images it names; the first problem
 * ends the read with an error text and no release. Writing builds the manifest from the release's
 * fields and packs it first. Minizip does the archive work through file functions supplied here,
 * one set for memory and one for UTF-8 paths.
 */
#include "release/release_file.h"

#include <unzip.h>
#include <zip.h>
#include <tinyxml2.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ctime>
#include <map>
#include <memory>
#include <set>

#include "platform/sha256.h"
#include "platform/utf8_file.h"
#include "protocol/units.h"
#include "release/release_signature.h"

namespace varlo {

namespace {

constexpr int kDeflateLevel = 9;
constexpr std::size_t kMaxEntryNameBytes = 255;
constexpr char kZipMagic[] = {'P', 'K', '\x03', '\x04'};
// ReadRelease recognises this failure by comparing the text, so both places must use this
// constant.
constexpr const char* kNoArchive = "not a release (no zip archive)";

// minizip's own file functions, opened by a UTF-8 path on every platform.
voidpf ZCALLBACK OpenUtf8(voidpf, const void* filename, int mode) {
  // Create is tested first, and "wb" empties a file that already stands at the path.
  const char* how = (mode & ZLIB_FILEFUNC_MODE_CREATE)     ? "wb"
                    : (mode & ZLIB_FILEFUNC_MODE_EXISTING) ? "r+b"
                                                           : "rb";
  return OpenFileUtf8(static_cast<const char*>(filename), how);
}

// Only the open function is replaced. Minizip's default read, seek and close functions then work
// on the handle, so OpenUtf8 must return a stdio FILE.
zlib_filefunc64_def Utf8FileFunctions() {
  zlib_filefunc64_def functions;
  fill_fopen64_filefunc(&functions);
  functions.zopen64_file = OpenUtf8;
  return functions;
}

// minizip reading from bytes in memory: the archive is the one copy of the
// file that was read, so what is hashed is what is unpacked.
struct MemoryArchive {
  // Borrowed, not copied: the caller's bytes must outlive the archive.
  std::span<const std::uint8_t> bytes;
  // Never beyond bytes.size(); MemoryRead and MemorySeek subtract on the strength of that.
  std::uint64_t position = 0;
};

// The MemoryArchive set as opaque serves as the stream itself; name and mode are ignored.
voidpf ZCALLBACK MemoryOpen(voidpf opaque, const void*, int) { return opaque; }

uLong ZCALLBACK MemoryRead(voidpf, voidpf stream, void* buffer, uLong size) {
  auto& archive = *static_cast<MemoryArchive*>(stream);
  const std::uint64_t left = archive.bytes.size() - archive.position;
  // A read near the end comes back short: with 10 bytes in all and the position at 7, asking for 8
  // gives 3.
  const uLong count = static_cast<uLong>(std::min<std::uint64_t>(size, left));
  // An empty archive has no bytes at all, and memcpy may not be handed its
  // null pointer even for nothing.
  if (count != 0) std::memcpy(buffer, archive.bytes.data() + archive.position, count);
  archive.position += count;
  return count;
}

// Zero bytes written tells minizip that the write failed, which keeps the archive read-only.
uLong ZCALLBACK MemoryWrite(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK MemoryTell(voidpf, voidpf stream) { return static_cast<MemoryArchive*>(stream)->position; }

long ZCALLBACK MemorySeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto& archive = *static_cast<MemoryArchive*>(stream);
  std::uint64_t base = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: base = 0; break;
    case ZLIB_FILEFUNC_SEEK_CUR: base = archive.position; break;
    case ZLIB_FILEFUNC_SEEK_END: base = archive.bytes.size(); break;
    default: return -1;
  }
  // The offset is compared with the room left because base + offset could wrap around. The end
  // itself is a valid position: in 100 bytes with the position at 40, a relative seek of 60
  // succeeds and 61 is refused.
  if (offset > archive.bytes.size() - base) return -1;
  archive.position = base + offset;
  return 0;
}

// There is nothing to release, since the bytes belong to the caller.
int ZCALLBACK MemoryClose(voidpf, voidpf) { return 0; }
int ZCALLBACK MemoryError(voidpf, voidpf) { return 0; }

// The result points at `archive`, which must stay in place as long as the unzip handle is open.
zlib_filefunc64_def MemoryFileFunctions(MemoryArchive& archive) {
  zlib_filefunc64_def functions{};
  functions.zopen64_file = MemoryOpen;
  functions.zread_file = MemoryRead;
  functions.zwrite_file = MemoryWrite;
  functions.ztell64_file = MemoryTell;
  functions.zseek64_file = MemorySeek;
  functions.zclose_file = MemoryClose;
  functions.zerror_file = MemoryError;
  functions.opaque = &archive;
  return functions;
}

struct UnzCloser {
  void operator()(void* file) const { unzClose(file); }
};
using UnzHandle = std::unique_ptr<void, UnzCloser>;

// The current entry's bytes, at most `limit` of them; none when the entry
// declares or holds more, or does not inflate cleanly.
std::optional<std::vector<std::uint8_t>> ReadEntry(unzFile zip, const unz_file_info64& info, std::size_t limit) {
  // The declared size comes from the archive, so it is bounded before it decides an allocation.
  // Limits must also fit an int, the type in which minizip returns the count read.
  if (info.uncompressed_size > limit) return std::nullopt;
  if (unzOpenCurrentFile(zip) != UNZ_OK) return std::nullopt;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.uncompressed_size));
  // One byte more than declared: an entry that holds more than it says is refused.
  std::uint8_t extra = 0;
  // An empty entry has no buffer to fill, so the first read is skipped; the one-byte read after it
  // must still find nothing.
  int read = bytes.empty() ? 0 : unzReadCurrentFile(zip, bytes.data(), static_cast<unsigned>(bytes.size()));
  const bool whole = read == static_cast<int>(bytes.size()) && unzReadCurrentFile(zip, &extra, 1) == 0;
  // Closing checks the entry's CRC-32 once everything was read.
  const int closed = unzCloseCurrentFile(zip);
  if (!whole || closed != UNZ_OK) return std::nullopt;
  return bytes;
}

// What the walk through the directory keeps of an entry, so that it can be found again by name
// later.
struct Entry {
  unz64_file_pos position;
  unz_file_info64 info;
};

// Sets only the error text; callers return `read` right after, while its release is still empty.
std::string Fail(ReleaseRead& read, std::string why) {
  read.error = std::move(why);
  return read.error;
}

std::string TooLarge(const std::string& path) {
  return "not a release: " + path + " is larger than " + std::to_string(kMaxReleaseFileBytes) + " bytes";
}

bool IsLowerHex(const std::string& text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The manifest's units, in target order; an error text when it is not one.
std::string ParseManifest(const std::vector<std::uint8_t>& text, Release& release) {
  tinyxml2::XMLDocument doc;
  if (doc.Parse(reinterpret_cast<const char*>(text.data()), text.size()) != tinyxml2::XML_SUCCESS)
    return "the manifest is not XML";
  const tinyxml2::XMLElement* root = doc.RootElement();
  if (!root || std::strcmp(root->Name(), "release") != 0) return "the manifest has no release element";
  // A missing attribute and one that is not a number both fail here.
  if (root->QueryIntAttribute("format", &release.format) != tinyxml2::XML_SUCCESS)
    return "the manifest names no format";
  // Checked before the name and the units, so a release of another format is refused for its
  // format and not for a field that format may lack.
  if (release.format != kReleaseFormatVersion)
    return "the release has format " + std::to_string(release.format) + "; this tool reads format " +
           std::to_string(kReleaseFormatVersion);
  const char* name = root->Attribute("name");
  if (!name || !*name) return "the release has no name";
  release.name = name;
  if (release.name.size() > kMaxReleaseNameBytes) return "the release name is too long";

  // One slot for each target index: a filled slot reveals a repeated unit, and the slots give
  // target order whatever the manifest's order. Units listed as yaw, panel come out as panel, yaw.
  std::array<std::optional<ReleaseImage>, kUnitNames.size()> byTarget;
  for (const tinyxml2::XMLElement* unit = root->FirstChildElement("unit"); unit;
       unit = unit->NextSiblingElement("unit")) {
    const char* unitName = unit->Attribute("name");
    const char* image = unit->Attribute("image");
    const char* version = unit->Attribute("version");
    const char* sha256 = unit->Attribute("sha256");
    if (!unitName || !image || !version || !sha256) return "a unit of the manifest lacks name, image, version or sha256";
    const auto target = TargetIndexOf(std::string_view(unitName));
    if (!target) return std::string("the manifest names an unknown unit '") + unitName + "'";
    if (byTarget[*target]) return std::string("the manifest names the ") + unitName + " twice";
    ReleaseImage entry;
    entry.target = *target;
    // Looked up among the archive's entry names when reading, never opened as a path on disk.
    entry.entry = image;
    const auto parsed = ParseUnitVersion(version);
    if (!parsed) return std::string("the ") + unitName + " version is not six hex bytes";
    entry.version = *parsed;
    entry.sha256 = sha256;
    if (!IsLowerHex(entry.sha256, 64)) return std::string("the ") + unitName + " SHA-256 is not 64 lower-case hex digits";
    byTarget[*target] = std::move(entry);
  }
  for (auto& entry : byTarget)
    if (entry) release.images.push_back(std::move(*entry));
  if (release.images.empty()) return "the manifest names no unit";
  return {};
}

}  // namespace

// The pointer leads into `images` and is valid only until that vector changes; null means the
// release has no image for the target.
const ReleaseImage* Release::ImageFor(std::size_t target) const {
  for (const ReleaseImage& image : images)
    if (image.target == target) return &image;
  return nullptr;
}

ReleaseRead ReadRelease(const std::string& path) {
  ReleaseRead read;
  std::string why;
  std::FILE* file = OpenRegularFileUtf8(path, why);
  if (!file) {
    Fail(read, "cannot open the release " + path + ": " + why);
    return read;
  }
  // A failed seek or tell leaves -1, which the check below reports as unreadable rather than too
  // large.
  const long size = std::fseek(file, 0, SEEK_END) == 0 ? std::ftell(file) : -1;
  std::rewind(file);
  if (size < 0 || static_cast<unsigned long>(size) > kMaxReleaseFileBytes) {
    std::fclose(file);
    Fail(read, size < 0 ? "cannot read the release " + path : TooLarge(path));
    return read;
  }
  // Read to its end: a file that grows past the bound meanwhile is refused too.
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  std::array<std::uint8_t, 64 * 1024> block;
  std::size_t got = 0;
  // The size test stops the loop once the bound is passed, so at most one 64 KiB block beyond it
  // is held in memory.
  while ((got = std::fread(block.data(), 1, block.size(), file)) > 0 && bytes.size() <= kMaxReleaseFileBytes)
    bytes.insert(bytes.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(got));
  // fread returns 0 at the end and on an error alike, and the error flag must be asked for before
  // the file is closed.
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) {
    Fail(read, "cannot read the release " + path);
    return read;
  }
  if (bytes.size() > kMaxReleaseFileBytes) {
    Fail(read, TooLarge(path));
    return read;
  }
  read = ReadReleaseBytes(bytes);
  // ReadReleaseBytes knows no path, so it is added here for this one message.
  if (!read.release && read.error == kNoArchive) read.error += ": " + path;
  return read;
}

ReleaseRead ReadReleaseBytes(std::span<const std::uint8_t> archive) {
  ReleaseRead read;
  // Taken over the whole archive before anything is parsed, so a refused archive has its hash in
  // the result too.
  read.fileSha256 = Sha256Hex(archive);
  // Declared before `zip` so that it is destroyed after it: closing the handle still calls into
  // this memory.
  MemoryArchive memory{archive};
  zlib_filefunc64_def functions = MemoryFileFunctions(memory);
  UnzHandle zip(unzOpen2_64("", &functions));
  if (!zip) {
    Fail(read, kNoArchive);
    return read;
  }
  unz_global_info64 global;
  if (unzGetGlobalInfo64(zip.get(), &global) != UNZ_OK) {
    Fail(read, "the archive's directory cannot be read");
    return read;
  }
  // The count is bounded before the walk, which limits the size of the map.
  if (global.number_entry > kMaxReleaseEntries) {
    Fail(read, "the archive holds " + std::to_string(global.number_entry) + " entries; a release has at most " +
                   std::to_string(kMaxReleaseEntries));
    return read;
  }

  // Every name once: a reader that took the first of two entries of one name
  // might not be reading what another tool shows.
  std::map<std::string, Entry> entries;
  for (int status = unzGoToFirstFile(zip.get()); status == UNZ_OK; status = unzGoToNextFile(zip.get())) {
    Entry entry{};
    // One byte more than the longest accepted name, and zeroed, so the text always ends in a null.
    // A longer name would arrive cut short and is refused below.
    char name[kMaxEntryNameBytes + 1] = {};
    if (unzGetCurrentFileInfo64(zip.get(), &entry.info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK ||
        entry.info.size_filename > kMaxEntryNameBytes) {
      Fail(read, "an entry of the archive cannot be read");
      return read;
    }
    unzGetFilePos64(zip.get(), &entry.position);
    if (!entries.emplace(name, entry).second) {
      Fail(read, std::string("the archive holds '") + name + "' twice");
      return read;
    }
  }
  // The walk stops on an error just as it does at the end; only the count shows whether every
  // entry was reached.
  if (entries.size() != global.number_entry) {
    Fail(read, "the archive's directory is damaged");
    return read;
  }

  // Fetches an entry by name. It has set the error whenever it returns nothing, so callers simply
  // return `read`.
  const auto load = [&](const std::string& name, std::size_t limit) -> std::optional<std::vector<std::uint8_t>> {
    const auto found = entries.find(name);
    if (found == entries.end()) {
      Fail(read, "the archive has no '" + name + "'");
      return std::nullopt;
    }
    // ReadEntry checks the limit as well; testing here gives a message that names the size instead
    // of calling the entry damaged.
    if (found->second.info.uncompressed_size > limit) {
      Fail(read, "'" + name + "' is larger than " + std::to_string(limit) + " bytes");
      return std::nullopt;
    }
    unz64_file_pos position = found->second.position;
    auto bytes = unzGoToFilePos64(zip.get(), &position) == UNZ_OK ? ReadEntry(zip.get(), found->second.info, limit)
                                                                 : std::nullopt;
    if (!bytes) Fail(read, "'" + name + "' is damaged");
    return bytes;
  };

  const auto manifest = load(kManifestEntryName, kMaxManifestBytes);
  if (!manifest) return read;
  Release release;
  if (std::string why = ParseManifest(*manifest, release); !why.empty()) {
    Fail(read, why);
    return read;
  }
  // The bytes are kept exactly as read, because printing the parsed fields again could give
  // different spacing or attribute order.
  release.manifest = *manifest;
  // A release may come without a signature, but one that is present and cannot be read refuses the
  // whole release.
  if (entries.count(kSignatureEntryName)) {
    const auto signature = load(kSignatureEntryName, kMaxSignatureEntryBytes);
    if (!signature) return read;
    release.signature = std::string(signature->begin(), signature->end());
  }
  std::set<std::string> used;
  for (ReleaseImage& image : release.images) {
    // Each unit needs an entry of its own: if panel and roll both name "a.bin", the second one is
    // refused.
    if (!used.insert(image.entry).second) {
      Fail(read, "two units name the image '" + image.entry + "'");
      return read;
    }
    auto bytes = load(image.entry, kMaxReleaseImageBytes);
    if (!bytes) return read;
    image.bytes = std::move(*bytes);
  }
  // Set only after every image has loaded, so a caller never gets a partly filled release.
  read.release = std::move(release);
  return read;
}

// Units are written in the order of `images`, and each target must be a valid index into
// kUnitNames.
std::string ManifestText(const Release& release) {
  tinyxml2::XMLDocument doc;
  doc.InsertEndChild(doc.NewDeclaration());
  tinyxml2::XMLElement* root = doc.NewElement("release");
  root->SetAttribute("format", release.format);
  root->SetAttribute("name", release.name.c_str());
  doc.InsertEndChild(root);
  for (const ReleaseImage& image : release.images) {
    tinyxml2::XMLElement* unit = root->InsertNewChildElement("unit");
    // A string_view promises no closing null, which the C string parameter needs, hence the copy.
    unit->SetAttribute("name", std::string(kUnitNames[image.target]).c_str());
    unit->SetAttribute("image", image.entry.c_str());
    unit->SetAttribute("version", FormatUnitVersion(image.version).c_str());
    unit->SetAttribute("sha256", image.sha256.c_str());
  }
  tinyxml2::XMLPrinter printer;
  doc.Print(&printer);
  // CStrSize counts the closing null, which does not belong in the manifest.
  return std::string(printer.CStr(), static_cast<std::size_t>(printer.CStrSize() - 1));
}

std::string WriteRelease(const std::string& path, const Release& release, const std::string& signature) {
  // Built from the fields, not from release.manifest; likewise the signature written is the
  // parameter, not release.signature.
  const std::string manifest = ManifestText(release);

  zlib_filefunc64_def functions = Utf8FileFunctions();
  zipFile zip = zipOpen2_64(path.c_str(), APPEND_STATUS_CREATE, nullptr, &functions);
  if (!zip) return "cannot create " + path;
  const std::time_t now = std::time(nullptr);
  const std::tm* local = std::localtime(&now);
  zip_fileinfo info{};
  // Without a local time the date fields stay zero and the release is still written.
  if (local) {
    // Debian's minizip and zlib's own copy of it differ in the fields' type.
    using Field = decltype(info.tmz_date.tm_sec);
    info.tmz_date.tm_sec = static_cast<Field>(local->tm_sec);
    info.tmz_date.tm_min = static_cast<Field>(local->tm_min);
    info.tmz_date.tm_hour = static_cast<Field>(local->tm_hour);
    info.tmz_date.tm_mday = static_cast<Field>(local->tm_mday);
    info.tmz_date.tm_mon = static_cast<Field>(local->tm_mon);
    // tm counts years from 1900, so 125 becomes 2025; the month stays zero-based, as minizip
    // expects it.
    info.tmz_date.tm_year = static_cast<Field>(local->tm_year + 1900);
  }
  const auto add = [&](const std::string& name, const void* data, std::size_t size) {
    if (zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, kDeflateLevel,
                              0) != ZIP_OK)
      return false;
    const bool written = zipWriteInFileInZip(zip, data, static_cast<unsigned>(size)) == ZIP_OK;
    // The entry is closed even after a failed write, which is why the close stands before
    // `written`.
    return zipCloseFileInZip(zip) == ZIP_OK && written;
  };
  bool ok = add(kManifestEntryName, manifest.data(), manifest.size());
  if (!signature.empty()) ok = ok && add(kSignatureEntryName, signature.data(), signature.size());
  for (const ReleaseImage& image : release.images)
    ok = ok && add(image.entry, image.bytes.data(), image.bytes.size());
  // zipClose comes first in the condition so that it runs after an earlier failure too; it writes
  // the directory and frees the handle.
  ok = zipClose(zip, nullptr) == ZIP_OK && ok;
  if (!ok) {
    std::error_code ignored;
    // Removes the incomplete archive. The u8string makes the path read as UTF-8 on Windows as
    // well, and a failed removal is ignored because the write error is reported anyway.
    std::filesystem::remove(std::filesystem::path(std::u8string(path.begin(), path.end())), ignored);
    return "cannot write " + path;
  }
  return {};
}

// Looks only at the first four bytes, so any zip archive that starts with a file entry passes; a
// shorter file does not.
bool LooksLikeRelease(const std::string& path) {
  std::FILE* file = OpenRegularFileUtf8(path);
  if (!file) return false;
  char head[sizeof kZipMagic] = {};
  const bool zip = std::fread(head, 1, sizeof head, file) == sizeof head && std::memcmp(head, kZipMagic, sizeof head) == 0;
  std::fclose(file);
  return zip;
}

std::string ReleaseGivenAsImageLine(const std::string& path) {
  return path + " is a release file, not a unit's image: run it without --target (upgrade RELEASE)";
}

}  // namespace varlo
