// The process-wide base-row cache memory manager: the memory budget of the
// auditing path's before-image tables, created by the first Sbx_Initialize.
#pragma once

#include <atomic>
#include <cstdint>

class CvRollbackCacheMM {
public:
    CvRollbackCacheMM(uint64_t cacheBytes, uint64_t tempSpaceLimit)
        : m_cacheBytes(cacheBytes), m_tempSpaceLimit(tempSpaceLimit), m_bytesInUse(0) {}
    CvRollbackCacheMM(const CvRollbackCacheMM&) = delete;
    CvRollbackCacheMM& operator=(const CvRollbackCacheMM&) = delete;

    uint64_t GetCacheBytes() const { return m_cacheBytes; }
    // Temporary-table space the before-image tables may use.
    uint64_t GetTempSpaceLimit() const { return m_tempSpaceLimit; }
    uint64_t GetBytesInUse() const { return m_bytesInUse.load(); }

private:
    const uint64_t m_cacheBytes;
    const uint64_t m_tempSpaceLimit;
    std::atomic<uint64_t> m_bytesInUse;
};

// Null until InitRollbackCacheMM created it.
extern CvRollbackCacheMM* g_CvRollbackCacheMM;

// Only the first call of a process creates the manager and keeps the limit;
// later calls change nothing and return 1. 0 when it could not be created.
int InitRollbackCacheMM(const uint64_t* cacheBytes, const uint64_t* tempSpaceLimit);
// Deletes the manager, if there is one, and forgets it.
void FreeRollbackCacheMM();
