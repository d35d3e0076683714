// Config.xml is the one file the program reads at start-up: whatever it
// holds, the window must open with texts it can show.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "config/config_loader.h"
#include "config/languages.h"
#include "config/log_texts.h"
#include "input_file.h"
#include "platform/log_code.h"
#include "platform/utf.h"

namespace {

void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varlo;
  const std::string& path = fuzz::WriteInputFile({data, size});

  const WindowTexts window = LoadWindowTexts(path);
  const LanguageTexts& texts = window.texts;
  Require(texts.blockCount >= 1, "the window always has a block to show");
  Require(texts.blockIds.size() == texts.blockCount, "one ID per block");
  for (const auto& position : texts.texts) Require(position.size() == texts.blockCount, "22 parallel tables");
  Require(window.failureReason.empty() || IsValidUtf8(ConfigFailureLine(window.failureReason)),
          "the failure line is valid UTF-8");

  // What the window reads from the blocks: the starting choice, every log
  // line in every block and the target names.
  const int start = ChooseStartLanguage(0x0409, texts);
  Require(start >= 0 && static_cast<std::uint32_t>(start) < texts.blockCount, "the starting block exists");
  for (std::uint32_t block = 0; block < texts.blockCount && block < 4; ++block)
    for (unsigned code = 0; code <= LOG_DEVICE_ID; ++code)
      Require(IsValidUtf8(LogTextFor(texts, block, code).text), "log texts are valid UTF-8");
  for (int target = 0; target < 4; ++target) Require(IsValidUtf8(TargetName(texts, target)), "target names are valid UTF-8");
  return 0;
}
