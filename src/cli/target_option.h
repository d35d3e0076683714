// The arguments several commands share: the unit they act on, and the file
// upgrade and check take.
#pragma once

#include <optional>
#include <ostream>
#include <string>

namespace CLI {
class App;
}

namespace varlo::cli {

class Session;

struct TargetOption {
  std::string text;
  // The unit's index; -1 when --target was not given.
  int Index() const;
};

// A required --target: the four names and the indices, anything else is a
// usage error.
void AddTarget(CLI::App& command, TargetOption& target);

// upgrade's and check's FILE: a firmware file for the unit --target names,
// or a release file, which needs no target.
struct FileForTarget {
  TargetOption target;
  std::string file;
  bool release = false;  // known once settled

  // --target (optional here) and FILE, required unless `fileRequired` is
  // false (the command then says itself what a missing FILE means).
  void AddOptions(CLI::App& command, bool fileRequired = true);
  // Settles whether the file is a release. A firmware file without its
  // target is a usage error: said on `err`, and its exit code returned.
  std::optional<int> Settle(std::ostream& err);
  // A release given with --target would be written to the unit's flash as
  // if it were its image; said on `session` and its exit code returned.
  std::optional<int> RefuseReleaseAsImage(Session& session, const std::string& command) const;
};

}  // namespace varlo::cli
