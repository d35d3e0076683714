// Moved to protocol/framing.h; kept for includes outside the device layers
// (fuzz, bench) until they name the protocol module themselves.
#pragma once

#include "protocol/framing.h"
