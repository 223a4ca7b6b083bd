#include "Schedule.h"

#include "AgentTimings.h"
#include "Logger.h"
#include "TimeUtil.h"

namespace CvAudit {

int64_t GetNextTriggerTime(const SYSTEMTIME& start, DWORD frequencyMinutes, int64_t nowTicks) {
    if (frequencyMinutes == 0 || start.wYear < 1900) return 0;
    int64_t s = SYSTEMTIMEToTicks(start);
    if (nowTicks <= s) return s;
    int64_t period = static_cast<int64_t>(frequencyMinutes) * 60;
    return s + ((nowTicks - s) / period + 1) * period;
}

int64_t GetNextTriggerTime(const SYSTEMTIME& start, DWORD frequencyMinutes) {
    return GetNextTriggerTime(start, frequencyMinutes, AgentLocalTicks());
}

int CheckTrigger(const SYSTEMTIME& now, int64_t trigger) { return trigger <= SYSTEMTIMEToTicks(now) ? 1 : 0; }

int64_t ScheduleTrigger(const SYSTEMTIME& start, DWORD frequencyMinutes) {
    int64_t trigger = GetNextTriggerTime(start, frequencyMinutes);
    if (trigger == 0) CvInfo("Not collection for server due to schedule\n");
    return trigger;
}

}  // namespace CvAudit
