/*
 * Binds the target and file arguments to CLI11 and later decides whether the file is a release or
 * one unit's image. Parsing fills the strings; Settle and RefuseReleaseAsImage then read them,
 * each returning an exit code to stop with or nullopt to go on.
 */
#include "cli/target_option.h"

#include <CLI/CLI.hpp>

#include <cstdio>

#include "cli/err_writer.h"
#include "cli/json_line.h"
#include "cli/outcome.h"
#include "cli/session.h"
#include "platform/utf8_file.h"
#include "release/release_file.h"

namespace varlo::cli {

int TargetOption::Index() const { return ParseTarget(text).value_or(-1); }

void AddTarget(CLI::App& command, TargetOption& target) {
  // CLI11 keeps a reference to target.text, so `target` must outlive the parse.
  command.add_option("--target,-t", target.text, "Target unit: panel, master, roll, yaw (or 0 to 3)")
      ->required()
      ->check(CLI::Validator(
          [](std::string& value) {
            // To CLI11 an empty string means accepted; other text is the error shown.
            return ParseTarget(value) ? std::string() : "unknown target '" + value + "' (panel, master, roll, yaw or 0-3)";
          },
          "TARGET"));
}

void FileForTarget::AddOptions(CLI::App& command, bool fileRequired) {
  AddTarget(command, target);
  // Needs AddTarget first: get_option throws for a name not yet added.
  command.get_option("--target")->required(false);
  command.add_option("FILE", file, "Firmware file (*.bin, with --target) or release file")->required(fileRequired);
}

std::optional<int> FileForTarget::RefuseReleaseAsImage(Session& session, const std::string& command) const {
  const int index = target.Index();
  // Tests the file itself, since Settle leaves `release` false whenever a target is given.
  if (index < 0 || !LooksLikeRelease(file)) return std::nullopt;
  session.Error(ReleaseGivenAsImageLine(file));
  return session.Finish(command, ExitCode(FileRefused{}), TargetKeyword(index));
}

std::optional<int> FileForTarget::Settle(std::ostream& err) {
  release = target.Index() < 0 && LooksLikeRelease(file);
  if (target.Index() >= 0 || release) return std::nullopt;
  // A FIFO or a device is no file of either kind: said so, not taken for a
  // firmware file given without its target.
  std::string why;
  // Opened only to learn the reason for a failure.
  std::FILE* opened = OpenRegularFileUtf8(file, why);
  if (opened) std::fclose(opened);
  if (!opened && why == kNotRegularFile)
    ErrWriter(err).Message("cannot open " + TerminalSafe(file) + ": " + why);
  else
    ErrWriter(err).Message(TerminalSafe(file) + " is no release file: give --target for a firmware file");
  return kExitUsage;
}

}  // namespace varlo::cli
