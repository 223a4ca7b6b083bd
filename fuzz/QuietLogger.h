// The targets over the system's code run with its logger silent: a damaged
// input is logged at every refusal, and writing that would cost more than
// reading the input.
#pragma once

#include "Logger.h"

namespace Fuzz {

inline void SilenceLogger() {
    logger.SetStdoutThreshold(LogOff);
    logger.SetStderrThreshold(LogOff);
    logger.SetDebugOutputThreshold(LogOff);
}

}  // namespace Fuzz
