// The firmware file is whatever the user picks. Loading it must post exactly
// one outcome and, when it holds the file, hold it padded to whole pages.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "input_file.h"
#include "upgrade/firmware_image.h"
#include "upgrade/prepare.h"

namespace {

void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

class LogPort final : public varlo::RunEvents {
public:
  void Log(const varlo::LogEntry& entry) override { codes.push_back(entry.code); }
  void Progress(varlo::ProgressValue, std::uint32_t) override {}
  void ResetProgress() override {}
  void ClearLog() override {}
  void Phase(varlo::UpgradePhase) override {}
  void Result(const varlo::RunResult&) override {}
  std::vector<unsigned> codes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varlo;
  const std::string& path = fuzz::WriteInputFile({data, size});
  FirmwareImage image;
  LogPort port;
  const bool loaded = LoadFirmware(image, path, port);
  Require(port.codes.size() == 1, "exactly one outcome is posted");
  Require(loaded == image.loaded, "the result says whether an image is held");
  Require(loaded == (port.codes[0] == LOG_FILE_LOADED), "success and its log line go together");
  if (!loaded) {
    Require(size == 0 || size > kMaxFirmwareSize, "only an empty or oversized file is refused");
    return 0;
  }
  Require(image.size % kPageSize == 0 && image.size > 0 && image.size <= kMaxFirmwareSize, "whole pages");
  std::vector<std::uint8_t> padded(data, data + size);
  PadToWholePages(padded);
  Require(image.bytes == padded, "the file padded to whole pages, as every other maker of an image pads it");
  // What the launch builds from it must fit the pages it holds.
  const PreparedUpgrade prepared = PrepareUpgrade(kMasterAddress, image, port);
  Require(prepared.pageRecords.size() == image.PageCount(), "one page record per page");
  return 0;
}
