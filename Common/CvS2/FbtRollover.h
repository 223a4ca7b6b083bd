// When the SELECT auditing trace moves on to a new file: a file holds about
// a quarter of the disk budget (DataFileMax), less the bytes that 2.5
// seconds of peak growth add while the switch takes place.
#pragma once

#include <cstdint>

#include "CvTypes.h"

namespace CvS2 {

// The smallest DataFileMax (MB) a trace is given: a quarter of it must
// leave room above the 2.5 seconds of headroom at the starting rate
// (2.56 MB), or every non-empty file would roll over at each check.
constexpr DWORD kMinDataFileMax = 20;

// The DataFileMax a trace is created with: below the minimum it is raised
// to it; 0, which would define a trace of maximum size 0, is refused with
// a CvAppException.
DWORD EffectiveDataFileMax(DWORD configured);

class RolloverSampler {
public:
    static constexpr int64_t kStartRate = 1024;       // bytes per millisecond
    static constexpr int64_t kSampleIntervalMs = 500;
    static constexpr int64_t kHeadroomMs = 2500;

    // A new file: the sampler starts at its start time with size 0.
    void Restart(int64_t nowMs);
    // Takes a sample (at most one per interval) and answers whether the
    // file must roll over now.
    bool Check(int64_t nowMs, int64_t size, DWORD dataFileMax);

    // The growth estimate: the highest recent rate, which decays by an
    // eighth at each sample without a higher one, down to the start rate,
    // so one burst does not shrink every later file.
    int64_t GetRate() const { return m_rate; }

private:
    int64_t m_lastTime = 0;
    int64_t m_lastSize = 0;
    int64_t m_rate = kStartRate;
};

}  // namespace CvS2
