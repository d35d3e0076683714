// The debug trace of the link and the upgrade, in the logging category
// "varlo.trace". Off unless the logging rules enable it, for example
// QT_LOGGING_RULES="varlo.trace.debug=true".
#pragma once

#include <QLoggingCategory>

namespace varlo::qt {

Q_DECLARE_LOGGING_CATEGORY(lcTrace)

// Routes the trace into the category when the rules enable it; otherwise
// leaves it off, so nobody formats packets that nobody reads.
void InstallTraceSink();

}  // namespace varlo::qt
