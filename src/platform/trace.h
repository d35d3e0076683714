// Debug trace: the fixed developer texts and hexadecimal packet dumps that
// the link and the upgrade write for whoever debugs a conversation. The user
// never sees them. Off until a sink is installed: the window routes them to a
// logging category, the command-line tool to standard error on request.
#pragma once

#include <functional>
#include <string_view>

namespace varlo {

using TraceSink = std::function<void(std::string_view line)>;

// Installs the sink (an empty function turns the trace off). Install it before
// worker threads start; the sink itself must be safe to call from any thread.
void SetTraceSink(TraceSink sink);

bool TraceEnabled();

// Writes one line (UTF-8, without line end) to the sink, if any.
void Trace(std::string_view line);

}  // namespace varlo
