/*
 * Words the program's own log lines from one constant table. RunLineText and IsRunLine share the
 * lookup in Find, so a code is a run line exactly when it has a row, and the two cannot disagree.
 */
#include "upgrade/run_lines.h"

namespace varlo {

namespace {

struct RunLineWords {
  unsigned code;
  std::string_view words;
  bool unitFirst;
  LogColor color;
};

// A new RunLineCode needs a row here; without one, RunLineText returns nothing for it.
constexpr RunLineWords kRunLineWords[] = {
    {LINE_COMMAND_MODE_ENTERED, kLineCommandModeEntered, false, LogColor::Black},
    {LINE_COMMAND_MODE_FAILED, kLineCommandModeFailed, false, LogColor::Red},
    {LINE_COMMAND_MODE_FAILED_PANEL_BUTTON, kLineCommandModeFailedPanelButton, false, LogColor::Red},
    {LINE_UNIT_IN_BOOT, kLineStatusBoot, true, LogColor::Black},
    {LINE_UNIT_IN_APP, kLineStatusApp, true, LogColor::Black},
    {LINE_UNIT_STATE_UNKNOWN, kLineStatusQueryFailed, true, LogColor::Black},
    {LINE_RESTART_NOT_SENT, kLineFailInSend, false, LogColor::Black},
    {LINE_UNIT_NOT_SENT, kLineFailInSend, true, LogColor::Black},
    {LINE_UNIT_REPLY, "\r\n", true, LogColor::Black},
    {LINE_UNIT_NO_REPLY, kLineNoDataReply, true, LogColor::Black},
    {LINE_PANEL_NOT_IN_BOOT, kLinePanelNotInBoot, true, LogColor::Black},
    {LINE_UNIT_NOT_IN_BOOT, kLineUnitNotInBoot, true, LogColor::Black},
    {LINE_TOO_LARGE_TO_VERIFY, kLineTooLargeToVerify, false, LogColor::Red},
    {LINE_TOO_LARGE_FOR_PANEL, kLineTooLargeForPanel, false, LogColor::Red},
};

const RunLineWords* Find(unsigned code) {
  for (const RunLineWords& entry : kRunLineWords)
    if (entry.code == code) return &entry;
  return nullptr;
}

}  // namespace

bool IsRunLine(unsigned code) { return Find(code) != nullptr; }

std::optional<RunLine> RunLineText(const LogEntry& entry) {
  const RunLineWords* words = Find(entry.code);
  if (words == nullptr) return std::nullopt;
  RunLine line;
  line.color = words->color;
  // Parts are joined without a separator: unit "Roll" with value "E6 03" under LINE_UNIT_REPLY
  // gives "RollE6 03" and the line end. A unit given for a row without unitFirst is dropped.
  if (words->unitFirst) line.text = entry.unit;
  // The reply is the line: the unit's name, then its bytes as they came.
  line.text += entry.value;
  line.text += words->words;
  return line;
}

}  // namespace varlo
