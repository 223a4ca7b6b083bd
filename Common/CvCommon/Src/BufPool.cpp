#include "BufPool.h"

#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

#include "CvException.h"
#include "Logger.h"
#include "ThreadPool.h"
#include "Win32Error.h"

// Priority 102: after the process logger (101), before every static object
// of default priority. Destroyed in the reverse order, so the logger is
// still there while the pools go.
BufPool TheCVCOMMONBufPool __attribute__((init_priority(102))) (65536, 0);
BufPool TheCvFTPSessionReadBufPool __attribute__((init_priority(102))) (65536, 1);
BufPool CThreadPoolWorkItemBP __attribute__((init_priority(102))) (static_cast<int>(sizeof(CThreadPoolWorkItem)), 0);

BufPool::BufPool(int bufferSize, int useVirtualAlloc)
    : m_useVirtualAlloc(useVirtualAlloc), m_bufferSize(bufferSize), m_allocatedCount(0), m_outstandingCount(0) {}

BufPool::~BufPool() { freeAllBufs(); }

// Committed pages for a "VirtualAlloc" pool: a private anonymous mapping of
// its own, released whole with munmap.
void* BufPool::AllocateFromSystem() {
    // A negative size cannot be a buffer; refuse it as the system would.
    if (m_bufferSize < 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    size_t size = static_cast<size_t>(m_bufferSize);
    if (m_useVirtualAlloc) {
        void* region = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (region == MAP_FAILED) {
            SetLastErrorFromErrno();
            return nullptr;
        }
        return region;
    }
    void* buffer = std::malloc(size);
    if (!buffer) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return buffer;
}

void BufPool::ReleaseToSystem(void* buffer) {
    if (m_useVirtualAlloc) {
        munmap(buffer, static_cast<size_t>(m_bufferSize));
    } else {
        std::free(buffer);
    }
}

void* BufPool::getBuf() {
    void* buffer = nullptr;
    {
        MutexHolder hold(m_lock);
        if (!m_freeList.empty()) {
            buffer = m_freeList.front();
            m_freeList.pop_front();
            ++m_outstandingCount;
        } else {
            buffer = AllocateFromSystem();
            if (!buffer) {
                // Logged under the pool's lock: pool locks come before the
                // logger's lock.
                logger.Log(LogError, "malloc on buf failed", __FILE__, __LINE__);
                return nullptr;
            }
            ++m_allocatedCount;
            ++m_outstandingCount;
        }
    }
    // Cleared outside the lock; a buffer is cleared when handed out, not
    // when returned.
    std::memset(buffer, 0, static_cast<size_t>(m_bufferSize));
    return buffer;
}

void BufPool::freeBuf(void* buffer) {
    MutexHolder hold(m_lock);
    m_freeList.push_back(buffer);
    --m_outstandingCount;
}

int BufPool::getCount() {
    MutexHolder hold(m_lock);
    return static_cast<int>(m_freeList.size());
}

LONGLONG BufPool::GetAllocatedCount() {
    MutexHolder hold(m_lock);
    return m_allocatedCount;
}

void BufPool::freeAllBufs() {
    MutexHolder hold(m_lock);
    while (!m_freeList.empty()) {
        void* buffer = m_freeList.front();
        m_freeList.pop_front();
        ReleaseToSystem(buffer);
        --m_allocatedCount;
    }
}

corvBuffer::corvBuffer(BufPool& pool) : m_buffer(nullptr), m_pool(&pool), m_size(0) {
    m_buffer = pool.getBuf();
    if (!m_buffer) throw CvAppException("Allocation failure");
    m_size = static_cast<DWORD>(pool.GetBufSiz());
}

corvBuffer::corvBuffer(DWORD size) : m_buffer(nullptr), m_pool(nullptr), m_size(size) {
    m_buffer = std::calloc(size ? size : 1, 1);
    if (!m_buffer) throw CvAppException("Allocation failure");
}

corvBuffer::~corvBuffer() {
    if (m_pool) {
        m_pool->freeBuf(m_buffer);
    } else {
        std::free(m_buffer);
    }
}
