// The tool's standard error. The main thread writes to it, and so do the
// runs' workers: their trace, a recording's warning, a history that cannot
// be written, the progress line. Every write to it goes through here, under
// one lock, so that no line is cut by another.
#pragma once

#include <ostream>
#include <string_view>

namespace varlo::cli {

class ErrWriter {
public:
  explicit ErrWriter(std::ostream& err) : m_err(err) {}

  // `text` as it is, in one piece, flushed; what belongs together (a list,
  // a redrawn line) goes in one call.
  void Write(std::string_view text) const;
  // "varlo-iap: " and `message` on a line of its own. The message is
  // written as given: whatever came from outside is made terminal-safe by
  // the caller, which knows where it came from.
  void Message(std::string_view message) const;
  // A line of the conversation's debug trace.
  void Trace(std::string_view line) const;

  // For asking what the stream shows on, never for writing.
  const std::ostream& Stream() const { return m_err; }

private:
  std::ostream& m_err;
};

}  // namespace varlo::cli
