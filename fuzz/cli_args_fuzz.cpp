// The command line is the tool's one input besides the firmware file: any
// argument list must end in one of the tool's exit codes, with a message,
// never a crash or an exception out of main.
//
// Input: the arguments, separated by zero bytes. Arguments that pick a
// device or a wait (--device, --wait, -d, -w, and short options that could
// hide them) are left out: they would reach real devices or the real clock.
// With them left out the tool looks for a device in a private, empty
// devices folder and finds none, so every command ends at once.
#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.h"
#include "cli/session.h"

namespace {

constexpr std::size_t kMaxArguments = 16;

bool ReachesOutside(std::string_view argument) {
  if (argument.starts_with("--")) return argument.starts_with("--d") || argument.starts_with("--w");
  // Short options combine and take values attached ("-demulator").
  return argument.starts_with("-") && argument.find_first_of("dw") != std::string_view::npos;
}

#ifdef _WIN32
// The devices "folder" is a pipe-name prefix: one of this process's own
// that nobody serves.
void UsePrivateDevicesFolder() {
  static const bool done = [] {
    const std::string prefix = R"(\\.\pipe\varlo-cli-fuzz-)" + std::to_string(::_getpid());
    if (::_putenv_s("VARLO_IAP_DEVICES_DIR", prefix.c_str()) != 0) {
      std::perror("devices folder");
      std::abort();
    }
    return true;
  }();
  (void)done;
}
#else
char g_devicesFolder[] = "/tmp/varlo-cli-fuzz-XXXXXX";

void UsePrivateDevicesFolder() {
  static const bool done = [] {
    if (::mkdtemp(g_devicesFolder) == nullptr || ::setenv("VARLO_IAP_DEVICES_DIR", g_devicesFolder, 1) != 0) {
      std::perror("devices folder");
      std::abort();
    }
    std::atexit([] { ::rmdir(g_devicesFolder); });
    return true;
  }();
  (void)done;
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  UsePrivateDevicesFolder();
  std::vector<std::string> arguments{"varlo-iap"};
  std::string current;
  for (std::size_t i = 0; i <= size; ++i) {
    if (i == size || data[i] == 0) {
      if (ReachesOutside(current) || arguments.size() > kMaxArguments) return 0;
      arguments.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  std::ostringstream out, err;
  const int code = varlo::cli::RunCli(static_cast<int>(arguments.size()), argv.data(), out, err);
  if (code < varlo::cli::kExitOk || code > varlo::cli::kExitNoDevice) {
    std::fprintf(stderr, "property broken: exit code %d is none of the tool's\n", code);
    std::abort();
  }
  if (code != varlo::cli::kExitOk && err.str().empty() && out.str().empty()) {
    std::fprintf(stderr, "property broken: exit code %d without a word\n", code);
    std::abort();
  }
  return 0;
}
