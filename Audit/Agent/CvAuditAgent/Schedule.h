// The collection schedule of an audited server: a start time and a
// frequency in minutes; the trigger times are the start plus whole
// multiples of the frequency, in local time and whole seconds. A start year
// below 1900 or a frequency of 0 means no schedule (trigger 0).
#pragma once

#include <cstdint>

#include "CvTypes.h"

namespace CvAudit {

// The first trigger later than nowTicks (a TimeUtil tick count of local
// time), or the start itself while it has not passed; 0 without a schedule.
int64_t GetNextTriggerTime(const SYSTEMTIME& start, DWORD frequencyMinutes, int64_t nowTicks);
// The same at the agent's current local time.
int64_t GetNextTriggerTime(const SYSTEMTIME& start, DWORD frequencyMinutes);
// 1 when the trigger is not later than now.
int CheckTrigger(const SYSTEMTIME& now, int64_t trigger);
// GetNextTriggerTime, logging the information "Not collection for server
// due to schedule\n" when there is no schedule.
int64_t ScheduleTrigger(const SYSTEMTIME& start, DWORD frequencyMinutes);

}  // namespace CvAudit
