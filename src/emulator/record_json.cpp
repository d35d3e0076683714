/*
 * Turns an emulator record into one JSON object by appending text piece by piece, with no JSON
 * library in between. Strings go through Quoted, unit addresses through Hex and counters through
 * std::to_string, so the keys come out in the order of the statements. The lists put their
 * separator before an item rather than after it, which is what the flag first decides.
 */
#include "emulator/record_json.h"

#include <cstdio>

#include "platform/json_escape.h"
#include "protocol/framing.h"

namespace varlo {

namespace {
std::string Quoted(std::string_view text) { return JsonQuoted(text); }

// JSON has no hexadecimal numbers, so the byte travels as a string, quotes included: 10 becomes
// "0x0A". Those six characters and the terminator fit the buffer.
std::string Hex(std::uint8_t b) {
  char text[8];
  std::snprintf(text, sizeof text, "\"0x%02X\"", b);
  return text;
}
}  // namespace

std::string RecordToJson(const EmulatorRecord& record) {
  std::string j = "{\n  \"units\": [";
  bool first = true;
  for (const auto& unit : record.units) {
    j += first ? "\n" : ",\n";
    first = false;
    std::string version = FormatHex(unit.version);
    // Drops the last character of the formatted version. The check is needed because pop_back on
    // an empty string is undefined.
    if (!version.empty()) version.pop_back();
    j += "    {\"address\": " + Hex(unit.address) + ", \"name\": " + Quoted(unit.name) +
         ", \"runState\": " + Quoted(unit.runState == UnitRunState::Bootloader ? "bootloader" : "application") +
         ", \"version\": " + Quoted(version) + ", \"imagePages\": " + std::to_string(unit.imagePages) +
         ", \"imageSha256\": " + Quoted(unit.imageSha256) + ", \"pagesWritten\": " + std::to_string(unit.pagesWritten) +
         ", \"upgradesCompleted\": " + std::to_string(unit.upgradesCompleted) + "}";
  }
  j += "\n  ],\n  \"panelMode\": " + std::to_string(record.panelMode);
  j += ",\n  \"hostReports\": " + std::to_string(record.hostReports);
  j += ",\n  \"repliesSent\": " + std::to_string(record.repliesSent);
  j += ",\n  \"requests\": {";
  first = true;
  for (const auto& [name, count] : record.requests) {
    j += (first ? "" : ", ") + Quoted(name) + ": " + std::to_string(count);
    first = false;
  }
  j += "},\n  \"violations\": [";
  first = true;
  for (const auto& v : record.violations) {
    j += first ? "\n" : ",\n";
    first = false;
    j += "    {\"kind\": " + Quoted(ViolationName(v.kind)) + ", \"detail\": " + Quoted(v.detail) +
         ", \"atMs\": " + std::to_string(v.atMs) + "}";
  }
  // With no violations first is still true, and the list closes as [] without a line break.
  j += first ? "]" : "\n  ]";
  const auto& f = record.faults;
  j += ",\n  \"faults\": {\"droppedChunks\": " + std::to_string(f.droppedChunks) +
       ", \"droppedReplies\": " + std::to_string(f.droppedReplies) +
       ", \"corruptedSums\": " + std::to_string(f.corruptedSums) +
       ", \"strayReports\": " + std::to_string(f.strayReports) +
       ", \"wrongPageBitmaps\": " + std::to_string(f.wrongPageBitmaps) +
       ", \"refusedErases\": " + std::to_string(f.refusedErases) +
       ", \"refusedWrites\": " + std::to_string(f.refusedWrites) +
       ", \"silencedRequests\": " + std::to_string(f.silencedRequests) +
       ", \"unplugged\": " + (f.unplugged ? "true" : "false") + "}\n}\n";
  return j;
}

}  // namespace varlo
