// Where the system cannot list its pipes (wine answers nothing for
// \\.\pipe\*), the emulator leaves one empty file per pipe it serves in a
// folder of the user's, and the host lists that folder instead. An entry
// only names a candidate: the host still asks whether the pipe exists and
// opens only one served by its own user, so a stale or planted entry costs
// one look and nothing more.
#pragma once

#include <string>
#include <vector>

namespace varlo {

// <LOCALAPPDATA>\varlo-iap\pipes, or the temporary folder's varlo-iap-pipes;
// empty when neither is known.
std::string PipeIndexFolder();

// The entry's file name for a pipe's full path: the name after \\.\pipe\,
// every character but letters, digits, '-', '_' and '.' written as %XX, so
// that any pipe name gives one file name and back.
std::string PipeIndexEntryName(const std::string& pipePath);
// The pipe's full path again; empty for a name no entry has.
std::string PipeFromIndexEntry(const std::string& entryName);

// Adds or removes `pipePath`'s entry in `folder`; false when it could not.
bool AddPipeIndexEntry(const std::string& folder, const std::string& pipePath);
void RemovePipeIndexEntry(const std::string& folder, const std::string& pipePath);

// The pipe paths `folder` names, in no particular order.
std::vector<std::string> ReadPipeIndex(const std::string& folder);

}  // namespace varlo
