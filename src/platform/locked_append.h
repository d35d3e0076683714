// Appending whole lines to a file that several processes append to at once:
// each line goes out in one write at the end of the file, under an exclusive
// lock, so lines never interleave and none is lost. A line cut short by a
// crash is ended before the next one is written, so it spoils only itself.
#pragma once

#include <string>
#include <string_view>

namespace varlo {

// Appends `line` (which must end in '\n') to the file at `path` (UTF-8),
// creating the file and its folders, readable by the user alone, when
// missing. Empty on success, otherwise why not.
std::string AppendLineLocked(const std::string& path, std::string_view line);

// The user's folder for state that outlives a run: $XDG_STATE_HOME, else
// ~/.local/state on Linux; the local application data folder on Windows.
// Empty when there is none.
std::string UserStateFolder();

}  // namespace varlo
