// The debug trace on Windows goes where the developers' tools look for it:
// the debugger output.
#pragma once

#include "platform/trace.h"

namespace varlo {

// A trace sink that writes each line with OutputDebugStringW.
TraceSink DebuggerOutputSink();

}  // namespace varlo
