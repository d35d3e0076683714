/*
 * Keeps a folder of empty files whose names alone carry the pipe paths. Adding and removing build
 * the file name with the same encoder, so both reach the same entry, and reading decodes each name
 * and skips those that do not decode. An empty folder string means there is no index: adding
 * reports false, removing does nothing and reading gives an empty list.
 */
#include "platform/vdev/win32/pipe_index.h"

#include <windows.h>

#include <filesystem>
#include <system_error>

#include "platform/locked_append.h"
#include "platform/win32/wide_text.h"

namespace varlo {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPipeRoot = R"(\\.\pipe\)";
constexpr std::string_view kEntrySuffix = ".pipe";

bool KeptAsIs(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Lower-case digits are refused because the encoder writes upper case, which leaves one spelling
  // per pipe.
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

fs::path EntryPath(const std::string& folder, const std::string& pipePath) {
  return fs::path(ToWide(folder)) / ToWide(PipeIndexEntryName(pipePath));
}

}  // namespace

std::string PipeIndexFolder() {
  if (const std::string local = UserStateFolder(); !local.empty()) return local + R"(\varlo-iap\pipes)";
  wchar_t temp[MAX_PATH + 1];
  const DWORD size = ::GetTempPathW(static_cast<DWORD>(std::size(temp)), temp);
  // When the buffer is too small the call returns the size needed, so a large result means `temp`
  // holds no path.
  if (size == 0 || size > MAX_PATH) return {};
  return FromWide(temp) + "varlo-iap-pipes";
}

std::string PipeIndexEntryName(const std::string& pipePath) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string name;
  // The root is skipped without being checked, so the caller must pass a full pipe path. A name "a
  // b" after the root becomes "a%20b.pipe".
  for (std::size_t i = kPipeRoot.size(); i < pipePath.size(); ++i) {
    // Unsigned, so that bytes above 127 give valid indexes into kDigits.
    const auto c = static_cast<unsigned char>(pipePath[i]);
    if (KeptAsIs(static_cast<char>(c))) {
      name += static_cast<char>(c);
    } else {
      name += '%';
      name += kDigits[c >> 4];
      name += kDigits[c & 0xF];
    }
  }
  return name + std::string(kEntrySuffix);
}

std::string PipeFromIndexEntry(const std::string& entryName) {
  if (entryName.size() <= kEntrySuffix.size() ||
      entryName.compare(entryName.size() - kEntrySuffix.size(), kEntrySuffix.size(), kEntrySuffix) != 0)
    return {};
  const std::string_view encoded(entryName.data(), entryName.size() - kEntrySuffix.size());
  std::string name;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (KeptAsIs(encoded[i])) {
      name += encoded[i];
      continue;
    }
    // Two digits must follow the percent sign; "%2" at the end is refused.
    if (encoded[i] != '%' || i + 2 >= encoded.size()) return {};
    const int high = HexValue(encoded[i + 1]);
    const int low = HexValue(encoded[i + 2]);
    if (high < 0 || low < 0) return {};
    // An escaped character that needs no escape, such as "%41" for "A", is refused below, since
    // the encoder would never write it.
    const char c = static_cast<char>(high * 16 + low);
    // A backslash ends a pipe's name; one inside it names no pipe.
    if (c == '\\' || c == '\0' || KeptAsIs(c)) return {};
    name += c;
    i += 2;
  }
  return std::string(kPipeRoot) + name;
}

bool AddPipeIndexEntry(const std::string& folder, const std::string& pipePath) {
  if (folder.empty()) return false;
  std::error_code ec;
  fs::create_directories(fs::path(ToWide(folder)), ec);
  // CREATE_ALWAYS lets an entry left from an earlier run be added again without error.
  const HANDLE file = ::CreateFileW(EntryPath(folder, pipePath).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(file);
  return true;
}

void RemovePipeIndexEntry(const std::string& folder, const std::string& pipePath) {
  if (folder.empty()) return;
  std::error_code ec;
  fs::remove(EntryPath(folder, pipePath), ec);
}

std::vector<std::string> ReadPipeIndex(const std::string& folder) {
  std::vector<std::string> pipes;
  if (folder.empty()) return pipes;
  std::error_code ec;
  // A missing folder gives an empty list, and an error midway ends the loop with the entries read
  // so far.
  for (fs::directory_iterator it(fs::path(ToWide(folder)), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pipe = PipeFromIndexEntry(FromWide(it->path().filename().wstring()));
    if (!pipe.empty()) pipes.push_back(pipe);
  }
  return pipes;
}

}  // namespace varlo
