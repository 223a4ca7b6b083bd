// The process-wide cache memory manager of the before-image tables: one
// private heap, bounded by the configured cache size, from which every
// before-image table of the process takes its cache entries, index entries
// and key texts. Created by the first Sbx_Initialize.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Mutex.h"

// Size of the heap's first reservation for a cache size: the cache size
// itself up to 5 MiB, 5 MiB below 32 MiB, 15 MiB below 128 MiB, else 30 MiB.
uint64_t RollbackInitialHeapSize(uint64_t cacheBytes);

class RollbackCacheMM {
public:
    // cacheBytes bounds the heap (0: a heap that grows without bound);
    // tempSpaceLimit is the spill-store space the tables may use. Both are
    // kept whole: a size of 4 GiB or more is never cut to 32 bits.
    RollbackCacheMM(uint64_t cacheBytes, uint64_t tempSpaceLimit);
    ~RollbackCacheMM();
    RollbackCacheMM(const RollbackCacheMM&) = delete;
    RollbackCacheMM& operator=(const RollbackCacheMM&) = delete;

    uint64_t GetCacheBytes() const { return m_cacheBytes; }
    uint64_t GetTempSpaceLimit() const { return m_tempSpaceLimit; }
    // The heap's bound in bytes; 0 when it is unbounded.
    uint64_t GetMaximumHeapSize() const { return m_cacheBytes; }
    uint64_t GetInitialHeapSize() const { return m_initialHeapSize; }
    // Bytes the heap holds for live blocks, their bookkeeping included.
    uint64_t GetBytesInUse() const;
    // The most GetBytesInUse has been since the manager was made.
    uint64_t GetPeakBytesInUse() const;

    // A block of size bytes, or null when the heap cannot hold it.
    void* Alloc(size_t size);
    // Returns a block of Alloc; null is ignored.
    void Free(void* block);
    // The usable size of a block of Alloc (at least what was asked).
    size_t BlockSize(const void* block) const;

    // Bytes one block of size bytes costs the heap.
    static uint64_t BlockCost(size_t size);

private:
    const uint64_t m_cacheBytes;
    const uint64_t m_tempSpaceLimit;
    const uint64_t m_initialHeapSize;
    mutable Mutex m_lock;
    uint64_t m_bytesInUse = 0;  // guarded by m_lock
    uint64_t m_peakBytesInUse = 0;  // guarded by m_lock
};

// Null until InitRollbackCacheMM created it.
extern RollbackCacheMM* g_CvRollbackCacheMM;

// Only the first call of a process creates the manager and keeps the limit;
// later calls change nothing and return 1. 0 when it could not be created.
int InitRollbackCacheMM(const uint64_t* cacheBytes, const uint64_t* tempSpaceLimit);
// Deletes the manager, if there is one, and forgets it.
void FreeRollbackCacheMM();
