#include "FbtRollover.h"

#include <algorithm>

#include "CvException.h"

namespace CvS2 {

DWORD EffectiveDataFileMax(DWORD configured) {
    if (configured == 0)
        throw CvAppException("The DataFileMax configuration variable is 0; a SELECT auditing trace needs a disk budget "
                             "of at least 1 MB.");
    return std::max(configured, kMinDataFileMax);
}

void RolloverSampler::Restart(int64_t nowMs) {
    m_lastTime = nowMs;
    m_lastSize = 0;
    m_rate = kStartRate;
}

bool RolloverSampler::Check(int64_t nowMs, int64_t size, DWORD dataFileMax) {
    if (nowMs - m_lastTime >= kSampleIntervalMs) {
        int64_t rate = (size - m_lastSize) / (nowMs - m_lastTime);
        int64_t decayed = m_rate - m_rate / 8;
        m_rate = std::max({rate, decayed, kStartRate});
        m_lastTime = nowMs;
        m_lastSize = size;
    }
    const int64_t limit = static_cast<int64_t>(EffectiveDataFileMax(dataFileMax)) * 1048576 / 4;
    return size > 0 && size + kHeadroomMs * m_rate >= limit;
}

}  // namespace CvS2
