// varlo-iap.exe: the system hands the arguments over as UTF-16; the tool
// takes them as UTF-8, like every other text it handles.
#include <iostream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/console.h"
#include "platform/win32/wide_text.h"

int wmain(int argc, wchar_t** argv) {
  varlo::cli::PrepareConsole();
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) arguments.push_back(varlo::FromWide(argv[i]));
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  return varlo::cli::RunCli(argc, pointers.data(), std::cout, std::cerr);
}
